#include "runtime/grpc/serve.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "runtime/log.h"
#include "runtime/task.h"

namespace rt::grpcutil {

namespace {

// How long a new connection may take to show which protocol it speaks.
constexpr absl::Duration kSniffTimeout = absl::Seconds(30);

// The copying tasks' shared end of the pair; the last task closes it.
struct Pipe {
  int fd = -1;
  net::ConnPtr conn;
  std::atomic<int> left{2};
  void Done() {
    if (--left == 0) {
      ::close(fd);
      conn->Close().IgnoreError();
    }
  }
};

// A server end that has closed is an error here, not a SIGPIPE that ends
// the process.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

absl::Status HandOff(grpc::Server* server, net::ConnPtr conn) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return absl::InternalError(std::string("socketpair: ") + strerror(errno));
  }
  // The server's end must not block (the server polls it); ours blocks, so
  // the copying tasks can simply read and write.
  if (::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return absl::InternalError(std::string("fcntl: ") + strerror(errno));
  }
  auto p = std::make_shared<Pipe>();
  p->fd = fds[1];
  p->conn = conn;
  // Connection to server.
  absl::Status st = rt::Spawn([p] {
    char buf[32 << 10];
    while (true) {
      auto n = p->conn->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0 || !WriteAll(p->fd, buf, *n)) break;
    }
    ::shutdown(p->fd, SHUT_WR);
    p->Done();
  });
  if (!st.ok()) {
    ::close(fds[0]);
    ::close(fds[1]);
    return st;
  }
  // Server to connection.
  st = rt::Spawn([p] {
    char buf[32 << 10];
    while (true) {
      ssize_t n = ::read(p->fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !p->conn->Write(std::string_view(buf, static_cast<size_t>(n))).ok()) break;
    }
    // The server is done with the connection: end it, which also ends the
    // other task's read.
    p->conn->Close().IgnoreError();
    p->Done();
  });
  if (!st.ok()) {
    // The first task ends once the connection closes.
    conn->Close().IgnoreError();
    ::close(fds[0]);
    return st;
  }
  grpc::AddInsecureChannelFromFd(server, fds[0]);
  return absl::OkStatus();
}

namespace {

// The connections Serve is still sorting (sniffing, or in their TLS
// handshake). When Serve ends it closes them and waits for their tasks, so
// that no connection reaches the RPC server or the routes after Serve has
// returned (the caller may then shut both down).
class Sorting {
 public:
  // Notes c; false (and c closed) once Serve has ended.
  bool Begin(const net::ConnPtr& c) {
    absl::MutexLock l(&mu_);
    if (ended_) {
      c->Close().IgnoreError();
      return false;
    }
    conns_[c.get()] = c;
    return true;
  }
  // c is sorted: runs give (which hands the connection on) unless Serve has
  // ended, then forgets c. False when Serve had ended (give did not run).
  bool Finish(const net::ConnPtr& c, const std::function<void()>& give) {
    absl::MutexLock l(&mu_);
    conns_.erase(c.get());
    if (ended_) return false;
    if (give) give();
    return true;
  }
  // Closes the connections being sorted and waits until their tasks let go.
  void End() {
    absl::MutexLock l(&mu_);
    ended_ = true;
    for (auto& [p, c] : conns_) c->Close().IgnoreError();
    mu_.Await(absl::Condition(
        +[](absl::flat_hash_map<net::Conn*, net::ConnPtr>* m) { return m->empty(); }, &conns_));
  }

