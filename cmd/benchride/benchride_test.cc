/*
 * Checks the choice of commits, the record and file name formats, and whole runs against working
 * parts: an agent process, an object store behind TLS and snapshots built from a fixture
 * toolchain. Dash gives chosen dashboard answers, while one test reads the dashboard application
 * instead. BenchrideRun stores snapshots of two commits and starts an agent in SetUp; its tests
 * mostly run the benchride binary as a child and look at its exit status, streams and results
 * file. A run that reaches the machine halts the agent, so a test that needs another such run must
 * first put a new one into agent_.
 */
#include "cmd/benchride/benchride.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/civil_time.h"
#include "app/hostdeck/testing_env.h"
#include "app/hostdeck/ui.h"
#include "buildenv/buildenv.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/client.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "repos/repos.h"
#include "gtest/gtest.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_file.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/agentproc.h"
#include "taskling/testing_server.h"
#include "testdata/toolchain/fixture.h"
#include "types/status.h"

namespace benchride {
namespace {

constexpr char kBuilder[] = "linux-amd64";

// A dashboard stand-in answering the JSON view with a fixed status and body;
// it counts its requests.
class Dash {
 public:
  Dash()
      : srv_([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
          // The handler runs on the server's side while the test calls Set and the getters, so
          // both take mu_ before touching the fields.
          absl::MutexLock l(&mu_);
          ++requests_;
          query_ = r.request_uri;
          w.WriteHeader(status_);
          w.Write(body_).IgnoreError();
        }) {}
  void Set(int status, std::string body) {
    absl::MutexLock l(&mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int requests() {
    absl::MutexLock l(&mu_);
    return requests_;
  }
  std::string query() {
    absl::MutexLock l(&mu_);
    return query_;
  }
  // The trailing slash matters: findCommits appends "?mode=json" straight to the base, which gives
  // the request "/?mode=json".
  std::string base() const { return "http://" + srv_.addr() + "/"; }

 private:
  absl::Mutex mu_;
  int status_ = 200, requests_ = 0;
  std::string body_, query_;
  // Declared last so that it is built after the fields its handler uses and destroyed before them.
  taskling::testing::TestServer srv_;
};

std::string View(const std::vector<std::string>& builders, const std::vector<types::BuildRevision>& revs) {
  types::BuildStatus bs;
  bs.Builders = builders;
  bs.Revisions = revs;
  return rt::json::Marshal(bs);
}

types::BuildRevision Row(const std::string& repo, const std::string& rev, std::vector<std::string> results) {
  types::BuildRevision r;
  r.Repo = repo;
  r.Revision = rev;
  r.Results = std::move(results);
  return r;
}

TEST(BenchrideFindCommits, OkRowsOfTheMainRepositoryForTheBuilder) {
  Dash d;
  // The builder under test is in column 1. r1 and r4 are ok there, r2 is ok only in column 0, and
  // n1 is ok in both but belongs to another repository, so r1 and r4 must remain.
  d.Set(200, View({"freebsd-amd64", kBuilder},
                  {Row("zu", "r1", {"", "ok"}), Row("zu", "r2", {"ok", "fail|abc"}), Row("net", "n1", {"ok", "ok"}),
                   Row("zu", "r3", {"ok"}),  // too short for the builder's column
                   Row("zu", "r4", {"ok", "ok"})}));
  auto revs = findCommits(d.base(), kBuilder);
  ASSERT_TRUE(revs.ok()) << revs.status();
  EXPECT_EQ(*revs, (std::vector<std::string>{"r1", "r4"}));
  EXPECT_EQ(d.query(), "/?mode=json");

  d.Set(200, View({kBuilder}, {Row("zu", "r1", {"fail|x"})}));
  // The fallback {"x"} differs from the expected empty list, so an error cannot pass for "no ok
  // rows".
  EXPECT_EQ(findCommits(d.base(), kBuilder).value_or(std::vector<std::string>{"x"}), std::vector<std::string>{});

  // An empty want means the exact text is left open; the loop then checks only that the failure is
  // not the http status error.
  struct Case {
    int status;
    std::string body, builder, want;
  } cases[] = {
      {200, View({kBuilder}, {}), "nope", "builder \"nope\" not found"},
      {500, View({kBuilder}, {}), kBuilder, "unexpected http status 500 Internal Server Error"},
      // The body is decoded first: a non-JSON page fails on that.
      {500, "<html>oops</html>", kBuilder, ""},
  };
  for (const auto& c : cases) {
    d.Set(c.status, c.body);
    auto r = findCommits(d.base(), c.builder);
    ASSERT_FALSE(r.ok()) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.status().message(), c.want);
    } else {
      EXPECT_FALSE(absl::StrContains(r.status().message(), "unexpected http status")) << r.status();
    }
  }
}

// The results grid of the real dashboard application: only main-repository
// rows that passed on the builder, in the grid's order.
TEST(BenchrideFindCommits, FromHostdecksGrid) {
  hostdeck::testing::Env env;
  ASSERT_TRUE(env.ok());
  apipb::testing::TestServer corpus;
  ASSERT_TRUE(corpus.ok());
  auto client = apipb::NewCorpexServiceClient(corpus.InsecureChannel());
  // env.app holds plain pointers to the client and the page, so the locals that own them have to
  // stay alive while requests are served.
  env.app.corpexClient = client.get();
  auto page = hostdeck::PageTemplate::Load(rt::testutil::SourceDir() + "/app/hostdeck/ui.html", env.app);
  ASSERT_TRUE(page.ok()) << page.status();
  env.app.page = page->get();
  ASSERT_TRUE(env.Start([&env](rt::http::ResponseWriter& w, rt::http::Request& r) { hostdeck::uiHandler(env.app, w, r); }));

  // Makes a 40-character hash out of one letter, so the expected lists stay readable.
  auto H = [](char c) { return std::string(40, c); };
  apipb::DashboardResponse res;
  int64_t t = 1700000000;
  for (char c : {'a', 'b', 'c', 'd'}) {
    auto* dc = res.add_commits();
    dc->set_commit(H(c));
    dc->set_author_name("Ada");
    dc->set_author_email("ada@zu.example");
    // Each commit is one second older than the one before, so the grid runs from a to d, newest
    // first.
    dc->set_commit_time_sec(t--);
    dc->set_title("change " + std::string(1, c));
  }
  res.add_branches("master");
  auto* zu = res.add_repo_heads();
  zu->set_gerrit_project("zu");
  zu->mutable_commit()->set_commit(H('a'));
  auto* net = res.add_repo_heads();
  net->set_gerrit_project(repos::Project(repos::Role::kNet));
  net->mutable_commit()->set_commit(H('n'));
  apipb::testing::Fixture f;
  f.dashboard = res;
  corpus.Set(f);
  // Stores one result. The ASSERT inside returns from the lambda only: a failed insert marks the
  // test as failed, but the lines after the call still run.
  auto add = [&](const std::string& builder, const std::string& hash, bool ok, const std::string& zuHash = "",
                 const std::string& path = "") {
    hostdeck::Result r;
    r.Builder = builder;
    r.Hash = hash;
    r.OK = ok;
    r.ZuHash = zuHash;
    r.PackagePath = path;
    r.LogHash = ok ? "" : "log";
    ASSERT_TRUE(env.AddResult(r).ok());
  };
  // For the builder, a and c pass and b fails, while d has a result from another builder only. The
  // expected list is therefore a, c.
  add(kBuilder, H('a'), true);
  add(kBuilder, H('b'), false);
  add(kBuilder, H('c'), true);
  add("linux-386", H('d'), true);
  // A passing result of another repository on the same builder. It would add hash n to the list if
  // findCommits did not filter on the repository.
  add(kBuilder, H('n'), true, H('a'), repos::FindByGerritProject(repos::Project(repos::Role::kNet))->ImportPath);

  auto revs = findCommits(env.base() + "/", kBuilder);
  ASSERT_TRUE(revs.ok()) << revs.status();
  EXPECT_EQ(*revs, (std::vector<std::string>{H('a'), H('c')}));
  EXPECT_EQ(findCommits(env.base() + "/", "no-such-builder").status().message(), "builder \"no-such-builder\" not found");
}

TEST(BenchrideRecords, RecordAndLogName) {
  absl::Time t = absl::FromCivil(absl::CivilSecond(2024, 3, 5, 7, 8, 9), absl::UTCTimeZone());
  // The extra 700 milliseconds show that the time is cut to whole seconds: 07:08:09.7 is written
  // as 07:08:09. The output ends in a newline already, so the one Record adds makes the blank
  // line.
  EXPECT_EQ(Record("abc", 3, t + absl::Milliseconds(700), "Bench 1 ns/op\nPASS\n"),
            "commit: abc\niteration: 3\nstart: 2024-03-05T07:08:09Z\nBench 1 ns/op\nPASS\n\n");
  EXPECT_EQ(LogName("linux-amd64", "127.0.0.1:80", t),
            "benchride-linux-amd64-127.0.0.1:80-" + absl::FormatTime("%Y%m%d%H%M%S", t, absl::LocalTimeZone()) +
                ".log");
}

// A real agent, snapshots built from the fixture toolchain and stored in the
// object store, served over TLS as the snapshot URLs name them.
class BenchrideRun : public ::testing::Test {
 protected:
  // The order counts: the store's address must be known before the override is set, the repository
  // must exist before its snapshots are built, and the agent starts once the snapshots are stored.
  void SetUp() override {
    ASSERT_TRUE(pki_.Init());
    auto store = platform::objstore::OpenLocal(tmp_.path() + "/store");
    ASSERT_TRUE(store.ok());
    store_ = *store;
    auto cfg = std::make_shared<rt::tls::Config>();
    // The snapshot URLs name the host by address, so the certificate has to be issued for that
    // address to pass verification.
    cfg->certificates.push_back(pki_.Issue("store", {"IP:127.0.0.1"}));
    rt::http::ServerOptions so;
    so.tls = cfg;
    pub_ = platform::objstore::NewPublicServer(store_, so);
    // Port 0 lets the system choose a free port; the real one is read back from the listener
    // below.
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    std::shared_ptr<rt::net::Listener> ln(std::move(*l));
    storeHost_ = ln->Addr();
    // The task holds its own reference to the listener, which outlives this function's local.
    ASSERT_TRUE(serving_.Spawn([this, ln] { pub_->ServeShared(ln).IgnoreError(); }).ok());
    // Points snapshot URLs made in this process at the local store, which the direct call of
    // runBench needs. Child processes get the same host through their environment.
    host_.emplace("buildenv.objstore_public_host", storeHost_);

    repo_ = tmp_.path() + "/zu";
    auto r1 = toolchainfixture::MakeRepo(repo_);
    ASSERT_TRUE(r1.ok()) << r1.status();
    auto r2 = toolchainfixture::Commit(repo_, "README", "second\n");
    ASSERT_TRUE(r2.ok());
    // Index 0 is the older commit and index 1 the newer; the tests below rely on that order.
    revs_ = {*r1, *r2};
    for (const auto& r : revs_) Snapshot(r);

    agent_ = StartAgent();
    ASSERT_NE(agent_, nullptr);
  }
  // Runs even when SetUp stopped at a failed assertion, hence the test of pub_. The server is
  // closed before the wait, because the serving task stays in ServeShared until then.
  void TearDown() override {
    agent_.reset();
    if (pub_) pub_->Close();
    serving_.Wait();
  }

