#include "cmd/coordinator/build.h"

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/sched.h"
#include "cmd/coordinator/buildtable.h"
#include "cmd/coordinator/subrepo.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/pool.h"
#include "internal/coordinator/pool/testing_pool.h"
#include "platform/docdb/docdb.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "repos/repos.h"
#include "runtime/process.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/clock.h"
#include "runtime/net/testing_certs.h"
#include "runtime/testing_file.h"
#include "runtime/testing_tempdir.h"
#include "internal/runtally/runtally.h"
#include "settings/settings.h"
#include "taskling/client.h"
#include "taskling/testing_server.h"
#include "testdata/toolchain/fixture.h"

namespace coordinator {
namespace {

// SetHelpers registers this name in the dashboard's builder table and TearDown erases it, so the
// entry does not leak into tests that use the table's own builders.
constexpr char kBuilder[] = "linux-amd64-fixture";

// One call of the recordResult service, kept with the outcome and log text it was given.
struct Result {
  bool ok;
  std::string log;
};

// A post-submit farm on loopback: the fixture toolchain behind a
// review-server stand-in, an object store with its public HTTPS host, a
// scheduler over real local agents, and the builder kBuilder.
class BuildTest : public ::testing::Test {
 protected:
  // The order matters: the store exists before the handler that serves it, the server has its
  // address before the override publishes it, and host_ is set before SetHelpers copies it into
  // the builder's configuration.
  void SetUp() override {
    { absl::Status fs = fixture_.Start(); ASSERT_TRUE(fs.ok()) << fs; }
    // One authority for the whole program: the process keeps the first
    // trust file it reads. Agents started from here on trust it too.
    static rt::tls::testing::TestPKI* pki = [] {
      // The static initializer runs once per process, so a failed Init is not retried and later
      // tests in the same process skip as well. The object is never deleted, which keeps ca.pem on
      // disk for as long as SSL_CERT_FILE points at it.
      auto* p = new rt::tls::testing::TestPKI;
      if (!p->Init()) return static_cast<rt::tls::testing::TestPKI*>(nullptr);
      setenv("SSL_CERT_FILE", (p->dir + "/ca.pem").c_str(), 1);
      return p;
    }();
    if (!pki) GTEST_SKIP() << "openssl tool missing";
    auto cfg = std::make_shared<rt::tls::Config>();
    // The certificate covers both spellings of loopback, so a client that checks the host name
    // accepts the public server under either.
    cfg->certificates.push_back(pki->Issue("store", {"DNS:localhost", "IP:127.0.0.1"}));
    auto st = platform::objstore::OpenLocal(tmp_.path() + "/store");
    ASSERT_TRUE(st.ok()) << st.status();
    store_ = *st;
    public_ = std::make_unique<taskling::testing::TestServer>(platform::objstore::PublicHandler(store_), cfg);
    // Log URLs are built from this setting; pointing it at the test server lets BuildLogBlob fetch
    // the very URL it was handed.
    store_host_.emplace("buildenv.objstore_public_host", public_->addr());
    env_.SnapBucket = "snaps";
    env_.LogBucket = "logs";
    shared_.buildEnv = &env_;
    shared_.storageClient = store_;

    host_ = std::make_shared<dashboard::HostConfig>(dashboard::HostConfig{.HostType = "host-fixture", .VMImage = "fixture-image"});
    Scheduler::Options o;
    // Whatever host type is asked for, the answer is host_, and every host draws from the one
    // pool_. Main machine, helper and cross-compile machine therefore share one list of clients,
    // numbered in the order they were handed out.
    o.lookupHost = [this](const std::string&) { return host_.get(); };
    o.poolFor = [this](const dashboard::HostConfig&) { return &pool_; };
    sched_ = std::make_unique<Scheduler>(o);
    runner_.sched = sched_.get();
    runner_.status = &table_;
    runner_.shared = &shared_;
    runner_.processID = "P0123abcde";
    // Every test starts with the builder registered without helpers or required commits; a test
    // that needs more calls SetHelpers again before NewBuild.
    SetHelpers(0);
    buildServices().idlePause = absl::Milliseconds(20);
    // No warehouse here: every test weighs 3 s unless a test says otherwise.
    buildServices().queryTestStats = [](const rt::Context&) -> absl::StatusOr<runtally::TestStats> {
      return absl::UnavailableError("no test statistics");
    };
    // RequiredCommitCheckRounds goes through repeated failures, so the pause between tries adds
    // directly to its running time.
    buildServices().depRetryPause = absl::Milliseconds(1);
    // The result is kept before postErr_ is returned, so a post that is made to fail still shows
    // up in Results().
    buildServices().recordResult = [this](const buildzu::BuilderRev&, bool ok, const std::string& log,
                                          absl::Duration) {
      absl::MutexLock l(&mu_);
      results_.push_back({ok, log});
      return postErr_;
    };
  }
  // GoogleTest calls this even when SetUp skipped or failed part way, so each step has to work on
  // a half-built fixture: erasing an absent key and resetting an empty pointer do nothing. The
  // scheduler goes while host_ and pool_, which its callbacks point to, are still alive.
  void TearDown() override {
    dashboard::Builders().erase(kBuilder);
    pool_.Unhold();
    sched_.reset();
    store_host_.reset();
  }
  // The coordinator's side of the builds here.
  BuildServices& buildServices() { return runner_.services; }
  std::function<absl::StatusOr<std::string>(const std::string&)>& repoHeadSource() {
    return runner_.services.repoHead;
  }

  // Puts a fresh configuration in place of the whole entry, so changes a test made to the earlier
  // one, such as RunBench or cross-compiling, are lost. Call it first and adjust a copy of the
  // entry afterwards.
  void SetHelpers(int n, std::vector<std::string> deps = {}) {
    auto c = std::make_shared<dashboard::BuildConfig>(dashboard::BuildConfig{
        .Name = kBuilder, .HostType = "host-fixture", .InstallRacePackages = std::vector<std::string>{}});
    c->ZuDeps = std::move(deps);
    c->numTestHelpers = n;
    c->testHostConf = host_;
    dashboard::Builders()[kBuilder] = c;
  }

