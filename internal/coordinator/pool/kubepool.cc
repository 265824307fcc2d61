/*
 * Runs builders as Kubernetes pods and keeps track of those in use. InitKube comes first: it
 * connects to the clusters and starts the task that polls capacity. GetTaskling then starts a pod,
 * records its name in pods_ and ties its deletion to the end of the client or of the build
 * context. CleanUpOldPodsLoop removes what is left over: expired pods, and pods that pods_ does
 * not know. pods_, releases_ and the capacity totals are shared between tasks and used under mu_;
 * polling and deletion run in tasks_, which the destructor waits for.
 */
#include "internal/coordinator/pool/kubepool.h"

#include <algorithm>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "buildenv/buildenv.h"
#include "buildenv/credentials.h"
#include "dashboard/hosts.h"
#include "internal/coordinator/pool/qce.h"
#include "kubernetes/client.h"
#include "kubernetes/qke/qke.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/sync.h"
#include "settings/settings.h"
#include "taskling/client.h"

namespace pool {
namespace {

settings::Setting kRegistryHost("kube.registry_host", "registry.zu.example",
                                "host name of the container registry that pod images come from");

constexpr absl::Duration kDefaultPodLifetime = absl::Minutes(45);

}  // namespace

// Deletes a started pod once; the registrations that may trigger it.
struct KubeTasklingPool::release {
  rt::Once once;
  rt::Registration onClose, onDone;
};

KubeTasklingPool::kubeResource KubeTasklingPool::zeroResource() {
  // CPU is kept in decimal units and memory in binary ones, which also decides how the sums are
  // printed on the status page.
  return {api::NewQuantity(0, api::kDecimalSI), api::NewQuantity(0, api::kBinarySI)};
}

KubeTasklingPool::KubeTasklingPool(SharedState& sh, Options o)
    : sh_(sh),
      opts_(std::move(o)),
      clock_(opts_.clock != nullptr ? *opts_.clock : rt::RealClock()),
      registry_prefix_(kRegistryHost.Get()) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  absl::MutexLock l(&mu_);
  cluster_ = pending_ = running_ = zeroResource();
}

KubeTasklingPool::~KubeTasklingPool() {
  // Cancelling must come first: the polling loop sleeps on ctx_ and would otherwise go on, and
  // Wait would not return. Wait also lets deletions that have begun finish while the members they
  // use still exist.
  cancel_();
  tasks_.Wait();
}

absl::Status KubeTasklingPool::InitKube(const Hooks& hooks) {
  buildenv::Environment* env = sh_.buildEnv;
  if (env == nullptr || env->KubeBuild.MaxNodes == 0) {
    return absl::FailedPreconditionError("Kubernetes builders disabled due to KubeBuild.MaxNodes == 0");
  }
  // Turns "registry.zu.example" into "registry.zu.example/<project>". It appends to the member, so
  // InitKube must not be called twice on one pool.
  registry_prefix_ += "/" + env->ProjectName;
  if (!HasScope(ScopeURL("/auth/cloud-platform"))) {
    return absl::PermissionDeniedError("coordinator not running with access to the Cloud Platform scope.");
  }
  // One 60-second limit covers making both clients. It does not bind the tasks started further
  // down.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(60));
  std::vector<qke::ClientOpt> copts = {qke::OptZone(env->ControlZone), qke::OptProject(env->ProjectName),
                                       qke::OptClientOptions({.clock = opts_.clock, .poll = opts_.kubePoll})};
  if (sh_.qcpCreds && sh_.qcpCreds->Source) copts.push_back(qke::OptTokenSource(sh_.qcpCreds->Source));
  if (opts_.clusters) copts.push_back(qke::OptService(opts_.clusters));
  auto build = qke::NewClient(ctx, env->KubeBuild.Name, copts);
  if (!build.ok()) {
    cancel();
    return build.status();
  }
  auto tools = qke::NewClient(ctx, env->KubeTools.Name, copts);
  cancel();
  if (!tools.ok()) return tools.status();
  // Both members are set after both clients have been made, so a failed start leaves tasklings_
  // null, which pollCapacity, GetTaskling and CleanUpOldPodsLoop test for.
  tasklings_ = *build;
  tools_ = *tools;
  if (hooks.registerReposyncDial) {
    std::shared_ptr<kubernetes::Client> tc = tools_;
    // The callback holds the client itself and not the pool, so it stays usable for as long as its
    // holder keeps it.
    hooks.registerReposyncDial(
        [tc](const rt::Context& c) { return tc->DialServicePort(c, "reposync", ""); });
  }
  if (hooks.monitorReposync) {
    auto mon = hooks.monitorReposync;
    std::shared_ptr<kubernetes::Client> tc = tools_;
    // Runs in tasks_, so the destructor waits for the monitor to return.
    RT_RETURN_IF_ERROR(tasks_.Spawn([mon, tc] { mon(tc); }));
  }
  RT_RETURN_IF_ERROR(tasks_.Spawn([this] {
    // At once, then 15 s after each poll ended, until the pool goes.
    do {
      pollCapacity(rt::Background());
    } while (rt::SleepFor(ctx_, absl::Seconds(15), clock_).ok());
  }));
  return absl::OkStatus();
}

