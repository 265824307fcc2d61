// launcho's parts in the test's process: its texts, the logging
// transport's column, the summary, a target's attempts on a fake clock,
// the staging uploads, the GitHub steps against the GitHub stand-in (with
// a corpus that mirrors it) and the security release's source archive.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "cmd/launcho/launcho.h"
#include "cmd/launcho/testing_world.h"
#include "cmd/zubberbot/testing_mirror.h"
#include "corpex/corpus.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "platform/objstore/objstore.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"

namespace launcho {
namespace {

// Each block feeds one text function inputs whose results later become branch names, milestone
// titles, file names or directory names.
TEST(LaunchoTexts, NamesAndVersions) {
  EXPECT_EQ(mdEscape("linux-armv6l"), "linux\\-armv6l");
  EXPECT_EQ(mdEscape("tar.gz"), "tar\\.gz");
  // Each character of the set gets one backslash in front, and the plain x at the end stays as it
  // is. The doubled backslashes in the expected text are C++ escapes for single ones.
  EXPECT_EQ(mdEscape("\\{}`#*+_-().[]!x"), "\\\\\\{\\}\\`\\#\\*\\+\\_\\-\\(\\)\\.\\[\\]\\!x");
  // Only a third component is dropped: zu1.14.3 becomes zu1.14, while zu1.15 has none and comes
  // back unchanged.
  EXPECT_EQ(major("zu1.14.3"), "zu1.14");
  EXPECT_EQ(major("zu1.15"), "zu1.15");
  EXPECT_EQ(nextMilestoneTitle("Zu1.14.3").value_or(""), "Zu1.14.4");
  // Without a patch number the second number is raised, as a whole number and not as a decimal
  // digit: 1.15 gives 1.16 and 1.9 gives 1.10. With one, as in 1.14.3, only the last number moves.
  // A beta title is an error.
  EXPECT_EQ(nextMilestoneTitle("Zu1.15").value_or(""), "Zu1.16");
  EXPECT_EQ(nextMilestoneTitle("Zu1.9").value_or(""), "Zu1.10");
  EXPECT_FALSE(nextMilestoneTitle("Zu1.15beta1").ok());
  // Slashes and ".." would let a version reach outside the directory that is named after it, so
  // each of these has to be refused.
  for (const char* bad : {"zu1.15/../x", "../zu1.15.2", "zu1.15..2", "/zu1.15.2"}) {
    EXPECT_FALSE(checkVersionIsName(bad).ok()) << bad;
  }
  EXPECT_TRUE(checkVersionIsName("zu1.15.2").ok());

  Globals g;
  // An empty error means that setReleaseBranch() must return true and leave Errors empty. In the
  // failing cases the branch is expected to stay empty too, so nothing can go on with a
  // half-chosen one.
  struct Case {
    std::string version;
    bool beta, rc, security;
    std::string branch, error;
  } cases[] = {
      {"zu1.15beta1", true, false, false, "master", ""},
      {"zu1.15rc1", false, true, false, "release-branch.zu1.15", ""},
      {"zu1.15", false, false, false, "release-branch.zu1.15", ""},
      {"zu1.15", false, false, true, "", "zu1.15 is a major version, it cannot be a security release."},
      {"zu1.15.2", false, false, false, "release-branch.zu1.15", ""},
      {"zu1.15.2", false, false, true, "release-branch.zu1.15-security", ""},
      {"zu1.15.2.1", false, false, false, "", "Cannot understand version \"zu1.15.2.1\"."},
  };
  for (const auto& c : cases) {
    rt::StringWriter out;
    g.out = &out;
    Work w(g);
    w.Version = c.version;
    w.BetaRelease = c.beta;
    w.RCRelease = c.rc;
    w.Security = c.security;
    EXPECT_EQ(w.setReleaseBranch(), c.error.empty()) << c.version;
    EXPECT_EQ(w.ReleaseBranch, c.branch) << c.version;
    // Errors is read under releaseMu, here and in the other tests.
    absl::MutexLock l(&w.releaseMu);
    EXPECT_EQ(w.Errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error}) << c.version;
  }
  Work w(g);
  w.Version = "zu1.15.2";
  EXPECT_EQ(w.releaseStatusTitle(), "all: Zu 1.15.2 release status");
  // The order of the outputs counts: for a Windows target the msi is the second one, index 1.
  EXPECT_EQ(w.expectedOutputs("windows-amd64")[1].File, "zu1.15.2.windows-amd64.msi");
  EXPECT_EQ(w.expectedOutputs("src")[0].Suffix, "tar.gz");
}

// The column holds one character per request: + where one starts, | while it is in flight, - where
// it ends, and a blank once it has ended. The test fixes the order of starts and ends so that each
// line's column can be foretold.
TEST(LaunchoTransport, TheActivityColumn) {
  rt::StringWriter lines;
  rt::FakeClock clock;
  // Each request's answer comes once the test lets it.
  std::vector<std::unique_ptr<rt::Event>> answer(4);
  for (auto& e : answer) e = std::make_unique<rt::Event>();
  LoggingTransport t(
      [&](rt::http::Request& r) -> absl::StatusOr<std::unique_ptr<rt::http::Response>> {
        // The number at the end of the path picks the event, so /issues/2 is held until answer[2]
        // is fired. That gives the test control over which request ends when.
        answer[std::stoi(r.url.path.substr(r.url.path.rfind('/') + 1))]->Wait();
        auto resp = std::make_unique<rt::http::Response>();
        resp->status = "200 OK";
        return resp;
      },
      &lines, &clock);
  auto req = [](int n) {
    rt::http::Request r;
    r.url = *rt::http::ParseURL(absl::StrCat("http://h.example/repos/zuorg/zu/issues/", n));
    return r;
  };
  // Three in flight, finished in turn: three blanks stay.
  std::vector<std::thread> ts;
  for (int n = 0; n < 3; ++n) {
    ts.emplace_back([&, n] {
      auto r = req(n);
      (void)t.RoundTrip(r);
    });
    while (t.Active().size() != static_cast<size_t>(n + 1)) std::this_thread::yield();
  }
  for (int n = 0; n < 3; ++n) {
    answer[n]->Fire();
    // Joining before the next event is fired makes sure this request's closing line is written
    // first, which keeps the line order fixed.
    ts[n].join();
  }
  EXPECT_EQ(t.Active(), "   ");
  // A fourth makes four blanks, which go.
  answer[3]->Fire();
  // Its event was fired already, so this call does not block and can run on the test's own thread.
  auto r = req(3);
  ASSERT_TRUE(t.RoundTrip(r).ok());
  EXPECT_EQ(t.Active(), "");
  const std::vector<std::string> got = absl::StrSplit(lines.str(), '\n', absl::SkipEmpty());
  ASSERT_EQ(got.size(), 8u);
  // The third request starts while two are in flight, hence two bars and then the plus.
  EXPECT_TRUE(absl::StrContains(got[2], " ||+ http://h.example/repos/zuorg/zu/issues/2")) << got[2];
  // The first request ends in position 0 while the other two still run. An end line shortens the
  // URL to its last part, and the time is 0.000s because nobody moves the fake clock.
  EXPECT_TRUE(absl::StrContains(got[3], " -|| /0 200 OK (0.000s)")) << got[3];
  // By now positions 0 and 1 are blank, so the minus of request 2 stands behind them. The further
  // blank in front separates the column from what comes before it.
  EXPECT_TRUE(absl::StrContains(got[5], "   - /2 200 OK")) << got[5];
  EXPECT_TRUE(absl::StrContains(got[6], "   + http://h.example/repos/zuorg/zu/issues/3")) << got[6];
}

// Builds one Work whose targets are in different states and compares the Markdown made from it: a
// built target, a failed one, one with only a message and one that has no entry at all.
TEST(LaunchoSummary, ProblemsTableAndLog) {
  rt::StringWriter out;
  Globals g{.dryRun = true, .out = &out};
  Work w(g);
  w.Version = "zu1.15.2";
  w.logLine("first\nsecond");
  // The trailing newlines must vanish from the summary, while the inner line break stays and its
  // second line is indented to remain part of the list item.
  w.logErrorLocking("VERSION is \"zu1.15.2\\n\"; want \"zu1.15.2\".\nline two\n\n");
  {
    // The lock lives in a scope of its own, so it is released before summary() runs. An
    // absl::Mutex cannot be taken a second time by the thread that holds it.
    absl::MutexLock l(&w.releaseMu);
    w.Info.emplace();
    (*w.Info)["src"].Outputs = {{"zu1.15.2.src.tar.gz", "tar.gz", "https://s.example/zu1.15.2/zu1.15.2.src.tar.gz", ""}};
    (*w.Info)["windows-386"].Outputs = {{"zu1.15.2.windows-386.zip", "zip", "", "release windows-386: build failed"},
                                        {"zu1.15.2.windows-386.msi", "msi", "", "release windows-386: build failed"}};
    (*w.Info)["linux-386"].Msg = "PANIC: stopped\n\n    frame\n";
  }
  const std::string s = w.summary();
  // An output with a link becomes a Markdown link labelled with its escaped suffix. linux-386 has
  // a message but no outputs and reads "not built", with the message indented beneath it.
  // linux-armv6l has no entry in Info and reads "not started".
  EXPECT_TRUE(absl::StartsWith(s, "## PROBLEMS WITH RELEASE\n\n  - VERSION is \"zu1.15.2\\n\"; want \"zu1.15.2\".\n    "
                                  "line two\n\n## Latest build: zu1\\.15\\.2\n\n"
                                  "src ([tar\\.gz](https://s.example/zu1.15.2/zu1.15.2.src.tar.gz))\n"
                                  "linux\\-386 not built\n  - PANIC: stopped\n    \n        frame\n"
                                  "linux\\-armv6l not started\n"))
      << s;
  // Outputs that carry an error instead of a link are struck through, on one line per target.
  EXPECT_TRUE(absl::StrContains(s, "\nwindows\\-386 (~~zip~~) (~~msi~~)\n")) << s;
  EXPECT_TRUE(absl::StrContains(s, "\n## Log\n\n    ")) << s;
  // The continuation line of a log entry gets the same four-space indent as its first line, so the
  // whole log stays one Markdown code block.
  EXPECT_TRUE(absl::StrContains(s, " first\n    second\n    \n\n")) << s;
  EXPECT_TRUE(absl::EndsWith(s, "There were problems with the release, see above for details.\n")) << s;
  // Prepare mode has no table.
  w.Prepare = true;
  EXPECT_FALSE(absl::StrContains(w.summary(), "Latest build"));
}

// A Work on a release tool that writes its archives at once
// (launchotest::FakeRelease), its targets' files under a temporary
// directory, uploads to a local store.
class LaunchoBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // The control directory links the test with the fake tool: a file named after a target holds
    // its mode, and the file "runs" collects the command line of each run.
    ctl_ = tmp_.path() + "/ctl";
    ASSERT_TRUE(rt::MkdirAll(ctl_).ok());
    ASSERT_TRUE(launchotest::WriteProgram(tmp_.path() + "/release", launchotest::FakeRelease(ctl_)).ok());
    auto store = platform::objstore::OpenLocal(tmp_.path() + "/store");
    ASSERT_TRUE(store.ok());
    store_ = *store;
    // Globals holds plain pointers to clock_ and out_, so these fields have to outlive each Work
    // made from it.
    g_ = Globals{.lorrinUser = "rel1", .qcs = store_, .clock = &clock_, .out = &out_, .home = tmp_.path()};
    w_ = std::make_unique<Work>(g_);
    w_->Version = "zu1.15.2";
    w_->Dir = tmp_.path() + "/work";
    w_->VersionCommit = "c0ffee";
    w_->ReleaseBinary = tmp_.path() + "/release";
    w_->StagingDir = tmp_.path() + "/staging";
    // releaseDir() is asked for only after Dir and Version are set.
    ASSERT_TRUE(rt::MkdirAll(w_->releaseDir()).ok());
    absl::MutexLock l(&w_->releaseMu);
    // Info is empty until it is emplaced, and Outputs() below dereferences it without a check.
    w_->Info.emplace();
  }
  void Mode(const std::string& target, const std::string& mode) {
    // A failed ASSERT in a helper leaves only the helper, not the test that called it.
    ASSERT_TRUE(rt::WriteFile(ctl_ + "/" + target, mode).ok());
  }
  // Counts the tool's runs for one target from its log. A missing log counts as zero runs.
  int Runs(const std::string& target) {
    int n = 0;
    for (absl::string_view l : absl::StrSplit(rt::ReadFile(ctl_ + "/runs").value_or(""), '\n', absl::SkipEmpty())) {
      // The space after the target ends the match, so a target is not counted for another one that
      // merely begins with its name.
      n += absl::StartsWith(l, "-target " + target + " ");
    }
    return n;
  }
  // buildRelease on a task of its own, the clock moved past each wait.
  void BuildWithWaits(const std::string& target, int waits) {
    // Runs made by earlier builds of the same target are subtracted, so the helper can be used
    // repeatedly in one test.
    const int base = Runs(target);
    std::thread t([&] { w_->buildRelease(target); });
    for (int i = 0; i < waits; ++i) {
      // Time may only be moved once the wait is armed. If it were advanced earlier, the wait would
      // start from the later time and outlast the 60 seconds given here.
      if (!clock_.WaitForPending(1)) {
        // An ASSERT would return with the thread still joinable, and destroying it then ends the
        // process. Recording the failure and breaking out leads to the join instead.
        ADD_FAILURE() << "no wait armed";
        break;
      }
      EXPECT_EQ(Runs(target), base + i + 1) << "no attempt before the wait is over";
      // After 59 seconds the wait must still be pending, and one more second ends it. Together the
      // two steps pin the length at exactly 60 seconds.
      clock_.Advance(absl::Seconds(59));
      EXPECT_EQ(clock_.Pending(), 1u) << "waits 60 s";
      clock_.Advance(absl::Seconds(1));
    }
    // The last attempt begins after the last Advance, so its effects may be checked only once the
    // thread has been joined.
    t.join();
  }
  std::vector<ReleaseOutput> Outputs(const std::string& target) {
    // The copy is made under the lock, so callers can go through it without holding releaseMu.
    // Asking for a target without an entry creates an empty one.
    absl::MutexLock l(&w_->releaseMu);
    return (*w_->Info)[target].Outputs;
  }

  rt::testutil::TempDir tmp_;
  std::string ctl_;
  rt::FakeClock clock_;
  rt::StringWriter out_;
  std::shared_ptr<platform::objstore::Client> store_;
  Globals g_;
  // Declared last and therefore destroyed first, while the clock, writer and store that it works
  // with still exist.
  std::unique_ptr<Work> w_;
};

