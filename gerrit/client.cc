/*
 * Sends an HTTP request for a call and turns the answer into a decoded value or an absl::Status.
 * The routine do_ builds the URL from base, optional "/a", path and query, has the Auth object add
 * credentials, then branches on the status code: an unexpected one becomes an HTTPError packed
 * into the status, the expected one streams through BodyBuf into the JSON parser and on to the
 * call's decode. ToStatus writes the payload that AsHTTPError reads, so both must keep one field
 * order.
 */
#include "gerrit/client.h"

#include <istream>
#include <streambuf>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gerrit/do_call.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace gerrit {

namespace {

constexpr char kHTTPErrorPayload[] = "type.zu.example/gerrit.HTTPError";

// Length-prefixed fields: "<len>:<bytes>".
void PutField(std::string& out, std::string_view s) { absl::StrAppend(&out, s.size(), ":", absl::string_view(s.data(), s.size())); }

// Takes one field off the front of in: from "3:404" it yields "404" and leaves in empty. Because
// the length rules, a value may itself hold colons or line feeds. On false, in is unchanged.
bool GetField(std::string_view& in, std::string* out) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos) return false;
  size_t n;
  if (!absl::SimpleAtoi(absl::string_view(in.data(), colon), &n)) return false;
  // Subtracting on this side avoids the overflow that adding a huge n to colon + 1 could cause.
  if (in.size() - colon - 1 < n) return false;
  *out = std::string(in.substr(colon + 1, n));
  in.remove_prefix(colon + 1 + n);
  return true;
}

// The answer's body after the guard line: a 4096-byte buffer over the
// body, first filled up to the first line feed.
class BodyBuf : public std::streambuf {
 public:
  explicit BodyBuf(rt::Reader& r) : r_(r) {}

  // Drops everything through the first line feed. Fails with the read
  // error, "EOF" when the body ends first, or "bufio: buffer full" when
  // the line does not fit the buffer.
  absl::Status SkipGuardLine() {
    size_t end = 0;
    for (;;) {
      for (size_t i = 0; i < end; i++) {
        if (buf_[i] == '\n') {
          // Bytes read past the line feed become the first get area: for ")]}'\n{}" i is 4, so
          // reading resumes at index 5 with "{}".
          setg(buf_, buf_ + i + 1, buf_ + end);
          return absl::OkStatus();
        }
      }
      // Tested after the scan, so a line feed in the last slot, index 4095, still passes; it also
      // keeps the next Read from being asked for zero bytes.
      if (end == sizeof(buf_)) return absl::ResourceExhaustedError("bufio: buffer full");
      auto n = r_.Read(buf_ + end, sizeof(buf_) - end);
      if (!n.ok()) return n.status();
      if (*n == 0) return rt::EOFError();
      end += *n;
    }
  }

  const absl::Status& err() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!err_.ok()) return traits_type::eof();
    auto n = r_.Read(buf_, sizeof(buf_));
    if (!n.ok()) {
      // The stream sees a failure merely as end of input, so the cause is kept here for do_ to
      // report, and later calls do not read again.
      err_ = n.status();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  rt::Reader& r_;
  char buf_[4096];
  absl::Status err_;
};

// Keys come out in the map's byte order and repeated values in their own: S=[50], o=[A, B] gives
// "S=50&o=A&o=B". A key with no values adds nothing.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::vector<std::string> pairs;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) pairs.push_back(rt::http::QueryEscape(k) + "=" + rt::http::QueryEscape(v));
  }
  return absl::StrJoin(pairs, "&");
}

}  // namespace

std::string HTTPError::Error() const { return absl::StrCat("HTTP status ", Res.status, "; ", Body); }

absl::Status HTTPError::ToStatus() const {
  absl::Status s(Res.status_code == 404 ? absl::StatusCode::kNotFound : absl::StatusCode::kUnknown, Error());
  std::string p;
  PutField(p, std::to_string(Res.status_code));
  PutField(p, Res.status);
  PutField(p, Body);
  PutField(p, std::to_string(static_cast<int>(BodyErr.code())));
  PutField(p, std::string(BodyErr.message()));
  for (const auto& [k, vs] : Res.header.map()) {
    for (const auto& v : vs) {
      PutField(p, k);
      PutField(p, v);
    }
  }
  s.SetPayload(kHTTPErrorPayload, absl::Cord(p));
  return s;
}

