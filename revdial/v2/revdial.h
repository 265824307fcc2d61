// Reverse dialing: a machine that cannot be reached dials its server once,
// and that one registered connection then yields any number of fresh
// connections from the server to the machine.
//
// Server side (coordinator):
//
//   auto d = revdial::NewDialer(registered_conn, "/revdial");
//   mux.Handle("/revdial", revdial::ConnHandler());   // on the HTTPS server
//   auto c = d->Dial(ctx);          // a new connection to the machine
//
// Machine side (agent):
//
//   auto ln = revdial::NewListener(registered_conn, dial_server);
//   rt::http::Server srv(handler);
//   srv.Serve(ln->NetListener());   // serves every picked-up connection
//
// The registered connection carries newline-terminated JSON control lines
// ({"command":"keep-alive"}, {"command":"conn-ready","connPath":...},
// {"command":"pickup-failed","connPath":...,"err":...}), at most 4096 bytes
// each including the newline. For every Dial the server sends "conn-ready";
// the machine opens a new connection to the server, requests the pick-up
// path with GET, gets "101 Switching Protocols" and from then on serves on
// that connection. Picked-up connections are handed to Dial calls in the
// order they arrive, not by identity; a "pickup-failed" likewise fails the
// oldest waiting Dial.
#ifndef ZU_REVDIAL_V2_REVDIAL_H_
#define ZU_REVDIAL_V2_REVDIAL_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "runtime/net/conn.h"
#include "runtime/sync.h"

namespace revdial {

// Lines longer than this (newline included) end the side that reads them.
inline constexpr size_t kMaxLineBytes = 4096;

// The Dialer's timing. The clock times the keep-alives and the time limit
// of each control write; it must outlive the Dialer.
struct DialerOptions {
  // Between keep-alives; a Dial's "conn-ready" starts the period anew.
  absl::Duration keep_alive = absl::Seconds(30);
  // A control line not written within this closes the Dialer.
  absl::Duration write_timeout = absl::Seconds(10);
  rt::Clock* clock = nullptr;  // null: the real clock
};

// The server's half over one registered connection. Thread-safe; any number
// of tasks may call Dial at once.
//
// Between messages a Dialer holds no thread: its control connection is
// parked with Conn::NotifyReadable and read on a pooled task when a line
// arrives (where the Conn cannot be parked, one task of its own reads it),
// and each keep-alive is a callback on the clock that writes from a short
// task of its own. A Dial writes its "conn-ready" itself.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // A new connection to the machine, owned by the caller. Errors:
  // "revdial.Dialer closed", the context's error, or "revdial listener
  // failed to pick up connection: <text>" when the machine reported a
  // failed pick-up. The context does not cut short the write of the
  // "conn-ready" line (at most write_timeout).
  absl::StatusOr<rt::net::ConnPtr> Dial(const rt::Context& ctx);
  // Dial without waiting: writes "conn-ready" on this task and returns;
  // then runs once with the connection, or with Dial's errors (a deadline
  // error once limit has passed on the Dialer's clock), on the task that
  // delivers it (the server's handler of the pick-up, a control reader, a
  // clock callback, or this task). then must be short and must not block:
  // longer work goes to a pool. Waiting Dial and DialThen calls share the
  // picked-up connections in the order they arrive.
  using DialResult = std::function<void(absl::StatusOr<rt::net::ConnPtr>)>;
  void DialThen(absl::Duration limit, DialResult then);
  // Fired once the Dialer is closed (the machine is gone).
  const rt::Event& Done() const { return donec_; }
  // Closes the Dialer and its control connection; always OK; idempotent.
  absl::Status Close();

  // The identifier (32 lower-case hex digits) and the path the machine is
  // told to pick connections up at ("<path>?revdial.dialer=<id>").
  const std::string& uniq_id() const { return uniq_id_; }
  const std::string& pickup_path() const { return pickup_path_; }

