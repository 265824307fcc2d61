// The results grid and its views, against the corpus test server, an
// embedded store and a stand-in coordinator.
#include "app/hostdeck/ui.h"

#include <cstdlib>
#include <optional>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "app/hostdeck/gzipwriter.h"
#include "app/hostdeck/testing_env.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/client.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "gtest/gtest.h"
#include "repos/repos.h"
#include "runtime/json/json.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"
#include "types/status.h"

namespace hostdeck {
namespace {

// Forty copies of one letter make a commit hash that a test can recognise by its first character;
// shortHash cuts H('a') to seven a's.
std::string H(char c) { return std::string(40, c); }

apipb::DashCommit* AddCommit(apipb::DashboardResponse* res, char c, const std::string& title, int64_t t) {
  auto* dc = res->add_commits();
  dc->set_commit(H(c));
  dc->set_author_name(" Ada ");
  dc->set_author_email("ada@zu.example");
  dc->set_commit_time_sec(t);
  dc->set_title(title);
  return dc;
}

// The log hash follows from the outcome: a failure on linux-386 gets "loglinux-386", which the
// views turn into ".../log/loglinux-386", and a success gets none. Results of the main repository
// leave zuHash and path empty; a sub-repository result needs both.
Result R(const std::string& builder, const std::string& hash, bool ok, const std::string& zuHash = "",
         const std::string& path = "") {
  Result r;
  r.Builder = builder;
  r.Hash = hash;
  r.OK = ok;
  r.ZuHash = zuHash;
  r.PackagePath = path;
  r.LogHash = ok ? "" : "log" + builder;
  return r;
}

class GridTest : public ::testing::Test {
 protected:
  // The client and the page template are put into env_.app before the server starts, because the
  // handler uses them from the first request on. The handler reads env_.app anew for each request,
  // so a test can swap the page, the clock or the coordinator's URL while the server runs.
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    ASSERT_TRUE(corpus_.ok());
    client_ = apipb::NewCorpexServiceClient(corpus_.InsecureChannel());
    env_.app.corpexClient = client_.get();
    auto page = PageTemplate::Load(rt::testutil::SourceDir() + "/app/hostdeck/ui.html", env_.app);
    ASSERT_TRUE(page.ok()) << page.status();
    page_ = *std::move(page);
    // The app gets a bare pointer and page_ keeps the ownership, so a test that points app.page
    // elsewhere has to put page_.get() back.
    env_.app.page = page_.get();
    ASSERT_TRUE(env_.Start([this](rt::http::ResponseWriter& w, rt::http::Request& r) { uiHandler(env_.app, w, r); }));
  }

  // A first page of the main repository with two commits, two releases and
  // the heads of a shown sub-repository and of the main repository itself.
  apipb::DashboardResponse MainPage() {
    apipb::DashboardResponse res;
    // No branch is set on this commit, and the JSON view is still expected to report it as
    // "master".
    AddCommit(&res, 'a', "runtime: <faster> & smaller", 1700000000);
    AddCommit(&res, 'b', "cmd/zu: fix", 1699990000)->set_branch("master");
    res.add_branches("master");
    res.add_branches("release-branch.zu1.21");
    auto* m = res.add_releases();
    m->set_branch_name("master");
    m->set_branch_commit(H('a'));
    auto* rel = res.add_releases();
    rel->set_branch_name("release-branch.zu1.21");
    rel->set_branch_commit(H('r'));
    // The head of the main repository adds no row to a release section. With two releases and two
    // heads the JSON view has two section rows, not four, after the two commit rows.
    auto* zu = res.add_repo_heads();
    zu->set_gerrit_project("zu");
    zu->mutable_commit()->set_commit(H('a'));
    auto* net = res.add_repo_heads();
    net->set_gerrit_project(repos::Project(repos::Role::kNet));
    net->mutable_commit()->set_commit(H('n'));
    net->mutable_commit()->set_title("http2: fix");
    return res;
  }

  // Every call installs a new Fixture, so neither the page nor the error of an earlier call
  // carries over to the next one.
  void Serve(const apipb::DashboardResponse& res, absl::Status err = absl::OkStatus()) {
    apipb::testing::Fixture f;
    f.dashboard = res;
    f.dashboard_err = err;
    corpus_.Set(f);
  }