// "host-foo" becomes "taskling-foo-rn" and a random hex part, which keeps pods of one host type
// apart. cleanUpOldPods recognises the pool's pods by the "taskling-" prefix, so the two must
// change together.
std::string KubeTasklingPool::podName(const std::string& hostType) {
  std::string rest = hostType;
  if (absl::StartsWith(rest, "host-")) rest = rest.substr(5);
  return absl::StrCat("taskling-", rest, "-rn", randHex(7));
}

// Starts a new pod for the call and returns once its client is ready. The caller does not delete
// the pod: closing the client or ending ctx does it, through releaseOnEnd. On failure, whatever
// was created is deleted before the error is returned.
absl::StatusOr<std::shared_ptr<taskling::Client>> KubeTasklingPool::GetTaskling(const rt::Context& ctx,
                                                                                const std::string& hostType,
                                                                                Logger& logger) {
  auto& hosts = dashboard::Hosts();
  auto it = hosts.find(hostType);
  if (it == hosts.end() || it->second->ContainerImage.empty()) {
    return absl::InvalidArgumentError(absl::StrCat("kubepool: invalid host type ", rt::Quote(hostType)));
  }
  // The recorded start-up error is checked before the client, so a pool known to be disabled
  // answers with an error. A null client without such an error breaks the set-up order and is
  // fatal.
  if (!sh_.kubeErr.ok()) return sh_.kubeErr;
  if (!tasklings_) rt::log::Fatal("expect non-nil tasklingsKubeClient");

  // The context's own time limit wins; 45 minutes apply when it has none. The value goes to the
  // pod as DeleteIn.
  const absl::Duration lifetime = sh_.TasklingTimeout(ctx).value_or(kDefaultPodLifetime);
  const std::string name = podName(hostType);
  logger.LogEventTime("creating_kube_pod", name);
  rt::log::Printf("Creating Kubernetes pod %s for %s", rt::Quote(name), hostType);

  bool needDelete = false;
  taskling::PodOpts o;
  o.ProjectID = sh_.buildEnv != nullptr ? sh_.buildEnv->ProjectName : "";
  o.ImageRegistry = registry_prefix_;
  o.DeleteIn = lifetime;
  o.Timing = opts_.podTiming;
  if (opts_.clock != nullptr) o.Timing.clock = opts_.clock;
  o.ClientTiming = opts_.clientTiming;
  // The name goes into pods_ before the pod exists, because a sweep by cleanUpOldPods would
  // otherwise see an unknown "taskling-" pod and delete it. The callbacks refer to locals of this
  // call and are valid until it returns.
  o.OnPodCreating = [&] {
    logger.LogEventTime("pod_creating");
    setPodUsed(name, true);
    updatePodHistory(name, clock_.Now(), absl::InfinitePast(), absl::InfinitePast()).IgnoreError();
    needDelete = true;
  };
  o.OnPodCreated = [&] {
    logger.LogEventTime("pod_created");
    updatePodHistory(name, absl::InfinitePast(), clock_.Now(), absl::InfinitePast()).IgnoreError();
  };
  o.OnGotPodInfo = [&] { logger.LogEventTime("got_pod_info", "waiting_for_taskling..."); };
  auto c = taskling::StartPod(ctx, *tasklings_, name, hostType, o);
  if (!c.ok()) {
    logger.LogEventTime("kube_taskling_create_failure", absl::StrCat(name, ": ", c.status().message()));
    // A start that failed before OnPodCreating has no pod and no entry to undo. The delete uses a
    // background context because ctx may itself be what ended the start. The name leaves pods_
    // even when the delete fails, so cleanUpOldPods can later treat the pod as a leftover.
    if (needDelete) {
      rt::log::Printf("Deleting failed pod %s", rt::Quote(name));
      if (absl::Status s = tasklings_->DeletePod(rt::Background(), name); !s.ok()) {
        rt::log::Printf("Error deleting pod %s: %s", rt::Quote(name), std::string(s.message()));
      }
      setPodUsed(name, false);
    }
    return c.status();
  }
  (*c)->SetDescription("Kube Pod: " + name);
  releaseOnEnd(ctx, *c, name);
  return c;
}

