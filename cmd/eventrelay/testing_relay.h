// Test support: the event relay served over TLS on loopback (its webhook
// intake refuses plain HTTP), for tests of the programs that follow it or
// post to it.
//
//   eventrelay::testing::TLSRelay relay("hook-secret", pki.Issue("relay", {"IP:127.0.0.1"}));
//   ASSERT_TRUE(relay.ok());
//   ... o.webhook_url = relay.URL() + "/github-webhook"; relay.relay().Publish(e); ...
#ifndef ZU_CMD_EVENTRELAY_TESTING_RELAY_H_
#define ZU_CMD_EVENTRELAY_TESTING_RELAY_H_

#include <memory>
#include <string>

#include "cmd/eventrelay/relay.h"
#include "runtime/http/server.h"
#include "runtime/net/tls.h"
#include "runtime/task.h"

namespace eventrelay::testing {

class TLSRelay {
 public:
  // Serves a relay that checks webhooks with secret, with cert, on a free
  // loopback port, until destroyed.
  TLSRelay(const std::string& secret, const rt::tls::Certificate& cert);
  ~TLSRelay();
  TLSRelay(const TLSRelay&) = delete;
  TLSRelay& operator=(const TLSRelay&) = delete;

  bool ok() const { return !url_.empty(); }
  // "https://127.0.0.1:PORT"
  const std::string& URL() const { return url_; }
  Relay& relay() { return *relay_; }

 private:
  rt::http::ServeMux mux_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<rt::http::Server> srv_;
  rt::TaskGroup serving_;
  std::string url_;
};

}  // namespace eventrelay::testing

#endif  // ZU_CMD_EVENTRELAY_TESTING_RELAY_H_
