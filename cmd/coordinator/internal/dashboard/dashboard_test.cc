/*
 * Tests the dashboard from its plain helpers (grouping builders, reading result entries,
 * shortening authors, filtering batch errors) up to the page as an HTTP client gets it. For the
 * page, results go in through hostdeck's own store and commits through a fake corpus server; the
 * handler reads both behind a loopback server, and the HTML is cut back into one outcome per cell.
 * Columns and Cells use the same order, so an index means the same builder in both. The handler
 * only borrows its parts from the fixture, and its store pointer stays null until a test sets it.
 */
#include "cmd/coordinator/internal/dashboard/dashboard.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <fstream>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "app/hostdeck/store.h"
#include "app/hostdeck/testing_env.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/client.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "platform/docdb/docdb.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "runtime/testing_env.h"
#include "settings/settings.h"

namespace coorddash {
namespace {

namespace docdb = platform::docdb;

// Keeps the order of the input, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> Names(const std::vector<arch>& as) {
  std::vector<std::string> out;
  for (const arch& a : as) out.push_back(a.Name);
  return out;
}

TEST(GetBuildersTest, GroupsByOSAndOrders) {
  dashboard::BuilderMap table;
  for (const char* name : {"openbsd-amd64-72", "linux-mips", "windows-amd64-2016", "linux-amd64-race", "aix-ppc64",
                           "linux-amd64", "linux-386", "darwin-arm64", "linux-arm64-tryonly"}) {
    auto c = std::make_shared<dashboard::BuildConfig>();
    c->Name = name;
    // Only linux-arm64-tryonly gets this flag. It must be absent from the linux group below,
    // because the dashboard shows post-submit builders only.
    c->tryOnly = absl::EndsWith(name, "-tryonly");
    table[name] = c;
  }
  std::vector<builder> got = getBuilders(table);
  std::vector<std::string> groups;
  for (const builder& b : got) groups.push_back(b.OS);
  // Groups with a first-class builder first, then by name, whatever it is.
  EXPECT_EQ(groups, (std::vector<std::string>{"linux", "windows", "aix", "darwin", "openbsd"}));
  // Fatal, because the checks below index up to got[4].
  ASSERT_EQ(got.size(), 5u);
  const builder& lin = got[0];
  EXPECT_EQ(Names(lin.Archs),
            (std::vector<std::string>{"linux-386", "linux-amd64", "linux-amd64-race", "linux-mips"}));
  EXPECT_EQ(Names(lin.FirstClassArchs()),
            (std::vector<std::string>{"linux-386", "linux-amd64", "linux-amd64-race"}));
  EXPECT_TRUE(lin.FirstClass());
  EXPECT_FALSE(got[3].FirstClass());  // darwin-arm64 is not a first-class port
  // Want refers to elements of got without copying them, so got must stay unchanged until the loop
  // is done.
  struct Want {
    const arch& a;
    std::string Arch, Tag;
  } wants[] = {
      {lin.Archs[1], "amd64", "linux-amd64"},  // no prefix to strip
      {lin.Archs[2], "amd64", "race"},
      {lin.Archs[3], "mips", "linux-mips"},
      {got[1].Archs[0], "amd64", "2016"},
      {got[4].Archs[0], "amd64", "72"},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(w.a.Arch, w.Arch) << w.a.Name;
    EXPECT_EQ(w.a.Tag, w.Tag) << w.a.Name;
  }
}

TEST(RowOperationsTest, ResultsUsersAndAuthors) {
  commit c;
  // An entry needs three bars to have four parts; the last part may be empty, as it is here. The
  // later passing linux-amd64 entry, with log bbb, shows that the search stops at the first
  // complete match.
  c.ResultData = {"linux-amd64|true|", "linux-amd64|false|aaa|", "linux-amd64|true|bbb|", "linux-386|false|ccc|",
                  "windows-386|TRUE|ddd|"};
  struct Cell {
    std::string builder;
    bool ok;
    std::string log;
  } cells[] = {
      {"linux-amd64", false, "aaa"},  // the three-part entry is skipped; the first complete one counts
      {"linux-386", false, "ccc"},
      {"windows-386", false, "ddd"},  // only "true" is a pass
      {"darwin-amd64", false, ""},
  };
  for (const Cell& w : cells) {
    // A builder with no entry, such as darwin-amd64, gives the empty result, which looks like a
    // failure without a log; an empty LogHash is what tells the two apart.
    result r = c.ResultForBuilder(w.builder);
    EXPECT_EQ(r.OK, w.ok) << w.builder;
    EXPECT_EQ(r.LogHash, w.log) << w.builder;
    EXPECT_EQ(r.BuildingURL, "") << w.builder;
  }

  struct Author {
    std::string name, email, user, shortUser;
  } authors[] = {
      {" Jo ", "   ", "Jo", "Jo"},
      {"", "jo@zu.example", "<jo@zu.example>", "jo"},
      {"Jo Smith", " jo@zu.example ", "Jo Smith <jo@zu.example>", "jo"},
      {"", "", "<>", ""},
      {"a@b", "", "a@b", "a"},
  };
  // Runs the two functions in the order the page does: name and address are trimmed and joined
  // into User, then User is shortened. With a blank address there are no brackets, so " Jo "
  // becomes "Jo" and "a@b" is cut at the "@" to "a". With both empty, User is "<>" and the address
  // between the brackets is empty.
  for (const Author& a : authors) {
    commit row;
    row.User = formatGitAuthor(a.name, a.email);
    EXPECT_EQ(row.User, a.user) << a.name << "/" << a.email;
    EXPECT_EQ(row.ShortUser(), a.shortUser) << a.name << "/" << a.email;
  }
  commit odd;
  odd.User = "x> y <z";  // the ">" comes first: nothing to cut out
  EXPECT_EQ(odd.ShortUser(), "x> y <z");
}

TEST(FilterMultiErrorTest, Table) {
  const absl::Status missing = docdb::NoSuchEntityError();
  const absl::Status broken = absl::UnavailableError("disk on fire");
  // A batchError with isBatch set is never ok(), even if all its members are. The filter therefore
  // has to return a non-batch value when nothing remains, which the case with only missing records
  // checks.
  auto batch = [](std::vector<absl::Status> m) {
    batchError e;
    e.isBatch = true;
    e.multi = std::move(m);
    return e;
  };
  struct Case {
    std::string name;
    batchError in;
    bool ok;
    std::string text;
  } cases[] = {
      {"nothing", batchError(), true, ""},
      {"a single error stays", batchError{missing, {}, false}, false, "ledgerwell: no such entity"},
      {"only missing records", batch({missing, absl::OkStatus(), missing}), true, ""},
      {"one other failure", batch({missing, broken, absl::OkStatus()}), false, "disk on fire"},
      {"three failures", batch({broken, broken, broken}), false, "disk on fire (and 2 other errors)"},
  };
  for (const Case& c : cases) {
    // The filter works on batch members only, so the same "no such entity" status survives as a
    // single error but vanishes from a batch. In the mixed case it removes two of three members,
    // and the text names the remaining one without a count.
    batchError out = filterMultiError(c.in, {ignoreNoSuchEntity});
    EXPECT_EQ(out.ok(), c.ok) << c.name;
    EXPECT_EQ(out.String(), c.text) << c.name;
  }
}

std::string SourceFile(const std::string& rel) {
  return rt::testutil::SourceDir() + "/" + rel;
}

// Forty characters each, the length of a full commit hash, and no two share a letter, so searching
// the page for one cannot hit another's row.
const std::string kA = std::string(40, 'a'), kB = std::string(40, 'b'), kC = std::string(40, 'c');

// The page over hostdeck's store and a corpus server answering from a fixture.
class PageTest : public ::testing::Test {
 protected:
  // Builds everything the handler borrows except the store. h_.Ledgerwell stays null here, so a
  // test that wants stored results must set it before calling Get.
  void SetUp() override {
    ASSERT_TRUE(hd_.ok());
    ASSERT_TRUE(corpex_.ok());
    auto t = Template::Parse(SourceFile("cmd/coordinator/internal/dashboard/dashboard.html"), "https://dash.example/");
    ASSERT_TRUE(t.ok()) << t.status();
    templ_ = std::move(*t);
    // The order matters: the wrapper points at rpc_, and h_ then points at the wrapper.
    rpc_ = apipb::NewCorpexServiceClient(corpex_.InsecureChannel());
    corpexClient_ = FromCorpexService(rpc_.get());
    h_.Corpex = corpexClient_.get();
    h_.templ = templ_.get();

    apipb::testing::Fixture f;
    // Appends one commit. Rows appear in the order of these calls, so callers add the newest
    // first.
    auto add = [&](const std::string& hash, const std::string& title, const std::string& name,
                   const std::string& email, int64_t t) {
      apipb::DashCommit* c = f.dashboard.add_commits();
      c->set_commit(hash);
      c->set_title(title);
      c->set_author_name(name);
      c->set_author_email(email);
      c->set_commit_time_sec(t);
    };
    add(kA, "cmd/zu: newest <script>alert(1)</script>", "Ann & Bo", "ann@zu.example", 1741183620);
    add(kB, "runtime: middle", "Bo", "bo@zu.example", 1741100000);
    // The empty address makes this author show by name, and no test stores a result for this
    // commit, so it stands for one that was never built.
    add(kC, "oldest, never built", "Cy", "", 1741000000);
    corpex_.Set(f);
  }