TEST_F(LaunchoBuild, AFailingTargetIsTriedThreeTimesAndStruckThrough) {
  Mode("linux-386", "nofiles");
  const absl::Time start = clock_.Now();
  // Three attempts have two pauses between them and none after the last: 2 x 60 s gives the 120 s
  // checked below.
  BuildWithWaits("linux-386", 2);
  EXPECT_EQ(Runs("linux-386"), 3);
  EXPECT_GE(clock_.Now() - start, absl::Seconds(120));
  for (const auto& o : Outputs("linux-386")) EXPECT_EQ(o.Error, "release linux-386: build failed");
  const std::string log = w_->logText();
  // <nil> means that the tool reported no error. The attempt fails all the same, because a clean
  // exit without the expected file is not a build.
  EXPECT_TRUE(absl::StrContains(log, "release linux-386:\nerror from cmd/release binary = <nil>")) << log;
  EXPECT_TRUE(absl::StrContains(log, "release linux-386: too many failures\n")) << log;
  EXPECT_TRUE(absl::StrContains(log, "$ " + tmp_.path() + "/release -target linux-386 -user rel1 -version zu1.15.2 "
                                         "-staging_dir " + tmp_.path() + "/staging -rev c0ffee -skip_tests\n"))
      << log;
  std::string table;
  w_->printReleaseTable(table);
  EXPECT_TRUE(absl::StrContains(table, "\nlinux\\-386 (~~tar\\.gz~~)\n")) << table;
  // Nothing was staged.
  auto l = store_->List(rt::Background(), stagingBucket(), {.prefix = "zu1.15.2/", .delimiter = ""});
  // A listing error is accepted as well as an empty list, since nothing has ever been written to
  // this store's bucket.
  EXPECT_TRUE(!l.ok() || l->empty());
}

