/*
 * Parses Set-Cookie headers and their dates, keeps the resulting cookies in a jar, and builds the
 * Cookie header for a request URL. A header passes through ParseSetCookie, then SetCookies settles
 * its domain and path, then Store inserts, replaces or deletes. Reads take the opposite path:
 * CookieHeader joins what Cookies selects by domain, path, scheme and expiry. The cookie list is
 * shared state: Store and Cookies change it only while mu_ is held, and both drop expired entries
 * as they go.
 */
#include "runtime/http/cookiejar.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace rt::http {
namespace {

std::string Trim(absl::string_view s) { return std::string(absl::StripAsciiWhitespace(s)); }

// The 16-byte buffer fits the larger of the two binary forms, an IPv6 address; only the success of
// the conversion matters.
bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return absl::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == absl::string_view::npos;
}

// Date delimiters of RFC 6265 section 5.1.1.
bool IsDelimiter(unsigned char c) {
  // The colon (0x3A) falls between the ranges on purpose: "08:49:37" must survive as one token,
  // while "06-Nov-94" splits into three.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Reads 1..max digits at the start of tok; the rest must hold no digit.
bool LeadingDigits(const std::string& tok, size_t min, size_t max, int* out, size_t* used = nullptr) {
  size_t n = 0;
  int v = 0;
  while (n < tok.size() && n < max && absl::ascii_isdigit(static_cast<unsigned char>(tok[n]))) {
    v = v * 10 + (tok[n] - '0');
    ++n;
  }
  if (n < min) return false;
  // A caller that passes used takes over the check of what follows the digits; without it, a
  // further digit fails the token, so "1994" is not read as day 19.
  if (used != nullptr) {
    *used = n;
  } else if (n < tok.size() && absl::ascii_isdigit(static_cast<unsigned char>(tok[n]))) {
    return false;
  }
  *out = v;
  return true;
}

// Accepts one or two digits per field, so "8:49:37" works, and text after the seconds is allowed
// unless it starts with a digit. A failed call may already have written h or m; ParseCookieDate
// tolerates this because a later match overwrites all three and no match fails the date.
bool ParseTimeToken(const std::string& tok, int* h, int* m, int* s) {
  size_t pos = 0, used = 0;
  int* parts[] = {h, m, s};
  for (int i = 0; i < 3; ++i) {
    std::string rest = tok.substr(pos);
    if (!LeadingDigits(rest, 1, 2, parts[i], &used)) return false;
    pos += used;
    if (i < 2) {
      if (pos >= tok.size() || tok[pos] != ':') return false;
      ++pos;
    }
  }
  return pos >= tok.size() || !absl::ascii_isdigit(static_cast<unsigned char>(tok[pos]));
}

}  // namespace

