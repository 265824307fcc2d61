// HTTP/1.1 requests, responses and handlers shared by the server and client.
//
// Server side: a Handler gets a ResponseWriter and a Request whose body
// streams from the connection. Client side: build a Request, pass it to
// Client::Do (client.h), read the Response's body stream.
//
// Trailers follow the declared-trailer idiom: before the first Write the
// handler declares the names (w.header().Set("Trailer", "Process-State")),
// and after the body sets their values through w.header() under the same
// names; the server then sends the body chunked and the trailers after it.
// A client sends req.trailer after a chunked request body; the server fills
// req.trailer once the handler has read the body to EOF, and a client
// fills resp.trailer once the answer's body hits EOF.
#ifndef ZU_RUNTIME_HTTP_HTTP_H_
#define ZU_RUNTIME_HTTP_HTTP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/sync.h"
#include "runtime/net/conn.h"
#include "runtime/http/header.h"
#include "runtime/http/url.h"

namespace rt::http {

struct Request {
  std::string method = "GET";
  URL url;                   // server: parsed request target; client: where to send it
  std::string proto = "HTTP/1.1";
  Header header;
  std::string host;          // server: the Host header; client: overrides url.host when set
  // Body stream; nullptr means none. Server: owned by the server, valid
  // during the handler. Client: read once by Do.
  std::shared_ptr<Reader> body;
  int64_t content_length = -1;  // -1 unknown (client: chunked when body set); server: from the header
  Header trailer;
  Context ctx;               // server: ends when the client goes away or the server closes
  // Client: a fresh copy of the body for a resend (a redirect that keeps the
  // body); unset when the body cannot be replayed. NewRequest sets it.
  std::function<std::shared_ptr<Reader>()> get_body;
  // Client: set by NewRequest when the URL does not parse; Do returns it.
  absl::Status build_error;

  // Server-only facts.
  std::string remote_addr;   // "ip:port"
  std::string request_uri;   // the raw request target
  bool tls = false;
  std::string tls_server_name;
  std::string tls_negotiated_protocol;
  std::vector<std::string> tls_peer_certificates;  // DER
  uint16_t tls_version = 0;       // 0x0304 for TLS 1.3; 0 without TLS
  uint16_t tls_cipher_suite = 0;  // the suite's code point

  // The values of an application/x-www-form-urlencoded body (POST, PUT and
  // PATCH; read on first call, at most 10 MB) followed by those of the query
  // string. ParseForm keeps what parses and returns the first error.
  std::string FormValue(const std::string& key);
  absl::Status ParseForm();
  const Values& Form() const { return form_; }
  // The body's values alone (after ParseForm).
  const Values& PostForm() const { return post_form_; }
  // Basic credentials, if the Authorization header carries them.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
  void SetBasicAuth(const std::string& user, const std::string& pass);
  std::optional<std::string> Cookie(const std::string& name) const;
  void AddCookie(const std::string& name, const std::string& value);

