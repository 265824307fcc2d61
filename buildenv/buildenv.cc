#include "buildenv/buildenv.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "absl/random/random.h"
#include "runtime/format.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/sync.h"
#include "settings/settings.h"

namespace buildenv {
namespace {

// Settings are made on first use so that code running during static
// initialisation elsewhere can reach the records safely.
struct Settings {
  settings::Setting api_host{"buildenv.cloud_api_host", "www.qcloudapis.example",
                             "host of the cloud's REST APIs (the VM service's base address)"};
  settings::Setting objstore_host{"buildenv.objstore_public_host", "storage.qcloudapis.example",
                                  "host of the object store's public object addresses"};

  settings::Setting prod_project{"buildenv.prod.project_name", "zu-prod.example",
                                 "cloud project id of the production deployment"};
  settings::Int prod_number{"buildenv.prod.project_number", 100000000001,
                            "numeric id of the production cloud project", 0};
  settings::Setting zu_project{"buildenv.zu_project_name", "zu-lang.example",
                               "cloud project id that holds the results dashboard's data"};
  settings::Setting prod_ip{"buildenv.prod.static_ip", "192.0.2.1",
                            "external IPv4 address of the production coordinator"};
  settings::Setting prod_dash{"buildenv.prod.dash_url", "https://build.zu.example/",
                              "base address of the production results dashboard"};
  settings::Setting perf_data{"buildenv.perfdata_url", "https://perfdata.zu.example",
                              "base address of the performance-data service"};
  settings::Setting prod_autocert{"buildenv.prod.autocert_bucket", "zu-autocert.example",
                                  "bucket of the production coordinator's certificate cache"};
  settings::Bool prod_podnix_containers{"buildenv.prod.prefer_containers_on_podnix", true,
                                        "production runs container host types on VMs rather than as cluster pods"};
  settings::Setting prod_podnix_sa{"buildenv.prod.podnix_service_account",
                                   "podnix-vm@zu-prod.example",
                                   "service account of production VMs that run a container"};

