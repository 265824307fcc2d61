/*
 * Builds the record of an agent pod, submits it and polls until its agent answers with HTTP 200.
 * StartPod gets the record from PodRecord, hands it to the cluster client and then spawns a probe
 * task that alternates a pod status check with a GET of the agent's address. The probe's outcome
 * comes back through a one-slot channel, and StartPod does not return while that task still uses
 * the cluster client.
 */
#include "taskling/pod.h"

#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "buildenv/buildenv.h"
#include "dashboard/hosts.h"
#include "kubernetes/client.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace taskling {
namespace {

// Parsed in every program that links this library, at start-up.
const api::Quantity kCPU = api::MustParse("2");
const api::Quantity kCPULimit = api::MustParse("8");
// 4000000Ki is 4,000,000 * 1024 = 4,096,000,000 bytes.
const api::Quantity kMemory = api::MustParse("4000000Ki");

// Where the pod's TLS agent listens. 443 on a cluster; a host that may not
// open connections to port 443 (the local cluster on a build machine) uses
// another, and its local cluster starts agents on it.
settings::Int kPodTLSPort("taskling.pod_tls_port", 443, "port of a pod's agent when it speaks TLS", 1, 65535);

// Compares with each environment's ProjectName first; "dev" is an extra name for Development. Null
// means unknown, which PodRecord turns into an error.
buildenv::Environment* KnownEnv(const std::string& project) {
  for (buildenv::Environment* e : {buildenv::Production(), buildenv::Staging(), buildenv::Development()}) {
    if (e->ProjectName == project) return e;
  }
  if (project == "dev") return buildenv::Development();
  return nullptr;
}

}  // namespace

const api::Quantity& TasklingCPU() { return kCPU; }
const api::Quantity& TasklingCPULimit() { return kCPULimit; }
const api::Quantity& TasklingMemory() { return kMemory; }

// Trims only the ends that meet: for "reg.example//" the last other character is at index 10, so
// 11 characters are kept. A part that is empty or all slashes becomes "", so an empty registry
// with "img" gives "/img".
std::string imageID(const std::string& registry, const std::string& image) {
  size_t e = registry.find_last_not_of('/');
  size_t b = image.find_first_not_of('/');
  return (e == std::string::npos ? "" : registry.substr(0, e + 1)) + "/" +
         (b == std::string::npos ? "" : image.substr(b));
}

absl::StatusOr<api::Pod> PodRecord(const std::string& podName, const std::string& hostType, const PodOpts& opts,
                                   absl::Time now) {
  auto& hosts = dashboard::Hosts();
  auto it = hosts.find(hostType);
  // The end test must come first, since it->second may not be read at end().
  if (it == hosts.end() || !it->second->IsContainer()) {
    return absl::InvalidArgumentError(absl::StrCat("invalid builder type ", rt::Quote(hostType)));
  }
  const dashboard::HostConfig& host = *it->second;
  buildenv::Environment* env = KnownEnv(opts.ProjectID);
  if (env == nullptr) return absl::InvalidArgumentError(absl::StrCat("unknown project ", rt::Quote(opts.ProjectID)));

  api::Pod pod;
  pod.Kind = "Pod";
  pod.APIVersion = "v1";
  pod.ObjectMeta.Name = podName;
  pod.ObjectMeta.Labels = {{"role", "taskling"}, {"name", podName}, {"type", hostType}};
  // A negative DeleteIn is written too and gives a time in the past: 1700000000 with minus one
  // minute becomes "1699999940".
  if (opts.DeleteIn != absl::ZeroDuration()) {
    pod.ObjectMeta.Annotations["delete-at"] = absl::StrCat(absl::ToUnixSeconds(now + opts.DeleteIn));
  }
  // With no restart, a container that exits takes the pod out of Running, which is what the probe
  // watches for.
  pod.Spec.RestartPolicy = api::kRestartPolicyNever;
  api::Container c;
  c.Name = "taskling";
  c.Image = imageID(opts.ImageRegistry, host.ContainerImage);
  c.Command = {"/usr/local/bin/bootstub"};
  c.Ports = {api::ContainerPort{.ContainerPort = 80}};
  c.Env = {{"META_TASKLING_BINARY_URL", host.TasklingBinaryURL(*env), std::nullopt},
           {"META_TASKLING_HOST_TYPE", hostType, std::nullopt}};
  // These follow the two fixed variables, so the container has either two or five.
  if (!opts.TLS.IsZero()) {
    c.Env.push_back({"META_TLS_CERT", opts.TLS.CertPEM, std::nullopt});
    c.Env.push_back({"META_TLS_KEY", opts.TLS.KeyPEM, std::nullopt});
    c.Env.push_back({"META_PASSWORD", opts.TLS.Password(), std::nullopt});
  }
  c.Resources.Requests = {{api::kResourceCPU, TasklingCPU()}, {api::kResourceMemory, TasklingMemory()}};
  c.Resources.Limits = {{api::kResourceCPU, TasklingCPULimit()}, {api::kResourceMemory, TasklingMemory()}};
  // Always pulling makes a tag such as ":latest" resolve anew for each pod.
  c.ImagePullPolicy = api::kPullAlways;
  pod.Spec.Containers = {c};
  return pod;
}

