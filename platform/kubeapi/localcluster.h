// A small cluster of our own on loopback: an API server speaking the core
// v1 paths and JSON the system uses (pods: create, get, list, delete, log;
// nodes; endpoints; the discovery documents the cluster command-line tool
// asks for first), over TLS with client-certificate authentication, whose
// pods run their container's command as a local process.
//
//   platform::kubeapi::LocalCluster::Options o;
//   o.dir = tmp;                             // certificates, pods' files
//   auto c = platform::kubeapi::LocalCluster::Start(o);
//   (*c)->Register(clusters, "zu-staging", "us-central1-f");  // its record
//   (*c)->WriteKubeconfig(tmp + "/kubeconfig");
//
// A pod's container runs its command[0] (the program named by the setting
// "kube.local.bootstub" for "/usr/local/bin/bootstub") with the container's
// environment, on its own loopback address 127.0.0.N, N from 254 down (the pod IP; an agent
// listens there on port 80, or on the setting "taskling.pod_tls_port"
// (default 443) when the environment carries a TLS certificate), its output
// kept as the pod's log. The pod is Pending until the process has started,
// then Running; when the process ends the pod is
// Succeeded (status 0) or Failed. Deleting a pod ends its process group.
// Every request without a client certificate of the cluster's CA is refused
// during the handshake. All operations are safe for concurrent use.
#ifndef ZU_PLATFORM_KUBEAPI_LOCALCLUSTER_H_
#define ZU_PLATFORM_KUBEAPI_LOCALCLUSTER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/kubeapi/api/types.h"
#include "platform/kubeapi/clusters.h"
#include "platform/kubeapi/pki.h"

namespace platform::kubeapi {

class LocalCluster {
 public:
  struct Options {
    std::string dir;                    // required: state of this cluster
    std::string name = "tasklings";     // the cluster's name in its record
    std::string listen = "127.0.0.1:0"; // the API server's address
    // The nodes' capacities ("cpu", "memory"); default one node of 8 CPUs
    // and 32Gi.
    std::vector<api::ResourceList> nodes{};
    // When false, pods stay Pending and run nothing (a cluster without room).
    bool run_pods = true;
  };
  static absl::StatusOr<std::unique_ptr<LocalCluster>> Start(Options o);
  ~LocalCluster();  // ends every pod's process and the server
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  std::string URL() const;            // "https://127.0.0.1:<port>"
  std::string HostPort() const;       // "127.0.0.1:<port>"
  const Authority& authority() const;
  const rt::tls::Certificate& clientCert() const;  // a user's certificate
  // The cluster's record (endpoint, base64 credentials) in zone.
  Cluster Record(const std::string& zone) const;
  absl::Status Register(DirClusterService& svc, const std::string& project, const std::string& zone) const;
  // A configuration file for the cluster command-line tool.
  absl::Status WriteKubeconfig(const std::string& path) const;

  // Test controls. The endpoints record of a service; a pod's phase (and
  // message) set by hand; an answer given instead of the usual one to
  // requests of method on exactly path (status and body; body "" keeps
  // the API's error object).
  void SetEndpoints(const std::string& service, const api::Endpoints& ep);
  absl::Status SetPodPhase(const std::string& name, const std::string& phase, const std::string& message = "",
                           const std::string& podIP = "");
  void SetAnswer(const std::string& method, const std::string& path, int status, std::string body);
  void ClearAnswers();
  // Pods created without the API (from an earlier run, by others).
  void AddPod(api::Pod p);
  // The requests served so far: "METHOD PATH".
  std::vector<std::string> Requests() const;
  // Waits (in real time, up to limit) until a request "METHOD PATH" equal
  // to req has come in; true once it has. Woken by each request, for tests
  // whose request is made by a task of the code under test.
  bool WaitForRequest(const std::string& req, absl::Duration limit = absl::Seconds(30)) const;
  // Waits (in real time, up to limit) until pod name exists with one of
  // phases (any phase when phases is empty); true once it does. Woken by
  // every change of the cluster's pods.
  bool WaitForPod(const std::string& name, const std::vector<std::string>& phases = {},
                  absl::Duration limit = absl::Seconds(30)) const;
  // The process id of a pod's container, 0 when none runs.
  int PodPid(const std::string& name) const;

  struct State;

 private:
  LocalCluster() = default;
  std::shared_ptr<State> s_;
};

}  // namespace platform::kubeapi

#endif  // ZU_PLATFORM_KUBEAPI_LOCALCLUSTER_H_