// The cookie-date algorithm of RFC 6265 section 5.1.1; it reads the RFC 1123
// form as well as the RFC 850 and asctime forms servers still send.
bool ParseCookieDate(const std::string& text, absl::Time* out) {
  std::vector<std::string> tokens;
  std::string cur;
  for (unsigned char c : text) {
    if (IsDelimiter(c)) {
      if (!cur.empty()) tokens.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  if (!cur.empty()) tokens.push_back(cur);
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  // Each token goes to the first field still missing that accepts it, and unmatched ones such as
  // "Sun" or "GMT" are skipped. Time must be tried before day, or "08:49:37" would be taken as day
  // 8.
  for (const auto& tok : tokens) {
    if (!found_time && ParseTimeToken(tok, &hour, &minute, &second)) {
      found_time = true;
      continue;
    }
    if (!found_day && LeadingDigits(tok, 1, 2, &day)) {
      found_day = true;
      continue;
    }
    // Only the first three letters count, in either case, so "November" works as well as "nov".
    if (!found_month && tok.size() >= 3) {
      std::string prefix = absl::AsciiStrToLower(tok.substr(0, 3));
      bool hit = false;
      for (int i = 0; i < 12; ++i) {
        if (prefix == kMonths[i]) {
          month = i + 1;
          hit = true;
        }
      }
      if (hit) {
        found_month = true;
        continue;
      }
    }
    if (!found_year && LeadingDigits(tok, 2, 4, &year)) {
      found_year = true;
      continue;
    }
  }
  if (!found_time || !found_day || !found_month || !found_year) return false;
  // Two-digit years are widened around 70: 94 becomes 1994 and 69 becomes 2069. This must precede
  // the 1601 check below, which would reject them.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return false;
  absl::CivilSecond cs(year, month, day, hour, minute, second);
  // CivilSecond normalizes impossible dates instead of failing, so 30 Feb turns into a day in
  // March; comparing the fields again catches that.
  if (cs.day() != day || cs.month() != month) return false;
  *out = absl::FromCivil(cs, absl::UTCTimeZone());
  return true;
}

// Leaves out untouched unless the whole header is accepted. A bad name or value rejects the
// cookie, while unknown or malformed attributes are merely skipped. The now argument anchors
// Max-Age.
bool ParseSetCookie(const std::string& header, Cookie* out, absl::Time now) {
  std::vector<absl::string_view> parts = absl::StrSplit(absl::string_view(header), ';');
  if (parts.empty()) return false;
  std::string pair = std::string(parts[0]);
  // The first '=' separates name from value, so "a=b=c" gives name "a" and value "b=c".
  size_t eq = pair.find('=');
  if (eq == std::string::npos) return false;
  Cookie c;
  c.name = Trim(absl::string_view(pair).substr(0, eq));
  c.value = Trim(absl::string_view(pair).substr(eq + 1));
  if (c.name.empty()) return false;
  for (unsigned char ch : c.name) {
    if (!IsTokenChar(ch)) return false;
  }
  if (c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"') {
    c.value = c.value.substr(1, c.value.size() - 2);
  }
  for (unsigned char ch : c.value) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  c.domain.clear();
  c.path.clear();
  bool have_max_age = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string attr = Trim(parts[i]);
    if (attr.empty()) continue;
    std::string name = attr, value;
    size_t aeq = attr.find('=');
    if (aeq != std::string::npos) {
      name = Trim(absl::string_view(attr).substr(0, aeq));
      value = Trim(absl::string_view(attr).substr(aeq + 1));
    }
    name = absl::AsciiStrToLower(name);
    if (name == "expires") {
      absl::Time t;
      // Max-Age beats Expires in either order: a later Expires is skipped here, and an earlier one
      // is overwritten below.
      if (!have_max_age && ParseCookieDate(value, &t)) c.expires = t;
    } else if (name == "max-age") {
      // delta-seconds: an optional '-' then digits; anything else is ignored.
      std::string digits = value;
      if (!digits.empty() && digits[0] == '-') digits = digits.substr(1);
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char ch) {
            return absl::ascii_isdigit(ch);
          })) {
        continue;
      }
      int64_t secs = 0;
      if (value[0] == '-') {
        secs = -1;
      } else if (!absl::SimpleAtoi(value, &secs)) {
        secs = INT64_MAX;  // too large for 64 bits: as good as forever
      }
      have_max_age = true;
      if (secs <= 0) {
        // An expiry in the infinite past makes Store treat the cookie as a deletion.
        c.expires = absl::InfinitePast();
      } else if (secs > int64_t{1} << 40) {
        c.expires = absl::InfiniteFuture();
      } else {
        c.expires = now + absl::Seconds(secs);
      }
    } else if (name == "domain") {
      std::string d = value;
      // One leading dot is dropped, so ".Example.com" and "example.com" name the same domain.
      if (!d.empty() && d[0] == '.') d = d.substr(1);
      c.domain = absl::AsciiStrToLower(d);
    } else if (name == "path") {
      if (!value.empty() && value[0] == '/') c.path = value;
    } else if (name == "secure") {
      c.secure = true;
    } else if (name == "httponly") {
      c.http_only = true;
    }
  }
  c.host_only = c.domain.empty();
  *out = std::move(c);
  return true;
}

namespace {

bool DomainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && absl::EndsWith(host, domain) && host[host.size() - domain.size() - 1] == '.' &&
         !IsIP(host);
}

bool PathMatch(const std::string& request_path, const std::string& cookie_path) {
  if (request_path == cookie_path) return true;
  if (!absl::StartsWith(request_path, cookie_path)) return false;
  // The request path is longer than the cookie path here, so the index is in range. "/docs" covers
  // "/docs/a" but not "/docsets".
  return (!cookie_path.empty() && cookie_path.back() == '/') || request_path[cookie_path.size()] == '/';
}

// Cuts the last segment: "/a/b" gives "/a", and "/a" gives "/".
std::string DefaultPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/";
  size_t last = path.rfind('/');
  if (last == 0) return "/";
  return path.substr(0, last);
}

