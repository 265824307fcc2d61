// The answer as a handler writes it. Small writes are buffered; the
// buffer is sent with a computed Content-Length when the handler returns
// with everything still buffered, and otherwise the body goes out chunked
// (HTTP/1.1 without Content-Length) with any declared trailers at the end.
#include <string>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "runtime/http/head.h"
#include "runtime/http/server_impl.h"
#include "runtime/net/tls.h"
#include "runtime/status.h"

namespace rt::http::internal {

// The Date of an answer made now; formatted once a second per thread.
const std::string& CurrentHTTPDate() {
  // Being per thread, the cached text needs no lock. The reference returned stays valid on this
  // thread, but a call in a later second rewrites the text behind it.
  thread_local int64_t sec = -1;
  thread_local std::string text;
  absl::Time now = absl::Now();
  int64_t s = absl::ToUnixSeconds(now);
  if (s != sec) {
    sec = s;
    text = internal::FormatHTTPDate(now);
  }
  return text;
}

// False for 1xx, 204 and 304, whose messages end with the head. Write refuses body bytes for them
// and CommitLocked drops the body framing.
bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

bool HasToken(const std::string& v, absl::string_view token) {
  for (absl::string_view part : absl::StrSplit(v, ',')) {
    if (absl::EqualsIgnoreCase(absl::StripAsciiWhitespace(part), token)) return true;
  }
  return false;
}

std::string StatusLine(int status) {
  std::string text = StatusText(status);
  // A code without a known text still gets a reason: 299 gives "HTTP/1.1 299 status code 299".
  if (text.empty()) text = absl::StrCat("status code ", status);
  return absl::StrCat("HTTP/1.1 ", status, " ", text, "\r\n");
}

ResponseWriterImpl::ResponseWriterImpl(ConnState* cs, Request* req, bool keep_alive_requested, std::function<bool()> stopping)
    : cs_(cs), head_(req->method == "HEAD"), http10_(req->proto == "HTTP/1.0"),
      stopping_(std::move(stopping)) {
  close_after_ = !keep_alive_requested;
}

void ResponseWriterImpl::WriteHeader(int status) {
  absl::MutexLock l(&mu_);
  WriteHeaderLocked(status);
}

absl::Status ResponseWriterImpl::Write(std::string_view data) {
  absl::MutexLock l(&mu_);
  if (hijacked_) return absl::FailedPreconditionError("http: response.Write on hijacked connection");
  if (!werr_.ok()) return werr_;
  if (status_ == 0) WriteHeaderLocked(200);
  if (data.empty()) return absl::OkStatus();
  if (!BodyAllowed(status_)) {
    return absl::FailedPreconditionError("http: request method or response status code does not allow body");
  }
  // Refused as a whole before anything is counted: with 10 declared and 8 written, a write of 3
  // sends nothing, and the answer can still be completed with 2 bytes.
  if (declared_cl_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_cl_) {
    return absl::FailedPreconditionError("http: wrote more than the declared Content-Length");
  }
  // Counted for HEAD as well, so that CommitLocked can state the length a GET would have had,
  // though the bytes are dropped.
  written_ += data.size();
  if (head_) return absl::OkStatus();
  if (buf_.size() + data.size() <= kBufferSize) {
    buf_.append(data);
    if (flush_each_) return FlushLocked();
    return absl::OkStatus();
  }
  // Too much to hold: send what is buffered and this write as one chunk.
  if (!committed_) RT_RETURN_IF_ERROR(CommitLocked(false, buf_.empty() ? data : std::string_view(buf_)));
  // This view points into buf_, which must stay unchanged until SendBodyLocked returns.
  std::string_view first = buf_;
  RT_RETURN_IF_ERROR(SendBodyLocked(first, data));
  buf_.clear();
  return absl::OkStatus();
}

absl::Status ResponseWriterImpl::Flush() {
  absl::MutexLock l(&mu_);
  if (hijacked_) return absl::FailedPreconditionError("http: Flush on hijacked connection");
  if (!werr_.ok()) return werr_;
  if (status_ == 0) WriteHeaderLocked(200);
  return FlushLocked();
}

void ResponseWriterImpl::SetFlushEachWrite(bool on) {
  absl::MutexLock l(&mu_);
  flush_each_ = on;
}

void ResponseWriterImpl::Abort() {
  absl::MutexLock l(&mu_);
  if (hijacked_) return;
  // The first error is kept; it makes later Write and Flush calls fail and Finish return false.
  // Closing without sending the rest lets the client see a broken answer instead of a complete
  // one.
  if (werr_.ok()) werr_ = absl::FailedPreconditionError("http: answer aborted");
  close_after_ = true;
  buf_.clear();
  pending_.clear();
  cs_->conn->Close().IgnoreError();
}

int ResponseWriterImpl::status() const {
  absl::MutexLock l(&mu_);
  return status_;
}

int64_t ResponseWriterImpl::written() const {
  absl::MutexLock l(&mu_);
  // Body bytes accepted from the handler, including buffered ones and those dropped for HEAD, not
  // bytes sent.
  return written_;
}

net::ConnPtr RawConn(const net::ConnPtr& c) {
  if (auto t = std::dynamic_pointer_cast<tls::TLSConn>(c)) return t->Raw();
  return c;
}

ConnOf ResponseWriterImpl::Connection() const { return ConnOf{cs_->conn, RawConn(cs_->conn), 0}; }

bool ResponseWriterImpl::Park(Wake wake, Handler then) {
  absl::MutexLock l(&mu_);
  // Only one continuation can be parked at a time, and an empty one is refused because park_then_
  // doubles as the parked flag.
  if (!park_ok_ || hijacked_ || park_then_ || !then) return false;
  park_wake_ = std::move(wake);
  park_then_ = std::move(then);
  return true;
}

bool ResponseWriterImpl::TakePark(Wake* wake, Handler* then) {
  absl::MutexLock l(&mu_);
  if (!park_then_) return false;
  *wake = std::move(park_wake_);
  *then = std::move(park_then_);
  // A moved-from handler need not be empty, so it is cleared explicitly; otherwise a second
  // TakePark could hand it out again.
  park_then_ = nullptr;
  return !hijacked_;
}

void ResponseWriterImpl::set_park_ok(bool ok) {
  absl::MutexLock l(&mu_);
  park_ok_ = ok;
}

// True means the connection can carry another request; a failed write, a takeover, a short body or
// close_after_ gives false.
bool ResponseWriterImpl::Finish() {
  absl::MutexLock l(&mu_);
  if (hijacked_) return false;
  if (!werr_.ok()) return false;
  if (status_ == 0) WriteHeaderLocked(200);
  // The head is not built yet, so all of the body is still in buf_ (or was dropped for HEAD) and
  // its length is known. final lets CommitLocked set Content-Length and avoid chunking.
  if (!committed_) {
    if (!CommitLocked(true, buf_).ok()) return false;
  }
  // A chunked body needs its closing zero chunk and trailers even when the buffer is empty.
  if (!buf_.empty() || chunked_) {
    if (!SendBodyLocked(buf_, {}, /*last=*/true).ok()) return false;
    buf_.clear();
  } else if (!pending_.empty()) {
    if (!WriteOutLocked().ok()) return false;
  }
  // The client is still waiting for the declared bytes and would take the next answer's head for
  // body, so the connection cannot be reused.
  if (declared_cl_ >= 0 && !head_ && BodyAllowed(status_) && written_ < declared_cl_) return false;
  return !close_after_;
}

bool ResponseWriterImpl::hijacked() {
  absl::MutexLock l(&mu_);
  return hijacked_;
}

absl::Status ResponseWriterImpl::SendContinue() {
  absl::MutexLock l(&mu_);
  if (committed_ || hijacked_) return absl::OkStatus();
  if (!werr_.ok()) return werr_;
  pending_ = "HTTP/1.1 100 Continue\r\n\r\n";
  return WriteOutLocked();
}

void ResponseWriterImpl::MarkClose() {
  absl::MutexLock l(&mu_);
  // The Connection: close field is added only if the head is not built yet; Finish returns false
  // either way.
  close_after_ = true;
}

void ResponseWriterImpl::WriteHeaderLocked(int status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
  if (committed_ || status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) status = 500;
  // 101 ends HTTP on this connection, so it is kept as a final status and not sent here as an
  // interim one.
  if (status >= 100 && status < 200 && status != 101) {
    // Interim answers go out at once; the final status comes later.
    pending_ = StatusLine(status);
    AppendHeaderFields(&pending_, header_);
    pending_ += "\r\n";
    WriteOutLocked().IgnoreError();
    return;
  }
  status_ = status;
  // Content-Length is read here, so a handler must set it before the status. An unusable value is
  // removed, leaving CommitLocked to choose the framing.
  std::string cl = header_.Get("Content-Length");
  int64_t v;
  if (!cl.empty() && absl::SimpleAtoi(cl, &v) && v >= 0) {
    declared_cl_ = v;
  } else if (!cl.empty()) {
    header_.Del("Content-Length");
  }
}

absl::Status ResponseWriterImpl::FlushLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
  // Committing before the end means the length is not known, so a body without a declared
  // Content-Length becomes chunked, or ends with the connection on HTTP/1.0.
  if (!committed_) RT_RETURN_IF_ERROR(CommitLocked(false, buf_));
  if (!buf_.empty()) {
    RT_RETURN_IF_ERROR(SendBodyLocked(buf_, {}));
    buf_.clear();
  } else if (!pending_.empty()) {
    RT_RETURN_IF_ERROR(WriteOutLocked());
  }
  return absl::OkStatus();
}