TEST_F(LaunchoBuild, ABuildCountsOnlyWhenTheToolSucceededAndItsFilesAreWhole) {
  // Files left by a failed run, or a cut-off archive: tried again.
  for (const char* mode : {"exit1", "torn"}) {
    // The previous mode's archive is taken away so that each mode starts without one. Removing a
    // file that does not exist is no error here.
    std::filesystem::remove(w_->releaseDir() + "/zu1.15.2.linux-amd64.tar.gz");
    Mode("linux-amd64", mode);
    BuildWithWaits("linux-amd64", 2);
    for (const auto& o : Outputs("linux-amd64")) EXPECT_EQ(o.Error, "release linux-amd64: build failed") << mode;
  }
  EXPECT_EQ(Runs("linux-amd64"), 6);
  // A torn archive from an earlier run is no "already have": built again.
  Mode("linux-amd64", "ok");
  // The torn archive of the last mode is still in place at this point. The seventh run shows that
  // a file's mere presence does not stop a build.
  w_->buildRelease("linux-amd64");
  EXPECT_EQ(Runs("linux-amd64"), 7);
  EXPECT_TRUE(checkReleaseFile(w_->releaseDir() + "/zu1.15.2.linux-amd64.tar.gz").ok());
  // Whole files are kept.
  w_->buildRelease("linux-amd64");
  // The count stays at seven: the archive is now whole, so the tool is not started again.
  EXPECT_EQ(Runs("linux-amd64"), 7);
  EXPECT_TRUE(absl::StrContains(w_->logText(), "release linux-amd64: already have [zu1.15.2.linux-amd64.tar.gz]; not "
                                               "rebuilding files"));
}

