// The HTTP/1.1 server's own parts, shared by server.cc (connections,
// requests, the server's life) and server_park.cc (answers that wait parked
// and resume): the server's state, a request's facts and one exchange. For
// those files only.
#ifndef ZU_RUNTIME_HTTP_SERVER_CORE_IMPL_H_
#define ZU_RUNTIME_HTTP_SERVER_CORE_IMPL_H_

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "absl/synchronization/mutex.h"
#include "runtime/context.h"
#include "runtime/http/parser_impl.h"
#include "runtime/http/server.h"
#include "runtime/http/server_impl.h"
#include "runtime/log.h"
#include "runtime/memtrim.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace rt::http {

// What the request head tells the rest of the exchange.
struct RequestFacts {
  size_t header_fields = 0;  // fields after these came in the trailer
  bool keep_alive = false;   // the client asked to keep the connection
  bool expect_continue = false;
  absl::Time body_dl = absl::InfiniteFuture();
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  using BodyReader = internal::BodyReader;
  using Exchange = internal::Exchange;
  using RequestParser = internal::RequestParser;

  Handler handler;
  ServerOptions opts;
  Context base;
  CancelFunc cancel_base;

  absl::Mutex mu;
  std::set<net::Listener*> listeners ABSL_GUARDED_BY(mu);
  std::set<ConnState*> conns ABSL_GUARDED_BY(mu);
  int active_conns ABSL_GUARDED_BY(mu) = 0;  // counted against max_connections
  int tasks ABSL_GUARDED_BY(mu) = 0;         // connection tasks still running
  // The counted connections: once many have closed, what they held goes
  // back to the system.
  std::unique_ptr<TrimAfterDrop> trim;
  bool shutting_down ABSL_GUARDED_BY(mu) = false;
  std::atomic<bool> closing{false};

  void LogError(const std::string& msg) {
    if (opts.error_log) {
      opts.error_log(msg);
    } else {
      rt::log::Printf("%s", msg);
    }
  }

  // Read on every request: an atomic copy of shutting_down, no lock.
  std::atomic<bool> stopping{false};
  bool InShutdown() const { return stopping.load(std::memory_order_acquire); }

  // The limits in force (opts resolved; absl::InfiniteDuration: none).
  absl::Duration header_limit, idle_limit;
  int max_conns ABSL_GUARDED_BY(mu) = 0;  // set by Serve (or the first Adopt)
  absl::Time full_logged ABSL_GUARDED_BY(mu) = absl::InfinitePast();

  // Takes on a connection: registers it and runs it until it parks or
  // ends. parked_ok: it may park (else it keeps the calling thread to
  // the end); counted: it holds a place against max_conns. False when the
  // server is closing (the connection is closed).
  bool Start(net::ConnPtr c, bool parked_ok, bool counted);

 private:
  // kSuspend: a handler parked its answer (ConnState::parked), to be armed
  // by the caller once nothing else touches the connection.
  // kHandedOff: the connection speaks HTTP/2 and went to its session.
  enum class Next { kPark, kEnd, kSuspend, kHandedOff };
  // What became of a request: the connection carries the next one, ends,
  // or waits for a parked answer.
  enum class Sent { kNext, kEnd, kParked };
  // Runs the connection on the calling thread until it would wait for
  // bytes (and may park) or ends. woke: the readable notice fired, so one
  // Read returns without waiting.
  void Drive(std::shared_ptr<ConnState> cs, bool woke, bool may_block);
  Next Advance(ConnState& cs, bool woke);
  bool Park(const std::shared_ptr<ConnState>& cs);
  void Finish(ConnState& cs);
  bool Handshake(ConnState& cs, ConnInfo* info);
  bool BeginWait(ConnState& cs);
  bool EndWait(ConnState& cs);
  bool CheckHead(ConnState& cs, RequestParser& parser, const ConnInfo& info, Request* req, RequestFacts* facts);
  // Limits the wait for bytes to since + limit (real time), and to the
  // real-time deadline cap: on the Conn's read deadline, or on opts.clock
  // when the server has one (a test's clock then ends the wait).
  void SetLimit(ConnState& cs, absl::Time since, absl::Duration limit, absl::Time cap = absl::InfiniteFuture());
  void ClearClockLimit(ConnState& cs);
  Sent Dispatch(ConnState& cs, RequestParser& parser, Request& req, const RequestFacts& facts);
  Sent AfterHandler(const std::shared_ptr<Exchange>& ex, bool handler_ok);
  bool Complete(Exchange& ex, bool handler_ok);
  bool NextRequest(ConnState& cs);
  // Takes ex by value: the callers move ConnState::parked in, so that the
  // connection does not keep its own answer (and with it itself) alive.
  void ArmPark(std::shared_ptr<Exchange> ex);
  void WakeUp(const std::shared_ptr<Exchange>& ex);
  void Resume(const std::shared_ptr<Exchange>& ex);
  bool CallHandler(const Handler& h, ResponseWriter& w, Request& req);
  void EndConnection(ConnState& cs);
  void StartHTTP2(ConnState& cs);
};

namespace internal {

// One request and its answer, from the handler's call to the answer's end;
// on the heap, so that an answer can wait parked with no task (see Park).
struct Exchange {
  std::shared_ptr<ConnState> cs;
  Request req;
  std::unique_ptr<ResponseWriterImpl> w;
  std::shared_ptr<BodyReader> body;
  Event gone;
  CancelFunc cancel_req;
  bool watching = false;  // on the peer-close watch

  // The park, set up by the task that runs the request and undone by the
  // one that resumes it (one at a time).
  Wake wake;
  Handler then;
  std::atomic<bool> woken{false};
  absl::Mutex mu;  // the wake-ups' registrations, made and undone
  Registration on_event ABSL_GUARDED_BY(mu), on_done ABSL_GUARDED_BY(mu);
  uint64_t timer ABSL_GUARDED_BY(mu) = 0;

  // Watches for the client going away once the body is read through (data
  // already buffered belongs to a pipelined request: nothing to watch).
  void StartWatch() {
    if (cs->buf.size() > 0 || watching) return;
    Event g = gone;
    CancelFunc cancel = cancel_req;
    watching = cs->conn->WatchPeerClose([g, cancel] {
      g.Fire();
      cancel();
    });
  }
};

}  // namespace internal

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_SERVER_CORE_IMPL_H_
