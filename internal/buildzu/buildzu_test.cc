/*
 * Tests the build helpers against real processes, and then the fixture toolchain those tests lean
 * on. The plain tests cover the VERSION archive, the snapshot names and the snapshot check over a
 * loopback HTTPS store. RunMakeTest starts an agent and a source server, puts a tree on the
 * agent's machine with PutTree, and then makes it, copies a sub-repository or builds benchmarks.
 * FixtureZuTest runs the fixture's scripts directly, without an agent, to pin down the output and
 * exit results the other tests rely on.
 */
#include "internal/buildzu/buildzu.h"
#include "internal/buildzu/benchmarks.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "absl/strings/match.h"
#include "gerrit/standin/standin.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/sourcecache/sourcecache.h"
#include "internal/spanlog/testing_recorder.h"
#include "internal/untar/untar.h"
#include "livelog/livelog.h"
#include "runtime/json/json.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_nothreads.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/agentproc.h"
#include "taskling/testing_server.h"
#include "runtime/net/testing_certs.h"
#include "testdata/toolchain/fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(BuildzuTest, VersionTgzHoldsOneVersionFile) {
  rt::testutil::TempDir tmp;
  auto tgz = buildzu::VersionTgz("abc");
  ASSERT_TRUE(tgz.ok()) << tgz.status();
  ASSERT_TRUE(untar::Untar(**tgz, tmp.path()).ok());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("VERSION"));
  EXPECT_EQ(*rt::ReadFile(tmp.path() + "/VERSION"), "devel abc");
  // The file is checked on disk after unpacking, so mode and size are what a build machine would
  // get.
  struct stat st;
  ASSERT_EQ(stat((tmp.path() + "/VERSION").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // "devel " is 6 bytes and "abc" 3, so 9 also shows that no newline follows the revision.
  EXPECT_EQ(st.st_size, 9);
}

// With no thread to be had the archive is an error for the build to fail
// with, and the process goes on.
TEST(BuildzuTest, VersionTgzFailsWhenNoTaskCanStart) {
  // A default StatusOr holds an Unknown error, so the ResourceExhausted seen below can only come
  // from VersionTgz having run.
  absl::StatusOr<std::unique_ptr<rt::Reader>> tgz;
  ASSERT_TRUE(rt::testutil::RunWithoutNewThreads([&] { tgz = buildzu::VersionTgz("abc"); }));
  EXPECT_TRUE(absl::IsResourceExhausted(tgz.status())) << tgz.status();
  EXPECT_THAT(std::string(tgz.status().message()), StartsWith("making the VERSION archive: starting a task: "));
  // And once threads can start again, so can the archive.
  EXPECT_TRUE(buildzu::VersionTgz("abc").ok());
}

// Builds of a sub-repository start from the main tree's snapshot, so both revisions must name the
// same object although they compare unequal. RepoOrZu and SubRevOrZuRev fall back to "zu" and Rev
// when no sub-repository is set.
TEST(BuildzuTest, SnapshotNamesIgnoreTheSubrepo) {
  buildzu::BuilderRev main{.Name = "linux-amd64", .Rev = "abc"};
  buildzu::BuilderRev sub{.Name = "linux-amd64", .Rev = "abc", .SubName = "net", .SubRev = "def"};
  EXPECT_EQ(main.SnapshotObjectName(), "zu/linux-amd64/abc.tar.gz");
  EXPECT_EQ(sub.SnapshotObjectName(), main.SnapshotObjectName());
  EXPECT_EQ(main.RepoOrZu(), "zu");
  EXPECT_EQ(sub.RepoOrZu(), "net");
  EXPECT_EQ(sub.SubRevOrZuRev(), "def");
  EXPECT_EQ(main.SubRevOrZuRev(), "abc");
  EXPECT_TRUE(sub.IsSubrepo());
  EXPECT_FALSE(main == sub);
}

// Snapshots are public objects asked for with a HEAD over HTTPS by the
// default client: a loopback object store whose CA the process trusts.
TEST(SnapshotExistsTest, OnlyStatus200Counts) {
  rt::tls::testing::TestPKI pki;
  if (!pki.Init()) GTEST_SKIP() << "openssl tool missing";
  auto cfg = std::make_shared<rt::tls::Config>();
  cfg->certificates.push_back(pki.Issue("store", {"DNS:localhost", "IP:127.0.0.1"}));
  ASSERT_EQ(setenv("SSL_CERT_FILE", (pki.dir + "/ca.pem").c_str(), 1), 0);
  // The handler uses status, seen and mu by reference while the test changes or reads them, hence
  // the atomic and the mutex. They are declared before the store so that they outlive it.
  std::atomic<int> status{200};
  std::string seen;
  absl::Mutex mu;
  taskling::testing::TestServer store(
      [&](rt::http::ResponseWriter& w, rt::http::Request& r) {
        {
          absl::MutexLock l(&mu);
          seen = r.method + " " + r.request_uri;
        }
        w.WriteHeader(status);
      },
      cfg);
  // The address includes the port, so the URL built from this setting leads to the loopback store.
  settings::ScopedOverride host("buildenv.objstore_public_host", store.addr());
  buildenv::Environment env;
  env.SnapBucket = "snaps";
  buildzu::BuilderRev br{.Name = "linux-amd64", .Rev = "abc"};
  EXPECT_EQ(br.SnapshotURL(env), "https://" + store.addr() + "/snaps/zu/linux-amd64/abc.tar.gz");
  // 204 is a success code too; it is here to show that the check compares with 200 exactly and
  // does not accept the whole 2xx range.
  for (int code : {200, 404, 500, 204}) {
    SCOPED_TRACE(code);
    status = code;
    EXPECT_EQ(br.SnapshotExists(rt::Background(), env), code == 200);
  }
  {
    absl::MutexLock l(&mu);
    EXPECT_EQ(seen, "HEAD /snaps/zu/linux-amd64/abc.tar.gz");
  }
  // A store that cannot be reached reads as missing.
  store.Stop();
  EXPECT_FALSE(br.SnapshotExists(rt::Background(), env));
  // The environment belongs to the whole process, so the variable is taken out again for the tests
  // that follow.
  unsetenv("SSL_CERT_FILE");
}

// The real agent on loopback, the fixture toolchain served by a
// review-server stand-in, and the source cache between them.
class RunMakeTest : public ::testing::Test {
 protected:
  // The source server has to be up before a test calls PutTree. The assertions end SetUp early,
  // which leaves tc_ null.
  void SetUp() override {
    ASSERT_TRUE(f_.Start().ok());
    repo_ = f_.repo;
    rev_ = f_.rev;
    agent_ = taskling::testing::AgentProcess::Start({});
    ASSERT_NE(agent_, nullptr);
    tc_ = taskling::NewClient(agent_->addr(), taskling::NoKeyPair());
  }
  void TearDown() override {
    // tc_ is null when SetUp stopped before making the client.
    if (tc_) tc_->Close().IgnoreError();
  }

  // Puts the source of rev and its VERSION into dir on the machine.
  void PutTree(const std::string& rev, const std::string& dir) {
    // Two archives go into the same directory: the source first, then the one-file VERSION
    // archive. The source comes through the cache, so rev must be a commit that the fixture server
    // can serve.
    auto src = sourcecache::GetSourceTgz(sl_, "zu", rev);
    ASSERT_TRUE(src.ok()) << src.status();
    ASSERT_TRUE(tc_->PutTar(rt::Background(), std::shared_ptr<rt::Reader>(std::move(*src)), dir).ok());
    ASSERT_TRUE(tc_->PutTar(rt::Background(), std::shared_ptr<rt::Reader>(*buildzu::VersionTgz(rev)), dir).ok());
  }

  // Makes a build config with its host config attached. Leaving race unset lets the builder's name
  // decide about the race installs, an empty list turns them off, and a filled list names the
  // packages: unset on "linux-amd64-race" installs std, while {"net", "os"} works even on
  // "linux-arm64".
  static std::shared_ptr<const dashboard::BuildConfig> Conf(const std::string& name,
                                                            std::optional<std::vector<std::string>> race = {}) {
    auto host = std::make_shared<dashboard::HostConfig>(
        dashboard::HostConfig{.HostType = "host-test", .IsReverse = true});
    return std::make_shared<dashboard::BuildConfig>(
        dashboard::BuildConfig{.Name = name, .HostType = "host-test", .InstallRacePackages = race, .testHostConf = host});
  }

  // Members are destroyed in reverse order: the client goes before the agent it talks to, and the
  // served fixture goes last.
  toolchainfixture::Served f_;
  std::string repo_, rev_;
  std::unique_ptr<taskling::testing::AgentProcess> agent_;
  std::shared_ptr<taskling::Client> tc_;
  spanlog::testing::RecordingLogger sl_;
};

TEST_F(RunMakeTest, MakeStreamsIntoALiveLogThatAReaderFollows) {
  // The make step stops half-way until the test has seen its first lines.
  std::string go = agent_->work() + "/go";
  // The committed file scripts the make step: print a line, then wait until the file at go exists.
  // That file is created by the reader below, so if output were held back until the script ended,
  // both sides would wait for each other.
  auto rev = toolchainfixture::Commit(repo_, "fixture/make", "print half-way\nwaitfor " + go + "\n");
  ASSERT_TRUE(rev.ok()) << rev.status();
  PutTree(*rev, "zu");
  buildzu::ZuBuilder zb{.Logger = &sl_, .Rev = {.Name = "linux-amd64", .Rev = *rev}, .Conf = Conf("linux-amd64")};
  livelog::Buffer out;
  std::string followed;
  rt::TaskGroup g;
  // Follows the log from a task of its own, because RunMake blocks the test until the make step is
  // over. The loop ends on a read of 0 bytes or an error.
  ASSERT_TRUE(g.Spawn([&] {
    auto r = out.Reader();
    char buf[4096];
    for (;;) {
      auto n = r->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      followed.append(buf, *n);
      // Looks at the whole text so far and not just the last read, since the line may arrive in
      // pieces. The existence check keeps later reads from writing the file again.
      if (absl::StrContains(followed, "half-way\n") && !std::filesystem::exists(go)) {
        ASSERT_TRUE(rt::WriteFile(go, "").ok());
      }
    }
  }).ok());
  auto [remote, err] = zb.RunMake(rt::Background(), *tc_, &out);
  // Close has to come before Wait: the reader's loop ends when the log does. After Wait, followed
  // can be read without a lock, as its writer is gone.
  ASSERT_TRUE(out.Close().ok());
  g.Wait();
  ASSERT_TRUE(err.ok()) << err;
  ASSERT_TRUE(remote.ok()) << remote;
  EXPECT_EQ(followed, out.String());
  EXPECT_THAT(followed, HasSubstr("Building Zu cmd/dist"));
  EXPECT_THAT(followed, HasSubstr("Installed Zu for linux/amd64"));
  EXPECT_TRUE(std::filesystem::exists(agent_->work() + "/zu/bin/zu"));
  EXPECT_EQ(*rt::ReadFile(agent_->work() + "/zu/VERSION"), "devel " + *rev);
  // The recorder stores a span's start as its event and text joined by a space, and its end as
  // "finish_" and the event.
  EXPECT_TRUE(sl_.Has("make src/make.bash"));
  EXPECT_TRUE(sl_.Has("finish_make"));
}

TEST_F(RunMakeTest, StepsByBuilder) {
  // A second commit whose make step fails; rev_ stays the one that succeeds, and a case picks
  // between them with failing_make.
  auto bad = toolchainfixture::Commit(repo_, "fixture/make", "fail\n");
  ASSERT_TRUE(bad.ok());
  struct Case {
    std::string builder;
    std::optional<std::vector<std::string>> race;
    bool failing_make;
    std::string script;   // the make span's text
    std::string remote;   // prefix of the remote error; "" for success
    std::string output;   // in the output
    std::string missing;  // not in the output
  };
  // The builder's name picks the make script and the extra steps. The two race cases with a list
  // show that it overrides the name in both directions, and the last case shows that a failed make
  // stops the run before the race install.
  std::vector<Case> cases = {
      {"linux-amd64", {}, false, "src/make.bash", "", "Installed Zu", "installed (race)"},
      {"windows-amd64-2016", {}, false, "src/make.bat", "", "src/make.bat", "installed (race)"},
      {"plan9-386", {}, false, "src/make.rc", "", "Installed Zu", ""},
      {"sealbox-386", {}, false, "src/sealboxmake.bash", "", "Installed Zu", ""},
      {"linux-amd64-race", {}, false, "src/make.bash", "", "installed (race): std\n", "built: std cmd"},
      {"linux-amd64-race", std::vector<std::string>{}, false, "src/make.bash", "", "Installed Zu", "installed (race)"},
      {"linux-arm64", std::vector<std::string>{"net", "os"}, false, "src/make.bash", "", "installed (race): net os\n", ""},
      {"linux-amd64-racecompile", {}, false, "src/make.bash", "", "built: std cmd\n", "installed (race)"},
      {"linux-amd64-race", {}, true, "src/make.bash", "make script failed: ", "make: fixture failure", "installed (race)"},
  };
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.builder + (tc.failing_make ? " failing" : ""));
    // A tree per case, "zu0", "zu1" and so on, keeps one case from finding what another has built.
    // It also shows that the steps follow Zuroot.
    std::string root = "zu" + std::to_string(i++);
    std::string rev = tc.failing_make ? *bad : rev_;
    PutTree(rev, root);
    // Without this, Events()[0] below would still be the first case's make span.
    sl_.Clear();
    buildzu::ZuBuilder zb{.Logger = &sl_, .Rev = {.Name = tc.builder, .Rev = rev}, .Conf = Conf(tc.builder, tc.race),
                          .Zuroot = root};
    livelog::Buffer out;
    auto [remote, err] = zb.RunMake(rt::Background(), *tc_, &out);
    // A make step that ran and failed must not show up as err, so this holds for the failing case
    // too.
    ASSERT_TRUE(err.ok()) << err;
    if (tc.remote.empty()) {
      EXPECT_TRUE(remote.ok()) << remote << "\n" << out.String();
    } else {
      EXPECT_THAT(std::string(remote.message()), StartsWith(tc.remote));
    }
    EXPECT_THAT(out.String(), HasSubstr(tc.output));
    if (!tc.missing.empty()) { EXPECT_THAT(out.String(), Not(HasSubstr(tc.missing))); }
    EXPECT_EQ(sl_.Events()[0], "make " + tc.script);
    // The span must be recorded exactly when the case expects race output, so a skipped step
    // leaves no span behind.
    EXPECT_EQ(sl_.Has("install_race_std"), absl::StrContains(tc.output, "installed (race)"));
    EXPECT_EQ(sl_.Has("zu_build_c128_std_cmd"), tc.builder == "linux-amd64-racecompile");
  }
}

