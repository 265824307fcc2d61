/*
 * Plays both ends of a reverse registration over loopback. RegisterAgent dials with TLS, sends the
 * "/reverse" request and keeps the upgraded connection as a Listener; HandleReverse checks that
 * request, takes over the connection and builds a Dialer and an HTTP client on it. A spawned task
 * then asks for "/status" and passes the Machine to a callback, which in Server queues it for
 * NextMachine. Server also remembers the dialers, so that Close can end them after serving has
 * stopped.
 */
#include "revdial/v2/testing_registration.h"

#include <deque>
#include <mutex>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/chan.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_server.h"
#include "runtime/net/conn.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace revdialtest {

absl::StatusOr<rt::net::ConnPtr> DialTLS(const rt::Context& ctx, const std::string& addr, const std::string& ca_pem) {
  rt::tls::Config cfg;
  cfg.root_cas_pem = ca_pem;
  cfg.server_name = "localhost";
  RT_ASSIGN_OR_RETURN(auto c, rt::tls::Dial(ctx, "tcp", addr, cfg));
  return rt::net::ConnPtr(c);
}

absl::StatusOr<std::shared_ptr<revdial::Listener>> RegisterAgent(const rt::Context& ctx, const std::string& addr,
                                                                 const std::string& ca_pem, const Agent& agent) {
  RT_ASSIGN_OR_RETURN(rt::net::ConnPtr c, DialTLS(ctx, addr, ca_pem));
  // The key is made from master_key and host_type, the pair HandleReverse checks it against;
  // hostname plays no part in it. Revdial version 2 is the one value the handler accepts, while
  // the builder version is merely recorded.
  RT_RETURN_IF_ERROR(c->Write(absl::StrCat(
      "GET /reverse HTTP/1.1\r\nHost: \r\nX-Zu-Host-Type: ", agent.host_type,
      "\r\nX-Zu-Builder-Key: ", platform::builderkey::Key(agent.master_key, agent.host_type),
      "\r\nX-Zu-Builder-Hostname: ", agent.hostname, "\r\nX-Zu-Builder-Version: 25\r\nX-Revdial-Version: 2\r\n\r\n")));
  std::string head = rt::testutil::ReadHead(*c);
  if (!absl::StartsWith(head, "HTTP/1.1 101 ")) {
    c->Close().IgnoreError();
    return absl::FailedPreconditionError(absl::StrCat("registration answered: ", head));
  }
  // addr and ca_pem are captured by value because the Listener goes on dialing after this call has
  // returned.
  return revdial::NewListener(c, [addr, ca_pem](const rt::Context& ctx) { return DialTLS(ctx, addr, ca_pem); });
}

// All checks run before the upgrade, while a refusal can still be sent as an ordinary HTTP answer:
// 500 without TLS, 400 for a bad or absent header, 412 for a wrong key.
rt::http::Handler HandleReverse(std::string master_key,
                                std::function<void(std::shared_ptr<Machine>)> on_machine) {
  return [master_key, on_machine](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (!r.tls) {
      rt::http::Error(w, "taskling registration requires SSL", 500);
      return;
    }
    const rt::http::Header& h = r.header;
    if (!h.Has("X-Revdial-Version")) {
      rt::http::Error(w, "taskling binary is too old", 400);
      return;
    }
    if (h.Get("X-Revdial-Version") != "2") {
      rt::http::Error(w, "unknown revdial version", 400);
      return;
    }
    auto m = std::make_shared<Machine>();
    m->hostname = h.Get("X-Zu-Builder-Hostname");
    m->host_type = h.Get("X-Zu-Host-Type");
    m->version = h.Get("X-Zu-Builder-Version");
    if (m->hostname.empty()) {
      rt::http::Error(w, "missing X-Zu-Builder-Hostname header", 400);
      return;
    }
    if (m->host_type.empty()) {
      rt::http::Error(w, "missing X-Zu-Host-Type; old taskling binary?", 400);
      return;
    }
    if (!platform::builderkey::Valid(master_key, m->host_type, h.Get("X-Zu-Builder-Key"))) {
      rt::http::Error(w, "invalid build key", 412);
      return;
    }
    auto up = rt::http::Upgrade(w, "");
    if (!up.ok()) {
      rt::http::Error(w, std::string(up.status().message()), 500);
      return;
    }
    rt::net::ConnPtr c = up->conn;
    // The connection has already left HTTP here, so a failed write can't be reported to the peer;
    // it is just closed.
    if (!up->write_error.ok()) {
      c->Close().IgnoreError();
      return;
    }
    m->dialer = revdial::NewDialer(c, "/revdial");
    // The client holds the dialer weakly, so keeping a client does not keep the dialer alive; once
    // it is gone, dials fail with Unavailable.
    std::weak_ptr<revdial::Dialer> wd = m->dialer;
    rt::http::ClientOptions co;
    co.dial = [wd](const rt::Context& ctx, const std::string&,
                   const std::string&) -> absl::StatusOr<rt::net::ConnPtr> {
      auto d = wd.lock();
      if (!d) return absl::UnavailableError("revdial.Dialer closed");
      return d->Dial(ctx);
    };
    m->client = std::make_unique<rt::http::Client>(std::move(co));
    // The task shares ownership of m, so the machine outlives the handler. A machine that never
    // answers is still handed over, with the error in first_status, once the 30 s run out.
    absl::Status asking = rt::Spawn([m, on_machine] {
      auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(30));
      auto resp = m->client->Get(ctx, m->URL("/status"));
      if (!resp.ok()) {
        m->first_status = resp.status();
      } else {
        auto body = (*resp)->ReadBody();
        if (body.ok()) {
          m->first_status = absl::StrCat((*resp)->status, "\n", *body);
        } else {
          m->first_status = body.status();
        }
      }
      cancel();
      on_machine(m);
    });
    // With no task to do it, the handler itself hands the machine over, so on_machine still gets
    // it.
    if (!asking.ok()) {
      m->first_status = rt::Prefix("asking the first status", asking);
      on_machine(m);
    }
  };
}

