/*
 * Runs the caching transport against a scripted origin, an in-memory store and a hand-driven
 * clock. Each test sets the origin's fields, sends requests through Get and then checks three
 * things: the answer, the cache mark and how often the origin was asked. Time passes only through
 * clock.Advance, so ages are exact.
 */
#include "runtime/http/cache.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/io.h"

namespace rt::http {
namespace {

// An origin that answers from its fields and records what it was asked.
struct Origin {
  int status = 200;
  std::string body = "v1";
  Header header;
  // Copies of the request fields at the time of each call. The transport removes its own
  // validators afterwards, so they could not be seen on the request later.
  std::vector<Header> asked;

  RoundTripper Transport() {
    return [this](Request& r) -> absl::StatusOr<std::unique_ptr<Response>> {
      asked.push_back(r.header);
      auto res = std::make_unique<Response>();
      // An empty "ETag" must not count as a match, or a request without "If-None-Match" would get
      // a 304 from an origin that has no validator.
      bool match = !header.Get("ETag").empty() && r.header.Get("If-None-Match") == header.Get("ETag");
      res->status_code = match ? 304 : status;
      res->status = std::to_string(res->status_code);
      res->header = header;
      res->body = std::make_unique<StringReadCloser>(match ? "" : body);
      return res;
    };
  }
};

// Sends one GET and returns its status and body. *cached is written only when the request
// succeeds; after a failure it keeps its earlier value.
std::pair<int, std::string> Get(CachingTransport& t, const std::string& url, bool* cached,
                                 const std::string& accept = "") {
  Request r = NewRequest(Background(), "GET", url);
  if (!accept.empty()) r.header.Set("Accept", accept);
  auto res = t.RoundTrip(r);
  EXPECT_TRUE(res.ok()) << res.status();
  if (!res.ok()) return {0, ""};
  *cached = (*res)->header.Get("X-From-Cache") == "1";
  return {(*res)->status_code, (*res)->ReadBody().value_or("")};
}

class CacheTest : public ::testing::Test {
 protected:
  // A whole second, so formatting the time as an HTTP date loses nothing and the ages below come
  // out exact.
  FakeClock clock{absl::FromUnixSeconds(1700000000)};
  Origin origin;
  MemoryCacheStore store;
  // Declared last because it holds pointers to the members above, which must be built before it
  // and destroyed after it.
  CachingTransport t{{.base = origin.Transport(), .store = &store, .mark_cached = true, .clock = &clock}};
};

TEST_F(CacheTest, FreshFromStoreThenRevalidatedWith304) {
  origin.header.Set("ETag", "\"a\"");
  origin.header.Set("Cache-Control", "private, max-age=60");
  origin.header.Set("Date", FormatHTTPDate(clock.Now()));
  // Starts as true so that the first EXPECT_FALSE shows that Get really wrote it.
  bool cached = true;
  EXPECT_EQ(Get(t, "https://h/x?page=1", &cached), std::make_pair(200, std::string("v1")));
  EXPECT_FALSE(cached);
  // At 30 seconds the age is 30, below max-age=60.
  clock.Advance(absl::Seconds(30));
  EXPECT_EQ(Get(t, "https://h/x?page=1", &cached), std::make_pair(200, std::string("v1")));
  EXPECT_TRUE(cached);
  EXPECT_EQ(origin.asked.size(), 1u) << "a fresh answer is not asked for again";

  // Stale: asked with the stored validator, 304, served from the store
  // with the 304's newer date (fresh again for a minute).
  clock.Advance(absl::Seconds(60));
  // The clock is at 90 seconds, so the stored answer is stale. The 304 carries this new date, and
  // at 100 seconds the age is 10, not 100.
  origin.header.Set("Date", FormatHTTPDate(clock.Now()));
  origin.header.Set("X-RateLimit-Remaining", "41");
  EXPECT_EQ(Get(t, "https://h/x?page=1", &cached), std::make_pair(200, std::string("v1")));
  EXPECT_TRUE(cached);
  ASSERT_EQ(origin.asked.size(), 2u);
  EXPECT_EQ(origin.asked[1].Get("If-None-Match"), "\"a\"");
  clock.Advance(absl::Seconds(10));
  EXPECT_EQ(Get(t, "https://h/x?page=1", &cached).second, "v1");
  EXPECT_TRUE(cached);
  EXPECT_EQ(origin.asked.size(), 2u);

  // A changed answer replaces the stored one.
  clock.Advance(absl::Seconds(60));
  // At 160 seconds the age is 70, so the transport asks again with "a". The origin now has "b", so
  // it sends a full 200.
  origin.header.Set("ETag", "\"b\"");
  origin.body = "v2";
  EXPECT_EQ(Get(t, "https://h/x?page=1", &cached), std::make_pair(200, std::string("v2")));
  EXPECT_FALSE(cached);
}

// Each case breaks one condition for storing and, where it can, meets the others: the 500 has both
// a lifetime and a validator, and the no-store answer has a validator.
TEST_F(CacheTest, WhatIsNotStored) {
  struct Case {
    const char* name;
    int status;
    const char* cache_control;
    const char* etag;
  } cases[] = {
      {"no-store", 200, "no-store", "\"a\""},
      {"an error answer", 500, "max-age=60", "\"a\""},
      {"neither lifetime nor validator", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    origin.asked.clear();
    origin.status = c.status;
    origin.header = Header();
    if (*c.cache_control) origin.header.Set("Cache-Control", c.cache_control);
    if (*c.etag) origin.header.Set("ETag", c.etag);
    // Each case has a URL of its own, so no case can find another's entry.
    std::string url = std::string("https://h/") + c.name;
    bool cached = false;
    Get(t, url, &cached);
    Get(t, url, &cached);
    EXPECT_FALSE(cached);
    EXPECT_EQ(origin.asked.size(), 2u);
    EXPECT_TRUE(origin.asked[1].Get("If-None-Match").empty());
  }
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(CacheTest, VaryAndWritesAndBrokenEntries) {
  origin.header.Set("Cache-Control", "max-age=60");
  origin.header.Set("Vary", "Accept");
  bool cached = false;
  // The origin sends no "Date" here, so the age is counted from the time of receipt; the clock
  // stands still and it stays zero.
  Get(t, "https://h/v", &cached, "a/json");
  Get(t, "https://h/v", &cached, "a/json");
  EXPECT_TRUE(cached);
  // There is one entry per URL, so this answer also replaces the one made for "a/json".
  Get(t, "https://h/v", &cached, "text/html");
  EXPECT_FALSE(cached) << "another Accept is not the stored answer's";

  // A write to the URL drops what is stored for it.
  Request post = NewRequest(Background(), "POST", "https://h/v", "x");
  // The POST gets a 200 with max-age=60, yet the lookup below finds nothing: the old entry is
  // deleted and the new answer is not stored.
  ASSERT_TRUE(t.RoundTrip(post).ok());
  EXPECT_FALSE(store.Get("https://h/v").has_value());

  // Bytes that do not decode are a miss, not a failure.
  store.Set("https://h/w", "garbage");
  EXPECT_EQ(Get(t, "https://h/w", &cached).second, "v1");
  EXPECT_FALSE(cached);
}

}  // namespace
}  // namespace rt::http