  // The query is appended to "/?mode=json", so it must be empty or begin with "&". The raw body is
  // kept in last_json_ for checks that parsing would hide, such as null against an empty list or
  // escaped characters. The checks are EXPECTs because an ASSERT cannot return from a function
  // with a result.
  types::BuildStatus JSON(const std::string& query) {
    auto a = env_.Do("GET", "/?mode=json" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header.Get("Content-Type"), "text/json; charset=utf-8");
    types::BuildStatus st;
    EXPECT_TRUE(types::FromJSON(a.body, &st).ok()) << a.body;
    last_json_ = a.body;
    return st;
  }

  // Results of a revision are matched to builders by position: the cell of st.Builders[i] is
  // rev.Results[i]. So rev must come from the same st. "<no column>" keeps a builder without a
  // column apart from one whose cell is empty because it has no result.
  static std::vector<std::string> Cells(const types::BuildStatus& st, const types::BuildRevision& rev,
                                        const std::vector<std::string>& builders) {
    std::vector<std::string> out;
    for (const auto& b : builders) {
      auto it = std::find(st.Builders.begin(), st.Builders.end(), b);
      out.push_back(it == st.Builders.end() ? "<no column>" : rev.Results[it - st.Builders.begin()]);
    }
    return out;
  }

  testing::Env env_;
  apipb::testing::TestServer corpus_;
  std::unique_ptr<apipb::CorpexServiceClient> client_;
  std::unique_ptr<PageTemplate> page_;
  std::string last_json_;
};

TEST_F(GridTest, BadRequestsAreRefused) {
  Serve(MainPage());
  // The page values cover a negative number, text, a number too large for a 32-bit int, and
  // "%201", which decodes to " 1" and is refused rather than trimmed. The error quotes the decoded
  // value.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/", 400, "unsupported method\n"},
      {"GET", "/?mode=csv", 400, "unsupported mode argument\n"},
      {"GET", "/?page=-1", 400, "negative page\n"},
      {"GET", "/?page=x", 400, "invalid page value \"x\"\n"},
      {"GET", "/?page=99999999999", 400, "invalid page value \"99999999999\"\n"},
      {"GET", "/?page=%201", 400, "invalid page value \" 1\"\n"},
  };
  for (const auto& c : cases) {
    auto a = env_.Do(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  // A long value comes back cut short.
  auto long_page = env_.Do("GET", "/?page=" + std::string(100000, '7'));
  EXPECT_EQ(long_page.status, 400);
  EXPECT_TRUE(absl::StartsWith(long_page.body, "invalid page value \"777")) << long_page.body.substr(0, 100);
  // The limit applies to the error text; the 4 extra bytes are the three dots that mark the cut
  // and the final newline.
  EXPECT_EQ(long_page.body.size(), kMaxErrorTextBytes + 4) << long_page.body.substr(0, 100);  // "...\n"
  // All the requests so far were refused before the corpus was asked, which keeps malformed input
  // from costing a call.
  EXPECT_TRUE(corpus_.DashboardRequests().empty());

  // From here on the corpus itself fails, and its status code picks the answer: not found gives
  // 404, an invalid argument 400, and an unavailable server 500. The message is passed on behind
  // the name of the call.
  Serve({}, absl::NotFoundError("unknown branch \"nope\""));
  auto a = env_.Do("GET", "/?branch=nope&mode=json");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "corpex.GetDashboard: unknown branch \"nope\"\n");
  Serve({}, absl::InvalidArgumentError("branch=mixed does not support pagination"));
  EXPECT_EQ(env_.Do("GET", "/?branch=mixed&page=1").status, 400);
  Serve({}, absl::UnavailableError("down"));
  EXPECT_EQ(env_.Do("GET", "/").status, 500);
}

TEST_F(GridTest, RequestToTheCorpus) {
  Serve({});
  // The first three queries mean the same page: a missing repo, an empty one and "zu" all become
  // "", and a missing or empty branch becomes "master". The last one checks that explicit values
  // go through unchanged.
  for (const std::string q : {"", "?repo=zu", "?repo=&branch=", "?page=2&branch=mixed&repo=zu.example/x/net"}) {
    EXPECT_EQ(env_.Do("GET", "/" + q).status, 200) << q;
  }
  auto reqs = corpus_.DashboardRequests();
  // Four pages make four calls, although the first three calls are identical: the corpus is asked
  // again for each page, even if a rendered one is kept.
  ASSERT_EQ(reqs.size(), 4u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(reqs[i].repo(), "") << i;
    EXPECT_EQ(reqs[i].branch(), "master") << i;
    EXPECT_EQ(reqs[i].page(), 0) << i;
    EXPECT_EQ(reqs[i].max_commits(), 30) << i;
  }
  EXPECT_EQ(reqs[3].page(), 2);
  EXPECT_EQ(reqs[3].branch(), "mixed");
  EXPECT_EQ(reqs[3].repo(), "zu.example/x/net");
}

TEST_F(GridTest, EmptyJSONPage) {
  Serve({});
  types::BuildStatus st = JSON("");
  // Without commits the list is encoded as null, not as []; after parsing the two would look
  // alike, so the raw text is checked.
  EXPECT_TRUE(absl::StrContains(last_json_, "\"revisions\": null")) << last_json_;
  EXPECT_TRUE(absl::StrContains(last_json_, "\n\t\"builders\": [")) << last_json_;
  EXPECT_FALSE(st.Builders.empty());  // the table's builders of the main repository
}

TEST_F(GridTest, MainRepositoryJSONAndFailures) {
  Serve(MainPage());
  ASSERT_TRUE(env_.AddResult(R("linux-amd64", H('a'), true)).ok());
  ASSERT_TRUE(env_.AddResult(R("linux-386", H('a'), false)).ok());
  ASSERT_TRUE(env_.AddResult(R("retired-builder", H('b'), false)).ok());
  // The toolchain hash r is the head of the release branch, so this result belongs in the section
  // of zu1.21 and not in the one of master, whose head is a.
  ASSERT_TRUE(env_.AddResult(R("linux-amd64", H('n'), false, H('r'), "zu.example/x/net")).ok());
  // A failure without a log hash.
  Result nolog = R("windows-386-2008", H('b'), false);
  nolog.LogHash = "";
  ASSERT_TRUE(env_.AddResult(nolog).ok());

  types::BuildStatus st = JSON("");
  // Two grid rows and one row per release section (one shown sub-repository).
  ASSERT_EQ(st.Revisions.size(), 4u);
  // Rows 0 and 1 are commits a and b; rows 2 and 3 are the sections in the order of the response,
  // master and then zu1.21.
  const auto& a = st.Revisions[0];
  EXPECT_EQ(a.Repo, "zu");
  EXPECT_EQ(a.Revision, H('a'));
  EXPECT_EQ(a.ZuRevision, "");
  // The text before the first b hash ends within the second row, so it holds all of commit a. The
  // key has to be absent there, not just empty.
  EXPECT_FALSE(absl::StrContains(last_json_.substr(0, last_json_.find(H('b'))), "zuRevision"));
  EXPECT_EQ(a.Author, "Ada <ada@zu.example>");
  EXPECT_EQ(a.Desc, "runtime: <faster> & smaller");
  EXPECT_TRUE(absl::StrContains(last_json_, "\\u003cfaster\\u003e \\u0026")) << last_json_;
  EXPECT_EQ(a.Branch, "master");
  // The three states of a cell: "ok" for a success, the log URL for a failure, and an empty string
  // for a builder that has a column but no result yet.
  EXPECT_EQ(Cells(st, a, {"linux-amd64", "linux-386", "linux-arm"}),
            (std::vector<std::string>{"ok", "https://build.zu.example/log/loglinux-386", ""}));
  // A builder the table no longer has is still a column.
  EXPECT_EQ(Cells(st, st.Revisions[1], {"retired-builder", "windows-386-2008"}),
            (std::vector<std::string>{"https://build.zu.example/log/logretired-builder", "https://build.zu.example/log/"}));

  const auto& rel = st.Revisions[3];
  EXPECT_EQ(rel.Repo, repos::Project(repos::Role::kNet));
  EXPECT_EQ(rel.ZuRevision, H('r'));
  EXPECT_EQ(rel.ZuBranch, "release-branch.zu1.21");
  EXPECT_EQ(Cells(st, rel, {"linux-amd64"})[0], "https://build.zu.example/log/loglinux-amd64");
  EXPECT_EQ(st.Revisions[2].ZuBranch, "master");

  // The failure list: main-repository failures with a log only.
  auto f = env_.Do("GET", "/?mode=failures");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.header.Get("Content-Type"), "text/plain");
  // Two of the four stored failures are left out: windows-386-2008 has no log hash, and the x/net
  // failure carries a toolchain hash. The JSON view shows both, the first with a bare ".../log/"
  // URL.
  EXPECT_EQ(f.body, absl::StrCat(H('a'), " linux-386 https://build.zu.example/log/loglinux-386\n", H('b'),
                                 " retired-builder https://build.zu.example/log/logretired-builder\n"));

