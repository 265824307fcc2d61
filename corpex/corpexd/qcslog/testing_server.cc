/*
 * Runs two loopback HTTP servers over one local object store: a plain one for the log's handlers
 * and a TLS one for the store's public downloads. Requests to both pass through one wrapper, which
 * records the target, may answer with an injected 500 and otherwise counts the body bytes, with
 * the shared state under one mutex. The constructor brings the parts up in dependency order and
 * leaves ok_ false at the first failure.
 */
#include "corpex/corpexd/qcslog/testing_server.h"

#include <optional>
#include <utility>

#include "absl/strings/match.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "runtime/http/server.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace qcslog::testing {

struct LogServer::Impl {
  rt::tls::testing::TestPKI pki;
  std::optional<settings::ScopedOverride> host;
  rt::http::ServeMux mux;
  std::unique_ptr<rt::http::Server> logs, pub;
  rt::TaskGroup serving;
  absl::Mutex mu;
  std::vector<std::string> requests ABSL_GUARDED_BY(mu);
  int64_t bytes ABSL_GUARDED_BY(mu) = 0;
  std::string failPrefix ABSL_GUARDED_BY(mu);
  int failLeft ABSL_GUARDED_BY(mu) = 0;

  // Records the request; true when it is to fail.
  bool Note(const rt::http::Request& r) {
    absl::MutexLock l(&mu);
    requests.push_back(r.url.RequestURI());
    // The prefix is matched against the path alone, while the recorded target keeps its query.
    // After FailNext("/logs", 2), requests for /logs/0 and /logs?x=1 both fail and use up the
    // count.
    if (failLeft > 0 && absl::StartsWith(r.url.path, failPrefix)) {
      failLeft--;
      return true;
    }
    return false;
  }
  rt::http::Handler Wrap(rt::http::Handler h) {
    return [this, h = std::move(h)](rt::http::ResponseWriter& w, rt::http::Request& r) {
      // A failed request is recorded but adds no bytes. The handler runs without mu, so a slow one
      // does not hold up other requests or Take.
      if (Note(r)) return rt::http::Error(w, "injected failure", 500);
      h(w, r);
      absl::MutexLock l(&mu);
      bytes += w.written();
    };
  }
  // Serves h on a loopback listener (TLS with cfg); its address.
  std::string Serve(std::unique_ptr<rt::http::Server>& srv, rt::http::Handler h,
                    std::shared_ptr<rt::tls::Config> cfg, const std::string& listen = "127.0.0.1:0") {
    auto l = rt::net::Listen("tcp", listen);
    if (!l.ok()) return "";
    // Read before the listener is moved away; with port 0 this is where the chosen port becomes
    // known.
    std::string addr = (*l)->Addr();
    srv = std::make_unique<rt::http::Server>(Wrap(std::move(h)));
    std::shared_ptr<rt::net::Listener> sl =
        cfg ? rt::tls::NewListener(std::move(*l), cfg) : std::shared_ptr<rt::net::Listener>(std::move(*l));
    if (!serving.Spawn([s = srv.get(), sl] { s->ServeShared(sl).IgnoreError(); }).ok()) return "";
    return addr;
  }
};

LogServer::LogServer(const std::string& dir, Options opts, const std::string& listen) : impl_(std::make_unique<Impl>()) {
  if (!impl_->pki.Init()) return;
  auto cfg = std::make_shared<rt::tls::Config>();
  cfg->certificates.push_back(impl_->pki.Issue("store", {"IP:127.0.0.1"}));
  auto store = platform::objstore::OpenLocal(dir);
  if (!store.ok()) return;
  const std::string pubAddr = impl_->Serve(impl_->pub, platform::objstore::PublicHandler(*store), cfg);
  if (pubAddr.empty()) return;
  // The public host's port is known only now, and the log is created from options that must name
  // it.
  impl_->host.emplace("qcslog.objstore_public_host", pubAddr);
  opts.public_host = pubAddr;
  auto l = NewQCSLogWithClient(rt::Context(), *store, "corpus-log", opts);
  if (!l.ok()) {
    rt::log::Printf("test log server: %s", l.status().ToString());
    return;
  }
  log_ = std::move(*l);
  log_->RegisterHandlers(impl_->mux);
  const std::string addr = impl_->Serve(impl_->logs, impl_->mux.AsHandler(), nullptr, listen);
  if (addr.empty()) return;
  base_ = "http://" + addr;
  rt::http::ClientOptions co;
  co.tls.root_cas_pem = impl_->pki.ca_pem;
  client_ = std::make_unique<rt::http::Client>(co);
  ok_ = true;
}

LogServer::~LogServer() {
  // Either server is null when the constructor returned early. Closing comes first, as Wait would
  // otherwise block on tasks that are still serving.
  if (impl_->logs) impl_->logs->Close();
  if (impl_->pub) impl_->pub->Close();
  // The tasks hold raw server pointers, so they must end before impl_ is destroyed.
  impl_->serving.Wait();
}

const std::string& LogServer::CAPem() const { return impl_->pki.ca_pem; }

void LogServer::Project(const std::string& key) {
  corpexpb::Mutation m;
  m.mutable_gerrit()->set_project(key);
  if (absl::Status st = log_->Log(m); !st.ok()) rt::log::Fatalf("test log server: %s", st.ToString());
}

std::vector<std::string> LogServer::Take() {
  absl::MutexLock l(&impl_->mu);
  return std::exchange(impl_->requests, {});
}

int64_t LogServer::TakeBytes() {
  absl::MutexLock l(&impl_->mu);
  return std::exchange(impl_->bytes, 0);
}

void LogServer::FailNext(const std::string& prefix, int n) {
  absl::MutexLock l(&impl_->mu);
  // Replaces an earlier call's prefix and count, so n = 0 cancels what is left of it.
  impl_->failPrefix = prefix;
  impl_->failLeft = n;
}

}  // namespace qcslog::testing