std::optional<HTTPError> AsHTTPError(const absl::Status& s) {
  auto payload = s.GetPayload(kHTTPErrorPayload);
  if (!payload) return std::nullopt;
  std::string flat(*payload);
  std::string_view in = flat;
  HTTPError e;
  std::string code, berr_code, berr_msg;
  if (!GetField(in, &code) || !GetField(in, &e.Res.status) || !GetField(in, &e.Body) ||
      !GetField(in, &berr_code) || !GetField(in, &berr_msg)) {
    return std::nullopt;
  }
  if (!absl::SimpleAtoi(code, &e.Res.status_code)) return std::nullopt;
  int bc = 0;
  if (!absl::SimpleAtoi(berr_code, &bc)) return std::nullopt;
  e.BodyErr = absl::Status(static_cast<absl::StatusCode>(bc), berr_msg);
  // What remains is name/value pairs; a name without a value voids the whole record.
  while (!in.empty()) {
    std::string k, v;
    if (!GetField(in, &k) || !GetField(in, &v)) return std::nullopt;
    e.Res.header.Add(k, v);
  }
  return e;
}

// Compares unequal to a 404 from ToStatus, which has the same code but another message and a
// payload.
const absl::Status& ErrChangeNotExist() {
  static const absl::Status* s = new absl::Status(absl::NotFoundError("gerrit: requested change does not exist"));
  return *s;
}

const absl::Status& ErrProjectNotExist() {
  static const absl::Status* s = new absl::Status(absl::NotFoundError("gerrit: requested project does not exist"));
  return *s;
}

Client::Client(std::string url, AuthPtr auth) : url_(std::move(url)), auth_(std::move(auth)) {}

std::shared_ptr<Client> NewClient(std::string url, AuthPtr auth) {
  if (!url.empty() && url.back() == '/') url.pop_back();
  if (auth == nullptr) rt::log::Fatal("gerrit: NewClient: nil Auth");
  return std::make_shared<Client>(std::move(url), std::move(auth));
}

rt::http::Client& Client::httpClient() const {
  if (HTTPClient != nullptr) return *HTTPClient;
  return rt::http::DefaultClient();
}

absl::Status Client::do_(const rt::Context& ctx, internal::DoCall& call) const {
  // 1. Options.
  const internal::urlValues* query = nullptr;
  const internal::reqBody* body = nullptr;
  int want = 200;
  for (const auto& a : call.args) {
    // A later argument of the same kind replaces an earlier one.
    if (auto* q = std::get_if<internal::urlValues>(&a)) query = q;
    if (auto* b = std::get_if<internal::reqBody>(&a)) body = b;
    if (auto* w = std::get_if<internal::wantResStatus>(&a)) want = w->status;
  }

  // 2. Body.
  std::string body_bytes;
  if (body != nullptr) body_bytes = body->text;

  // 3, 4. URL.
  std::string u = url_;
  if (!auth_->isNoAuth()) u += "/a";
  u += call.path;
  // Presence decides, not content: an empty query still leaves a bare "?".
  if (query != nullptr) u += "?" + EncodeQuery(query->values);
  auto parsed = rt::http::ParseURL(u);
  if (!parsed.ok()) return parsed.status();

  rt::http::Request req;
  req.method = call.method;
  req.url = *parsed;
  req.ctx = ctx;
  if (body != nullptr) {
    // Taken before the move below empties body_bytes.
    req.content_length = static_cast<int64_t>(body_bytes.size());
    req.body = std::make_shared<rt::StringReader>(std::move(body_bytes));
    // 5.
    req.header.Set("Content-Type", "application/json");
  }

  // 6.
  auth_->setAuth(*this, req);

  // 7.
  auto resp = httpClient().Do(std::move(req));
  if (!resp.ok()) return resp.status();
  rt::http::Response& res = **resp;

  // 8.
  absl::Cleanup close_body = [&] { (void)res.body->Close(); };

  // 9.
  if (res.status_code != want) {
    HTTPError e;
    e.Res.status_code = res.status_code;
    e.Res.status = res.status;
    e.Res.header = res.header;
    rt::LimitReader lr(*res.body, kErrorBodyLimit);
    rt::StringWriter w;
    auto n = rt::Copy(w, lr);
    // Whatever arrived before a read failure is kept, with the failure beside it in BodyErr.
    e.Body = std::move(w.str());
    if (!n.ok()) e.BodyErr = n.status();
    return e.ToStatus();
  }

  // 10.
  BodyBuf buf(*res.body);
  RT_RETURN_IF_ERROR(buf.SkipGuardLine());

  // 11. One JSON value, decoded as it streams in; nothing after it is read.
  std::istream in(&buf);
  absl::StatusOr<internal::Json> j = rt::json::Parse(in);
  // Goes first: a broken read also looks like truncated JSON, and the parse error would hide the
  // real cause.
  if (!buf.err().ok()) return buf.err();
  if (!j.ok()) return j.status();
  return call.decode(*j);
}

namespace internal {

// Zero means "not given": the empty list makes EncodeQuery write no pair, while -1 still gives
// "-1".
std::vector<std::string> condInt(int64_t n) {
  if (n == 0) return {};
  return {std::to_string(n)};
}

}  // namespace internal

}  // namespace gerrit
