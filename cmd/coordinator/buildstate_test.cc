/*
 * Checks a build's life on a fake clock: its duration estimates, when helper machines are
 * requested and delivered, and how a cancel or setDone ends it. The fixture puts a real Scheduler
 * in front of one test agent pool, so the helper timer moves only when a test advances the clock.
 * Helpers arrive on other tasks, so the tests wait for pool counts or logged events before they
 * act or assert.
 */
#include "cmd/coordinator/buildstate.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "cmd/coordinator/sched.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/testing_pool.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "taskling/client.h"

namespace coordinator {
namespace {

// Returns null for an unknown name, which Estimates asserts on; OnHost dereferences the result and
// so needs a name that is in the table.
std::shared_ptr<const dashboard::BuildConfig> Builder(const std::string& name) {
  auto& b = dashboard::Builders();
  auto it = b.find(name);
  return it == b.end() ? nullptr : it->second;
}

// A copy of a builder's row on another host type.
std::shared_ptr<const dashboard::BuildConfig> OnHost(const std::string& name, const std::string& host) {
  auto c = std::make_shared<dashboard::BuildConfig>(*Builder(name));
  c->HostType = host;
  return c;
}

class BuildStatusTest : public ::testing::Test {
 protected:
  BuildStatusTest() {
    Scheduler::Options o;
    o.clock = &clock_;
    // The host config is ignored, so every host type a test names draws its machines from the same
    // pool.
    o.poolFor = [this](const dashboard::HostConfig&) { return &pool_; };
    sched_ = std::make_unique<Scheduler>(o);
    // The builds' coordinator: its VM pool is the test's.
    runner_.pools.qce = &pool_;
    runner_.sched = sched_.get();
  }
  ~BuildStatusTest() override {
    pool_.Unhold();
    // The scheduler is destroyed here, while the clock and pool it points to still exist. runner_
    // keeps a raw pointer to it that must not be used afterwards.
    sched_.reset();
  }
  std::shared_ptr<buildStatus> NewBuild(std::shared_ptr<const dashboard::BuildConfig> conf) {
    return std::make_shared<buildStatus>(buildzu::BuilderRev{conf->Name, "abc123"}, conf, &clock_, sched_.get(),
                                         &runner_);
  }
  std::vector<std::string> Events(buildStatus& bs) {
    absl::MutexLock l(&bs.mu);
    std::vector<std::string> out;
    for (const auto& e : bs.events) out.push_back(e.evt);
    return out;
  }

  // Whether a reader of the live log reaches its end.
  static bool LogClosed(buildStatus& bs) {
    auto r = bs.output.Reader();
    return rt::ReadAll(*r).ok();
  }
  // Blocks until evt has been logged n times (woken by each event's write
  // under bs.mu), at most 15 s; returns the count then.
  int WaitCount(buildStatus& bs, const std::string& evt, int n) {
    auto counted = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(bs.mu) {
      int c = 0;
      for (const auto& e : bs.events) c += e.evt == evt;
      return c;
    };
    // At least n, not exactly n, so an extra event ends the wait too and the returned count shows
    // it to the caller's EXPECT_EQ.
    auto reached = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(bs.mu) { return counted() >= n; };
    // Returns with bs.mu held whether the condition came true or the time ran out, so the count
    // and the Unlock below are right in both cases.
    bs.mu.LockWhenWithTimeout(absl::Condition(&reached), absl::Seconds(15));
    int c = counted();
    bs.mu.Unlock();
    return c;
  }

