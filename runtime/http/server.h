// The HTTP/1.1 server: keep-alive, time-outs, TLS with ALPN, take-over,
// client-gone notification, graceful shutdown. Works over any net::Conn
// (see ServeConn).
//
// A connection waiting for its next request, or whose request head has not
// all arrived, holds no thread: it is parked on the runtime's poller
// (net::Conn::NotifyReadable) and a pooled task takes it up when bytes
// arrive; the bytes are fed to the head parser and the connection parked
// again while the head is incomplete. A TLS handshake is parked the same
// way, a step on each flight from the client. A request whose head is in
// keeps its task until its answer is out, as a task of its own would,
// unless its handler parks the answer (ResponseWriter::Park, a long poll):
// it then waits with no thread for its event or deadline, and a task of a
// small pool of resuming answers takes it up then.
// A connection that was busy (its last request came soon after the answer
// before it) waits a few milliseconds on its task for the next one before
// it parks. Connections that cannot be parked (in-memory pipes, connections
// of other kinds) get a task each, as before.
#ifndef ZU_RUNTIME_HTTP_SERVER_H_
#define ZU_RUNTIME_HTTP_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"

namespace rt::http {

// The limits of an HTTP/2 connection (ServerOptions::http2). Past one the
// client gets GOAWAY (ENHANCE_YOUR_CALM) and the connection closes.
struct HTTP2Limits {
  // The bytes of one header block as sent (compressed), over HEADERS and
  // its CONTINUATION frames. The decoded fields of a request are also held
  // to ServerOptions::max_header_bytes (the stream is reset past it).
  uint32_t max_header_block = 64 << 10;
  // Streams open at once, advertised in SETTINGS; a stream beyond it is
  // refused.
  uint32_t max_concurrent_streams = 100;
  // Stream resets by the client: max_resets at once, refilled at max_resets
  // per reset_window; a reset of a stream open for reset_free_after or
  // longer is not counted (against open-and-cancel floods).
  uint32_t max_resets = 100;
  absl::Duration reset_window = absl::Milliseconds(100);
  absl::Duration reset_free_after = absl::Seconds(1);
};

struct ServerOptions {
  // Asks for no limit where a limit has a default (read_header_timeout,
  // idle_timeout). A zero duration means the default.
  static constexpr absl::Duration kNoLimit = absl::InfiniteDuration();
  static constexpr absl::Duration kDefaultReadHeaderTimeout = absl::Seconds(30);
  static constexpr absl::Duration kDefaultIdleTimeout = absl::Seconds(120);

  // The whole request incl. body; zero: none (a request in progress has no
  // time limit unless asked for).
  absl::Duration read_timeout = absl::ZeroDuration();
  // A connection that has not sent a complete request head this long after
  // it opened (TLS handshake included), or after the first byte of a later
  // request, is closed without an answer. Zero: read_timeout when set,
  // else 30 seconds.
  absl::Duration read_header_timeout = absl::ZeroDuration();
  absl::Duration write_timeout = absl::ZeroDuration();  // per answer; zero: none
  // Between keep-alive requests. Zero: read_timeout when set, else
  // read_header_timeout when set, else 120 seconds.
  absl::Duration idle_timeout = absl::ZeroDuration();
  // The clock the header and idle limits are timed on, and the giving
  // back of memory after many connections closed (null: the real one, as
  // for every other limit); it must outlive the server.
  Clock* clock = nullptr;
  size_t max_header_bytes = 1 << 20;
  // Connections open at once (parked or busy); further ones wait in the
  // listener's backlog, and the server logs (at most once a minute) that
  // it is full. Never more than the process can hold: Serve lowers it to
  // what RLIMIT_NOFILE leaves with headroom for other descriptors, and to
  // the threads the machine allows (rt::ThreadBudget), since each busy
  // connection holds a task. Zero or less: the default.
  int max_connections = 16384;
  // When set, Serve/ListenAndServe speak TLS (h2 only with http2).
  std::shared_ptr<const tls::Config> tls;
  // Serve HTTP/2 to TLS clients that choose "h2" by ALPN: the server's own
  // TLS (tls, above) then offers "h2" first, and a TLS connection handed
  // to the server (Serve on a TLS listener, Adopt) whose ALPN result is
  // "h2" is served as HTTP/2. Without it "h2" is never offered. An HTTP/2
  // connection waits parked like an HTTP/1.1 one: with no open stream
  // under idle_timeout, with a header block begun (or before its first
  // request) under read_header_timeout; each stream's handler runs on a
  // pooled task. Parked answers wait on the handler's task (Park returns
  // false; ParkUntil waits). The connection cannot be taken over.
  bool http2 = false;
  HTTP2Limits http2_limits;
  // Where connection-level errors are logged; default: the process logger.
  std::function<void(const std::string&)> error_log;
};

// The cap Serve puts on connections: max_connections (the default when not
// positive), lowered to fit the process's descriptor limit (less a tenth,
// and at least 64, kept for other descriptors) and rt::ThreadBudget().
int EffectiveMaxConnections(int max_connections);

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // Close()

  // Accepts until Shutdown/Close; returns ServerClosedError() then, or the
  // Accept error. Takes ownership of the listener.
  absl::Status Serve(std::unique_ptr<net::Listener> l);
  // The same for a listener that others share (e.g. a test that also reads
  // its address); Close on the server closes it too.
  absl::Status ServeShared(std::shared_ptr<net::Listener> l);
  // Listens on addr ("host:port", ":80") and serves.
  absl::Status ListenAndServe(const std::string& addr);
  // Serves one connection on the calling thread until it closes (the
  // connection is not parked between requests).
  void ServeConn(net::ConnPtr c);
  // Takes c, a connection accepted elsewhere (a port shared with another
  // protocol) and not yet read from past what it carries buffered, and
  // serves it as Serve serves its own: parked while it waits for a request
  // where c can park, on a task of its own otherwise. Returns at once. c
  // counts against the cap on connections (see max_connections); past it,
  // or once the server is closing, c is closed (the cap is logged at most
  // once a minute). Safe to call from any thread, also while Serve runs.
  void Adopt(net::ConnPtr c);

  // Stops accepting, closes idle connections (parked ones too, at once),
  // waits for active requests to finish or ctx to end (then closes the
  // rest and returns ctx.Err()).
  absl::Status Shutdown(const Context& ctx);
  // Closes listeners and every connection now; parked connections end on
  // pooled tasks right after (the destructor waits for them).
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

absl::Status ServerClosedError();  // "http: Server closed"
bool IsServerClosed(const absl::Status& s);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_SERVER_H_