TEST_F(RunMakeTest, FetchSubrepoUnpacksBelowZupath) {
  // The main repository stands in for a sub-repository here; its make.bash shows up below the
  // import path that was asked for.
  ASSERT_TRUE(buildzu::FetchSubrepo(rt::Background(), sl_, *tc_, "zu", rev_, "zu.example/x/net").ok());
  EXPECT_TRUE(std::filesystem::exists(agent_->work() + "/zupath/src/zu.example/x/net/src/make.bash"));
  // Forty f's have the form of a revision but name no commit, so the error comes from fetching the
  // source, before anything is sent to the agent.
  auto bad = buildzu::FetchSubrepo(rt::Background(), sl_, *tc_, "zu", std::string(40, 'f'), "zu.example/x/net");
  EXPECT_THAT(std::string(bad.message()), StartsWith("fetching zu/ffff"));
}

// A failure to run is the second result, and the span ends with it.
TEST_F(RunMakeTest, AgentGoneIsTheSecondResult) {
  // With the agent dead the command cannot be run at all, so remote stays OK. A caller that looked
  // at remote alone would take this for success.
  agent_->Kill();
  buildzu::ZuBuilder zb{.Logger = &sl_, .Rev = {.Name = "linux-amd64", .Rev = rev_}, .Conf = Conf("linux-amd64")};
  auto [remote, err] = zb.RunMake(rt::Background(), *tc_, nullptr);
  EXPECT_TRUE(remote.ok());
  EXPECT_FALSE(err.ok());
  EXPECT_THAT(sl_.Events().back(), StartsWith("finish_make: "));
}

}  // namespace