// Settles framing and fields and puts the head into pending_ without sending it, so that it can
// leave in one write with the first body bytes. Callers check committed_ first, as a second run
// would add a second head.
absl::Status ResponseWriterImpl::CommitLocked(bool final, std::string_view sniff) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
  committed_ = true;
  bool body_ok = BodyAllowed(status_);
  // Declared trailers: names listed in "Trailer" are sent after the body.
  for (const auto& v : header_.Values("Trailer")) {
    for (absl::string_view name : absl::StrSplit(v, ',')) {
      std::string n = CanonicalHeaderKey(std::string(absl::StripAsciiWhitespace(name)));
      if (!n.empty()) trailers_.push_back(n);
    }
  }
  // A HEAD answer with nothing written gets no computed length, since a 0 would claim that GET has
  // an empty body. Declared trailers also rule it out, because they need chunking.
  if (final && declared_cl_ < 0 && body_ok && trailers_.empty() && !header_.Has("Transfer-Encoding") &&
      (!head_ || written_ > 0)) {
    declared_cl_ = written_;
    header_.Set("Content-Length", std::to_string(written_));
  }
  if (!body_ok) {
    header_.Del("Transfer-Encoding");
    if (status_ != 304) header_.Del("Content-Length");
  } else if (declared_cl_ < 0) {
    if (http10_) {
      close_after_ = true;  // the end of the body is the end of the connection
    } else if (!head_) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    }
  }
  if (!header_.Has("Date")) header_.Set("Date", CurrentHTTPDate());
  if (body_ok && !head_ && !header_.Has("Content-Type") && !sniff.empty()) {
    header_.Set("Content-Type", internal::DetectContentType(sniff));
  }
  if (HasToken(header_.Get("Connection"), "close") || (stopping_ && stopping_())) close_after_ = true;
  if (close_after_) {
    header_.Set("Connection", "close");
  } else if (http10_) {
    header_.Set("Connection", "keep-alive");
  }
  std::string out = StatusLine(status_);
  AppendHeaderFields(&out, header_, trailers_);  // the trailers come after the body
  out += "\r\n";
  pending_ += out;
  return absl::OkStatus();
}

