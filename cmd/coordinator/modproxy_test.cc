/*
 * Runs proxyURL between test servers: a backend that records what reaches it and a proxy that
 * forwards to it. Requests go through an HTTP client, or as raw bytes where the exact headers or
 * target matter, and the tests then compare the backend's record, the answer and the captured log.
 * The last test needs no backend and points the proxy at an address without a listener.
 */
#include "cmd/coordinator/modproxy.h"

#include <memory>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/http/server.h"
#include "runtime/testing_log.h"
#include "taskling/testing_server.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/task.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One request as the backend saw it; body tells whether any bytes of a body arrived.
struct Seen {
  std::string method, target, test_header;
  std::vector<std::string> multi;
  bool body = false;
  rt::http::Header header;
};

// The request's target steers the backend: one containing "missing" answers 404, "gone" answers
// 410, and "hop" adds fields meant for a single hop. Otherwise the answer is a plain 200. The body
// echoes the target, so a test can see what was asked for.
class ModProxyTest : public ::testing::Test {
 protected:
  ModProxyTest()
      : backend_([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
          {
            // The lock covers just the recording and is released before the answer is written, so
            // a test that has its answer finds the request already recorded.
            absl::MutexLock l(&mu_);
            seen_.push_back(Seen{r.method, r.request_uri, r.header.Get("X-Test"), r.header.Values("X-Multi"),
                                 r.body != nullptr && !rt::ReadAll(*r.body).value_or("").empty(), r.header});
          }
          int code = 200;
          if (absl::StrContains(r.request_uri, "missing")) code = 404;
          if (absl::StrContains(r.request_uri, "gone")) code = 410;
          if (absl::StrContains(r.request_uri, "hop")) {
            w.header().Set("Connection", "X-Hop");
            w.header().Set("X-Hop", "h");
            w.header().Set("Keep-Alive", "timeout=5");
            w.header().Set("Proxy-Authenticate", "Basic");
          }
          w.header().Add("X-Answer", "a");
          w.header().Add("X-Answer", "b");
          w.WriteHeader(code);
          (void)w.Write("body of " + r.request_uri);
        }),
        proxy_([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
          // The base has a path of its own, which shows that the target is appended to it and
          // doesn't replace it.
          coordinator::proxyURL(w, r, URL(backend_) + "/base");
        }) {}

  static std::string URL(const taskling::testing::TestServer& s) { return "http://" + s.addr(); }
  std::string Log() {
    std::string all;
    for (const auto& l : log_.Lines()) all += l;
    return all;
  }
  std::vector<Seen> Backend() {
    absl::MutexLock m(&mu_);
    return seen_;
  }

  // Sends a raw request to the proxy; the whole answer.
  std::string Raw(const std::string& request) {
    auto c = rt::net::Dial(rt::Background(), "tcp", proxy_.addr());
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE((*c)->Write(request).ok());
    std::string out;
    char buf[4096];
    // Reads until the peer closes or an error comes, so a request sent this way should ask for the
    // connection to be closed; otherwise the loop could keep waiting.
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  // The log, mutex and record are declared before the servers so that they are built first and
  // destroyed last, outliving the handlers that use them. In the same way proxy_ is destroyed
  // before backend_, to which it forwards.
  rt::testutil::LogCapture log_;
  absl::Mutex mu_;
  std::vector<Seen> seen_;
  taskling::testing::TestServer backend_, proxy_;
};

TEST_F(ModProxyTest, ForwardsEveryMethodAsAGetWithItsHeaders) {
  for (std::string method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    rt::http::Client c;
    auto req = rt::http::NewRequest(rt::Background(), method, URL(proxy_) + "/zu.example/m/@v/list?x=1",
                                    method == "POST" ? "payload" : "");
    req.header.Set("X-Test", "t");
    req.header.Add("X-Multi", "1");
    req.header.Add("X-Multi", "2");
    auto res = c.Do(std::move(req));
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ((*res)->status_code, 200);
    EXPECT_THAT((*res)->header.Values("X-Answer"), ::testing::ElementsAre("a", "b"));
    std::string body = *(*res)->ReadBody();
    // The backend got a GET and wrote a body even for HEAD; the caller must still see none.
    EXPECT_EQ(body, method == "HEAD" ? "" : "body of /base/zu.example/m/@v/list?x=1");
    Seen s = Backend().back();
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.target, "/base/zu.example/m/@v/list?x=1");
    EXPECT_EQ(s.test_header, "t");
    EXPECT_THAT(s.multi, ::testing::ElementsAre("1", "2"));
    EXPECT_FALSE(s.body);
  }
  EXPECT_EQ(Log(), "");
}