  // Log URLs never come from the request's Host header.
  rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", env_.base() + "/?mode=failures");
  // Only the Host header changes; the request still goes to the test server, because its URL was
  // set from env_.base().
  req.host = "evil.example";
  auto resp = env_.client.Do(std::move(req));
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE(absl::StrContains(*(*resp)->ReadBody(), "evil.example"));

  // Page 1 has no sections and links back.
  apipb::DashboardResponse p1 = MainPage();
  p1.set_commits_truncated(true);
  // The response still contains the releases and the repository heads, so it is the page number
  // that drops the sections: 2 rows are left of the 4 on page 0.
  Serve(p1);
  st = JSON("&page=1");
  EXPECT_EQ(st.Revisions.size(), 2u);
  // A release branch page has no sections either.
  EXPECT_EQ(JSON("&branch=release-branch.zu1.21").Revisions.size(), 2u);
}

TEST_F(GridTest, SubRepositoryRows) {
  const std::string net = "zu.example/x/net";
  apipb::DashboardResponse res;
  auto* c = AddCommit(&res, 'n', "[release-branch.zu1.21] http2: fix", 1700000000);
  c->set_zu_commit_at_time(H('1'));
  c->set_zu_commit_latest(H('2'));
  AddCommit(&res, 'm', "quic: new", 1699000000)->set_zu_commit_at_time(H('1'));
  Serve(res);
  // One commit gets two results from the same builder under different toolchains, failing with 0
  // and then passing with 3. They must end up in separate rows instead of overwriting each other.
  ASSERT_TRUE(env_.AddResult(R("linux-amd64", H('n'), false, H('0'), net)).ok());
  ASSERT_TRUE(env_.AddResult(R("linux-amd64", H('n'), true, H('3'), net)).ok());

  types::BuildStatus st = JSON("&repo=" + net + "&branch=release-branch.zu1.21");
  ASSERT_EQ(corpus_.DashboardRequests().back().repo(), net);
  // Commit n: its two toolchain hashes with results (newest first) and the
  // placeholders for the toolchain at its time and the latest; commit m:
  // the toolchain at its time only.
  std::vector<std::string> zu;
  // Each row is shortened to the first letter of its commit and of its toolchain hash, so "n:2" is
  // commit n with the latest toolchain. The rows without results come first, latest before
  // at-time; then 3 precedes 0 because it was stored later.
  for (const auto& r : st.Revisions) zu.push_back(r.Revision.substr(0, 1) + ":" + r.ZuRevision.substr(0, 1));
  EXPECT_EQ(zu, (std::vector<std::string>{"n:2", "n:1", "n:3", "n:0", "m:1"}));
  // The request names the repository by its import path, but the JSON record gives its project
  // name.
  EXPECT_EQ(st.Revisions[0].Repo, repos::Project(repos::Role::kNet));
  EXPECT_EQ(st.Revisions[0].Desc, "http2: fix");  // the branch tag cut off
  EXPECT_EQ(Cells(st, st.Revisions[2], {"linux-amd64"})[0], "ok");
  EXPECT_EQ(Cells(st, st.Revisions[3], {"linux-amd64"})[0], "https://build.zu.example/log/loglinux-amd64");
  // Sub-repository results carry a toolchain hash: no failures listed.
  EXPECT_EQ(env_.Do("GET", "/?mode=failures&repo=" + net).body, "");
}

