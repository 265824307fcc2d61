/*
 * Checks cookie parsing, date parsing and the jar's rules for storing and choosing cookies. The
 * parser tests read single fields of the result; the jar tests feed Set-Cookie values in through
 * SetCookies or Add and read them back through Cookies or CookieHeader, whose string shows choice
 * and order at once. A jar fills up step by step within its test, so later expectations rest on
 * what earlier lines stored. Where time has to pass, the jar gets a FakeClock and the test moves
 * it by hand.
 */
#include "runtime/http/cookiejar.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/clock.h"

namespace rt::http {
namespace {

// A URL that does not parse marks the test failed but lets it run on with an empty URL: ASSERT
// would need a function returning void.
URL U(const std::string& s) {
  auto u = ParseURL(s);
  EXPECT_TRUE(u.ok()) << s;
  return u.ok() ? *u : URL();
}

TEST(ParseSetCookie, Attributes) {
  Cookie c;
  // One header covers trimming, quotes around the value, a leading dot and capitals in the domain,
  // and an unknown attribute that must not fail the parse.
  ASSERT_TRUE(ParseSetCookie(" sid = \"abc\" ; Path=/a; Domain=.Zu.Example; Secure; HttpOnly; Unknown=1", &c));
  EXPECT_EQ(c.name, "sid");
  EXPECT_EQ(c.value, "abc");
  EXPECT_EQ(c.path, "/a");
  EXPECT_EQ(c.domain, "zu.example");
  EXPECT_FALSE(c.host_only);
  EXPECT_TRUE(c.secure);
  EXPECT_TRUE(c.http_only);
  EXPECT_EQ(c.expires, absl::InfiniteFuture());

  // Max-Age wins over Expires, whatever their order.
  for (const char* h : {"a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Max-Age=60",
                        "a=1; Max-Age=60; Expires=Wed, 09 Jun 2021 10:18:14 GMT"}) {
    ASSERT_TRUE(ParseSetCookie(h, &c)) << h;
    // Max-Age counts from the real time of the call here, so 60 gets ten seconds of slack either
    // way; the 2021 date would fall far below the lower bound.
    EXPECT_GT(c.expires, absl::Now() + absl::Seconds(50)) << h;
    EXPECT_LT(c.expires, absl::Now() + absl::Seconds(70)) << h;
  }
  ASSERT_TRUE(ParseSetCookie("a=1; Max-Age=0", &c));
  EXPECT_LT(c.expires, absl::Now());
  ASSERT_TRUE(ParseSetCookie("a=1; Max-Age=-5", &c));
  EXPECT_LT(c.expires, absl::Now());
  ASSERT_TRUE(ParseSetCookie("a=1; Max-Age=soon; Path=relative", &c));  // both ignored
  // c held a past expiry from the parse before, so this also shows that a parse does not keep old
  // fields.
  EXPECT_EQ(c.expires, absl::InfiniteFuture());
  EXPECT_EQ(c.path, "");
  ASSERT_TRUE(ParseSetCookie("empty=", &c));
  EXPECT_EQ(c.value, "");

  for (const char* bad : {"", "novalue", "=v", "bad name=v", "a=b\x01"}) {
    EXPECT_FALSE(ParseSetCookie(bad, &c)) << bad;
  }
}

TEST(ParseCookieDate, CommonForms) {
  const absl::Time want = absl::FromCivil(absl::CivilSecond(1994, 11, 6, 8, 49, 37), absl::UTCTimeZone());
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                        "Sun, 06-Nov-1994 08:49:37 GMT", "6 nov 1994 8:49:37"}) {
    absl::Time t;
    ASSERT_TRUE(ParseCookieDate(s, &t)) << s;
    // All five forms name one instant: 94 reads as 1994, the day may stand before or after the
    // month, and a lower-case month and a one-digit hour are accepted.
    EXPECT_EQ(t, want) << s;
  }
  absl::Time t;
  EXPECT_TRUE(ParseCookieDate("Thu, 01 Jan 2037 00:00:00 GMT", &t));
  EXPECT_TRUE(ParseCookieDate("01 Jan 05 00:00:00", &t));  // two-digit year below 70: 2005
  EXPECT_EQ(absl::ToCivilYear(t, absl::UTCTimeZone()).year(), 2005);
  // In turn: no date at all, a day February lacks, hour 25, a year too early, and a missing time
  // of day.
  for (const char* bad : {"", "yesterday", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                          "Sun, 06 Nov 1500 08:49:37 GMT", "06 Nov 1994"}) {
    EXPECT_FALSE(ParseCookieDate(bad, &t)) << bad;
  }
}

