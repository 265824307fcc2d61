// The HTTP client's connection pool, shared by its files (client.cc, the
// pool in client_pool.cc); internal to runtime/http: only those .cc files
// include it.
#ifndef ZU_RUNTIME_HTTP_CLIENT_IMPL_H_
#define ZU_RUNTIME_HTTP_CLIENT_IMPL_H_

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/beast_impl.h"
#include "runtime/http/client.h"
#include "runtime/http/conn_stream_impl.h"
#include "runtime/net/conn.h"
#include "runtime/timer.h"

namespace rt::http::internal {

// One connection to a server, pooled between exchanges.
struct PersistConn {
  PersistConn(net::ConnPtr c, std::string k) : c_(std::move(c)), stream(c_.get()), key(std::move(k)) {}
  net::ConnPtr c_;
  internal::ConnStream stream;
  boost::beast::flat_buffer buf;
  std::string key;
  bool reused = false;
  bool absolute_form = false;  // a connection to an HTTP proxy: request targets are whole URLs
  const net::ConnPtr& conn() const { return c_; }
};
using PCPtr = std::shared_ptr<PersistConn>;

// Idle connections by scheme, host and port.
struct ConnPool : std::enable_shared_from_this<ConnPool> {
  explicit ConnPool(ClientOptions o) : opts(std::move(o)) {}

  ClientOptions opts;
  Clock& clock() const { return opts.clock ? *opts.clock : RealClock(); }
  absl::Mutex mu;
  std::map<std::string, std::deque<std::pair<PCPtr, absl::Time>>> idle ABSL_GUARDED_BY(mu);
  // Closes idle connections in time: armed while any is idle, on the
  // process's timer queue (no thread per client).
  std::unique_ptr<rt::Timer> reaper ABSL_GUARDED_BY(mu);
  bool reaping ABSL_GUARDED_BY(mu) = false;
  // (Kept for the client's lifetime; nothing waits on it any more.)
  std::pair<Context, CancelFunc> life = WithCancel(Context());

  // Gives back the budget's places of n connections that left the pool.
  void Release(size_t n);

  // Closes the connections idle for longer than the idle time-out.
  void Prune();

  // Arms the reaper while connections are idle (from PutIdle, and again
  // after a round that left some).
  void StartReaper() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void Reap();

  // A pooled connection for key that has not idled too long, or null.
  PCPtr GetIdle(const std::string& key);

  void PutIdle(PCPtr pc);

  void CloseIdle();
};

}  // namespace rt::http::internal

#endif  // ZU_RUNTIME_HTTP_CLIENT_IMPL_H_
