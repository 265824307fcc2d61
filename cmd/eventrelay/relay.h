// The event relay's core: the buffer of recent events, the long polls
// waiting for the next one, and the HTTP endpoints that read them ("/",
// "/waitevent", "/recent") or feed them ("/github-webhook").
//
//   eventrelay::Relay relay({.webhook_secret = secret});
//   rt::http::ServeMux mux;
//   relay.Routes(mux);
//   relay.Publish(event);   // also what mail intake calls
//
// Nothing is stored: a new Relay starts with an empty buffer. All methods
// may be called from many tasks at once.
#ifndef ZU_CMD_EVENTRELAY_RELAY_H_
#define ZU_CMD_EVENTRELAY_RELAY_H_

#include <cstddef>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/pubsubtypes/pubsubtypes.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"
#include "runtime/sync.h"

namespace eventrelay {

// An event and its JSON text (tab-indented, no trailing newline), rendered
// once when the event was made.
struct eventAndJSON {
  pubsubtypes::Event e;
  std::string json;
};
using EventPtr = std::shared_ptr<const eventAndJSON>;
// A long poll's channel: room for one event, filled at most once.
using WaitChan = rt::Chan<EventPtr>;

struct RelayOptions {
  // The GitHub webhooks' HMAC key. Never logged.
  std::string webhook_secret;
  // Event times, the long polls' 30 seconds and the buffer's hour are on
  // this clock; null: the real one. It must outlive the relay.
  rt::Clock* clock = nullptr;
};

class Relay {
 public:
  // The buffer is trimmed only while it holds more than this many events,
  static constexpr size_t kMaxRecent = 50;
  // and then of the events at its front older than this.
  static constexpr absl::Duration kRecentAge = absl::Hours(1);
  // How long "/waitevent" waits for an event.
  static constexpr absl::Duration kLongPoll = absl::Seconds(30);
  // The largest webhook body read.
  static constexpr int64_t kMaxWebhookBody = 5 << 20;

  explicit Relay(RelayOptions opts);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Stamps e with the current time (under the lock, and strictly after
  // every buffered event, so that a poll that asked past one event never
  // misses a later-appended one), renders its JSON, logs it, appends it to
  // the buffer, trims the buffer and hands it to every waiting long poll.
  // Never fails.
  void Publish(pubsubtypes::Event e);

  // Enters ch into the waiting set, unless a buffered event is newer than
  // after: then the oldest such event is sent on ch at once. ch must be new
  // (empty, capacity one). Returns an event that fires once ch may hold
  // its event (already fired when it does).
  rt::Event Register(const std::shared_ptr<WaitChan>& ch, absl::Time after);
  // Takes ch out of the waiting set; harmless when a publish already did.
  void Unregister(const std::shared_ptr<WaitChan>& ch);

  // Registers "/", "/waitevent", "/recent" and "/github-webhook" on mux;
  // the relay must outlive it.
  void Routes(rt::http::ServeMux& mux);

  void handleRoot(rt::http::ResponseWriter& w, rt::http::Request& r);
  void handleWaitEvent(rt::http::ResponseWriter& w, rt::http::Request& r);
  void handleRecent(rt::http::ResponseWriter& w, rt::http::Request& r);
  void handleGithubWebhook(rt::http::ResponseWriter& w, rt::http::Request& r);

  // Checks the request's "X-Hub-Signature" against the HMAC of its body
  // (at most kMaxWebhookBody bytes) under the secret; the body when it
  // matches.
  absl::StatusOr<std::string> validateGithubRequest(rt::http::Request& r);

  // The number of buffered events (for tests).
  size_t NumRecent() const;
  // The waiting long polls (for tests).
  size_t NumWaiting() const;
  // Waits (in real time, up to limit) until at least n long polls wait;
  // whether they did (for tests).
  bool AwaitWaiting(size_t n, absl::Duration limit) const;

 private:
  rt::Clock& clock() const { return *clock_; }
  // "/waitevent" once its wait is over: the event ch got, or the time-out.
  void answerWaitEvent(rt::http::ResponseWriter& w, rt::http::Request& r, const std::shared_ptr<WaitChan>& ch);
  // How many leading events the trim drops.
  size_t numOldInRecentLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  const std::string secret_;
  rt::Clock* const clock_;
  mutable absl::Mutex mu;
  std::list<EventPtr> recent ABSL_GUARDED_BY(mu);  // oldest first
  std::set<std::shared_ptr<WaitChan>> waiting ABSL_GUARDED_BY(mu);
  // Fired (and made anew) by every Publish: the parked long polls' wake-up.
  rt::Event published ABSL_GUARDED_BY(mu);
};

// "/waitevent"'s and "/recent"'s after parameter: absent or empty gives
// nullopt; otherwise RFC 3339 with an optional fraction of up to nine
// digits.
absl::StatusOr<std::optional<absl::Time>> parseAfter(const rt::http::Request& r);

}  // namespace eventrelay

#endif  // ZU_CMD_EVENTRELAY_RELAY_H_