std::string RequestHost(const URL& u) { return absl::AsciiStrToLower(u.Hostname()); }

}  // namespace

namespace {

// Stores c (domain, path and host-only already decided) under the storage
// rules: an expired cookie removes its namesake; a replacement keeps the
// older creation time and place.
void Store(std::vector<Cookie>& cookies, Cookie c, absl::Time now) {
  // Cookies that expired meanwhile go first.
  cookies.erase(std::remove_if(cookies.begin(), cookies.end(), [&](const Cookie& k) { return k.expires <= now; }),
                cookies.end());
  // Name, domain and path together identify a cookie. The search must follow the erase above,
  // which invalidates iterators.
  auto it = std::find_if(cookies.begin(), cookies.end(), [&](const Cookie& k) {
    return k.name == c.name && k.domain == c.domain && k.path == c.path;
  });
  if (c.expires <= now) {
    if (it != cookies.end()) cookies.erase(it);
    return;
  }
  if (it != cookies.end()) {
    c.creation = it->creation;
    *it = std::move(c);
    return;
  }
  // A default absl::Time marks the creation time as unset; a value supplied through Add is kept.
  if (c.creation == absl::Time()) c.creation = now;
  cookies.push_back(std::move(c));
}

}  // namespace

void CookieJar::SetCookies(const URL& u, const std::vector<std::string>& set_cookie_headers) {
  std::string host = RequestHost(u);
  absl::Time now = clock_->Now();
  absl::MutexLock lock(&mu_);
  for (const auto& h : set_cookie_headers) {
    Cookie c;
    if (!ParseSetCookie(h, &c, now)) continue;
    if (!c.domain.empty()) {
      // A server may name its own host or a parent domain. A cookie for any other domain is
      // dropped, and an IP host must be repeated exactly.
      if (IsIP(host) ? host != c.domain : !DomainMatch(host, c.domain)) continue;
      c.host_only = false;
    } else {
      c.host_only = true;
      // A host-only cookie records the request host as its domain, which Cookies later compares
      // for equality.
      c.domain = host;
    }
    if (host.empty()) continue;
    if (c.path.empty() || c.path[0] != '/') c.path = DefaultPath(u.path);
    // Clearing the time lets Store stamp now, or carry over the time of the cookie being replaced.
    c.creation = absl::Time();
    Store(cookies_, std::move(c), now);
  }
}

// Applies the same domain normalization as Set-Cookie parsing, but there is no URL to check
// against: host_only stays as the caller set it, and a path not starting with '/' becomes "/".
void CookieJar::Add(Cookie c) {
  c.domain = absl::AsciiStrToLower(c.domain);
  if (!c.domain.empty() && c.domain[0] == '.') c.domain = c.domain.substr(1);
  if (c.path.empty() || c.path[0] != '/') c.path.assign(1, '/');
  absl::MutexLock lock(&mu_);
  Store(cookies_, std::move(c), clock_->Now());
}

// Although const, this purges expired cookies from the jar, so it needs the lock like a write. It
// returns copies, which lets the sort run after the lock is released.
std::vector<Cookie> CookieJar::Cookies(const URL& u) const {
  std::string host = RequestHost(u);
  std::string path = u.path.empty() ? "/" : u.path;
  bool https = absl::AsciiStrToLower(u.scheme) == "https";
  absl::Time now = clock_->Now();
  std::vector<Cookie> out;
  {
    absl::MutexLock lock(&mu_);
    cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(), [&](const Cookie& k) { return k.expires <= now; }),
                   cookies_.end());
    for (const auto& c : cookies_) {
      if (c.domain.empty()) continue;
      // A host-only cookie needs the exact host; others also match subdomains.
      if (c.host_only ? host != c.domain : !DomainMatch(host, c.domain)) continue;
      if (!PathMatch(path, c.path)) continue;
      if (c.secure && !https) continue;
      out.push_back(c);
    }
  }
  // Longer paths come first, then older cookies. Cookies from one SetCookies call can share a
  // creation time, and the stable sort then keeps their jar order.
  std::stable_sort(out.begin(), out.end(), [](const Cookie& a, const Cookie& b) {
    if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
    return a.creation < b.creation;
  });
  return out;
}

// Gives "a=1; b=2" for two matches and an empty string for none.
std::string CookieJar::CookieHeader(const URL& u) const {
  std::string out;
  for (const auto& c : Cookies(u)) {
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

}  // namespace rt::http
