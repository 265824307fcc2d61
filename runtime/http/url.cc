#include "runtime/http/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "runtime/format.h"
#include "runtime/status.h"

namespace rt::http {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether c must be escaped in the given part of a URL.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (std::isalnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

std::string Escape(const std::string& s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

absl::StatusOr<std::string> Unescape(const std::string& s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string bad = s.substr(i, 3);
        return absl::InvalidArgumentError(absl::StrCat("invalid URL escape ", rt::Quote(bad)));
      }
      out += static_cast<char>(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Whether s is a valid encoding of a path: only characters that need no
// escaping, escapes, and the sub-delimiters the RFC allows in paths.
bool ValidEncoded(const std::string& s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']':
        continue;
      case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool HasCTL(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool ValidOptionalPort(const std::string& port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (size_t i = 1; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') return false;
  }
  return true;
}

// Splits "scheme:rest"; scheme empty when s has none.
absl::Status GetScheme(const std::string& s, std::string* scheme, std::string* rest) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return absl::InvalidArgumentError("missing protocol scheme");
      *scheme = absl::AsciiStrToLower(s.substr(0, i));
      *rest = s.substr(i + 1);
      return absl::OkStatus();
    }
    break;
  }
  scheme->clear();
  *rest = s;
  return absl::OkStatus();
}

absl::StatusOr<std::string> ParseHost(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string::npos) return absl::InvalidArgumentError("missing ']' in host");
    std::string port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return absl::InvalidArgumentError(absl::StrCat("invalid port ", rt::Quote(port), " after host"));
    }
    return Unescape(host, Mode::kHost);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    std::string port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return absl::InvalidArgumentError(absl::StrCat("invalid port ", rt::Quote(port), " after host"));
    }
  }
  return Unescape(host, Mode::kHost);
}

absl::Status ParseAuthority(const std::string& authority, URL* u) {
  size_t at = authority.rfind('@');
  std::string host_part = authority;
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    host_part = authority.substr(at + 1);
    for (unsigned char c : userinfo) {
      if (std::isalnum(c)) continue;
      if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) {
        return absl::InvalidArgumentError("invalid userinfo");
      }
    }
    size_t colon = userinfo.find(':');
    if (colon == std::string::npos) {
      RT_ASSIGN_OR_RETURN(u->user, Unescape(userinfo, Mode::kUserPassword));
    } else {
      RT_ASSIGN_OR_RETURN(std::string name, Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
      RT_ASSIGN_OR_RETURN(std::string pass, Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
      u->user = name + ":" + pass;
    }
  }
  RT_ASSIGN_OR_RETURN(u->host, ParseHost(host_part));
  return absl::OkStatus();
}

void SetPath(URL* u, const std::string& escaped) {
  auto p = Unescape(escaped, Mode::kPath);
  u->path = p.ok() ? *p : escaped;
  u->raw_path.clear();
  if (u->EscapedPath() != escaped) u->raw_path = escaped;
}

absl::StatusOr<URL> Parse(const std::string& raw, bool via_request) {
  if (HasCTL(raw)) return absl::InvalidArgumentError("invalid control character in URL");
  if (raw.empty() && via_request) return absl::InvalidArgumentError("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string rest;
  RT_RETURN_IF_ERROR(GetScheme(raw, &u.scheme, &rest));
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    u.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // An opaque form ("mailto:x"); kept as the path.
      u.path = rest;
      return u;
    }
    if (via_request) return absl::InvalidArgumentError("invalid URI for request");
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
      return absl::InvalidArgumentError("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !via_request) && rest.rfind("//", 0) == 0 && rest.rfind("///", 0) != 0) {
    std::string authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest.clear();
    }
    RT_RETURN_IF_ERROR(ParseAuthority(authority, &u));
  } else if (!u.scheme.empty() && rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);  // "file:///x": empty authority
  }
  auto p = Unescape(rest, Mode::kPath);
  if (!p.ok()) return p.status();
  SetPath(&u, rest);
  return u;
}

}  // namespace

std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second[0];
}
void Values::Set(const std::string& key, const std::string& value) { m_[key] = {value}; }
void Values::Add(const std::string& key, const std::string& value) { m_[key].push_back(value); }
void Values::Del(const std::string& key) { m_.erase(key); }
bool Values::Has(const std::string& key) const { return m_.count(key) > 0; }
const std::vector<std::string>* Values::All(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      absl::StrAppend(&out, ek, "=", QueryEscape(v));
    }
  }
  return out;
}

namespace {
absl::Status ParseQueryInto(const std::string& query, Values* v) {
  absl::Status first;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    if (pair.find(';') != std::string::npos) {
      if (first.ok()) first = absl::InvalidArgumentError("invalid semicolon separator in query");
      continue;
    }
    std::string key = pair, value;
    size_t eq = pair.find('=');
    if (eq != std::string::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = Unescape(key, Mode::kQueryComponent);
    if (!k.ok()) {
      if (first.ok()) first = k.status();
      continue;
    }
    auto val = Unescape(value, Mode::kQueryComponent);
    if (!val.ok()) {
      if (first.ok()) first = val.status();
      continue;
    }
    v->Add(*k, *val);
  }
  return first;
}
}  // namespace

