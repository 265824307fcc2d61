// ServeMux: exact and subtree patterns, optionally qualified by host.
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "runtime/http/http.h"
#include "runtime/log.h"

namespace rt::http {
namespace {

std::string StripHostPort(const std::string& h) {
  // IPv6 literals keep their brackets' content; a plain "host:port" loses the port.
  if (h.find(':') == std::string::npos) return h;
  std::string host, port;
  if (net::SplitHostPort(h, &host, &port).ok()) return host;
  return h;
}

// Uses the kept segments as a stack: empty and "." segments are dropped, and ".." pops one, or
// does nothing at the root. "/a/../exact" gives "/exact" and "/.." gives "/". A trailing slash is
// lost here.
std::string CleanSlashPath(const std::string& p) {
  std::vector<std::string> parts;
  for (absl::string_view seg : absl::StrSplit(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(seg);
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string q = p[0] == '/' ? p : "/" + p;
  std::string np = CleanSlashPath(q);
  // Puts the trailing slash back, since it decides between an exact and a subtree match:
  // "/tree/./x/" becomes "/tree/x/". The root already ends in one.
  if (q.back() == '/' && np != "/") np += "/";
  return np;
}

namespace {

Handler RedirectTo(std::string url) {
  return [url](ResponseWriter& w, Request& r) { Redirect(w, r, url, 301); };
}

std::string WithQuery(const std::string& path, const std::string& raw_query) {
  URL u;
  u.path = path;
  u.raw_query = raw_query;
  return u.String();
}

}  // namespace

// A bad registration is logged and dropped, leaving the earlier entries as they were. Refusing
// empty patterns also matters to Find, which reads the first and last character of each pattern.
void ServeMux::Handle(const std::string& pattern, Handler h) {
  if (pattern.empty()) {
    rt::log::Printf("http: invalid pattern \"\"; ignored");
    return;
  }
  if (!h) {
    rt::log::Printf("http: nil handler for pattern %s; ignored", pattern);
    return;
  }
  for (const auto& e : entries_) {
    if (e.pattern == pattern) {
      rt::log::Printf("http: multiple registrations for %s; the first is kept", pattern);
      return;
    }
  }
  entries_.push_back({pattern, std::move(h)});
}

std::pair<Handler, std::string> ServeMux::Find(const Request& r) const {
  auto exact = [&](const std::string& key) -> const Entry* {
    for (const auto& e : entries_) {
      if (e.pattern == key) return &e;
    }
    return nullptr;
  };
  // Exact match first, then the longest subtree pattern that prefixes key.
  auto match = [&](const std::string& key) -> const Entry* {
    if (const Entry* e = exact(key)) return e;
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
      if (e.pattern.back() != '/') continue;
      if (!absl::StartsWith(key, e.pattern)) continue;
      if (!best || e.pattern.size() > best->pattern.size()) best = &e;
    }
    return best;
  };
  // Without any host pattern the lookup by host and path is skipped.
  bool hosts = false;
  for (const auto& e : entries_) hosts = hosts || e.pattern[0] != '/';
  auto handler = [&](const std::string& host, const std::string& path) -> std::pair<Handler, std::string> {
    const Entry* e = nullptr;
    // A host match of any length beats a plain one: with "host.example/" and "/exact" registered,
    // "/exact" on host.example goes to "host.example/".
    if (hosts) e = match(host + path);
    if (!e) e = match(path);
    if (!e) return {NotFoundHandler(), ""};
    return {e->h, e->pattern};
  };
  // "/tree" with only "/tree/" registered is sent to "/tree/".
  auto should_redirect = [&](const std::string& host, const std::string& path) {
    if (path.empty()) return false;
    // An exact entry for the path, with or without the host, rules the redirect out, so "/both" is
    // served itself even when "/both/" exists too.
    for (const std::string& k : {path, host + path}) {
      if (exact(k)) return false;
    }
    std::string c = path + "/";
    for (const std::string& k : {c, host + c}) {
      if (exact(k)) return true;
    }
    return false;
  };

  // A CONNECT path is matched as it was sent, without cleaning, though the redirect to a subtree
  // still applies.
  if (r.method == "CONNECT") {
    if (should_redirect(r.url.host, r.url.path)) {
      std::string p = r.url.path + "/";
      return {RedirectTo(WithQuery(p, r.url.raw_query)), p};
    }
    return handler(StripHostPort(r.host), r.url.path);
  }
  std::string host = StripHostPort(r.host);
  std::string path = CleanPath(r.url.path);
  // Tested on the cleaned path and before the cleaning redirect, so "//tree" goes to "/tree/" in
  // one step instead of by way of "/tree".
  if (should_redirect(host, path)) {
    std::string p = path + "/";
    return {RedirectTo(WithQuery(p, r.url.raw_query)), p};
  }
  if (path != r.url.path) {
    // Only the pattern is used from this lookup; the client is redirected even if the cleaned path
    // matches nothing, and the pattern is then empty.
    auto [h, pattern] = handler(host, path);
    return {RedirectTo(WithQuery(path, r.url.raw_query)), pattern};
  }
  return handler(host, r.url.path);
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.request_uri == "*") {
    if (r.proto == "HTTP/1.1") w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  auto [h, pattern] = Find(r);
  h(w, r);
}

Handler ServeMux::AsHandler() const {
  // The handler keeps a pointer to this mux, which must outlive it.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace rt::http
