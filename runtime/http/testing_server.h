// A test's HTTP server on 127.0.0.1 (and TLSLoopbackServer, HTTPS): serves handler from construction until
// destruction; base() is its "http://127.0.0.1:port" URL (empty when the
// listener could not be made). ReadHead reads an HTTP head off a raw
// connection.
//
//   rt::testutil::LoopbackServer srv([](rt::http::ResponseWriter& w, rt::http::Request&) { ... });
//   client.Get(ctx, srv.base() + "/x");
#ifndef ZU_RUNTIME_HTTP_TESTING_SERVER_H_
#define ZU_RUNTIME_HTTP_TESTING_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/task.h"

namespace rt::testutil {

// Reads c a byte at a time up to and including the empty line that ends an
// HTTP head ("\r\n\r\n"), so that nothing after the head is taken from c;
// what came before the end or an error if the head does not end.
inline std::string ReadHead(rt::net::Conn& c) {
  std::string s;
  char ch;
  while (!absl::EndsWith(s, "\r\n\r\n")) {
    auto n = c.Read(&ch, 1);
    if (!n.ok() || *n == 0) break;
    s += ch;
  }
  return s;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(rt::http::Handler handler) : srv_(std::make_unique<rt::http::Server>(std::move(handler))) {
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) return;
    base_ = "http://" + (*l)->Addr();
    if (!serving_.Spawn([s = srv_.get(), lp = std::shared_ptr<rt::net::Listener>(std::move(*l))] {
          s->ServeShared(lp).IgnoreError();
        }).ok()) {
      base_.clear();
    }
  }
  ~LoopbackServer() {
    srv_->Close();
    serving_.Wait();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  const std::string& base() const { return base_; }

 private:
  std::unique_ptr<rt::http::Server> srv_;
  rt::TaskGroup serving_;
  std::string base_;
};

// A test's HTTPS server on 127.0.0.1 with a throw-away CA and a certificate
// for "localhost" and 127.0.0.1, HTTP/2 offered (opts.http2 is set; its other
// options are the caller's), until destruction. adjust, when set, changes the
// TLS configuration before the server takes it (a certificate hook).
//
//   rt::testutil::TLSLoopbackServer srv(handler);
//   curl --cacert srv.ca_file() srv.base() + "/x"
class TLSLoopbackServer {
 public:
  explicit TLSLoopbackServer(rt::http::Handler handler, rt::http::ServerOptions opts = {},
                             const std::function<void(rt::tls::Config&)>& adjust = nullptr) {
    if (!pki_.Init()) return;
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates = {pki_.Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"})};
    if (cfg->certificates[0].cert_pem.empty()) return;
    if (adjust) adjust(*cfg);
    opts.tls = cfg;
    opts.http2 = true;
    srv_ = std::make_unique<rt::http::Server>(std::move(handler), opts);
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) return;
    addr_ = (*l)->Addr();
    port_ = addr_.substr(addr_.rfind(':') + 1);
    if (!serving_.Spawn([s = srv_.get(), lp = std::shared_ptr<rt::net::Listener>(std::move(*l))] {
          s->ServeShared(lp).IgnoreError();
        }).ok()) {
      addr_.clear();
    }
    client_.root_cas_pem = pki_.ca_pem;
    client_.server_name = "localhost";
  }
  ~TLSLoopbackServer() {
    if (srv_) srv_->Close();
    serving_.Wait();
  }
  TLSLoopbackServer(const TLSLoopbackServer&) = delete;
  TLSLoopbackServer& operator=(const TLSLoopbackServer&) = delete;

  bool ok() const { return !addr_.empty(); }
  const std::string& addr() const { return addr_; }  // "127.0.0.1:port"
  const std::string& port() const { return port_; }
  // "https://localhost:port"
  std::string base() const { return "https://localhost:" + port_; }
  // The CA's PEM file, and a client configuration that trusts it.
  std::string ca_file() const { return pki_.dir + "/ca.pem"; }
  const rt::tls::Config& client() const { return client_; }
  const rt::tls::testing::TestPKI& pki() const { return pki_; }

 private:
  rt::tls::testing::TestPKI pki_;
  std::unique_ptr<rt::http::Server> srv_;
  rt::TaskGroup serving_;
  std::string addr_, port_;
  rt::tls::Config client_;
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_HTTP_TESTING_SERVER_H_
