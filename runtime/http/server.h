// The HTTP/1.1 server: one task per connection (capped), keep-alive,
// time-outs, TLS with ALPN, take-over, client-gone notification, graceful
// shutdown. Works over any net::Conn (see ServeConn).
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

struct ServerOptions {
  // Zero durations mean no limit.
  absl::Duration read_timeout = absl::ZeroDuration();         // whole request incl. body
  // A connection that has not sent a complete request head this long after
  // it opened (or after its first byte, between requests) is closed.
  absl::Duration read_header_timeout = absl::ZeroDuration();
  absl::Duration write_timeout = absl::ZeroDuration();        // per answer
  // Between keep-alive requests; when zero, read_timeout, and when that is
  // zero too, read_header_timeout.
  absl::Duration idle_timeout = absl::ZeroDuration();
  // The clock the wait between keep-alive requests is timed on (null: the
  // real one, as for every other limit); it must outlive the server.
  Clock* clock = nullptr;
  size_t max_header_bytes = 1 << 20;
  // Further connections wait in Accept. Connections that send nothing hold
  // a place until read_header_timeout closes them.
  int max_connections = 16384;
  // When set, Serve/ListenAndServe speak TLS (h2 is never negotiated).
  std::shared_ptr<const tls::Config> tls;
  // Where connection-level errors are logged; default: the process logger.
  std::function<void(const std::string&)> error_log;
};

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
  // Serves one connection on the calling thread until it closes.
  void ServeConn(net::ConnPtr c);

  // Stops accepting, closes idle connections, waits for active requests to
  // finish or ctx to end (then closes the rest and returns ctx.Err()).
  absl::Status Shutdown(const Context& ctx);
  // Closes listeners and every connection now.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

absl::Status ServerClosedError();  // "http: Server closed"
bool IsServerClosed(const absl::Status& s);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_SERVER_H_
