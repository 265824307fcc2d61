// A private HTTP response cache in front of a transport: GET answers are
// kept in a store and served again while fresh, and revalidated with the
// stored validators ("If-None-Match" from "ETag", "If-Modified-Since" from
// "Last-Modified") once stale; a 304 answer refreshes the stored headers and
// the stored body is served.
//
//   rt::http::MemoryCacheStore store;
//   rt::http::CachingTransport cache({.base = send, .store = &store, .mark_cached = true});
//   auto res = cache.RoundTrip(req);   // "X-From-Cache: 1" when served from the store
//
// Freshness: "Cache-Control: max-age=N" (else "Expires" minus "Date") less
// the answer's age ("Date" to now on the transport's clock, or the time it
// was received when it has no "Date"); "no-cache" in either direction
// always revalidates; "no-store" is never stored. Only 200 answers to GET
// without "Range" are stored, and only those that have a freshness lifetime
// or a validator; answers with "Vary" are served only to a request whose
// named fields equal those the stored answer was made for. A request with
// another method deletes the entry of its URL. Entries are keyed by the
// request URL's full text.
#ifndef ZU_RUNTIME_HTTP_CACHE_H_
#define ZU_RUNTIME_HTTP_CACHE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"

namespace rt::http {

// Sends one request and returns its answer (as Client::Do does).
using RoundTripper = std::function<absl::StatusOr<std::unique_ptr<Response>>(Request&)>;

// Where the cache keeps answers, as bytes by key. Implementations must allow
// calls from many tasks at once.
class CacheStore {
 public:
  virtual ~CacheStore() = default;
  virtual std::optional<std::string> Get(const std::string& key) = 0;
  virtual void Set(const std::string& key, std::string value) = 0;
  virtual void Delete(const std::string& key) = 0;
};

// A store in memory, unbounded; lives as long as its owner keeps it.
class MemoryCacheStore : public CacheStore {
 public:
  std::optional<std::string> Get(const std::string& key) override;
  void Set(const std::string& key, std::string value) override;
  void Delete(const std::string& key) override;
  size_t size() const;

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::string> m_ ABSL_GUARDED_BY(mu_);
};

struct CachingTransportOptions {
  RoundTripper base{};          // sends what the store cannot answer; required
  CacheStore* store = nullptr;  // required; must outlive the transport
  // Answers served from the store (fresh, or after a 304) carry
  // "X-From-Cache: 1".
  bool mark_cached = false;
  Clock* clock = nullptr;  // ages and freshness; null: the real clock
};

// Safe for use by many tasks at once (as far as base and the store are).
class CachingTransport {
 public:
  explicit CachingTransport(CachingTransportOptions o);
  absl::StatusOr<std::unique_ptr<Response>> RoundTrip(Request& req);
  // As a RoundTripper; the transport must outlive it.
  RoundTripper AsRoundTripper();

 private:
  CachingTransportOptions o_;
};

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_CACHE_H_