  // Stores a result as a builder's report would. A non-empty log is stored first, because the
  // result carries only the hash that PutLog returns. A failed check here leaves only this helper,
  // not the calling test.
  void Put(const std::string& builder, const std::string& hash, bool ok, const std::string& log = "") {
    hostdeck::Result r;
    r.Builder = builder;
    r.Hash = hash;
    r.OK = ok;
    if (!log.empty()) {
      auto h = hostdeck::PutLog(rt::Background(), *hd_.db, log);
      ASSERT_TRUE(h.ok());
      r.LogHash = *h;
    }
    ASSERT_TRUE(hd_.AddResult(r).ok());
  }

  struct Page {
    int status = 0;
    std::string type, body;
  };
  // Fetches the page through a real HTTP round trip. A request that fails outright leaves status
  // at 0, which no caller's status check accepts.
  Page Get() {
    // A new server for each call, since the handler's fields must not change while it serves.
    // Tests can thus alter h_ between two calls.
    rt::testutil::LoopbackServer srv([this](rt::http::ResponseWriter& w, rt::http::Request& r) { h_.ServeHTTP(w, r); });
    rt::http::Client client;
    Page p;
    auto resp = client.Get(rt::Background(), srv.base() + "/dashboard");
    if (!resp.ok()) return p;
    p.status = (*resp)->status_code;
    p.type = (*resp)->header.Get("Content-Type");
    p.body = (*resp)->ReadBody().value_or("");
    return p;
  }

