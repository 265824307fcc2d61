/*
 * Serves events to HTTP clients, either as a list of recent ones or as the one answer to a long
 * poll. A webhook post is checked against its signature, parsed and turned into an event, which
 * Publish stamps, renders to JSON, buffers and sends to the waiting channels. A long poll
 * registers a channel first and parks afterwards; its answer is taken from that channel once the
 * wake-up fires or the deadline passes. The buffer, the waiting set and the current wake-up change
 * under one mutex, so a poll is either answered from the buffer or seen by the next publish.
 */
#include "cmd/eventrelay/relay.h"

#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "cmd/eventrelay/pages/home.html.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/template/template.h"
#include "settings/settings.h"

namespace eventrelay {

namespace {

settings::String kDocURL("eventrelay.doc_url", "https://docs.zu.example/cmd/eventrelay",
                         "documentation page that the relay's root page links to");

constexpr char kJSONType[] = "application/json; charset=utf-8";

// The webhook body, only the keys read.
struct githubRepository {
  std::string FullName;
};
RT_JSON_RECORD(githubRepository, Field("full_name", &R::FullName));
struct githubIssue {
  // The URL shows up in the log of the delivery; the published event takes just the number.
  std::string URL;
  int64_t Number = 0;
};
RT_JSON_RECORD(githubIssue, Field("url", &R::URL), Field("number", &R::Number));
struct githubPullRequest {
  std::string URL;
  int64_t Number = 0;
};
RT_JSON_RECORD(githubPullRequest, Field("url", &R::URL), Field("number", &R::Number));
struct githubWebhookPayload {
  std::string Action;
  // These pointers stay null when the body lacks the key, which is how the handler tells an issue
  // or pull request delivery from the rest.
  std::shared_ptr<githubRepository> Repository;
  std::shared_ptr<githubIssue> Issue;
  std::shared_ptr<githubPullRequest> PullRequest;
};
RT_JSON_RECORD(githubWebhookPayload, Field("action", &R::Action), Field("repository", &R::Repository),
               Field("issue", &R::Issue), Field("pull_request", &R::PullRequest));

}  // namespace

// The callers read nullopt differently: a long poll then waits for events newer than now, while
// the recent list is left unfiltered.
absl::StatusOr<std::optional<absl::Time>> parseAfter(const rt::http::Request& r) {
  std::string a = r.url.Query().Get("after");
  if (a.empty()) return std::optional<absl::Time>();
  absl::StatusOr<absl::Time> t = rt::json::ParseTime(a);
  if (!t.ok()) return absl::InvalidArgumentError("the 'after' parameter is not in the RFC 3339 format with nanoseconds");
  return std::optional<absl::Time>(*t);
}

Relay::Relay(RelayOptions opts)
    : secret_(std::move(opts.webhook_secret)), clock_(opts.clock != nullptr ? opts.clock : &rt::RealClock()) {}

// Needs both conditions: more than kMaxRecent events, and age. With 62 events of which 51 are over
// an hour old it returns 51, so a trim can leave fewer than kMaxRecent.
size_t Relay::numOldInRecentLocked() const {
  if (recent.size() <= kMaxRecent) return 0;
  absl::Time horizon = clock().Now() - kRecentAge;
  size_t n = 0;
  for (const EventPtr& e : recent) {
    // Stamps grow along the list, so the first young event ends the count.
    if (e->e.Time > horizon) break;
    n++;
  }
  return n;
}

void Relay::Publish(pubsubtypes::Event e) {
  EventPtr entry;
  rt::Event fired;
  {
    absl::MutexLock l(&mu);
    // Stamped under the lock: the buffer's order is the order of the
    // times, so a poll resuming after one event sees every later one.
    absl::Time now = clock().Now();
    // Keeps stamps strictly increasing when the clock stands still or steps back: three events
    // published at one instant T get T, T+1ns and T+2ns.
    if (!recent.empty() && now <= recent.back()->e.Time) now = recent.back()->e.Time + absl::Nanoseconds(1);
    e.Time = now;
    auto ej = std::make_shared<eventAndJSON>();
    ej->e = std::move(e);
    ej->json = rt::json::MarshalIndent(ej->e, "", "\t");
    // From here on the entry is shared as const, so pollers and the log line below can read it
    // without holding mu.
    entry = ej;
    recent.push_back(entry);
    // The count is taken once, before the first pop, so the shrinking list does not stop the trim
    // at kMaxRecent.
    for (size_t n = numOldInRecentLocked(); n > 0; n--) recent.pop_front();
    for (const std::shared_ptr<WaitChan>& ch : waiting) (void)ch->TrySend(entry);
    // A poll gets one event; emptying the set keeps later publishes from sending to a channel that
    // is already full.
    waiting.clear();
    // Polls registered so far hold this wake-up. Later ones must get a fresh one, or they would
    // find it already fired and stop waiting at once.
    fired = published;
    published = rt::Event();
  }
  fired.Fire();  // the parked long polls resume
  rt::log::Printf("Event: %s", entry->json);
}

rt::Event Relay::Register(const std::shared_ptr<WaitChan>& ch, absl::Time after) {
  absl::MutexLock l(&mu);
  for (const EventPtr& e : recent) {
    if (e->e.Time > after) {
      (void)ch->TrySend(e);
      rt::Event sent;
      sent.Fire();
      return sent;
    }
  }
  // Joining the set and taking the current wake-up under one lock ties them together: the publish
  // that fills ch is also the one that fires the returned event.
  waiting.insert(ch);
  return published;
}

void Relay::Unregister(const std::shared_ptr<WaitChan>& ch) {
  absl::MutexLock l(&mu);
  waiting.erase(ch);
}

size_t Relay::NumRecent() const {
  absl::MutexLock l(&mu);
  return recent.size();
}

size_t Relay::NumWaiting() const {
  absl::MutexLock l(&mu);
  return waiting.size();
}

bool Relay::AwaitWaiting(size_t n, absl::Duration limit) const {
  absl::MutexLock l(&mu);
  // The condition is evaluated with mu held, and the lambda must live until the wait below
  // returns.
  auto enough = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return waiting.size() >= n; };
  return mu.AwaitWithTimeout(absl::Condition(&enough), limit);
}

