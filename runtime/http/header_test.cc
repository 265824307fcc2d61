#include "runtime/http/header.h"

#include "gtest/gtest.h"

namespace rt::http {
namespace {

TEST(CanonicalHeaderKey, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"x-zu-foo", "X-Zu-Foo"},   {"CONTENT-LENGTH", "Content-Length"},
      {"www-authenticate", "Www-Authenticate"}, {"a--b", "A--B"}, {"", ""},
      // Not a token: left alone.
      {"bad key", "bad key"}, {"x:y", "x:y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Header, CaseInsensitiveAccess) {
  Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.map().begin()->first, "Content-Type");
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie").size(), 1u);
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());
}

}  // namespace
}  // namespace rt::http