  // The text of one row's cells, in column order: "ok", "fail:<log hash>" or "".
  std::vector<std::string> Cells(const std::string& page, const std::string& hash) {
    // Finds the row by its hash cell. A missing row gives an empty list, while a row without
    // results gives one empty string per column, so callers can tell the two apart.
    size_t at = page.find("<td class=\"hash\" title=\"" + hash + "\"");
    std::vector<std::string> out;
    if (at == std::string::npos) return out;
    // Cut at the end of the row, so that the loop cannot run on into the next commit's cells.
    std::string row = page.substr(at, page.find("</tr>", at) - at);
    // The class value is left open on purpose: the match also takes cells whose class goes on
    // after "result".
    for (size_t p = row.find("<td class=\"result"); p != std::string::npos; p = row.find("<td class=\"result", p + 1)) {
      std::string cell = row.substr(p, row.find("</td>", p) - p);
      if (absl::StrContains(cell, ">ok")) {
        out.push_back("ok");
      } else if (size_t l = cell.find("/log/"); l != std::string::npos) {
        // The hash starts 5 characters after l, the length of "/log/", and ends at the next double
        // quote. With l at 30 and the quote at 75, the length is 75 - 30 - 5 = 40.
        out.push_back("fail:" + cell.substr(l + 5, cell.find('"', l) - l - 5));
      } else {
        out.push_back("");
      }
    }
    return out;
  }

  // The columns of the current builder table, in page order.
  std::vector<std::string> Columns() {
    std::vector<std::string> out;
    // Uses the live builder table, so the tests name builders by index and do not depend on which
    // ones are configured.
    for (const builder& b : getBuilders(dashboard::Builders())) {
      for (const arch& a : b.Archs) out.push_back(a.Name);
    }
    return out;
  }

