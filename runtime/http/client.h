// The HTTP/1.1 client: connection reuse, TLS, custom dialing, streaming
// bodies, trailers, time-outs and cancellation through the request's ctx,
// redirects, cookies.
#ifndef ZU_RUNTIME_HTTP_CLIENT_H_
#define ZU_RUNTIME_HTTP_CLIENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/cookiejar.h"
#include "runtime/http/http.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"

namespace rt::http {

// A cap on the connections several clients hold idle together (say, one
// per machine of a large fleet, where each costs a descriptor). A client
// with a budget keeps a connection after its answer only while the budget
// has room, and closes it otherwise. Any thread may call any method.
class IdleBudget {
 public:
  explicit IdleBudget(int max) : max_(max) {}
  IdleBudget(const IdleBudget&) = delete;
  IdleBudget& operator=(const IdleBudget&) = delete;
  // Changes the cap; connections held above a lowered cap stay until they
  // leave the pool.
  void SetMax(int max);
  // Takes a place: false when all are held.
  bool TryTake();
  // Gives back a place taken by TryTake.
  void Give();
  int held() const;

 private:
  mutable absl::Mutex mu_;
  int max_ ABSL_GUARDED_BY(mu_);
  int held_ ABSL_GUARDED_BY(mu_) = 0;
};

struct ClientOptions {
  // Dials plain connections (for "https" the TLS handshake runs over what it
  // returns). Default: net::Dial.
  net::DialFunc dial{};
  // TLS settings for "https" URLs; server_name defaults to the URL's host.
  tls::Config tls{};
  // Bounds the whole exchange, including reading the body. Zero: none.
  absl::Duration timeout = absl::ZeroDuration();
  // Redirects (301, 302, 303, 307, 308) followed up to this many; 0: never
  // (the redirect answer is returned as is).
  int max_redirects = 10;
  std::shared_ptr<CookieJar> jar{};
  int max_idle_per_host = 4;
  absl::Duration idle_conn_timeout = absl::Seconds(90);
  // The clock the idle time-out is measured on; null: the real clock.
  Clock* clock = nullptr;
  bool disable_keep_alives = false;
  // Shared with other clients: bounds their idle connections together (see
  // IdleBudget); null: only max_idle_per_host does.
  std::shared_ptr<IdleBudget> idle_budget{};
  // Requests "Accept-Encoding: gzip" and decodes transparently when the
  // caller did not set Accept-Encoding itself.
  bool transparent_gzip = false;
  // The proxy for a request's URL, as the text of the proxy's URL
  // ("http://proxy:3128" or "proxy:3128"); nullopt or unset: connect
  // directly. "http" requests go to the proxy with the whole URL as target,
  // "https" ones through a CONNECT tunnel. ProxyFromEnvironment follows the
  // standard variables. Only "http" proxies; no proxy credentials are sent.
  std::function<std::optional<std::string>(const URL&)> proxy{};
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

// Proxies. ProxyFromEnvironment: the proxy that HTTPS_PROXY (for "https"
// URLs) or HTTP_PROXY (for "http"), else their lower-case forms, name for
// u, unless NO_PROXY (else no_proxy) excludes u's host; a loopback host
// ("localhost", 127.0.0.0/8, ::1) is never proxied.
std::optional<std::string> ProxyFromEnvironment(const URL& u);
// Whether host (a URL's host name, without port or brackets) is the local
// machine: "localhost" or a name under it, an address in 127.0.0.0/8, ::1.
bool IsLoopbackHost(const std::string& host);
// The NO_PROXY rule, for host and port (the URL's, or its scheme's
// default): comma-separated entries, case-insensitive; "*" excludes every
// host; "example.com" excludes it and its subdomains; ".example.com" and
// "*.example.com" only its subdomains; "host:port" only that port;
// "10.0.0.0/8" or "fd00::/8" the addresses in that range.
bool NoProxyExcludes(const std::string& no_proxy, const std::string& host, const std::string& port);
// A proxy's URL from its text ("proxy:3128" reads as "http://proxy:3128"):
// "invalid proxy address %q" or "unsupported proxy scheme %q" otherwise.
absl::StatusOr<URL> ParseProxyURL(const std::string& text);
// The proxy's "host:port"; port 80 when the URL has none.
std::string ProxyAddr(const URL& proxy);

// Raw exchanges, for requests written by hand on a connection (upgrades,
// tunnels, a registration before the connection changes protocol).
//
// ReadResponse reads the answer to a request with method on c, which the
// answer then owns: the body streams from c (fixed length, chunked with
// trailers, or up to EOF), and c is closed when the body is closed or read
// to its end, when the answer goes, or when ctx ends. For a 101 answer and a
// 2xx answer to CONNECT there is no body: TakeConn hands c over with the
// bytes that came after the head in front (TakenConn::buffered counts them),
// and from then on ctx no longer closes it.
// A connection that ends before the head is complete gives
// UnexpectedEOFError(); a malformed head "malformed HTTP response: ...".
absl::StatusOr<std::unique_ptr<Response>> ReadResponse(const Context& ctx, net::ConnPtr c,
                                                       const std::string& method);
// Asks the proxy at the other end of c for a tunnel to addr ("host:port"):
// writes "CONNECT addr HTTP/1.1" with the Host field host, and reads the
// answer with ReadResponse; a 200 answer's TakeConn gives the tunnel.
absl::StatusOr<std::unique_ptr<Response>> Connect(const Context& ctx, net::ConnPtr c, const std::string& addr,
                                                  const std::string& host);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_CLIENT_H_