// The caller's credentials and the fields of its own hop stay here; so do
// the fields of the backend's hop on the way back.
TEST_F(ModProxyTest, DropsCredentialsAndHopByHopFields) {
  // Connection names X-Private, which makes that a field of this hop too, and its close option
  // lets Raw see the end of the answer.
  std::string ans = Raw(
      "GET /zu.example/m/@v/hop HTTP/1.1\r\nHost: proxy\r\n"
      "Authorization: Bearer secret-token\r\nCookie: session=secret\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
      "Connection: X-Private, close\r\nX-Private: secret\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
      "Trailer: X-Late\r\nUpgrade: other/1\r\nProxy-Connection: keep-alive\r\nX-Test: kept\r\n\r\n");
  EXPECT_THAT(ans, ::testing::StartsWith("HTTP/1.1 200"));
  ASSERT_EQ(Backend().size(), 1u);
  const rt::http::Header h = Backend()[0].header;
  EXPECT_EQ(h.Get("X-Test"), "kept");
  for (const char* k : {"Authorization", "Cookie", "Proxy-Authorization", "X-Private", "Keep-Alive", "Te", "Trailer",
                        "Upgrade", "Proxy-Connection"}) {
    EXPECT_FALSE(h.Has(k)) << k << ": " << h.Get(k);
  }
  // The proxy's own client may set a Connection field, so just the caller's value is ruled out.
  EXPECT_NE(h.Get("Connection"), "X-Private, close");
  EXPECT_THAT(ans, Not(HasSubstr("secret")));
  // The answer: the backend's hop fields are not passed on.
  EXPECT_THAT(ans, HasSubstr("X-Answer: a"));
  for (const char* k : {"X-Hop", "Keep-Alive", "Proxy-Authenticate"}) EXPECT_THAT(ans, Not(HasSubstr(k))) << k;
}

TEST_F(ModProxyTest, PassesFailuresThroughAndLogsAllBut410) {
  rt::http::Client c;
  auto res = c.Get(rt::Background(), URL(proxy_) + "/zu.example/missing/@v/list");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->status_code, 404);
  EXPECT_EQ(*(*res)->ReadBody(), "body of /base/zu.example/missing/@v/list");
  EXPECT_THAT(Log(), HasSubstr("modproxy: proxying HTTP 404 Not Found response from backend for 127.0.0.1:"));
  EXPECT_THAT(Log(), HasSubstr(", GET /zu.example/missing/@v/list"));

  auto gone = c.Get(rt::Background(), URL(proxy_) + "/zu.example/gone/@v/list");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ((*gone)->status_code, 410);
  // The log still holds the 404 line from before, so the test looks for the word "gone", which
  // comes from the second target alone.
  EXPECT_THAT(Log(), Not(HasSubstr("gone")));
}

TEST_F(ModProxyTest, OnlyPathTargetsAreForwarded) {
  // An absolute-form target would otherwise be appended to the base URL and
  // could name another host.
  // (The server itself refuses some other forms before the handler runs.)
  for (std::string target : {"http://elsewhere.example/x", "*", "@elsewhere.example/x"}) {
    SCOPED_TRACE(target);
    std::string ans = Raw("GET " + target + " HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(ans, ::testing::StartsWith("HTTP/1.1 400"));
    // For the "@" target just the status is checked, since the server may refuse it with its own
    // text before proxyURL runs.
    if (target[0] != '@') { EXPECT_THAT(ans, HasSubstr("invalid URL\n")); }
  }
  EXPECT_TRUE(Backend().empty());
}

TEST(ModProxyUnreachableTest, AnUnreachableBackendAnswers500) {
  std::string dead = "http://" + rt::testutil::FreeLoopbackAddr();  // nobody listens there
  taskling::testing::TestServer proxy(
      [dead](rt::http::ResponseWriter& w, rt::http::Request& r) { coordinator::proxyURL(w, r, dead); });
  rt::http::Client c;
  auto res = c.Get(rt::Background(), "http://" + proxy.addr() + "/x");
  // The failure lies between the proxy and its backend, so the client's own exchange succeeds and
  // carries the 500.
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->status_code, 500);
  EXPECT_FALSE((*res)->ReadBody()->empty());
}

}  // namespace