TEST_F(LaunchoBuild, StagingUploadsAndTheirChecksums) {
  // No mode is set for this target, and the fake tool then succeeds at its first run.
  w_->buildRelease("windows-amd64");
  EXPECT_EQ(Runs("windows-amd64"), 1);
  std::vector<std::string> names;
  auto l = store_->List(rt::Background(), stagingBucket(), {.prefix = "zu1.15.2/", .delimiter = ""});
  ASSERT_TRUE(l.ok());
  for (const auto& a : *l) names.push_back(a.name);
  // Each archive is staged with its checksum file beside it, under a prefix that is the version.
  // The comparison also fixes the order of the names and rules out any further object.
  EXPECT_EQ(names, (std::vector<std::string>{"zu1.15.2/zu1.15.2.windows-amd64.msi", "zu1.15.2/zu1.15.2.windows-amd64.msi.sha256",
                                             "zu1.15.2/zu1.15.2.windows-amd64.zip", "zu1.15.2/zu1.15.2.windows-amd64.zip.sha256"}));
  const std::string zip = w_->releaseDir() + "/zu1.15.2.windows-amd64.zip";
  // The digest is worked out here on its own and compared with both the local checksum file and
  // the staged one. Both must hold the bare hex text, without a file name or a newline.
  const std::string sum = rt::FileDigestHex(rt::DigestKind::kSHA256, zip).value_or("");
  EXPECT_EQ(rt::ReadFile(zip + ".sha256").value_or(""), sum);
  auto r = store_->NewReader(rt::Background(), stagingBucket(), "zu1.15.2/zu1.15.2.windows-amd64.zip.sha256");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rt::ReadAll(**r).value_or(""), sum);
  for (const auto& o : Outputs("windows-amd64")) {
    EXPECT_EQ(o.Link, "https://storage.zu.example/zuorg-release-staging/zu1.15.2/" + o.File);
    EXPECT_EQ(o.Error, "");
  }
  // The same bytes are not written again; other bytes are.
  const std::string obj = "zu1.15.2/zu1.15.2.windows-amd64.msi";
  // A write gives an object a new generation, so an unchanged number proves that the second upload
  // was skipped and a changed one that it took place.
  const int64_t gen = store_->Attrs(rt::Background(), stagingBucket(), obj)->generation;
  const std::string msi = w_->releaseDir() + "/zu1.15.2.windows-amd64.msi";
  ASSERT_TRUE(qcsUpload(rt::Background(), *store_, msi, obj).ok());
  EXPECT_EQ(store_->Attrs(rt::Background(), stagingBucket(), obj)->generation, gen);
  ASSERT_TRUE(rt::WriteFile(msi, "another msi").ok());
  ASSERT_TRUE(qcsUpload(rt::Background(), *store_, msi, obj).ok());
  EXPECT_NE(store_->Attrs(rt::Background(), stagingBucket(), obj)->generation, gen);
  // "another msi" is 11 bytes long, which shows that the new content arrived and not just a new
  // generation.
  EXPECT_EQ(store_->Attrs(rt::Background(), stagingBucket(), obj)->size, 11);
  // A local file that does not exist is an error, even though the object it would replace is
  // there.
  EXPECT_FALSE(qcsUpload(rt::Background(), *store_, msi + ".none", obj).ok());

  // Prepare mode builds and uploads nothing.
  w_->Prepare = true;
  w_->buildRelease("src");
  // The tool does run once for src in this mode. What is held back is the upload, checked last.
  EXPECT_EQ(Runs("src"), 1);
  // A line that ends directly after the revision has no -skip_tests behind it. The windows-amd64
  // run above was not in prepare mode, so its line cannot satisfy this.
  EXPECT_TRUE(absl::StrContains(Runs("src") ? rt::ReadFile(ctl_ + "/runs").value_or("") : "", "-rev c0ffee\n"))
      << "tests run in prepare mode (no -skip_tests)";
  EXPECT_FALSE(store_->Attrs(rt::Background(), stagingBucket(), "zu1.15.2/zu1.15.2.src.tar.gz").ok());
}