 private:
  bool form_parsed_ = false;
  Values form_, post_form_;
};

// Builds a client request (body may be empty: no body).
Request NewRequest(const Context& ctx, std::string method, const std::string& url, std::string body = "");

// A connection taken over from the server or client.
struct TakenConn {
  net::ConnPtr conn;      // wrapped so that buffered bytes are read first
  // Bytes read ahead of the taker and returned first by conn: the client's,
  // those after the answer's head; the server's, those after the request.
  size_t buffered = 0;
};

// The connection that carries a request: for HTTP/1.x the one serving it,
// for HTTP/2 the one carrying its stream (stream: the stream's id, 0 for
// HTTP/1.x). raw is the network connection under its TLS layer, conn
// itself without TLS. Both null for a writer of another kind.
struct ConnOf {
  net::ConnPtr conn;
  net::ConnPtr raw;
  uint32_t stream = 0;
};

class ResponseWriter;
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// What a parked answer waits for (see ResponseWriter::Park): the first of
// event firing, deadline passing on clock (null: the real one), and the
// request's ctx ending (the client went away, the server closes).
struct Wake {
  Event event;
  absl::Time deadline = absl::InfiniteFuture();
  Clock* clock = nullptr;
};

class ResponseWriter : public rt::Writer {
 public:
  virtual Header& header() = 0;
  // Sends the status line and headers; later calls are ignored. Write calls
  // it with 200 when needed.
  virtual void WriteHeader(int status) = 0;
  absl::Status Write(std::string_view data) override = 0;
  // Sends what is buffered to the client now (chunked when no length is set).
  virtual absl::Status Flush() = 0;
  // Takes over the connection: the server neither writes nor reads it
  // again. The handler owns the connection from here on. Fails once
  // anything was written.
  virtual absl::StatusOr<TakenConn> TakeOver() = 0;
  // Fired when the client has gone away (connection closed) while the
  // handler runs; also ends the request's ctx.
  virtual const Event& ClientGone() const = 0;
  // Flush after every Write from now on.
  virtual void SetFlushEachWrite(bool on) = 0;
  // Cuts the answer: closes the connection without sending what is
  // buffered or the end of the body (no terminating chunk), so the client
  // sees a broken answer, never a short but complete one (or no answer at
  // all when nothing was sent yet). Later Writes fail.
  virtual void Abort() = 0;
  virtual int status() const = 0;        // 0 until the header is written
  virtual int64_t written() const = 0;   // body bytes written
  // A long poll: parks the answer with no thread until wake (see Wake);
  // then runs on a pooled task with this writer and the request, as the
  // handler would (it may park again), and the answer is finished once it
  // returns. After true the handler returns at once, touching neither w
  // nor r again. False, then dropped, where the answer cannot be parked (a
  // connection served on a thread of its own, a writer of another kind):
  // use ParkUntil, which then waits on the calling thread.
  virtual bool Park([[maybe_unused]] Wake wake, [[maybe_unused]] Handler then) { return false; }
  // The connection carrying this request (see ConnOf).
  virtual ConnOf Connection() const { return {}; }
};

// Runs then(w, r) once wake comes: parked with no thread where w can park,
// else after a wait on the calling thread. The handler returns right
// after it. then tells what came by looking (the awaited state, r.ctx).
void ParkUntil(ResponseWriter& w, Request& r, Wake wake, Handler then);

// Protocol upgrades. SwitchingProtocols is the 101 answer's head: the status
// line "HTTP/1.1 101 Switching Protocols", then "Upgrade: <protocol>" and
// "Connection: <connection>" when protocol is not empty, then the empty
// line. (The token's case is free; peers that compare the answer's bytes
// want theirs: the agent's "Upgrade", the coordinator's tunnel "upgrade".)
std::string SwitchingProtocols(const std::string& protocol, std::string_view connection = "Upgrade");
struct Upgraded {
  net::ConnPtr conn;         // owned by the caller from now on
  absl::Status write_error;  // the 101 answer could not be written (conn still open)
};
// Takes the connection over from w and writes SwitchingProtocols(protocol)
// on it. Fails only when the connection cannot be taken over (nothing was
// written; w can still answer). The client side reads the answer with
// ReadResponse (client.h) and takes the connection with TakeConn.
absl::StatusOr<Upgraded> Upgrade(ResponseWriter& w, const std::string& protocol);

struct Response {
  int status_code = 0;
  std::string status;      // "200 OK"
  std::string proto = "HTTP/1.1";
  Header header;
  Header trailer;          // filled when the body reaches EOF
  int64_t content_length = -1;
  // Never null; read to EOF and/or Close it so the connection can be reused.
  std::unique_ptr<ReadCloser> body;
  URL url;                 // the final URL after redirects

  // Reads the whole body (and closes it).
  absl::StatusOr<std::string> ReadBody();
  // For a 101 answer: the connection, now owned by the caller.
  absl::StatusOr<TakenConn> TakeConn();

  // Set by the client for TakeConn.
  std::function<absl::StatusOr<TakenConn>()> take_conn;
};

// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"): the form servers send, and
// a reader of the three forms HTTP allows (false for other text).
std::string FormatHTTPDate(absl::Time t);
bool ParseHTTPDate(const std::string& s, absl::Time* t);
// The three forms: "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
enum class HTTPDateForm { kIMF, kRFC850, kAsctime };
std::string FormatHTTPDate(absl::Time t, HTTPDateForm form);

// Plain-text error answer: sets Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options nosniff, writes status and "msg\n".
void Error(ResponseWriter& w, const std::string& msg, int status);
void NotFound(ResponseWriter& w, Request& r);  // "404 page not found"
// Redirects to url (relative URLs resolved against the request path).
void Redirect(ResponseWriter& w, Request& r, const std::string& url, int status);
std::string StatusText(int status);  // "Not Found"
// s with the five HTML special characters escaped (& < > " ').
std::string HTMLEscape(std::string_view s);
Handler NotFoundHandler();
// Serves a file's contents with Content-Type by extension and Range support.
void ServeContent(ResponseWriter& w, Request& r, const std::string& name, absl::Time modtime, Reader& content,
                  int64_t size);

// The canonical form of a URL path: rooted, without "." and ".." elements
// and repeated slashes; a final slash is kept ("" gives "/").
std::string CleanPath(const std::string& p);

// Router. Patterns: "/exact/path" matches that path only; "/subtree/" matches
// every path below it; "host.example/path" patterns apply to that Host only
// and win over host-less ones. The longest matching pattern wins. A request
// for "/subtree" when only "/subtree/" is registered is redirected (301).
// Paths are cleaned ("/a/../b" -> redirect to "/b").
class ServeMux {
 public:
  void Handle(const std::string& pattern, Handler h);
  // The handler and pattern for r; a not-found handler and "" if none.
  std::pair<Handler, std::string> Find(const Request& r) const;
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;  // the mux must outlive the handler

 private:
  struct Entry {
    std::string pattern;
    Handler h;
  };
  std::vector<Entry> entries_;
};

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_HTTP_H_
