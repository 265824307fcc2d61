#include "cmd/coordinator/modproxy.h"

#include <memory>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/http/server.h"
#include "runtime/testing_log.h"
#include "taskling/testserver.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/task.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Seen {
  std::string method, target, test_header;
  std::vector<std::string> multi;
  bool body = false;
};

class ModProxyTest : public ::testing::Test {
 protected:
  ModProxyTest()
      : backend_([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
          {
            absl::MutexLock l(&mu_);
            seen_.push_back(Seen{r.method, r.request_uri, r.header.Get("X-Test"), r.header.Values("X-Multi"),
                                 r.body != nullptr && !rt::ReadAll(*r.body).value_or("").empty()});
          }
          int code = 200;
          if (absl::StrContains(r.request_uri, "missing")) code = 404;
          if (absl::StrContains(r.request_uri, "gone")) code = 410;
          w.header().Add("X-Answer", "a");
          w.header().Add("X-Answer", "b");
          w.WriteHeader(code);
          (void)w.Write("body of " + r.request_uri);
        }),
        proxy_([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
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
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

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
    if (target[0] != '@') EXPECT_THAT(ans, HasSubstr("invalid URL\n"));
  }
  EXPECT_TRUE(Backend().empty());
}

TEST(ModProxyUnreachableTest, AnUnreachableBackendAnswers500) {
  std::string dead = "http://" + rt::testutil::FreeLoopbackAddr();  // nobody listens there
  taskling::testing::TestServer proxy(
      [dead](rt::http::ResponseWriter& w, rt::http::Request& r) { coordinator::proxyURL(w, r, dead); });
  rt::http::Client c;
  auto res = c.Get(rt::Background(), "http://" + proxy.addr() + "/x");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->status_code, 500);
  EXPECT_FALSE((*res)->ReadBody()->empty());
}

}  // namespace
