#include "runtime/grpc/serve.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <list>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "runtime/grpc/h2guard.h"
#include "runtime/grpc/handoff.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace rt::grpcutil {

namespace {

int ClampedMillis(absl::Duration d) {
  int64_t ms = absl::ToInt64Milliseconds(d);
  return static_cast<int>(std::clamp<int64_t>(ms, 1, std::numeric_limits<int>::max()));
}

}  // namespace

void ApplyServerLimits(grpc::ServerBuilder& b, const Limits& limits) {
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(limits.max_concurrent_streams));
  b.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(limits.max_header_block));
  if (limits.idle_timeout > absl::ZeroDuration() && limits.idle_timeout < absl::InfiniteDuration()) {
    b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, ClampedMillis(limits.idle_timeout + absl::Minutes(1)));
  }
}

absl::Status HandOff(grpc::Server* server, net::ConnPtr conn, const Limits& limits, std::function<void()> done) {
  return internal::HandOffWith(server, std::move(conn), "", limits, std::move(done));
}

namespace {

// The connections Serve is still sorting (sniffing, or in their TLS
// handshake), at most max of them: a new one past that closes the one that
// has been sorting longest, so that silent connections cannot keep out
// clients that speak at once. When Serve ends it closes them and waits for
// their tasks, so that no connection reaches the RPC server or the routes
// after Serve has returned (the caller may then shut both down).
class Sorting {
 public:
  explicit Sorting(int max) : max_(std::max(max, 1)) {}
  // Notes c; false (and c closed) once Serve has ended.
  bool Begin(const net::ConnPtr& c) {
    net::ConnPtr evicted;
    {
      absl::MutexLock l(&mu_);
      if (ended_) {
        c->Close().IgnoreError();
        return false;
      }
      if (static_cast<int>(conns_.size()) >= max_) {
        evicted = order_.front();
        order_.pop_front();
        conns_.erase(evicted.get());
      }
      order_.push_back(c);
      conns_[c.get()] = std::prev(order_.end());
    }
    if (evicted) {
      full_log_.Print(absl::StrCat("rpc port: ", max_, " connections are showing their protocol; closing the oldest, from ",
                                   evicted->RemoteAddr()));
      evicted->Close().IgnoreError();
    }
    return true;
  }
  // c is sorted: runs give (which hands the connection on) unless Serve has
  // ended, then forgets c. False when Serve had ended (give did not run).
  bool Finish(const net::ConnPtr& c, const std::function<void()>& give) {
    absl::MutexLock l(&mu_);
    if (auto it = conns_.find(c.get()); it != conns_.end()) {
      order_.erase(it->second);
      conns_.erase(it);
    }
    if (ended_) return false;
    if (give) give();
    return true;
  }
  // Closes the connections being sorted and waits until their tasks let go.
  void End() {
    absl::MutexLock l(&mu_);
    ended_ = true;
    for (const net::ConnPtr& c : order_) c->Close().IgnoreError();
    mu_.Await(absl::Condition(+[](Map* m) { return m->empty(); }, &conns_));
  }

