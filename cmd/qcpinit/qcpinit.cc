/*
 * Creates a container cluster by filling a YAML template and handing it to the deployment service,
 * then polls the returned operation until it ends; separately, it registers the coordinator's
 * metric descriptors. createCluster first checks the name against the requested list, then renders
 * the config with a fresh password and inserts it as a deployment named after the cluster. Both
 * entry points use the client supplied in Options, or make their own when it is null, and take the
 * project name from the build client's environment. Errors come back as statuses for the caller to
 * handle.
 */
#include "cmd/qcpinit/qcpinit.h"

#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "buildenv/credentials.h"
#include "cmd/coordinator/metrics/metrics.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/status.h"
#include "runtime/template/template.h"
#include "settings/settings.h"

namespace qcpinit {
namespace {

settings::String kLoggingService("qcpinit.logging_service", "logging.cloud.example",
                                 "the cloud's logging service, named in the clusters qcpinit creates");

// Indentation is part of the YAML structure, so keep it when editing. Each field named here needs
// an entry in the record built by KubeConfigYAML.
constexpr char kTemplate[] = R"(resources:
- name: "{{.Kube.Name}}"
  type: container.v1.cluster
  properties:
    zone: "{{.Env.ControlZone}}"
    cluster:
      initial_node_count: {{.Kube.MinNodes}}
      network: "default"
      logging_service: {{.LoggingService}}
      monitoring_service: none
      node_config:
        machine_type: "{{.Kube.MachineType}}"
        oauth_scopes:
          - {{.CloudPlatformScope}}
          - {{.UserEmailScope}}
      master_auth:
        username: admin
        password: "{{.Password}}"
)";

// Returns the first credential scope that ends in suffix, so the template uses the full scope
// strings from buildenv instead of repeating them; empty when none matches.
std::string scope(const std::string& suffix) {
  for (const auto& s : buildenv::CredentialScopes()) {
    if (absl::EndsWith(s, suffix)) return s;
  }
  return "";
}

}  // namespace

// Compares whole list items exactly, so "zu" doesn't match "zu2", and a space after a comma counts
// as part of the name. An empty list splits into one empty item, which matches no named cluster.
bool wantClusterCreate(const std::string& makeClusters, const std::string& name) {
  for (absl::string_view c : absl::StrSplit(makeClusters, ',')) {
    if (c == name) return true;
  }
  return false;
}

// Ten random bytes become 20 hex digits, which need no escaping inside the template's quotes.
std::string randomPassword() { return rt::HexEncode(rt::RandomBytes(10)); }

std::string KubeConfigYAML(const buildenv::Environment& env, const buildenv::KubeConfig& kube,
                           const std::string& password) {
  // Static, so the template is set up once, on the first call, and reused for later clusters.
  static const rt::tmpl::BuiltIn tmpl("cluster.yaml", kTemplate, {}, rt::tmpl::Mode::kText);
  using rt::tmpl::Value;
  auto out = tmpl.Render(Value::Record({
      {"Kube", Value::Record({{"Name", kube.Name}, {"MinNodes", kube.MinNodes}, {"MachineType", kube.MachineType}})},
      {"Env", Value::Record({{"ControlZone", env.ControlZone}})},
      {"LoggingService", kLoggingService.Get()},
      {"CloudPlatformScope", scope("/cloud-platform")},
      {"UserEmailScope", scope("/userinfo.email")},
      {"Password", password},
  }));
  // The record holds every field the text names, so it always executes.
  return out.ok() ? *std::move(out) : std::string(out.status().message());
}

absl::Status createCluster(const buildzu::Client& bc, const buildenv::KubeConfig& kube, const Options& o) {
  // A skipped cluster counts as success, and its node limits are not checked.
  if (!wantClusterCreate(o.makeClusters, kube.Name)) {
    rt::log::Printf("skipping kubernetes cluster %s per flag", rt::Quote(kube.Name));
    return absl::OkStatus();
  }
  rt::log::Printf("Creating Kubernetes cluster: %s", kube.Name);
  std::shared_ptr<platform::stackloom::Client> svc = o.stackloom;
  if (svc == nullptr) {
    auto c = platform::stackloom::NewClient();
    if (!c.ok()) return c.status();
    svc = std::move(*c);
  }
  // Checked before the insert, so a bad configuration starts no deployment.
  if (kube.MaxNodes == 0 || kube.MinNodes == 0) {
    return absl::InvalidArgumentError("MaxNodes/MinNodes values cannot be 0");
  }
  const std::string config = KubeConfigYAML(*bc.Env, kube, randomPassword());
  const std::string project = bc.Env->ProjectName;
  rt::Context ctx = rt::Background();
  auto op = svc->InsertDeployment(ctx, project, {kube.Name, config});
  if (!op.ok()) {
    return absl::Status(op.status().code(),
                        absl::StrCat("Failed to create cluster with Stackloom: ", op.status().message()));
  }
  rt::log::Printf("Created. Waiting on operation %s", op->Name);
  // Options can supply a clock, so that the pauses need not run in real time.
  rt::Clock& clock = o.clock ? *o.clock : rt::RealClock();
  // There is no limit on the number of polls: the loop ends on DONE, an unknown status, a failed
  // read or a failed sleep. The sleep comes first, so even a quick operation waits one o.poll.
  while (true) {
    RT_RETURN_IF_ERROR(rt::SleepFor(ctx, o.poll, clock));
    auto cur = svc->GetOperation(ctx, project, op->Name);
    if (!cur.ok()) {
      return absl::Status(cur.status().code(),
                          absl::StrFormat("Failed to get op %s: %s", op->Name, cur.status().message()));
    }
    if (cur->Status == "DONE") {
      // DONE means finished, not successful: a non-empty message marks failure. The message goes
      // to the log, while the returned error has a fixed text.
      if (!cur->StatusMessage.empty()) {
        rt::log::Printf("Error: %s", cur->StatusMessage);
        return absl::UnknownError("Failed to create.");
      }
      rt::log::Print("Success.");
      return absl::OkStatus();
    }
    if (cur->Status == "PENDING" || cur->Status == "RUNNING") {
      rt::log::Printf("Waiting on operation %s", op->Name);
      continue;
    }
    return absl::UnknownError(absl::StrFormat("Unknown status %s: %s", rt::Quote(cur->Status),
                                              platform::stackloom::FormatOperation(*cur)));
  }
}

absl::Status createMetrics(const buildzu::Client& bc, const Options& o) {
  std::shared_ptr<platform::monitoring::MetricClient> mc = o.metrics;
  rt::Context ctx = rt::Background();
  if (mc == nullptr) {
    auto c = platform::monitoring::NewMetricClient(ctx);
    if (!c.ok()) return c.status();
    mc = std::move(*c);
  }
  // Stops at the first failure; descriptors created before it are left in place.
  for (const metrics::Metric* m : metrics::Metrics()) {
    auto d = mc->CreateMetricDescriptor(ctx, "projects/" + bc.Env->ProjectName, m->Descriptor);
    if (!d.ok()) return d.status();
  }
  return absl::OkStatus();
}

}  // namespace qcpinit
