// Test-only: a local cluster for a test, a client of it, and its records
// under the names an environment gives its clusters.
//
//   auto c = kubernetes::testing::StartCluster(tmp + "/cluster");
//   ASSERT_TRUE(c.ok()) << c.status();
//   auto kube = kubernetes::testing::ClientOf(**c, absl::Milliseconds(20));
//   ASSERT_TRUE(kubernetes::testing::RecordAs(**c, records, env).ok());
#ifndef ZU_KUBERNETES_TESTING_CLUSTER_H_
#define ZU_KUBERNETES_TESTING_CLUSTER_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "kubernetes/client.h"
#include "platform/kubeapi/clusters.h"
#include "platform/kubeapi/localcluster.h"
#include "runtime/http/client.h"

namespace kubernetes::testing {

using platform::kubeapi::Cluster;
using platform::kubeapi::DirClusterService;
using platform::kubeapi::LocalCluster;

// A cluster under dir (its pods stay Pending unless runPods), or the
// reason it did not start.
inline absl::StatusOr<std::unique_ptr<LocalCluster>> StartCluster(const std::string& dir, bool runPods = true) {
  LocalCluster::Options o;
  o.dir = dir;
  o.run_pods = runPods;
  return LocalCluster::Start(o);
}

// A client with the cluster's CA and client certificate, polling pods every
// poll (on clock; null: the real one).
inline std::shared_ptr<kubernetes::Client> ClientOf(const LocalCluster& c, absl::Duration poll,
                                                    rt::Clock* clock = nullptr) {
  rt::http::ClientOptions ho;
  ho.tls.root_cas_pem = c.authority().ca.cert_pem;
  ho.tls.certificates = {c.clientCert()};
  kubernetes::Client::Options ko;
  ko.poll = poll;
  ko.clock = clock;
  return *kubernetes::NewClient(c.URL(), std::make_shared<rt::http::Client>(ho), ko);
}

// Records the cluster as env's build and tools clusters, in its control zone.
inline absl::Status RecordAs(const LocalCluster& c, DirClusterService& svc, const buildenv::Environment& env) {
  for (const auto& name : {env.KubeBuild.Name, env.KubeTools.Name}) {
    Cluster r = c.Record(env.ControlZone);
    r.Name = name;
    if (absl::Status s = svc.Put(env.ProjectName, r); !s.ok()) return s;
  }
  return absl::OkStatus();
}

}  // namespace kubernetes::testing

#endif  // ZU_KUBERNETES_TESTING_CLUSTER_H_
