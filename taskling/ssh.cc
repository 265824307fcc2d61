// The SSH bridge: a raw stream to the machine's SSH server through the
// agent's "/connect-ssh".
#include "absl/strings/str_cat.h"
#include "runtime/http/client.h"
#include "runtime/http/head.h"
#include "runtime/status.h"
#include "taskling/client.h"
#include "taskling/internal.h"

namespace taskling {
namespace {

bool SafeHeaderValue(const std::string& v) { return v.find_first_of("\r\n", 0) == std::string::npos && v.find('\0') == std::string::npos; }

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
  rt::http::Header h;
  h.Set("Content-Length", "0");
  h.Set("X-Zu-Ssh-User", user);
  h.Set("X-Zu-Authorized-Key", authorized_key);
  std::string req = rt::http::RequestHead("POST", "/connect-ssh", "", h);
  if (absl::Status s = c->Write(req); !s.ok()) {
    c->Close().IgnoreError();
    return rt::Errorf("writing /connect-ssh HTTP request failed: %s", s.message());
  }
  auto resp = rt::http::ReadResponse(ctx, c, "POST");
  if (!resp.ok()) return rt::Errorf("reading /connect-ssh response: %s", resp.status().message());
  if ((*resp)->status_code == 101) {
    auto taken = (*resp)->TakeConn();
    if (!taken.ok()) return rt::Errorf("reading /connect-ssh response: %s", taken.status().message());
    taken->conn->SetDeadline(absl::InfiniteFuture()).IgnoreError();
    return taken->conn;
  }
  // The refusal's whole body (as much as arrives before an error).
  std::string body;
  char buf[4096];
  for (;;) {
    auto n = (*resp)->body->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
  }
  (*resp)->body->Close().IgnoreError();
  return rt::Errorf("unexpected /connect-ssh response: %s, %s", (*resp)->status, body);
}

}  // namespace taskling
