// The container pool: build machines that are pods on the environment's
// build cluster, one per request, each running the host type's container
// image with the agent; also the capacity poll of the build cluster (every
// 15 s, for the status page) and the sweep of expired pods and of pods an
// earlier coordinator left (every 60 s).
//
//   pool::KubeTasklingPool kube(shared, {});
//   absl::Status err = kube.InitKube(hooks);  // after InitQCE; an error disables it
//   pools.kube = &kube;                          // when err is OK
//   rt::Spawn([&] { kube.CleanUpOldPodsLoop(ctx); });   // outside dev mode
//
// A pod is deleted when the agent client GetTaskling returned is closed (or
// its agent is declared dead), or when the request's context ends, whichever
// comes first; the "delete-at" annotation and the sweep remove pods whose
// coordinator went away. The pool reads buildEnv, qcpCreds and kubeErr of
// the shared state. All operations are safe for concurrent use; the lock
// guards the pod table and the capacity figures and is never held across a
// cluster call.
#ifndef ZU_INTERNAL_COORDINATOR_POOL_KUBEPOOL_H_
#define ZU_INTERNAL_COORDINATOR_POOL_KUBEPOOL_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/coordinator/pool/pool.h"
#include "platform/kubeapi/api/quantity.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "taskling/pod.h"

namespace kubernetes {
class Client;
}  // namespace kubernetes
namespace platform::kubeapi {
class ClusterService;
}  // namespace platform::kubeapi

namespace pool {

class KubeTasklingPool : public Taskling {
 public:
  struct Options {
    // Times the capacity poll, the sweep, the pods' ages and their
    // "delete-at"; null: the real clock.
    rt::Clock* clock = nullptr;
    // The cluster-management API; null: the platform's default.
    std::shared_ptr<platform::kubeapi::ClusterService> clusters{};
    // The waits of a pod's creation and the limits of its agent client.
    taskling::PodTiming podTiming{};
    taskling::Timing clientTiming{};
    absl::Duration kubePoll = absl::Seconds(5);  // the clients' pod-status poll
  };

  // What InitKube connects.
  struct Hooks {
    // Starts the repository-mirror probe over the tools cluster (run in a
    // task of the pool's own).
    std::function<void(std::shared_ptr<kubernetes::Client> tools)> monitorReposync{};
    // Installs the source cache's dial to the mirror.
    std::function<void(std::function<absl::StatusOr<rt::net::ConnPtr>(const rt::Context&)>)> registerReposyncDial{};
  };

  KubeTasklingPool(SharedState& sh, Options o);
  KubeTasklingPool(const KubeTasklingPool&) = delete;
  KubeTasklingPool& operator=(const KubeTasklingPool&) = delete;
  // Ends the capacity poll and the sweep and waits for the pool's tasks.
  ~KubeTasklingPool() override;

  // Connects the build and tools clusters of the environment, registers the
  // mirror's dial, starts the mirror probe and the capacity poll. Errors:
  // "Kubernetes builders disabled due to KubeBuild.MaxNodes == 0", "coordinator
  // not running with access to the Cloud Platform scope.", or the cluster
  // look-up's.
  absl::Status InitKube(const Hooks& hooks);

  // A pod of hostType with a ready agent. Errors: "kubepool: invalid host
  // type %q", the stored kubeErr, or StartPod's (a pod that may exist is
  // then deleted).
  absl::StatusOr<std::shared_ptr<taskling::Client>> GetTaskling(const rt::Context& ctx, const std::string& hostType,
                                                                Logger& logger) override;
  // "Kubernetes pool capacity: <pods in the table>/<CPUs of the cluster>".
  std::string String() const override;
  void WriteHTMLStatus(rt::Writer& w) const;
  // Sweeps at once and then every 60 s until ctx ends; each sweep limited
  // to 5 minutes.
  void CleanUpOldPodsLoop(const rt::Context& ctx);

  std::shared_ptr<kubernetes::Client> tasklingsKubeClient() const { return tasklings_; }
  std::shared_ptr<kubernetes::Client> zuKubeClient() const { return tools_; }
  const std::string& registryPrefix() const { return registry_prefix_; }

  // The parts, for tests.
  void pollCapacity(const rt::Context& ctx);
  std::string capacityString() const;
  void cleanUpOldPods(const rt::Context& ctx);
  void setPodUsed(const std::string& name, bool used);
  absl::Status updatePodHistory(const std::string& name, absl::Time requested, absl::Time ready, absl::Time deleted);
  bool podUsed(const std::string& name) const;
  // Waits (in real time, up to limit) until name is no longer in the
  // table, as after the deletion task of a released pod; true once so.
  bool awaitPodUnused(const std::string& name, absl::Duration limit = absl::Seconds(30)) const;
  std::vector<ResourceTime> podsActive() const;
  // The pod name for hostType: "taskling-" + host type without "host-" +
  // "-rn" + 7 hex digits.
  static std::string podName(const std::string& hostType);

 private:
  struct podHistory {
    absl::Time requestedAt = absl::InfinitePast();
    absl::Time readyAt = absl::InfinitePast();
    absl::Time deletedAt = absl::InfinitePast();
  };
  struct kubeResource {
    api::Quantity cpu, memory;
  };
  static kubeResource zeroResource();
  // Deletes a started pod once, when its client closes or ctx ends.
  void releaseOnEnd(const rt::Context& ctx, const std::shared_ptr<taskling::Client>& c, const std::string& name);

  SharedState& sh_;
  const Options opts_;
  rt::Clock& clock_;
  std::shared_ptr<kubernetes::Client> tasklings_, tools_;  // written by InitKube
  std::string registry_prefix_;
  rt::Context ctx_;  // ends with the pool
  rt::CancelFunc cancel_;

  mutable absl::Mutex mu_;
  std::map<std::string, podHistory> pods_ ABSL_GUARDED_BY(mu_);
  kubeResource cluster_ ABSL_GUARDED_BY(mu_), pending_ ABSL_GUARDED_BY(mu_), running_ ABSL_GUARDED_BY(mu_);
  struct release;
  std::map<std::string, std::shared_ptr<release>> releases_ ABSL_GUARDED_BY(mu_);
  rt::TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace pool

#endif  // ZU_INTERNAL_COORDINATOR_POOL_KUBEPOOL_H_
