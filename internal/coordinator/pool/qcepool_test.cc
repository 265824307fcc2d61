/*
 * Tests the VM pool in three settings: quota arithmetic and waiting with no machines booted, whole
 * requests on a local cloud that boots real agents, and the sweeper over seeded instances. The
 * fixtures fill a SharedState of their own in the way InitQCE would and build pools over it. The
 * service has to be in that state before a poll, and a poll has to succeed before quota is
 * granted. Fake clocks make waits and ages exact, while the local cloud tests run in real time
 * with short waits.
 */
#include "internal/coordinator/pool/qcepool.h"

#include <optional>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/vmservice/vmservice.h"
#include "internal/spanlog/testing_recorder.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/client.h"
#include "taskling/testing_localcloud.h"

namespace pool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using taskling::testing::kLocalVMHost;

// Records spans (spanlog's recording logger) and events ("name text").
class RecordingLogger : public Logger {
 public:
  std::unique_ptr<spanlog::Span> CreateSpan(const std::string& event, const std::string& text) override {
    return spans_.CreateSpan(event, text);
  }
  // The two strings are joined with a space, so an event without text ends in a trailing space.
  void LogEventTime(const std::string& event, const std::string& text) override {
    absl::MutexLock l(&mu_);
    events_.push_back(event + " " + text);
  }
  std::vector<std::string> spans() { return spans_.Events(); }
  std::vector<std::string> events() {
    absl::MutexLock l(&mu_);
    return events_;
  }

 private:
  spanlog::testing::RecordingLogger spans_;
  absl::Mutex mu_;
  std::vector<std::string> events_;
};

// The shared state as InitQCE leaves it on the local backend.
class SharedFixture : public ::testing::Test {
 protected:
  // The pool holds a reference to this state, so a service installed after the pool was
  // constructed is picked up at its next call. The mode is prod because the sweeper returns at
  // once in dev mode.
  void UseService(std::shared_ptr<platform::vmservice::VMService> svc) {
    SharedState& sh = Shared();
    sh.buildEnv = buildenv::Staging();
    sh.computeService = std::move(svc);
    sh.deleteTimeout = absl::Minutes(45);
    sh.qceMode = "prod";
  }
  static std::string Project() { return buildenv::Staging()->ProjectName; }
  // This hides the process-wide pool::Shared() inside the tests, so each test works on a fresh
  // state and cannot see another's deletedVMs or service.
  SharedState& Shared() { return sh_; }

  // Outlives the test, as the pools over it do.
  SharedState& sh_ = *new SharedState;
};

using QuotaTest = SharedFixture;