// The page comes from the deployment's "ui.html": an edited file changes the
// page it is loaded into; a file that does not parse is refused with its
// line; one that fails while executing answers 500 with none of the page.
TEST_F(GridTest, PageTemplateFromTheDeployment) {
  rt::testutil::TempDir dir("ui-template-");
  Serve(MainPage());
  // Each call overwrites the same file. A template loaded earlier keeps working, since Load has
  // already read and parsed its text.
  auto load = [&](const std::string& text) {
    EXPECT_TRUE(rt::WriteFile(dir / "ui.html", text).ok());
    return PageTemplate::Load(dir / "ui.html", env_.app);
  };
  auto edited = load("<h1>Our own grid</h1>{{range .Commits}}<p>{{shortHash .Hash}} {{shortUser .User}}</p>{{end}}");
  ASSERT_TRUE(edited.ok()) << edited.status();
  env_.app.page = edited->get();
  auto a = env_.Do("GET", "/");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(absl::StartsWith(a.body, "<h1>Our own grid</h1><p>" + H('a').substr(0, 7) + " ada</p><p>" + H('b').substr(0, 7))) << a.body;

  auto bad = load("<table>\n{{range .Commits}}\n<td{{.Hash}}>\n{{end}}");
  ASSERT_FALSE(bad.ok());
  // The position is that of the opening braces: "<td" stands on the third line and takes columns 1
  // to 3, so the action starts at column 4.
  EXPECT_TRUE(absl::StrContains(bad.status().message(), "ui.html:3:4: action inside a tag name")) << bad.status();
  // An unknown function is found when the template is parsed, so it fails at loading and not on
  // the first request.
  auto unknown = load("{{nosuch .Commits}}");
  EXPECT_TRUE(absl::StrContains(unknown.status().message(), "function \"nosuch\" not defined")) << unknown.status();
  EXPECT_TRUE(absl::StartsWith(PageTemplate::Load(dir / "none.html", env_.app).status().message(), "reading the template: "));

  // This one parses, because the type of .Time is checked against shortHash's string argument only
  // when the template is executed. By then "<p>partial</p>" has been produced, which shows whether
  // the page is held back until it is complete.
  auto failing = load("<p>partial</p>{{range .Commits}}{{shortHash .Time}}{{end}}");
  ASSERT_TRUE(failing.ok()) << failing.status();
  env_.app.page = failing->get();
  auto f = env_.Do("GET", "/");
  EXPECT_EQ(f.status, 500);
  EXPECT_TRUE(absl::StartsWith(f.body, "Error: ")) << f.body;
  EXPECT_TRUE(absl::StrContains(f.body, "argument 1: expected string; got time")) << f.body;
  EXPECT_FALSE(absl::StrContains(f.body, "partial")) << f.body;
  // The templates loaded here die with the test body, while the server in env_ lives on until the
  // fixture goes, so app.page must not keep pointing at one of them.
  env_.app.page = page_.get();
}

