/*
 * Checks the owners table from its text form up to the HTTP answers. Small tables parsed from
 * literals, with owners made up by a lookup function, pin down path matching, the refusal of
 * malformed rows and the sharing of entries. The built-in table is checked by its counts after
 * Init. The service tests then send real requests over loopback to a handler made for such a small
 * table, so the expected JSON and HTML follow from its two rows.
 */
#include "dashlyn/owners/owners.h"

#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"

namespace owners {
namespace {

// The address is derived from the handle, so the tests can spell out expected answers without a
// directory.
Owner fake(const std::string& h) { return Owner{.GitHubUsername = h, .GerritEmail = h + "@review.example"}; }

// Columns are split by tabs: key, primary owners, secondary owners, with spaces between handles.
// The tab after alice keeps the empty third column, since a row of two columns is refused.
std::shared_ptr<const Table> smallTable() {
  auto t = ParseTable("# two keys\na\talice\t\na/b\tbob carol\tdave\n", [](const std::string& h) { return fake(h); });
  EXPECT_TRUE(t.ok()) << t.status();
  return *t;
}

// Keys match by whole path segments and case counts. Both keys cover "a/b/c" and the longer one
// wins, giving bob; "a/bc" only shares letters with "a/b", so it falls back to "a" and alice.
TEST(OwnersMatch, LongestCoveringKey) {
  auto t = smallTable();
  const struct {
    std::string path;
    std::string want;  // first primary of the entry, "" for none
  } cases[] = {
      {"a", "alice"},   {"a/b", "bob"},  {"a/b/c", "bob"}, {"a/b/", "bob"}, {"a/bc", "alice"},
      {"a/c", "alice"}, {"ab", ""},      {"b", ""},        {"", ""},        {"A/b", ""},
  };
  for (const auto& c : cases) {
    auto e = t->match(c.path);
    // A path that no key covers gives a null entry, which is turned into "" here to compare with
    // want.
    EXPECT_EQ(e ? e->Primary.at(0).GitHubUsername : "", c.want) << c.path;
  }
  // An empty key covers everything; a key ending in "/" covers its subtree.
  EXPECT_TRUE(hasPathPrefix("x/y", ""));
  EXPECT_TRUE(hasPathPrefix("x/y", "x/"));
  // The subtree does not include the directory's own name written without the slash.
  EXPECT_FALSE(hasPathPrefix("x", "x/"));
}

TEST(OwnersTable, RowsAndErrors) {
  // Knows every handle but "ghost", so one row can mix a good and an unknown owner.
  auto lookup = [](const std::string& h) -> absl::StatusOr<Owner> {
    if (h == "ghost") return absl::NotFoundError("person with GitHub username ghost not found");
    return fake(h);
  };
  EXPECT_FALSE(ParseTable("a\tx\n", lookup).ok());         // two columns
  EXPECT_FALSE(ParseTable("a/\tx\t\n", lookup).ok());      // key ending in "/"
  EXPECT_FALSE(ParseTable("a\tx\t\na\ty\t\n", lookup).ok());  // repeated key
  auto missing = ParseTable("a\tx ghost\t\n", lookup);
  ASSERT_FALSE(missing.ok());
  // One unknown handle fails the whole table, and the lookup's message comes through unchanged.
  EXPECT_EQ(missing.status().message(), "person with GitHub username ghost not found");
  // Rows with the same owners share one entry.
  auto t = ParseTable("a\tx y\tz\nb\tx y\tz\nc\tx\tz\n", lookup);
  ASSERT_TRUE(t.ok());
  // This compares pointers, not contents: "a" and "b" must hold the very same entry. "c" has the
  // same secondary owner but lacks y, so it gets its own.
  EXPECT_EQ((*t)->entries().at("a"), (*t)->entries().at("b"));
  EXPECT_NE((*t)->entries().at("a"), (*t)->entries().at("c"));
}

// The person is registered as "@MixedCase" and found without the "@". Of the two addresses, the
// first one given becomes the Gerrit address.
TEST(OwnersResolve, DirectoryLookup) {
  zubbers::Directory dir({"quarvel.example"});
  dir.addPerson({"Mixed Case", "mc@review.example", "mc@other.example", "@MixedCase"});
  auto o = resolve(dir, "MixedCase");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->GitHubUsername, "MixedCase");  // as written in the table
  EXPECT_EQ(o->GerritEmail, "mc@review.example");
  auto missing = resolve(dir, "nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "person with GitHub username nobody not found");
}

// The built-in table has the shape the service's users rely on, and every
// owner resolves against the sample directory.
TEST(OwnersBuiltin, Shape) {
  // Init comes before Entries, as in the benchmark's main.
  Init();
  const auto& rows = Entries().entries();
  EXPECT_EQ(rows.size(), 230u);
  std::set<std::string> handles, repos, bare;
  // Keyed by the entry's address, so it counts the rows that share one entry object rather than
  // rows that merely look alike.
  std::map<const Entry*, int> zuShares;
  int teams = 0;
  for (const auto& [k, e] : rows) {
    std::vector<std::string> segs = absl::StrSplit(k, '/');
    EXPECT_GE(segs.size(), 1u);
    EXPECT_LE(segs.size(), 6u) << k;
    EXPECT_FALSE(k.back() == '/') << k;
    repos.insert(segs[0]);
    if (segs.size() == 1) bare.insert(k);
    EXPECT_LE(e->Primary.size(), 5u) << k;
    EXPECT_LE(e->Secondary.size(), 5u) << k;
    EXPECT_FALSE(e->Primary.empty()) << k;
    for (const auto* list : {&e->Primary, &e->Secondary}) {
      for (const Owner& o : *list) {
        EXPECT_FALSE(o.GerritEmail.empty()) << o.GitHubUsername;
        handles.insert(o.GitHubUsername);
      }
    }
    if (segs[0] == "zu" && e->Primary.size() == 2 && e->Secondary.empty()) zuShares[e.get()]++;
  }
  // A handle with a slash in it is counted as a team; the comparison adds 1 or 0.
  for (const auto& h : handles) teams += h.find('/') != std::string::npos;
  EXPECT_EQ(handles.size(), 57u);
  EXPECT_EQ(teams, 1);
  EXPECT_EQ(repos.size(), 23u);
  EXPECT_EQ(bare.size(), 21u);
  int maxShare = 0;
  for (const auto& [e, n] : zuShares) maxShare = std::max(maxShare, n);
  // The most widely shared of these entries serves four rows.
  EXPECT_EQ(maxShare, 4);
  EXPECT_EQ(BuiltinHandles().size(), 57u);
  auto e = Entries().match("zu/src/cmd/compile/internal/ssa/rewrite.zu");
  ASSERT_NE(e, nullptr);
  // The file has no row of its own, so the match must return the entry of the directory's row,
  // again compared by pointer.
  EXPECT_EQ(e, Entries().entries().at("zu/src/cmd/compile/internal/ssa"));
}

// Each test gets its own server and client. The client is declared last and so is destroyed before
// the server it talks to.
class OwnersService : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
    rt::http::Header header;
  };
  // Every method goes to the same path, so the handler tells requests apart by method alone. A
  // failed transport is reported and gives status 0, which lets the caller's checks fail in the
  // ordinary way.
  Answer send(const std::string& method, const std::string& body) {
    auto req = rt::http::NewRequest(rt::Background(), method, srv_.base() + "/owners", body);
    auto resp = client_.Do(std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.status();
    if (!resp.ok()) return {};
    Answer a{.status = (*resp)->status_code, .body = "", .header = (*resp)->header};
    a.body = *(*resp)->ReadBody();
    return a;
  }
  rt::testutil::LoopbackServer srv_{HandlerFor(smallTable())};
  rt::http::Client client_;
};

// "a/b/c" is asked twice but answered once, as entries is an object keyed by path. An uncovered
// path gives null, an empty secondary list is left out, and the unknown field "extra" is ignored.
TEST_F(OwnersService, Lookup) {
  auto a = send("POST", R"({"payload":{"paths":["a/b/c","a/bc","b","a/b/c"]},"v":1,"extra":true})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body,
            R"({"payload":{"entries":{"a/b/c":{"primary":[{"githubUsername":"bob","gerritEmail":"bob@review.example"},)"
            R"({"githubUsername":"carol","gerritEmail":"carol@review.example"}],"secondary":[{"githubUsername":"dave",)"
            R"("gerritEmail":"dave@review.example"}]},"a/bc":{"primary":[{"githubUsername":"alice","gerritEmail":)"
            R"("alice@review.example"}]},"b":null}}})"
            "\n");
  // No "v", HTML-significant bytes escaped, data after the value ignored.
  a = send("POST", R"({"payload":{"paths":["a/<&>"]}} trailing)");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("a/\u003c\u0026\u003e":{"primary")"), std::string::npos) << a.body;
}

TEST_F(OwnersService, EdgeAnswers) {
  // A request that decodes but names no paths gets an empty object, while a refused one gets null
  // entries and an error text. OPTIONS succeeds with no body.
  const struct {
    std::string method, body;
    int status;
    std::string want;
  } cases[] = {
      {"POST", R"({"payload":{"paths":[]}})", 200, "{\"payload\":{\"entries\":{}}}\n"},
      {"POST", "{}", 200, "{\"payload\":{\"entries\":{}}}\n"},
      {"POST", "not json", 400, "{\"payload\":{\"entries\":null},\"error\":\"unable to decode request\"}\n"},
      {"POST", R"({"payload":{"paths":"a"}})", 400,
       "{\"payload\":{\"entries\":null},\"error\":\"unable to decode request\"}\n"},
      {"POST", "", 400, "{\"payload\":{\"entries\":null},\"error\":\"unable to decode request\"}\n"},
      {"PUT", "{}", 405, "{\"payload\":{\"entries\":null},\"error\":\"Method Not Allowed\"}\n"},
      {"DELETE", "", 405, "{\"payload\":{\"entries\":null},\"error\":\"Method Not Allowed\"}\n"},
      {"OPTIONS", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = send(c.method, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(a.body, c.want) << c.method << " " << c.body;
    // Checked for the errors too: without this header a browser would keep the answer from a page
    // of another origin.
    EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*") << c.method;
  }
}

TEST_F(OwnersService, IndexPage) {
  auto a = send("GET", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(a.body.find("<title>Zu Code Owners</title>"), std::string::npos);
  EXPECT_NE(a.body.find("Alter these entries at"), std::string::npos);
  EXPECT_NE(a.body.find(R"(<a href="https://github.com/carol")"), std::string::npos) << a.body;
  // dave is only a secondary owner, so this shows that the second list is rendered as well.
  EXPECT_NE(a.body.find(">@dave</a>"), std::string::npos);
  // Rows in key order.
  EXPECT_LT(a.body.find("<td>a</td>"), a.body.find("<td>a/b</td>"));
}

TEST(OwnersIndex, EscapesValues) {
  auto t = ParseTable("k/<script>\tx\"y\t\n", [](const std::string& h) { return fake(h); });
  ASSERT_TRUE(t.ok());
  rt::testutil::LoopbackServer srv(HandlerFor(*t));
  rt::http::Client c;
  auto resp = c.Get(rt::Background(), srv.base() + "/owners");
  ASSERT_TRUE(resp.ok());
  auto body = *(*resp)->ReadBody();
  // This holds only while the page has no bare script tag of its own; adding one to the template
  // would fail the test.
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_NE(body.find("k/&lt;script&gt;"), std::string::npos);
  // A raw handle at the end of a quoted link would leave exactly these characters, its own quote
  // closing the attribute early.
  EXPECT_EQ(body.find("x\"y\""), std::string::npos);
}

}  // namespace
}  // namespace owners