void Relay::Routes(rt::http::ServeMux& mux) {
  mux.Handle("/", [this](rt::http::ResponseWriter& w, rt::http::Request& r) { handleRoot(w, r); });
  mux.Handle("/waitevent", [this](rt::http::ResponseWriter& w, rt::http::Request& r) { handleWaitEvent(w, r); });
  mux.Handle("/recent", [this](rt::http::ResponseWriter& w, rt::http::Request& r) { handleRecent(w, r); });
  mux.Handle("/github-webhook",
             [this](rt::http::ResponseWriter& w, rt::http::Request& r) { handleGithubWebhook(w, r); });
}

void Relay::handleRoot(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.url.path != "/") return rt::http::NotFound(w, r);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  static const rt::tmpl::BuiltIn page("home.html", zu_embedded::cmd_eventrelay_pages_home_html);
  auto out = page.Render(rt::tmpl::Value::Record({{"DocURL", kDocURL.Get()}}));
  if (!out.ok()) return rt::http::Error(w, std::string(out.status().message()), 500);
  (void)w.Write(*out);
}

void Relay::handleWaitEvent(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.method != "GET") return rt::http::Error(w, "requires GET", 400);
  absl::StatusOr<std::optional<absl::Time>> after = parseAfter(r);
  if (!after.ok()) return rt::http::Error(w, std::string(after.status().message()), 400);
  // Capacity one lets a publish leave its event here although nobody is receiving at that moment.
  auto ch = std::make_shared<WaitChan>(1);
  // Registering comes before parking, so an event published in between is not lost: it sits in ch
  // and the wake-up has already fired.
  rt::Event sent = Register(ch, after->value_or(clock().Now()));
  // Parked with no thread until the event, the time-out or the client's going.
  rt::http::ParkUntil(w, r, {.event = sent, .deadline = clock().Now() + kLongPoll, .clock = clock_},
                      [this, ch](rt::http::ResponseWriter& w, rt::http::Request& r) { answerWaitEvent(w, r, ch); });
}

void Relay::answerWaitEvent(rt::http::ResponseWriter& w, rt::http::Request& r, const std::shared_ptr<WaitChan>& ch) {
  std::optional<EventPtr> got;
  if (!ch->TryRecv(&got)) {
    // Once this has held mu and removed ch, no publish can send to it any more, so the second
    // receive settles whether there is an event.
    Unregister(ch);
    // Published while it was taken out: the event is there now.
    (void)ch->TryRecv(&got);
  }
  if (!got && r.ctx.Done()) return;  // the client went away
  w.header().Set("Content-Type", kJSONType);
  if (got && *got != nullptr) {
    (void)w.Write((*got)->json);
    return;
  }
  // The time-out answer is made for this client alone and never enters the buffer.
  pubsubtypes::Event e;
  e.LongPollTimeout = true;
  e.Time = clock().Now();
  (void)w.Write(rt::json::MarshalIndent(e, "", "\t"));
}