  settings::Setting staging_project{"buildenv.staging.project_name", "zu-staging.example",
                                    "cloud project id of the staging deployment"};
  settings::Int staging_number{"buildenv.staging.project_number", 100000000002,
                               "numeric id of the staging cloud project", 0};
  // Read by the coordinator-instance table too: one address for "staging".
  settings::Setting staging_ip{"coordinator_instance.staging_addr", "192.0.2.10",
                               "static IPv4 address of the staging coordinator (the staging "
                               "environment's)"};
  settings::Setting staging_dash{"buildenv.staging.dash_url", "https://build-staging.zu.example/",
                                 "base address of the staging results dashboard"};
  settings::Setting staging_podnix_sa{"buildenv.staging.podnix_service_account",
                                      "podnix-vm@zu-staging.example",
                                      "service account of staging VMs that run a container"};
};

const Settings& S() {
  static const Settings* s = new Settings;
  return *s;
}
// Declared at start-up as well, where their values are checked.
[[maybe_unused]] const Settings& kDeclaredAtStartUp = S();

const std::vector<std::string> kCentralZones = {"us-central1-a", "us-central1-b",
                                                "us-central1-c", "us-central1-f"};

Environment MakeProduction() {
  const Settings& s = S();
  Environment e;
  e.ProjectName = s.prod_project.Get();
  e.ProjectNumber = s.prod_number.Get();
  e.ZuProjectName = s.zu_project.Get();
  e.IsProd = true;
  e.ControlZone = "us-central1-f";
  e.VMZones = kCentralZones;
  e.VMEC2Zones = {"us-east-2a", "us-east-2b"};
  e.StaticIP = s.prod_ip.Get();
  e.MachineType = "n1-standard-4";
  e.KubeBuild = {2, 2, "n1-standard-4", "tasklings"};
  e.KubeTools = {4, 4, "n1-standard-4", "zu"};
  e.PreferContainersOnPodnix = s.prod_podnix_containers.Get();
  e.DashURL = s.prod_dash.Get();
  e.PerfDataURL = s.perf_data.Get();
  e.CoordinatorName = "graner";
  e.TasklingBucket = "zu-builder-data";
  e.LogBucket = "zu-build-log";
  e.SnapBucket = "zu-build-snap";
  e.AutoCertCacheBucket = s.prod_autocert.Get();
  e.PodnixServiceAccount = s.prod_podnix_sa.Get();
  return e;
}

Environment MakeStaging() {
  const Settings& s = S();
  Environment e;
  e.ProjectName = s.staging_project.Get();
  e.ProjectNumber = s.staging_number.Get();
  e.ZuProjectName = e.ProjectName;
  e.IsProd = true;
  e.ControlZone = "us-central1-f";
  e.VMZones = kCentralZones;
  e.StaticIP = s.staging_ip.Get();
  e.MachineType = "n1-standard-1";
  e.KubeBuild = {1, 1, "n1-standard-4", "tasklings"};
  e.KubeTools = {3, 3, "n1-standard-4", "zu"};
  e.PreferContainersOnPodnix = true;
  e.DashURL = s.staging_dash.Get();
  e.PerfDataURL = s.perf_data.Get();
  e.CoordinatorName = "graner";
  e.TasklingBucket = "dev-zu-builder-data";
  e.LogBucket = "dev-zu-build-log";
  e.SnapBucket = "dev-zu-build-snap";
  e.PodnixServiceAccount = s.staging_podnix_sa.Get();
  return e;
}

Environment MakeDevelopment() {
  Environment e;
  e.ZuProjectName = S().zu_project.Get();
  e.StaticIP = "127.0.0.1";
  return e;
}

// possibleEnvs: project key -> record, in this order. Empty project ids
// (a deployment that leaves one unset) are not keys.
const std::vector<std::pair<std::string, Environment*>>& possibleEnvs() {
  static const auto* envs = [] {
    auto* v = new std::vector<std::pair<std::string, Environment*>>;
    v->emplace_back("dev", Development());
    if (!Production()->ProjectName.empty()) v->emplace_back(Production()->ProjectName, Production());
    if (!Staging()->ProjectName.empty()) v->emplace_back(Staging()->ProjectName, Staging());
    return v;
  }();
  return *envs;
}

rt::Once warnCredsOnce;

std::string RandomOf(const std::vector<std::string>& v, const std::string& fallback) {
  if (v.empty()) return fallback;
  thread_local absl::BitGen gen;
  return v[absl::Uniform<size_t>(gen, 0, v.size())];
}

}  // namespace

Environment* Production() {
  static Environment* e = new Environment(MakeProduction());
  return e;
}

Environment* Staging() {
  static Environment* e = new Environment(MakeStaging());
  return e;
}

Environment* Development() {
  static Environment* e = new Environment(MakeDevelopment());
  return e;
}

std::string Environment::ComputePrefix() const {
  return "https://" + S().api_host.Get() + "/compute/v1/projects/" + ProjectName;
}

std::string Environment::RandomVMZone() const { return RandomOf(VMZones, ControlZone); }

std::string Environment::RandomEC2VMZone() const {
  return RandomOf(VMEC2Zones, PreferredEC2Zone);
}

std::string Environment::Region() const {
  size_t dash = ControlZone.rfind('-');
  if (dash == std::string::npos) return "";
  return ControlZone.substr(0, dash);
}

std::string ObjStorePublicHost() { return S().objstore_host.Get(); }
std::string ProdStaticIP() { return S().prod_ip.Get(); }
std::string StagingStaticIP() { return S().staging_ip.Get(); }

std::string PublicObjectURL(const std::string& bucket, const std::string& object) {
  return "https://" + ObjStorePublicHost() + "/" + bucket + "/" + object;
}

std::string Environment::SnapshotURL(const std::string& builder_type,
                                     const std::string& revision) const {
  return PublicObjectURL(SnapBucket, "zu/" + builder_type + "/" + revision + ".tar.gz");
}

std::string Environment::DashBase() const {
  if (!DashURL.empty()) return DashURL;
  return Production()->DashURL;
}

RT_JSON_RECORD(KubeConfig, Field("MinNodes", &R::MinNodes), Field("MaxNodes", &R::MaxNodes),
               Field("MachineType", &R::MachineType), Field("Name", &R::Name));
RT_JSON_RECORD(Environment, Field("ProjectName", &R::ProjectName), Field("ProjectNumber", &R::ProjectNumber),
               Field("ZuProjectName", &R::ZuProjectName), Field("IsProd", &R::IsProd),
               Field("ControlZone", &R::ControlZone), Field("PreferredEC2Zone", &R::PreferredEC2Zone),
               Field("VMZones", &R::VMZones), Field("VMEC2Zones", &R::VMEC2Zones), Field("StaticIP", &R::StaticIP),
               Field("MachineType", &R::MachineType), Field("KubeBuild", &R::KubeBuild),
               Field("KubeTools", &R::KubeTools), Field("PreferContainersOnPodnix", &R::PreferContainersOnPodnix),
               Field("DashURL", &R::DashURL), Field("PerfDataURL", &R::PerfDataURL),
               Field("CoordinatorName", &R::CoordinatorName), Field("TasklingBucket", &R::TasklingBucket),
               Field("LogBucket", &R::LogBucket), Field("SnapBucket", &R::SnapBucket),
               Field("MaxBuilds", &R::MaxBuilds), Field("AutoCertCacheBucket", &R::AutoCertCacheBucket),
               Field("PodnixServiceAccount", &R::PodnixServiceAccount));

std::string ToJSON(const Environment& e) {
  // As it has always been written: not HTML-escaped.
  return rt::json::MarshalIndent(e, "", "  ", /*html_safe=*/false);
}

Environment* ByProjectID(const std::string& project_id) {
  std::vector<std::string> keys;
  for (const auto& [key, env] : possibleEnvs()) {
    if (key == project_id) return env;
    keys.push_back(key);
  }
  rt::log::Fatalf("Can't get buildenv for unknown project %s. Possible envs are %s",
                  rt::Quote(project_id), rt::FormatList(keys));
}

void CheckUserCredentials() {
  std::filesystem::path path = rt::Getenv("HOME");
  path /= ".config/qcloud/application_default_credentials.json";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  warnCredsOnce.Do([&] {
    rt::log::Printf(
        "warning: file %s does not exist; did you run 'qcloud auth application-default login' ? "
        "(The 'application-default' part matters, confusingly.)",
        path.string());
  });
}

}  // namespace buildenv
