// The HTTP server's pieces that its files share (server.cc, the body
// reader in body_reader.cc, the response writer in response_writer.cc);
// internal to runtime/http: only those .cc files include it.
#ifndef ZU_RUNTIME_HTTP_SERVER_IMPL_H_
#define ZU_RUNTIME_HTTP_SERVER_IMPL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "runtime/context.h"
#include "runtime/http/beast_impl.h"
#include "runtime/http/conn_stream_impl.h"
#include "runtime/http/http.h"
#include "runtime/http/parser_impl.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/sync.h"

namespace rt::http {

namespace internal {
struct Exchange;  // server.cc
}  // namespace internal

// What every request on a connection shares.
struct ConnInfo {
  std::string remote_addr;
  bool tls = false;
  std::string tls_server_name, tls_negotiated_protocol;
  std::vector<std::string> tls_peer_certificates;
  uint16_t tls_version = 0, tls_cipher_suite = 0;
};

enum class ConnPhase { kNew, kIdle, kActive, kHijacked };

struct ConnState : std::enable_shared_from_this<ConnState> {
  net::ConnPtr conn;
  internal::ConnStream stream;
  boost::beast::flat_buffer buf;
  // Owned by the connection's task.
  bool hijacked = false;     // taken over by a handler: no longer ours to close
  bool unread_body = false;  // the client may still be sending a body we did not read
  // Parent of the connection's request contexts: a child of the server's,
  // made once per connection so requests do not all register with the
  // server's context.
  Context ctx;
  absl::Mutex mu;  // guards phase
  ConnPhase phase ABSL_GUARDED_BY(mu) = ConnPhase::kNew;
  bool closed_by_server ABSL_GUARDED_BY(mu) = false;
  absl::Time since ABSL_GUARDED_BY(mu) = absl::Now();  // when the phase last changed
  absl::Time read_deadline = absl::InfiniteFuture();  // of the current request

  // Where the connection is between requests, owned by whichever task runs
  // it (one at a time: the next is started by the readable notice after
  // this one parked).
  ConnInfo info;
  bool is_tls = false;
  bool can_park = true;
  bool counted = false;     // holds a place against max_conns
  bool handshaken = false;
  bool first = true;        // no request yet
  bool awaiting = true;     // waiting for the first byte of a request
  bool waiting = false;     // that wait's limits are set
  std::unique_ptr<internal::RequestParser> parser;  // the head being read
  absl::Time opened = absl::Now();
  absl::Time opened_on_clock;  // the same moment on opts.clock, when there is one
  absl::Time body_dl = absl::InfiniteFuture();
  uint64_t clock_timer = 0;  // the limit of the wait for bytes, on opts.clock
  CancelFunc cancel_ctx;
  // A request whose handler parked its answer, between Advance and the
  // arming of its wake-ups (see Server::Impl::ArmPark).
  std::shared_ptr<internal::Exchange> parked;

  explicit ConnState(net::ConnPtr c) : conn(c), stream(c.get()) {}

  void SetReadDeadline(absl::Time t) {
    read_deadline = t;
    conn->SetReadDeadline(t).IgnoreError();
  }
  // Moves the phase; false if the server closed this connection meanwhile.
  bool SetPhase(ConnPhase p) {
    absl::MutexLock l(&mu);
    if (closed_by_server) return false;
    phase = p;
    since = absl::Now();
    return true;
  }
  // Marks an idle (or long new) connection closed and returns it for the
  // caller to close outside any lock; nullptr if it is busy.
  net::ConnPtr TakeIfIdle() {
    absl::MutexLock l(&mu);
    // A new connection gets a few seconds to send its first request.
    bool idle = phase == ConnPhase::kIdle || (phase == ConnPhase::kNew && absl::Now() - since > absl::Seconds(5));
    if (!idle) return nullptr;
    closed_by_server = true;
    return conn;
  }
  bool Hijacked() {
    absl::MutexLock l(&mu);
    return phase == ConnPhase::kHijacked;
  }
  // Marks the connection closed and returns it; nullptr once taken over.
  net::ConnPtr TakeForClose() {
    absl::MutexLock l(&mu);
    if (phase == ConnPhase::kHijacked) return nullptr;
    closed_by_server = true;
    return conn;
  }
};

namespace internal {

inline constexpr size_t kBufferSize = 4096;           // answer bytes held before the header goes out
inline constexpr int64_t kMaxDrain = 256 << 10;       // unread request body we discard to keep a connection

// The Date of an answer made now; formatted once a second per thread.
const std::string& CurrentHTTPDate();
bool BodyAllowed(int status);
// Whether the comma-separated list v holds token (without case).
bool HasToken(const std::string& v, absl::string_view token);
// "HTTP/1.1 <status> <text>\r\n".
std::string StatusLine(int status);
std::string DetectContentType(std::string_view data);
std::string FormatHTTPDate(absl::Time t);

class ResponseWriterImpl;
class BodyReader;

// The network connection under c's TLS layer (c itself without TLS).
net::ConnPtr RawConn(const net::ConnPtr& c);

// An HTTP/2 connection, after its TLS handshake chose "h2" (h2server.cc).
struct H2Options {
  Handler handler;
  ConnInfo info;
  Context ctx;  // the connection's; its requests' contexts are its children
  Clock* clock = nullptr;
  absl::Duration head_limit = absl::InfiniteDuration();
  absl::Duration idle_limit = absl::InfiniteDuration();
  absl::Duration write_timeout = absl::InfiniteDuration();
  size_t max_header_bytes = 1 << 20;
  HTTP2Limits limits;
  std::function<void(const std::string&)> log;
  // Told when the connection has no open stream (true) and when one opens.
  std::function<void(bool idle)> set_idle;
};
// Serves c as HTTP/2 until it closes; done runs once after that, when the
// last handler has returned. Returns at once: the connection waits parked
// (on a task of its own where it cannot park).
void ServeHTTP2(net::ConnPtr c, H2Options o, std::function<void()> done);

// Plain answer for a request that never reached a handler (response_writer.cc).
void WriteSimpleError(net::Conn& c, int status, const std::string& msg);
// Reads and discards what is left of a request body the handler did not
// read, up to kMaxDrain, so the connection can carry another request.
// False when the rest is too long or cannot be read (body_reader.cc).
bool DrainBody(ConnState& cs, RequestParser& parser, BodyReader& body, const Request& req);

// The request body as the handler reads it.
class BodyReader : public Reader {
 public:
  BodyReader(ConnState* cs, RequestParser* p, Request* req, size_t header_fields, bool expect_continue);