// Arranges for the pod to be deleted at whichever comes first: the client's connection is dead or
// ctx is done. Both triggers share one Once, so the usual case, a client closed and then its
// context finished, deletes the pod a single time.
void KubeTasklingPool::releaseOnEnd(const rt::Context& ctx, const std::shared_ptr<taskling::Client>& c,
                                    const std::string& name) {
  auto r = std::make_shared<release>();
  // The registrations live in release and their callbacks reach it through a weak pointer; a
  // strong one would form a cycle that keeps it alive. releases_ owns it, and a trigger that comes
  // after its removal finds nothing and returns.
  std::weak_ptr<release> weak = r;
  // Runs in a task of the pool's: the triggers fire on other tasks' threads.
  auto trigger = [this, weak, name](const char* why) {
    auto rel = weak.lock();
    if (!rel) return;
    rel->once.Do([this, name, why] {
      absl::Status s = tasks_.Spawn([this, name, why] {
        rt::log::Printf("Deleting pod %s after %s", rt::Quote(name), why);
        tasklings_->DeletePod(rt::Background(), name).IgnoreError();
        setPodUsed(name, false);
        std::shared_ptr<release> gone;
        {
          absl::MutexLock l(&mu_);
          if (auto it = releases_.find(name); it != releases_.end()) {
            gone = it->second;
            releases_.erase(it);
          }
        }
        // gone's registrations are undone here, outside the lock.
      });
      if (!s.ok()) rt::log::Printf("Deleting pod %s: %s", rt::Quote(name), std::string(s.message()));
    });
  };
  {
    // The entry must be in place before the callbacks are registered. If ctx is already done the
    // trigger may fire at once, and a deletion that ran before the entry was made would leave it
    // in the map for good. The local r keeps the release alive through both assignments.
    absl::MutexLock l(&mu_);
    releases_[name] = r;
  }
  r->onClose = c->PeerDead().OnFire([trigger] { trigger("its client closed"); });
  r->onDone = ctx.OnDone([trigger] { trigger("build context completed"); });
}

std::string KubeTasklingPool::String() const {
  absl::MutexLock l(&mu_);
  // The first number counts pods and the second is the CPU capacity of the nodes.
  return absl::StrFormat("Kubernetes pool capacity: %d/%d", pods_.size(), cluster_.cpu.Value());
}

void KubeTasklingPool::pollCapacity(const rt::Context& ctx) {
  buildenv::Environment* env = sh_.buildEnv;
  const std::string project = env != nullptr ? env->ProjectName : "";
  const std::string region = env != nullptr ? env->Region() : "";
  if (!tasklings_) return;
  // If either list fails, the function returns without touching the totals, so the status page
  // goes on showing the last good poll.
  auto nodes = tasklings_->GetNodes(ctx);
  if (!nodes.ok()) {
    rt::log::Printf("failed to retrieve nodes to calculate cluster capacity for %s/%s: %s", project, region,
                    std::string(nodes.status().message()));
    return;
  }
  auto pods = tasklings_->GetPods(ctx);
  if (!pods.ok()) {
    rt::log::Printf("failed to retrieve pods to calculate cluster capacity for %s/%s: %s", project, region,
                    std::string(pods.status().message()));
    return;
  }
  kubeResource cluster = zeroResource(), pending = zeroResource(), running = zeroResource();
  for (const auto& pod : *pods) {
    kubeResource* r = nullptr;
    const std::string& phase = pod.Status.Phase;
    if (phase == api::kPodPending) {
      r = &pending;
    } else if (phase == api::kPodRunning) {
      r = &running;
    } else if (phase == api::kPodSucceeded || phase == api::kPodFailed) {
      // Finished pods hold no resources, so their requests count neither as pending nor as
      // running.
      continue;
    } else {
      rt::log::Printf("Pod %s in unknown state (%s); ignoring", pod.ObjectMeta.Name, rt::Quote(phase));
      continue;
    }
    for (const auto& c : pod.Spec.Containers) {
      // A term in another notation is left out (the sum refuses it).
      if (auto q = c.Resources.Requests.find(api::kResourceCPU); q != c.Resources.Requests.end()) {
        r->cpu.Add(q->second).IgnoreError();
      }
      if (auto q = c.Resources.Requests.find(api::kResourceMemory); q != c.Resources.Requests.end()) {
        r->memory.Add(q->second).IgnoreError();
      }
    }
  }
  for (const auto& n : *nodes) {
    if (auto q = n.Status.Capacity.find(api::kResourceCPU); q != n.Status.Capacity.end()) {
      cluster.cpu.Add(q->second).IgnoreError();
    }
    if (auto q = n.Status.Capacity.find(api::kResourceMemory); q != n.Status.Capacity.end()) {
      cluster.memory.Add(q->second).IgnoreError();
    }
  }
  // The sums are built in locals, without the lock held during the cluster calls, and stored
  // together, so a reader does not see the totals of two polls mixed.
  absl::MutexLock l(&mu_);
  running_ = running;
  pending_ = pending;
  cluster_ = cluster;
}

