#include "cmd/taskling/serveutil.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "runtime/io.h"

namespace taskling_agent {

absl::StatusOr<Form> Form::Parse(rt::http::Request& r) {
  Form f;
  f.query_ = r.url.Query();
  if ((r.method == "POST" || r.method == "PUT" || r.method == "PATCH") && r.body) {
    std::string ct = r.header.Get("Content-Type");
    std::string base = absl::AsciiStrToLower(std::string(absl::StripAsciiWhitespace(ct.substr(0, ct.find(';')))));
    if (base == "application/x-www-form-urlencoded") {
      constexpr int64_t kMax = 10 << 20;
      rt::LimitReader lr(*r.body, kMax + 1);
      auto body = rt::ReadAll(lr);
      if (!body.ok()) return body.status();
      if (static_cast<int64_t>(body->size()) > kMax) return absl::InvalidArgumentError("http: POST too large");
      auto v = rt::http::ParseQuery(*body);
      if (!v.ok()) return v.status();
      f.body_ = *std::move(v);
    }
  }
  return f;
}

Form Form::ParseOrEmpty(rt::http::Request& r) {
  auto f = Parse(r);
  if (f.ok()) return *std::move(f);
  Form empty;
  empty.query_ = r.url.Query();
  return empty;
}

std::string Form::Value(const std::string& key) const {
  if (const auto* v = body_.All(key); v != nullptr && !v->empty()) return (*v)[0];
  return query_.Get(key);
}

std::vector<std::string> Form::All(const std::string& key) const {
  std::vector<std::string> out = BodyAll(key);
  if (const auto* v = query_.All(key)) out.insert(out.end(), v->begin(), v->end());
  return out;
}

std::vector<std::string> Form::BodyAll(const std::string& key) const {
  if (const auto* v = body_.All(key)) return *v;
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