  absl::StatusOr<size_t> Read(char* buf, size_t n) override;

  // After the handler: no more reads.
  void Invalidate();
  bool AtEOF();
  bool Broken();
  bool ContinueWithheld();
  void SetContinueFn(std::function<absl::Status()> fn) { continue_fn_ = std::move(fn); }
  void SetOnEOF(std::function<void()> fn) { on_eof_ = std::move(fn); }
  int64_t read();

 private:
  void FinishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  ConnState* cs_;
  RequestParser* p_;
  Request* req_;
  size_t header_fields_;
  bool expect_continue_;
  std::function<absl::Status()> continue_fn_;
  std::function<void()> on_eof_;
  absl::Mutex mu_;
  bool eof_ = false, finished_ = false, invalid_ = false, broken_ = false, sent_continue_ = false;
  int64_t read_ = 0;
  absl::Status err_;
};

class ResponseWriterImpl : public ResponseWriter {
 public:
  ResponseWriterImpl(ConnState* cs, Request* req, bool keep_alive_requested, std::function<bool()> stopping);

  Header& header() override { return header_; }

  void WriteHeader(int status) override;

  absl::Status Write(std::string_view data) override;

  absl::Status Flush() override;

  absl::StatusOr<TakenConn> TakeOver() override;

  const Event& ClientGone() const override { return gone_; }

  void SetFlushEachWrite(bool on) override;
  void Abort() override;
  int status() const override;
  int64_t written() const override;
  bool Park(Wake wake, Handler then) override;
  ConnOf Connection() const override;
  // The server's side of Park: takes the park the handler asked for.
  bool TakePark(Wake* wake, Handler* then);
  void set_park_ok(bool ok);

  // After the handler returns: sends what is left. False when the
  // connection cannot carry another request.
  bool Finish();

  bool hijacked();
  void set_body(BodyReader* b) { body_ = b; }
  // Sends "100 Continue" unless the answer has started.
  absl::Status SendContinue();
  void MarkClose();
  Event gone_;

 private:
  void WriteHeaderLocked(int status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Status FlushLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Decides the framing and renders the header block into pending_.
  absl::Status CommitLocked(bool final, std::string_view sniff) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Sends a + b as body bytes (one chunk when chunked); with last, also the
  // terminating chunk and trailers.
  absl::Status SendBodyLocked(std::string_view a, std::string_view b, bool last = false)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Status WriteRawLocked(std::string_view d) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status WriteOutLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  ConnState* cs_;
  BodyReader* body_ = nullptr;
  const bool head_, http10_;
  std::function<bool()> stopping_;  // true once the server stops keeping connections
  mutable absl::Mutex mu_;
  Header header_;
  int status_ ABSL_GUARDED_BY(mu_) = 0;
  bool committed_ ABSL_GUARDED_BY(mu_) = false;
  bool chunked_ ABSL_GUARDED_BY(mu_) = false;
  bool close_after_ ABSL_GUARDED_BY(mu_) = false;
  bool flush_each_ ABSL_GUARDED_BY(mu_) = false;
  bool hijacked_ ABSL_GUARDED_BY(mu_) = false;
  bool park_ok_ ABSL_GUARDED_BY(mu_) = false;  // the connection runs on pooled tasks
  Wake park_wake_ ABSL_GUARDED_BY(mu_);
  Handler park_then_ ABSL_GUARDED_BY(mu_);  // set by Park until the server takes it
  int64_t written_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t declared_cl_ ABSL_GUARDED_BY(mu_) = -1;
  std::string buf_ ABSL_GUARDED_BY(mu_);
  std::string pending_ ABSL_GUARDED_BY(mu_);  // framing and header bytes not yet written
  std::vector<std::string> trailers_ ABSL_GUARDED_BY(mu_);
  absl::Status werr_ ABSL_GUARDED_BY(mu_);
};

}  // namespace internal
}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_SERVER_IMPL_H_