namespace {

// The fixture's zu command, run here after its make step.
class FixtureZuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository is made on local disk, and Make must run before Zu is used, because the make
    // step produces bin/zu.
    auto rev = toolchainfixture::MakeRepo(repo_);
    ASSERT_TRUE(rev.ok()) << rev.status();
    Make();
  }
  void Make() {
    rt::Command c({repo_ + "/src/make.bash"});
    std::string out;
    ASSERT_TRUE(c.CombinedOutput(&out).ok()) << out;
  }
  // The command's success and its output.
  std::pair<bool, std::string> Zu(std::vector<std::string> args) {
    args.insert(args.begin(), repo_ + "/bin/zu");
    rt::Command c(args);
    std::string out;
    bool ok = c.CombinedOutput(&out).ok();
    return {ok, out};
  }

  rt::testutil::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string repo_ = tmp_.path() + "/zu";
};

TEST_F(FixtureZuTest, AnswersTheSubcommandsBuildsCall) {
  // This is the test list that the later calls pick names from; its order is checked as well.
  EXPECT_EQ(Zu({"tool", "dist", "test", "--no-rebuild", "--list", "--race"}),
            std::make_pair(true, std::string("zu_test:bytes\nzu_test:strings\nzu_test:cmd/zu\napi\n")));
  // --banner replaces the default "##### " in front of each "Testing" line. The closing "ALL TESTS
  // PASSED" comes after a blank line once both named tests have passed.
  auto [ok, out] = Zu({"tool", "dist", "test", "--no-rebuild", "--banner=XXXBANNERXXX:", "zu_test:bytes", "api"});
  EXPECT_TRUE(ok);
  EXPECT_EQ(out,
            "XXXBANNERXXX:Testing zu_test:bytes\nok  \tbytes\t0.1s\n"
            "XXXBANNERXXX:Testing api\nok  \tapi\t0.1s\n\nALL TESTS PASSED\n");

  // ZUROOT must be the tree the command was run from, not a path fixed when the fixture was
  // written.
  auto env = Zu({"env", "-json"});
  ASSERT_TRUE(env.first);
  auto v = rt::json::Parse(env.second);
  ASSERT_TRUE(v.ok()) << env.second;
  std::string root;
  ASSERT_TRUE(rt::json::Get(*v, "ZUROOT", &root).ok());
  EXPECT_EQ(root, repo_);

  // The template prints the import path of main packages and nothing for the others, so one line
  // comes back.
  EXPECT_EQ(Zu({"list", "-f", "{{if eq .Name \"main\"}}{{.ImportPath}}{{end}}", "zu.example/x/benchmarks/..."}).second,
            "zu/cmd/zu\n");
  EXPECT_EQ(Zu({"list", "-e", "-f", "{{.ImportPath}}", "std"}).second, "zu/bytes\nzu/strings\nzu/cmd/zu\n");
  EXPECT_EQ(Zu({"install", "-race", "std"}), std::make_pair(true, std::string("installed (race): std\n")));
  EXPECT_EQ(Zu({"build", "-a", "-gcflags=-c=8", "std", "cmd"}), std::make_pair(true, std::string("built: std cmd\n")));
  std::string bin = tmp_.path() + "/bench.exe";
  EXPECT_TRUE(Zu({"build", "-o", bin, "zu.example/x/benchmarks/json"}).first);
  EXPECT_TRUE(std::filesystem::exists(bin));
  // An unknown subcommand must fail, or a mistyped command in a build step would pass unnoticed.
  EXPECT_FALSE(Zu({"frobnicate"}).first);
}

