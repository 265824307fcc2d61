#include "cmd/eventrelay/testing_relay.h"

#include "runtime/net/conn.h"

namespace eventrelay::testing {

TLSRelay::TLSRelay(const std::string& secret, const rt::tls::Certificate& cert) {
  relay_ = std::make_unique<Relay>(RelayOptions{.webhook_secret = secret, .clock = nullptr});
  relay_->Routes(mux_);
  auto cfg = std::make_shared<rt::tls::Config>();
  cfg->certificates.push_back(cert);
  rt::http::ServerOptions so;
  so.tls = cfg;
  srv_ = std::make_unique<rt::http::Server>(mux_.AsHandler(), so);
  auto ln = rt::net::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) return;
  const std::string url = "https://" + (*ln)->Addr();
  std::shared_ptr<rt::net::Listener> shared(std::move(*ln));
  if (!serving_.Spawn([this, shared] { srv_->ServeShared(shared).IgnoreError(); }).ok()) return;
  url_ = url;
}

TLSRelay::~TLSRelay() {
  srv_->Close();
  serving_.Wait();
}

}  // namespace eventrelay::testing
