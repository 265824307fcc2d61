// StartNewVM: one agent VM, from the insert request to an answering agent.
#include "taskling/vm.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "dashboard/hosts.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "settings/settings.h"
#include "taskling/machineconf.h"
#include "taskling/vmservice.h"

namespace taskling {
namespace {

// Each setting here is built on first use and deliberately not destroyed, so it can be read during
// the start and exit of the program, whatever the order of static objects.
const settings::Setting& apiHostSetting() {
  static const auto* s =
      new settings::Setting("qce.api_host", "compute.qcloudapis.example", "host of the cloud VM service's API");
  return *s;
}
const settings::Setting& registrySetting() {
  static const auto* s = new settings::Setting("qce.container_registry", "registry.qcloud.example",
                                               "host of the firm's container registry");
  return *s;
}
const settings::Setting& podnixProjectSetting() {
  static const auto* s =
      new settings::Setting("qce.podnix_project", "podnix-cloud.example", "public project of the podnix images");
  return *s;
}
const settings::Setting& podnixFamilySetting() {
  static const auto* s =
      new settings::Setting("qce.podnix_family", "podnix-stable", "stable image family of the podnix images");
  return *s;
}
const settings::Setting& fullScopeSetting() {
  static const auto* s = new settings::Setting("qce.full_access_scope", "https://www.qcloudapis.example/auth/cloud-platform",
                                               "the cloud platform's full-access scope");
  return *s;
}

absl::Mutex g_mu;
// Null means that no service was set, and StartNewVM then makes a client of its own. The extra
// pointer keeps a destructor from running at exit.
std::shared_ptr<platform::vmservice::VMService>* g_svc ABSL_GUARDED_BY(g_mu) = nullptr;

// The last image link found by PodnixImage, for the whole process. An empty link means nothing is
// cached; found is a time on the clock that PodnixImage was given.
struct PodnixCache {
  absl::Mutex mu;
  std::string link ABSL_GUARDED_BY(mu);
  absl::Time found ABSL_GUARDED_BY(mu) = absl::InfinitePast();
};
PodnixCache& podnixCache() {
  static auto* c = new PodnixCache;
  return *c;
}

// The gate of the options, else the one of taskling/vmservice.h; called
// before each request.
void Gate(const VMOpts& opts) {
  if (opts.Gate) {
    opts.Gate();
  } else {
    internal::CallQCEGate();
  }
}

// The environment of a project id, or null when it names none.
buildenv::Environment* EnvOfProject(const std::string& project) {
  // Environments without a project name are skipped, so an empty id cannot match one of them. The
  // id "dev" is accepted for the development environment even if its project is named otherwise.
  for (buildenv::Environment* e : {buildenv::Production(), buildenv::Staging(), buildenv::Development()}) {
    if (!e->ProjectName.empty() && e->ProjectName == project) return e;
  }
  if (project == "dev") return buildenv::Development();
  return nullptr;
}

// Makes one GET and accepts nothing but status 200. A connection error and another status both
// come back as errors, which tasklingClient treats alike: it logs them and tries again.
absl::Status probeTaskling(const rt::Context& ctx, const std::string& url, const VMOpts& opts,
                           const VMTiming& t) {
  rt::http::ClientOptions co;
  // Every probe uses a client and connection of its own, so nothing is carried over from an
  // earlier try on a booting machine. The probe only asks whether something answers; opts.TLS goes
  // to the client made afterwards.
  co.disable_keep_alives = true;
  co.tls.insecure_skip_verify = true;
  rt::http::Client client(co);
  if (opts.OnBeginTasklingProbe) opts.OnBeginTasklingProbe(url);
  auto [pctx, cancel] = rt::WithTimeout(ctx, t.probe_timeout);  // a network limit: real time
  auto res = client.Do(rt::http::NewRequest(pctx, "GET", url));
  // The end hook also runs for a failed request, with a null response and the error, so each begin
  // call is paired with an end call.
  if (opts.OnEndTasklingProbe) opts.OnEndTasklingProbe(res.ok() ? res->get() : nullptr, res.status());
  if (!res.ok()) {
    cancel();
    return rt::Prefix(absl::StrCat("error probe taskling ", url), res.status());
  }
  (*res)->ReadBody().IgnoreError();
  // Cancelling waits until the body is read, because the body arrives under the same context.
  cancel();
  if ((*res)->status_code != 200) {
    return absl::UnavailableError(absl::StrFormat("taskling returned HTTP status code %d for %s",
                                                  (*res)->status_code, url));
  }
  return absl::OkStatus();
}

// Probes until one attempt succeeds or probe_limit has passed on the options' clock. The limit is
// checked before an attempt, not during it, so a probe begun just in time can end after the
// deadline. With SkipEndpointVerification the client is returned without a probe.
absl::StatusOr<std::shared_ptr<Client>> tasklingClient(const rt::Context& ctx, const std::string& url,
                                                       const std::string& ip_port, const VMOpts& opts) {
  const VMTiming& t = opts.Timing;
  rt::Clock& clock = *t.clock;
  const absl::Time deadline = clock.Now() + t.probe_limit;
  if (!opts.SkipEndpointVerification) {
    for (int attempt = 1;; ++attempt) {
      if (clock.Now() >= deadline) {
        return absl::DeadlineExceededError(
            absl::StrFormat("unable to probe taskilng at %s after %d attempts", url, attempt));
      }
      absl::Status err = probeTaskling(ctx, url, opts, t);
      if (err.ok()) break;
      rt::log::Printf("probing taskling at %s with attempt %d failed: %s", url, attempt, err.message());
      rt::SleepFor(ctx, t.probe_pause, clock).IgnoreError();
    }
  }
  return NewClient(ip_port, opts.TLS, opts.ClientTiming);
}

}  // namespace

namespace internal {
// Makes the next PodnixImage call ask the service again.
void ResetPodnixCache() {
  PodnixCache& c = podnixCache();
  absl::MutexLock l(&c.mu);
  c.link.clear();
  c.found = absl::InfinitePast();
}
}  // namespace internal

// A null svc removes the current one. StartNewVM copies the shared pointer under the same lock, so
// a creation already running keeps the service it began with.
void SetVMService(std::shared_ptr<platform::vmservice::VMService> svc) {
  absl::MutexLock l(&g_mu);
  delete g_svc;
  g_svc = svc ? new std::shared_ptr<platform::vmservice::VMService>(std::move(svc)) : nullptr;
}

// Builds YAML, in which the leading spaces carry the structure, so they must be kept when lines
// change. For project "p" and image "linux-x86-std:latest" the image line holds the registry host
// followed by "/p/linux-x86-std:latest". The volume named tmpfs-0 is defined at the end and
// mounted by that name at /workdir, so both names must agree.
std::string ContainerDeclaration(const std::string& project, const std::string& container_image) {
  return absl::StrCat("spec:\n", "  containers:\n", "  - name: taskling\n", "    image: '", registrySetting().Get(),
                      "/", project, "/", container_image, "'\n", "    volumeMounts:\n", "    - name: tmpfs-0\n",
                      "      mountPath: /workdir\n", "    securityContext:\n", "      privileged: true\n",
                      "    stdin: false\n", "    tty: false\n", "  restartPolicy: Always\n", "  volumes:\n",
                      "  - name: tmpfs-0\n", "    emptyDir:\n", "      medium: Memory\n");
}

// Collects what the new machine is told at boot. The time is passed in so that the deletion time
// follows the caller's clock, and opts must already have its defaults filled in, since ProjectID
// and DeleteIn are used as they stand.
std::vector<platform::vmservice::MetadataItem> VMMetadata(const dashboard::HostConfig& host,
                                                          const buildenv::Environment& project_env,
                                                          const VMOpts& opts, absl::Time now) {
  std::vector<platform::vmservice::MetadataItem> md;
  md.push_back({kAttrBinaryURL, host.TasklingBinaryURL(project_env)});
  md.push_back({kAttrHostType, host.HostType});
  // Certificate, key and password are sent together or not at all. StartNewVM tests the same
  // condition when it chooses between https and http, so the two must stay in step.
  if (!opts.TLS.IsZero()) {
    md.push_back({kAttrTLSCert, opts.TLS.CertPEM});
    md.push_back({kAttrTLSKey, opts.TLS.KeyPEM});
    md.push_back({kAttrPassword, opts.TLS.Password()});
  }
  if (host.IsContainer()) {
    md.push_back({kAttrContainerDeclaration, ContainerDeclaration(opts.ProjectID, host.ContainerImage)});
  }
  // The deadline is sent as absolute Unix seconds: at 1,000,000 with 30 minutes the value is
  // "1001800". StartNewVM has already turned zero into 30 minutes, so a caller who wants no
  // deadline passes a negative duration.
  if (opts.DeleteIn > absl::ZeroDuration()) {
    md.push_back({kAttrDeleteAt, absl::StrCat(absl::ToUnixSeconds(now + opts.DeleteIn))});
  }
  // The caller's items are appended as they are; a key already used above yields a second item and
  // does not replace the first.
  for (const auto& [k, v] : opts.Meta) md.push_back({k, v});
  return md;
}

// The lock is held during the request, so callers arriving together wait for one query and then
// share its link. Failures are not cached, and the next call asks again.
absl::StatusOr<std::string> PodnixImage(platform::vmservice::VMService& svc, rt::Clock& clock) {
  PodnixCache& c = podnixCache();
  absl::MutexLock l(&c.mu);
  const absl::Time now = clock.Now();
  // A link is used for less than 15 minutes; at exactly 15 the list is fetched anew.
  if (!c.link.empty() && now - c.found < absl::Minutes(15)) return c.link;
  RT_ASSIGN_OR_RETURN(platform::vmservice::ImageList list,
                      svc.ListImages(rt::Background(), podnixProjectSetting().Get(),
                                     absl::StrCat("(family eq \"", podnixFamilySetting().Get(), "\")")));
  // A further page could hold a newer image, so a partial list is refused and not searched.
  if (!list.NextPageToken.empty()) return absl::FailedPreconditionError("too many images; pagination not supported");
  if (list.Items.empty()) return absl::NotFoundError("no image found");
  // Images that are not deprecated come first, and within each group the newest leads. With active
  // images from January and February and a deprecated one from March, February's is chosen. If all
  // are deprecated, the newest of them is taken.
  std::stable_sort(list.Items.begin(), list.Items.end(),
                   [](const platform::vmservice::Image& a, const platform::vmservice::Image& b) {
                     bool ad = !a.Deprecated.empty(), bd = !b.Deprecated.empty();
                     if (ad != bd) return !ad;
                     return a.CreationTimestamp > b.CreationTimestamp;
                   });
  c.link = list.Items[0].SelfLink;
  c.found = now;
  return c.link;
}

// Fills in defaults, checks the host type and project, describes the instance, inserts it, polls
// the operation, reads the addresses and then probes the agent. The hooks run in the order
// OnInstanceRequested, OnInstanceCreated, OnGotInstanceInfo. No error path deletes the instance,
// so once the request was accepted a failure can leave a machine for the caller to remove.
absl::StatusOr<std::shared_ptr<Client>> StartNewVM(const buildenv::CloudCredentials& creds,
                                                   buildenv::Environment* env, const std::string& instance_name,
                                                   const std::string& host_type, VMOpts opts) {
  (void)creds;  // the platform's client carries its own credentials
  // The service in the options wins, then the one from SetVMService, then a new client. The lock
  // covers only the copy of the pointer, not the requests that follow.
  std::shared_ptr<platform::vmservice::VMService> svc = opts.Service;
  if (svc == nullptr) {
    absl::MutexLock l(&g_mu);
    if (g_svc != nullptr) svc = *g_svc;
  }
  if (svc == nullptr) {
    RT_ASSIGN_OR_RETURN(svc, platform::vmservice::NewClient());
  }
  if (opts.Description.empty()) opts.Description = "Zu Builder for " + host_type;
  if (opts.ProjectID.empty()) opts.ProjectID = env->ProjectName;
  if (opts.Zone.empty()) opts.Zone = env->RandomVMZone();
  if (opts.DeleteIn == absl::ZeroDuration()) opts.DeleteIn = absl::Minutes(30);

  auto it = dashboard::Hosts().find(host_type);
  if (it == dashboard::Hosts().end()) return absl::InvalidArgumentError("invalid host type " + rt::Quote(host_type));
  // This refers to the object in the host table, so the entry must not be replaced before the
  // metadata is built below.
  const dashboard::HostConfig& hc = *it->second;
  if (!hc.IsVM() && !hc.IsContainer()) {
    return absl::InvalidArgumentError(absl::StrFormat("host %s is type %s; want either a VM or container type",
                                                      rt::Quote(host_type), rt::Quote(hc.PoolName())));
  }
  if (opts.ProjectID.empty()) return absl::InvalidArgumentError("taskling: missing required ProjectID option");
  // The project may differ from that of env when the caller sets ProjectID. The environment found
  // here decides the agent's binary URL, while env still supplies the default zone and the service
  // account.
  buildenv::Environment* project_env = EnvOfProject(opts.ProjectID);
  if (project_env == nullptr) {
    return absl::InvalidArgumentError("taskling: ProjectID " + rt::Quote(opts.ProjectID) +
                                      " names no known environment");
  }
  const std::string& zone = opts.Zone;
  const std::string prefix = absl::StrCat("https://", apiHostSetting().Get(), "/compute/v1/projects/", opts.ProjectID);

  platform::vmservice::Instance inst;
  inst.Name = instance_name;
  inst.Description = opts.Description;
  inst.MachineType = absl::StrCat(prefix, "/zones/", zone, "/machineTypes/", hc.MachineType());
  // A container host with NestedVirt gets Haswell whatever its MinCPUPlatform says; the other
  // hosts keep their own value.
  inst.MinCpuPlatform = hc.IsContainer() && hc.NestedVirt ? "Intel Haswell" : hc.MinCPUPlatform;
  platform::vmservice::AttachedDisk disk;
  disk.Type = "PERSISTENT";
  disk.Boot = true;
  // The boot disk is removed along with the instance, so deleting the machine is enough to clean
  // up both.
  disk.AutoDelete = true;
  disk.DiskName = instance_name;
  if (!hc.RegularDisk) disk.DiskType = absl::StrCat(prefix, "/zones/", zone, "/diskTypes/pd-ssd");
  // A VM host boots its own image. A container host uses the image set for it, or else the current
  // podnix image, and only that last case can send a query.
  if (hc.IsVM()) {
    disk.SourceImage = absl::StrCat(prefix, "/global/images/", hc.VMImage);
  } else if (std::string img = hc.ContainerVMImage(); !img.empty()) {
    disk.SourceImage = absl::StrCat(prefix, "/global/images/", img);
  } else {
    auto link = PodnixImage(*svc, *opts.Timing.clock);
    if (!link.ok()) return absl::Status(link.status().code(), "error find Podnix OS image: " + std::string(link.status().message()));
    disk.SourceImage = *link;
  }
  inst.Disks.push_back(disk);
  inst.Tags = {"https-server"};
  platform::vmservice::NetworkInterface ni;
  ni.Network = prefix + "/global/networks/default";
  // Asks for an external address. With TLS, the search below finds the address by this same type
  // string and fails without it.
  ni.AccessConfigs.push_back({"External NAT", "ONE_TO_ONE_NAT", ""});
  inst.NetworkInterfaces.push_back(ni);
  if (hc.IsContainer() && !env->PodnixServiceAccount.empty()) {
    inst.ServiceAccounts.push_back({env->PodnixServiceAccount, {fullScopeSetting().Get()}});
  }
  const VMTiming& t = opts.Timing;
  // The deletion time is fixed here, before the insert, so the time spent creating and probing the
  // machine counts against DeleteIn.
  inst.Metadata = platform::vmservice::MetadataRecord{VMMetadata(hc, *project_env, opts, t.clock->Now())};

  Gate(opts);
  auto op = svc->InsertInstance(rt::Background(), opts.ProjectID, zone, inst);
  if (!op.ok()) return rt::Prefix("Failed to create instance", op.status());
  if (opts.OnInstanceRequested) opts.OnInstanceRequested();

  platform::vmservice::Operation cur = *op;
  // Waits before each poll, the first included, since a new operation is seldom finished at once.
  // The loop is left on DONE, on a failed request or on a status it does not know.
  for (;;) {
    rt::SleepFor(rt::Background(), t.op_poll, *t.clock).IgnoreError();
    Gate(opts);
    auto got = svc->GetZoneOperation(rt::Background(), opts.ProjectID, zone, cur.Name);
    if (!got.ok()) return rt::Prefix(absl::StrCat("Failed to get op ", cur.Name), got.status());
    cur = *got;
    if (cur.Status == "PENDING" || cur.Status == "RUNNING") continue;
    if (cur.Status == "DONE") break;
    return absl::UnknownError(absl::StrFormat("Unknown create status %s: %s", rt::Quote(cur.Status),
                                              platform::vmservice::FormatOperation(cur)));
  }
  // DONE says only that the operation ended, so the errors decide whether it worked. An error list
  // that is present but empty still counts as a failure.
  if (cur.Errors) {
    if (cur.Errors->empty()) return absl::UnknownError("Failed to start.");
    const auto& e = cur.Errors->front();
    rt::log::Printf("failed to create instance %s in zone %s: %s", instance_name, zone, e.Code);
    // Quota errors get a code of their own, so callers can tell a full project from other
    // failures. Only the first error is reported.
    absl::StatusCode code = e.Code == "QUOTA_EXCEEDED" ? absl::StatusCode::kResourceExhausted : absl::StatusCode::kUnknown;
    return absl::Status(code, "Error creating instance: " + platform::vmservice::FormatOperationError(e));
  }
  if (opts.OnInstanceCreated) opts.OnInstanceCreated();

  Gate(opts);
  auto created = svc->GetInstance(rt::Background(), opts.ProjectID, zone, instance_name);
  if (!created.ok()) {
    return rt::Prefix(absl::StrFormat("Error getting instance %s details after creation", instance_name),
                      created.status());
  }
  std::string int_ip, ext_ip;
  // The service says how its internal addresses begin, and an address without that prefix is
  // ignored. If several interfaces fit, the last one wins.
  const std::string int_prefix = svc->InternalAddressPrefix();
  for (const auto& n : created->NetworkInterfaces) {
    if (absl::StartsWith(n.NetworkIP, int_prefix)) int_ip = n.NetworkIP;
    for (const auto& ac : n.AccessConfigs) {
      if (ac.Type == "ONE_TO_ONE_NAT") ext_ip = ac.NatIP;
    }
  }
  std::string url, ip_port;
  if (opts.TLS.IsZero()) {
    if (int_ip.empty()) return absl::NotFoundError("didn't find its internal IP address");
    const int port = svc->PlainAgentPort();
    // The URL leaves out port 80, the default of http, while ip_port names the port in either
    // case. With port 8080 both carry it.
    url = "http://" + int_ip + (port == 80 ? "" : absl::StrCat(":", port));
    ip_port = absl::StrCat(int_ip, ":", port);
  } else {
    if (ext_ip.empty()) return absl::NotFoundError("didn't find its external IP address");
    url = "https://" + ext_ip;
    ip_port = ext_ip + ":443";
  }
  // Runs before the probing, so the caller learns the machine's details even if the agent never
  // answers.
  if (opts.OnGotInstanceInfo) opts.OnGotInstanceInfo(*created);
  return tasklingClient(rt::Background(), url, ip_port, opts);
}

}  // namespace taskling