TEST_F(FixtureZuTest, FilesMakeTestsFailOrFlakeAndStepsFail) {
  // A line holds a test's name, its seconds and an optional outcome. The file is written straight
  // into the tree, without a commit, because the command runs in that tree.
  ASSERT_TRUE(rt::WriteFile(repo_ + "/fixture/tests", "a 0 fail\nb 0\nc 0 flaky\n").ok());
  auto [ok, out] = Zu({"tool", "dist", "test", "--no-rebuild", "a", "b"});
  EXPECT_FALSE(ok);
  // Test b is missing from the output: without -k the run stops at the first failure. The 0 in the
  // "a" line comes back as "(0s)".
  EXPECT_EQ(out, "##### Testing a\n--- FAIL: a (0s)\nFAIL\n");
  // -k goes on after a failure, and still fails.
  auto keep = Zu({"tool", "dist", "test", "--no-rebuild", "-k", "a", "b"});
  EXPECT_FALSE(keep.first);
  EXPECT_THAT(keep.second, HasSubstr("ok  \tb\t0s\n"));
  // A flaky test fails once per tree, then passes.
  EXPECT_FALSE(Zu({"tool", "dist", "test", "--no-rebuild", "c"}).first);
  EXPECT_TRUE(Zu({"tool", "dist", "test", "--no-rebuild", "c"}).first);

  ASSERT_TRUE(rt::WriteFile(repo_ + "/fixture/install-race", "fail\n").ok());
  EXPECT_FALSE(Zu({"install", "-race", "std"}).first);
  ASSERT_TRUE(rt::WriteFile(repo_ + "/fixture/make", "print slow step\nfail\n").ok());
  // Runs the script directly, because the Make helper asserts success and this run has to fail.
  rt::Command make({repo_ + "/src/make.bash"});
  std::string mout;
  EXPECT_FALSE(make.CombinedOutput(&mout).ok());
  EXPECT_THAT(mout, HasSubstr("slow step\nmake: fixture failure\n"));
}

}  // namespace

