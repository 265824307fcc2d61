// Two coordinators in one process, each on its own fake clock, with its own
// machine pool, document store and results dashboard: each discovers the
// work its dashboard shows, builds it on its own machines, stores its own
// records and posts its result to its own dashboard; advancing one's clock
// runs only that one's discovery.
#include "cmd/coordinator/coordinator.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/testing_dash.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/testing_pool.h"
#include "internal/runtally/runtally.h"
#include "platform/builderkey/builderkey.h"
#include "platform/docdb/docdb.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"
#include "testdata/toolchain/fixture.h"
#include "types/records.h"

namespace coordinator {
namespace {

constexpr char kBuilder[] = "linux-amd64-twocoord";
constexpr char kHost[] = "host-twocoord-fixture";

// One coordinator and what it alone uses: its clock, its machines, its
// store, its dashboard showing one revision without a result.
struct Farm {
  Farm(const std::string& name, const std::string& rev, const std::string& dir)
      : rev(rev),
        dash([this](rt::http::ResponseWriter& w, rt::http::Request& r) { Answer(w, r); }) {
    env.ProjectName = "proj-" + name;
    env.DashURL = dash.base();
    auto db = platform::docdb::OpenLocal(dir + "/" + name + ".sqlite", env.ProjectName);
    if (db.ok()) store = std::shared_ptr<platform::docdb::Client>(std::move(*db));
    Coordinator::Options o;
    o.clock = &clock;
    o.vmPool = &machines;
    c = std::make_unique<Coordinator>(o);
    pool::SharedState& sh = c->shared();
    sh.buildEnv = &env;
    sh.dsClient = store;
    sh.builderMasterKey = "master-" + name;
    sh.kubeErr = absl::UnavailableError("no cluster");
    c->SetMode("prod");
    BuildServices& s = c->builds().services;
    s.queryTestStats = [](const rt::Context&) -> absl::StatusOr<runtally::TestStats> {
      return absl::UnavailableError("no test statistics");
    };
  }

  // The grid (one builder, one revision of the main repository, its cell
  // empty) and the result post.
  void Answer(rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.url.path == "/result") {
      auto body = rt::ReadAll(*r.body);
      absl::MutexLock l(&mu);
      posts.push_back({r.FormValue("builder"), r.FormValue("key"), body.value_or("")});
      w.Write("{\"Response\":null,\"Error\":\"\"}").IgnoreError();
      return;
    }
    {
      absl::MutexLock l(&mu);
      ++gridReads;
    }
    w.Write(absl::StrCat("{\"builders\":[\"", kBuilder, "\"],\"revisions\":[{\"repo\":\"zu\",\"revision\":\"", rev,
                         "\",\"date\":\"2026-12-01T10:00:00Z\",\"branch\":\"master\",\"zuBranch\":\"master\","
                         "\"results\":[\"\"]}]}"))
        .IgnoreError();
  }
  struct Post {
    std::string builder, key, body;
  };
  std::vector<Post> Posts() {
    absl::MutexLock l(&mu);
    return posts;
  }
  int GridReads() {
    absl::MutexLock l(&mu);
    return gridReads;
  }
  std::vector<types::BuildRecord> Builds() {
    std::vector<types::BuildRecord> out;
    auto all = store->GetAll(rt::Background(), platform::docdb::Query("Build"));
    if (!all.ok()) return out;
    for (const auto& e : *all) {
      types::BuildRecord b;
      if (types::FromEntity(e, &b).ok()) out.push_back(b);
    }
    return out;
  }
  // Advances the clock by one discovery period once the loop waits on it.
  bool Tick() {
    if (!clock.WaitForPendingWithin(1, kFindWorkPeriod, absl::Seconds(10))) return false;
    clock.Advance(kFindWorkPeriod);
    return true;
  }
  // Waits until no build runs (the running table is left after the last
  // record write).
  bool AwaitNoneRunning(absl::Duration limit) {
    StatusTable& t = c->status();
    absl::MutexLock l(&t.mu);
    auto none = [&t]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(t.mu) { return t.runningBuildsLocked().empty(); };
    return t.mu.AwaitWithTimeout(absl::Condition(&none), limit);
  }
  // Waits until the dashboard has a result.
  bool AwaitPost(absl::Duration limit) {
    absl::MutexLock l(&mu);
    auto posted = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return !posts.empty(); };
    return mu.AwaitWithTimeout(absl::Condition(&posted), limit);
  }

