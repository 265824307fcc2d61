// qcpinit sets up the cloud project the coordinator runs in: its two
// container clusters (through the deployment-template service) and, with
// -make-metrics, the coordinator's monitoring metric descriptors.
#include <string>

#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "cmd/qcpinit/qcpinit.h"
#include "internal/buildzu/buildzu.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "settings/settings.h"

namespace {

settings::Duration kOpPoll("qcpinit.op_poll", absl::Seconds(2),
                           "pause between reads of a running deployment operation", absl::Milliseconds(1));

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  qcpinit::Options o;
  bool makeMetrics = false;
  rt::FlagSet flags("qcpinit");
  // Must come before Parse, so that the staging flag is known when the arguments are read;
  // FromFlags below then picks the environment.
  buildenv::RegisterStagingFlag(&flags);
  // The names are only compared with the two clusters in the loop below, so a name that matches
  // neither is ignored without an error.
  flags.String(&o.makeClusters, "make-clusters", "zu,tasklings",
               "comma-separated list of clusters to create. Empty means none.");
  flags.Bool(&makeMetrics, "make-metrics", false, "Create the Loglantern metrics for taskling monitoring.");
  flags.Parse(argc, argv);
  o.poll = kOpPoll.Get();

  buildenv::CheckUserCredentials();
  buildenv::Environment* env = buildenv::FromFlags();
  auto bc = buildzu::NewClient(rt::Background(), *env);
  if (!bc.ok()) rt::log::Fatalf("could not create client: %s", bc.status().message());

  // The clusters are made one after the other, each waited for until its operation ends. The first
  // failure ends the program, so neither a later cluster nor the metrics are attempted.
  for (const buildenv::KubeConfig* kube : {&env->KubeBuild, &env->KubeTools}) {
    if (auto s = qcpinit::createCluster(**bc, *kube, o); !s.ok()) {
      rt::log::Fatalf("Error creating Kubernetes cluster %s: %s", rt::Quote(kube->Name), s.message());
    }
  }
  // Metrics don't depend on -make-clusters: with an empty list both clusters are skipped and the
  // descriptors are still created.
  if (makeMetrics) {
    if (auto s = qcpinit::createMetrics(**bc, o); !s.ok()) rt::log::Fatalf("could not create metrics: %s", s.message());
  }
  return 0;
}