  // A refused build marks the test failed but does not stop it, and the caller gets null.
  std::shared_ptr<buildStatus> NewBuild(const std::string& rev, rt::Clock* clock = nullptr) {
    auto bs = newBuild(runner_, {kBuilder, rev}, nullptr, clock);
    EXPECT_TRUE(bs.ok()) << bs.status();
    return bs.ok() ? *bs : nullptr;
  }
  // Each call adds a revision to the toolchain repository and returns its hash, or an empty string
  // after marking the test failed. A new revision has a snapshot name of its own, so the build of
  // it cannot start from an earlier snapshot.
  std::string Commit(const std::string& file, const std::string& content) {
    auto r = toolchainfixture::Commit(fixture_.repo, file, content);
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? *r : "";
  }
  // The object name depends on builder and revision only: revision abc is looked up as
  // zu/linux-amd64-fixture/abc.tar.gz. Changing the number of helpers therefore does not change
  // which snapshot is found.
  bool SnapshotStored(const std::string& rev) {
    return store_->Attrs(rt::Background(), "snaps", absl::StrCat("zu/", kBuilder, "/", rev, ".tar.gz")).ok();
  }
  // Takes bs.mu, which is not reentrant, so it must not be called with that mutex held. The prefix
  // is matched against the event name alone; the text is appended after a space, so event "done"
  // with text "all tests passed" comes out as "done all tests passed".
  static std::vector<std::string> Events(buildStatus& bs, const std::string& prefix = "") {
    absl::MutexLock l(&bs.mu);
    std::vector<std::string> out;
    for (const auto& e : bs.events)
      if (absl::StartsWith(e.evt, prefix)) out.push_back(e.evt + (e.text.empty() ? "" : " " + e.text));
    return out;
  }
  static bool Has(buildStatus& bs, const std::string& evt) { return bs.hasEvent(evt); }
  // Returns a copy, so callers can index it without holding mu_.
  std::vector<Result> Results() {
    absl::MutexLock l(&mu_);
    return results_;
  }