 private:
  friend std::shared_ptr<Dialer> NewDialer(rt::net::ConnPtr c, std::string conn_path, DialerOptions opts);
  friend rt::http::Handler ConnHandler();
  struct State;
  Dialer(rt::net::ConnPtr c, std::string path, DialerOptions opts);
  // Parks the control connection (or starts its reader task).
  void Park();
  // Reads what the control connection holds and obeys its lines; false once
  // the connection ended or broke the protocol.
  bool ReadSome();
  bool HandleLine(const std::string& line);
  // Writes lines (each ending in a keep-alive) and arms the next keep-alive.
  absl::Status WriteControl(const std::string& lines);
  void ArmKeepAlive();
  void OnWriteTimer(uint64_t seq);
  // Hands a picked-up connection to a Dial; closes it if the Dialer closes.
  void MatchConn(rt::net::ConnPtr c);

  rt::net::ConnPtr conn_;
  const std::string path_;
  const std::string uniq_id_;
  const std::string pickup_path_;
  const DialerOptions opts_;
  rt::Clock* const clock_;
  rt::Event donec_;
  rt::Once close_once_;
  std::shared_ptr<State> st_;
};

// Makes a Dialer over the registered connection c (after its 101 answer);
// conn_path is where ConnHandler is mounted on the same server. Enters the
// Dialer in the process-wide table of pick-up paths, sends the first
// keep-alive (from a task) and returns.
std::shared_ptr<Dialer> NewDialer(rt::net::ConnPtr c, std::string conn_path, DialerOptions opts = {});

// The handler of the pick-up path: completes the Dial of the Dialer named by
// the query value "revdial.dialer". Mount it on a TLS server.
rt::http::Handler ConnHandler();

// Opens a new connection to the server (TLS as for the registered one).
using DialServerFunc = std::function<absl::StatusOr<rt::net::ConnPtr>(const rt::Context& ctx)>;

// "revdial: Listener closed", which Accept returns once the Listener is
// closed and drained.
absl::Status ErrListenerClosed();
bool IsListenerClosed(const absl::Status& s);

// The Listener's settings.
struct ListenerOptions {
  // Times the pick-up dials' 20 s limit; null: the real clock. Must outlive
  // the Listener.
  rt::Clock* clock = nullptr;
  // Called (when set) on the pick-up's task each time a picked-up
  // connection is queued for Accept.
  std::function<void()> on_queued;
};

// The machine's half: a network listener whose connections are the ones the
// server asked for. Thread-safe.
class Listener : public rt::net::Listener, public std::enable_shared_from_this<Listener> {
 public:
  ~Listener() override;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next picked-up connection; once closed, the queued ones, then
  // ErrListenerClosed().
  absl::StatusOr<rt::net::ConnPtr> Accept() override;
  // Closes the Listener and (from a task of its own) the control
  // connection; always OK; idempotent.
  absl::Status Close() override;
  // "revdialconn" (network "revdial").
  std::string Addr() const override;
  std::string Network() const { return "revdial"; }
  // Whether Close has run (by the user, or because the control connection
  // failed or the server closed it).
  bool Closed() const;
  // Fired once Close has run.
  const rt::Event& Done() const;
  // A net::Listener handle for Server::Serve that shares this Listener.
  std::unique_ptr<rt::net::Listener> NetListener();

 private:
  friend std::shared_ptr<Listener> NewListener(rt::net::ConnPtr server_conn, DialServerFunc dial_server,
                                               ListenerOptions opts);
  struct State;
  Listener(rt::net::ConnPtr sc, DialServerFunc dial, ListenerOptions opts);
  void Run();
  // Reads the control connection parked (no task while it waits).
  void Park();
  // One read and the lines it completes; false at the end.
  bool ReadSome();
  bool HandleLine(const std::string& line);
  void SendMessage(const std::string& command, const std::string& path, const std::string& err);
  void GrabConn(const std::string& path);

  std::shared_ptr<State> st_;
};

// Makes a Listener over the registered connection (after its 101 answer).
// dial_server opens each pick-up connection; it gets a context that ends
// after 20 seconds. Starts the control reader and returns.
std::shared_ptr<Listener> NewListener(rt::net::ConnPtr server_conn, DialServerFunc dial_server,
                                      ListenerOptions opts = {});

}  // namespace revdial

#endif  // ZU_REVDIAL_V2_REVDIAL_H_