TEST(LaunchoStaging, TheWritableProbe) {
  rt::testutil::TempDir tmp;
  rt::FakeClock clock(absl::FromUnixNanos(1767225600123456789));
  auto good = platform::objstore::OpenLocal(tmp.path() + "/good");
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(probeStagingBucket(rt::Background(), **good, clock).ok());
  // The probe has to clean up after itself, or each start of launcho would leave an object in the
  // staging bucket.
  auto left = (*good)->List(rt::Background(), stagingBucket(), {.prefix = ".writable/", .delimiter = ""});
  EXPECT_TRUE(!left.ok() || left->empty()) << "the probe object is deleted";
  ASSERT_TRUE(rt::MkdirAll(tmp.path() + "/bad").ok());
  // A plain file stands where the local store needs the bucket's directory, so the write fails
  // without any change to permissions.
  ASSERT_TRUE(rt::WriteFile(tmp.path() + "/bad/" + stagingBucket(), "").ok());
  auto bad = platform::objstore::OpenLocal(tmp.path() + "/bad");
  ASSERT_TRUE(bad.ok());
  absl::Status s = probeStagingBucket(rt::Background(), **bad, clock);
  // Only the prefix is compared, as the rest is the store's own error text.
  EXPECT_TRUE(absl::StartsWith(s.message(), "cannot write to zuorg-release-staging: ")) << s;
}