  // The tree of rev after its make step, stored as the builder's snapshot.
  void Snapshot(const std::string& rev) {
    const std::string tree = tmp_.path() + "/tree-" + rev;
    std::string out;
    // The word after the script becomes $0, so repo_, tree and rev arrive as $1 to $3 and need no
    // quoting of their values. The archive is written next to the tree, not in it, so that tar
    // does not pack its own output.
    rt::Command build({"sh", "-c",
                       "git clone -q \"$1\" \"$2\" && cd \"$2\" && git checkout -q \"$3\" && rm -rf .git && "
                       "src/make.bash >/dev/null && tar -czf ../snap.tgz .",
                       "sh", repo_, tree, rev});
    ASSERT_TRUE(build.CombinedOutput(&out).ok()) << out;
    // Successive calls overwrite the same snap.tgz, so it is read and stored before the next
    // revision is built.
    auto tgz = rt::ReadFile(tmp_.path() + "/snap.tgz");
    ASSERT_TRUE(tgz.ok());
    // The object name must be the one the snapshot URL asks for, for example
    // zu/linux-amd64/<rev>.tar.gz.
    Put(absl::StrCat("zu/", kBuilder, "/", rev, ".tar.gz"), *tgz);
  }
  void Put(const std::string& name, const std::string& data) {
    platform::objstore::WriterOptions o;
    // The agent fetches the object by plain URL, so it has to be publicly readable.
    o.public_read = true;
    auto w = store_->NewWriter(rt::Background(), buildenv::Staging()->SnapBucket, name, o);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Write(data).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  std::unique_ptr<taskling::testing::AgentProcess> StartAgent() {
    taskling::testing::AgentProcess::Options o;
    // The store's certificate comes from the test's own authority, so the agent is told to accept
    // that authority.
    o.env = {"SSL_CERT_FILE=" + pki_.dir + "/ca.pem"};
    return taskling::testing::AgentProcess::Start(o);
  }
  // The agent halts a moment after it answers the halt request.
  bool Halted() { return rt::testutil::WaitForFile(agent_->halt_marker()); }

  struct Result {
    std::string exit, out, err, log;  // log: the results file's text
  };
  // Runs the benchride binary to its end and collects what it left. The exit field is the text of
  // the exit status, or the error if the program could not be run; log stays empty when no results
  // file was made.
  Result Benchride(std::vector<std::string> args, const std::string& dash = "") {
    std::vector<std::string> argv = {rt::testutil::BinaryPath("benchride")};
    argv.insert(argv.end(), args.begin(), args.end());
    // A new directory per run means that what is found there afterwards comes from this run alone.
    const std::string cwd = tmp_.path() + "/run" + std::to_string(runs_++);
    EXPECT_TRUE(rt::MkdirAll(cwd).ok());
    rt::Command cmd(argv);
    // The store host and the dashboard URL go in under the environment names that settings derives
    // for those two keys.
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path(), "USER=tester",
                                       settings::EnvName("buildenv.objstore_public_host") + "=" + storeHost_,
                                       settings::EnvName("buildenv.staging.dash_url") + "=" + dash};
    cmd.dir = cwd;
    rt::StringWriter out, err;
    cmd.stdout_writer = &out;
    cmd.stderr_writer = &err;
    auto st = cmd.Run();
    Result r{st.ok() ? st->String() : std::string(st.status().message()), out.str(), err.str(), ""};
    for (const auto& e : std::filesystem::directory_iterator(cwd)) {
      EXPECT_TRUE(absl::StartsWith(e.path().filename().string(),
                                   absl::StrCat("benchride-", kBuilder, "-", agent_->addr(), "-")))
          << e.path();
      r.log = rt::ReadFile(e.path().string()).value_or("<unreadable>");
    }
    return r;
  }

