// The coordinator's container pool: started at start-up over the cluster
// service, chosen for container host types, its pods made and released
// through the scheduler, shown on the status page.
#include <unistd.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "buildenv/buildenv.h"
#include "buildenv/credentials.h"
#include "cmd/coordinator/poolchoice.h"
#include "cmd/coordinator/sched.h"
#include "cmd/coordinator/coordinator.h"
#include "cmd/coordinator/frontpage.h"
#include "dashboard/hosts.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kubernetes/client.h"
#include "platform/kubeapi/clusters.h"
#include "platform/kubeapi/localcluster.h"
#include "kubernetes/testing_cluster.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace coordinator {
namespace {

using ::testing::HasSubstr;

// A host type of the test's own, so adding it does not replace a real entry of the host table.
constexpr char kPodHost[] = "host-linux-coordpod-test";

// Hands out a fixed token, so the coordinator has credentials without asking any outside service.
class StaticToken : public buildenv::TokenSource {
 public:
  absl::StatusOr<buildenv::OAuthToken> Token() override { return buildenv::OAuthToken{"t"}; }
};

std::string BinDir() {
  return rt::testutil::BinaryDir() + "/bin";
}

// Each test makes its own Coordinator over env_ and clusters_. StartCluster must run before
// initKube if the pool is to come up; leaving it out is how the disabled case is made.
class CoordinatorKubeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dashboard::HostConfig h;
    h.HostType = kPodHost;
    h.ContainerImage = "linux-x86-std:latest";
    h.tasklingURLTmpl = "https://objstore.example/$BUCKET/taskling.linux-amd64";
    // The host table is shared by the whole process and the entry is not removed afterwards; the
    // next test's SetUp simply overwrites it.
    dashboard::Hosts()[kPodHost] = std::make_shared<dashboard::HostConfig>(h);
    // A copy of its own, so the changes here and in the tests stay out of the shared staging
    // environment.
    env_ = *buildenv::Staging();
    env_.KubeBuild.MaxNodes = 2;
    env_.PreferContainersOnPodnix = false;
    clusters_ = std::make_shared<platform::kubeapi::DirClusterService>(tmp_.path() + "/qke");
  }
  void StartCluster() {
    auto c = kubernetes::testing::StartCluster(tmp_.path() + "/cluster", true);
    ASSERT_TRUE(c.ok()) << c.status();
    cluster_ = std::move(*c);
    // One local cluster serves as both the build and the tools cluster.
    ASSERT_TRUE(kubernetes::testing::RecordAs(*cluster_, *clusters_, env_).ok());
  }
  std::unique_ptr<Coordinator> NewCoordinator() {
    Coordinator::Options o;
    o.kube.clusters = clusters_;
    // Short pauses keep the waits for pods brief.
    o.kube.podTiming.probe_pause = absl::Milliseconds(20);
    o.kube.kubePoll = absl::Milliseconds(20);
    auto c = std::make_unique<Coordinator>(o);
    // A pointer, not a copy: a test's later change to env_ takes effect at once, and env_ must
    // outlive the coordinator.
    c->shared().buildEnv = &env_;
    c->shared().qcpCreds = std::make_shared<buildenv::CloudCredentials>(
        buildenv::CloudCredentials{env_.ProjectName, std::make_shared<StaticToken>()});
    return c;
  }

  rt::testutil::TempDir tmp_;
  buildenv::Environment env_;
  std::shared_ptr<platform::kubeapi::DirClusterService> clusters_;
  std::unique_ptr<platform::kubeapi::LocalCluster> cluster_;
};

TEST_F(CoordinatorKubeTest, BuildRequestMakesAPod) {
  if (::access((BinDir() + "/taskling").c_str(), X_OK) != 0) GTEST_SKIP() << "taskling not built";
  // Set before the cluster starts and kept to the end of the test, so that pods started at any
  // point find the program to run.
  settings::ScopedOverride prog("kube.local.bootstub", BinDir() + "/taskling");
  StartCluster();
  auto c = NewCoordinator();
  ASSERT_TRUE(c->initKube().ok());
  EXPECT_TRUE(c->shared().kubeErr.ok());
  const dashboard::HostConfig& host = *dashboard::Hosts()[kPodHost];
  // Only the container pool is filled in, so the check with PreferContainersOnPodnix on can ask
  // only that another choice is made.
  pool::Pools pools;
  pools.kube = &c->kubePool();
  EXPECT_EQ(poolForConf(pools, &c->shared(), &host), &c->kubePool());
  // An environment that prefers containers on VMs keeps them there.
  env_.PreferContainersOnPodnix = true;
  EXPECT_NE(poolForConf(pools, &c->shared(), &host), &c->kubePool());
  env_.PreferContainersOnPodnix = false;

  SchedItem item;
  item.HostType = kPodHost;
  item.Name = "linux-coordpod";
  auto m = c->sched().GetTaskling(rt::Background(), &item);
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_TRUE((*m)->GetStatus(rt::Background()).ok());
  auto pods = c->kubePool().tasklingsKubeClient()->GetPods(rt::Background());
  ASSERT_TRUE(pods.ok());
  ASSERT_EQ(pods->size(), 1u);
  // Kept now, because the pod is gone from the listing by the time the name is needed again.
  const std::string name = (*pods)[0].ObjectMeta.Name;
  EXPECT_EQ((*pods)[0].ObjectMeta.Labels.at("type"), kPodHost);

  statusData d = gatherStatus(c->statusSources());
  EXPECT_THAT(d.KubePoolStatus, HasSubstr("<li>" + name + ", "));

  (*m)->Close().IgnoreError();
  // Closing the client does not wait for the pod's removal, so the listing is checked only after
  // this returns.
  EXPECT_TRUE(c->kubePool().awaitPodUnused(name));  // the pool's deletion task
  EXPECT_TRUE(c->kubePool().tasklingsKubeClient()->GetPods(rt::Background())->empty());
}

TEST_F(CoordinatorKubeTest, NoClusterDisablesThePool) {
  auto c = NewCoordinator();
  // Must exist before initKube, which logs the message counted below.
  rt::testutil::LogCapture logs;
  absl::Status err = c->initKube();
  EXPECT_FALSE(err.ok());
  // The error is both returned and kept in the shared state, where later code can see that the
  // pool is off.
  EXPECT_EQ(c->shared().kubeErr, err);
  EXPECT_EQ(logs.Count("Kube support disabled due to error initializing Kubernetes: cluster \"tasklings\""), 1);
  const dashboard::HostConfig& host = *dashboard::Hosts()[kPodHost];
  // With the pool disabled, the same container host falls back to the VM pool.
  EXPECT_EQ(poolForConf(c->builds().pools, &c->shared(), &host), c->builds().pools.qce);
  // The status page still lists the disabled pool, with no capacity.
  EXPECT_NE(renderStatus(gatherStatus(c->statusSources()))->find("<li><b>Kubernetes pool</b> capacity: <ul><li>0 CPUs"),
            std::string::npos);
}

}  // namespace
}  // namespace coordinator
