// The managed cluster service's cluster-management API, as far as the
// system uses it: look a cluster up by project, zone and name, or list a
// project's clusters in every zone; each record names the cluster's API
// server address and its credentials (base64 PEM texts).
//
// The backend here keeps one record per cluster in a directory
// (<dir>/<project>/<zone>/<name>.json, the API's JSON form), written by the
// local cluster (localcluster.h) when it starts, or by hand for a real
// cluster whose API address and credentials are known:
//
//   {"name":"tasklings","zone":"us-central1-f","endpoint":"203.0.113.7",
//    "masterAuth":{"clientCertificate":"<base64>","clientKey":"<base64>",
//                  "clusterCaCertificate":"<base64>"}}
#ifndef ZU_PLATFORM_KUBEAPI_CLUSTERS_H_
#define ZU_PLATFORM_KUBEAPI_CLUSTERS_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/context.h"

namespace platform::kubeapi {

struct MasterAuth {
  std::string ClientCertificate;     // base64 of a PEM certificate
  std::string ClientKey;             // base64 of a PEM key
  std::string ClusterCaCertificate;  // base64 of PEM certificates
};

struct Cluster {
  std::string Name;
  std::string Zone;
  std::string Endpoint;  // the API server's host (and port)
  MasterAuth Auth;
};

struct ClusterList {
  std::vector<Cluster> Clusters;
  std::vector<std::string> MissingZones;  // zones the answer could not cover
};

class ClusterService {
 public:
  virtual ~ClusterService() = default;
  // A NotFound error when the project has no such cluster in the zone.
  virtual absl::StatusOr<Cluster> GetCluster(const rt::Context& ctx, const std::string& project,
                                             const std::string& zone, const std::string& name) = 0;
  // zone "-": every zone.
  virtual absl::StatusOr<ClusterList> ListClusters(const rt::Context& ctx, const std::string& project,
                                                   const std::string& zone) = 0;
};

// The record-directory backend. dir "": the setting "qke.dir" (default
// <data dir>/qke). Safe for concurrent use.
class DirClusterService : public ClusterService {
 public:
  explicit DirClusterService(std::string dir = "");
  absl::StatusOr<Cluster> GetCluster(const rt::Context& ctx, const std::string& project, const std::string& zone,
                                     const std::string& name) override;
  absl::StatusOr<ClusterList> ListClusters(const rt::Context& ctx, const std::string& project,
                                           const std::string& zone) override;
  // Writes (replaces) a cluster's record.
  absl::Status Put(const std::string& project, const Cluster& c);
  absl::Status Remove(const std::string& project, const std::string& zone, const std::string& name);
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The service programs use when none is given.
std::shared_ptr<ClusterService> DefaultClusterService();

}  // namespace platform::kubeapi

#endif  // ZU_PLATFORM_KUBEAPI_CLUSTERS_H_