  rt::testutil::TempDir tmp_{"benchride-"};
  rt::tls::testing::TestPKI pki_;
  std::shared_ptr<platform::objstore::Client> store_;
  std::unique_ptr<rt::http::Server> pub_;
  rt::TaskGroup serving_;
  std::string storeHost_, repo_;
  std::optional<settings::ScopedOverride> host_;
  std::vector<std::string> revs_;
  std::unique_ptr<taskling::testing::AgentProcess> agent_;
  int runs_ = 0;
};

TEST_F(BenchrideRun, TenRecordsPerRevisionFromTheDashboardsOkRows) {
  Dash d;
  // Column 1 is the builder's. The newer commit is listed first to show that the dashboard's order
  // is kept, and the f and e rows have no stored snapshot, so choosing either would make the run
  // fail.
  d.Set(200, View({"other", kBuilder}, {Row("zu", revs_[1], {"", "ok"}), Row("zu", std::string(40, 'f'), {"ok", "fail"}),
                                        Row("net", std::string(40, 'e'), {"ok", "ok"}), Row("zu", revs_[0], {"", "ok"})}));
  Result r = Benchride({"-staging", "-taskling", agent_->addr(), "-taskling_src", kBuilder}, d.base());
  ASSERT_EQ(r.exit, "exit status 0") << r.err;
  EXPECT_EQ(d.requests(), 1);
  // Records in the order the runs finished: per iteration, the revisions
  // in the dashboard's order.
  std::vector<std::string> records = absl::StrSplit(r.log, "commit: ", absl::SkipEmpty());
  // Two revisions times ten iterations. Splitting on the first field's label drops the empty piece
  // in front of the first record.
  ASSERT_EQ(records.size(), 20u) << r.log;
  for (int i = 0; i < 20; i++) {
    const std::string& rec = records[i];
    // Even positions hold revs_[1], listed first by the dashboard, and odd ones revs_[0]. Record 5
    // is therefore revs_[0] in iteration 2.
    const std::string rev = revs_[i % 2 == 0 ? 1 : 0];
    EXPECT_TRUE(absl::StartsWith(rec, absl::StrCat(rev, "\niteration: ", i / 2, "\nstart: "))) << rec;
    // Matching from the Z on shows that the command's output begins on the line right after the
    // time.
    EXPECT_TRUE(absl::StrContains(rec, "Z\nzuos: linux\n")) << rec;
    EXPECT_TRUE(absl::StrContains(rec, "BenchmarkFixtureSum-2")) << rec;
    EXPECT_TRUE(absl::EndsWith(rec, "PASS\n\n")) << rec;
  }
  EXPECT_TRUE(absl::StrContains(r.err, absl::StrCat("Running bench on [", revs_[1], " ", revs_[0], "]"))) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "Installing prebuilt rev " + revs_[0])) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "Starting bench run 9")) << r.err;
  EXPECT_TRUE(Halted());
}