  // Members are destroyed in reverse order: h_ goes first, then the template and clients it points
  // to, and the store and corpus server last. Keep a borrowed object above its user.
  hostdeck::testing::Env hd_;
  apipb::testing::TestServer corpex_;
  std::unique_ptr<apipb::CorpexServiceClient> rpc_;
  std::unique_ptr<CorpexClient> corpexClient_;
  std::unique_ptr<Template> templ_;
  Handler h_;
};

TEST_F(PageTest, ShowsWhatHostdeckStored) {
  const std::vector<std::string> cols = Columns();
  ASSERT_GE(cols.size(), 2u);
  Put(cols[0], kA, true);
  Put(cols[1], kA, false, "FAIL: TestThing\n");
  Put(cols[0], kB, false, "broken\n");
  Put(cols[0], kB, true);  // hostdeck replaces the builder's entry
  // Storing the same text again is how the test learns the hash: it relies on equal logs getting
  // equal hashes, so this must match the one behind Put's result.
  auto logHash = hostdeck::PutLog(rt::Background(), *hd_.db, "FAIL: TestThing\n");
  ASSERT_TRUE(logHash.ok());

  // The coordinator's own client of the results store: the file and project
  // that hostdeck writes, chosen by settings as the VM pool's start-up does.
  auto db = [this] {
    // The override ends with the lambda, so the client has to be opened inside it. The file and
    // the project name must both match what hd_ writes, or the page would find no records.
    settings::ScopedOverride path("docdb.path", (hd_.dir / "db.sqlite").string());
    return docdb::NewClient(rt::Background(), "proj");
  }();
  ASSERT_TRUE(db.ok()) << db.status();
  h_.Ledgerwell = db->get();

  // Starts after the results are stored, so only lines logged while serving the page are counted.
  rt::testutil::LogCapture log;
  Page p = Get();
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(p.type, "text/html; charset=utf-8");
  // One string per column, all empty at first; only the columns stored above are filled in.
  std::vector<std::string> a(cols.size()), b(cols.size()), c(cols.size());
  a[0] = "ok";
  a[1] = "fail:" + *logHash;
  b[0] = "ok";
  EXPECT_EQ(Cells(p.body, kA), a);
  EXPECT_EQ(Cells(p.body, kB), b);
  EXPECT_EQ(Cells(p.body, kC), c);  // no record yet: empty, and nothing logged
  EXPECT_TRUE(absl::StrContains(p.body, "href=\"https://dash.example/log/" + *logHash + "\""));
  // The streamed part is evaluated only when the check fails, that is when there is at least one
  // line, so indexing the first one is valid.
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];

  // Newest first, as the corpus server gave them; its one request was empty.
  size_t ia = p.body.find(kA), ib = p.body.find(kB), ic = p.body.find(kC);
  EXPECT_LT(ia, ib);
  EXPECT_LT(ib, ic);
  auto reqs = corpex_.DashboardRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // A message with no field set serializes to the empty string, so this shows that the handler
  // asks for the corpus server's defaults.
  EXPECT_EQ(reqs[0].SerializeAsString(), "");

  // Texts from outside are escaped; the author is shown by the address's name.
  EXPECT_FALSE(absl::StrContains(p.body, "<script>"));
  EXPECT_TRUE(absl::StrContains(p.body, "newest &lt;script&gt;alert(1)&lt;/script&gt;"));
  // The tooltip holds the whole author text, escaped, while the cell itself shows only the
  // address's local part.
  EXPECT_TRUE(absl::StrContains(p.body, "title=\"Ann &amp; Bo &lt;ann@zu.example&gt;\">ann</td>"));
  // The page prints local time, so the expected text is worked out in the machine's own zone. In
  // UTC this instant gives "05 Mar 14:07".
  absl::CivilMinute t = absl::ToCivilMinute(absl::FromUnixSeconds(1741183620), absl::LocalTimeZone());
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  EXPECT_TRUE(absl::StrContains(p.body, absl::StrFormat("<td class=\"time\">%02d %s %02d:%02d</td>", t.day(),
                                                        months[t.month() - 1], t.hour(), t.minute())));
}