std::string KubeTasklingPool::capacityString() const {
  rt::tmpl::Value data;
  {
    absl::MutexLock l(&mu_);
    data = rt::tmpl::Value::Record({{"CPURunning", running_.cpu.String()},
                                    {"CPUPending", pending_.cpu.String()},
                                    {"CPUCluster", cluster_.cpu.String()},
                                    {"MemRunning", running_.memory.String()},
                                    {"MemPending", pending_.memory.String()},
                                    {"MemCluster", cluster_.memory.String()}});
  }
  auto out = RenderStatusFragment("kubecapacity", data);
  // A rendering error is shown in place of the fragment, so the rest of the status page still
  // appears.
  return out.ok() ? *std::move(out) : std::string(out.status().message());
}

void KubeTasklingPool::WriteHTMLStatus(rt::Writer& w) const {
  auto out = RenderStatusFragment(
      "kube", rt::tmpl::Value::Record(
                  {{"Capacity", rt::tmpl::SafeHTML{capacityString()}},
                   {"Active", activeList(podsActive(), clock_.Now(), [](absl::Duration d) { return rt::FormatDuration(d); })}}));
  w.Write(out.ok() ? *out : std::string(out.status().message())).IgnoreError();
}

void KubeTasklingPool::setPodUsed(const std::string& name, bool used) {
  absl::MutexLock l(&mu_);
  if (used) {
    pods_[name] = podHistory{.requestedAt = clock_.Now()};
  } else {
    pods_.erase(name);
  }
}

// InfinitePast means "leave this time as it is": GetTaskling passes just the ready time once the
// pod is created, and the requested time stays. NotFound comes back for a name that setPodUsed has
// not entered or has already removed.
absl::Status KubeTasklingPool::updatePodHistory(const std::string& name, absl::Time requested, absl::Time ready,
                                                absl::Time deleted) {
  absl::MutexLock l(&mu_);
  auto it = pods_.find(name);
  if (it == pods_.end()) return absl::NotFoundError(absl::StrCat("pod ", rt::Quote(name), " does not exist"));
  if (requested != absl::InfinitePast()) it->second.requestedAt = requested;
  if (ready != absl::InfinitePast()) it->second.readyAt = ready;
  if (deleted != absl::InfinitePast()) it->second.deletedAt = deleted;
  return absl::OkStatus();
}

bool KubeTasklingPool::awaitPodUnused(const std::string& name, absl::Duration limit) const {
  absl::MutexLock l(&mu_);
  // The mutex evaluates this condition itself, with the lock held, so setPodUsed(name, false)
  // wakes the waiter without a signal. The result is false when limit passes first.
  auto gone = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return pods_.find(name) == pods_.end(); };
  return mu_.AwaitWithTimeout(absl::Condition(&gone), limit);
}

bool KubeTasklingPool::podUsed(const std::string& name) const {
  absl::MutexLock l(&mu_);
  return pods_.count(name) > 0;
}

std::vector<ResourceTime> KubeTasklingPool::podsActive() const {
  std::vector<ResourceTime> out;
  {
    absl::MutexLock l(&mu_);
    for (const auto& [name, h] : pods_) out.push_back({name, h.requestedAt});
  }
  // The map yields the pods by key; sorting puts them in order of request time for the status
  // page. It works on a copy, after the lock is released.
  std::stable_sort(out.begin(), out.end(), ByCreationTime());
  return out;
}

