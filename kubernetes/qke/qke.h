// The client of a named cluster of the managed cluster service: the
// cluster is looked up through the service's cluster-management API, and
// its API server is reached over TLS trusting the cluster's own CA and
// presenting the cluster's client certificate (no bearer token goes to the
// cluster).
//
//   auto c = qke::NewClient(ctx, "tasklings", {qke::OptZone("us-central1-f"),
//                                              qke::OptProject("zu-staging")});
//
// The context covers the look-up only.
#ifndef ZU_KUBERNETES_QKE_QKE_H_
#define ZU_KUBERNETES_QKE_QKE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "kubernetes/client.h"
#include "runtime/context.h"

namespace buildenv {
class TokenSource;
}  // namespace buildenv
namespace platform::kubeapi {
class ClusterService;
}  // namespace platform::kubeapi

namespace qke {

struct clientOpt {
  std::string Project;
  std::shared_ptr<buildenv::TokenSource> TokenSource;
  std::string Zone;
  // The cluster-management API; null: platform::kubeapi::DefaultClusterService().
  std::shared_ptr<platform::kubeapi::ClusterService> Service;
  kubernetes::Client::Options Client;
};

// Changes the options; applied in the order given.
using ClientOpt = std::function<void(clientOpt*)>;
ClientOpt OptProject(std::string project);
ClientOpt OptZone(std::string zone);
ClientOpt OptTokenSource(std::shared_ptr<buildenv::TokenSource> ts);
ClientOpt OptService(std::shared_ptr<platform::kubeapi::ClusterService> svc);
ClientOpt OptClientOptions(kubernetes::Client::Options o);

// Errors: "failed to get a token source: %v", "metadata.ProjectID: %v",
// "cluster %q could not be found in project %q, zone %q: %v", "QKE cluster
// list response contains missing zones: %v", "cluster %q not found in any
// zone", "cluster %q is ambiguous without using qke.OptZone to specify a
// zone", "error decoding %s cert: %v", "x509 client key pair could not be
// generated: %v", "kubernetes HTTP client could not be created: %v".
absl::StatusOr<std::shared_ptr<kubernetes::Client>> NewClient(const rt::Context& ctx, const std::string& clusterName,
                                                              const std::vector<ClientOpt>& opts);

}  // namespace qke

#endif  // ZU_KUBERNETES_QKE_QKE_H_
