/*
 * Runs a relay behind an HTTP server on a background task, so a test can reach it by URL or
 * publish to it directly. The URL is stored last, so a failed listen or spawn leaves it empty and
 * ok() false.
 */
#include "cmd/eventrelay/testing_relay.h"

#include "internal/pubsubtypes/pubsubtypes.h"
#include "runtime/net/conn.h"

namespace eventrelay::testing {

LoopbackRelay::LoopbackRelay(RelayOptions opts, const rt::tls::Certificate* cert) {
  relay_ = std::make_unique<Relay>(std::move(opts));
  relay_->Routes(mux_);
  rt::http::ServerOptions so;
  if (cert != nullptr) {
    auto cfg = std::make_shared<rt::tls::Config>();
    // Copied, so the caller's certificate need not outlive this constructor.
    cfg->certificates.push_back(*cert);
    so.tls = cfg;
  }
  srv_ = std::make_unique<rt::http::Server>(mux_.AsHandler(), so);
  auto ln = rt::net::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) return;
  // Port 0 has the system pick a port, so the address is read back here, before the listener is
  // moved from.
  const std::string url = (cert != nullptr ? "https://" : "http://") + (*ln)->Addr();
  std::shared_ptr<rt::net::Listener> shared(std::move(*ln));
  if (!serving_.Spawn([this, shared] { srv_->ServeShared(shared).IgnoreError(); }).ok()) return;
  url_ = url;
}

LoopbackRelay::~LoopbackRelay() {
  // Close comes before Wait, which waits for the task still inside ServeShared.
  srv_->Close();
  serving_.Wait();
}

void LoopbackRelay::PublishGerrit(const std::string& project, const std::string& commit, const std::string& url,
                                  int64_t change) {
  pubsubtypes::Event e;
  e.Gerrit = std::make_shared<pubsubtypes::GerritEvent>();
  e.Gerrit->URL = url;
  e.Gerrit->Project = project;
  e.Gerrit->CommitHash = commit;
  e.Gerrit->ChangeNumber = change;
  relay_->Publish(std::move(e));
}

std::function<void(const std::string&, const std::string&, const std::string&, int64_t)> LoopbackRelay::GerritHook() {
  // Captures a bare this: the hook must not be called once the relay is destroyed.
  return [this](const std::string& project, const std::string& commit, const std::string& url, int64_t change) {
    PublishGerrit(project, commit, url, change);
  };
}

}  // namespace eventrelay::testing
