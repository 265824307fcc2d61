// For tests: the event relay served on loopback, in this process, so that a
// subscriber under test long-polls the real "/waitevent".
//
//   rt::testutil::EventRelay relay;
//   auto review = gerrit::gerrittest::Server::Start({.on_event = relay.GerritHook()});
//   corpus.subscribeLoop(ctx, relay.URL());
//
// Its routes are the relay's own (Relay::Routes); events come from Publish
// or from a review-server stand-in through GerritHook. Thread-safe.
#ifndef ZU_CMD_EVENTRELAY_TESTING_RELAY_H_
#define ZU_CMD_EVENTRELAY_TESTING_RELAY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cmd/eventrelay/relay.h"
#include "internal/pubsubtypes/pubsubtypes.h"
#include "runtime/http/http.h"
#include "runtime/http/testing_server.h"

namespace rt::testutil {

class EventRelay {
 public:
  explicit EventRelay(eventrelay::RelayOptions opts = {})
      : relay_(std::move(opts)), mux_(std::make_unique<rt::http::ServeMux>()) {
    relay_.Routes(*mux_);
    srv_ = std::make_unique<LoopbackServer>(
        [mux = mux_.get()](rt::http::ResponseWriter& w, rt::http::Request& r) { mux->ServeHTTP(w, r); });
  }
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;

  // "http://127.0.0.1:port", the base a subscriber polls; empty when the
  // server did not start.
  std::string URL() const { return srv_->base(); }
  eventrelay::Relay& relay() { return relay_; }

  // Publishes a review-server event, as the review server's mail would.
  void PublishGerrit(const std::string& project, const std::string& commit, const std::string& url, int64_t change) {
    pubsubtypes::Event e;
    e.Gerrit = std::make_shared<pubsubtypes::GerritEvent>();
    e.Gerrit->URL = url;
    e.Gerrit->Project = project;
    e.Gerrit->CommitHash = commit;
    e.Gerrit->ChangeNumber = change;
    relay_.Publish(std::move(e));
  }
  // The review-server stand-in's on_event, publishing each of its events.
  std::function<void(const std::string&, const std::string&, const std::string&, int64_t)> GerritHook() {
    return [this](const std::string& project, const std::string& commit, const std::string& url, int64_t change) {
      PublishGerrit(project, commit, url, change);
    };
  }

 private:
  eventrelay::Relay relay_;
  std::unique_ptr<rt::http::ServeMux> mux_;
  std::unique_ptr<LoopbackServer> srv_;  // last: stops before what it serves goes
};

}  // namespace rt::testutil

#endif  // ZU_CMD_EVENTRELAY_TESTING_RELAY_H_