// Benchmark enumeration on a made fixture tree: the suite's three parts,
// then one test binary per listed package with tests, "runtime" left out.
TEST_F(RunMakeTest, BenchmarksOfTheSuiteAndOfPackages) {
  PutTree(rev_, "zu");
  buildzu::ZuBuilder zb{.Logger = &sl_, .Rev = {.Name = "linux-amd64", .Rev = rev_}, .Conf = Conf("linux-amd64")};
  rt::StringWriter out;
  auto [remote, err] = zb.RunMake(rt::Background(), *tc_, &out);
  ASSERT_TRUE(err.ok() && remote.ok()) << err << remote << out.str();

  auto suite = buildzu::EnumerateBenchmarks(zb, rt::Background(), *tc_, "", {});
  ASSERT_TRUE(suite.ok()) << suite.status();
  std::vector<std::string> names;
  for (const auto& b : *suite) names.push_back(b.Name());
  // The three patterns split the suite by the letter after "Benchmark": B or F, H or R, and
  // anything else. BenchmarkFoo runs in the first part and no other, so no benchmark runs twice.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "test/bench/zu1/zu1.test -test.bench ^Benchmark[BF] -test.benchmem",
                       "test/bench/zu1/zu1.test -test.bench ^Benchmark[HR] -test.benchmem",
                       "test/bench/zu1/zu1.test -test.bench ^Benchmark[^BFHR] -test.benchmem",
                   }));
  // The suite's binary is built once; a second build finds it and runs nothing.
  for (int i = 0; i < 2; ++i) {
    rt::StringWriter bout;
    auto [r2, e2] = (*suite)[0].build(*tc_, "zu", &bout);
    ASSERT_TRUE(r2.ok() && e2.ok()) << r2 << e2 << bout.str();
  }
  EXPECT_TRUE(std::filesystem::exists(agent_->work() + "/zu/test/bench/zu1/zu1.test"));

  ASSERT_TRUE(toolchainfixture::Commit(repo_, "fixture/packages", "zu/bytes\nruntime\nzu/cmd/zu main\n").ok());
  auto rev2 = toolchainfixture::Commit(repo_, "README", "again\n");
  ASSERT_TRUE(rev2.ok());
  // Unpacks over the tree made above, so the new package list meets the bin/zu that is already
  // there.
  PutTree(*rev2, "zu");
  auto withPkgs = buildzu::EnumerateBenchmarks(zb, rt::Background(), *tc_, "", {"zu/bytes", "runtime", "zu/cmd/zu"});
  ASSERT_TRUE(withPkgs.ok()) << withPkgs.status();
  // The 3 parts of the suite plus zu/bytes and zu/cmd/zu make 5; "runtime" was asked for but adds
  // nothing.
  ASSERT_EQ(withPkgs->size(), 5u);
  // The slashes of the import path become dashes, which gives packages in different directories
  // different file names.
  EXPECT_EQ((*withPkgs)[3].binary, "bench-zu-bytes.exe");
  EXPECT_EQ((*withPkgs)[3].dir, "zu/src/zu/bytes");
  EXPECT_EQ((*withPkgs)[4].binary, "bench-zu-cmd-zu.exe");
  rt::StringWriter pout;
  auto [r3, e3] = (*withPkgs)[3].build(*tc_, "zu", &pout);
  ASSERT_TRUE(r3.ok() && e3.ok()) << r3 << e3 << pout.str();
  // The binary lands at the root of the tree, while dir above names the package's source
  // directory.
  EXPECT_TRUE(std::filesystem::exists(agent_->work() + "/zu/bench-zu-bytes.exe"));
}