// The GitHub steps against the stand-in, their corpus mirrored from it.
class LaunchoGitHub : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::github::StandIn::Options o;
    o.fixture.users = {{1, "releaser"}, {3, "gopher"}};
    // The token "tok" acts as the user releaser. Both the mirroring and client_ use it.
    o.fixture.tokens = {{"tok", {"releaser"}}};
    platform::github::Repo repo;
    repo.owner = "zuorg";
    repo.name = "zu";
    repo.labels = {{700, "release-blocker"}};
    // A milestone has an id and a number, and they differ here: number 2 has id 9002. The request
    // bodies checked in the tests carry the number.
    for (const auto& m : launchotest::kMilestones) repo.milestones.push_back({9000 + m.number, m.number, m.title});
    repo.issues = launchotest::Issues();
    // The status issue is a copy of the first issue with its own number, id and title, so it
    // shares everything else with it, including the milestone.
    auto status = repo.issues[0];
    status.number = 20;
    status.id = 50020;
    status.title = "all: Zu 1.15.2 release status";
    repo.issues.push_back(status);
    o.fixture.repos.push_back(repo);
    auto gh = platform::github::StandIn::Start(std::move(o));
    ASSERT_TRUE(gh.ok()) << gh.status();
    gh_ = std::move(*gh);
    ASSERT_TRUE(zubberbot::testutil::Mirror(rt::Background(), gh_->URL(), "tok", {{"zuorg", "zu"}}, corpus_, nullptr).ok());
    client_ = std::make_unique<platform::github::Client>(
        platform::github::Client::Options{.base_url = gh_->URL(), .token = "tok"});
    g_ = Globals{.zuRepo = corpus_.GitHub()->Repo("zuorg", "zu"), .github = client_.get(), .out = &out_};
    ASSERT_NE(g_.zuRepo, nullptr);
  }
  // Returns a pointer to the corpus's own milestone, valid as long as corpus_ is, or null when no
  // title matches. The title must match exactly, including the capital Z.
  const corpex::GitHubMilestone* Milestone(const std::string& title) {
    const corpex::GitHubMilestone* found = nullptr;
    (void)g_.zuRepo->ForeachMilestone([&](const corpex::GitHubMilestone& m) {
      if (m.Title == title) found = &m;
      return absl::OkStatus();
    });
    return found;
  }
  // Leaves BetaRelease and RCRelease unset, so the result is a final release with a milestone of
  // its own and one to move issues to.
  std::unique_ptr<Work> Final(const std::string& version, const std::string& ms, const std::string& next) {
    auto w = std::make_unique<Work>(g_);
    w->Version = version;
    w->Milestone = Milestone(ms);
    w->NextMilestone = Milestone(next);
    return w;
  }

  std::unique_ptr<platform::github::StandIn> gh_;
  corpex::Corpus corpus_;
  std::unique_ptr<platform::github::Client> client_;
  rt::StringWriter out_;
  Globals g_;
};

