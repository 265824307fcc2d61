// kubecluster: a cluster of our own on this machine, the stand-in for the
// managed cluster service where none is reachable. It serves the cluster
// API on loopback TLS (client certificates of its own CA), runs each pod's
// container as a local process, writes the cluster's record under each
// given name into the cluster service's record directory (setting
// "qke.dir"), so that the coordinator's container pool finds it, and a
// configuration file for the cluster command-line tool.
//
//   kubecluster -dir DIR -listen 127.0.0.1:8095 -project P -zone Z -names tasklings,zu [-kubeconfig F]
//
// It runs until SIGINT or SIGTERM, then ends its pods' processes.
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "platform/kubeapi/clusters.h"
#include "platform/kubeapi/localcluster.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/signal.h"

int main(int argc, char** argv) {
  rt::BlockStopSignals();
  rt::InitProcess();
  rt::FlagSet flags("kubecluster");
  std::string dir, listen, project, zone, names, kubeconfig;
  flags.String(&dir, "dir", "", "state directory of the cluster (certificates, pods' files); required");
  flags.String(&listen, "listen", "127.0.0.1:0", "address of the cluster's API server");
  flags.String(&project, "project", "", "cloud project whose cluster records are written; required");
  flags.String(&zone, "zone", "", "zone of the cluster records; required");
  flags.String(&names, "names", "tasklings", "comma-separated names the cluster is recorded under");
  flags.String(&kubeconfig, "kubeconfig", "", "where to write a configuration file for the cluster command-line tool");
  flags.Parse(argc, argv);
  if (dir.empty() || project.empty() || zone.empty() || !flags.Args().empty()) {
    std::fprintf(stderr, "kubecluster: -dir, -project and -zone are required; no arguments are taken\n");
    flags.Usage();
    return 2;
  }
  platform::kubeapi::LocalCluster::Options o;
  o.dir = dir;
  o.listen = listen;
  auto c = platform::kubeapi::LocalCluster::Start(o);
  if (!c.ok()) rt::log::Fatalf("kubecluster: %s", std::string(c.status().message()));
  platform::kubeapi::DirClusterService records;
  for (absl::string_view n : absl::StrSplit(names, ',', absl::SkipEmpty())) {
    platform::kubeapi::Cluster r = (*c)->Record(zone);
    r.Name = std::string(n);
    if (auto s = records.Put(project, r); !s.ok()) {
      rt::log::Fatalf("kubecluster: recording %s: %s", r.Name, std::string(s.message()));
    }
  }
  if (!kubeconfig.empty()) {
    if (auto s = (*c)->WriteKubeconfig(kubeconfig); !s.ok()) {
      rt::log::Fatalf("kubecluster: %s", std::string(s.message()));
    }
  }
  rt::log::Printf("kubecluster: serving the cluster API on %s (records in %s)", (*c)->URL(), records.dir());
  rt::WaitStopSignal();
  rt::log::Print("kubecluster: stopping; ending the pods");
  c->reset();
  return 0;
}