TEST_F(GridTest, HTMLPageMarksRunningBuildsAndEscapes) {
  // Guards active, which the test changes while the coordinator's handler reads it from a server
  // task.
  absl::Mutex mu;
  std::string active = "null";
  testing::Env coord;
  ASSERT_TRUE(coord.Start([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    absl::MutexLock l(&mu);
    if (r.url.path != "/status/post-submit-active.json") return rt::http::NotFound(w, r);
    w.header().Set("Content-Type", "application/json");
    w.Write(active).IgnoreError();
  }));
  env_.app.coordinatorURL = coord.base();
  {
    absl::MutexLock l(&mu);
    // Both builds run on commit b. The first has an ordinary status link; the second has a
    // javascript: URL, which the page must not pass on as a link.
    active = absl::StrCat(R"([{"builder":"linux-amd64","commit":")", H('b'),
                          R"(","statusURL":"https://farmer.zu.example/status/7"},)",
                          R"({"builder":"linux-386","commit":")", H('b'), R"x(","statusURL":"javascript:alert(1)"}])x");
  }
  apipb::DashboardResponse res = MainPage();
  res.mutable_commits(1)->set_title("<script>alert(1)</script>");
  Serve(res);
  ASSERT_TRUE(env_.AddResult(R("linux-amd64", H('a'), false)).ok());
  auto a = env_.Do("GET", "/");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(absl::StrContains(a.body, "href=\"https://farmer.zu.example/status/7\"")) << a.body;
  // The template engine puts "#ZUTMPL" in place of a URL whose scheme it refuses, so the cell
  // keeps a link, but one that leads nowhere.
  EXPECT_TRUE(absl::StrContains(a.body, "href=\"#ZUTMPL\""));
  EXPECT_FALSE(absl::StrContains(a.body, "javascript:"));
  EXPECT_FALSE(absl::StrContains(a.body, "<script>"));
  EXPECT_TRUE(absl::StrContains(a.body, "&lt;script&gt;"));
  // Log links on the page are relative to the site, unlike those in the JSON view, which begin
  // with the public URL.
  EXPECT_TRUE(absl::StrContains(a.body, "href=\"/log/loglinux-amd64\""));
  EXPECT_TRUE(absl::StrContains(a.body, "Release branch release-branch.zu1.21"));

  // The JSON view never fetches running builds, so never reports them.
  types::BuildStatus st = JSON("");
  EXPECT_EQ(Cells(st, st.Revisions[1], {"linux-amd64"})[0], "");

  // A coordinator that does not answer holds the page for 3 seconds at most.
  rt::FakeClock clock;
  env_.app.clock = &clock;
  rt::Event asked, release;
  testing::Env slow;
  // The handler reports that the request has arrived and then hangs until the test releases it or
  // the request is cancelled.
  ASSERT_TRUE(slow.Start([&](rt::http::ResponseWriter&, rt::http::Request& r) {
    asked.Fire();
    rt::Select().On(release, [] {}).Done(r.ctx, [] {}).Wait();
  }));
  env_.app.coordinatorURL = slow.base();
  rt::Event served;
  testing::Env::Answer late;
  rt::TaskGroup g;
  // The page is fetched in a task of its own, because it cannot finish before this one advances
  // the fake clock.
  ASSERT_TRUE(g.Spawn([&] {
    late = env_.Do("GET", "/");
    served.Fire();
  }).ok());
  ASSERT_TRUE(asked.WaitFor(absl::Seconds(30)));
  // The timeout must be registered on the fake clock before the clock moves. If Advance came
  // first, the 3 seconds would be counted from the later time and the page would keep waiting.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(served.Fired());
  clock.Advance(absl::Seconds(3));
  g.Wait();
  // Fired after the page is complete, so it was the timeout that ended the wait and not an answer
  // from the coordinator.
  release.Fire();
  EXPECT_EQ(late.status, 200);
  // The first page of this test had this mark; a page whose fetch timed out must not repeat it.
  EXPECT_FALSE(absl::StrContains(late.body, "farmer.zu.example/status/7"));
  // The fake clock is a local variable, so the app has to let go of it before the test ends.
  env_.app.clock = nullptr;

  // With the coordinator gone the page is still served, without marks.
  env_.app.coordinatorURL = coord.base();
  coord.Stop();
  a = env_.Do("GET", "/");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(absl::StrContains(a.body, "farmer.zu.example/status/7"));
}