  toolchainfixture::Served fixture_;
  rt::testutil::TempDir tmp_;
  pool::SharedState shared_;
  StatusTable table_;
  BuildRunner runner_;
  std::shared_ptr<platform::objstore::Client> store_;
  std::unique_ptr<taskling::testing::TestServer> public_;
  // Optional because the override can only be made once the server has an address, and has to be
  // undone at the end of each test.
  std::optional<settings::ScopedOverride> store_host_;
  buildenv::Environment env_;
  std::shared_ptr<dashboard::HostConfig> host_;
  pool::testing::AgentPool pool_;
  // Declared after host_ and pool_, because its callbacks hand out pointers to both.
  std::unique_ptr<Scheduler> sched_;
  absl::Mutex mu_;
  std::vector<Result> results_ ABSL_GUARDED_BY(mu_);
  // What recordResult answers, OK by default. It has no guard of its own, so set it before the
  // build starts.
  absl::Status postErr_;
};

TEST_F(BuildTest, MakesStoresSnapshotTestsAndASecondBuildSkipsMake) {
  SetHelpers(1);
  auto bs = NewBuild(fixture_.rev);
  ASSERT_NE(bs, nullptr);
  ASSERT_TRUE(runBuild(*bs).ok()) << bs->logs();
  std::string log = bs->logs();
  EXPECT_TRUE(absl::StrContains(log, "Building Zu toolchain1")) << log;
  EXPECT_TRUE(absl::StrContains(log, "##### Testing zu_test:bytes")) << log;
  EXPECT_TRUE(absl::StrContains(log, "##### Testing api")) << log;
  // The tests run together in one command get their headings too.
  EXPECT_TRUE(absl::StrContains(log, "##### Testing zu_test:cmd/zu")) << log;
  // The marker line that separates tests in the raw output has to be turned into a heading, not
  // copied into the log.
  EXPECT_FALSE(absl::StrContains(log, "XXXBANNERXXX")) << log;
  EXPECT_TRUE(absl::EndsWith(log, "\nAll tests passed.\n")) << log;
  // Output comes in list order whichever machine ran a test.
  EXPECT_LT(log.find("Testing zu_test:bytes"), log.find("Testing zu_test:cmd/zu"));
  EXPECT_LT(log.find("Testing zu_test:cmd/zu"), log.find("Testing api"));
  EXPECT_TRUE(SnapshotStored(fixture_.rev));
  EXPECT_TRUE(Has(*bs, "test_helper_set_up")) << absl::StrJoin(Events(*bs), "\n");
  // Comparing the whole list also proves that the build ended exactly once.
  EXPECT_EQ(Events(*bs, "done"), std::vector<std::string>{"done all tests passed"});
  // Four is the fixture's three package tests plus api.
  EXPECT_EQ(Events(*bs, "starting_tests"), std::vector<std::string>{"starting_tests 4 tests"});
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_TRUE(Results()[0].ok);

  // The same revision again: from the snapshot, no make, no new upload.
  auto attrs = store_->Attrs(rt::Background(), "snaps", bs->SnapshotObjectName());
  ASSERT_TRUE(attrs.ok());
  // The second build differs in its helper count, which is no part of the snapshot's name, so it
  // still finds the first build's object.
  SetHelpers(0);
  auto again = NewBuild(fixture_.rev);
  ASSERT_TRUE(runBuild(*again).ok()) << again->logs();
  EXPECT_FALSE(absl::StrContains(again->logs(), "Building Zu toolchain1")) << again->logs();
  EXPECT_TRUE(Has(*again, "write_snapshot_tar"));
  EXPECT_FALSE(Has(*again, "write_snapshot_to_qcs"));
  // The generation changes when an object is written again, so an equal number shows that the
  // store kept the first upload, beyond what the missing event says.
  EXPECT_EQ(store_->Attrs(rt::Background(), "snaps", bs->SnapshotObjectName())->generation, attrs->generation);
}

// Each case steers one file of the fixture toolchain, and its commit gives the build a revision
// that no earlier case has stored a snapshot for.
TEST_F(BuildTest, FailuresEndAsTheirKind) {
  struct Case {
    std::string what, file, content;
    std::string wantErr;  // in the returned error
    std::string wantLog;  // in the build's log
  } cases[] = {
      {"failing test", "fixture/tests", "zu_test:bytes 0.1\napi 0.1 fail\n",
       "tests failed: dist test failed: api:", "Testing api"},
      {"failing make", "fixture/make", "fail\n", "build failed: make script failed:", "make: fixture failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string rev = Commit(c.file, c.content);
    auto bs = NewBuild(rev);
    absl::Status err = runBuild(*bs);
    EXPECT_TRUE(absl::StrContains(err.message(), c.wantErr)) << err;
    EXPECT_TRUE(absl::StrContains(bs->logs(), c.wantLog)) << bs->logs();
    // A toolchain failure is a result, not a communication error.
    EXPECT_EQ(Events(*bs, "done"), std::vector<std::string>{"done with test failures"});
    // Results pile up over the loop, so the last entry is the one this case added.
    auto res = Results();
    ASSERT_FALSE(res.empty());
    EXPECT_FALSE(res.back().ok);
    // Only the make case is held to this: without a finished make there is nothing to store. A
    // build that fails later, in its tests, may have left a snapshot.
    EXPECT_FALSE(SnapshotStored(rev) && c.what == "failing make");
    // Puts the steering file back to a passing state. A make left failing would stop any case
    // added after it before its tests began.
    Commit(c.file, c.what == "failing make" ? "" : "zu_test:bytes 0.1\n");
  }
}

// A cross-compiling make that fails is the revision's failed result, so
// the revision is not built again on every pass.
TEST_F(BuildTest, FailedCrossCompileReportsAResult) {
  // The registered configuration is copied and the copy registered, so whoever shares the old
  // object sees no change.
  auto c = std::make_shared<dashboard::BuildConfig>(*dashboard::Builders().at(kBuilder));
  auto cc = std::make_shared<dashboard::CrossCompileConfig>();
  cc->CompileHostType = "host-fixture";
  cc->AlwaysCrossCompile = true;
  c->CrossCompileConfig = cc;
  dashboard::Builders()[kBuilder] = c;
  std::string rev = Commit("fixture/make", "fail\n");
  auto bs = NewBuild(rev);
  absl::Status err = runBuild(*bs);
  EXPECT_TRUE(absl::StartsWith(err.message(), "remote error: ")) << err;
  EXPECT_TRUE(Has(*bs, "make_cross_compile_kube"));
  EXPECT_FALSE(Has(*bs, "using_taskling"));  // the build's own machine is never asked for
  auto res = Results();
  // One result, carrying the output of make, so the cause of the failure can be read from the
  // result itself.
  ASSERT_EQ(res.size(), 1u);
  EXPECT_FALSE(res[0].ok);
  EXPECT_TRUE(absl::StrContains(res[0].log, "make: fixture failure")) << res[0].log;
}

// A test that runs over its limit fails the build as a test failure naming
// it; the machine is not taken for lost.
TEST_F(BuildTest, HangingTestFailsWithItsName) {
  // Only this clock moves the build towards the limit, so twenty minutes pass without waiting for
  // them. It is declared before the build and the thread that use it, and so outlives both.
  rt::FakeClock clock;
  std::string rev = Commit("fixture/tests", "api 600\nzu_test:bytes 0.1\n");
  auto bs = NewBuild(rev, &clock);
  absl::Status err;
  // The build needs a thread of its own because this one has to watch it and move the clock. err
  // belongs to that thread until the join and is read only afterwards.
  std::thread t([&] { err = runBuild(*bs); });
  {
    absl::MutexLock l(&bs->mu);
    // AwaitWithTimeout evaluates this with bs->mu held, so it reads the events directly; calling
    // Events here would lock the same mutex twice. It is evaluated again when another thread
    // releases the mutex, for instance after adding an event.
    auto running = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(bs->mu) {
      for (const auto& e : bs->events)
        if (e.evt == "run_test:api") return true;
      return false;
    };
    ASSERT_TRUE(bs->mu.AwaitWithTimeout(absl::Condition(&running), absl::Seconds(60)));
  }
  // The limit passes once the test's output streams, as a hanging test's
  // does: the fixture marks the test running after its heading.
  ASSERT_EQ(pool_.Clients().size(), 1u);
  // With no helpers the single client is the build's own machine, so its work directory is where
  // the fixture leaves the marker file.
  auto wd = pool_.Clients()[0]->WorkDir(rt::Background());
  ASSERT_TRUE(wd.ok()) << wd.status();
  const std::string running = *wd + "/zu/.running-api";
  ASSERT_TRUE(rt::testutil::WaitForFile(running, absl::Seconds(60))) << "api did not start";
  // One minute past the 20m limit that the expected message names.
  clock.Advance(absl::Minutes(21));
  t.join();
  EXPECT_TRUE(absl::StrContains(err.message(), "dist test failed: api: Test \"api\" ran over 20m limit")) << err;
  // Running over the limit must be told apart from losing the machine, which would be reported as
  // an infrastructure problem and not as api's failure.
  EXPECT_FALSE(Has(*bs, "main_taskling_broken"));
  EXPECT_EQ(Events(*bs, "done"), std::vector<std::string>{"done with test failures"});
}

// A helper that dies in the middle of a test: the test moves to the main
// machine and the build passes.
TEST_F(BuildTest, KilledHelpersTestsMoveToTheMainMachine) {
  SetHelpers(1);
  // By their histories api is the longest test, so it is the helper's
  // first; the main machine takes the package tests in order, and is busy
  // with them until the helper is ready.
  buildServices().testDuration = [](const std::string&, const std::string& test) {
    return test == "api" ? absl::Seconds(10) : absl::Seconds(1);
  };
  // The weights given by testDuration decide which machine takes api, while the numbers in this
  // file decide how long each test really runs. Both are needed to have api still running on the
  // helper when the agent is killed.
  std::string rev = Commit("fixture/tests", "zu_test:bytes 6\napi 4\n");
  auto bs = NewBuild(rev);
  absl::Status err;
  std::thread t([&] { err = runBuild(*bs); });
  {
    absl::MutexLock l(&bs->mu);
    // The helper has to be set up before the client list is read, or the list would hold the main
    // machine alone.
    auto running = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(bs->mu) {
      int n = 0;
      for (const auto& e : bs->events) n += e.evt == "test_helper_set_up";
      return n > 0;
    };
    ASSERT_TRUE(bs->mu.AwaitWithTimeout(absl::Condition(&running), absl::Seconds(60)));
  }
  // The helper is the second machine handed out.
  auto clients = pool_.Clients();
  ASSERT_EQ(clients.size(), 2u);
  {
    absl::MutexLock l(&bs->mu);
    // Both the test and the machine name must match. Had api started on the main machine, killing
    // the helper would not interrupt it and the test would prove nothing.
    auto onHelper = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(bs->mu) {
      for (const auto& e : bs->events)
        if (e.evt == "run_test:api" && e.text == clients[1]->Name()) return true;
      return false;
    };
    ASSERT_TRUE(bs->mu.AwaitWithTimeout(absl::Condition(&onHelper), absl::Seconds(30)))
        << "api did not start on the helper";
  }
  // Index 1 is the helper, the same position as in clients. The kill has to follow the wait above,
  // so that it lands while api is running.
  pool_.KillAgent(1);
  t.join();
  EXPECT_TRUE(err.ok()) << err << bs->logs();
  // A passing build alone could mean that the kill came too late to matter; this event shows that
  // the loss was noticed.
  EXPECT_TRUE(Has(*bs, "test_helper_is_broken")) << absl::StrJoin(Events(*bs), "\n");
  EXPECT_TRUE(absl::StrContains(bs->logs(), "Testing api"));
}

TEST_F(BuildTest, StartSkipsABuildMissingARequiredCommit) {
  SetHelpers(0, {"dep1", "dep2"});
  std::vector<std::string> asked;
  // The callback answers through two flags besides its status: whether the commit is an ancestor,
  // and whether that is not yet known. Here dep1 is present and dep2 is not, both with certainty.
  buildServices().hasAncestor = [&](const rt::Context&, const std::string&, const std::string& anc, bool* has,
                                    bool* unknown) {
    asked.push_back(anc);
    *has = anc == "dep1";
    *unknown = false;
    return absl::OkStatus();
  };
  auto bs = NewBuild(fixture_.rev);
  absl::Notification finished;
  // startBuild returns while the build goes on, so the test waits for its callback. The
  // notification also orders the accesses: asked is filled during the build and read here only
  // after the callback has fired.
  startBuild(bs, [&] { finished.Notify(); });
  ASSERT_TRUE(finished.WaitForNotificationWithTimeout(absl::Seconds(30)));
  {
    absl::MutexLock l(&bs->mu);
    // A skipped build counts as succeeded, although it ran no test, logged no "done" event and
    // reported no result.
    EXPECT_TRUE(bs->succeeded);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"dep1", "dep2"}));
  EXPECT_TRUE(Has(*bs, "skipped_build_missing_dep"));
  EXPECT_FALSE(Has(*bs, "done"));
  EXPECT_TRUE(Results().empty());
  EXPECT_TRUE(absl::StrContains(bs->logs(), "skipping build; commit " + fixture_.rev + " lacks ancestor dep2"));
  // Discovery is told not to start it again.
  EXPECT_TRUE(bs->runner->status->wasSkipped(*bs));
  // Skipped and building are separate states in the table, and the build must have left the second
  // by the time the callback fires.
  EXPECT_FALSE(bs->runner->status->isBuilding(*bs));
}

TEST_F(BuildTest, RequiredCommitCheckRounds) {
  SetHelpers(0, {"dep"});
  // The second case holds a fourth answer, "yes", that must never be asked for: three errors end
  // the check. The third case shows that "unknown" is not counted like an error, since three of
  // them still lead to a fourth call, whose error then ends the check.
  struct Case {
    std::string what;
    std::vector<std::string> answers;  // "err", "unknown", "yes", "no"
    bool wantOK, wantHas;
    int wantCalls;
  } cases[] = {
      {"fails twice then answers", {"err", "err", "yes"}, true, true, 3},
      {"fails three times", {"err", "err", "err", "yes"}, false, false, 3},
      {"unknown three times then fails", {"unknown", "unknown", "unknown", "err"}, false, false, 4},
      {"not an ancestor", {"no"}, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    buildServices().hasAncestor = [&](const rt::Context&, const std::string&, const std::string&, bool* has,
                                      bool* unknown) {
      // Calls beyond the list repeat its last answer, so one call too many shows up as a wrong
      // count and not as a read past the end. The increment happens here, so the error text below
      // numbers calls from one.
      const std::string& a = c.answers[std::min<size_t>(calls++, c.answers.size() - 1)];
      *has = a == "yes";
      *unknown = a == "unknown";
      return a == "err" ? absl::UnavailableError(absl::StrCat("corpus down ", calls)) : absl::OkStatus();
    };
    auto bs = NewBuild(fixture_.rev);
    // Called directly on a build that is never started, so the rounds are tested without a
    // machine.
    auto r = checkDep(*bs, rt::Background(), "dep");
    EXPECT_EQ(r.ok(), c.wantOK) << r.status();
    // The value may be read only when the status is OK; dereferencing a failed StatusOr stops the
    // process.
    if (r.ok()) { EXPECT_EQ(*r, c.wantHas); }
    EXPECT_EQ(calls, c.wantCalls);
  }
}

// A passed build whose result post failed is stored as passed; its Build
// record and Span rows are in the document store.
TEST_F(BuildTest, PassedBuildWhosePostFailedStaysPassed) {
  auto db = platform::docdb::OpenLocal(tmp_.path() + "/docdb.sqlite", "coord-test");
  ASSERT_TRUE(db.ok()) << db.status();
  // The store has to be in shared_ before the build starts, because the Build record and the spans
  // are written as it goes. Ownership moves out of db, which is not used after this.
  shared_.dsClient = std::shared_ptr<platform::docdb::Client>(std::move(*db));
  postErr_ = absl::UnavailableError("dashboard down");
  auto bs = NewBuild(fixture_.rev);
  absl::Notification finished;
  startBuild(bs, [&] { finished.Notify(); });
  // This build goes through make and all its tests, hence a longer limit than for the skipped
  // build above.
  ASSERT_TRUE(finished.WaitForNotificationWithTimeout(absl::Seconds(120)));
  EXPECT_FALSE(table_.isBuilding(*bs));
  {
    absl::MutexLock l(&bs->mu);
    EXPECT_TRUE(bs->succeeded);
  }
  auto spans = shared_.dsClient->GetAll(rt::Background(), platform::docdb::Query("Span"));
  ASSERT_TRUE(spans.ok()) << spans.status();
  std::vector<std::string> names;
  for (const auto& e : *spans) {
    types::SpanRecord r;
    ASSERT_TRUE(types::FromEntity(e, &r).ok());
    names.push_back(r.Event);
  }
  auto builds = shared_.dsClient->GetAll(rt::Background(), platform::docdb::Query("Build"));
  ASSERT_TRUE(builds.ok());
  // The build must leave a single Build entity in the store, holding its final state.
  ASSERT_EQ(builds->size(), 1u);
  types::BuildRecord br;
  ASSERT_TRUE(types::FromEntity((*builds)[0], &br).ok());
  // The outcome is the build's own; the failed post to the dashboard must not turn it into a
  // failure.
  EXPECT_EQ(br.Result, "ok");
  // The stored record names the coordinator process that ran the build.
  EXPECT_EQ(br.ProcessID, "P0123abcde");
  EXPECT_EQ(br.ContainerHost, "");  // a VM host type
  EXPECT_FALSE(br.IsSlowBot);
  // A build writes other spans too, so the test looks for one that covers the work and one for
  // getting the machine, and does not compare the whole list.
  EXPECT_NE(std::find(names.begin(), names.end(), "make_and_test"), names.end()) << absl::StrJoin(names, " ");
  EXPECT_NE(std::find(names.begin(), names.end(), "get_taskling"), names.end());
}

// A sub-repository repository served beside the toolchain; its files
// steer the fixture's zu command (README of the fixture toolchain).
std::string MakeSubrepo(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, content] : files) {
    // Names may be nested, as in vendor/b/zu.mod, so the parent directories have to exist before
    // the file is written.
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    EXPECT_TRUE(rt::WriteFile(dir + "/" + name, content, 0644).ok());
  }
  // The branch is named outright, so the repository does not depend on the default branch in the
  // local git configuration.
  rt::Command init({"git", "-C", dir, "init", "-q", "-b", "master"});
  EXPECT_TRUE(init.Run().ok());
  auto rev = toolchainfixture::Commit(dir, "README", "sub-repository\n");
  EXPECT_TRUE(rev.ok()) << rev.status();
  return rev.ok() ? *rev : "";
}