absl::Status ResponseWriterImpl::SendBodyLocked(std::string_view a, std::string_view b, bool last)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
  size_t n = a.size() + b.size();
  // An empty chunk must not be written here: size 0 is the mark that ends a chunked body.
  if (n > 0 && !head_ && BodyAllowed(status_)) {
    if (chunked_) absl::StrAppend(&pending_, absl::Hex(n), "\r\n");
    // Small bodies are copied to go out in one write with the head. Past 64 KiB in total, b is
    // written straight from the caller's memory: with 100 bytes pending, 2000 in a and 70000 in b,
    // the first two share a write and b gets its own.
    if (pending_.size() + n <= 64 << 10) {
      pending_.append(a);
      pending_.append(b);
      if (chunked_) pending_ += "\r\n";
    } else {
      pending_.append(a);
      RT_RETURN_IF_ERROR(WriteOutLocked());
      RT_RETURN_IF_ERROR(WriteRawLocked(b));
      if (chunked_) pending_ += "\r\n";
    }
  }
  if (last && chunked_) {
    pending_ += "0\r\n";
    // Values are read from header_ only now, so a handler can fill them in while it writes the
    // body.
    for (const auto& t : trailers_) {
      if (!ValidHeaderKey(t)) continue;
      for (const auto& v : header_.Values(t)) absl::StrAppend(&pending_, t, ": ", CleanHeaderValue(v), "\r\n");
    }
    pending_ += "\r\n";
  }
  return WriteOutLocked();
}

