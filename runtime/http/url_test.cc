#include "runtime/http/url.h"

#include <string>

#include "gtest/gtest.h"
#include "runtime/format.h"

namespace rt::http {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    std::string in, scheme, user, host, path, raw_query, fragment, hostname, port;
  };
  const Case cases[] = {
      {"http://example.zu/a/b?x=1&y=2#frag", "http", "", "example.zu", "/a/b", "x=1&y=2", "frag", "example.zu", ""},
      {"HTTPS://user:p%40ss@h.zu:8443/", "https", "user:p@ss", "h.zu:8443", "/", "", "", "h.zu", "8443"},
      {"http://[::1]:80/x", "http", "", "[::1]:80", "/x", "", "", "::1", "80"},
      {"http://h.zu", "http", "", "h.zu", "", "", "", "h.zu", ""},
      {"/just/path?q", "", "", "", "/just/path", "q", "", "", ""},
      {"http://h.zu/a%20b%2Fc", "http", "", "h.zu", "/a b/c", "", "", "h.zu", ""},
      {"//h.zu/p", "", "", "h.zu", "/p", "", "", "h.zu", ""},
      {"file:///etc/x", "file", "", "", "/etc/x", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.status();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
}

TEST(ParseURL, Errors) {
  for (const char* bad : {"http://h.zu/%zz", "http://h.zu:port/", "://x", "http://h\n.zu/", "/p%", "/p%2"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
  auto s = ParseURL("http://h.zu/%zz").status();
  EXPECT_EQ(std::string(s.message()), "parse \"http://h.zu/%zz\": invalid URL escape \"%zz\"");
  EXPECT_FALSE(ParseURL("seg:ment/x").ok() && ParseURL("seg:ment/x")->scheme.empty());
}

TEST(ParseURL, RoundTripAndRequestURI) {
  struct Case {
    std::string in, string, request_uri;
  };
  const Case cases[] = {
      {"http://h.zu", "http://h.zu", "/"},
      {"http://h.zu/a/b?x=1#f", "http://h.zu/a/b?x=1#f", "/a/b?x=1"},
      // An escaped slash stays escaped: the raw path is kept.
      {"http://h.zu/a%2Fb/c", "http://h.zu/a%2Fb/c", "/a%2Fb/c"},
      {"http://h.zu/a b", "http://h.zu/a%20b", "/a%20b"},
      {"http://u:p%3A@h.zu/", "http://u:p%3A@h.zu/", "/"},
      {"/p?q=1", "/p?q=1", "/p?q=1"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    EXPECT_EQ(u->String(), c.string) << c.in;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.in;
  }
  // A '?' with nothing after it goes out only when asked for.
  auto u = ParseURL("http://h.zu/a?");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->RequestURI(), "/a");
  u->force_query = true;
  EXPECT_EQ(u->RequestURI(), "/a?");
  EXPECT_EQ(u->String(), "http://h.zu/a?");
  URL rel;
  rel.path = "a:b";
  EXPECT_EQ(rel.String(), "./a:b");
}

TEST(ParseRequestURI, Targets) {
  EXPECT_EQ(ParseRequestURI("*")->path, "*");
  EXPECT_EQ(ParseRequestURI("/a?b=c")->raw_query, "b=c");
  EXPECT_EQ(ParseRequestURI("http://h.zu/x")->host, "h.zu");
  // A path-only target never holds an authority.
  EXPECT_EQ(ParseRequestURI("//not-a-host/x")->path, "//not-a-host/x");
  EXPECT_FALSE(ParseRequestURI("relative").ok());
  EXPECT_FALSE(ParseRequestURI("").ok());
}

TEST(Escape, QueryAndPath) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c?d"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  EXPECT_FALSE(QueryUnescape("%4").ok());
  EXPECT_FALSE(PathUnescape("%G0").ok());
  for (std::string s : {"", "plain", "sp ace", "100%", "x/y?z#w", "\x01\xff"}) {
    EXPECT_EQ(*QueryUnescape(QueryEscape(s)), s);
    EXPECT_EQ(*PathUnescape(PathEscape(s)), s);
  }
}

TEST(Values, EncodeSortedAndParse) {
  Values v;
  v.Add("z", "1");
  v.Add("a", "x y");
  v.Add("a", "&");
  v.Set("m", "");
  EXPECT_EQ(v.Encode(), "a=x+y&a=%26&m=&z=1");
  EXPECT_EQ(v.Get("a"), "x y");
  EXPECT_EQ(v.All("a")->size(), 2u);
  v.Del("a");
  EXPECT_FALSE(v.Has("a"));
  EXPECT_EQ(v.Get("missing"), "");

  auto q = ParseQuery("a=1&b=x+y&a=2&empty&=v");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q->All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q->Get("b"), "x y");
  EXPECT_TRUE(q->Has("empty"));
  EXPECT_EQ(q->Get(""), "v");
  EXPECT_FALSE(ParseQuery("a=%zz&b=1").ok());
  EXPECT_FALSE(ParseQuery("a=1;b=2").ok());

  URL u;
  u.raw_query = "a=%zz&b=1";
  EXPECT_FALSE(u.Query().Has("a"));
  EXPECT_EQ(u.Query().Get("b"), "1");
}

TEST(ResolveReference, RFC3986Examples) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other/x/../y", "https://other/y"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = ParseURL(ref);
    ASSERT_TRUE(r.ok()) << ref;
    EXPECT_EQ(base->ResolveReference(*r).String(), want) << ref;
  }
}

}  // namespace
}  // namespace rt::http

TEST(StripURLQueriesTest, DropsQueriesAndFragmentsOfEveryURL) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Post \"https://d.example/result?key=abc&builder=x\": connection refused",
       "Post \"https://d.example/result\": connection refused"},
      {"http://a/?k=1 and http://b/p#frag?x end", "http://a/ and http://b/p end"},
      {"no url here ?key=1", "no url here ?key=1"},
      {"dial http://h:1/x?key=s", "dial http://h:1/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::http::StripURLQueries(c.in), c.want) << c.in;
}

TEST(HostTest, ValidHostPort) {
  const std::string label63(63, 'a');
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"zu.example", true},          {"Zu-1.example:443", true}, {"localhost", true},
      {"127.0.0.1:8080", true},      {"[::1]", true},            {"[fe80::1]:65535", true},
      {label63 + ".example", true},  {label63 + "a.example", false},
      {"", false},                   {".zu.example", false},     {"zu..example", false},
      {"zu.example.", false},        {"zu_example", false},      {"zu example", false},
      {"user@zu.example", false},    {"zu.example/x", false},    {"zu.example:", false},
      {"zu.example:0", false},       {"zu.example:65536", false}, {"zu.example:080808", false},
      {"zu.example:8a", false},      {"zu.example:1:2", false},  {"[::1", false},
      {"[::1]x", false},             {"[zu.example]", false},    {"[]:80", false},
      {std::string("zu\0.example", 11), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::http::ValidHostPort(c.in), c.want) << rt::Quote(c.in);
  EXPECT_FALSE(rt::http::ValidHostName(std::string(250, 'a') + ".abc"));  // 254 bytes
}
