/*
 * Implements the parts of requests and responses that need no server or client internals: form,
 * cookie and credential access, building a client request, protocol upgrades, parked answers and
 * reading a response body. ParseForm fills form_ and post_form_ once, and FormValue reads from
 * them. Upgrade and ParkUntil work through the ResponseWriter they are given, and TakeConn through
 * a callback stored in the Response. Failures come back as a status, or are kept in a field such
 * as build_error or write_error for later.
 */
#include "runtime/http/http.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/chan.h"
#include "runtime/status.h"

namespace rt::http {
namespace {

constexpr int64_t kMaxFormBytes = 10 << 20;

std::string MediaType(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  return absl::AsciiStrToLower(absl::StripAsciiWhitespace(t));
}

// Space and comma pass here, but AddCookie puts quotes around a value that holds either.
bool ValidCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

}  // namespace

absl::Status Request::ParseForm() {
  if (form_parsed_) return absl::OkStatus();
  // Set before the body is read, because the stream can be consumed only once. A later call
  // returns OK at once, even if this one fails.
  form_parsed_ = true;
  absl::Status first;
  if ((method == "POST" || method == "PUT" || method == "PATCH") && body != nullptr &&
      MediaType(header.Get("Content-Type")) == "application/x-www-form-urlencoded") {
    auto data = ReadAllAtMost(*body, kMaxFormBytes);
    if (!data.ok()) return rt::Prefix("reading the form", data.status());
    // 10 << 20 is 10485760 bytes, and exactly that many still pass this check. Returning here
    // leaves the query string out of form_ as well.
    if (static_cast<int64_t>(data->size()) > kMaxFormBytes) return absl::ResourceExhaustedError("http: POST too large");
    // The error is remembered, not returned, so that the good body values and the query string
    // still get in.
    if (auto bodyvals = ParseQuery(*data); !bodyvals.ok()) first = bodyvals.status();
    // ParseQuery stops at nothing: parse again leniently to keep what is good.
    URL tmp;
    tmp.raw_query = *data;
    post_form_ = tmp.Query();
    for (const auto& [k, vs] : post_form_.map()) {
      for (const auto& v : vs) form_.Add(k, v);
    }
  }
  // A body error takes precedence over one from the query string.
  if (auto q = ParseQuery(url.raw_query); !q.ok() && first.ok()) first = q.status();
  const Values query = url.Query();
  for (const auto& [k, vs] : query.map()) {
    for (const auto& v : vs) form_.Add(k, v);
  }
  return first;
}

std::string SwitchingProtocols(const std::string& protocol, std::string_view connection) {
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  if (!protocol.empty()) {
    absl::StrAppend(&head, "Upgrade: ", protocol, "\r\nConnection: ", absl::string_view(connection.data(), connection.size()),
                    "\r\n");
  }
  return head + "\r\n";
}

absl::StatusOr<Upgraded> Upgrade(ResponseWriter& w, const std::string& protocol) {
  RT_ASSIGN_OR_RETURN(TakenConn taken, w.TakeOver());
  Upgraded up;
  // The count in taken.buffered is not passed on, since conn itself returns those bytes first.
  up.conn = taken.conn;
  up.write_error = up.conn->Write(SwitchingProtocols(protocol));
  return up;
}

void ParkUntil(ResponseWriter& w, Request& r, Wake wake, Handler then) {
  // wake and then are passed as copies, not moved, because the fallback below still needs them
  // when Park returns false.
  if (w.Park(wake, then)) return;
  Clock& clock = wake.clock != nullptr ? *wake.clock : RealClock();
  Select sel;
  // The callbacks are empty since it does not matter here which case fired; then finds out by
  // looking at the state.
  sel.On(wake.event, [] {}).Done(r.ctx, [] {});
  // With the default deadline no timer is set, and only the event or the request's context ends
  // the wait.
  if (wake.deadline != absl::InfiniteFuture()) sel.After(wake.deadline - clock.Now(), [] {}, clock);
  sel.Wait();
  then(w, r);
}

std::string Request::FormValue(const std::string& key) {
  (void)ParseForm();
  return form_.Get(key);
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  std::string auth = header.Get("Authorization");
  constexpr absl::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() || !absl::EqualsIgnoreCase(auth.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  std::string decoded;
  if (!absl::Base64Unescape(auth.substr(kPrefix.size()), &decoded)) return std::nullopt;
  // The first colon splits, so a password may hold colons: "ada:x:y" gives "ada" and "x:y". A user
  // name given to SetBasicAuth must therefore have none.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

void Request::SetBasicAuth(const std::string& user, const std::string& pass) {
  header.Set("Authorization", "Basic " + absl::Base64Escape(user + ":" + pass));
}

std::optional<std::string> Request::Cookie(const std::string& name) const {
  for (const auto& line : header.Values("Cookie")) {
    for (absl::string_view part : absl::StrSplit(line, ';')) {
      part = absl::StripAsciiWhitespace(part);
      size_t eq = part.find('=');
      if (eq == absl::string_view::npos) continue;
      // Names are compared with case, and the first match wins.
      if (part.substr(0, eq) != name) continue;
      std::string value(part.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

void Request::AddCookie(const std::string& name, const std::string& value) {
  std::string n = name;
  for (char& c : n) {
    // A line break in the name would end the Cookie field early.
    if (c == '\r' || c == '\n') c = '-';
  }
  std::string v;
  for (unsigned char b : value) {
    if (ValidCookieValueByte(b)) v += static_cast<char>(b);
  }
  if (v.find(' ') != std::string::npos || v.find(',') != std::string::npos) v = "\"" + v + "\"";
  std::string pair = n + "=" + v;
  std::string existing = header.Get("Cookie");
  // Joins the pair to the existing value so the request carries one Cookie field, as in "a=1;
  // b=2".
  header.Set("Cookie", existing.empty() ? pair : existing + "; " + pair);
}

Request NewRequest(const Context& ctx, std::string method, const std::string& url, std::string body) {
  Request r;
  r.ctx = ctx;
  r.method = method.empty() ? "GET" : std::move(method);
  auto u = ParseURL(url);
  if (!u.ok()) {
    // Kept for Do to return, so callers need no check of their own here.
    r.build_error = u.status();
  } else {
    r.url = *u;
  }
  if (!body.empty()) {
    auto data = std::make_shared<const std::string>(std::move(body));
    r.content_length = static_cast<int64_t>(data->size());
    r.body = std::make_shared<StringReader>(*data);
    // Each call makes a new reader over the shared string, so a resend starts at the first byte
    // even after body was consumed.
    r.get_body = [data]() -> std::shared_ptr<Reader> { return std::make_shared<StringReader>(*data); };
  } else {
    r.content_length = 0;
    // Returns null rather than staying unset, since unset means the body cannot be replayed.
    r.get_body = []() -> std::shared_ptr<Reader> { return nullptr; };
  }
  return r;
}

absl::StatusOr<std::string> Response::ReadBody() {
  if (body == nullptr) return std::string();
  auto data = ReadAll(*body);
  // Closed before the read result is checked, so a failed read closes the body too. A close error
  // is dropped.
  absl::Status closed = body->Close();
  if (!data.ok()) return data.status();
  (void)closed;
  return data;
}

absl::StatusOr<TakenConn> Response::TakeConn() {
  if (!take_conn) return absl::FailedPreconditionError("http: the connection cannot be taken over");
  auto fn = std::move(take_conn);
  // A moved-from std::function has an unspecified state; clearing it makes a second call fail with
  // the error above.
  take_conn = nullptr;
  return fn();
}

}  // namespace rt::http
