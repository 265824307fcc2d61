/*
 * Runs the log follower in an endless loop, where the callback prints or waits and then writeErr
 * and ctx decide between returning and starting another follower.
 */
#include "corpex/corpexwatch/watch.h"

#include <google/protobuf/text_format.h>

#include "corpex/corpexpb/corpex.pb.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace corpexwatch {

absl::Status Watch(const rt::Context& ctx, const std::string& server, rt::Writer& out,
                   corpex::NetSourceOptions opts) {
  rt::Clock& clock = opts.clock ? *opts.clock : rt::RealClock();
  // Lives outside the callback so that a failed write, which ends Watch, can be told from a tail
  // error, which only restarts the follower.
  absl::Status writeErr;
  while (true) {
    absl::Status err = corpex::TailNetworkMutationSource(
        ctx, server,
        [&](const corpex::MutationStreamEvent& ev) -> absl::Status {
          // Error events return from this branch, before ev.Mutation is dereferenced below.
          if (!ev.Err.ok()) {
            rt::log::Printf("# ignoring err: %s", rt::ErrorText(ev.Err));
            return rt::SleepFor(ctx, absl::Seconds(5), clock);
          }
          std::string text;
          google::protobuf::TextFormat::PrintToString(*ev.Mutation, &text);
          writeErr = out.Write("\n" + text);
          return writeErr;
        },
        opts);
    if (!writeErr.ok()) return writeErr;
    if (!ctx.Err().ok()) return ctx.Err();
    rt::log::Printf("tail error: %s; restarting", rt::ErrorText(err));
    RT_RETURN_IF_ERROR(rt::SleepFor(ctx, absl::Seconds(1), clock));
  }
}

}  // namespace corpexwatch