// Kept pages: what is unchanged is served again without rendering; every
// change of the corpus's answer, the stored results (by this process or
// another client of the file) or the running builds shows on the next page.
TEST_F(GridTest, KeptPagesFollowEveryChange) {
  absl::Mutex mu;
  std::string active = "[]";
  testing::Env coord;
  ASSERT_TRUE(coord.Start([&](rt::http::ResponseWriter& w, rt::http::Request&) {
    absl::MutexLock l(&mu);
    w.header().Set("Content-Type", "application/json");
    w.Write(active).IgnoreError();
  }));
  env_.app.coordinatorURL = coord.base();
  Serve(MainPage());
  ASSERT_TRUE(env_.AddResult(R("linux-amd64", H('a'), true)).ok());
  GridCache& cache = *env_.app.gridCache;

  auto html = [&] {
    auto a = env_.Do("GET", "/");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  };
  std::string first = html();
  EXPECT_TRUE(absl::StrContains(first, "<td class=\"result ok\">ok</td>")) << first;
  int64_t renders = cache.renders();
  EXPECT_EQ(html(), first);
  EXPECT_EQ(JSON("").Revisions.size(), 4u);
  EXPECT_EQ(JSON("").Revisions.size(), 4u);
  // The count was taken after the first HTML page. The second HTML page adds nothing, the first
  // JSON page adds 1 and the second JSON page nothing; each view is thus kept separately.
  EXPECT_EQ(cache.renders(), renders + 1) << "unchanged pages are not rendered again; the JSON view once";

  // A new result of this process.
  ASSERT_TRUE(env_.AddResult(R("linux-386", H('a'), false)).ok());
  std::string second = html();
  EXPECT_TRUE(absl::StrContains(second, "href=\"/log/loglinux-386\"")) << second;
  types::BuildStatus st = JSON("");
  EXPECT_EQ(Cells(st, st.Revisions[0], {"linux-386"})[0], "https://build.zu.example/log/loglinux-386");

  // A result written by another client of the same file.
  auto other = platform::docdb::OpenLocal((env_.dir / "db.sqlite").string(), "proj");
  ASSERT_TRUE(other.ok());
  Commit c;
  c.Hash = H('a');
  ASSERT_TRUE((*other)->RunInTransaction(rt::Background(), [&](platform::docdb::Transaction& tx) {
    return c.AddResult(tx, R("linux-arm", H('a'), false));
  }).ok());
  EXPECT_TRUE(absl::StrContains(html(), "href=\"/log/loglinux-arm\""));
  st = JSON("");
  EXPECT_EQ(Cells(st, st.Revisions[0], {"linux-arm"})[0], "https://build.zu.example/log/loglinux-arm");

  // A new commit in the corpus.
  apipb::DashboardResponse res = MainPage();
  AddCommit(&res, 'c', "net: newest change", 1699980000);
  Serve(res);
  EXPECT_TRUE(absl::StrContains(html(), "net: newest change"));
  // Three commits and the two section rows.
  EXPECT_EQ(JSON("").Revisions.size(), 5u);

  // A running build starts, then ends.
  {
    // The lock is held in a block of its own, since the coordinator's handler needs it to answer
    // the fetch that the next page makes.
    absl::MutexLock l(&mu);
    active = absl::StrCat(R"([{"builder":"linux-amd64","commit":")", H('b'),
                          R"(","statusURL":"https://farmer.zu.example/status/9"}])");
  }
  EXPECT_TRUE(absl::StrContains(html(), "https://farmer.zu.example/status/9"));
  {
    absl::MutexLock l(&mu);
    active = "[]";
  }
  EXPECT_FALSE(absl::StrContains(html(), "https://farmer.zu.example/status/9"));

  // A reader that takes gzip gets the same page compressed.
  std::string plain = html();
  rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", env_.base() + "/");
  // With the header set by hand the client leaves the body compressed, so the test unpacks it
  // itself and compares it with the plain page. Vary tells caches in between to keep the two forms
  // apart.
  req.header.Set("Accept-Encoding", "gzip");
  auto resp = env_.client.Do(std::move(req));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ((*resp)->header.Get("Vary"), "Accept-Encoding");
  auto gz = (*resp)->ReadBody();
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(*GunzipText(*gz), plain);
}

