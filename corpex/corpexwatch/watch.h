// corpexwatch's loop: prints every mutation appended to a corpus server's
// log, from the moment it starts, in protocol-buffer text form.
//
//   corpexwatch::Watch(ctx, "https://corpex.zu.example/logs", out, {});
#ifndef ZU_CORPEX_CORPEXWATCH_WATCH_H_
#define ZU_CORPEX_CORPEXWATCH_WATCH_H_

#include <string>

#include "corpex/netsource.h"
#include "runtime/context.h"
#include "runtime/io.h"

namespace corpexwatch {

// Follows the log at server ("/logs" URL) until ctx ends, writing to out,
// for each appended mutation, an empty line and the mutation in the
// multi-line text form. A listing failure is logged ("# ignoring err: %v")
// and the follower retries 5 seconds later; any other failure ends the
// follower, which is logged ("tail error: %v; restarting") and started
// again 1 second later from the log's then end, so what was appended in
// between is not printed. opts.clock drives every wait. Returns ctx's
// error, or out's first write error.
absl::Status Watch(const rt::Context& ctx, const std::string& server, rt::Writer& out,
                   corpex::NetSourceOptions opts = {});

}  // namespace corpexwatch

#endif  // ZU_CORPEX_CORPEXWATCH_WATCH_H_