TEST_F(BenchrideRun, GivenRevisionsAndEmptyLists) {
  Dash d;
  // A request to this dashboard would end the run with an error, so success and a count of 0 both
  // show that it was not asked.
  d.Set(500, "down");
  // Revisions on the command line: no dashboard request.
  Result r = Benchride({"-staging", "-taskling", agent_->addr(), "-taskling_src", kBuilder, revs_[0]}, d.base());
  ASSERT_EQ(r.exit, "exit status 0") << r.err;
  EXPECT_EQ(d.requests(), 0);
  // The piece begins right after the label, so its first 40 characters are the revision.
  EXPECT_EQ(absl::StrSplit(r.log, "commit: ", absl::SkipEmpty()).begin()->substr(0, 40), revs_[0]);
  EXPECT_EQ(std::vector<std::string>(absl::StrSplit(r.log, "commit: ", absl::SkipEmpty())).size(), 10u);

  // No ok row: nothing installed, ten empty iterations, the machine closed.
  d.Set(200, View({kBuilder}, {Row("zu", revs_[0], {"fail|1"})}));
  // The run above halted the first agent, so this one needs its own. Moving it into agent_ also
  // makes Benchride's name check and Halted look at the new process.
  auto a2 = StartAgent();
  ASSERT_NE(a2, nullptr);
  agent_ = std::move(a2);
  r = Benchride({"-staging", "-taskling", agent_->addr(), "-taskling_src", kBuilder}, d.base());
  ASSERT_EQ(r.exit, "exit status 0") << r.err;
  EXPECT_EQ(r.log, "");
  EXPECT_FALSE(absl::StrContains(r.err, "Installing prebuilt")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "Starting bench run 9")) << r.err;
  EXPECT_TRUE(Halted());
}