absl::StatusOr<Values> ParseQuery(const std::string& query) {
  Values v;
  RT_RETURN_IF_ERROR(ParseQueryInto(query, &v));
  return v;
}

std::string URL::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return host.substr(1);
    return host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(host.substr(colon))) return host.substr(0, colon);
  return host;
}

std::string URL::Port() const {
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) return "";
  size_t close = host.rfind(']');
  if (close != std::string::npos && close > colon) return "";
  std::string port = host.substr(colon);
  if (!ValidOptionalPort(port)) return "";
  return port.substr(1);
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string result = EscapedPath();
  if (!scheme.empty() && !path.empty() && path[0] != '/' && host.empty()) {
    result = scheme + ":" + result;  // opaque form
  }
  if (result.empty()) result = "/";
  if (!raw_query.empty() || force_query) absl::StrAppend(&result, "?", raw_query);
  return result;
}

Values URL::Query() const {
  Values v;
  (void)ParseQueryInto(raw_query, &v);
  return v;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) absl::StrAppend(&out, scheme, ":");
  std::string ep = EscapedPath();
  bool opaque = !scheme.empty() && host.empty() && user.empty() && !path.empty() && path[0] != '/';
  if (opaque) {
    out += ep;
  } else {
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      if (!host.empty() || !path.empty() || !user.empty()) out += "//";
      if (!user.empty()) {
        size_t colon = user.find(':');
        if (colon == std::string::npos) {
          out += Escape(user, Mode::kUserPassword);
        } else {
          absl::StrAppend(&out, Escape(user.substr(0, colon), Mode::kUserPassword), ":",
                          Escape(user.substr(colon + 1), Mode::kUserPassword));
        }
        out += '@';
      }
      out += Escape(host, Mode::kHost);
    }
    if (!ep.empty() && ep[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      size_t colon = ep.find(':');
      size_t slash = ep.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out += "./";
    }
    out += ep;
  }
  if (!raw_query.empty() || force_query) absl::StrAppend(&out, "?", raw_query);
  if (!fragment.empty()) absl::StrAppend(&out, "#", Escape(fragment, Mode::kFragment));
  return out;
}

namespace {
std::string ResolvePath(const std::string& base, const std::string& ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = (i == std::string::npos ? std::string() : base.substr(0, i + 1)) + ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string elem;
  std::string remaining = full;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst = dst.substr(1);
  return dst;
}
}  // namespace

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  if (!ref.scheme.empty() && ref.host.empty() && ref.user.empty() && !ref.path.empty() && ref.path[0] != '/') {
    return u;  // an opaque reference ("mailto:x") stands as it is
  }
  if (!ref.scheme.empty() || !ref.host.empty() || !ref.user.empty()) {
    SetPath(&u, ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (ref.path.empty() && ref.raw_query.empty()) {
    u.raw_query = raw_query;
    if (ref.fragment.empty()) u.fragment = fragment;
  }
  u.host = host;
  u.user = user;
  SetPath(&u, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return u;
}

absl::StatusOr<URL> ParseURL(const std::string& s) {
  std::string raw = s, frag;
  size_t hash = s.find('#');
  if (hash != std::string::npos) {
    raw = s.substr(0, hash);
    frag = s.substr(hash + 1);
  }
  auto u = Parse(raw, false);
  if (!u.ok()) return rt::Prefix(absl::StrCat("parse ", rt::Quote(s)), u.status());
  if (!frag.empty()) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f.ok()) return rt::Prefix(absl::StrCat("parse ", rt::Quote(s)), f.status());
    u->fragment = *f;
  }
  return u;
}

absl::StatusOr<URL> ParseRequestURI(const std::string& s) {
  auto u = Parse(s, true);
  if (!u.ok()) return rt::Prefix(absl::StrCat("parse ", rt::Quote(s)), u.status());
  return u;
}

std::string QueryEscape(const std::string& s) { return Escape(s, Mode::kQueryComponent); }
absl::StatusOr<std::string> QueryUnescape(const std::string& s) { return Unescape(s, Mode::kQueryComponent); }
std::string PathEscape(const std::string& s) { return Escape(s, Mode::kPathSegment); }
absl::StatusOr<std::string> PathUnescape(const std::string& s) { return Unescape(s, Mode::kPathSegment); }

std::string StripURLQueries(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t a = text.find("http://", i), b = text.find("https://", i);
    size_t u = std::min(a, b);
    if (u == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    // The URL runs to the first blank, quote or bracket after it.
    size_t end = text.find_first_of(" \t\r\n\"'`<>()[]{}", u);
    if (end == std::string::npos) end = text.size();
    size_t q = text.find_first_of("?#", u);
    out.append(text, i, std::min(q, end) - i);
    i = end;
  }
  return out;
}

bool ValidHostName(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  size_t label = 0;
  for (char c : n) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

bool ValidHostPort(std::string_view hp) {
  std::string_view host = hp, port;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    in6_addr a6;
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) {
      return false;
    }
  } else {
    size_t colon = hp.find(':');
    if (colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
      if (port.empty()) return false;
    }
    // A dotted quad is a host name by these rules too; an address that is
    // not one (300.1.1.1) reads as a name and names nothing.
    if (!ValidHostName(host)) return false;
  }
  if (port.empty()) return true;
  if (port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace rt::http