void Relay::handleRecent(rt::http::ResponseWriter& w, rt::http::Request& r) {
  w.header().Set("Content-Type", kJSONType);
  absl::StatusOr<std::optional<absl::Time>> after = parseAfter(r);
  if (!after.ok()) return rt::http::Error(w, std::string(after.status().message()), 400);
  std::string body = "[\n";
  {
    // The body is put together under the lock but written after its release, so a slow client does
    // not hold up publishes.
    absl::MutexLock l(&mu);
    bool first = true;
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      // An event stamped exactly at after is kept here, whereas a long poll wants strictly newer
      // ones.
      if (after->has_value() && (*it)->e.Time < **after) continue;
      if (!first) body += ",\n";
      first = false;
      body += (*it)->json;
    }
  }
  body += "\n]\n";
  (void)w.Write(body);
}

// The header is parsed and its algorithm checked before the body is read, so a malformed signature
// costs no body read.
absl::StatusOr<std::string> Relay::validateGithubRequest(rt::http::Request& r) {
  std::string sig = r.header.Get("X-Hub-Signature");
  size_t eq = sig.find('=');
  if (eq == std::string::npos) return rt::Errorf("Bad signature header: %s", rt::Quote(sig));
  std::string alg = sig.substr(0, eq);
  rt::DigestKind kind;
  if (alg == "sha1") {
    kind = rt::DigestKind::kSHA1;
  } else if (alg == "sha256") {
    kind = rt::DigestKind::kSHA256;
  } else {
    return rt::Errorf("Unsupported hash algorithm: %s", rt::Quote(alg));
  }
  absl::StatusOr<std::string> got = rt::HexDecode(sig.substr(eq + 1));
  if (!got.ok()) return got.status();

  if (r.body == nullptr) return absl::InvalidArgumentError("no request body");
  absl::StatusOr<std::string> body = rt::ReadAllAtMost(*r.body, kMaxWebhookBody);
  if (!body.ok()) return rt::Prefix("reading the body", body.status());
  if (static_cast<int64_t>(body->size()) > kMaxWebhookBody) {
    return rt::Errorf("request body larger than %d bytes", kMaxWebhookBody);
  }
  // Decoded bytes are compared, so the hex digits may come in either case.
  if (!rt::ConstantTimeEqual(rt::HMAC(kind, secret_, *body), *got)) {
    // Names the received signature only; the expected one stays out of the log.
    return rt::Errorf("signature mismatch: got %s", absl::AsciiStrToUpper(rt::HexEncode(*got)));
  }
  return body;
}

void Relay::handleGithubWebhook(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (!r.tls) return rt::http::Error(w, "HTTPS required", 400);
  absl::StatusOr<std::string> body = validateGithubRequest(r);
  if (!body.ok()) {
    // Nothing is written on this path, so the sender sees an empty 200 and the reason is found in
    // the log alone.
    rt::log::Printf("failed to validate github webhook request: %s", body.status().message());
    return;
  }
  githubWebhookPayload p;
  if (absl::Status s = rt::json::Unmarshal(*body, &p); !s.ok()) {
    rt::log::Printf("error unmarshalling payload: %s; payload=%s", s.message(), *body);
    return;
  }
  rt::log::Printf("github verified webhook: %s", rt::json::MarshalIndent(p, "", "\t"));
  // Verified deliveries of other kinds, such as a push, end here after being logged.
  if (p.Repository == nullptr || (p.Issue == nullptr && p.PullRequest == nullptr)) return;
  std::vector<std::string> parts = absl::StrSplit(p.Repository->FullName, '/');
  // "zu/net" gives the owner "zu" and the repository "net"; "a/b/c" gives three parts and is
  // dropped.
  if (parts.size() != 2) {
    rt::log::Printf("bogus repository name %s", rt::Quote(p.Repository->FullName));
    return;
  }
  pubsubtypes::Event e;
  e.GitHub = std::make_shared<pubsubtypes::GitHubEvent>();
  e.GitHub->Action = p.Action;
  e.GitHub->RepoOwner = parts[0];
  e.GitHub->Repo = parts[1];
  if (p.Issue != nullptr) e.GitHub->IssueNumber = p.Issue->Number;
  if (p.PullRequest != nullptr) e.GitHub->PullRequestNumber = p.PullRequest->Number;
  Publish(std::move(e));
}

}  // namespace eventrelay