// Sweeps at once, then 60 seconds after the end of the previous sweep, until ctx ends. A sweep has
// 5 minutes at most, so a cluster that hangs cannot stop the loop for good. InitKube must have
// succeeded, or it returns straight away.
void KubeTasklingPool::CleanUpOldPodsLoop(const rt::Context& ctx) {
  if (!tasklings_) {
    rt::log::Print("cleanUpOldPods: no tasklingsKubeClient configured; aborting.");
    return;
  }
  do {
    auto [sctx, cancel] = rt::WithTimeout(ctx, absl::Minutes(5), clock_);
    cleanUpOldPods(sctx);
    cancel();
  } while (rt::SleepFor(ctx, absl::Seconds(60), clock_).ok());
}

// Deletes a pod for one of two reasons: its delete-at time has passed, even if it is in use, or
// its name starts with "taskling-" and pods_ does not hold it. Pods without a delete-at annotation
// are left alone, so other workloads in the cluster survive.
void KubeTasklingPool::cleanUpOldPods(const rt::Context& ctx) {
  auto pods = tasklings_->GetPods(ctx);
  if (!pods.ok()) {
    rt::log::Printf("cleanUpOldPods: error getting pods: %s", std::string(pods.status().message()));
    return;
  }
  int64_t Pods = 0, WithAttr = 0, WithDelete = 0, DeletedOld = 0, StillUsed = 0, DeletedOldGen = 0;
  const std::string zone = sh_.buildEnv != nullptr ? sh_.buildEnv->ControlZone : "";
  const int64_t now = absl::ToUnixSeconds(clock_.Now());
  for (const auto& pod : *pods) {
    const auto& ann = pod.ObjectMeta.Annotations;
    if (ann.empty()) continue;
    ++Pods;
    ++WithAttr;
    const std::string& name = pod.ObjectMeta.Name;
    auto da = ann.find("delete-at");
    bool deleted = false;
    if (da != ann.end()) {
      ++WithDelete;
      int64_t at = 0;
      if (da->second.empty()) {
        rt::log::Print("cleanUpOldPods: missing delete-at value; ignoring");
      } else if (!absl::SimpleAtoi(da->second, &at)) {
        rt::log::Printf("cleanUpOldPods: invalid delete-at value %s seen; ignoring", rt::Quote(da->second));
      } else if (at < now) {
        ++DeletedOld;
        rt::log::Printf("cleanUpOldPods: Deleting expired pod %s in zone %s ...", rt::Quote(name), rt::Quote(zone));
        if (absl::Status s = tasklings_->DeletePod(ctx, name); !s.ok()) {
          rt::log::Printf("cleanUpOldPods: problem deleting old pod %s: %s", rt::Quote(name),
                          std::string(s.message()));
        } else {
          deleted = true;
        }
      }
      // A delete-at value that is empty or not a number does not shield a pod here; the annotation
      // just has to be present. An expired pod whose deletion failed above and that is not in use
      // gets a second try.
      if (absl::StartsWith(name, "taskling-")) {
        if (podUsed(name)) {
          ++StillUsed;
        } else if (!deleted) {
          // An expired pod just deleted above is not asked for again.
          ++DeletedOldGen;
          rt::log::Printf("cleanUpOldPods: deleting pod %s from an earlier coordinator generation ...",
                          rt::Quote(name));
          if (absl::Status s = tasklings_->DeletePod(ctx, name); !s.ok()) {
            rt::log::Printf("cleanUpOldPods: problem deleting pod: %s", std::string(s.message()));
          }
        }
      }
    }
  }
  if (Pods > 0) {
    // %+v of the counters' record (not of a reference to it).
    rt::log::Printf("cleanUpOldPods: loop stats: %s",
                    rt::FormatRecord({{"Pods", absl::StrCat(Pods)},
                                      {"WithAttr", absl::StrCat(WithAttr)},
                                      {"WithDelete", absl::StrCat(WithDelete)},
                                      {"DeletedOld", absl::StrCat(DeletedOld)},
                                      {"StillUsed", absl::StrCat(StillUsed)},
                                      {"DeletedOldGen", absl::StrCat(DeletedOldGen)}})
                        .substr(1));
  }
}

}  // namespace pool
