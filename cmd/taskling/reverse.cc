/*
 * Connects the agent to the coordinator and then serves the agent's routes back over that link.
 * DialCoordinator finds the build key, dials, sends the registration request and, after a 101
 * answer, runs an HTTP server on a revdial listener. One dial closure makes the first connection
 * and is handed to the listener for later ones; it goes through DialCoordinatorTLS to a direct TCP
 * attempt and, if that fails, a CONNECT tunnel. Whether the coordinator is production or
 * development is settled once from its name and decides both the key source and the trusted roots.
 * InstallReverseMode hooks this into start-up.
 */
#include "cmd/taskling/reverse.h"

#include <openssl/x509.h>
#include <unistd.h>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "cmd/taskling/serveutil.h"
#include "cmd/taskling/ssh.h"
#include "cmd/taskling/startup.h"
#include "coordinator_instance.h"
#include "platform/builderkey/builderkey.h"
#include "revdial/v2/revdial.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/http/client.h"
#include "runtime/http/head.h"
#include "runtime/http/server.h"
#include "runtime/http/url.h"
#include "settings/settings.h"

namespace taskling_agent {

namespace {

settings::Setting kDevCAFile("taskling.dev_coordinator_ca_file", "",
                             "PEM file of certificate authorities trusted, beside the system's, for "
                             "development coordinators");

constexpr absl::Duration kCoordDialTimeout = absl::Seconds(10);
constexpr absl::Duration kHandshakeTimeout = absl::Seconds(30);

// The whole body of an answer, as much of it as arrives before an error.
std::string ReadWholeBody(rt::Reader& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

std::string ProdCoordinatorHost() { return zuinfra::ProdCoordinatorHost(); }

// A prefix test, so the production host followed by a port still counts as production and does not
// get the development key.
bool IsDevMode(const std::string& coordinator) { return !absl::StartsWith(coordinator, ProdCoordinatorHost()); }

std::string CoordinatorAddr(const std::string& coordinator) {
  // The production host carries its port when that is not 443.
  if (coordinator != ProdCoordinatorHost()) return coordinator;
  auto addr = zuinfra::CoordinatorInstance::Prod().TLSHostPort();
  return addr.ok() ? *addr : coordinator + ":443";
}

std::string AdvertisedHostname(const std::string& flag) {
  if (!flag.empty()) return flag;
  std::string h = rt::Getenv("HOSTNAME");
  if (!h.empty()) return h;
  // Zeroed, with one byte held back from gethostname, so that a name cut to fit still ends in a
  // NUL.
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  return "taskling";
}

std::string HomeDir() {
  std::string h = rt::Getenv("HOME");
  if (!h.empty()) return h;
  return getuid() == 0 ? "/root" : "/";
}

std::string BuildKeyPath(const std::string& host_type) {
  std::string p = rt::Getenv("ZU_BUILD_KEY_PATH");
  if (!p.empty()) return p;
  std::string home = HomeDir();
  // HomeDir can be "/", which gives "/.zubuildkey-x" for type x; "/root" gets the missing slash
  // and gives "/root/.zubuildkey-x".
  return absl::StrCat(home, absl::EndsWith(home, "/") ? "" : "/", ".zubuildkey-", host_type);
}

std::string DevBuilderKey(const std::string& host_type) { return platform::builderkey::Key(platform::builderkey::DevMasterKey(), host_type); }

// The mode picks one source and there is no falling through: a missing guest-info value or key
// file is an error, not a reason to try another. Development mode is tested first, so it ignores
// the variables read below.
absl::StatusOr<std::string> KeyForMode(const std::string& host_type, bool dev_mode,
                                       const std::function<std::string(const std::string&)>& vmware_get_info) {
  if (dev_mode) return DevBuilderKey(host_type);
  if (rt::Getenv("ZU_BUILDER_ENV") == "macstadium_vm") {
    std::string k = "guestinfo.key-" + host_type;
    std::string v = vmware_get_info ? vmware_get_info(k) : VMwareGetInfo(k);
    if (v.empty()) return absl::NotFoundError(absl::StrCat("no build key found for VMWare info-get key ", rt::Quote(k)));
    return v;
  }
  std::string path = BuildKeyPath(host_type);
  auto data = rt::ReadFile(path);
  // Comes after the read, while data already holds the contents. Once the file is gone a second
  // call would fail, so the key has to be fetched once and kept, as DialCoordinator does before it
  // dials.
  if (ParseBool(rt::Getenv("ZU_BUILD_KEY_DELETE_AFTER_READ"))) ::unlink(path.c_str());
  if (!data.ok()) {
    return absl::Status(data.status().code(),
                        absl::StrCat("cannot read key file ", rt::Quote(path), ": ", data.status().message()));
  }
  // A newline at the end of the file would otherwise become part of the X-Zu-Builder-Key header.
  return std::string(absl::StripAsciiWhitespace(*data));
}

std::optional<std::string> HTTPSProxyFor(const std::string& addr) {
  auto u = rt::http::ParseURL("https://" + addr);
  if (!u.ok()) return std::nullopt;
  return rt::http::ProxyFromEnvironment(*u);
}

absl::StatusOr<rt::net::ConnPtr> DialCoordinatorViaCONNECT(const rt::Context& ctx, const std::string& addr,
                                                          const std::string& proxy_url) {
  RT_ASSIGN_OR_RETURN(rt::http::URL u, rt::http::ParseProxyURL(proxy_url));
  const std::string proxy_host = u.Hostname();
  const std::string proxy_addr = rt::http::ProxyAddr(u);
  rt::log::Printf("dialing proxy %s ...", rt::Quote(proxy_addr));
  auto c = rt::net::Dial(ctx, "tcp", proxy_addr);
  if (!c.ok()) {
    return absl::Status(c.status().code(),
                        absl::StrCat("dialing proxy ", rt::Quote(proxy_addr), " failed: ", c.status().message()));
  }
  // The Host field names the proxy; the connect context also bounds the
  // exchange with it.
  auto resp = rt::http::Connect(ctx, *c, addr, proxy_host);
  if (!resp.ok()) {
    // When the context has ended, its error is reported in place of the failed read, which is then
    // just a symptom.
    absl::Status cause = ctx.Done() ? ctx.Err() : resp.status();
    return absl::Status(cause.code(), absl::StrCat("reading HTTP response from CONNECT to ", addr, " via proxy ",
                                                   proxy_addr, " failed: ", cause.message()));
  }
  if ((*resp)->status_code != 200) {
    return absl::UnavailableError(
        absl::StrCat("proxy error from ", proxy_addr, " while dialing ", addr, ": ", (*resp)->status));
  }
  RT_ASSIGN_OR_RETURN(rt::http::TakenConn tunnel, (*resp)->TakeConn());
  // TLS begins with the client's message, so nothing should come through the tunnel yet; early
  // bytes end the dial, and the connection is closed here.
  if (tunnel.buffered > 0) {
    tunnel.conn->Close().IgnoreError();
    return absl::DataLossError(absl::StrCat("unexpected ", tunnel.buffered,
                                            " bytes of buffered data from CONNECT proxy ", rt::Quote(proxy_addr)));
  }
  return tunnel.conn;
}

absl::StatusOr<rt::net::ConnPtr> DialCoordinatorTCP(const rt::Context& ctx, const std::string& addr) {
  absl::StatusOr<rt::net::ConnPtr> c;
  {
    // The 10 s limit covers just the direct attempt. The tunnel below runs under ctx itself, so a
    // timeout here does not cancel it.
    auto [dctx, cancel] = rt::WithTimeout(ctx, kCoordDialTimeout);
    c = rt::net::Dial(dctx, "tcp", addr);
    cancel();
  }
  if (c.ok()) return c;
  if (auto proxy = HTTPSProxyFor(addr)) return DialCoordinatorViaCONNECT(ctx, addr, *proxy);
  return c.status();
}

namespace {

// The system's roots together with the development CAs, or "" (the system's
// roots alone) when none are configured.
std::string DevRootsPEM() {
  std::string file = kDevCAFile.Get();
  if (file.empty()) return "";
  auto extra = rt::ReadFile(file);
  if (!extra.ok()) {
    rt::log::Printf("reading development CA file %s: %s", rt::Quote(file), extra.status().message());
    return "";
  }
  std::string pem;
  // The first file that can be read supplies the system's roots; if neither can, the result holds
  // the development CAs alone.
  for (const char* f : {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt"}) {
    auto sys = rt::ReadFile(f);
    if (sys.ok()) {
      pem = *sys;
      break;
    }
  }
  // Keeps the last END line and the next BEGIN line of the PEM text apart when the system's file
  // lacks a final newline.
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  return pem + *extra;
}

std::string RoundTo10ms(absl::Duration d) {
  // Adds half a step and cuts down: 1234 ms becomes 1239, then 1230 ms; 1235 ms becomes 1240 ms.
  return rt::FormatDuration(absl::Trunc(d + absl::Milliseconds(5), absl::Milliseconds(10)));
}

}  // namespace

absl::StatusOr<rt::net::ConnPtr> DialCoordinatorTLS(const rt::Context& ctx, const std::string& addr,
                                                   bool dev_mode) {
  rt::log::Printf("Dialing coordinator %s ...", addr);
  absl::Time t0 = absl::Now();
  auto tcp = DialCoordinatorTCP(ctx, addr);
  if (!tcp.ok()) {
    rt::log::Printf("taskling: reverse dial coordinator (%s) error after %s: %s", rt::Quote(addr),
                    RoundTo10ms(absl::Now() - t0), tcp.status().message());
    return tcp.status();
  }
  rt::log::Printf("Dialed coordinator %s.", addr);
  std::string server_name(absl::StripSuffix(addr, ":443"));
  rt::log::Printf("Doing TLS handshake with coordinator (verifying hostname %s)...", rt::Quote(server_name));
  std::string host = server_name;
  // Certificates name hosts, not ports: "localhost:8443" is verified as "localhost". A bare host
  // does not split and is used as it stands.
  if (std::string h, p; rt::net::SplitHostPort(server_name, &h, &p).ok()) host = h;
  rt::tls::Config cfg;
  cfg.server_name = host;
  if (dev_mode) cfg.root_cas_pem = DevRootsPEM();
  rt::net::ConnPtr raw = *tcp;
  raw->SetDeadline(absl::Now() + kHandshakeTimeout).IgnoreError();
  // Derived from Background, so the handshake has its own 30 s whatever remains of ctx, which
  // bounds the TCP or tunnel step.
  auto [hctx, cancel] = rt::WithTimeout(rt::Background(), kHandshakeTimeout);
  auto tc = rt::tls::Client(hctx, raw, cfg);
  cancel();
  if (!tc.ok()) {
    raw->Close().IgnoreError();
    return absl::Status(tc.status().code(),
                        absl::StrCat("failed to handshake with coordinator: ", tc.status().message()));
  }
  // Without this the connection would start failing 30 s after the handshake began, though it has
  // to last as long as the registration.
  raw->SetDeadline(absl::InfiniteFuture()).IgnoreError();
  return rt::net::ConnPtr(*tc);
}

absl::Status DialCoordinator(const ReverseOptions& o) {
  const bool dev_mode = IsDevMode(o.coordinator);
  const std::string hostname = AdvertisedHostname(o.hostname);
  auto key = KeyForMode(o.reverse_type, dev_mode, o.vmware_get_info);
  if (!key.ok()) rt::log::Fatalf("failed to find key for %s: %s", o.reverse_type, key.status().message());
  const std::string addr = CoordinatorAddr(o.coordinator);
  // The listener keeps this for later connections, so it holds copies of the address and mode and
  // does not depend on o.
  revdial::DialServerFunc dial = [addr, dev_mode](const rt::Context& ctx) {
    return DialCoordinatorTLS(ctx, addr, dev_mode);
  };
  RT_ASSIGN_OR_RETURN(rt::net::ConnPtr conn, dial(rt::Background()));

  rt::log::Print("Registering reverse mode with coordinator...");
  rt::http::Header h;
  h.Set("X-Zu-Host-Type", o.reverse_type);
  h.Set("X-Zu-Builder-Key", *key);
  h.Set("X-Zu-Builder-Hostname", hostname);
  h.Set("X-Zu-Builder-Version", kBuilderVersion);
  h.Set("X-Revdial-Version", "2");
  std::string req = rt::http::RequestHead("GET", "/reverse", "", h);
  if (absl::Status s = conn->Write(req); !s.ok()) {
    conn->Close().IgnoreError();
    // A request that fits the 4096-byte write buffer fails only when flushed.
    return absl::Status(s.code(), absl::StrCat(req.size() > 4096 ? "coordinator /reverse request failed: "
                                                                 : "coordinator /reverse request flush failed: ",
                                               s.message()));
  }
  auto resp = rt::http::ReadResponse(rt::Background(), conn, "GET");
  if (!resp.ok()) {
    return absl::Status(resp.status().code(),
                        absl::StrCat("coordinator /reverse response failed: ", resp.status().message()));
  }
  // Without a 101 the exchange is still plain HTTP, so the body is read as text and goes into the
  // error with the status.
  if ((*resp)->status_code != 101) {
    std::string body = ReadWholeBody(*(*resp)->body);
    return absl::FailedPreconditionError(absl::StrCat(
        "coordinator registration failed; want HTTP status 101; got ", (*resp)->status, ":\n\t", body));
  }
  rt::log::Print("Connected to coordinator; reverse dialing active");
  // Control lines that came with the answer stay in front of the rest.
  auto taken = (*resp)->TakeConn();
  if (!taken.ok()) return rt::Prefix("coordinator /reverse response failed", taken.status());
  rt::net::ConnPtr control = taken->conn;
  auto ln = revdial::NewListener(control, dial);
  rt::http::Server srv(o.handler);
  // Roles turn round here: the agent dialed out, yet it is the server, and requests arrive on
  // connections the listener opened through dial. Serve blocks until that ends.
  absl::Status s = srv.Serve(ln->NetListener());
  // A closed listener means the registered connection ended, the normal way out; other endings of
  // Serve are reported as errors.
  if (ln->Closed()) return absl::OkStatus();
  return absl::UnavailableError(absl::StrCat("serving on the reverse connection ended: ", s.message()));
}

void InstallReverseMode() {
  // Stores the callback without dialing; main installs it before calling Main, so that start-up
  // finds it in place.
  SetReverseDialer([](Process& p, std::shared_ptr<Agent> agent) -> absl::Status {
    ReverseOptions o;
    o.coordinator = p.coordinator;
    o.reverse_type = p.reverse_type;
    o.hostname = p.hostname;
    o.handler = WithSSHBridge(agent->Handler(), p.password);
    // The agent lives as long as the process; the handler refers to it.
    static std::shared_ptr<Agent>* keep = new std::shared_ptr<Agent>(agent);
    (void)keep;
    return DialCoordinator(o);
  });
}

}  // namespace taskling_agent
