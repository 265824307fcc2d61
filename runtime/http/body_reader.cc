// The request body as a handler reads it: streamed from the connection
// through the request parser, trailers taken at its end.
#include <boost/asio/error.hpp>
#include <string>

#include "absl/strings/str_cat.h"
#include "runtime/http/server_impl.h"
#include "runtime/io.h"
#include "runtime/status.h"

namespace rt::http::internal {

namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

BodyReader::BodyReader(ConnState* cs, RequestParser* p, Request* req, size_t header_fields, bool expect_continue)
    : cs_(cs), p_(p), req_(req), header_fields_(header_fields), expect_continue_(expect_continue) {
  eof_ = p_->is_done();
}

absl::StatusOr<size_t> BodyReader::Read(char* buf, size_t n) {
  absl::MutexLock l(&mu_);
  if (invalid_) return absl::FailedPreconditionError("http: invalid Read on closed Body");
  if (!err_.ok()) return err_;
  if (eof_) {
    FinishLocked();
    return 0;
  }
  if (n == 0) return 0;
  if (expect_continue_ && !sent_continue_ && continue_fn_) {
    sent_continue_ = true;
    if (auto s = continue_fn_(); !s.ok()) return err_ = s;
  }
  for (;;) {
    auto& body = p_->get().body();
    body.data = buf;
    body.size = n;
    error_code ec;
    bhttp::read_some(cs_->stream, cs_->buf, *p_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      absl::Status conn_err = cs_->stream.TakeError();
      if (ec == boost::asio::error::eof || ec == bhttp::error::partial_message) {
        err_ = UnexpectedEOFError();
      } else if (!conn_err.ok()) {
        err_ = Prefix("reading request body", conn_err);
      } else if (ec == bhttp::error::header_limit) {
        err_ = absl::ResourceExhaustedError("http: request trailer too large");
      } else {
        err_ = absl::InvalidArgumentError(absl::StrCat("http: bad request body: ", ec.message()));
      }
      broken_ = true;
      return err_;
    }
    read_ += got;
    if (p_->is_done()) {
      // The end is known now, even if the caller never reads again.
      eof_ = true;
      FinishLocked();
    }
    if (got > 0) return got;
    if (eof_) return 0;
  }
}

void BodyReader::Invalidate() {
  absl::MutexLock l(&mu_);
  invalid_ = true;
}

bool BodyReader::AtEOF() {
  absl::MutexLock l(&mu_);
  return eof_ && err_.ok();
}

bool BodyReader::Broken() {
  absl::MutexLock l(&mu_);
  return broken_;
}

bool BodyReader::ContinueWithheld() {
  absl::MutexLock l(&mu_);
  return expect_continue_ && !sent_continue_ && !eof_;
}

int64_t BodyReader::read() {
  absl::MutexLock l(&mu_);
  return read_;
}

void BodyReader::FinishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
  if (finished_) return;
  finished_ = true;
  // Fields after the header block came in the chunked trailer.
  size_t i = 0;
  for (const auto& f : p_->get()) {
    if (i++ < header_fields_) continue;
    req_->trailer.Add(std::string(f.name_string()), std::string(f.value()));
  }
  if (on_eof_) on_eof_();
}

// Reads and discards what is left of a request body the handler did not
// read, up to kMaxDrain, so the connection can carry another request.
// False when the rest is too long or cannot be read.
bool DrainBody(ConnState& cs, RequestParser& parser, BodyReader& body, const Request& req) {
  int64_t left = req.content_length >= 0 ? req.content_length - body.read() : -1;
  if (body.Broken() || body.ContinueWithheld() || left > kMaxDrain) return false;
  char sink[8192];
  int64_t drained = 0;
  bool ok = true;
  while (!parser.is_done()) {
    if (drained > kMaxDrain) {
      ok = false;
      break;
    }
    parser.get().body().data = sink;
    parser.get().body().size = sizeof sink;
    error_code ec;
    bhttp::read_some(cs.stream, cs.buf, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    drained += sizeof sink - parser.get().body().size;
    if (ec) {
      cs.stream.TakeError().IgnoreError();
      ok = false;
      break;
    }
  }
  parser.get().body().data = nullptr;
  parser.get().body().size = 0;
  return ok;
}

}  // namespace rt::http::internal