TEST_F(BuildTest, SubrepoInWorkspaceAndModuleModes) {
  const std::string px = repos::SubRepoImportPrefix();
  // Workspace mode: tools imports net; the language-server packages are
  // left out of the test run.
  std::string netRev = MakeSubrepo(tmp_.path() + "/net", {{"fixture-packages", px + "net/http\n"}});
  // The listed dependencies cover the choices to make: net/http twice must fetch net once, tools/a
  // belongs to the repository under test and zu/bytes to the toolchain, so neither adds a
  // repository to fetch.
  std::string toolsRev = MakeSubrepo(
      tmp_.path() + "/tools",
      {{"fixture-packages", px + "tools/a\n" + px + "tools/tessel\n" + px + "tools/tessel/x\n" + px + "tools/b\n"},
       {"fixture-deps", px + "net/http\n" + px + "net/http\n" + px + "tools/a\nzu/bytes\n"}});
  // Module mode: a module at the root and in a, vendor/b and testdata/c.
  std::string modRev = MakeSubrepo(tmp_.path() + "/mod", {{"zu.mod", "module x\n"},
                                                          {"a/zu.mod", "module x/a\n"},
                                                          {"vendor/b/zu.mod", "module b\n"},
                                                          {"testdata/c/zu.mod", "module c\n"}});
  fixture_.srv->SetArchiveRepo("net", tmp_.path() + "/net");
  fixture_.srv->SetArchiveRepo("tools", tmp_.path() + "/tools");
  // The served name is crypto although the directory is mod, because the registry and the import
  // paths go by the name.
  fixture_.srv->SetArchiveRepo("crypto", tmp_.path() + "/mod");
  std::vector<std::string> heads;
  // Records every head lookup in order, so the test can prove that no repository is asked for
  // twice.
  repoHeadSource() = [&](const std::string& repo) -> absl::StatusOr<std::string> {
    heads.push_back(repo);
    if (repo == "net") return netRev;
    if (repo == "tools") return toolsRev;
    return modRev;
  };

  // The revision names four things: builder, toolchain revision, sub-repository and its revision.
  // The toolchain revision is the same in all three builds here, which lets them share a snapshot.
  auto tools = newBuild(runner_, {kBuilder, fixture_.rev, "tools", toolsRev}, nullptr);
  ASSERT_TRUE(tools.ok());
  ASSERT_TRUE(runBuild(**tools).ok()) << (*tools)->logs();
  std::string log = (*tools)->logs();
  EXPECT_TRUE(absl::StrContains(log, "testing in ZUPATH mode")) << log;
  EXPECT_TRUE(absl::StrContains(log, "ok  \t" + px + "tools/a\n")) << log;
  EXPECT_TRUE(absl::StrContains(log, "ok  \t" + px + "tools/b\n")) << log;
  EXPECT_FALSE(absl::StrContains(log, "tools/tessel")) << log;
  // Checked before the next build, whose own lookups would be appended to the same list.
  EXPECT_EQ(heads, (std::vector<std::string>{"tools", "net"}));  // net once, for two importers

  auto mod = newBuild(runner_, {kBuilder, fixture_.rev, "crypto", modRev}, nullptr);
  ASSERT_TRUE(mod.ok());
  ASSERT_TRUE(runBuild(**mod).ok()) << (*mod)->logs();
  log = (*mod)->logs();
  EXPECT_TRUE(absl::StrContains(log, "testing in module mode; ZUMOD=")) << log;
  // Each module gets a run of its own with the /... pattern: the root one does not descend into a,
  // which has its own zu.mod. The modules under vendor and testdata get none.
  EXPECT_TRUE(absl::StrContains(log, "ok  \t" + px + "crypto/...\n")) << log;
  EXPECT_TRUE(absl::StrContains(log, "ok  \t" + px + "crypto/a/...\n")) << log;
  EXPECT_FALSE(absl::StrContains(log, "vendor/b/...")) << log;
  EXPECT_FALSE(absl::StrContains(log, "testdata/c/...")) << log;
  // Both builds used the toolchain's one snapshot.
  EXPECT_TRUE(SnapshotStored(fixture_.rev));
  EXPECT_TRUE(Has(**mod, "write_snapshot_tar"));

  // Failing test runs are the remote error, all of them.
  ASSERT_TRUE(toolchainfixture::Commit(tmp_.path() + "/mod", "a/fixture-test-fail", "").ok());
  // This second commit sits on top of the one that made module a fail, so its revision makes both
  // module runs fail, and multiError joins the two messages with "; ".
  std::string failRev = toolchainfixture::Commit(tmp_.path() + "/mod", "fixture-test-fail", "").value_or("");
  auto failing = newBuild(runner_, {kBuilder, fixture_.rev, "crypto", failRev}, nullptr);
  ASSERT_TRUE(failing.ok());
  absl::Status err = runBuild(**failing);
  EXPECT_TRUE(absl::StartsWith(err.message(), "tests failed: ")) << err;
  EXPECT_TRUE(absl::StrContains(err.message(), "; ")) << err;  // two runs, one error
  // The callback refers to locals of this test, so it is dropped before they go out of scope.
  repoHeadSource() = nullptr;
}