// Many readers at once after a change: one render for all of them.
TEST_F(GridTest, ReadersAfterAChangeShareOneRender) {
  Serve(MainPage());
  GridCache& cache = *env_.app.gridCache;
  // Puts a rendered JSON page in the cache first; the result added next makes it stale, so the
  // readers below arrive at an outdated page and not at an empty cache.
  ASSERT_EQ(env_.Do("GET", "/?mode=json").status, 200);
  ASSERT_TRUE(env_.AddResult(R("linux-386", H('a'), false)).ok());
  int64_t renders = cache.renders();
  constexpr int kReaders = 16;
  // Sized in advance so that each task writes its own element: no lock is needed and no element
  // moves.
  std::vector<std::string> bodies(kReaders);
  {
    rt::TaskGroup g;
    for (int i = 0; i < kReaders; i++) {
      ASSERT_TRUE(g.Spawn([&, i] { bodies[i] = env_.Do("GET", "/?mode=json").body; }).ok());
    }
  }
  EXPECT_EQ(cache.renders(), renders + 1);
  for (const auto& b : bodies) {
    // Sharing a render must not mean getting the old page: each reader sees the failure that was
    // stored before it asked.
    EXPECT_TRUE(absl::StrContains(b, "https://build.zu.example/log/loglinux-386")) << b;
    EXPECT_EQ(b, bodies[0]);
  }
}

// The kept page goes to readers without waiting only while a fetch is
// under way that began right after the one that last found it right.
TEST(BuilderOrder, PrioritiesThenNames) {
  std::vector<std::string> in = {"plan9-386",     "dragonfly-amd64", "netbsd-amd64",   "openbsd-amd64-60",
                                 "android-arm64", "linux-amd64-race", "windows-386-2008", "linux-amd64",
                                 "linux-386",     "all-compile",     "freebsd-amd64-race", "aix-ppc64"};
  // The input passes through a hash set, which has no order of its own, so the result depends on
  // the comparison alone. Sorting the list with builderOrder below has to give the same order.
  std::vector<std::string> got = sortedBuilders(BuilderSet(in.begin(), in.end()));
  std::vector<std::string> by_less = in;
  std::sort(by_less.begin(), by_less.end(), builderOrder());
  EXPECT_EQ(by_less, got);
  // Names decide between equal priorities, as with linux-386 before linux-amd64. Race builders
  // form a group of their own whatever their system, which is why freebsd-amd64-race stands next
  // to linux-amd64-race and after windows.
  EXPECT_EQ(got, (std::vector<std::string>{"all-compile", "linux-386", "linux-amd64", "windows-386-2008",
                                           "freebsd-amd64-race", "linux-amd64-race", "android-arm64",
                                           "openbsd-amd64-60", "netbsd-amd64", "dragonfly-amd64", "aix-ppc64",
                                           "plan9-386"}));
  EXPECT_TRUE(isRace("linux-amd64-race"));
  EXPECT_TRUE(isRace("linux-race-x"));
  // "-race" counts only as a whole part of the name, at the end or before another dash, so
  // "-racecompile" does not match.
  EXPECT_FALSE(isRace("linux-amd64-racecompile"));
  EXPECT_EQ(splitDash("linux"), (std::pair<std::string, std::string>{"linux", ""}));
}

