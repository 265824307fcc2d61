// Error answers, redirects, status texts and ServeContent.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "runtime/http/http.h"
#include "runtime/status.h"

namespace rt::http {

namespace internal {

std::string FormatHTTPDate(absl::Time t) {
  return absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", t, absl::UTCTimeZone());
}

// Accepts the three date forms HTTP allows.
bool ParseHTTPDate(const std::string& s, absl::Time* t) {
  std::string err;
  // The preferred form comes first, then the RFC 850 form with its two-digit year, then the
  // asctime form; the first that matches sets t.
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    if (absl::ParseTime(f, s, absl::UTCTimeZone(), t, &err)) return true;
  }
  return false;
}

// A small content sniffer: HTML and XML markers, a few binary signatures,
// then text versus octets.
std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, std::min<size_t>(data.size(), 512));
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n' || d[i] == '\f')) ++i;
  std::string lead = absl::AsciiStrToLower(std::string(d.substr(i, 16)));
  for (const char* tag : {"<!doctype html", "<html", "<head", "<script", "<body", "<h1", "<div", "<p", "<a", "<table",
                          "<title", "<style", "<!--", "<br", "<iframe", "<font", "<b"}) {
    size_t n = strlen(tag);
    // The byte after the tag must be a space or a closing bracket, so the b tag does not claim
    // blockquote, and input that ends right after the tag does not match. The 16 bytes of lead
    // leave room for the longest tag, 14 bytes, and that byte.
    if (lead.size() > n && lead.compare(0, n, tag) == 0 && (lead[n] == ' ' || lead[n] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (absl::StartsWith(lead, "<?xml")) return "text/xml; charset=utf-8";
  struct Sig {
    std::string_view magic;
    const char* type;
  };
  // The lengths are given because a signature may contain zero bytes: the icon one starts with a
  // zero and would be empty as a C string.
  static const Sig sigs[] = {
      {std::string_view("%PDF-", 5), "application/pdf"},
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string_view("\xff\xd8\xff", 3), "image/jpeg"},
      {std::string_view("GIF87a", 6), "image/gif"},
      {std::string_view("GIF89a", 6), "image/gif"},
      {std::string_view("\x1f\x8b\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
  };
  for (const auto& s : sigs) {
    if (d.substr(0, s.magic.size()) == s.magic) return s.type;
  }
  if (absl::StartsWith(lead, "%!ps-adobe-")) return "application/postscript";
  for (unsigned char c : d) {
    // Control bytes mark binary data, apart from tab, line feed, form feed, carriage return and
    // escape (0x1b), which occur in text. Empty input skips the loop and is text/plain.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace internal

std::string FormatHTTPDate(absl::Time t) { return internal::FormatHTTPDate(t); }
std::string FormatHTTPDate(absl::Time t, HTTPDateForm form) {
  switch (form) {
    case HTTPDateForm::kRFC850:
      return absl::FormatTime("%A, %d-%b-%y %H:%M:%S GMT", t, absl::UTCTimeZone());
    case HTTPDateForm::kAsctime:
      return absl::FormatTime("%a %b %e %H:%M:%S %Y", t, absl::UTCTimeZone());
    case HTTPDateForm::kIMF:
      break;
  }
  return internal::FormatHTTPDate(t);
}
bool ParseHTTPDate(const std::string& s, absl::Time* t) { return internal::ParseHTTPDate(s, t); }


// Both quote characters are escaped, so the result also fits inside a quoted attribute, as in
// Redirect's link.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// path.Clean for slash-separated paths.
std::string PathClean(const std::string& p) {
  // Works on the text alone, without looking at a file system. /a/./b//c/ gives /a/b/c: a trailing
  // slash is lost, and Redirect puts it back.
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (absl::string_view seg : absl::StrSplit(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A .. removes the last kept part. At the root it is dropped, so /../a gives /a; in a
      // relative path it is kept, so a/../../b gives ../b.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.emplace_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Keys are lower case and include the dot; ServeContent lowers the extension before the lookup.
// The map is never freed, so it stays usable while the program exits.
const std::map<std::string, std::string>& MimeTypes() {
  static const auto* m = new std::map<std::string, std::string>{
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".zip", "application/zip"},
      {".avif", "image/avif"},
  };
  return *m;
}

// Reads a few bytes ahead and then the rest of the stream.
class PrefixReader : public Reader {
 public:
  // Keeps a reference to r, which must outlive this reader; the prefix is owned.
  PrefixReader(std::string prefix, Reader& r) : prefix_(std::move(prefix)), r_(r) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // A read that reaches the end of the prefix returns short instead of going on into r_, so
    // callers must loop to fill a buffer.
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return r_.Read(buf, n);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  Reader& r_;
};

struct ByteRange {
  int64_t start, length;
};

// Parses a Range header against size. Returns false for a malformed or
// unsatisfiable header (416); sets *ranges empty when it is to be ignored.
bool ParseRange(const std::string& h, int64_t size, std::vector<ByteRange>* ranges) {
  ranges->clear();
  if (h.empty()) return true;
  if (!absl::StartsWith(h, "bytes=")) return false;
  bool no_overlap = false;
  // For a size of 1000, the item -200 gives {800, 200}, 900-1999 gives {900, 100}, and 900- gives
  // the same.
  for (absl::string_view spec : absl::StrSplit(h.substr(6), ',')) {
    spec = absl::StripAsciiWhitespace(spec);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == absl::string_view::npos) return false;
    std::string a(absl::StripAsciiWhitespace(spec.substr(0, dash)));
    std::string b(absl::StripAsciiWhitespace(spec.substr(dash + 1)));
    ByteRange r;
    if (a.empty()) {
      // "-n": the last n bytes.
      int64_t n;
      if (b.empty() || !absl::SimpleAtoi(b, &n) || n < 0 || b[0] == '-') return false;
      if (n == 0) {
        no_overlap = true;
        continue;
      }
      n = std::min(n, size);
      r = {size - n, n};
    } else {
      int64_t s;
      if (!absl::SimpleAtoi(a, &s) || s < 0 || a[0] == '+') return false;
      // A start past the end is not malformed. It is skipped and remembered, so that 0-9,1000- of
      // 1000 bytes still yields the first range.
      if (s >= size) {
        no_overlap = true;
        continue;
      }
      int64_t e = size - 1;
      if (!b.empty()) {
        if (!absl::SimpleAtoi(b, &e) || b[0] == '+' || e < s) return false;
        e = std::min(e, size - 1);
      }
      r = {s, e - s + 1};
    }
    ranges->push_back(r);
  }
  // Fails only when nothing usable is left and some range missed the content; a header with only
  // empty items is ignored.
  if (ranges->empty() && no_overlap) return false;
  return true;
}

}  // namespace

std::string StatusText(int status) {
  static const auto* m = new std::map<int, std::string>{
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = m->find(status);
  // Empty for an unknown code; StatusLine then puts its own text in place.
  return it == m->end() ? "" : it->second;
}

void Error(ResponseWriter& w, const std::string& msg, int status) {
  // A length set for the intended body would be wrong for this one, and has to go before
  // WriteHeader reads it.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(msg + "\n").IgnoreError();
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

Handler NotFoundHandler() {
  return [](ResponseWriter& w, Request& r) { NotFound(w, r); };
}

void Redirect(ResponseWriter& w, Request& r, const std::string& url, int status) {
  std::string target = url;
  // A relative target is resolved against the request's path.
  auto u = ParseURL(url);
  // A URL with a scheme or host is sent as given, and so is one that does not parse.
  if (u.ok() && u->scheme.empty() && u->host.empty()) {
    std::string path = target, query;
    // The query is split off first so that PathClean does not touch slashes or dots in it.
    if (size_t q = path.find('?'); q != std::string::npos) {
      query = path.substr(q);
      path = path.substr(0, q);
    }
    if (path.empty() || path[0] != '/') {
      std::string old = r.url.path.empty() ? "/" : r.url.path;
      // Keeps everything up to the last slash: for a request to /a/b, the target c?x=1 becomes
      // /a/c?x=1.
      std::string dir = old.substr(0, old.rfind('/') + 1);
      path = dir + path;
    }
    bool trailing = !path.empty() && path.back() == '/';
    path = PathClean(path);
    if (trailing && path != "/") path += "/";
    target = path + query;
  }
  w.header().Set("Location", target);
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (get_or_head && !w.header().Has("Content-Type")) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // HEAD gets the same fields as GET but no link; other methods get neither the link nor a default
  // Content-Type.
  if (get_or_head && r.method == "GET") {
    w.Write(absl::StrCat("<a href=\"", HTMLEscape(target), "\">", StatusText(status), "</a>.\n")).IgnoreError();
  }
}

// Checks the date conditions first, then settles the type, then the range, and only then sends the
// status, since the fields must be complete by that point. content is read forward only and must
// stand at its first byte; size is its full length, not that of a range.
void ServeContent(ResponseWriter& w, Request& r, const std::string& name, absl::Time modtime, Reader& content,
                  int64_t size) {
  // These two times stand for an unknown date: no Last-Modified is sent and the date conditions
  // are skipped.
  bool has_mod = modtime != absl::InfinitePast() && modtime != absl::UnixEpoch();
  // Conditions: If-Unmodified-Since, then If-Modified-Since (GET/HEAD only).
  absl::Time mod_s = has_mod ? absl::FromUnixSeconds(absl::ToUnixSeconds(modtime)) : absl::InfinitePast();
  absl::Time t;
  if (has_mod) {
    std::string ius = r.header.Get("If-Unmodified-Since");
    // HTTP dates have whole seconds, so the time is compared cut to seconds; otherwise content
    // changed at 10.5 s would look newer than its own Last-Modified of 10 s.
    if (!ius.empty() && internal::ParseHTTPDate(ius, &t) && mod_s > t) {
      w.WriteHeader(412);
      return;
    }
    std::string ims = r.header.Get("If-Modified-Since");
    // If-None-Match takes precedence over the date, so its presence turns this test off.
    if ((r.method == "GET" || r.method == "HEAD") && !ims.empty() && r.header.Get("If-None-Match").empty() &&
        internal::ParseHTTPDate(ims, &t) && mod_s <= t) {
      w.header().Del("Content-Type");
      w.header().Del("Content-Length");
      w.header().Set("Last-Modified", internal::FormatHTTPDate(modtime));
      w.WriteHeader(304);
      return;
    }
    w.header().Set("Last-Modified", internal::FormatHTTPDate(modtime));
  }

  std::unique_ptr<PrefixReader> sniffed;
  Reader* src = &content;
  if (!w.header().Has("Content-Type")) {
    std::string ext;
    // The dot has to lie in the last part of the path: dir.d/readme has no extension.
    if (size_t dot = name.rfind('.'); dot != std::string::npos && name.find('/', dot) == std::string::npos) {
      ext = absl::AsciiStrToLower(name.substr(dot));
    }
    auto it = MimeTypes().find(ext);
    if (it != MimeTypes().end()) {
      w.header().Set("Content-Type", it->second);
    } else {
      // Sniff the first bytes, then serve them ahead of the rest.
      std::string head(std::min<int64_t>(size, 512), '\0');
      size_t got = 0;
      // A read may return fewer bytes than asked, so it repeats until the sample is full or 0
      // marks the end.
      while (got < head.size()) {
        auto n = content.Read(head.data() + got, head.size() - got);
        if (!n.ok()) {
          Error(w, "500 Internal Server Error", 500);
          return;
        }
        if (*n == 0) break;
        got += *n;
      }
      head.resize(got);
      w.header().Set("Content-Type", internal::DetectContentType(head));
      sniffed = std::make_unique<PrefixReader>(std::move(head), content);
      // From here on the body must be read through src, as content is already past the sampled
      // bytes.
      src = sniffed.get();
    }
  }

  int status = 200;
  int64_t start = 0, length = size;
  std::string range = r.header.Get("Range");
  if (!range.empty() && has_mod) {
    // If-Range with a date: the range applies only if the content is unchanged.
    std::string ir = r.header.Get("If-Range");
    // An If-Range that is not a date, such as an entity tag, or that differs from the modification
    // time drops the range, and the whole content is sent with 200.
    if (!ir.empty() && !(internal::ParseHTTPDate(ir, &t) && mod_s == t)) range.clear();
  }
  if (!range.empty() && size >= 0) {
    std::vector<ByteRange> ranges;
    if (!ParseRange(range, size, &ranges)) {
      // The star form tells the client the real size, so that it can ask for a range that exists.
      w.header().Set("Content-Range", absl::StrCat("bytes */", size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
    }
    // One range is served as such; several are answered with the whole content.
    if (ranges.size() == 1) {
      start = ranges[0].start;
      length = ranges[0].length;
      status = 206;
      // The last position is inclusive: start 900 and length 100 of 1000 bytes give bytes
      // 900-999/1000.
      w.header().Set("Content-Range", absl::StrCat("bytes ", start, "-", start + length - 1, "/", size));
    }
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().Get("Content-Encoding").empty()) w.header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  if (start > 0) {
    // The bytes before the range are skipped by reading them into a sink, through src so that
    // sampled bytes count too. If the content ends early, no body is written.
    DiscardWriter sink;
    auto skipped = CopyN(sink, *src, start);
    if (!skipped.ok() || *skipped != start) return;
  }
  CopyN(w, *src, length).IgnoreError();
}

}  // namespace rt::http