// A stored build log: a public text object whose address serves it, there
// only once its writer is closed; in dev mode the log goes to standard
// error and no object is made.
TEST_F(BuildTest, BuildLogBlob) {
  const std::string name = "0123abcd/linux-amd64_deadbeef.log";
  // The address is known as soon as the writer is made, before any object exists under it.
  auto [w, url] = newBuildLogBlob(runner_, name);
  EXPECT_EQ(url, "https://" + public_->addr() + "/logs/" + name);
  ASSERT_TRUE(w->Write("line 1\n").ok());
  ASSERT_TRUE(w->Write("line 2\n").ok());
  EXPECT_TRUE(absl::IsNotFound(store_->Attrs(rt::Background(), "logs", name).status()));
  ASSERT_TRUE(w->Close().ok());
  auto attrs = store_->Attrs(rt::Background(), "logs", name);
  ASSERT_TRUE(attrs.ok()) << attrs.status();
  EXPECT_EQ(attrs->content_type, "text/plain; charset=utf-8");
  EXPECT_TRUE(attrs->public_read);
  // A plain client without credentials: it trusts the server through SSL_CERT_FILE, and reads the
  // object only because it was stored as public.
  auto res = rt::http::DefaultClient().Do(rt::http::NewRequest(rt::Background(), "GET", url));
  ASSERT_TRUE(res.ok()) << res.status();
  auto body = rt::ReadAll(*(*res)->body);
  EXPECT_EQ((*res)->status_code, 200);
  EXPECT_EQ((*res)->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(body.value_or(""), "line 1\nline 2\n");

  // A name the store refuses: every write and the close fail; nothing is stored.
  auto [bad, badURL] = newBuildLogBlob(runner_, "a\nb.log");
  // The name contains a line break. Creating the blob reports nothing; the refusal reaches the
  // caller through the writer.
  EXPECT_FALSE(bad->Write("x").ok());
  EXPECT_FALSE(bad->Close().ok());

  // shared_ belongs to this test's fixture object, so the mode does not have to be put back.
  shared_.qceMode = "dev";
  auto [dev, devURL] = newBuildLogBlob(runner_, "dev.log");
  EXPECT_EQ(devURL, "devmode://build-log/dev.log");
  EXPECT_TRUE(dev->Write("to standard error\n").ok());
  EXPECT_TRUE(dev->Close().ok());
  EXPECT_TRUE(absl::IsNotFound(store_->Attrs(rt::Background(), "logs", "dev.log").status()));
  auto listed = store_->List(rt::Background(), "logs");
  ASSERT_TRUE(listed.ok());
  // The one object is the first log: neither the refused name nor the dev mode log left anything
  // behind.
  EXPECT_EQ(listed->size(), 1u);
}

// A trybot build of the main repository on a builder that runs benchmarks
// lists them after its tests as "bench:" items; none is run and none
// writes to the log.
TEST_F(BuildTest, TrybotBuildListsBenchmarksAfterItsTests) {
  auto conf = std::make_shared<dashboard::BuildConfig>(*dashboard::Builders().at(kBuilder));
  // Both switches are needed: this one on the builder and runBench in the services, which the
  // second case turns off.
  conf->RunBench = true;
  dashboard::Builders()[kBuilder] = conf;
  const std::string px = repos::SubRepoImportPrefix();
  // Only the package marked main yields a benchmark binary, bench-foo.exe; lib is listed without
  // the mark and adds no item.
  std::string benchRev = MakeSubrepo(tmp_.path() + "/benchmarks",
                                     {{"fixture-packages", px + "benchmarks/cmd/foo main\n" + px + "benchmarks/lib\n"}});
  fixture_.srv->SetArchiveRepo(repos::Project(repos::Role::kBenchmarks), tmp_.path() + "/benchmarks");
  const std::string suite = "bench:test/bench/zu1/zu1.test -test.bench ";
  // The patterns split the suite by the first letter after "Benchmark" without overlap:
  // BenchmarkFmt falls to [BF], BenchmarkRegexp to [HR] and BenchmarkGzip to [^BFHR]. The trailing
  // space after bench-foo.exe is part of the compared name.
  const std::vector<std::string> allBench = {
      suite + "^Benchmark[BF] -test.benchmem", suite + "^Benchmark[HR] -test.benchmem",
      suite + "^Benchmark[^BFHR] -test.benchmem", "bench:bench-foo.exe "};
  // The two failures differ in weight. A benchmarks repository that cannot be fetched costs only
  // the benchmarks and the build still passes, while a failed lookup of its head fails the build.
  struct Case {
    std::string what;
    bool runBench;
    absl::StatusOr<std::string> head;
    std::string wantErr;                 // "" for a passing build
    std::vector<std::string> wantBench;  // the benchmark items, in order
    std::string wantEnumerate;           // text in the enumeration's end; "-" for no enumeration
  } cases[] = {
      {"benchmarks listed", true, benchRev, "", allBench, "after "},
      {"benchmarks off", false, benchRev, "", {}, "-"},
      {"benchmarks repository not fetched", true, std::string(40, '0'), "", {}, "err="},
      {"head lookup fails", true, absl::UnavailableError("corpus down"),
       "runTests: looking up ref for \"benchmarks\": corpus down", {}, "err="},
  };
  // Supplies a non-null address for trySet_ below. The shared_ptr made from it has an empty owner,
  // so it tests as set but owns nothing and deletes nothing; the pointer must never be followed,
  // since no trySet lies there.
  static int trybotMarker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    buildServices().runBench = c.runBench;
    repoHeadSource() = [&](const std::string& repo) -> absl::StatusOr<std::string> {
      // A build of the main repository needs no other head, so any other name asked for is an
      // error.
      EXPECT_EQ(repo, "benchmarks");
      return c.head;
    };
    auto bs = NewBuild(fixture_.rev);
    // The trybot set is the trybot code's record; a build only asks
    // whether it has one.
    bs->trySet_ = std::shared_ptr<trySet>(std::shared_ptr<void>(), reinterpret_cast<trySet*>(&trybotMarker));
    absl::Status err = runBuild(*bs);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(err.ok()) << err << bs->logs();
    } else {
      EXPECT_EQ(err.message(), c.wantErr);
      continue;
    }
    std::vector<std::string> ran, bench;
    {
      absl::MutexLock l(&bs->mu);
      for (const auto& e : bs->events) {
        if (!absl::StartsWith(e.evt, "run_test")) continue;
        ran.push_back(e.evt);
        // The benchmark's own name is what remains: "run_test:bench:bench-foo.exe " becomes
        // "bench:bench-foo.exe ". The test events before it stay in ran alone.
        if (absl::StartsWith(e.evt, "run_test:bench:")) bench.push_back(e.evt.substr(std::strlen("run_test:")));
      }
    }
    EXPECT_EQ(bench, c.wantBench);
    // Benchmarks last, after every test.
    ASSERT_GT(ran.size(), bench.size());
    // Both lists are walked from the back, so the last entries of ran must be the benchmarks in
    // their listed order.
    EXPECT_TRUE(std::equal(bench.rbegin(), bench.rend(), ran.rbegin(),
                           [](const std::string& b, const std::string& r) { return r == "run_test:" + b; }))
        << absl::StrJoin(ran, "\n");
    // The fixture's three package tests (a trybot leaves out api) and the
    // benchmarks.
    EXPECT_EQ(Events(*bs, "starting_tests"),
              std::vector<std::string>{absl::StrCat("starting_tests ", 3 + c.wantBench.size(), " tests")});
    auto fin = Events(*bs, "finish_enumerate_benchmarks");
    if (c.wantEnumerate == "-") {
      EXPECT_TRUE(fin.empty());
    } else {
      ASSERT_EQ(fin.size(), 1u);
      EXPECT_TRUE(absl::StrContains(fin[0], c.wantEnumerate)) << fin[0];
    }
    std::string log = bs->logs();
    EXPECT_FALSE(absl::StrContains(log, "bench")) << log;
    EXPECT_TRUE(absl::EndsWith(log, "\nAll tests passed.\n")) << log;
    EXPECT_TRUE(Results().empty());  // trybot builds report no result
  }
  repoHeadSource() = nullptr;
}