TEST(TemplateFunctions, Table) {
  // Neighbours under the same heading share one span, so four builders give three: linux with N =
  // 2, then race, then windows. The race builder gets its own heading although it runs on linux,
  // which relies on the list being in builder order.
  auto spans = builderSpans({"linux-386", "linux-amd64", "linux-amd64-race", "windows-386-2008"});
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].N, 2);
  EXPECT_EQ(spans[0].OS, "linux");
  EXPECT_EQ(spans[1].OS, "race");
  EXPECT_EQ(spans[2].OS, "windows");
  for (const auto& s : spans) EXPECT_FALSE(s.Unsupported) << s.OS;
  EXPECT_TRUE(builderSpans({"openbsd-amd64-60"})[0].Unsupported);

  // The heading of a race builder already says "race", so its subheading names the system instead,
  // and the second subheading stays empty.
  EXPECT_EQ(builderSubheading("linux-amd64-race"), "linux");
  EXPECT_EQ(builderSubheading("linux-amd64-longtest"), "amd64");
  EXPECT_EQ(builderSubheading2("linux-amd64-longtest"), "longtest");
  EXPECT_EQ(builderSubheading2("linux-amd64-race"), "");
  EXPECT_EQ(builderSubheading2("linux-amd64"), "");
  EXPECT_EQ(builderSubheading("js"), "");

  EXPECT_TRUE(unsupported("openbsd-amd64-60"));
  EXPECT_TRUE(unsupported("plan9-386"));
  EXPECT_FALSE(unsupported("linux-arm"));
  EXPECT_FALSE(unsupported("android-arm64-corellium"));

  EXPECT_EQ(shortHash("0123456789"), "0123456");
  EXPECT_EQ(shortHash("012"), "012");
  EXPECT_EQ(shortUser("Ada Lovelace <ada@zu.example>"), "ada");
  EXPECT_EQ(shortUser("bob@zu.example"), "bob");
  // Brackets in the wrong order enclose no address, so the text comes back unchanged.
  EXPECT_EQ(shortUser("> odd <"), "> odd <");
  EXPECT_EQ(shortDesc("first line\nsecond"), "first line");
  EXPECT_EQ(shortDesc(std::string(150, 'x')).size(), 100u);

  EXPECT_EQ(formatGitAuthor(" Ada ", " ada@zu.example "), "Ada <ada@zu.example>");
  EXPECT_EQ(formatGitAuthor("Ada", ""), "Ada");
  EXPECT_EQ(formatGitAuthor("", "a@b"), "<a@b>");
  EXPECT_EQ(formatGitAuthor("", ""), "<>");
  // The tag is cut off only if it names the branch being shown. Under master it stays, as does a
  // bracket that is never closed.
  EXPECT_EQ(cleanTitle("[release-branch.zu1.21] x: y ", "release-branch.zu1.21"), "x: y");
  EXPECT_EQ(cleanTitle("[release-branch.zu1.21] x: y", "master"), "[release-branch.zu1.21] x: y");
  EXPECT_EQ(cleanTitle("[no close", "release-branch.zu1.21"), "[no close");

  EXPECT_TRUE(isUntested("no-such-builder", "zu", "master", "master"));
  EXPECT_EQ(knownIssue("no-such-builder"), 0);

  // The times are built in the local zone, so the expected texts hold wherever the test runs.
  absl::Time now = absl::FromCivil(absl::CivilSecond(2026, 6, 1, 12, 0, 0), absl::LocalTimeZone());
  // A time in the year of now is shown with hour and minute; the one from 2019 gets the two-digit
  // year "19" in their place.
  EXPECT_EQ(formatTime(absl::FromCivil(absl::CivilSecond(2026, 3, 5, 14, 7, 0), absl::LocalTimeZone()), now),
            "05 Mar 14:07");
  EXPECT_EQ(formatTime(absl::FromCivil(absl::CivilSecond(2019, 3, 5, 14, 7, 0), absl::LocalTimeZone()), now),
            "05 Mar 19");
}

TEST(Startup, ListenAddress) {
  EXPECT_EQ(listenAddr(""), ":8080");
  EXPECT_EQ(listenAddr("9090"), ":9090");
  EXPECT_EQ(listenAddr("127.0.0.1:9090"), "127.0.0.1:9090");
}

}  // namespace
}  // namespace hostdeck
