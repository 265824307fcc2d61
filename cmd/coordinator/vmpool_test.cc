// A machine request for a VM host type, through the scheduler and the VM
// pool, on the local VM service: the machine boots through bootstub, its
// agent answers, and closing the client deletes it and returns its quota.
#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/poolchoice.h"
#include "cmd/coordinator/sched.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/qcepool.h"
#include "runtime/testing_log.h"
#include "taskling/client.h"
#include "taskling/testing_localcloud.h"

namespace coordinator {
namespace {

TEST(VMPoolThroughScheduler, BootsServesAndDeletes) {
  taskling::testing::LocalCloud cloud;
  if (!cloud.Init()) GTEST_SKIP() << cloud.skip_reason();
  // Outlive the test, as the clients' heartbeat tasks may still be giving
  // the machine back.
  pool::SharedState& sh = *new pool::SharedState;
  sh.buildEnv = buildenv::Staging();
  sh.computeService = cloud.svc();
  sh.deleteTimeout = absl::Minutes(45);
  sh.qceMode = "prod";
  pool::QCETaskling& qce = *new pool::QCETaskling(sh, {.vmTiming = cloud.Timing()});
  pool::Pools pools;
  pools.qce = &qce;
  qce.pollQuota();
  const std::string before = qce.capacityString();

  rt::testutil::LogCapture log;
  Scheduler::Options so;
  so.poolFor = [&](const dashboard::HostConfig& hc) { return poolForConf(pools, &sh, &hc); };
  Scheduler s(so);
  SchedItem item;
  item.HostType = taskling::testing::kLocalVMHost;
  auto c = s.GetTaskling(rt::Background(), &item);
  ASSERT_TRUE(c.ok()) << c.status();
  const std::string vm = (*c)->QCEInstanceName();
  EXPECT_TRUE(log.Has("Creating QCE VM \"" + vm + "\" for host-linux-localvm-test at us-central1-"));
  EXPECT_TRUE(log.Has("QCE VM \"" + vm + "\" now booting"));
  EXPECT_TRUE(log.Has("sched.gettaskling: got_instance_info, waiting_for_taskling..."));
  auto st = (*c)->GetStatus(rt::Background());
  EXPECT_TRUE(st.ok()) << st.status();

  (*c)->Close().IgnoreError();
  // The wait ends at the release; its limit outlasts a loaded host's stalls.
  EXPECT_TRUE(qce.waitInstanceUnused(vm, absl::Seconds(60)));
  EXPECT_FALSE(qce.instanceUsed(vm));
  EXPECT_EQ(qce.capacityString(), before);
  EXPECT_TRUE(log.Has("Sent request to delete instance \"" + vm + "\""));
  for (const auto& z : buildenv::Staging()->VMZones) {
    EXPECT_FALSE(cloud.svc()->GetInstance(rt::Background(), cloud.Project(), z, vm).ok()) << z;
  }
}

}  // namespace
}  // namespace coordinator