TEST_F(QuotaTest, PollAllocateAndReturn) {
  rt::testutil::TempDir tmp("qcepool-");
  auto svc = std::make_shared<platform::vmservice::LocalVMService>(tmp / "qce");
  UseService(svc);
  QCETaskling p(Shared());
  EXPECT_EQ(p.capacityString(), "0/0 instances; 0/0 CPUs");
  EXPECT_FALSE(p.tryAllocateQuota(2));  // nothing before the first poll

  // The overrides sit in optionals so that the end of the test can drop them at a chosen point.
  std::optional<settings::ScopedOverride> quota(
      std::in_place,
      settings::ScopedOverride::Values{{"qce.local.cpus", "12"}, {"qce.local.instances", "200"}, {"qce.local.addresses", "200"}});
  // A machine the pool did not create still uses up the region: its 8 CPUs leave 12 - 8 = 4, and
  // it counts as one instance in use.
  platform::vmservice::Instance other;
  other.Name = "other-8";
  other.Zone = "us-central1-a";
  other.MachineType = "zones/us-central1-a/machineTypes/n1-highcpu-8";
  ASSERT_TRUE(svc->AddInstance(Project(), "us-central1-a", other).ok());
  p.pollQuota();
  // The first figure counts the pool's own marks, not the region's machines, so it stays 0
  // although one instance exists.
  EXPECT_EQ(p.capacityString(), "0/200 instances; 8/12 CPUs");
  EXPECT_FALSE(p.tryAllocateQuota(8));  // 4 left
  // Instances go from 199 left to 198, plus the 1 polled as used, which gives 199. CPUs go from 8
  // used and 4 left to 10 and 2, still 12 in total.
  EXPECT_TRUE(p.tryAllocateQuota(2));
  // The instance figure is what is left plus the polled usage.
  EXPECT_EQ(p.capacityString(), "0/199 instances; 10/12 CPUs");
  p.putVMCountQuota(2);
  EXPECT_EQ(p.capacityString(), "0/200 instances; 8/12 CPUs");

  p.SetEnabled(false);
  // One CPU would fit here, so only the disabled flag can be the cause of the refusal.
  EXPECT_FALSE(p.tryAllocateQuota(1));
  p.SetEnabled(true);

  // 190 marked VMs stop allocation whatever the region has left.
  std::optional<settings::ScopedOverride> cpus(std::in_place, "qce.local.cpus", "1000");
  // The higher limit reaches the pool only through this poll. It makes CPUs plentiful, so the
  // refusal below can come only from the marks.
  p.pollQuota();
  for (int i = 0; i < 190; ++i) p.setInstanceUsed(absl::StrCat("taskling-x-", i), true);
  EXPECT_FALSE(p.tryAllocateQuota(1));
  // The check is strictly below 190, so going from 190 marks to 189 is enough to allow one more
  // allocation.
  p.setInstanceUsed("taskling-x-0", false);
  EXPECT_TRUE(p.tryAllocateQuota(1));

  // A failed poll keeps the counters.
  const std::string before = p.capacityString();
  UseService(std::make_shared<platform::vmservice::LocalVMService>(tmp / "qce"));
  // With an empty project and region the request fails, which is also why the log line below shows
  // nothing on either side of the slash.
  Shared().buildEnv = buildenv::Development();  // no region, no project
  rt::testutil::LogCapture log;
  p.pollQuota();
  EXPECT_EQ(p.capacityString(), before);
  EXPECT_TRUE(log.Has("Failed to get quota for /: ")) << absl::StrJoin(log.Lines(), "\n");
  // The newer CPU override goes first and the older one after it, the reverse of the order in
  // which they were set.
  cpus.reset();
  quota.reset();
  svc->DeleteInstance(rt::Background(), Project(), "us-central1-a", "other-8").IgnoreError();
}

TEST_F(QuotaTest, AwaitEndsWithTheContextAndRetriesEveryTwoSeconds) {
  rt::FakeClock clock;
  QCETaskling p(Shared(), {.clock = &clock});
  // A disabled pool refuses each attempt, so the wait can end only through the context.
  p.SetEnabled(false);
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(5), clock);
  absl::Status got;
  // ctx is copied into the capture by name because a structured binding cannot portably be
  // captured by reference.
  std::thread th([&, ctx = ctx] { got = p.awaitVMCountQuota(ctx, 1); });
  // Waiting until both timers are registered keeps the test from advancing the clock before the
  // thread has gone to sleep, which would leave it waiting for a later time that never comes.
  ASSERT_TRUE(clock.WaitForPending(2));  // the retry and the deadline
  clock.Advance(absl::Seconds(2));
  ASSERT_TRUE(clock.WaitForPending(2));
  // The clock goes from 2 s to 5 s, past the retry due at 4 s and onto the deadline. Whichever the
  // thread notices first, the pool is still disabled and the wait ends with the deadline error.
  clock.Advance(absl::Seconds(3));
  // The join comes before got is read, since the thread writes it without a lock.
  th.join();
  EXPECT_TRUE(absl::IsDeadlineExceeded(got)) << got;
  cancel();
}