TEST(BuildUnitTest, SubrepoPaths) {
  struct Case {
    std::string path;
    bool ignored, vendored;
  } cases[] = {
      {"x/a", false, false},        {"x/.hidden/a", true, false}, {"x/_tmp", true, false},
      {"x/testdata/c", true, false}, {"vendor/b", false, true},   {"x/vendor/b", false, true},
      {"x/vendorish", false, false},
  };
  // A path is ignored when an element starts with "." or "_" or is testdata, and vendored when an
  // element is exactly vendor. Whole elements count, so x/vendorish is neither.
  for (const auto& c : cases) {
    EXPECT_EQ(ignoredByZuTool(c.path), c.ignored) << c.path;
    EXPECT_EQ(isVendored(c.path), c.vendored) << c.path;
  }
  // No errors give OK, one keeps its message unchanged, and several are joined in order with "; ".
  EXPECT_TRUE(multiError({}).ok());
  EXPECT_EQ(multiError({absl::UnknownError("a")}).message(), "a");
  EXPECT_EQ(multiError({absl::UnknownError("a"), absl::UnknownError("b")}).message(), "a; b");
}

// Callers pass only registry projects with an import path; anything else
// is a broken invariant that stops the process.
TEST(BuildUnitTest, ImportPathOfRepo) {
  EXPECT_EQ(importPathOfRepo(repos::Project(repos::Role::kNet)),
            repos::SubRepoImportPrefix() + repos::Project(repos::Role::kNet));
  // In this style the child process runs the test binary afresh instead of going on from a fork,
  // which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(importPathOfRepo("no-such-repo"), "importPathOfRepo\\(\"no-such-repo\"\\) on unknown repo \"no-such-repo\"");
  // zu is a known project without an import path, so it gets past the registry lookup and dies on
  // the second check with a different message.
  EXPECT_DEATH(importPathOfRepo("zu"), "importPathOfRepo\\(\"zu\"\\) doesn't have an ImportPath");
}

