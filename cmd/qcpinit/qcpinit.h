// qcpinit's steps: the project's two container clusters made through the
// deployment-template service, and the coordinator's metric descriptors.
#ifndef ZU_CMD_QCPINIT_QCPINIT_H_
#define ZU_CMD_QCPINIT_QCPINIT_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "internal/buildzu/buildzu.h"
#include "platform/monitoring/monitoring.h"
#include "platform/stackloom/stackloom.h"
#include "runtime/clock.h"

namespace qcpinit {

struct Options {
  // -make-clusters: comma-separated cluster names to create.
  std::string makeClusters = "zu,tasklings";
  // The services; null: the deployment's (platform factories).
  std::shared_ptr<platform::stackloom::Client> stackloom;
  std::shared_ptr<platform::monitoring::MetricClient> metrics;
  // The pause between reads of a running operation, on clock (null: real).
  absl::Duration poll = absl::Seconds(2);
  rt::Clock* clock = nullptr;
};

// Whether name is one of the comma-separated entries of makeClusters
// (exact match, blanks kept; an empty list matches only the empty name).
bool wantClusterCreate(const std::string& makeClusters, const std::string& name);

// 10 random bytes as 20 lower-case hexadecimal digits.
std::string randomPassword();

// The "kube" template's deployment configuration for one cluster of env,
// with the given password; the values inserted as they are.
std::string KubeConfigYAML(const buildenv::Environment& env, const buildenv::KubeConfig& kube,
                           const std::string& password);

// Makes the cluster kube as a deployment of its name in the environment's
// project and waits (polling every o.poll, without limit) until its
// operation is DONE. A name makeClusters does not want is skipped with a
// log line. Errors: "MaxNodes/MinNodes values cannot be 0", "Failed to
// create cluster with Stackloom: ...", "Failed to get op ...", "Failed to
// create." (the operation's message is logged), "Unknown status ...".
absl::Status createCluster(const buildzu::Client& bc, const buildenv::KubeConfig& kube, const Options& o);

// Creates the descriptor of every metric of the coordinator's table, in
// order, in the environment's project; the first error is returned and the
// rest are not sent.
absl::Status createMetrics(const buildzu::Client& bc, const Options& o);

}  // namespace qcpinit

#endif  // ZU_CMD_QCPINIT_QCPINIT_H_