// The steps build on each other: each one breaks a further part of the setup and does not restore
// the one before.
TEST_F(PageTest, FailuresStillRenderThePage) {
  const std::vector<std::string> cols = Columns();
  ASSERT_FALSE(cols.empty());
  // A good result for kA, so that its empty cell below can only come from the whole batch being
  // dropped.
  Put(cols[0], kA, true);
  h_.Ledgerwell = hd_.db.get();

  // A record that cannot be read spoils the batch: no results for any commit.
  docdb::Entity bad;
  // Used only to build the key, so that the bad record sits exactly where the page looks for kB's
  // results.
  hostdeck::Commit cb;
  cb.Hash = kB;
  bad.key = cb.Key();
  bad.Set("Hash", docdb::Value::String(kB));
  // An integer where a list of strings belongs: the record is found but cannot be loaded, which is
  // not the "no such entity" error that the page tolerates.
  bad.Set("ResultData", docdb::Value::Int(7));
  ASSERT_TRUE(hd_.db->Put(rt::Background(), bad).ok());
  {
    rt::testutil::LogCapture log;
    Page p = Get();
    ASSERT_EQ(p.status, 200);
    // The row is still there with all its columns; only the results are gone.
    EXPECT_EQ(Cells(p.body, kA), std::vector<std::string>(cols.size()));
    // All three commits were asked for. kA loads, kB is the first failure, and kC has no record,
    // which is the "1 other error": the logged text still counts missing records.
    EXPECT_TRUE(log.Has("getResults: error fetching 3 results: ledgerwell: cannot load field \"ResultData\" into a "
                        "\"Commit\": type mismatch: want []string (and 1 other error)"));
  }

  // Without a database client the cells are empty (memoryResults is unused here).
  h_.Ledgerwell = nullptr;
  EXPECT_EQ(Cells(Get().body, kA), std::vector<std::string>(cols.size()));

  // The corpus server down: the builder columns and no rows.
  apipb::testing::Fixture down;
  down.dashboard_err = absl::UnavailableError("corpus is resting");
  corpex_.Set(down);
  {
    rt::testutil::LogCapture log;
    Page p = Get();
    ASSERT_EQ(p.status, 200);
    // The column headings come from the builder table, not from the corpus server, so they survive
    // its failure.
    EXPECT_TRUE(absl::StrContains(p.body, "title=\"" + cols[0] + "\""));
    EXPECT_FALSE(absl::StrContains(p.body, "<tr class=\"commit\">"));
    EXPECT_TRUE(log.Has("handleDashboard: error fetching from corpex: corpus is resting"));
  }

  // No template to execute: 500.
  h_.templ = nullptr;
  {
    rt::testutil::LogCapture log;
    Page p = Get();
    EXPECT_EQ(p.status, 500);
    // The client gets only the generic text; the cause goes to the log.
    EXPECT_EQ(p.body, "Internal Server Error\n");
    EXPECT_TRUE(log.Has("handleDashboard: error rendering template: "));
  }
}

// The file is the page: an edited one changes it, one that does not parse
// (an unclosed range here) is refused with its line, a missing one too.
TEST(TemplateTest, ParseFailuresAndAnEditedPage) {
  rt::testutil::TempDir tmp("dashboard-template-");
  const std::string bad = tmp.path() + "/bad.html";
  // The temporary stream closes at the end of this statement, so the file is complete before Parse
  // reads it.
  std::ofstream(bad) << "<html>\n{{range .Commits}}<p>{{.Hash}}</p>\n</html>";
  auto t = Template::Parse(bad, "https://dash.example/");
  EXPECT_TRUE(absl::StartsWith(t.status().message(), "template: dashboard.html:3:")) << t.status();
  EXPECT_TRUE(absl::StrContains(t.status().message(), "unclosed {{range}} begun at line 2")) << t.status();
  EXPECT_TRUE(absl::StartsWith(Template::Parse(tmp.path() + "/missing.html", "").status().message(),
                               "reading the template: "));

  const std::string edited = tmp.path() + "/edited.html";
  std::ofstream(edited) << "<p>Ours</p>{{range .Commits}}<a href=\"{{logBase}}log/{{.Hash}}\">{{shortHash .Hash}}</a>{{end}}";
  auto e = Template::Parse(edited, "https://dash.example/");
  ASSERT_TRUE(e.ok()) << e.status();
  data d;
  commit c;
  c.Hash = "0123456789abcdef";
  d.Commits.push_back(c);
  // shortHash keeps the first 7 of the 16 characters, while the link has the full hash after the
  // prefix given to Parse.
  EXPECT_EQ(*(*e)->Execute(d), "<p>Ours</p><a href=\"https://dash.example/log/0123456789abcdef\">0123456</a>");
}

}  // namespace
}  // namespace coorddash
