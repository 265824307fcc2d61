// Proxies of the HTTP client: the standard environment variables and the
// one NO_PROXY rule.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/process.h"

namespace rt::http {
namespace {

// Whether ip lies in cidr ("10.0.0.0/8", "fd00::/8").
bool InCIDR(const std::string& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  int bits = 0;
  if (slash == std::string::npos || !absl::SimpleAtoi(cidr.substr(slash + 1), &bits)) return false;
  std::string net = cidr.substr(0, slash);
  unsigned char a[16], b[16];
  int len;
  // Address and network must be of one family: an IPv4 address is never compared with an IPv6
  // network. A host name fails both parses, so it lies in no range.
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

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  std::string h = absl::AsciiStrToLower(host);
  if (h == "localhost" || absl::EndsWith(h, ".localhost")) return true;
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool NoProxyExcludes(const std::string& no_proxy, const std::string& host, const std::string& port) {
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
    if (std::string sh, sp; net::SplitHostPort(e, &sh, &sp).ok()) {
      eh = sh;
      ep = sp;
    }
    // An entry with a port excludes only that port, so the caller must pass the scheme's default
    // when the URL names none; ProxyFromEnvironment does so.
    if (!ep.empty() && ep != port) continue;
    // Both *.example.com and .example.com match a.example.com but not example.com itself; a bare
    // example.com matches both. The dot added for the bare form keeps badexample.com from
    // matching.
    if (absl::StartsWith(eh, "*.")) eh = eh.substr(1);
    if (absl::StartsWith(eh, ".")) {
      if (absl::EndsWith(h, eh)) return true;  // subdomains only
      continue;
    }
    if (h == eh || absl::EndsWith(h, "." + eh)) return true;
  }
  return false;
}

namespace {

// A proxy variable: the upper-case name's value, or the lower-case name's
// when that is unset or empty.
std::string ProxyVariable(const std::string& upper, const std::string& lower) {
  std::optional<std::string> v = LookupEnv(upper);
  if (v.has_value() && !v->empty()) return *v;
  return LookupEnv(lower).value_or("");
}

}  // namespace

std::optional<std::string> ProxyFromEnvironment(const URL& u) {
  std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  // Loopback targets are reached directly whatever the variables say.
  if (IsLoopbackHost(host)) return std::nullopt;
  std::string proxy;
  if (u.scheme == "https") {
    proxy = ProxyVariable("HTTPS_PROXY", "https_proxy");
  } else if (u.scheme == "http") {
    proxy = ProxyVariable("HTTP_PROXY", "http_proxy");
  }
  // A scheme other than http or https leaves proxy empty and so connects directly.
  if (proxy.empty()) return std::nullopt;
  if (NoProxyExcludes(ProxyVariable("NO_PROXY", "no_proxy"), host, port)) return std::nullopt;
  return proxy;
}

absl::StatusOr<URL> ParseProxyURL(const std::string& text) {
  auto u = ParseURL(text);
  if (!u.ok() || u->host.empty()) u = ParseURL("http://" + text);
  if (!u.ok() || u->host.empty()) return absl::InvalidArgumentError(absl::StrCat("invalid proxy address ", Quote(text)));
  if (u->scheme != "http") {
    return absl::InvalidArgumentError(absl::StrCat("unsupported proxy scheme ", Quote(u->scheme)));
  }
  return *u;
}

std::string ProxyAddr(const URL& proxy) {
  return net::JoinHostPort(proxy.Hostname(), proxy.Port().empty() ? "80" : proxy.Port());
}

}  // namespace rt::http
