// URLs, query values and escaping.
#ifndef ZU_RUNTIME_HTTP_URL_H_
#define ZU_RUNTIME_HTTP_URL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace rt::http {

// Query values: each key holds its values in order. Encode() sorts by key.
class Values {
 public:
  std::string Get(const std::string& key) const;  // first value or ""
  void Set(const std::string& key, const std::string& value);
  void Add(const std::string& key, const std::string& value);
  void Del(const std::string& key);
  bool Has(const std::string& key) const;
  const std::vector<std::string>* All(const std::string& key) const;
  std::string Encode() const;  // "a=1&b=x+y" with keys sorted
  bool empty() const { return m_.empty(); }
  const std::map<std::string, std::vector<std::string>>& map() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// Parses "a=1&b=2"; bad escapes are an error (values parsed so far are kept).
absl::StatusOr<Values> ParseQuery(const std::string& query);

struct URL {
  std::string scheme;     // "http", "https"; empty for a path-only URL
  std::string user;       // userinfo, decoded ("user:pass" form kept as is)
  std::string host;       // "host" or "host:port"
  std::string path;       // decoded path
  std::string raw_path;   // encoded path when it differs from the default encoding
  std::string raw_query;  // without '?'
  // A '?' is written even with an empty query (set by the caller; parsing
  // leaves it off, so "/a?" goes out as "/a").
  bool force_query = false;
  std::string fragment;

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // "" when absent
  std::string EscapedPath() const;
  // Path and query as sent on the request line ("/a/b?x=1"; "/" when empty).
  std::string RequestURI() const;
  Values Query() const;  // bad escapes are dropped
  std::string String() const;
  // Resolves ref against this URL (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
};

absl::StatusOr<URL> ParseURL(const std::string& s);
// Parses a request target ("/path?q", "*", or an absolute URL).
absl::StatusOr<URL> ParseRequestURI(const std::string& s);

// Whether name is a DNS host name: labels of letters (either case), digits
// and '-', 1 to 63 bytes each, between single dots; at most 253 bytes, no
// trailing dot.
bool ValidHostName(std::string_view name);
// Whether hostport is what a Host header may carry: a host name, an IPv4
// address or a bracketed IPv6 address, then optionally ":" and a port from
// 1 to 65535 in at most 5 digits.
bool ValidHostPort(std::string_view hostport);

std::string QueryEscape(const std::string& s);    // spaces as '+'
absl::StatusOr<std::string> QueryUnescape(const std::string& s);
std::string PathEscape(const std::string& s);     // one path segment: '/' escaped too
absl::StatusOr<std::string> PathUnescape(const std::string& s);

// text with the query (and fragment) of every http:// or https:// URL in it
// removed, for error texts and log lines: queries may carry keys.
std::string StripURLQueries(const std::string& text);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_URL_H_