TEST_F(QuotaTest, StatusBlockListsOldestAndNewest) {
  rt::FakeClock clock(absl::FromUnixSeconds(1700000000));
  QCETaskling p(Shared(), {.clock = &clock});
  EXPECT_EQ([&] {
    rt::StringWriter w;
    p.WriteHTMLStatus(w);
    return w.str();
  }(), "<b>QCE pool</b> capacity: 0/0 instances; 0/0 CPUs");
  // The clock moves after each mark, so vm-0 ends up 7 s old and vm-6 1 s. Seven entries are one
  // more than the six that are shown, so exactly vm-3 is left out.
  for (int i = 0; i < 7; ++i) {
    p.setInstanceUsed(absl::StrCat("vm-", i), true);
    clock.Advance(absl::Seconds(1));
  }
  rt::StringWriter w;
  p.WriteHTMLStatus(w);
  // The capacity reads 7/0 because this pool has never polled, and marks are counted whether or
  // not quota was granted for them.
  EXPECT_EQ(w.str(),
            "<b>QCE pool</b> capacity: 7/0 instances; 0/0 CPUs<ul>"
            "<li>vm-0, 7s</li>\n<li>vm-1, 6s</li>\n<li>vm-2, 5s</li>\n"
            "<li>... 1 of 7 total omitted ...</li>\n"
            "<li>vm-4, 3s</li>\n<li>vm-5, 2s</li>\n<li>vm-6, 1s</li>\n</ul>");
}

// The pool on the local backend, its machines booted through bootstub.
class PoolOnLocalCloud : public SharedFixture {
 protected:
  // The order matters: the service goes into the shared state and the CPU limit is set before the
  // poll, because pollQuota returns without doing anything when there is no service.
  void SetUp() override {
    if (!cloud_.Init()) GTEST_SKIP() << cloud_.skip_reason();
    UseService(cloud_.svc());
    cloud_.Set("qce.local.cpus", "8");
    pool_.pollQuota();
  }
  // The pool picks a zone at random, so the VM has to be looked for in each of the environment's
  // zones. An empty result means it was found in none of them.
  std::string Zone(const std::string& vm) {
    for (const auto& z : buildenv::Staging()->VMZones) {
      if (cloud_.svc()->GetInstance(rt::Background(), Project(), z, vm).ok()) return z;
    }
    return "";
  }

  taskling::testing::LocalCloud cloud_;
  // A pool over the fixture's state with the cloud's short waits. Outlives
  // the test: a client's heartbeat task may still be returning its machine
  // to it.
  QCETaskling& NewPool(taskling::VMTiming t = taskling::testing::LocalCloud::Timing()) {
    return *new QCETaskling(Shared(), {.vmTiming = t});
  }
  QCETaskling& pool_ = NewPool();
};

TEST_F(PoolOnLocalCloud, CreatesAndDeletesOnClose) {
  rt::testutil::LogCapture log;
  RecordingLogger lg;
  auto c = pool_.GetTaskling(rt::Background(), kLocalVMHost, lg);
  ASSERT_TRUE(c.ok()) << c.status();
  const std::string vm = (*c)->QCEInstanceName();
  EXPECT_TRUE(absl::StartsWith(vm, "taskling-linux-localvm-test-rn")) << vm;
  EXPECT_EQ(vm.size(), std::string("taskling-linux-localvm-test-rn").size() + 7);
  // The quota span carries no VM name because the name is chosen only after quota is granted. The
  // instance span finishes before the wait span starts, and the outer span closes last.
  EXPECT_THAT(lg.spans(), ElementsAre("awaiting_qce_quota", "finish_awaiting_qce_quota", "create_qce_taskling " + vm,
                                      "create_qce_instance " + vm, "finish_create_qce_instance",
                                      "wait_taskling_start " + vm, "finish_wait_taskling_start",
                                      "finish_create_qce_taskling"));
  EXPECT_THAT(lg.events(), ElementsAre("got_instance_info waiting_for_taskling..."));
  const std::string zone = Zone(vm);
  ASSERT_FALSE(zone.empty());
  EXPECT_TRUE(log.Has("Creating QCE VM \"" + vm + "\" for " + kLocalVMHost + " at " + zone));
  EXPECT_TRUE(log.Has("QCE VM \"" + vm + "\" now booting"));
  EXPECT_EQ((*c)->String(), (*c)->URL() + " QCE VM: " + vm);
  EXPECT_TRUE(pool_.instanceUsed(vm));
  // The region allows 24 instances and one grant has been deducted since the poll, which leaves
  // 23. The machine takes 2 of the 8 CPUs.
  EXPECT_EQ(pool_.capacityString(), "1/23 instances; 2/8 CPUs");
  auto st = (*c)->GetStatus(rt::Background());
  EXPECT_TRUE(st.ok()) << st.status();

  // The delete-at of the default lifetime.
  auto inst = cloud_.svc()->GetInstance(rt::Background(), Project(), zone, vm);
  ASSERT_TRUE(inst.ok());
  for (const auto& it : inst->Metadata->Items) {
    if (it.Key != "delete-at") continue;
    int64_t at = std::stoll(*it.Value);
    // The 30 s of slack covers the time between computing delete-at during creation and reading
    // the clock here.
    EXPECT_NEAR(at, absl::ToUnixSeconds(absl::Now() + absl::Minutes(45)), 30);
  }

  (*c)->Close().IgnoreError();
  // The heartbeat task gives the machine back.
  EXPECT_TRUE(pool_.waitInstanceUnused(vm, absl::Seconds(5)));
  // No further waiting is needed from here on: putTaskling deletes the VM and returns the quota
  // before it removes the mark, so once the mark is gone the checks below already hold.
  EXPECT_FALSE(pool_.instanceUsed(vm));
  EXPECT_TRUE(absl::IsNotFound(cloud_.svc()->GetInstance(rt::Background(), Project(), zone, vm).status()));
  EXPECT_EQ(pool_.capacityString(), "0/24 instances; 0/8 CPUs");
  // deleteVM records the name, which keeps a later sweep from asking for the same VM again.
  EXPECT_TRUE(Shared().deletedVMs.Get(vm).has_value());
}