struct Server::Impl {
  Options opts;
  std::unique_ptr<rt::http::Server> srv;
  rt::http::ServeMux mux;
  std::string addr, plain_addr;
  // Holds 64 machines nobody has fetched yet; a further Send blocks until NextMachine takes one or
  // Close closes the channel.
  rt::Chan<std::shared_ptr<Machine>> machines{64};
  std::mutex mu;
  std::vector<std::weak_ptr<revdial::Dialer>> dialers;  // guarded by mu
  rt::TaskGroup serving;
};

absl::StatusOr<std::unique_ptr<Server>> Server::Start(Options o) {
  auto impl = std::make_shared<Impl>();
  impl->opts = o;
  // The mux inside Impl stores this callback, so a shared_ptr here would be a cycle that keeps
  // Impl alive forever.
  std::weak_ptr<Impl> wi = impl;
  impl->mux.Handle("/reverse", HandleReverse(o.master_key, [wi](std::shared_ptr<Machine> m) {
                     auto i = wi.lock();
                     if (!i) {
                       m->dialer->Close().IgnoreError();
                       return;
                     }
                     {
                       std::lock_guard<std::mutex> l(i->mu);
                       // Recorded before Send, so a machine that gets into the queue is already in
                       // the list when Close swaps it out. If the channel closed first, Send fails
                       // and the dialer is closed here instead.
                       i->dialers.push_back(m->dialer);
                     }
                     if (!i->machines.Send(m).ok()) m->dialer->Close().IgnoreError();
                   }));
  // Must be the path HandleReverse gives to NewDialer.
  impl->mux.Handle("/revdial", revdial::ConnHandler());
  Impl* raw = impl.get();
  impl->srv = std::make_unique<rt::http::Server>([raw](rt::http::ResponseWriter& w, rt::http::Request& r) {
    raw->mux.ServeHTTP(w, r);
  });
  auto tcfg = std::make_shared<rt::tls::Config>();
  tcfg->certificates.push_back(o.cert);
  RT_ASSIGN_OR_RETURN(auto inner, rt::net::Listen("tcp", "127.0.0.1:0"));
  // Port 0 lets the system pick a free port, so the real address is read back before inner is
  // moved into the TLS listener.
  impl->addr = inner->Addr();
  std::unique_ptr<rt::net::Listener> tl = rt::tls::NewListener(std::move(inner), tcfg);
  rt::http::Server* srv = impl->srv.get();
  auto shared_tl = std::shared_ptr<rt::net::Listener>(std::move(tl));
  RT_RETURN_IF_ERROR(impl->serving.Spawn([srv, shared_tl]() mutable {
    srv->ServeShared(shared_tl).IgnoreError();
  }));
  // Both listeners share one server and mux, so "/reverse" over plain HTTP reaches the handler and
  // gets its 500 for missing TLS.
  if (o.plain_listener) {
    RT_ASSIGN_OR_RETURN(auto pl, rt::net::Listen("tcp", "127.0.0.1:0"));
    impl->plain_addr = pl->Addr();
    auto shared_pl = std::shared_ptr<rt::net::Listener>(std::move(pl));
    RT_RETURN_IF_ERROR(impl->serving.Spawn([srv, shared_pl] {
      srv->ServeShared(shared_pl).IgnoreError();
    }));
  }
  return std::unique_ptr<Server>(new Server(impl));
}

Server::~Server() { Close(); }

std::string Server::Addr() const { return impl_->addr; }
std::string Server::PlainAddr() const { return impl_->plain_addr; }
const Server::Options& Server::options() const { return impl_->opts; }

absl::StatusOr<std::shared_ptr<Machine>> Server::NextMachine(const rt::Context& ctx) {
  auto m = impl_->machines.Recv(ctx);
  // Recv gives nullopt both for an ended context and for a closed, drained channel; the context
  // tells them apart. Machines queued before Close can still be fetched after it.
  if (!m) {
    if (ctx.Done()) return ctx.Err();
    return absl::UnavailableError("revdialtest: server closed");
  }
  return *std::move(m);
}

// The serving tasks use srv through a raw pointer, so they are waited for before Impl can go. The
// channel closes before the list is taken, which leaves no gap for a machine registering
// meanwhile.
void Server::Close() {
  if (!impl_) return;
  impl_->srv->Close();
  impl_->serving.Wait();
  impl_->machines.Close();
  std::vector<std::weak_ptr<revdial::Dialer>> ds;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Swapping empties the list, so a second Close, as from the destructor, finds no dialers, and
    // they are closed without holding mu.
    ds.swap(impl_->dialers);
  }
  for (auto& wd : ds) {
    if (auto d = wd.lock()) d->Close().IgnoreError();
  }
}

}  // namespace revdialtest
