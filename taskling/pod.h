// Creation of an agent pod on a cluster: StartPod submits one pod that runs
// the host type's container image with bootstub as its command, waits until
// the pod runs and its agent answers, and returns an agent Client for it.
//
//   taskling::PodOpts o;
//   o.ProjectID = "zu-staging";
//   o.ImageRegistry = "registry.example/zu-staging";
//   o.DeleteIn = absl::Minutes(45);
//   auto c = taskling::StartPod(ctx, *kubeClient, "taskling-x-rn1234567", "host-linux-x", o);
//
// StartPod never deletes the pod; after a failure that follows the
// submission the caller deletes it. It runs on the caller's task, and the
// callbacks run there too.
#ifndef ZU_TASKLING_POD_H_
#define ZU_TASKLING_POD_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/kubeapi/api/quantity.h"
#include "platform/kubeapi/api/types.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "taskling/client.h"

namespace kubernetes {
class Client;
}  // namespace kubernetes

namespace taskling {

// The resources of an agent pod: CPU request "2", CPU limit "8", memory
// request and limit "4000000Ki".
const api::Quantity& TasklingCPU();
const api::Quantity& TasklingCPULimit();
const api::Quantity& TasklingMemory();

// The waits of StartPod's agent probe; tests shorten them.
struct PodTiming {
  absl::Duration probe_limit = absl::Minutes(3);  // the whole wait for the agent
  absl::Duration probe_pause = absl::Seconds(1);  // after a refused request
  absl::Duration probe_timeout = absl::Seconds(5);  // one request
  rt::Clock* clock = &rt::RealClock();
};

struct PodOpts {
  std::string ProjectID;      // selects the environment of the agent bucket
  std::string ImageRegistry;  // the registry prefix of the image
  KeyPair TLS;                // empty: a plain-HTTP agent on port 80
  // When not zero, the pod carries "delete-at" = now + DeleteIn (Unix s).
  absl::Duration DeleteIn = absl::ZeroDuration();
  std::function<void()> OnPodCreating;  // just before the pod is submitted
  std::function<void()> OnPodCreated;   // the pod runs
  std::function<void()> OnGotPodInfo;   // its address is known
  PodTiming Timing{};
  taskling::Timing ClientTiming{};      // the limits of the returned client
};

// registry without trailing "/", one "/", image without leading "/".
std::string imageID(const std::string& registry, const std::string& image);

// The pod record StartPod submits (now: the creation time, for
// "delete-at"). Errors: "invalid builder type %q" for a host type that is
// unknown or runs no container image; "unknown project %q".
absl::StatusOr<api::Pod> PodRecord(const std::string& podName, const std::string& hostType, const PodOpts& opts,
                                   absl::Time now);

// Errors: PodRecord's; the cluster client's, unchanged; "pod is in invalid
// state %q: %v"; the probe's ("polling the taskling pod for its status
// failed: %v", "taskling pod left the Running phase and entered phase %q",
// "taskling returned HTTP status code %d on try number %d"), or the
// context's error when the 3 minutes (or ctx) end first.
absl::StatusOr<std::shared_ptr<Client>> StartPod(const rt::Context& ctx, const kubernetes::Client& kube,
                                                 const std::string& podName, const std::string& hostType,
                                                 PodOpts opts);

}  // namespace taskling

#endif  // ZU_TASKLING_POD_H_
