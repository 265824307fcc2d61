// The HTTP/1.1 client: connection reuse, TLS, custom dialing, streaming
// bodies, trailers, time-outs and cancellation through the request's ctx,
// redirects, cookies.
#ifndef ZU_RUNTIME_HTTP_CLIENT_H_
#define ZU_RUNTIME_HTTP_CLIENT_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"
#include "runtime/http/cookiejar.h"
#include "runtime/http/http.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"

namespace rt::http {

struct ClientOptions {
  // Dials plain connections (for "https" the TLS handshake runs over what it
  // returns). Default: net::Dial.
  net::DialFunc dial;
  // TLS settings for "https" URLs; server_name defaults to the URL's host.
  tls::Config tls;
  // Bounds the whole exchange, including reading the body. Zero: none.
  absl::Duration timeout = absl::ZeroDuration();
  // Redirects (301, 302, 303, 307, 308) followed up to this many; 0: never
  // (the redirect answer is returned as is).
  int max_redirects = 10;
  std::shared_ptr<CookieJar> jar;
  int max_idle_per_host = 4;
  absl::Duration idle_conn_timeout = absl::Seconds(90);
  bool disable_keep_alives = false;
  // Requests "Accept-Encoding: gzip" and decodes transparently when the
  // caller did not set Accept-Encoding itself.
  bool transparent_gzip = false;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends req and returns the answer once its header has arrived; the body
  // streams. Cancelling req.ctx (or the time-out) aborts the exchange,
  // including a body read in progress. Non-2xx answers are not errors.
  absl::StatusOr<std::unique_ptr<Response>> Do(Request req);
  absl::StatusOr<std::unique_ptr<Response>> Get(const Context& ctx, const std::string& url);
  absl::StatusOr<std::unique_ptr<Response>> Post(const Context& ctx, const std::string& url,
                                                 const std::string& content_type, std::string body);
  void CloseIdleConnections();
  const ClientOptions& options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A process-wide client with default options.
Client& DefaultClient();

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_CLIENT_H_