TEST(BuildUnitTest, BuildLogBlobNeedsAStoreOutsideDevMode) {
  pool::SharedState shared;
  BuildRunner runner;
  runner.shared = &shared;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(newBuildLogBlob(runner, "x.log"), "nil storageClient in newFailureBlob");
  // A missing shared state is reported just like a shared state without a store.
  runner.shared = nullptr;
  EXPECT_DEATH(newBuildLogBlob(runner, "x.log"), "nil storageClient in newFailureBlob");
}

TEST(BuildUnitTest, NewBuildErrors) {
  // The runner is left empty: these checks need only the builder table and the arguments.
  BuildRunner runner;
  EXPECT_EQ(newBuild(runner, {"no-such-builder", "abc"}, nullptr).status().message(),
            "unknown builder type \"no-such-builder\"");
  // The builder name is a known one here, so the check reaches the empty revision.
  EXPECT_EQ(newBuild(runner, {"linux-amd64", ""}, nullptr).status().message(),
            "required field Rev is empty; got {Name:linux-amd64 Rev: SubName: SubRev:}");
  commitDetail bad{.CommitTime = "yesterday"};
  // Only the start is compared, since what follows the last colon is the time parser's own text.
  EXPECT_TRUE(absl::StartsWith(newBuild(runner, {"linux-amd64", "abc"}, &bad).status().message(),
                               "invalid commit time \"yesterday\", for {Name:linux-amd64 Rev:abc SubName: SubRev:}: "));
  commitDetail good{.CommitTime = "2026-12-01T10:00:00Z", .Branch = "master"};
  auto bs = newBuild(runner, {"linux-amd64", "abc"}, &good);
  ASSERT_TRUE(bs.ok()) << bs.status();
  EXPECT_EQ((*bs)->branch, "master");
  // The commit time in seconds since the Unix epoch, read as UTC because of the Z.
  EXPECT_EQ((*bs)->commitTime, absl::FromUnixSeconds(1796119200));
  EXPECT_EQ((*bs)->buildID.size(), 10u);
  EXPECT_EQ((*bs)->buildID[0], 'B');
  // An odd length has to be met exactly, although a whole byte gives two hex digits. Nine of them
  // after the leading B would make the ten characters checked above.
  EXPECT_EQ(randHex(9).size(), 9u);
}

