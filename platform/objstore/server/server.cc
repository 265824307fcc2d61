#include "platform/objstore/server/server.h"

#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "settings/settings.h"

namespace platform::objstore {
namespace {

settings::Duration kReadHeaderTimeout("objstore.read_header_timeout", absl::Seconds(30),
                                      "time a connection to the public server has to send a complete request head, "
                                      "and the longest wait between its requests",
                                      absl::Milliseconds(1));

std::string HTTPDate(absl::Time t) { return absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", t, absl::UTCTimeZone()); }

bool ParseHTTPDate(const std::string& s, absl::Time* t) {
  std::string err;
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    if (absl::ParseTime(f, s, absl::UTCTimeZone(), t, &err)) return true;
  }
  return false;
}

// Whether an If-None-Match / If-Match list names etag ("*" matches all).
bool ETagListMatches(const std::string& list, const std::string& etag) {
  for (absl::string_view v : absl::StrSplit(list, ',')) {
    std::string x(absl::StripAsciiWhitespace(v));
    if (absl::StartsWith(x, "W/")) x = x.substr(2);
    if (x == "*" || x == etag) return true;
  }
  return false;
}

// One range of "bytes=..." against size: true with start/length set; false
// when the header is not a single satisfiable range (*bad: unsatisfiable).
bool SingleRange(const std::string& h, int64_t size, int64_t* start, int64_t* length, bool* bad) {
  *bad = false;
  std::string v(absl::StripAsciiWhitespace(h));
  if (!absl::StartsWith(v, "bytes=")) return false;
  v = v.substr(6);
  if (v.find(',') != std::string::npos) return false;  // several: the whole object
  size_t dash = v.find('-');
  if (dash == std::string::npos) {
    *bad = true;
    return false;
  }
  std::string a(absl::StripAsciiWhitespace(v.substr(0, dash))), b(absl::StripAsciiWhitespace(v.substr(dash + 1)));
  int64_t x = 0, y = 0;
  if (a.empty()) {  // the last b bytes
    if (!absl::SimpleAtoi(b, &y) || y <= 0 || size == 0) {
      *bad = true;
      return false;
    }
    if (y > size) y = size;
    *start = size - y;
    *length = y;
    return true;
  }
  if (!absl::SimpleAtoi(a, &x) || x < 0 || x >= size) {
    *bad = true;
    return false;
  }
  if (b.empty()) {
    y = size - 1;
  } else if (!absl::SimpleAtoi(b, &y) || y < x) {
    *bad = true;
    return false;
  }
  if (y >= size) y = size - 1;
  *start = x;
  *length = y - x + 1;
  return true;
}

void Serve(Client& store, rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().Set("Allow", "GET, HEAD");
    rt::http::Error(w, "method not allowed", 405);
    return;
  }
  std::string path = r.url.path;
  if (path.empty() || path[0] != '/') {
    rt::http::Error(w, "not found", 404);
    return;
  }
  size_t slash = path.find('/', 1);
  if (slash == std::string::npos || slash + 1 >= path.size()) {
    rt::http::Error(w, "not found", 404);
    return;
  }
  std::string bucket = path.substr(1, slash - 1), name = path.substr(slash + 1);
  if (!ValidateBucketName(bucket).ok() || !ValidateObjectName(name).ok()) {
    rt::http::Error(w, "not found", 404);
    return;
  }
  auto a = store.Attrs(r.ctx, bucket, name);
  if (!a.ok()) {
    if (absl::IsNotFound(a.status())) {
      rt::http::Error(w, "No such object: " + bucket + "/" + name, 404);
    } else {
      rt::http::Error(w, "internal error", 500);
    }
    return;
  }
  if (!a->public_read) {
    rt::http::Error(w, "Access denied.", 403);
    return;
  }
  std::string etag = absl::StrCat("\"", a->etag, "\"");
  absl::Time mod = absl::FromUnixSeconds(absl::ToUnixSeconds(a->updated));
  auto& h = w.header();
  h.Set("ETag", etag);
  h.Set("Last-Modified", HTTPDate(a->updated));
  h.Set("Accept-Ranges", "bytes");
  if (!a->cache_control.empty()) h.Set("Cache-Control", a->cache_control);
  if (!a->content_encoding.empty()) h.Set("Content-Encoding", a->content_encoding);

  absl::Time t;
  std::string im = r.header.Get("If-Match");
  std::string ius = r.header.Get("If-Unmodified-Since");
  if ((!im.empty() && !ETagListMatches(im, etag)) ||
      (im.empty() && !ius.empty() && ParseHTTPDate(ius, &t) && mod > t)) {
    w.WriteHeader(412);
    return;
  }
  std::string inm = r.header.Get("If-None-Match");
  std::string ims = r.header.Get("If-Modified-Since");
  if ((!inm.empty() && ETagListMatches(inm, etag)) ||
      (inm.empty() && !ims.empty() && ParseHTTPDate(ims, &t) && mod <= t)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", a->content_type.empty() ? "application/octet-stream" : a->content_type);

  int status = 200;
  int64_t start = 0, length = a->size;
  std::string range = r.header.Get("Range");
  std::string ifr = r.header.Get("If-Range");
  if (!range.empty() && !ifr.empty()) {
    bool same = ifr == etag || (ParseHTTPDate(ifr, &t) && t == mod);
    if (!same) range.clear();
  }
  if (!range.empty()) {
    bool bad = false;
    if (SingleRange(range, a->size, &start, &length, &bad)) {
      status = 206;
      h.Set("Content-Range", absl::StrCat("bytes ", start, "-", start + length - 1, "/", a->size));
    } else if (bad) {
      h.Set("Content-Range", absl::StrCat("bytes */", a->size));
      rt::http::Error(w, "invalid range", 416);
      return;
    }
  }
  h.Set("Content-Length", absl::StrCat(length));
  if (r.method == "HEAD") {
    w.WriteHeader(status);
    return;
  }
  // Open the version whose attributes were just sent.
  auto rd = store.NewRangeReader(r.ctx, bucket, name, start, length);
  if (!rd.ok()) {
    h.Del("Content-Length");
    h.Del("Content-Range");
    rt::http::Error(w, absl::IsNotFound(rd.status()) ? "No such object" : "internal error",
                    absl::IsNotFound(rd.status()) ? 404 : 500);
    return;
  }
  w.WriteHeader(status);
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = (*rd)->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n)).ok()) break;
  }
}

}  // namespace

rt::http::Handler PublicHandler(std::shared_ptr<Client> store) {
  return [store](rt::http::ResponseWriter& w, rt::http::Request& r) { Serve(*store, w, r); };
}

std::unique_ptr<rt::http::Server> NewPublicServer(std::shared_ptr<Client> store, rt::http::ServerOptions opts) {
  if (opts.read_header_timeout == absl::ZeroDuration()) opts.read_header_timeout = kReadHeaderTimeout.Get();
  return std::make_unique<rt::http::Server>(PublicHandler(std::move(store)), std::move(opts));
}

}  // namespace platform::objstore