 private:
  using Map = absl::flat_hash_map<net::Conn*, std::list<net::ConnPtr>::iterator>;
  const int max_;
  internal::LogThrottle full_log_{absl::Seconds(10)};
  absl::Mutex mu_;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  std::list<net::ConnPtr> order_ ABSL_GUARDED_BY(mu_);  // oldest first
  Map conns_ ABSL_GUARDED_BY(mu_);
};

// What the connections of one Serve share.
struct PortState {
  PortState(http::Server& w, grpc::Server* r, std::shared_ptr<const tls::Config> c, const ServeOptions& o)
      : sorting(o.max_sorting), web(w), rpc(r), cfg(std::move(c)), opts(o) {}
  Sorting sorting;
  http::Server& web;
  grpc::Server* const rpc;
  const std::shared_ptr<const tls::Config> cfg;
  const ServeOptions opts;
  std::atomic<int> handed_off{0};
  internal::LogThrottle full_log{absl::Seconds(10)};
};

// Takes a place among the handed-off connections; false when none is left.
bool TakeHandOffPlace(PortState& ps, const net::ConnPtr& conn) {
  if (ps.handed_off.fetch_add(1) < ps.opts.max_handed_off) return true;
  ps.handed_off.fetch_sub(1);
  ps.full_log.Print(absl::StrCat("rpc port: ", ps.opts.max_handed_off,
                                 " connections handed off to the RPC server; refusing one from ", conn->RemoteAddr()));
  conn->SetWriteDeadline(absl::Now() + absl::Seconds(5)).IgnoreError();
  conn->Write(h2::GoAwayFrame(0, h2::kEnhanceYourCalm)).IgnoreError();
  conn->CloseWrite().IgnoreError();
  conn->Close().IgnoreError();
  return false;
}

// Hands conn (whose first bytes have been read) to the RPC server, or
// closes it when that fails; the place taken is given back when it ends.
void GiveToRPC(const std::shared_ptr<PortState>& ps, const net::ConnPtr& conn, std::string first) {
  absl::Status s = internal::HandOffWith(ps->rpc, conn, std::move(first), ps->opts.limits,
                                         [ps] { ps->handed_off.fetch_sub(1); });
  if (!s.ok()) {
    rt::log::Printf("rpc hand-off: %s", rt::ErrorText(s));
    conn->Close().IgnoreError();
  }
}

// After its TLS handshake: sends the TLS connection t over c to the
// server for its protocol.
void SortTLS(const std::shared_ptr<PortState>& ps, const net::ConnPtr& c, const std::shared_ptr<tls::TLSConn>& t,
             absl::Time deadline) {
  auto [ctx, cancel] = WithDeadline(Context(), deadline);
  absl::Status hs = t->Handshake(ctx);
  cancel();
  if (!hs.ok()) {
    t->Close().IgnoreError();
    return;
  }
  t->SetDeadline(absl::InfiniteFuture()).IgnoreError();
  net::ConnPtr tc = t;
  if (t->NegotiatedProtocol() == "h2") {
    if (!TakeHandOffPlace(*ps, tc)) return;
    if (!ps->sorting.Finish(c, [&] { GiveToRPC(ps, tc, ""); })) {
      ps->handed_off.fetch_sub(1);
      tc->Close().IgnoreError();
    }
    return;
  }
  if (!ps->sorting.Finish(c, nullptr)) {
    tc->Close().IgnoreError();
    return;
  }
  ps->web.Adopt(tc);
}

void SortAndFinish(const std::shared_ptr<PortState>& ps, const net::ConnPtr& c);

// Sends c to the server for its protocol: the RPC server, or the routes
// (which park it between requests, as they park their own connections). A TLS handshake runs
// parked, a step per flight from the client (no task waits for the
// client meanwhile), where the connection can park: true then, and the
// sorting ends when the handshake has.
bool SortOne(const std::shared_ptr<PortState>& ps, net::ConnPtr c) {
  const absl::Duration sniff = ps->opts.sniff_timeout;
  if (ps->cfg) {
    auto t = tls::Server(c, ps->cfg);
    if (!t.ok()) {
      c->Close().IgnoreError();
      return false;
    }
    std::shared_ptr<tls::TLSConn> tlsc = *t;
    const absl::Time deadline = absl::Now() + sniff;
    tlsc->SetDeadline(deadline).IgnoreError();
    // Readable once the handshake is done and the client's first bytes
    // are in (or it failed, or the deadline passed).
    if (tlsc->NotifyReadable([ps, c, tlsc, deadline] {
          SortTLS(ps, c, tlsc, deadline);
          ps->sorting.Finish(c, nullptr);  // an early end (closed, or a failed handshake)
        })) {
      return true;
    }
    SortTLS(ps, c, tlsc, deadline);
    return false;
  }
  // Plain: read until the bytes part from the preface or make all of it.
  std::string head;
  while (head.size() < kHTTP2Preface.size() && kHTTP2Preface.substr(0, head.size()) == head) {
    char buf[64];
    auto n = c->Read(buf, kHTTP2Preface.size() - head.size());
    if (!n.ok() || *n == 0) {
      if (head.empty()) {
        c->Close().IgnoreError();
        return false;
      }
      break;
    }
    head.append(buf, *n);
  }
  c->SetReadDeadline(absl::InfiniteFuture()).IgnoreError();
  if (head == kHTTP2Preface) {
    if (!TakeHandOffPlace(*ps, c)) return false;
    if (!ps->sorting.Finish(c, [&] { GiveToRPC(ps, c, head); })) {
      ps->handed_off.fetch_sub(1);
      c->Close().IgnoreError();
    }
    return false;
  }
  net::ConnPtr rest = net::WithPrefix(c, head);
  if (!ps->sorting.Finish(c, nullptr)) {
    rest->Close().IgnoreError();
    return false;
  }
  ps->web.Adopt(rest);
  return false;
}

void SortAndFinish(const std::shared_ptr<PortState>& ps, const net::ConnPtr& c) {
  if (SortOne(ps, c)) return;     // the handshake's end finishes the sorting
  ps->sorting.Finish(c, nullptr);  // an early end (closed, or a failed handshake)
}

}  // namespace

absl::Status Serve(const Context& ctx, std::shared_ptr<net::Listener> l, http::Server& web, grpc::Server* rpc,
                   std::shared_ptr<const tls::Config> tls, const ServeOptions& opts) {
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
  auto ps = std::make_shared<PortState>(web, rpc, cfg, opts);
  while (true) {
    auto c = l->Accept();
    if (!c.ok()) {
      ps->sorting.End();
      return ctx.Done() ? ctx.Err() : c.status();
    }
    net::ConnPtr conn = *c;
    if (!ps->sorting.Begin(conn)) continue;
    // The first bytes (or the end of the sniffing time) find the
    // connection parked, with no task; where it cannot park, a task waits.
    conn->SetReadDeadline(absl::Now() + opts.sniff_timeout).IgnoreError();
    if (conn->NotifyReadable([ps, conn] { SortAndFinish(ps, conn); })) continue;
    absl::Status st = rt::Spawn([ps, conn] { SortAndFinish(ps, conn); });
    if (!st.ok()) {
      rt::log::Printf("serving %s: %s", conn->RemoteAddr(), rt::ErrorText(st));
      conn->Close().IgnoreError();
      ps->sorting.Finish(conn, nullptr);
    }
  }
}

}  // namespace rt::grpcutil