// Every failure: one line on standard error (no trailing newline), status 1,
// and a machine taken is closed.
TEST_F(BenchrideRun, FailuresCloseTheMachine) {
  Dash d;
  d.Set(500, "<html>");
  // This run fails while looking for commits, and the two after it fail on their flags. None of
  // them takes the machine, so the same agent is still there for the missing snapshot below.
  Result r = Benchride({"-staging", "-taskling", agent_->addr(), "-taskling_src", kBuilder}, d.base());
  EXPECT_EQ(r.exit, "exit status 1");
  EXPECT_TRUE(absl::StartsWith(r.err, "Failed finding commits to build: ")) << r.err;
  EXPECT_FALSE(absl::EndsWith(r.err, "\n")) << r.err;

  r = Benchride({"-staging"});
  EXPECT_EQ(r.exit, "exit status 1");
  EXPECT_TRUE(absl::StartsWith(r.err, "Usage of benchride: benchride [flags] <commits>\n\nFlags:\n")) << r.err;
  EXPECT_EQ(Benchride({"-bogus"}).exit, "exit status 1");

  // A snapshot that is not stored (404).
  r = Benchride({"-staging", "-taskling", agent_->addr(), "-taskling_src", kBuilder, std::string(40, 'a')});
  EXPECT_EQ(r.exit, "exit status 1");
  EXPECT_TRUE(absl::StrContains(r.err, "failed to extract snapshot for " + std::string(40, 'a'))) << r.err;
  // The newline in front shows that the final message follows the log lines on a line of its own.
  EXPECT_TRUE(absl::StrContains(r.err, "\nFailed running bench: ")) << r.err;
  EXPECT_TRUE(Halted());
}

