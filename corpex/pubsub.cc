// The event relay subscription: one task long-polls the relay, and each
// event for a review-server project wakes that project's sync task at once
// if it is idle.
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/pubsubtypes/pubsubtypes.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace corpex {

namespace {

// Limits one whole long poll: getEvent cancels the context only after the body has been read.
constexpr absl::Duration kPollLimit = absl::Minutes(5);
constexpr absl::Duration kRetryPause = absl::Seconds(5);

}  // namespace

std::string gerritTopicOfEvent(const pubsubtypes::GerritEvent& e) {
  std::string host = e.URL;
  // The scheme must go first: cutting at the first slash while "//" is still there would leave
  // just "scheme:".
  if (size_t i = host.find("//"); i != std::string::npos) host = host.substr(i + 2);
  if (size_t i = host.find('/'); i != std::string::npos) host = host.substr(0, i);
  return absl::StrFormat("gerrit:%s/%s", normalizeGerritServer(host), e.Project);
}

absl::StatusOr<absl::Time> Corpus::getEvent(const rt::Context& ctx, const std::string& base, absl::Time after,
                                            bool has_after) {
  std::string url = absl::StrCat(base, "/waitevent?after=", has_after ? rt::json::FormatTime(after) : "");
  auto [pctx, cancel] = rt::WithTimeout(ctx, kPollLimit);
  auto res = rt::http::DefaultClient().Get(pctx, url);
  if (!res.ok()) {
    cancel();
    return res.status();
  }
  if ((*res)->status_code != 200) {
    cancel();
    return absl::UnavailableError((*res)->status);
  }
  absl::StatusOr<std::string> body = (*res)->ReadBody();
  cancel();
  if (!body.ok()) return body.status();
  pubsubtypes::Event e;
  RT_RETURN_IF_ERROR(rt::json::Unmarshal(*body, &e));
  // A long-poll timeout notifies nobody, but its Time is still returned and becomes the next
  // poll's starting point.
  if (!e.LongPollTimeout) {
    rt::log::Printf("Got eventrelay event: %s", rt::json::MarshalIndent(e, "", "\t"));
    if (e.GitHub) NotifyActivity(absl::StrCat("github:", e.GitHub->RepoOwner, "/", e.GitHub->Repo));
    if (e.Gerrit) NotifyActivity(gerritTopicOfEvent(*e.Gerrit));
  }
  return e.Time;
}

// Each returned Time is the next poll's after. A failed poll changes neither after nor has_after,
// so the retry asks from the same point.
void Corpus::subscribeLoop(const rt::Context& ctx, const std::string& base) {
  absl::Time after;
  // A default absl::Time is the Unix epoch, a real time, so a flag has to say that no poll has
  // succeeded yet.
  bool has_after = false;
  while (!ctx.Done()) {
    absl::StatusOr<absl::Time> t = getEvent(ctx, base, after, has_after);
    if (!t.ok()) {
      // A poll that failed while ctx was ending is a normal stop, so it is not logged or retried.
      if (ctx.Done()) return;
      rt::log::Printf("pubsub subscribe: %s", t.status().message());
      if (!rt::SleepFor(ctx, kRetryPause, clock()).ok()) return;
      continue;
    }
    after = *t;
    has_after = true;
  }
}

}  // namespace corpex
