/*
 * Checks the header map, the two header block parsers and the HTTP date functions, mostly with
 * tables of inputs and expected results. The map tests mix upper and lower case in keys to show
 * that one entry is reached by every spelling tried. The parser tests cover both line endings,
 * repeated fields and refused input, and the date test goes from time to text and back.
 */
#include "runtime/http/header.h"
#include "runtime/http/http.h"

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
  // The map is ordered by canonical key, so Content-Type comes before Set-Cookie although it was
  // added later.
  EXPECT_EQ(h.map().begin()->first, "Content-Type");
  // Set replaces the whole list, so the two cookies added above shrink to one.
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie").size(), 1u);
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());
}

// The third case has bare line feeds only: the first "\n\n" ends the head and the later one stays
// in the body. In the fourth, a Status without a number still parses, with 500 as its result.
TEST(ParseCGIHead, StatusFieldsAndBody) {
  struct Case {
    std::string out;
    int status;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"Content-Type: text/plain\r\n\r\nhello", 200, "text/plain", "hello"},
      {"Status: 404 Not Found\r\nContent-Type: text/html\r\n\r\n", 404, "text/html", ""},
      {"status: 403\ncontent-type: a/b\n\nbody\n\nmore", 403, "a/b", "body\n\nmore"},
      {"Status: bad\r\n\r\nx", 500, "", "x"},
      // The CRLF form wins over an earlier bare "\n\n" in the body part.
      {"Content-Type: x/y\r\nno colon here\r\n\r\nb\n\nc", 200, "x/y", "b\n\nc"},
      {"Content-Type: first\r\nContent-Type: last\r\n\r\n", 200, "last", ""},
  };
  for (const Case& c : cases) {
    auto h = ParseCGIHead(c.out);
    ASSERT_TRUE(h.ok()) << c.out << ": " << h.status();
    EXPECT_EQ(h->status, c.status) << c.out;
    EXPECT_EQ(h->header.Get("Content-Type"), c.content_type) << c.out;
    // Status is moved into the status member, so it must not remain among the fields, whatever its
    // case in the input.
    EXPECT_FALSE(h->header.Has("Status")) << c.out;
    EXPECT_EQ(c.out.substr(h->body_offset), c.body) << c.out;
  }
}

// Fields alone are not enough: even a complete line with its CRLF is refused until an empty line
// follows.
TEST(ParseCGIHead, NoEmptyLine) {
  for (std::string out : {"", "Content-Type: text/plain\r\n", "Status: 200"}) {
    auto h = ParseCGIHead(out);
    EXPECT_EQ(h.status().code(), absl::StatusCode::kInvalidArgument) << out;
  }
}

// Dates: each of the three forms reads back as the instant written, in
// UTC; other texts are refused.
TEST(HTTPDate, ThreeForms) {
  const absl::Time t = absl::FromCivil(absl::CivilSecond(1994, 11, 6, 8, 49, 37), absl::UTCTimeZone());
  const std::pair<HTTPDateForm, const char*> forms[] = {
      {HTTPDateForm::kIMF, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {HTTPDateForm::kRFC850, "Sunday, 06-Nov-94 08:49:37 GMT"},
      {HTTPDateForm::kAsctime, "Sun Nov  6 08:49:37 1994"},
  };
  for (const auto& [form, text] : forms) {
    EXPECT_EQ(FormatHTTPDate(t, form), text);
    absl::Time got;
    ASSERT_TRUE(ParseHTTPDate(text, &got)) << text;
    EXPECT_EQ(got, t) << text;
  }
  // The overload without a form must give the same text as kIMF.
  EXPECT_EQ(FormatHTTPDate(t), FormatHTTPDate(t, HTTPDateForm::kIMF));
  absl::Time late;
  // The asctime form pads a one-digit day with a space, as in "Nov  6" above; this covers a
  // two-digit day.
  ASSERT_TRUE(ParseHTTPDate("Mon Dec 28 10:00:00 2026", &late));
  EXPECT_EQ(late, absl::FromCivil(absl::CivilSecond(2026, 12, 28, 10, 0, 0), absl::UTCTimeZone()));
  // The last two are near misses of the first form: one lacks GMT, the other has day 32.
  for (const char* bad : {"", "yesterday", "2026-12-28T10:00:00Z", "Sun, 06 Nov 1994 08:49:37", "Sun, 32 Nov 1994 08:49:37 GMT"}) {
    absl::Time x;
    EXPECT_FALSE(ParseHTTPDate(bad, &x)) << bad;
  }
}

}  // namespace
// The folded Subject has a tab and spaces around its second line, yet is joined with one space and
// loses its trailing one. Body comes after the empty line, so it must not become a field.
TEST(ParseMIMEHeader, FoldedRepeatedAndMalformed) {
  auto h = ParseMIMEHeader(
      "List-Id: <gerrit-zu.zu-review.example>\r\n"
      "Subject: a long\r\n\t subject line \r\n"
      "received: one\r\nReceived: two\r\n"
      "\r\n"
      "Body: not a header\r\n");
  ASSERT_TRUE(h.ok()) << h.status();
  EXPECT_EQ(h->Get("list-id"), "<gerrit-zu.zu-review.example>");
  EXPECT_EQ(h->Get("Subject"), "a long subject line");
  EXPECT_EQ(h->Values("Received"), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(h->Has("Body"));
  EXPECT_TRUE(ParseMIMEHeader("A: b\nC:  d\n").ok());
  // In order: no colon, a continuation with no field before it, a space in the name, and an empty
  // name.
  for (const char* bad : {"no colon here\r\n", " continued: first\r\n", "Bad Name: x\r\n", ": empty\r\n"}) {
    EXPECT_FALSE(ParseMIMEHeader(bad).ok()) << bad;
  }
}

}  // namespace rt::http