  std::string rev;
  rt::FakeClock clock{absl::FromUnixSeconds(1800000000)};
  pool::testing::AgentPool machines;  // outlives the coordinator
  buildenv::Environment env;
  std::shared_ptr<platform::docdb::Client> store;
  absl::Mutex mu;
  std::vector<Post> posts ABSL_GUARDED_BY(mu);
  int gridReads ABSL_GUARDED_BY(mu) = 0;
  testing::FakeDash dash;
  std::unique_ptr<Coordinator> c;
};

class TwoCoordinatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      absl::Status s = fixture_.Start();
      ASSERT_TRUE(s.ok()) << s;
    }
    // Only the test's builder, so that discovery starts nothing else.
    saved_ = dashboard::Builders();
    auto host = std::make_shared<dashboard::HostConfig>();
    host->HostType = kHost;
    host->VMImage = "image";
    dashboard::Hosts()[kHost] = host;
    auto conf = std::make_shared<dashboard::BuildConfig>();
    conf->Name = kBuilder;
    conf->HostType = kHost;
    conf->InstallRacePackages = std::vector<std::string>{};
    conf->SkipSnapshot = true;
    conf->testHostConf = host;
    dashboard::Builders() = {{kBuilder, conf}};
  }
  void TearDown() override {
    dashboard::Builders() = saved_;
    dashboard::Hosts().erase(kHost);
  }

  toolchainfixture::Served fixture_;  // the review server both fetch sources from
  rt::testutil::TempDir tmp_;
  dashboard::BuilderMap saved_;
};

TEST_F(TwoCoordinatorsTest, EachFindsBuildsAndReportsItsOwnWork) {
  auto other = toolchainfixture::Commit(fixture_.repo, "fixture/tests", "zu_test:bytes 0.1\napi 0.1\n");
  ASSERT_TRUE(other.ok()) << other.status();
  Farm a("a", fixture_.rev, tmp_.path()), b("b", *other, tmp_.path());
  ASSERT_FALSE(a.dash.base().empty());
  ASSERT_NE(a.store, nullptr);
  ASSERT_NE(b.store, nullptr);
  EXPECT_NE(a.c->processID(), b.c->processID());
  ASSERT_TRUE(a.c->startFindWorkLoop().ok());
  ASSERT_TRUE(b.c->startFindWorkLoop().ok());

  // Only a's clock moves: only a reads its grid, builds and posts.
  ASSERT_TRUE(a.Tick());
  ASSERT_TRUE(a.AwaitPost(absl::Seconds(120))) << "no result from a";
  EXPECT_EQ(b.GridReads(), 0);
  EXPECT_TRUE(b.Posts().empty());
  EXPECT_EQ(b.c->status().numCurrentBuilds(), 0);
  EXPECT_EQ(b.machines.Started(), 0);
  EXPECT_GE(a.machines.Started(), 1);

  ASSERT_TRUE(b.Tick());
  ASSERT_TRUE(b.AwaitPost(absl::Seconds(120))) << "no result from b";

  for (Farm* f : {&a, &b}) {
    SCOPED_TRACE(f->env.ProjectName);
    // The result went to the farm's own dashboard with its own key.
    auto posts = f->Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].builder, kBuilder);
    EXPECT_EQ(posts[0].key, platform::builderkey::Key(f->c->shared().builderMasterKey, kBuilder));
    EXPECT_TRUE(absl::StrContains(posts[0].body, "\"Hash\":\"" + f->rev + "\"")) << posts[0].body;
    EXPECT_TRUE(absl::StrContains(posts[0].body, "\"OK\":true")) << posts[0].body;
    // The finished build's record is in the farm's own store, naming its
    // coordinator: its last write comes before the build leaves the
    // running table.
    ASSERT_TRUE(f->AwaitNoneRunning(absl::Seconds(60)));
    std::vector<types::BuildRecord> builds = f->Builds();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].Result, "ok");
    EXPECT_EQ(builds[0].ZuRev, f->rev);
    EXPECT_EQ(builds[0].Builder, kBuilder);
    EXPECT_EQ(builds[0].ProcessID, f->c->processID());
  }
  // The second coordinator's own discovery stays with its own grid.
  EXPECT_EQ(a.GridReads(), 1);
  EXPECT_EQ(b.GridReads(), 1);
}

}  // namespace
}  // namespace coordinator