TEST(CookieJar, DomainAndHostOnly) {
  CookieJar jar;
  // A host may set cookies for itself or a parent domain, but not for an unrelated one or one
  // below itself, so just host and dom are stored.
  jar.SetCookies(U("http://www.zu.example/"), {"host=1", "dom=2; Domain=zu.example", "other=3; Domain=elsewhere.example",
                                               "sub=4; Domain=deep.www.zu.example"});
  auto names = [&](const std::string& url) {
    std::vector<std::string> out;
    for (const auto& c : jar.Cookies(U(url))) out.push_back(c.name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("http://www.zu.example/"), (V{"host", "dom"}));
  EXPECT_EQ(names("http://WWW.ZU.EXAMPLE/"), (V{"host", "dom"}));
  EXPECT_EQ(names("http://zu.example/"), (V{"dom"}));
  EXPECT_EQ(names("http://a.b.zu.example/"), (V{"dom"}));
  // The letters match as a suffix, but a domain match needs a dot in front of it.
  EXPECT_EQ(names("http://xzu.example/"), V{});
  EXPECT_EQ(names("http://sub.www.zu.example/"), (V{"dom"}));  // host-only cookie stays on its host

  // IP hosts take only host-only cookies.
  jar.SetCookies(U("http://127.0.0.1:8080/"), {"ip=1", "ipdom=2; Domain=0.0.1", "same=3; Domain=127.0.0.1"});
  // "0.0.1" is a suffix of the address as text, yet is refused; a Domain equal to the address
  // passes. The port plays no part.
  EXPECT_EQ(names("http://127.0.0.1/"), (V{"ip", "same"}));
}

TEST(CookieJar, PathsSecureAndOrder) {
  CookieJar jar;
  jar.SetCookies(U("https://h.zu/a/b/page"), {"def=1", "root=2; Path=/", "a=3; Path=/a", "sec=4; Path=/; Secure"});
  auto header = [&](const std::string& url) { return jar.CookieHeader(U(url)); };
  // The default path of /a/b/page is /a/b.
  EXPECT_EQ(header("https://h.zu/a/b/x"), "def=1; a=3; root=2; sec=4");
  EXPECT_EQ(header("https://h.zu/a/b"), "def=1; a=3; root=2; sec=4");
  // "/a/bc" starts with "/a/b" but is not below it, so def stays out.
  EXPECT_EQ(header("https://h.zu/a/bc"), "a=3; root=2; sec=4");
  EXPECT_EQ(header("https://h.zu/a/changes/1"), "a=3; root=2; sec=4");  // "/a" is sent to "/a/..."
  EXPECT_EQ(header("https://h.zu/ab"), "root=2; sec=4");
  EXPECT_EQ(header("https://h.zu"), "root=2; sec=4");
  EXPECT_EQ(header("http://h.zu/"), "root=2");  // secure only over https
  EXPECT_EQ(header("https://other.zu/"), "");
}

TEST(CookieJar, ReplaceKeepsCreationAndExpiryDeletes) {
  // Declared before the jar, which keeps a pointer to it and is destroyed first.
  FakeClock clock;
  CookieJar jar(clock);
  const URL u = U("http://h.zu/");
  jar.SetCookies(u, {"first=1", "second=2"});
  jar.SetCookies(u, {"first=updated"});
  // The replaced cookie keeps its place before second.
  EXPECT_EQ(jar.CookieHeader(u), "first=updated; second=2");
  jar.SetCookies(u, {"first=x; Max-Age=0"});
  EXPECT_EQ(jar.CookieHeader(u), "second=2");
  jar.SetCookies(u, {"second=x; Expires=Thu, 01 Jan 1970 00:00:01 GMT"});
  EXPECT_EQ(jar.CookieHeader(u), "");
  // A cookie with another path is a different cookie.
  jar.SetCookies(u, {"p=1; Path=/", "p=2; Path=/x"});
  EXPECT_EQ(jar.CookieHeader(U("http://h.zu/x")), "p=2; p=1");

  // A cookie that runs out is no longer sent.
  Cookie brief;
  brief.name = "brief";
  brief.value = "v";
  brief.domain = "h.zu";
  brief.expires = clock.Now() + absl::Milliseconds(50);
  jar.Add(brief);
  EXPECT_EQ(jar.CookieHeader(U("http://h.zu/")), "p=1; brief=v");
  clock.Advance(absl::Milliseconds(49));
  EXPECT_EQ(jar.CookieHeader(U("http://h.zu/")), "p=1; brief=v");
  // 49 ms plus 1 ms is exactly the expiry: a cookie is gone once the clock reaches it, not just
  // after.
  clock.Advance(absl::Milliseconds(1));
  EXPECT_EQ(jar.CookieHeader(U("http://h.zu/")), "p=1");
  // Max-Age counts on the jar's clock.
  jar.SetCookies(u, {"aged=1; Max-Age=60"});
  EXPECT_EQ(jar.CookieHeader(u), "p=1; aged=1");
  clock.Advance(absl::Seconds(60));
  EXPECT_EQ(jar.CookieHeader(u), "p=1");
}

TEST(CookieJar, AddNormalisesAndKeepsGivenCreation) {
  CookieJar jar;
  const absl::Time t0 = absl::Now() - absl::Hours(1);
  // The three flags are secure, http_only and host_only. This cookie goes in first but is a second
  // younger than earlier, so the expected order has to come from creation.
  Cookie later{"later", "2", ".Zu.Example", "", absl::InfiniteFuture(), false, false, false, t0 + absl::Seconds(1)};
  Cookie earlier{"earlier", "1", "zu.example", "/", absl::InfiniteFuture(), false, false, false, t0};
  Cookie nodomain{"none", "x", "", "/", absl::InfiniteFuture(), false, false, true, t0};
  Cookie expired{"old", "x", "zu.example", "/", absl::Now() - absl::Seconds(1), false, false, false, t0};
  jar.Add(later);
  jar.Add(earlier);
  jar.Add(nodomain);
  jar.Add(expired);
  // The cookie without a domain and the expired one are not sent.
  EXPECT_EQ(jar.CookieHeader(U("http://review.zu.example/a")), "earlier=1; later=2");
  auto got = jar.Cookies(U("http://zu.example/"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].domain, "zu.example");
  EXPECT_EQ(got[1].path, "/");
}

}  // namespace
}  // namespace rt::http