TEST_F(PoolOnLocalCloud, FailuresLeaveNoMachineMarkOrQuota) {
  RecordingLogger lg;
  EXPECT_EQ(pool_.GetTaskling(rt::Background(), "host-nope", lg).status().message(),
            "qcepool: unknown host type \"host-nope\"");
  // The refusal comes before the first span, so the recorder stays empty.
  EXPECT_TRUE(lg.spans().empty());

  // The backend refuses the quota that the pool's view still grants.
  cloud_.Set("qce.local.cpus", "1");
  // The pool still believes 8 CPUs are free and grants 2, but the backend now allows only 1 and
  // refuses the insert. No VM was created, so only the quota and the mark need undoing.
  auto refused = pool_.GetTaskling(rt::Background(), kLocalVMHost, lg);
  EXPECT_THAT(refused.status().message(), HasSubstr("QUOTA_EXCEEDED"));
  EXPECT_EQ(pool_.capacityString(), "0/24 instances; 0/8 CPUs");  // given back at once
  cloud_.Set("qce.local.cpus", "8");

  // A machine that never boots: created, probed until the limit, deleted.
  cloud_.Set("qce.local.bootstub", "/bin/false");
  taskling::VMTiming t = taskling::testing::LocalCloud::Timing();
  // The agent will never answer, so a short limit makes the failure arrive after 300 ms of
  // probing.
  t.probe_limit = absl::Milliseconds(300);
  // Timing is fixed when a pool is built, so the short limit needs a second pool. That pool has
  // counters of its own, starting at zero, hence the poll that follows.
  QCETaskling& quick = NewPool(t);
  quick.pollQuota();
  rt::testutil::LogCapture log;
  auto silent = quick.GetTaskling(rt::Background(), kLocalVMHost, lg);
  EXPECT_THAT(silent.status().message(), HasSubstr("unable to probe taskilng at http://127.0.0."));
  EXPECT_TRUE(log.Has("Failed to create VM for host-linux-localvm-test at us-central1-"));
  // Unlike the refused request above, this VM did come to exist, so the failure path must also
  // delete it.
  EXPECT_TRUE(log.Has("Sent request to delete instance \"taskling-linux-localvm-test-rn"));
  EXPECT_EQ(quick.capacityString(), "0/24 instances; 0/8 CPUs");
  EXPECT_TRUE(quick.instancesActive().empty());
  // The zone was chosen at random, so each zone is searched for a leftover machine.
  for (const auto& z : buildenv::Staging()->VMZones) {
    auto list = cloud_.svc()->ListInstances(rt::Background(), Project(), z);
    EXPECT_TRUE(!list.ok() || list->empty()) << z;
  }
  // The outer span ends last and carries StartNewVM's error, so the error is found in the final
  // event.
  EXPECT_THAT(lg.spans().back(), HasSubstr("finish_create_qce_taskling: unable to probe"));
}