 private:
  absl::Mutex mu_;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  absl::flat_hash_map<net::Conn*, net::ConnPtr> conns_ ABSL_GUARDED_BY(mu_);
};

// Hands conn to rpc, or closes it when that fails.
void GiveToRPC(grpc::Server* rpc, const net::ConnPtr& conn) {
  if (absl::Status s = HandOff(rpc, conn); !s.ok()) {
    rt::log::Printf("rpc hand-off: %s", s.ToString());
    conn->Close().IgnoreError();
  }
}

void SortOne(Sorting& sorting, net::ConnPtr c, http::Server& web, grpc::Server* rpc,
             std::shared_ptr<const tls::Config> cfg) {
  c->SetReadDeadline(absl::Now() + kSniffTimeout).IgnoreError();
  if (cfg) {
    auto t = tls::Server(c, cfg);
    if (!t.ok()) {
      c->Close().IgnoreError();
      return;
    }
    auto [ctx, cancel] = WithTimeout(Context(), kSniffTimeout);
    absl::Status hs = (*t)->Handshake(ctx);
    cancel();
    if (!hs.ok()) {
      (*t)->Close().IgnoreError();
      return;
    }
    (*t)->SetReadDeadline(absl::InfiniteFuture()).IgnoreError();
    net::ConnPtr tc = *t;
    if ((*t)->NegotiatedProtocol() == "h2") {
      if (!sorting.Finish(c, [&] { GiveToRPC(rpc, tc); })) tc->Close().IgnoreError();
      return;
    }
    if (!sorting.Finish(c, nullptr)) {
      tc->Close().IgnoreError();
      return;
    }
    web.ServeConn(tc);
    return;
  }
  // Plain: read until the bytes part from the preface or make all of it.
  std::string head;
  while (head.size() < kHTTP2Preface.size() && kHTTP2Preface.substr(0, head.size()) == head) {
    char buf[64];
    auto n = c->Read(buf, kHTTP2Preface.size() - head.size());
    if (!n.ok() || *n == 0) {
      if (head.empty()) {
        c->Close().IgnoreError();
        return;
      }
      break;
    }
    head.append(buf, *n);
  }
  c->SetReadDeadline(absl::InfiniteFuture()).IgnoreError();
  net::ConnPtr rest = net::WithPrefix(c, head);
  if (head == kHTTP2Preface) {
    if (!sorting.Finish(c, [&] { GiveToRPC(rpc, rest); })) rest->Close().IgnoreError();
    return;
  }
  if (!sorting.Finish(c, nullptr)) {
    rest->Close().IgnoreError();
    return;
  }
  web.ServeConn(rest);
}

void ServeOne(Sorting& sorting, net::ConnPtr c, http::Server& web, grpc::Server* rpc,
              std::shared_ptr<const tls::Config> cfg) {
  if (!sorting.Begin(c)) return;
  SortOne(sorting, c, web, rpc, std::move(cfg));
  sorting.Finish(c, nullptr);  // an early end (closed, or a failed handshake)
}

}  // namespace

absl::Status Serve(const Context& ctx, std::shared_ptr<net::Listener> l, http::Server& web, grpc::Server* rpc,
                   std::shared_ptr<const tls::Config> tls) {
  std::shared_ptr<const tls::Config> cfg;
  if (tls) {
    // HTTP/1.1 first, then HTTP/2, then whatever else the caller offers
    // (a certificate manager's challenge protocol must stay on the list).
    // The HTTP routes speak HTTP/1.1 only, so a client that offers both (a
    // browser) gets "http/1.1"; RPC clients offer "h2" alone.
    auto c = std::make_shared<tls::Config>(*tls);
    std::vector<std::string> protos = {"http/1.1", "h2"};
    for (const std::string& p : tls->next_protos) {
      if (p != "h2" && p != "http/1.1") protos.push_back(p);
    }
    c->next_protos = std::move(protos);
    cfg = c;
  }
  net::Listener* lp = l.get();
  auto reg = ctx.OnDone([lp] { lp->Close().IgnoreError(); });
  auto sorting = std::make_shared<Sorting>();
  while (true) {
    auto c = l->Accept();
    if (!c.ok()) {
      sorting->End();
      return ctx.Done() ? ctx.Err() : c.status();
    }
    absl::Status st = rt::Spawn([sorting, conn = *c, &web, rpc, cfg] { ServeOne(*sorting, conn, web, rpc, cfg); });
    if (!st.ok()) {
      rt::log::Printf("serving %s: %s", (*c)->RemoteAddr(), st.ToString());
      (*c)->Close().IgnoreError();
    }
  }
}

}  // namespace rt::grpcutil