absl::Status ResponseWriterImpl::WriteRawLocked(std::string_view d) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
  if (d.empty()) return absl::OkStatus();
  absl::Status s = cs_->conn->Write(d);
  if (!s.ok()) {
    // Kept so that later writes stop early: part of the data may be out already, and nothing sent
    // after it could be framed correctly.
    werr_ = s;
    close_after_ = true;
  }
  return s;
}

absl::Status ResponseWriterImpl::WriteOutLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
  absl::Status s = WriteRawLocked(pending_);
  pending_.clear();
  return s;
}

absl::StatusOr<TakenConn> ResponseWriterImpl::TakeOver() {
  absl::MutexLock l(&mu_);
  if (hijacked_) return absl::FailedPreconditionError("http: connection already taken over");
  // Only an answer with no body and no final status, or with 101, can be taken over; HTTP bytes
  // already sent or buffered would mix with the new owner's data.
  if (committed_ || written_ > 0 || (status_ != 0 && status_ != 101)) {
    return absl::FailedPreconditionError("http: TakeOver after the answer was written");
  }
  cs_->conn->StopWatchPeerClose();
  if (!cs_->SetPhase(ConnPhase::kHijacked)) return absl::FailedPreconditionError("http: server closed");
  hijacked_ = true;
  // With 101 set, the head is sent here; with no status, the new owner writes all of its own
  // bytes.
  if (status_ == 101) {
    pending_ = StatusLine(101);
    AppendHeaderFields(&pending_, header_);
    pending_ += "\r\n";
    committed_ = true;
    RT_RETURN_IF_ERROR(WriteOutLocked());
  }
  // Bytes read past the request belong to the new owner, so they are moved out of the server's
  // buffer and put in front of the connection.
  std::string prefix(static_cast<const char*>(cs_->buf.data().data()), cs_->buf.size());
  cs_->buf.consume(cs_->buf.size());
  cs_->conn->SetDeadline(absl::InfiniteFuture()).IgnoreError();
  const size_t buffered = prefix.size();
  return TakenConn{net::WithPrefix(cs_->conn, std::move(prefix)), buffered};
}

// Plain answer for a request that never reached a handler.
void WriteSimpleError(net::Conn& c, int status, const std::string& msg) {
  std::string body = msg + "\n";
  std::string out = absl::StrCat(StatusLine(status),
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "X-Content-Type-Options: nosniff\r\n"
                                 "Connection: close\r\nContent-Length: ",
                                 body.size(), "\r\n\r\n", body);
  // Limits how long a client that does not read can hold up the caller.
  c.SetWriteDeadline(absl::Now() + absl::Seconds(5)).IgnoreError();
  c.Write(out).IgnoreError();
}

}  // namespace rt::http::internal
