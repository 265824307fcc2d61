#include "cmd/taskling/reverse.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "cmd/taskling/serveutil.h"
#include "cmd/taskling/ssh.h"
#include "cmd/taskling/startup.h"
#include "platform/builderkey/builderkey.h"
#include "revdial/v2/revdial.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/http/server.h"
#include "runtime/http/url.h"
#include "settings/settings.h"

namespace taskling_agent {

namespace {

// The development master key is put together at run time from two pieces.
constexpr char kDevKeyHead[] = "zubuilde";  // 8 bytes
constexpr char kDevKeyTail[] = "rdev";      // 4 bytes

settings::Setting kDevMasterKey("builderkey.dev_master_key", absl::StrCat(kDevKeyHead, kDevKeyTail),
                                "builder master key of development coordinators (12 bytes)");
settings::Setting kDevCAFile("taskling.dev_coordinator_ca_file", "",
                             "PEM file of certificate authorities trusted, beside the system's, for "
                             "development coordinators");

constexpr absl::Duration kCoordDialTimeout = absl::Seconds(10);
constexpr absl::Duration kHandshakeTimeout = absl::Seconds(30);

std::string Getenv(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}


// The header block of an HTTP answer, read through br.
struct AnswerHead {
  int code = 0;
  std::string status;  // "412 Precondition Failed"
  std::vector<std::pair<std::string, std::string>> fields;
  std::string Get(const std::string& k) const {
    for (const auto& [n, v] : fields) {
      if (absl::EqualsIgnoreCase(n, k)) return v;
    }
    return "";
  }
};

absl::StatusOr<AnswerHead> ReadAnswerHead(rt::BufReader& br) {
  constexpr size_t kMaxLine = 64 << 10;
  bool eof = false;
  RT_ASSIGN_OR_RETURN(std::string line, br.ReadLine(&eof, kMaxLine));
  if (eof) return rt::UnexpectedEOFError();
  line = std::string(absl::StripTrailingAsciiWhitespace(line));
  std::vector<std::string> parts = absl::StrSplit(line, absl::MaxSplits(' ', 1));
  AnswerHead h;
  if (parts.size() < 2 || !absl::StartsWith(parts[0], "HTTP/") || parts[1].size() < 3 ||
      !absl::SimpleAtoi(parts[1].substr(0, 3), &h.code)) {
    return absl::InvalidArgumentError(absl::StrCat("malformed HTTP response ", rt::Quote(line)));
  }
  h.status = parts[1];
  for (int n = 0;; ++n) {
    if (n > 1000) return absl::InvalidArgumentError("too many header fields");
    RT_ASSIGN_OR_RETURN(std::string f, br.ReadLine(&eof, kMaxLine));
    if (eof) return rt::UnexpectedEOFError();
    f = std::string(absl::StripTrailingAsciiWhitespace(f));
    if (f.empty()) break;
    size_t colon = f.find(':');
    if (colon == std::string::npos) continue;
    h.fields.emplace_back(f.substr(0, colon), std::string(absl::StripAsciiWhitespace(f.substr(colon + 1))));
  }
  return h;
}

// The body of a refused registration, as far as it can be read (at most 1 MB).
std::string ReadAnswerBody(rt::BufReader& br, const AnswerHead& h) {
  constexpr int64_t kMax = 1 << 20;
  std::string body;
  char buf[4096];
  if (absl::EqualsIgnoreCase(h.Get("Transfer-Encoding"), "chunked")) {
    for (;;) {
      bool eof = false;
      auto line = br.ReadLine(&eof, 1024);
      if (!line.ok() || eof) break;
      int64_t n = 0;
      std::string sz(absl::StripAsciiWhitespace(line->substr(0, line->find(';'))));
      if (!absl::SimpleHexAtoi(sz, &n) || n <= 0 || static_cast<int64_t>(body.size()) + n > kMax) break;
      std::string chunk(n, '\0');
      if (!rt::ReadFull(br, chunk.data(), n).ok()) break;
      body += chunk;
      br.ReadLine(&eof, 16).IgnoreError();  // the CRLF after the chunk
    }
    return body;
  }
  int64_t left = kMax;
  if (int64_t cl; absl::SimpleAtoi(h.Get("Content-Length"), &cl) && cl >= 0) left = std::min(cl, kMax);
  while (left > 0) {
    auto n = br.Read(buf, std::min<int64_t>(sizeof buf, left));
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
    left -= *n;
  }
  return body;
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = absl::AsciiStrToLower(host);
  if (h == "localhost" || absl::EndsWith(h, ".localhost")) return true;
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Whether ip lies in cidr ("10.0.0.0/8", "fd00::/8").
bool InCIDR(const std::string& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  int bits = 0;
  if (slash == std::string::npos || !absl::SimpleAtoi(cidr.substr(slash + 1), &bits)) return false;
  std::string net = cidr.substr(0, slash);
  unsigned char a[16], b[16];
  int len;
  if (inet_pton(AF_INET, ip.c_str(), a) == 1 && inet_pton(AF_INET, net.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, ip.c_str(), a) == 1 && inet_pton(AF_INET6, net.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY's entries exclude host:port.
bool NoProxyMatches(const std::string& no_proxy, const std::string& host, const std::string& port) {
  std::string h = absl::AsciiStrToLower(host);
  for (absl::string_view raw : absl::StrSplit(no_proxy, ',')) {
    std::string e = absl::AsciiStrToLower(absl::StripAsciiWhitespace(raw));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (e.find('/') != std::string::npos) {
      if (InCIDR(h, e)) return true;
      continue;
    }
    std::string eh = e, ep;
    if (std::string sh, sp; rt::net::SplitHostPort(e, &sh, &sp).ok()) {
      eh = sh;
      ep = sp;
    }
    if (!ep.empty() && ep != port) continue;
    if (absl::StartsWith(eh, "*.")) eh = eh.substr(1);
    if (absl::StartsWith(eh, ".")) {
      if (absl::EndsWith(h, eh)) return true;  // subdomains only
      continue;
    }
    if (h == eh || absl::EndsWith(h, "." + eh)) return true;
  }
  return false;
}

}  // namespace

std::string ProdCoordinatorHost() {
  std::string h = settings::Get("coordinator_instance.prod_host");
  return h.empty() ? "farmer.zu.example" : h;
}

bool IsDevMode(const std::string& coordinator) { return !absl::StartsWith(coordinator, ProdCoordinatorHost()); }

std::string CoordinatorAddr(const std::string& coordinator) {
  return coordinator == ProdCoordinatorHost() ? coordinator + ":443" : coordinator;
}

std::string AdvertisedHostname(const std::string& flag) {
  if (!flag.empty()) return flag;
  std::string h = Getenv("HOSTNAME");
  if (!h.empty()) return h;
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  return "taskling";
}

std::string HomeDir() {
  std::string h = Getenv("HOME");
  if (!h.empty()) return h;
  return getuid() == 0 ? "/root" : "/";
}

std::string BuildKeyPath(const std::string& host_type) {
  std::string p = Getenv("ZU_BUILD_KEY_PATH");
  if (!p.empty()) return p;
  std::string home = HomeDir();
  return absl::StrCat(home, absl::EndsWith(home, "/") ? "" : "/", ".zubuildkey-", host_type);
}

std::string DevBuilderKey(const std::string& host_type) { return platform::builderkey::Key(kDevMasterKey.Get(), host_type); }

absl::StatusOr<std::string> KeyForMode(const std::string& host_type, bool dev_mode,
                                       const std::function<std::string(const std::string&)>& vmware_get_info) {
  if (dev_mode) return DevBuilderKey(host_type);
  if (Getenv("ZU_BUILDER_ENV") == "macstadium_vm") {
    std::string k = "guestinfo.key-" + host_type;
    std::string v = vmware_get_info ? vmware_get_info(k) : VMwareGetInfo(k);
    if (v.empty()) return absl::NotFoundError(absl::StrCat("no build key found for VMWare info-get key ", rt::Quote(k)));
    return v;
  }
  std::string path = BuildKeyPath(host_type);
  auto data = rt::ReadFile(path);
  if (ParseBool(Getenv("ZU_BUILD_KEY_DELETE_AFTER_READ"))) ::unlink(path.c_str());
  if (!data.ok()) {
    return absl::Status(data.status().code(),
                        absl::StrCat("cannot read key file ", rt::Quote(path), ": ", data.status().message()));
  }
  return std::string(absl::StripAsciiWhitespace(*data));
}

std::optional<std::string> HTTPSProxyFor(const std::string& addr) {
  std::string host = addr, port = "443";
  if (std::string h, p; rt::net::SplitHostPort(addr, &h, &p).ok()) {
    host = h;
    port = p;
  }
  if (IsLoopbackHost(host)) return std::nullopt;
  std::string proxy = Getenv("HTTPS_PROXY");
  if (proxy.empty()) proxy = Getenv("https_proxy");
  if (proxy.empty()) return std::nullopt;
  std::string no_proxy = Getenv("NO_PROXY");
  if (no_proxy.empty()) no_proxy = Getenv("no_proxy");
  if (NoProxyMatches(no_proxy, host, port)) return std::nullopt;
  return proxy;
}

absl::StatusOr<rt::net::ConnPtr> DialCoordinatorViaCONNECT(const rt::Context& ctx, const std::string& addr,
                                                          const std::string& proxy_url) {
  auto u = rt::http::ParseURL(proxy_url);
  if (!u.ok() || u->host.empty()) u = rt::http::ParseURL("http://" + proxy_url);
  if (!u.ok() || u->host.empty()) {
    return absl::InvalidArgumentError(absl::StrCat("invalid proxy address ", rt::Quote(proxy_url)));
  }
  const std::string proxy_host = u->Hostname();
  const std::string proxy_addr = rt::net::JoinHostPort(proxy_host, u->Port().empty() ? "80" : u->Port());
  rt::log::Printf("dialing proxy %s ...", rt::Quote(proxy_addr));
  auto c = rt::net::Dial(ctx, "tcp", proxy_addr);
  if (!c.ok()) {
    return absl::Status(c.status().code(),
                        absl::StrCat("dialing proxy ", rt::Quote(proxy_addr), " failed: ", c.status().message()));
  }
  rt::net::ConnPtr conn = *c;
  // The connect context also bounds the exchange with the proxy.
  rt::Registration reg = ctx.OnDone([conn] { conn->Close().IgnoreError(); });
  absl::Status ws = conn->Write(absl::StrCat("CONNECT ", addr, " HTTP/1.1\r\nHost: ", proxy_host, "\r\n\r\n"));
  rt::BufReader br(*conn, 4096);
  absl::StatusOr<AnswerHead> h = ws.ok() ? ReadAnswerHead(br) : absl::StatusOr<AnswerHead>(ws);
  reg.Reset();
  if (!h.ok()) {
    conn->Close().IgnoreError();
    absl::Status cause = ctx.Done() ? ctx.Err() : h.status();
    return absl::Status(cause.code(), absl::StrCat("reading HTTP response from CONNECT to ", addr, " via proxy ",
                                                   proxy_addr, " failed: ", cause.message()));
  }
  if (h->code != 200) {
    conn->Close().IgnoreError();
    return absl::UnavailableError(
        absl::StrCat("proxy error from ", proxy_addr, " while dialing ", addr, ": ", h->status));
  }
  if (br.Buffered() > 0) {
    conn->Close().IgnoreError();
    return absl::DataLossError(absl::StrCat("unexpected ", br.Buffered(), " bytes of buffered data from CONNECT proxy ",
                                            rt::Quote(proxy_addr)));
  }
  return conn;
}

absl::StatusOr<rt::net::ConnPtr> DialCoordinatorTCP(const rt::Context& ctx, const std::string& addr) {
  absl::StatusOr<rt::net::ConnPtr> c;
  {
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
  for (const char* f : {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt"}) {
    auto sys = rt::ReadFile(f);
    if (sys.ok()) {
      pem = *sys;
      break;
    }
  }
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  return pem + *extra;
}

std::string RoundTo10ms(absl::Duration d) {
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
  if (std::string h, p; rt::net::SplitHostPort(server_name, &h, &p).ok()) host = h;
  rt::tls::Config cfg;
  cfg.server_name = host;
  if (dev_mode) cfg.root_cas_pem = DevRootsPEM();
  rt::net::ConnPtr raw = *tcp;
  raw->SetDeadline(absl::Now() + kHandshakeTimeout).IgnoreError();
  auto [hctx, cancel] = rt::WithTimeout(rt::Background(), kHandshakeTimeout);
  auto tc = rt::tls::Client(hctx, raw, cfg);
  cancel();
  if (!tc.ok()) {
    raw->Close().IgnoreError();
    return absl::Status(tc.status().code(),
                        absl::StrCat("failed to handshake with coordinator: ", tc.status().message()));
  }
  raw->SetDeadline(absl::InfiniteFuture()).IgnoreError();
  return rt::net::ConnPtr(*tc);
}

absl::Status DialCoordinator(const ReverseOptions& o) {
  const bool dev_mode = IsDevMode(o.coordinator);
  const std::string hostname = AdvertisedHostname(o.hostname);
  auto key = KeyForMode(o.reverse_type, dev_mode, o.vmware_get_info);
  if (!key.ok()) rt::log::Fatalf("failed to find key for %s: %s", o.reverse_type, key.status().message());
  const std::string addr = CoordinatorAddr(o.coordinator);
  revdial::DialServerFunc dial = [addr, dev_mode](const rt::Context& ctx) {
    return DialCoordinatorTLS(ctx, addr, dev_mode);
  };
  RT_ASSIGN_OR_RETURN(rt::net::ConnPtr conn, dial(rt::Background()));

  rt::log::Print("Registering reverse mode with coordinator...");
  std::string req = absl::StrCat("GET /reverse HTTP/1.1\r\nHost: \r\nX-Zu-Host-Type: ", o.reverse_type,
                                 "\r\nX-Zu-Builder-Key: ", *key, "\r\nX-Zu-Builder-Hostname: ", hostname,
                                 "\r\nX-Zu-Builder-Version: ", kBuilderVersion, "\r\nX-Revdial-Version: 2\r\n\r\n");
  if (absl::Status s = conn->Write(req); !s.ok()) {
    conn->Close().IgnoreError();
    // A request that fits the 4096-byte write buffer fails only when flushed.
    return absl::Status(s.code(), absl::StrCat(req.size() > 4096 ? "coordinator /reverse request failed: "
                                                                 : "coordinator /reverse request flush failed: ",
                                               s.message()));
  }
  rt::BufReader br(*conn, 4096);
  auto head = ReadAnswerHead(br);
  if (!head.ok()) {
    conn->Close().IgnoreError();
    return absl::Status(head.status().code(),
                        absl::StrCat("coordinator /reverse response failed: ", head.status().message()));
  }
  if (head->code != 101) {
    std::string body = ReadAnswerBody(br, *head);
    conn->Close().IgnoreError();
    return absl::FailedPreconditionError(
        absl::StrCat("coordinator registration failed; want HTTP status 101; got ", head->status, ":\n\t", body));
  }
  rt::log::Print("Connected to coordinator; reverse dialing active");
  // Control lines that came with the answer stay in front of the rest.
  rt::net::ConnPtr control = rt::net::WithPrefix(conn, std::string(br.BufferedData()));
  auto ln = revdial::NewListener(control, dial);
  rt::http::Server srv(o.handler);
  absl::Status s = srv.Serve(ln->NetListener());
  if (ln->Closed()) return absl::OkStatus();
  return absl::UnavailableError(absl::StrCat("serving on the reverse connection ended: ", s.message()));
}

void InstallReverseMode() {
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