// The Build record: the coordinator's process, the trybot mark, the machine
// kind; the end, the outcome and the log address only once the build ended.
TEST(BuildUnitTest, BuildRecordFields) {
  buildenv::Environment env;
  pool::SharedState shared;
  shared.buildEnv = &env;
  pool::testing::AgentPool vms, pods;
  BuildRunner runner;
  runner.shared = &shared;
  runner.processID = "P0123abcde";
  runner.pools.qce = &vms;
  runner.pools.kube = &pods;
  auto container = std::make_shared<dashboard::HostConfig>(
      dashboard::HostConfig{.HostType = "host-ctr-record-test", .ContainerImage = "img:1"});
  auto vm = std::make_shared<dashboard::HostConfig>(
      dashboard::HostConfig{.HostType = "host-vm-record-test", .VMImage = "image-1"});
  // The configuration is not registered; testHostConf carries the host directly, so the host names
  // need no entry in the dashboard's table.
  auto conf = [](std::shared_ptr<dashboard::HostConfig> h) {
    auto c = std::make_shared<dashboard::BuildConfig>(
        dashboard::BuildConfig{.Name = "linux-amd64-record", .HostType = h->HostType});
    c->testHostConf = h;
    return c;
  };
  // "podnix" marks a container host that runs on the VM pool, either because the cluster is
  // unavailable or because the environment prefers it. A container on its own pool and a VM host
  // both leave the field empty, the VM even with the cluster off.
  struct Case {
    std::string what;
    std::shared_ptr<dashboard::HostConfig> host;
    absl::Status kubeErr;
    bool preferVMs;
    std::string want;
  } cases[] = {
      {"container on the VM pool: the cluster is off", container, absl::UnavailableError("off"), false, "podnix"},
      {"container on the VM pool: the environment prefers it", container, absl::OkStatus(), true, "podnix"},
      {"container on the container pool", container, absl::OkStatus(), false, ""},
      {"VM host type", vm, absl::UnavailableError("off"), false, ""},
  };
  rt::FakeClock clock(absl::FromUnixSeconds(1800000000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shared.kubeErr = c.kubeErr;
    env.PreferContainersOnPodnix = c.preferVMs;
    // Made with the constructor, because newBuild would refuse a builder that is not in the table.
    // The build ID therefore has to be filled in by hand.
    auto bs = std::make_shared<buildStatus>(buildzu::BuilderRev{"linux-amd64-record", "abc"}, conf(c.host), &clock,
                                            nullptr, &runner);
    bs->buildID = "B012345678";
    bs->isSlowBot = true;
    {
      absl::MutexLock l(&bs->mu);
      // Set before the build ends on purpose, so that the empty LogURL in the first record is the
      // record's choice and not a missing value.
      bs->logURL = "https://logs.example/B012345678";
    }
    types::BuildRecord r = buildRecord(*bs);
    EXPECT_EQ(r.ID, "B012345678");
    EXPECT_EQ(r.ProcessID, "P0123abcde");
    EXPECT_TRUE(r.IsSlowBot);
    EXPECT_EQ(r.ContainerHost, c.want);
    EXPECT_EQ(r.Result, "");
    EXPECT_EQ(r.LogURL, "");  // not before the end
    EXPECT_EQ(r.EndTime, types::ZeroTime());
    // The clock is shared by the cases and only moves forward, but each build starts at the
    // clock's current time, so every case measures 1.5 seconds.
    clock.Advance(absl::Milliseconds(1500));
    bs->setDone(false);
    r = buildRecord(*bs);
    EXPECT_EQ(r.Result, "fail");
    EXPECT_EQ(r.LogURL, "https://logs.example/B012345678");
    EXPECT_EQ(r.Seconds, 1.5);
    EXPECT_EQ(r.ContainerHost, c.want);
  }
}

TEST(BuildUnitTest, NameAndBranchAndPromotion) {
  auto conf = dashboard::Builders().at("linux-amd64");
  // A release branch is shown as its version with .x, another named branch by its full name, and
  // an empty branch adds nothing.
  struct Case {
    std::string branch, want;
  } cases[] = {
      {"", "linux-amd64"},
      {"release-branch.zu1.14", "linux-amd64 (Zu 1.14.x)"},
      {"dev.link", "linux-amd64 (zu branch dev.link)"},
  };
  for (const auto& c : cases) {
    auto bs = std::make_shared<buildStatus>(buildzu::BuilderRev{"linux-amd64", "abc"}, conf);
    bs->zuBranch = c.branch;
    EXPECT_EQ(NameAndBranch(*bs), c.want);
  }
  auto onLinux = std::make_shared<buildStatus>(buildzu::BuilderRev{"linux-amd64", "abc"}, conf);
  // OK means that the error was not promoted and the build may be tried again.
  EXPECT_TRUE(repeatedCommunicationError(*onLinux, errTasklingsGone()).ok());
  // It is given the linux-amd64 configuration, so the promotion below follows from the builder's
  // name and not from its configuration.
  auto plan9 = std::make_shared<buildStatus>(buildzu::BuilderRev{"plan9-arm", "abc"}, conf);
  EXPECT_EQ(repeatedCommunicationError(*plan9, errTasklingsGone()).message(),
            "network error promoted to terminal error: tasklings went away");
  // Only the loss of the machines is promoted; another network error on the same builder is not.
  EXPECT_TRUE(repeatedCommunicationError(*plan9, absl::UnavailableError("x")).ok());
}

TEST(BuildUnitTest, PartitionAndBanner) {
  auto dur = [](const std::string& n) {
    if (n == "zu_test:big") return absl::Seconds(12);
    return absl::Seconds(4);
  };
  // The input is unsorted and includes api, which is left out because it is not a zu_test. Sorted,
  // a comes before big, but 4 s + 12 s is too much for one command, so each stands alone. c and d
  // share one at 8 s, and the cmd/ tests are grouped apart from the others although cmd/a sorts
  // between c and d.
  auto g = partitionZuTests(dur, {"api", "zu_test:cmd/b", "zu_test:c", "zu_test:big", "zu_test:a", "zu_test:cmd/a",
                                  "zu_test:d"});
  std::vector<std::vector<std::string>> want{
      {"zu_test:a"}, {"zu_test:big"}, {"zu_test:c", "zu_test:d"}, {"zu_test:cmd/a", "zu_test:cmd/b"}};
  EXPECT_EQ(g, want);

  using P = std::pair<std::string, std::string>;
  // The heading ends at the first line break, and the rest is returned as output without the
  // marker.
  EXPECT_EQ(parseOutputAndBanner("XXXBANNERXXX:Testing api\nok\n"), (P{"Testing api", "ok\n"}));
  EXPECT_EQ(parseOutputAndBanner("XXXBANNERXXX:Testing ap"), (P{"", "Testing ap"}));  // cut short
  EXPECT_EQ(parseOutputAndBanner("plain\n"), (P{"", "plain\n"}));
  using Parts = std::vector<P>;
  EXPECT_EQ(parseOutputAndBanners("XXXBANNERXXX:Testing a\nok a\nXXXBANNERXXX:Testing b\nok b\n"),
            (Parts{{"Testing a", "ok a\n"}, {"Testing b", "ok b\n"}}));
  // Text before the first marker becomes a part with an empty heading. A marker counts only at the
  // start of a line, so the one after "not " stays in the output.
  EXPECT_EQ(parseOutputAndBanners("before\nXXXBANNERXXX:Testing b\nnot XXXBANNERXXX:x\n"),
            (Parts{{"", "before\n"}, {"Testing b", "not XXXBANNERXXX:x\n"}}));
  EXPECT_EQ(parseOutputAndBanners("plain\n"), (Parts{{"", "plain\n"}}));
}

}  // namespace
}  // namespace coordinator
