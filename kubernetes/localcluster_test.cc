/*
 * Checks LocalCluster from the outside by three routes: its record in a directory-backed cluster
 * service, the project's own client, and the real kubectl binary. The fixture starts one cluster
 * in a temporary directory and a client that polls it every 20 ms. Pods are created through the
 * client, which returns once they run, so what kubectl or the client lists next can be checked
 * without further waiting.
 */
#include "platform/kubeapi/localcluster.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kubernetes/client.h"
#include "platform/kubeapi/clusters.h"
#include "kubernetes/testing_cluster.h"
#include "runtime/http/client.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"

namespace platform::kubeapi {
namespace {

namespace testing = ::kubernetes::testing;

using ::testing::HasSubstr;

// Tests the same fixed path that Kubectl runs, not whatever PATH would find.
bool HaveKubectl() { return ::access("/usr/bin/kubectl", X_OK) == 0; }

// kubectl's combined output and whether it succeeded.
std::pair<bool, std::string> Kubectl(const std::string& kubeconfig, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/kubectl", "--kubeconfig", kubeconfig, "--request-timeout=20s"};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command c(argv);
  // HOME names a directory that should not exist, to keep a user's own kubectl settings out of the
  // test.
  c.env = std::vector<std::string>{"HOME=/nonexistent", "PATH=/usr/bin:/bin"};
  std::string out;
  absl::Status s = c.CombinedOutput(&out);
  // The output is returned on failure too, so that assertions can print kubectl's own message.
  return {s.ok(), out};
}

class LocalClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::StartCluster(tmp_.path() + "/cluster");
    ASSERT_TRUE(c.ok()) << c.status();
    cluster_ = std::move(*c);
    kube_ = testing::ClientOf(*cluster_, absl::Milliseconds(20));
  }
  // The command is a real program that stays up for ten minutes, longer than a test needs. The
  // label and the image matter as well: the kubectl test looks for both in the description.
  api::Pod SleepPod(const std::string& name) {
    api::Pod p;
    p.ObjectMeta.Name = name;
    p.ObjectMeta.Labels = {{"role", "taskling"}};
    api::Container c;
    c.Name = "taskling";
    c.Image = "reg.example/p/img";
    c.Command = {"/bin/sleep", "600"};
    c.Resources.Requests = {{"cpu", api::MustParse("2")}};
    p.Spec.Containers = {c};
    return p;
  }
  rt::testutil::TempDir tmp_;
  std::unique_ptr<LocalCluster> cluster_;
  std::shared_ptr<kubernetes::Client> kube_;
};

TEST_F(LocalClusterTest, RecordsAndStateSurviveARestart) {
  DirClusterService svc(tmp_.path() + "/qke");
  ASSERT_TRUE(cluster_->Register(svc, "proj", "zone-a").ok());
  auto got = svc.GetCluster(rt::Background(), "proj", "zone-a", "tasklings");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->Endpoint, cluster_->HostPort());
  // In a service backed by a directory, a name with ".." could lead out of it, so the look-up has
  // to fail.
  EXPECT_FALSE(svc.GetCluster(rt::Background(), "proj", "zone-a", "../x").ok());
  // "-" stands for every zone.
  auto list = svc.ListClusters(rt::Background(), "proj", "-");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->Clusters.size(), 1u);
  EXPECT_TRUE(absl::IsNotFound(svc.GetCluster(rt::Background(), "proj", "zone-b", "tasklings").status()));

  // The CA is kept: a restarted cluster still trusts the old client.
  const std::string ca = cluster_->authority().ca.cert_pem;
  // The first cluster has to be gone before another one opens the same directory.
  cluster_.reset();
  LocalCluster::Options o;
  o.dir = tmp_.path() + "/cluster";
  auto again = LocalCluster::Start(o);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->authority().ca.cert_pem, ca);
}