TEST_F(LaunchoGitHub, TheReleaseStatusIssue) {
  // In the corpus: reused without asking GitHub.
  auto w = Final("zu1.15.2", "Zu1.15.2", "Zu1.15.3");
  // Mirroring in SetUp() already made requests, so the count is compared with this value and not
  // with zero.
  const int before = gh_->Requests();
  w->findOrCreateReleaseIssue();
  EXPECT_EQ(w->ReleaseIssue, 20);
  EXPECT_EQ(gh_->Requests(), before);
  // Made after the corpus's snapshot: found by the listing of its milestone.
  auto made = client_->CreateIssue(rt::Background(), "zuorg", "zu",
                                   {.title = "all: Zu 1.16.2 release status", .body = "", .labels = {}, .milestone = 5});
  ASSERT_TRUE(made.ok());
  auto w2 = Final("zu1.16.2", "Zu1.16.2", "Zu1.15.3");
  // The corpus does not know this issue, yet its number comes back and no second one is made. The
  // body "b" differs from the existing one, so the title decides.
  EXPECT_EQ(w2->createGitHubIssue("all: Zu 1.16.2 release status", "b").value_or(0), made->first.Number);
  // New: a final release's in its milestone, a beta's in none.
  auto w3 = Final("zu1.15.3", "Zu1.15.3", "Zu1.15.2");
  w3->findOrCreateReleaseIssue();
  Work beta(g_);
  beta.Version = "zu1.16beta1";
  beta.BetaRelease = true;
  beta.findOrCreateReleaseIssue();
  EXPECT_NE(beta.ReleaseIssue, 0);
  const auto writes = gh_->Writes();
  // The first write is the test's own CreateIssue, then come those of w3 and the beta. The call on
  // w2 must have added none.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1], "POST /repos/zuorg/zu/issues {\"title\":\"all: Zu 1.15.3 release status\",\"body\":\"Issue tracking "
                       "the zu1.15.3 release by launcho.\",\"labels\":[],\"milestone\":2}");
  // The beta's request leaves out the milestone key altogether, where the final release above
  // sends its milestone's number, 2.
  EXPECT_EQ(writes[2], "POST /repos/zuorg/zu/issues {\"title\":\"all: Zu 1.16beta1 release status\",\"body\":\"Issue "
                       "tracking the zu1.16beta1 release by launcho.\",\"labels\":[]}");
  EXPECT_TRUE(absl::StrContains(w3->logText(), absl::StrCat("Release status issue: https://zu.example/issue/",
                                                            w3->ReleaseIssue)));
  // A security release has none; a dry run only names it.
  auto sec = Final("zu1.15.2", "Zu1.15.2", "Zu1.15.3");
  sec->Security = true;
  // The corpus does hold a status issue for this version, #20, and a security release must still
  // not take it up.
  sec->findOrCreateReleaseIssue();
  EXPECT_EQ(sec->ReleaseIssue, 0);
  // A copy is changed, so the fixture's Globals stay able to write.
  Globals dry = g_;
  dry.dryRun = true;
  Work d(dry);
  d.Version = "zu1.16beta2";
  d.BetaRelease = true;
  d.findOrCreateReleaseIssue();
  EXPECT_EQ(d.ReleaseIssue, 0);
  EXPECT_EQ(d.createGitHubIssue("t", "b").status().message(), "attempted write operation in dry-run mode");
  EXPECT_EQ(postGithubComment(dry, 20, "x").message(), "attemted write operation in dry-run mode");
  // Still the three writes from before: neither the security release nor the dry run reached
  // GitHub with one.
  EXPECT_EQ(gh_->Writes().size(), 3u);
}