TEST_F(PoolOnLocalCloud, ContextLifetimeOverridesTheDefault) {
  // The lifetime travels in the context, and GetTaskling prefers it to the state's deleteTimeout
  // of 45 minutes.
  auto [ctx, cancel] = Shared().WithTasklingTimeout(rt::Background(), absl::Minutes(10));
  RecordingLogger lg;
  auto c = pool_.GetTaskling(ctx, kLocalVMHost, lg);
  ASSERT_TRUE(c.ok()) << c.status();
  const std::string vm = (*c)->QCEInstanceName();
  auto inst = cloud_.svc()->GetInstance(rt::Background(), Project(), Zone(vm), vm);
  ASSERT_TRUE(inst.ok());
  int64_t at = 0;
  for (const auto& it : inst->Metadata->Items) {
    if (it.Key == "delete-at") at = std::stoll(*it.Value);
  }
  EXPECT_NEAR(at, absl::ToUnixSeconds(absl::Now() + absl::Minutes(10)), 30);
  (*c)->Close().IgnoreError();
  EXPECT_TRUE(pool_.waitInstanceUnused(vm, absl::Seconds(5)));
  EXPECT_FALSE(pool_.instanceUsed(vm));
  cancel();
}

// The sweeper over seeded instances.
class SweepTest : public SharedFixture {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<platform::vmservice::LocalVMService>(tmp_ / "qce");
    UseService(svc_);
  }
  // An absent md leaves the instance with no metadata record at all, which the sweeper treats
  // differently from an empty record. AddInstance places the machine directly, with any creation
  // time the test wants, and boots nothing.
  void Seed(const std::string& name, std::optional<std::vector<platform::vmservice::MetadataItem>> md,
            absl::Time created) {
    platform::vmservice::Instance in;
    in.Name = name;
    if (md) in.Metadata = platform::vmservice::MetadataRecord{*md};
    in.CreationTimestamp = rt::json::FormatTime(created);
    ASSERT_TRUE(svc_->AddInstance(Project(), "us-central1-a", in).ok());
  }
  bool Exists(const std::string& name) {
    return svc_->GetInstance(rt::Background(), Project(), "us-central1-a", name).ok();
  }

  rt::testutil::TempDir tmp_{"sweep-"};
  std::shared_ptr<platform::vmservice::LocalVMService> svc_;
};

