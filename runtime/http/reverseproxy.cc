/*
 * Builds a handler that forwards each request to one server through a Client and relays the
 * answer. The target is parsed once, when the handler is made, and its calls share the result and
 * the client. Hop-by-hop fields are removed in both directions by DropHopByHop, and the body is
 * copied through after the status and fields are set.
 */
#include "runtime/http/reverseproxy.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "runtime/io.h"
#include "runtime/log.h"

namespace rt::http {

namespace {

constexpr const char* kHopByHop[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                     "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                     "Upgrade"};

void DropHopByHop(Header& h) {
  // The fields named in Connection go first, because the loop below deletes Connection itself.
  for (const std::string& c : h.Values("Connection")) {
    for (absl::string_view f : absl::StrSplit(c, ',')) {
      std::string name(absl::StripAsciiWhitespace(f));
      if (!name.empty()) h.Del(name);
    }
  }
  for (const char* k : kHopByHop) h.Del(k);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // Exactly one slash is left at the joint: /api/ and /x give /api/x, as do /api and x.
  if (absl::EndsWith(a, "/") && absl::StartsWith(b, "/")) return a + b.substr(1);
  if (!absl::EndsWith(a, "/") && !absl::StartsWith(b, "/")) return a + "/" + b;
  return a + b;
}

}  // namespace

Handler SingleHostReverseProxy(const std::string& target, Client* client) {
  auto parsed = ParseURL(target);
  std::shared_ptr<Client> own;
  if (client == nullptr) {
    ClientOptions o;
    o.max_redirects = 0;
    own = std::make_shared<Client>(o);
    client = own.get();
  }
  // own is captured to keep the default client alive as long as the handler, since client is only
  // a raw pointer. A target that does not parse shows up as a 502 on each request.
  return [base = parsed.ok() ? *parsed : URL{}, ok = parsed.ok(), client, own](ResponseWriter& w, Request& r) {
    if (!ok) {
      Error(w, "Bad Gateway", 502);
      return;
    }
    Request out;
    out.ctx = r.ctx;
    out.method = r.method;
    out.url = base;
    out.url.path = JoinPath(base.path.empty() ? "/" : base.path, r.url.path);
    out.url.raw_path.clear();
    if (!r.url.raw_path.empty()) out.url.raw_path = JoinPath(base.path.empty() ? "/" : base.path, r.url.raw_path);
    out.url.raw_query = r.url.raw_query;
    out.header = r.header;
    DropHopByHop(out.header);
    out.header.Del("Content-Length");
    out.host = r.host;
    std::string client_ip = r.remote_addr.substr(0, r.remote_addr.rfind(':'));
    // An IPv6 address such as [::1]:5000 was cut to [::1] at the last colon and becomes ::1 here.
    if (absl::StartsWith(client_ip, "[")) client_ip = client_ip.substr(1, client_ip.size() - 2);
    std::string prior = out.header.Get("X-Forwarded-For");
    out.header.Set("X-Forwarded-For", prior.empty() ? client_ip : prior + ", " + client_ip);
    if (r.body && r.content_length != 0) {
      out.body = r.body;
      out.content_length = r.content_length;
    }
    auto resp = client->Do(std::move(out));
    if (!resp.ok()) {
      rt::log::Printf("http: proxy error: %s", resp.status().message());
      w.WriteHeader(502);
      return;
    }
    Response& res = **resp;
    Header h = res.header;
    DropHopByHop(h);
    for (const auto& [k, vs] : h.map()) {
      for (const auto& v : vs) w.header().Add(k, v);
    }
    if (res.content_length >= 0 && !w.header().Has("Content-Length")) {
      w.header().Set("Content-Length", std::to_string(res.content_length));
    }
    // The fields are set first, because the writer reads Content-Length when it is given the
    // status.
    w.WriteHeader(res.status_code);
    Copy(w, *res.body).IgnoreError();
    res.body->Close().IgnoreError();
  };
}

}  // namespace rt::http