// A pod asking for more than a quantity holds (cut to 2^63-1 when read),
// or for a negative amount, is refused, not run with what was cut.
TEST_F(LocalClusterTest, AbsurdQuantitiesAreRefused) {
  // The limit is 2^63-1, about 9.22e18. "1e30" is far above it and "10E", which is 10 * 10^18 =
  // 1e19, only just; "512Mi" is 536870912 and fits.
  struct Case {
    std::string resource, text;
    bool refused;
    std::string says;
  } cases[] = {
      {"memory", "1e30", true, "resources.requests[memory]: Invalid value: "},
      {"cpu", "10E", true, "resources.requests[cpu]: Invalid value: "},
      {"cpu", "-1", true, "resources.requests[cpu]: Invalid value: "},
      {"memory", "512Mi", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource + "=" + c.text);
    // A new name for each case, so that a refusal cannot be a 409 for a pod that already exists.
    api::Pod p = SleepPod("taskling-q" + std::to_string(n++));
    // For cpu this replaces the 2 set by SleepPod; for memory it adds a second request. The
    // dereference relies on ParseQuantity accepting even the oversized texts, which leaves the
    // refusal to the server.
    p.Spec.Containers[0].Resources.Requests[c.resource] = *api::ParseQuantity(c.text);
    auto st = kube_->RunLongLivedPod(rt::Background(), p);
    EXPECT_EQ(!st.ok(), c.refused) << (st.ok() ? "ran" : st.status().ToString());
    if (c.refused && !st.ok()) {
      const std::string msg(st.status().message());
      EXPECT_THAT(msg, HasSubstr("http error: 422 "));
      EXPECT_THAT(msg, HasSubstr(c.says));
      EXPECT_THAT(msg, HasSubstr(c.text == "-1" ? "must be greater than or equal to 0" : "quantity too large"));
    }
  }
  // Only the 512Mi pod was created; the three refused ones left nothing behind.
  EXPECT_EQ(kube_->GetPods(rt::Background())->size(), 1u);
}

// The cluster command-line tool lists, describes and deletes the pods.
TEST_F(LocalClusterTest, KubectlListsDescribesAndDeletes) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  const std::string kc = tmp_.path() + "/kubeconfig";
  ASSERT_TRUE(cluster_->WriteKubeconfig(kc).ok());
  // Returns once the pod is running, which the listing below expects to see.
  ASSERT_TRUE(kube_->RunLongLivedPod(rt::Background(), SleepPod("taskling-linux-x-rn1234567")).ok());

  auto [ok, out] = Kubectl(kc, {"get", "pods"});
  EXPECT_TRUE(ok) << out;
  EXPECT_THAT(out, HasSubstr("taskling-linux-x-rn1234567"));
  EXPECT_THAT(out, HasSubstr("Running"));

  std::tie(ok, out) = Kubectl(kc, {"get", "nodes"});
  EXPECT_TRUE(ok) << out;
  EXPECT_THAT(out, HasSubstr("local-node-0"));

  std::tie(ok, out) = Kubectl(kc, {"describe", "pod", "taskling-linux-x-rn1234567"});
  EXPECT_TRUE(ok) << out;
  EXPECT_THAT(out, HasSubstr("reg.example/p/img"));
  EXPECT_THAT(out, HasSubstr("role=taskling"));

  std::tie(ok, out) = Kubectl(kc, {"delete", "pod", "taskling-linux-x-rn1234567"});
  EXPECT_TRUE(ok) << out;
  EXPECT_THAT(out, HasSubstr("deleted"));
  // By default kubectl delete waits until the object is gone, so the list can be read at once.
  EXPECT_TRUE(kube_->GetPods(rt::Background())->empty());

  // Without the client certificate the server refuses.
  std::string bad = tmp_.path() + "/anon";
  // The user entry holds no credentials, and skipping verification lets kubectl accept the
  // server's certificate without knowing its CA. What remains to make the command fail is the
  // missing client certificate.
  ASSERT_TRUE(rt::WriteFile(bad, "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " +
                                     cluster_->URL() + "\n    insecure-skip-tls-verify: true\nusers:\n- name: u\n"
                                     "  user: {}\ncontexts:\n- name: c\n  context:\n    cluster: c\n    user: u\n"
                                     "current-context: c\n", 0600).ok());
  std::tie(ok, out) = Kubectl(bad, {"get", "pods"});
  EXPECT_FALSE(ok) << out;
}

}  // namespace
}  // namespace platform::kubeapi
