// Test support: the event relay served on loopback in the test's process,
// over plain HTTP (a subscriber that long-polls "/waitevent") or over TLS
// (its webhook intake refuses plain HTTP), for tests of the programs that
// follow it or post to it.
//
//   eventrelay::testing::TLSRelay relay("hook-secret", pki.Issue("relay", {"IP:127.0.0.1"}));
//   ASSERT_TRUE(relay.ok());
//   ... o.webhook_url = relay.URL() + "/github-webhook"; relay.relay().Publish(e); ...
//
//   eventrelay::testing::LoopbackRelay relay;
//   auto review = gerrit::gerrittest::Server::Start({.on_event = relay.GerritHook()});
//   corpus.subscribeLoop(ctx, relay.URL());
#ifndef ZU_CMD_EVENTRELAY_TESTING_RELAY_H_
#define ZU_CMD_EVENTRELAY_TESTING_RELAY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cmd/eventrelay/relay.h"
#include "runtime/http/server.h"
#include "runtime/net/tls.h"
#include "runtime/task.h"

namespace eventrelay::testing {

class LoopbackRelay {
 public:
  // Serves a relay with opts on a free loopback port until destroyed, over
  // TLS with cert when given.
  explicit LoopbackRelay(RelayOptions opts = {}, const rt::tls::Certificate* cert = nullptr);
  ~LoopbackRelay();
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  bool ok() const { return !url_.empty(); }
  // "http://127.0.0.1:PORT", or "https://..." over TLS.
  const std::string& URL() const { return url_; }
  Relay& relay() { return *relay_; }

  // Publishes a review-server event, as the review server's mail would.
  void PublishGerrit(const std::string& project, const std::string& commit, const std::string& url, int64_t change);
  // A review-server stand-in's on_event, publishing each of its events.
  std::function<void(const std::string&, const std::string&, const std::string&, int64_t)> GerritHook();

 private:
  rt::http::ServeMux mux_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<rt::http::Server> srv_;
  rt::TaskGroup serving_;
  std::string url_;
};

// The relay over TLS that checks webhooks with secret.
class TLSRelay : public LoopbackRelay {
 public:
  TLSRelay(const std::string& secret, const rt::tls::Certificate& cert)
      : LoopbackRelay(RelayOptions{.webhook_secret = secret, .clock = nullptr}, &cert) {}
};

}  // namespace eventrelay::testing

#endif  // ZU_CMD_EVENTRELAY_TESTING_RELAY_H_
