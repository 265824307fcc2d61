/*
 * Answers GET requests from a store of serialized responses and turns to the wrapped transport for
 * the rest. RoundTrip looks up the URL, decodes the entry and checks it against the request's
 * varying fields and the clock. It then serves the entry, revalidates it, or fetches and stores a
 * new answer. Each entry is one string of length-prefixed texts, so Encode and Decode must agree
 * on the order of the fields. The transport itself changes nothing after construction; what
 * requests share lives in the store.
 */
#include "runtime/http/cache.h"

#include <map>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/io.h"

namespace rt::http {

namespace {

// Opens each entry. Decode rejects an entry that starts with anything else, so a change of layout
// needs a new value here, or old entries would be read by the wrong rules.
constexpr char kMagic[] = "zuhc1";

// A stored answer.
struct Stored {
  absl::Time received;
  int code = 0;
  std::string status;
  Header header;
  std::map<std::string, std::string> vary;  // request field -> value it was made for
  std::string body;
};

// Writes the size, a colon and the raw bytes: "abc" becomes "3:abc". As the length comes first, s
// may itself hold colons, newlines or NULs.
void Put(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ":";
  out.append(s.data(), s.size());
}

// Reads one length-prefixed text from in.
bool Take(std::string_view& in, std::string* s) {
  // For "3:abcX" the colon is at 1 and n is 3; four bytes follow the colon, which is enough, and
  // "X" stays in the input for the next call.
  size_t colon = in.find(':');
  size_t n = 0;
  // The bytes left are found by subtraction, because adding a huge n to the colon's position could
  // wrap around and pass the check.
  if (colon == std::string_view::npos || !absl::SimpleAtoi(absl::string_view(in.data(), colon), &n) ||
      in.size() - colon - 1 < n) {
    return false;
  }
  *s = std::string(in.substr(colon + 1, n));
  in.remove_prefix(colon + 1 + n);
  return true;
}

std::string Encode(const Stored& s) {
  std::string out;
  Put(out, kMagic);
  Put(out, std::to_string(absl::ToUnixNanos(s.received)));
  Put(out, std::to_string(s.code));
  Put(out, s.status);
  // Counts values, not names: a field with two values is written as two name and value pairs, and
  // Decode reads back that many pairs.
  size_t n = 0;
  for (const auto& [k, vs] : s.header.map()) n += vs.size();
  Put(out, std::to_string(n));
  for (const auto& [k, vs] : s.header.map()) {
    for (const std::string& v : vs) {
      Put(out, k);
      Put(out, v);
    }
  }
  Put(out, std::to_string(s.vary.size()));
  for (const auto& [k, v] : s.vary) {
    Put(out, k);
    Put(out, v);
  }
  Put(out, s.body);
  return out;
}

// Reads the texts in the order Encode wrote them. Any short, non-numeric or surplus input gives
// nullopt, which RoundTrip treats as if nothing were stored.
std::optional<Stored> Decode(std::string_view in) {
  Stored s;
  std::string magic, t, code, count, k, v;
  int64_t nanos = 0;
  size_t n = 0;
  if (!Take(in, &magic) || magic != kMagic || !Take(in, &t) || !absl::SimpleAtoi(t, &nanos) || !Take(in, &code) ||
      !absl::SimpleAtoi(code, &s.code) || !Take(in, &s.status) || !Take(in, &count) || !absl::SimpleAtoi(count, &n)) {
    return std::nullopt;
  }
  s.received = absl::FromUnixNanos(nanos);
  for (size_t i = 0; i < n; i++) {
    if (!Take(in, &k) || !Take(in, &v)) return std::nullopt;
    s.header.Add(k, v);
  }
  if (!Take(in, &count) || !absl::SimpleAtoi(count, &n)) return std::nullopt;
  for (size_t i = 0; i < n; i++) {
    if (!Take(in, &k) || !Take(in, &v)) return std::nullopt;
    s.vary[k] = v;
  }
  // The body is the last text, so bytes left after it mean the entry is damaged.
  if (!Take(in, &s.body) || !in.empty()) return std::nullopt;
  return s;
}

// The directives of the "Cache-Control" fields: name (lower case) -> value.
std::map<std::string, std::string> Directives(const Header& h) {
  std::map<std::string, std::string> out;
  for (const std::string& line : h.Values("Cache-Control")) {
    for (absl::string_view d : absl::StrSplit(line, ',', absl::SkipWhitespace())) {
      d = absl::StripAsciiWhitespace(d);
      std::string name(d.substr(0, d.find('='))), value;
      if (size_t eq = d.find('='); eq != absl::string_view::npos) {
        value = std::string(absl::StripSuffix(absl::StripPrefix(d.substr(eq + 1), "\""), "\""));
      }
      name = absl::AsciiStrToLower(absl::StripAsciiWhitespace(name));
      // A directive given twice keeps its last value. "private, max-age=60" yields "private" with
      // an empty value and "max-age" with "60".
      out[name] = value;
    }
  }
  return out;
}

// How long the answer is fresh from its date; zero when not at all.
absl::Duration Lifetime(const Header& h) {
  std::map<std::string, std::string> d = Directives(h);
  if (d.count("no-cache")) return absl::ZeroDuration();
  // Once max-age is present it decides alone: a value that is not a positive number means a
  // lifetime of zero, and "Expires" is not consulted.
  if (auto it = d.find("max-age"); it != d.end()) {
    int64_t secs = 0;
    return absl::SimpleAtoi(it->second, &secs) && secs > 0 ? absl::Seconds(secs) : absl::ZeroDuration();
  }
  absl::Time expires, date;
  if (ParseHTTPDate(h.Get("Expires"), &expires) && ParseHTTPDate(h.Get("Date"), &date) && expires > date) {
    return expires - date;
  }
  return absl::ZeroDuration();
}

bool Fresh(const Stored& s, const Header& reqHeader, absl::Time now) {
  if (Directives(reqHeader).count("no-cache")) return false;
  absl::Time date = s.received;
  absl::Time sent;
  if (ParseHTTPDate(s.header.Get("Date"), &sent)) date = sent;
  absl::Duration age = now - date;
  int64_t extra = 0;
  // "Age" counts the seconds the answer had already spent in other caches. With a date 30 seconds
  // back and "Age: 20" the age is 50 seconds, still fresh under max-age=60.
  if (absl::SimpleAtoi(s.header.Get("Age"), &extra) && extra > 0) age += absl::Seconds(extra);
  // The comparison is strict, so an answer whose age equals its lifetime is already stale.
  return age < Lifetime(s.header);
}

bool VaryMatches(const Stored& s, const Header& reqHeader) {
  for (const auto& [k, v] : s.vary) {
    // "*" never matches, so such an entry is neither served nor used for revalidation.
    if (k == "*" || reqHeader.Get(k) != v) return false;
  }
  return true;
}

std::unique_ptr<Response> Answer(const Stored& s, const Request& req, bool mark) {
  auto res = std::make_unique<Response>();
  res->status_code = s.code;
  res->status = s.status;
  res->header = s.header;
  // The length is taken from the stored body, whatever length the transport reported at first.
  res->content_length = static_cast<int64_t>(s.body.size());
  res->body = std::make_unique<StringReadCloser>(s.body);
  res->url = req.url;
  if (mark) res->header.Set("X-From-Cache", "1");
  return res;
}

}  // namespace

std::optional<std::string> MemoryCacheStore::Get(const std::string& key) {
  absl::MutexLock l(&mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later Set or Delete cannot change what the caller is
  // decoding.
  return it->second;
}

void MemoryCacheStore::Set(const std::string& key, std::string value) {
  absl::MutexLock l(&mu_);
  m_[key] = std::move(value);
}

void MemoryCacheStore::Delete(const std::string& key) {
  absl::MutexLock l(&mu_);
  m_.erase(key);
}

size_t MemoryCacheStore::size() const {
  absl::MutexLock l(&mu_);
  return m_.size();
}

CachingTransport::CachingTransport(CachingTransportOptions o) : o_(std::move(o)) {
  if (o_.clock == nullptr) o_.clock = &RealClock();
}

RoundTripper CachingTransport::AsRoundTripper() {
  // Captures this, not a copy of the transport.
  return [this](Request& r) { return RoundTrip(r); };
}

absl::StatusOr<std::unique_ptr<Response>> CachingTransport::RoundTrip(Request& req) {
  const std::string key = req.url.String();
  // The entry goes before the request is sent, so it is gone even when the request fails. HEAD
  // changes nothing at the origin and leaves the entry alone.
  if (req.method != "GET" && req.method != "HEAD") {
    o_.store->Delete(key);
    return o_.base(req);
  }
  // HEAD, range and no-store requests pass straight through: they neither read the store nor write
  // to it.
  if (req.method != "GET" || req.header.Has("Range") || Directives(req.header).count("no-store")) {
    return o_.base(req);
  }
  std::optional<Stored> stored;
  if (std::optional<std::string> bytes = o_.store->Get(key)) {
    stored = Decode(*bytes);
    // An entry made for other field values is dropped here, so its validators are not sent for an
    // answer this request did not select.
    if (stored && !VaryMatches(*stored, req.header)) stored.reset();
  }
  if (stored && Fresh(*stored, req.header, o_.clock->Now())) return Answer(*stored, req, o_.mark_cached);

  // Revalidate with the stored validators unless the caller set its own.
  bool conditional = false;
  // When the caller sent validators of its own, a 304 belongs to the caller, so it is handed back
  // and not turned into the stored body.
  if (stored && !req.header.Has("If-None-Match") && !req.header.Has("If-Modified-Since")) {
    if (std::string etag = stored->header.Get("ETag"); !etag.empty()) {
      req.header.Set("If-None-Match", etag);
      conditional = true;
    }
    if (std::string lm = stored->header.Get("Last-Modified"); !lm.empty()) {
      req.header.Set("If-Modified-Since", lm);
      conditional = true;
    }
  }
  absl::StatusOr<std::unique_ptr<Response>> res = o_.base(req);
  // Gives the caller its request back as it was. Deleting both fields is right because the block
  // above ran only when the request had neither.
  if (conditional) {
    req.header.Del("If-None-Match");
    req.header.Del("If-Modified-Since");
  }
  // A failed request leaves the stored entry in place for a later try.
  if (!res.ok()) return res;
  absl::Time now = o_.clock->Now();
  if (conditional && (*res)->status_code == 304) {
    (void)(*res)->ReadBody();
    // The 304's fields replace the stored ones of the same name, except
    // those that describe the stored body.
    for (const auto& [k, vs] : (*res)->header.map()) {
      if (k == "Content-Length" || k == "Content-Type" || k == "Content-Encoding" || k == "Transfer-Encoding") {
        continue;
      }
      // Deleted first, then added value by value, so a field with several values replaces the old
      // list and does not grow it on each 304.
      stored->header.Del(k);
      for (const std::string& v : vs) stored->header.Add(k, v);
    }
    // For an answer without "Date", the age is counted from this time, so the 304 starts a new
    // lifetime.
    stored->received = now;
    o_.store->Set(key, Encode(*stored));
    return Answer(*stored, req, o_.mark_cached);
  }
  Response& r = **res;
  std::map<std::string, std::string> d = Directives(r.header);
  bool storable = r.status_code == 200 && !d.count("no-store") &&
                  (Lifetime(r.header) > absl::ZeroDuration() || r.header.Has("ETag") || r.header.Has("Last-Modified"));
  if (!storable) {
    // The origin's newer answer may not be kept, so the older one must not be served again either.
    if (stored) o_.store->Delete(key);
    return res;
  }
  // The body is read whole before the caller gets anything; if reading fails, the error is
  // returned and nothing is stored.
  absl::StatusOr<std::string> body = r.ReadBody();
  if (!body.ok()) return body.status();
  Stored s;
  s.received = now;
  s.code = r.status_code;
  s.status = r.status;
  s.header = r.header;
  // The body is kept as plain bytes of known length, so the transfer coding it arrived in no
  // longer applies.
  s.header.Del("Transfer-Encoding");
  s.body = std::move(*body);
  for (const std::string& line : r.header.Values("Vary")) {
    for (absl::string_view f : absl::StrSplit(line, ',', absl::SkipWhitespace())) {
      std::string name = CanonicalHeaderKey(std::string(absl::StripAsciiWhitespace(f)));
      // Records what this request sent for each field named in "Vary", which VaryMatches later
      // compares. "*" names no field, so it gets an empty value.
      s.vary[name] = name == "*" ? "" : req.header.Get(name);
    }
  }
  o_.store->Set(key, Encode(s));
  // The original body is used up by now, so the caller gets an answer rebuilt from the stored
  // form. It is not marked, because it came from the transport.
  auto out = Answer(s, req, false);
  return out;
}

}  // namespace rt::http
