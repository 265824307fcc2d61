#include "cmd/taskling/serveutil.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "runtime/io.h"

namespace taskling_agent {

std::vector<std::string> AllValues(const rt::http::Values& v, const std::string& key) {
  if (const auto* all = v.All(key)) return *all;
  return {};
}

bool ParseBool(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

void Refuse(rt::http::ResponseWriter& w, const std::string& msg, int status) {
  rt::http::Error(w, msg, status);
}

absl::StatusOr<std::unique_ptr<StreamAnswer>> StreamAnswer::Start(rt::http::ResponseWriter& w,
                                                                   rt::http::Request& r,
                                                                   const std::string& content_type) {
  auto taken = w.TakeOver();
  if (!taken.ok()) return taken.status();
  bool chunked = r.proto != "HTTP/1.0";
  std::string head = absl::StrCat(chunked ? "HTTP/1.1" : "HTTP/1.0", " 200 OK\r\n");
  if (!content_type.empty()) absl::StrAppend(&head, "Content-Type: ", content_type, "\r\n");
  absl::StrAppend(&head, "Date: ", absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", absl::Now(), absl::UTCTimeZone()),
                  "\r\n");
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";
  auto s = std::unique_ptr<StreamAnswer>(new StreamAnswer(taken->conn, chunked));
  s->head_ = std::move(head);
  return s;
}

StreamAnswer::~StreamAnswer() {
  if (!done_) Abort();
}

absl::Status StreamAnswer::FlushBuf() {
  std::string out = std::move(head_);
  head_.clear();
  if (!buf_.empty()) {
    if (chunked_) absl::StrAppend(&out, absl::Hex(buf_.size()), "\r\n");
    out += buf_;
    if (chunked_) out += "\r\n";
    buf_.clear();
  }
  if (out.empty()) return absl::OkStatus();
  return conn_->Write(out);
}

absl::Status StreamAnswer::Write(std::string_view data) {
  if (done_) return absl::FailedPreconditionError("write after the answer ended");
  if (data.empty()) return absl::OkStatus();
  wrote_any_ = true;
  buf_.append(data);
  if (buf_.size() >= (64 << 10)) return FlushBuf();
  return absl::OkStatus();
}

absl::Status StreamAnswer::Finish() {
  if (done_) return absl::OkStatus();
  done_ = true;
  absl::Status s = FlushBuf();
  if (s.ok() && chunked_) s = conn_->Write("0\r\n\r\n");
  conn_->Close().IgnoreError();
  return s;
}

void StreamAnswer::Abort() {
  done_ = true;
  buf_.clear();
  conn_->Close().IgnoreError();
}

}  // namespace taskling_agent