  rt::FakeClock clock_;
  pool::testing::AgentPool pool_;
  std::unique_ptr<Scheduler> sched_;
  BuildRunner runner_;
};

TEST_F(BuildStatusTest, Estimates) {
  struct Case {
    std::string builder, host;
    absl::Duration make, boot;
  } cases[] = {
      {"linux-amd64", "host-linux-stretch", absl::Seconds(45), absl::Minutes(1)},
      {"linux-arm", "host-linux-stretch", absl::Minutes(4), absl::Minutes(1)},
      {"linux-arm", "host-linux-arm-armfleet", absl::Minutes(4), absl::ZeroDuration()},  // reverse
      {"windows-amd64-2016", "", absl::Seconds(60), absl::Minutes(1)},
  };
  for (const auto& c : cases) {
    // An empty host means the builder's own row. The two linux-arm cases share a 4 min make and
    // differ in boot time, which is zero on the reverse host.
    auto conf = c.host.empty() ? Builder(c.builder) : OnHost(c.builder, c.host);
    ASSERT_NE(conf, nullptr) << c.builder;
    auto bs = NewBuild(conf);
    EXPECT_EQ(bs->expectedMakeBashDuration(), c.make) << c.builder << " on " << c.host;
    EXPECT_EQ(bs->expectedTasklingStartDuration(), c.boot) << c.builder << " on " << c.host;
  }
}

// A sharded build asks for its helpers ahead of need; they arrive as real
// agents on the build's queue, which closes once all requests have ended.
TEST_F(BuildStatusTest, HelpersArriveForAShardedBuild) {
  auto conf = Builder("linux-amd64");
  ASSERT_EQ(conf->NumTestHelpers(false), 1);
  auto bs = NewBuild(OnHost("linux-arm", "host-linux-stretch"));  // 2 post-submit helpers, 4 min make
  ASSERT_EQ(bs->conf->NumTestHelpers(false), 2);
  bs->getHelpersReadySoon();
  // The timer has to be on the clock before time moves; one set after the advance would count from
  // the later time and the sums below would be off.
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(absl::Minutes(3) - absl::Seconds(1));
  EXPECT_EQ(pool_.Started(), 0);
  clock_.Advance(absl::Seconds(1));  // 4 min make - 1 min boot
  ASSERT_TRUE(pool_.WaitStarted(2));
  bs->onceInitHelpersFunc();  // the test step getting there too changes nothing
  int got = 0;
  // Recv yields no value once the queue is closed, so leaving this loop also shows that the close
  // happened.
  while (auto c = bs->helpers->Recv()) {
    EXPECT_TRUE((*c)->GetStatus(rt::Background()).ok());
    (*c)->Close().IgnoreError();
    ++got;
  }
  EXPECT_EQ(got, 2);
  EXPECT_EQ(pool_.Started(), 2);
  auto ev = Events(*bs);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "starting_helpers"), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "empty_helper_ready"), 2);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "finish_get_helper"), 2);
}

TEST_F(BuildStatusTest, NoHelperTimerWithoutHelpersOrOnReverseHosts) {
  for (auto conf : {Builder("linux-arm"), OnHost("linux-amd64-vmx", "host-linux-stretch")}) {
    auto bs = NewBuild(conf);
    bs->getHelpersReadySoon();
    EXPECT_EQ(clock_.Pending(), 0u) << conf->Name;
  }
}

TEST_F(BuildStatusTest, CancelClosesUntakenHelpers) {
  auto bs = NewBuild(OnHost("linux-arm", "host-linux-stretch"));
  bs->onceInitHelpersFunc();
  // A finished pool request does not yet mean that the build has logged the helper as ready, hence
  // the second wait, on events.
  ASSERT_TRUE(pool_.WaitFinished(2));
  // Wait until both helpers are ready and offered.
  ASSERT_EQ(WaitCount(*bs, "empty_helper_ready", 2), 2);
  bs->cancelBuild();
  EXPECT_EQ(WaitCount(*bs, "helper_killed_before_use", 2), 2);
  EXPECT_FALSE(bs->helpers->Recv().has_value());  // closed without a machine
  for (auto& c : pool_.Clients()) EXPECT_TRUE(c->IsBroken());
}

TEST_F(BuildStatusTest, ZeroHelpersCloseAtOnce) {
  auto bs = NewBuild(Builder("linux-amd64"));
  SchedItem tmpl;
  tmpl.HostType = "host-linux-stretch";
  auto q = getTasklings(bs->ctx, 0, tmpl, bs, *sched_);
  EXPECT_FALSE(q->Recv().has_value());
}

TEST_F(BuildStatusTest, CancelThenDone) {
  auto bs = NewBuild(Builder("linux-amd64"));
  SchedItem si;
  si.HostType = "host-linux-stretch";
  auto bc = sched_->GetTaskling(rt::Background(), &si);
  ASSERT_TRUE(bc.ok());
  {
    absl::MutexLock l(&bs->mu);
    bs->bc = *bc;
  }
  bs->cancelBuild();
  // The second call checks that cancelling twice does no harm.
  bs->cancelBuild();
  EXPECT_TRUE((*bc)->IsBroken());
  EXPECT_TRUE(bs->ctx.Done());
  // Success reported after a cancel is not recorded: succeeded stays false, yet the log is closed
  // so that its readers reach an end.
  bs->setDone(true);
  EXPECT_TRUE(bs->isRunning());  // an abandoned build never gets an end time
  {
    absl::MutexLock l(&bs->mu);
    EXPECT_FALSE(bs->succeeded);
  }
  EXPECT_TRUE(LogClosed(*bs));
}

TEST_F(BuildStatusTest, SetDoneRecordsTheEnd) {
  auto bs = NewBuild(Builder("linux-amd64"));
  ASSERT_TRUE(bs->Write("ok\n").ok());
  clock_.Advance(absl::Minutes(3));
  bs->setDone(true);
  EXPECT_FALSE(bs->isRunning());
  EXPECT_TRUE(LogClosed(*bs));
  EXPECT_TRUE(bs->ctx.Done());
  absl::MutexLock l(&bs->mu);
  // The clock moved 3 min since the build was made, so this holds only if both times come from the
  // injected clock.
  EXPECT_EQ(bs->done, bs->startTime + absl::Minutes(3));
  EXPECT_TRUE(bs->succeeded);
}

}  // namespace
}  // namespace coordinator