TEST_F(SweepTest, DeletesWhatShouldNoLongerExist) {
  // Both the seeded ages and the sweeper's idea of now come from this clock, so rows close to a
  // limit do not depend on how fast the test runs.
  rt::FakeClock clock(absl::FromUnixSeconds(1800000000));
  const absl::Time now = clock.Now();
  auto at = [](absl::Time t) { return std::vector<platform::vmservice::MetadataItem>{{"delete-at", absl::StrCat(absl::ToUnixSeconds(t))}}; };
  using MD = std::vector<platform::vmservice::MetadataItem>;
  // The rows set the rules against each other. Expiry applies to marked VMs and to names without
  // the taskling prefix, but a lease outranks it. Without a delete-at, a taskling VM of 2 h stays
  // and one of 3 h 1 min goes, while a foreign name stays even at 10 h.
  struct Row {
    std::string name;
    std::optional<MD> md;
    absl::Duration age;
    bool kept;
    std::string reason;  // in the deletion line
  } rows[] = {
      {"taskling-expired-in-use", at(now - absl::Minutes(1)), absl::Hours(1), false, "delete-at expiration"},
      {"other-expired", at(now - absl::Minutes(1)), absl::Hours(1), false, "delete-at expiration"},
      {"other-no-delete-at", MD{{"k", "v"}}, absl::Hours(10), true, ""},
      {"taskling-young", MD{}, absl::Hours(2), true, ""},
      {"taskling-old", MD{}, absl::Hours(3) + absl::Minutes(1), false, "no delete-at, created at "},
      {"taskling-earlier", at(now + absl::Hours(1)), absl::Minutes(5), false, "from earlier coordinator generation"},
      {"taskling-leased", at(now - absl::Hours(1)), absl::Hours(9), true, ""},
      {"taskling-soon", MD{{"delete-at", "soon"}, {"delete-at", std::nullopt}}, absl::Hours(1), true, ""},
      {"taskling-no-metadata", std::nullopt, absl::Hours(9), true, ""},
  };
  for (const auto& r : rows) Seed(r.name, r.md, now - r.age);
  QCETaskling p(Shared(), {.clock = &clock});
  // The first mark shows that being in use does not protect an expired VM. The second keeps
  // taskling-soon from being taken for an earlier coordinator's machine, so its row tests only the
  // unusable delete-at values.
  p.setInstanceUsed("taskling-expired-in-use", true);
  p.setInstanceUsed("taskling-soon", true);
  // Its delete-at passed an hour ago, so this answer is the one thing that keeps the leased VM.
  Shared().isQCERemoteTaskling = [](const std::string& n) { return n == "taskling-leased"; };

  rt::testutil::LogCapture log;
  ASSERT_TRUE(p.cleanZoneVMs("us-central1-a").ok());
  for (const auto& r : rows) {
    EXPECT_EQ(Exists(r.name), r.kept) << r.name;
    if (!r.kept) {
      EXPECT_TRUE(log.Has("deleting VM \"" + r.name + "\" in zone \"us-central1-a\"; " + r.reason)) << r.name;
    }
  }
  EXPECT_TRUE(log.Has("cleanZoneVMs: skipping remote taskling \"taskling-leased\""));
  EXPECT_TRUE(log.Has("invalid delete-at value \"soon\" seen; ignoring"));
  EXPECT_TRUE(log.Has("missing delete-at value; ignoring"));
  // A VM without a metadata record is passed over silently, even at nine hours old.
  EXPECT_FALSE(log.Has("taskling-no-metadata"));
  EXPECT_FALSE(log.Has("Failed to delete"));

  // An earlier-generation VM still listed is not asked for again while its
  // name is remembered.
  Seed("taskling-earlier", at(now + absl::Hours(1)), now - absl::Minutes(5));
  // The same name has been seeded again, but deletedVMs still holds it from the first sweep. The
  // second sweep therefore logs no new deletion and the machine stays.
  ASSERT_TRUE(p.cleanZoneVMs("us-central1-a").ok());
  EXPECT_EQ(log.Count("deleting VM \"taskling-earlier\""), 1);
  EXPECT_TRUE(Exists("taskling-earlier"));

  // A vanished VM: no error, no line.
  EXPECT_EQ(p.deleteVM("us-central1-a", "taskling-gone").value_or("x"), "");
  // The fallback "x" in the check above tells an error apart from the empty operation name that a
  // VM already gone is expected to give.
  EXPECT_FALSE(log.Has("taskling-gone"));
  p.setInstanceUsed("taskling-expired-in-use", false);
  p.setInstanceUsed("taskling-soon", false);
}

TEST_F(SweepTest, ReturnsAtOnceInDevModeOrWithoutAService) {
  QCETaskling p(Shared());
  Shared().qceMode = "dev";
  // Outside these two conditions the sweeper loops for ever, so the fact that the call returns is
  // itself the check.
  p.CleanUpOldVMs();
  Shared().qceMode = "prod";
  Shared().computeService = nullptr;
  p.CleanUpOldVMs();
  // A single sweep reports the missing service as an error to its caller, whereas the loop above
  // just ends.
  EXPECT_TRUE(absl::StartsWith(p.cleanZoneVMs("us-central1-a").message(), "qcepool: no VM service"));
}

}  // namespace
}  // namespace pool