absl::StatusOr<std::shared_ptr<Client>> StartPod(const rt::Context& ctx, const kubernetes::Client& kube,
                                                 const std::string& podName, const std::string& hostType,
                                                 PodOpts opts) {
  // The clock must not be null. It dates "delete-at", runs the probe's limit and times its pauses.
  rt::Clock& clock = *opts.Timing.clock;
  auto pod = PodRecord(podName, hostType, opts, clock.Now());
  if (!pod.ok()) return pod.status();
  // The record is built before this call, so a bad host type or project fails without any
  // callback.
  if (opts.OnPodCreating) opts.OnPodCreating();
  auto status = kube.RunLongLivedPod(ctx, *pod);
  if (!status.ok()) return status.status();
  if (status->Phase != api::kPodRunning) {
    return absl::FailedPreconditionError(
        absl::StrCat("pod is in invalid state ", rt::Quote(status->Phase), ": ", status->Message));
  }
  if (opts.OnPodCreated) opts.OnPodCreated();
  const bool tls = !opts.TLS.IsZero();
  const std::string ipPort = absl::StrCat(status->PodIP, ":", tls ? kPodTLSPort.Get() : 80);
  const std::string base = (tls ? "https://" : "http://") + ipPort;
  if (opts.OnGotPodInfo) opts.OnGotPodInfo();

  // Derived from ctx, so the probe ends at the caller's cancellation or at probe_limit, whichever
  // comes first.
  auto [pctx, cancel] = rt::WithTimeout(ctx, opts.Timing.probe_limit, clock);
  auto result = std::make_shared<rt::Chan<absl::Status>>(1);
  rt::http::ClientOptions ho;
  ho.timeout = opts.Timing.probe_timeout;
  ho.disable_keep_alives = true;
  ho.tls.insecure_skip_verify = true;
  auto hc = std::make_shared<rt::http::Client>(ho);
  const PodTiming timing = opts.Timing;
  // kube is captured by reference, while the channel and HTTP client are shared. Every path after
  // a successful spawn must therefore wait for the task's result before returning.
  absl::Status spawned = rt::Spawn([pctx = pctx, result, hc, &kube, podName, base, timing] {
    absl::Status out;
    for (int tries = 1;; ++tries) {
      // Checked before each request, so a pod that has ended stops the loop instead of being
      // retried until the limit.
      auto st = kube.PodStatus(pctx, podName);
      if (!st.ok()) {
        out = absl::UnavailableError(
            absl::StrCat("polling the taskling pod for its status failed: ", st.status().message()));
        break;
      }
      if (st->Phase != api::kPodRunning) {
        // The log is only an aid: failing to fetch it does not change the error returned.
        auto log = kube.PodLog(pctx, podName);
        if (log.ok()) {
          rt::log::Printf("log from pod %s: %s", rt::Quote(podName), *log);
        } else {
          rt::log::Printf("failed to retrieve log for pod %s: %s", rt::Quote(podName),
                          std::string(log.status().message()));
        }
        out = absl::FailedPreconditionError(
            absl::StrCat("taskling pod left the Running phase and entered phase ", rt::Quote(st->Phase)));
        break;
      }
      auto res = hc->Get(pctx, base);
      if (!res.ok()) {
        // A request without an answer is retried after the pause. If each one times out, a try
        // takes about 5 + 1 seconds, so 3 minutes allow about 30.
        if (!rt::SleepFor(pctx, timing.probe_pause, *timing.clock).ok()) {
          out = pctx.Err();
          break;
        }
        continue;
      }
      (*res)->body->Close().IgnoreError();
      // Any HTTP answer ends the probe, and a 200 leaves out at its OK default. Unanswered tries
      // count: two of them and then a 500 report try number 3.
      if ((*res)->status_code != 200) {
        out = absl::UnavailableError(
            absl::StrCat("taskling returned HTTP status code ", (*res)->status_code, " on try number ", tries));
      }
      break;
    }
    (void)result->Send(out);
    result->Close();
  });
  if (!spawned.ok()) {
    cancel();
    return spawned;
  }
  // The kube client outlives the probe: wait for the probe's end either way.
  std::optional<absl::Status> probe;
  rt::Select().Recv(*result, [&](std::optional<absl::Status> v) { probe = v; }).Done(pctx, [] {}).Wait();
  // No value means pctx ended first. After cancel, Recv blocks until the task has posted its
  // result and is done with kube.
  if (!probe) {
    absl::Status err = pctx.Err();
    cancel();
    result->Recv();
    return err;
  }
  cancel();
  if (!probe->ok()) return *probe;
  return NewClient(ipPort, opts.TLS, opts.ClientTiming);
}

}  // namespace taskling