TEST_F(LaunchoGitHub, BlockersMovesAndTheMilestoneClosed) {
  // A blocker counts only while its issue is open. This milestone has an open one, #13, and that
  // becomes an error of the Work.
  auto blocked = Final("zu1.16.1", "Zu1.16.1", "Zu1.16.2");
  blocked->checkReleaseBlockers();
  auto free = Final("zu1.15.2", "Zu1.15.2", "Zu1.15.3");
  free->checkReleaseBlockers();  // its blocker #14 is closed
  {
    absl::MutexLock l(&blocked->releaseMu);
    EXPECT_EQ(blocked->Errors, std::vector<std::string>{"open issue #13 is tagged release-blocker"});
  }
  EXPECT_FALSE(free->hasErrors());

  // A release moves the open issues (not the status issue) and closes the milestone.
  free->pushIssues();
  free->closeMilestone();
  EXPECT_FALSE(free->hasErrors());
  // Issue 10 goes to milestone 2, and milestone 1 is closed after that. Work free never looked up
  // its status issue, and #20 is still absent from the list.
  EXPECT_EQ(gh_->Writes(), (std::vector<std::string>{"PATCH /repos/zuorg/zu/issues/10 {\"milestone\":2}",
                                                     "PATCH /repos/zuorg/zu/milestones/1 {\"state\":\"closed\"}"}));
  // A security release moves the closed ones too.
  auto sec = Final("zu1.15.2", "Zu1.15.2", "Zu1.15.3");
  sec->Security = true;
  sec->pushIssues();
  const auto w = gh_->Writes();
  // The first two entries are the writes of the ordinary release above, so the comparison starts
  // behind them.
  EXPECT_EQ(std::vector<std::string>(w.begin() + 2, w.end()),
            (std::vector<std::string>{"PATCH /repos/zuorg/zu/issues/11 {\"milestone\":2}",
                                      "PATCH /repos/zuorg/zu/issues/14 {\"milestone\":2}"}));
  // A failed move stops the walk and is an error.
  gh_->FailNext("PATCH", "/repos/zuorg/zu/issues/10", 500);
  auto again = Final("zu1.15.2", "Zu1.15.2", "Zu1.15.3");
  again->pushIssues();
  absl::MutexLock l(&again->releaseMu);
  // One error and no more shows that the walk ended at the first issue it could not move. The size
  // is asserted because the next line reads element 0.
  ASSERT_EQ(again->Errors.size(), 1u);
  EXPECT_TRUE(absl::StartsWith(again->Errors[0], "error moving issues to the next minor release: #10: ")) << again->Errors[0];
}

// The archive is judged by what it holds, not by its name: each case puts different bytes at the
// same path and runs the check again.
TEST(LaunchoSecurity, TheSourceArchiveMustHoldTheCommitsTree) {
  rt::testutil::TempDir tmp;
  rt::StringWriter out;
  Globals g{.out = &out};
  Work w(g);
  w.Dir = tmp.path();
  const std::string repo = tmp.path() + "/gitwork";
  auto first = toolchainfixture::MakeRepo(repo);
  ASSERT_TRUE(first.ok()) << first.status();
  // The second commit changes VERSION, which makes that file the difference between the two trees.
  auto second = toolchainfixture::Commit(repo, "VERSION", "zu1.15.2");
  ASSERT_TRUE(second.ok());
  w.VersionCommit = *second;
  // The check looks in the work directory for an archive named after the full commit.
  const std::string archive = tmp.path() + "/" + *second + ".tar.gz";
  // Turns the Abort that a failed check throws into its text, so an empty string means that the
  // check passed.
  auto check = [&]() -> std::string {
    try {
      w.checkSecurityArchive();
      return "";
    } catch (const Abort& a) {
      return a.value;
    }
  };
  // The commit's archive passes; another commit's, a cut-off one or none do not.
  ASSERT_TRUE(launchotest::Git(repo, {"archive", "--format=tar.gz", "-o", archive, *second}).ok());
  EXPECT_EQ(check(), "");
  // The first commit's tree under the second commit's name. Only a comparison of the contents can
  // tell them apart, and it must name VERSION.
  ASSERT_TRUE(launchotest::Git(repo, {"archive", "--format=tar.gz", "-o", archive, *first}).ok());
  EXPECT_TRUE(absl::StrContains(check(), "does not hold the tree of " + *second + " (first difference: VERSION)"))
      << check();
  // The right archive is written again before it is cut, so the failure that follows can only come
  // from the missing half.
  ASSERT_TRUE(launchotest::Git(repo, {"archive", "--format=tar.gz", "-o", archive, *second}).ok());
  std::filesystem::resize_file(archive, std::filesystem::file_size(archive) / 2);
  EXPECT_TRUE(absl::StartsWith(check(), "security source archive " + archive + ": ")) << check();
  std::filesystem::remove(archive);
  EXPECT_NE(check(), "");
}

}  // namespace
}  // namespace launcho
