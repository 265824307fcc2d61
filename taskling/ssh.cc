// The SSH bridge: a raw stream to the machine's SSH server through the
// agent's "/connect-ssh".
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "runtime/status.h"
#include "taskling/client.h"
#include "taskling/internal.h"

namespace taskling {
namespace {

bool SafeHeaderValue(const std::string& v) { return v.find_first_of("\r\n", 0) == std::string::npos && v.find('\0') == std::string::npos; }

// A Conn that reads what follows the answer's head first.
absl::StatusOr<rt::net::ConnPtr> AsStream(rt::net::ConnPtr c, std::string rest) {
  if (rest.empty()) return c;
  return rt::net::WithPrefix(std::move(c), std::move(rest));
}

}  // namespace

absl::StatusOr<rt::net::ConnPtr> Client::ConnectSSH(const std::string& user, const std::string& authorized_key) {
  // The values travel as header fields; a line break would let them add
  // fields or requests of their own.
  if (!SafeHeaderValue(user) || !SafeHeaderValue(authorized_key)) {
    return absl::InvalidArgumentError("connect-ssh: user or key holds a line break");
  }
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), internal::GetTiming().ssh_dial);
  struct CancelOnExit {
    rt::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  absl::StatusOr<rt::net::ConnPtr> dialed =
      dialer_ ? dialer_(ctx) : rt::net::Dial(ctx, "tcp", ip_port_);
  if (!dialed.ok()) {
    return rt::Errorf("error dialing HTTP connection before SSH upgrade: %s", dialed.status().message());
  }
  rt::net::ConnPtr c = *dialed;
  if (auto dl = ctx.Deadline()) c->SetDeadline(*dl).IgnoreError();
  std::string req = absl::StrCat("POST /connect-ssh HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n",
                                 "X-Zu-Ssh-User: ", user, "\r\nX-Zu-Authorized-Key: ", authorized_key, "\r\n\r\n");
  if (absl::Status s = c->Write(req); !s.ok()) {
    c->Close().IgnoreError();
    return rt::Errorf("writing /connect-ssh HTTP request failed: %s", s.message());
  }
  // The answer's head, read through a buffer of 4096 bytes.
  constexpr size_t kBuf = 4096;
  std::string buf;
  size_t head_end = std::string::npos;
  char tmp[kBuf];
  while (head_end == std::string::npos) {
    if (buf.size() >= kBuf) {
      c->Close().IgnoreError();
      return rt::Errorf("reading /connect-ssh response: %s", "response head too long");
    }
    auto n = c->Read(tmp, kBuf - buf.size());
    if (!n.ok() || *n == 0) {
      c->Close().IgnoreError();
      return rt::Errorf("reading /connect-ssh response: %s", n.ok() ? "unexpected EOF" : n.status().message());
    }
    buf.append(tmp, *n);
    head_end = buf.find("\r\n\r\n");
  }
  std::string head = buf.substr(0, head_end);
  std::string rest = buf.substr(head_end + 4);
  std::vector<std::string> lines = absl::StrSplit(head, "\r\n");
  // "HTTP/1.1 101 Switching Protocols"
  std::vector<std::string> sl = absl::StrSplit(lines[0], absl::MaxSplits(' ', 1));
  int code = 0;
  if (sl.size() < 2 || !absl::StartsWith(sl[0], "HTTP/") ||
      !absl::SimpleAtoi(sl[1].substr(0, sl[1].find(' ')), &code)) {
    c->Close().IgnoreError();
    return rt::Errorf("reading /connect-ssh response: malformed HTTP response %s", lines[0]);
  }
  std::string status_line = sl[1];
  if (code == 101) {
    c->SetDeadline(absl::InfiniteFuture()).IgnoreError();
    return AsStream(std::move(c), std::move(rest));
  }
  int64_t length = -1;
  bool chunked = false;
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string k = absl::AsciiStrToLower(absl::StripAsciiWhitespace(lines[i].substr(0, colon)));
    std::string v(absl::StripAsciiWhitespace(lines[i].substr(colon + 1)));
    if (k == "content-length") absl::SimpleAtoi(v, &length);
    if (k == "transfer-encoding" && absl::StrContains(absl::AsciiStrToLower(v), "chunked")) chunked = true;
  }
  // The refusal's body (at most 64 KiB of it is kept).
  std::string body = rest;
  constexpr size_t kMaxBody = 64 << 10;
  while ((length < 0 || static_cast<int64_t>(body.size()) < length) && body.size() < kMaxBody) {
    if (chunked && (absl::StartsWith(body, "0\r\n\r\n") || absl::StrContains(body, "\r\n0\r\n\r\n"))) break;
    auto n = c->Read(tmp, sizeof tmp);
    if (!n.ok() || *n == 0) break;
    body.append(tmp, *n);
  }
  if (length >= 0 && static_cast<int64_t>(body.size()) > length) body.resize(length);
  if (chunked) {
    std::string decoded;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t le = body.find("\r\n", pos);
      if (le == std::string::npos) break;
      unsigned long n = std::strtoul(body.substr(pos, le - pos).c_str(), nullptr, 16);
      if (n == 0) break;
      decoded += body.substr(le + 2, n);
      pos = le + 2 + n + 2;
    }
    body = decoded;
  }
  c->Close().IgnoreError();
  return rt::Errorf("unexpected /connect-ssh response: %s, %s", status_line, body);
}

}  // namespace taskling