TEST_F(BenchrideRun, FailingBenchmarkAndFailingResultsWriter) {
  // The added file makes the fixture's benchmark fail when it runs, not when it is compiled, so
  // the failure comes in the timed loop.
  auto bad = toolchainfixture::Commit(repo_, "fixture/bench", "fail\n");
  ASSERT_TRUE(bad.ok());
  Snapshot(*bad);
  Result r = Benchride({"-staging", "-taskling", agent_->addr(), "-taskling_src", kBuilder, revs_[0], *bad});
  EXPECT_EQ(r.exit, "exit status 1");
  // The 0 is the iteration: revs_[0] finishes its first run, then the bad revision fails in the
  // same round.
  EXPECT_TRUE(absl::StrContains(r.err, "failed to run 0-" + *bad + ": exit status 1")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "output: --- FAIL: BenchmarkFixtureSum")) << r.err;
  // The record of the run before the failure stays.
  EXPECT_TRUE(absl::StartsWith(r.log, "commit: " + revs_[0] + "\niteration: 0\n")) << r.log;
  // A failed command returns ahead of the write, so its output goes to standard error and not to
  // the results file.
  EXPECT_FALSE(absl::StrContains(r.log, *bad)) << r.log;
  EXPECT_TRUE(Halted());

  // A results writer that fails: the run stops with its error, the machine
  // is closed.
  auto a2 = StartAgent();
  ASSERT_NE(a2, nullptr);
  agent_ = std::move(a2);
  int writes = 0;
  rt::FuncWriter full([&](std::string_view) {
    ++writes;
    return absl::ResourceExhaustedError("no space left on device");
  });
  // Called directly, since a writer that fails on demand cannot be handed to a child process.
  absl::Status s = runBench(full, agent_->addr(), kBuilder, {revs_[0]}, *buildenv::Staging());
  EXPECT_EQ(s.message(), "no space left on device");
  // One write shows that the first error ends the loop and the other nine iterations are not
  // tried.
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(Halted());
}

}  // namespace
}  // namespace benchride
