// The VM pool: quota view, VM naming, creation and return of VMs.
#include "internal/coordinator/pool/qcepool.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "buildenv/buildenv.h"
#include "dashboard/hosts.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "taskling/client.h"
#include "taskling/vm.h"

namespace pool {
namespace {

constexpr int kMaxMarked = 190;     // VMs marked in use
constexpr int kMaxAddresses = 190;  // in-use addresses of the region

}  // namespace

QCETaskling::QCETaskling(SharedState& sh) : QCETaskling(sh, Options()) {}

// clock_ is built from opts_, which works because opts_ is declared before it in the class and
// members are initialised in declaration order.
QCETaskling::QCETaskling(SharedState& sh, Options o)
    : sh_(sh), opts_(std::move(o)), clock_(opts_.clock ? *opts_.clock : rt::RealClock()) {}

std::string QCETaskling::String() const { return "QCE pool capacity: " + capacityString(); }

std::string QCETaskling::capacityString() const {
  // Between polls an allocation moves CPUs from left to used, so the CPU total holds steady, but
  // it only lowers instLeft_. With 199 left and 1 used the limit shows as 200; after one
  // allocation it shows 198 + 1 = 199 until the next poll.
  absl::MutexLock l(&mu_);
  return absl::StrFormat("%d/%d instances; %d/%d CPUs", inst_.size(), instLeft_ + instUsage_, cpuUsage_,
                         cpuLeft_ + cpuUsage_);
}

void QCETaskling::SetEnabled(bool enabled) {
  absl::MutexLock l(&mu_);
  disabled_ = !enabled;
}

// The test and the deduction happen under one lock, so two requests cannot both take the last
// CPUs. The counters start at zero, so nothing is granted before the first successful poll.
bool QCETaskling::tryAllocateQuota(int64_t cpus) {
  absl::MutexLock l(&mu_);
  if (disabled_) return false;
  if (cpuLeft_ >= cpus && instLeft_ > 0 && inst_.size() < kMaxMarked && addrUsage_ < kMaxAddresses) {
    cpuUsage_ += cpus;
    cpuLeft_ -= cpus;
    instLeft_--;
    addrUsage_++;
    return true;
  }
  return false;
}

// Call this once for each grant, with the same cpus that were allocated. A second call would make
// the pool believe in room that the region lacks until a poll corrects it.
void QCETaskling::putVMCountQuota(int64_t cpus) {
  absl::MutexLock l(&mu_);
  cpuUsage_ -= cpus;
  cpuLeft_ += cpus;
  instLeft_++;
}

absl::Status QCETaskling::awaitVMCountQuota(const rt::Context& ctx, int64_t cpus) {
  // The first attempt comes before any wait, so a request that fits returns without sleeping.
  // Waiters form no queue: whichever retries first after room appears gets it. When the context
  // ends, the error leaves with no quota held.
  while (!tryAllocateQuota(cpus)) {
    RT_RETURN_IF_ERROR(rt::SleepFor(ctx, absl::Seconds(2), clock_));
  }
  return absl::OkStatus();
}

void QCETaskling::setInstanceUsed(const std::string& name, bool used) {
  // Marking a name again refreshes its time, and removing an absent name does nothing. Releasing
  // the lock after a removal lets absl re-evaluate the condition in waitInstanceUnused and wake
  // its caller.
  absl::MutexLock l(&mu_);
  if (used) {
    inst_[name] = clock_.Now();
  } else {
    inst_.erase(name);
  }
}

bool QCETaskling::instanceUsed(const std::string& name) const {
  absl::MutexLock l(&mu_);
  return inst_.contains(name);
}

bool QCETaskling::waitInstanceUnused(const std::string& name, absl::Duration limit) const {
  auto unused = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !inst_.contains(name); };
  // LockWhenWithTimeout returns holding the mutex whether the condition came true or the time ran
  // out, so the Unlock below is needed in both cases.
  bool ok = mu_.LockWhenWithTimeout(absl::Condition(&unused), limit);
  mu_.Unlock();
  return ok;
}

std::vector<ResourceTime> QCETaskling::instancesActive() const {
  std::vector<ResourceTime> out;
  {
    absl::MutexLock l(&mu_);
    for (const auto& [name, t] : inst_) out.push_back({name, t});
  }
  // The hash map yields its entries in no fixed order, so they are sorted here, after the lock has
  // been released.
  std::stable_sort(out.begin(), out.end(), ByCreationTime());
  return out;
}

void QCETaskling::WriteHTMLStatus(rt::Writer& w) const {
  auto out = RenderStatusFragment(
      "qce", rt::tmpl::Value::Record({{"Capacity", capacityString()},
                                      {"Active", activeList(instancesActive(), clock_.Now(), friendlyDuration)}}));
  w.Write(out.ok() ? *out : std::string(out.status().message())).IgnoreError();
}

void QCETaskling::pollQuotaLoop() {
  const SharedState& sh = sh_;
  // These checks run once, before the loop, so the service and the project name must be in the
  // shared state before this task is started.
  if (sh.computeService == nullptr) {
    rt::log::Print("pollQuotaLoop: no QCE access; not checking quota.");
    return;
  }
  if (sh.buildEnv == nullptr || sh.buildEnv->ProjectName.empty()) {
    rt::log::Print("pollQuotaLoop: no QCE project name configured; not checking quota.");
    return;
  }
  for (;;) {
    pollQuota();
    rt::SleepFor(rt::Background(), absl::Seconds(5), clock_).IgnoreError();
  }
}

void QCETaskling::pollQuota() {
  const SharedState& sh = sh_;
  if (sh.computeService == nullptr || sh.buildEnv == nullptr) return;
  // The gate and the region request come before the lock is taken, so a slow service does not hold
  // up allocations. On success the service's figures replace whatever the pool has added or
  // deducted since the last poll.
  sh_.qceAPIGate();
  const std::string project = sh.buildEnv->ProjectName;
  const std::string region = sh.buildEnv->Region();
  auto reg = sh.computeService->GetRegion(rt::Background(), project, region);
  if (!reg.ok()) {
    rt::log::Printf("Failed to get quota for %s/%s: %s", project, region, reg.status().message());
    return;
  }
  absl::MutexLock l(&mu_);
  for (const auto& q : reg->Quotas) {
    // A limit of 12 with usage 8 leaves 4, so a request for 8 CPUs waits. If usage is above the
    // limit, the remainder is negative and nothing is granted.
    const int64_t limit = static_cast<int64_t>(q.Limit), usage = static_cast<int64_t>(q.Usage);
    if (q.Metric == "CPUS") {
      cpuLeft_ = limit - usage;
      cpuUsage_ = usage;
    } else if (q.Metric == "INSTANCES") {
      instLeft_ = limit - usage;
      instUsage_ = usage;
    } else if (q.Metric == "IN_USE_ADDRESSES") {
      addrUsage_ = usage;
    }
  }
}

absl::StatusOr<std::shared_ptr<taskling::Client>> QCETaskling::GetTaskling(const rt::Context& ctx,
                                                                           const std::string& hostType,
                                                                           Logger& logger) {
  // An unknown host type is turned away before a span is opened or quota is taken, so there is
  // nothing to undo.
  auto it = dashboard::Hosts().find(hostType);
  if (it == dashboard::Hosts().end()) {
    return absl::InvalidArgumentError("qcepool: unknown host type " + rt::Quote(hostType));
  }
  const int64_t cpus = it->second->QCENumCPU();
  {
    auto sp = logger.CreateSpan("awaiting_qce_quota");
    RT_RETURN_IF_ERROR(sp->Done(awaitVMCountQuota(ctx, cpus)));
  }
  const SharedState& sh = sh_;
  absl::Duration lifetime = sh.TasklingTimeout(ctx).value_or(sh.deleteTimeout);

  std::string name = "taskling-";
  // For host-linux-localvm-test the name becomes taskling-linux-localvm-test-rn followed by seven
  // random characters.
  absl::StrAppend(&name, absl::StartsWith(hostType, "host-") ? hostType.substr(5) : hostType, "-rn", randHex(7));
  name = absl::StrReplaceAll(name, {{"_", "-"}});
  // The mark must be set before the VM is requested. The sweeper treats an unmarked taskling VM
  // with a future delete-at as left over from an earlier coordinator and deletes it.
  setInstanceUsed(name, true);

  auto whole = logger.CreateSpan("create_qce_taskling", name);
  std::unique_ptr<spanlog::Span> cur = logger.CreateSpan("create_qce_instance", name);
  buildenv::Environment* env = sh.buildEnv != nullptr ? sh.buildEnv : buildenv::Production();
  const std::string zone = env->RandomVMZone();
  rt::log::Printf("Creating QCE VM %s for %s at %s", rt::Quote(name), hostType, zone);

  // The callbacks below capture this flag, cur and name by reference, so they may run only while
  // this function is still active.
  bool created = false;
  taskling::VMOpts o;
  o.Service = sh.computeService;
  o.Gate = sh_.gateFunc();
  o.Timing = opts_.vmTiming;
  o.ClientTiming = opts_.clientTiming;
  o.Zone = zone;
  o.DeleteIn = lifetime;
  o.OnInstanceRequested = [&] { rt::log::Printf("QCE VM %s now booting", rt::Quote(name)); };
  o.OnInstanceCreated = [&] {
    created = true;
    cur->Done(absl::OkStatus()).IgnoreError();
    cur = logger.CreateSpan("wait_taskling_start", name);
  };
  o.OnGotInstanceInfo = [&](const platform::vmservice::Instance&) {
    logger.LogEventTime("got_instance_info", "waiting_for_taskling...");
  };
  buildenv::CloudCredentials creds;
  if (sh.qcpCreds != nullptr) creds = *sh.qcpCreds;
  auto c = taskling::StartNewVM(creds, env, name, hostType, o);
  if (!c.ok()) {
    cur->Done(c.status()).IgnoreError();
    rt::log::Printf("Failed to create VM for %s at %s: %s", hostType, zone, c.status().message());
    // Only a VM whose creation was confirmed needs deleting. A refused request leaves created
    // false and goes straight to returning the quota.
    if (created) deleteVM(zone, name).IgnoreError();
    // A VM that never came to exist holds no quota either: give it back now
    // rather than at the next poll.
    putVMCountQuota(cpus);
    setInstanceUsed(name, false);
    return whole->Done(c.status());
  }
  // After a successful creation cur is the wait_taskling_start span, because OnInstanceCreated has
  // already finished the instance span and replaced it.
  cur->Done(absl::OkStatus()).IgnoreError();
  (*c)->SetDescription("QCE VM: " + name);
  (*c)->SetQCEInstanceName(name);
  (*c)->SetOnHeartbeatFailure([this, hostType, zone, name] { putTaskling(hostType, zone, name).IgnoreError(); });
  whole->Done(absl::OkStatus()).IgnoreError();
  // The heartbeat callback keeps a plain pointer to this pool, so the pool must outlive the
  // clients it hands out.
  return *c;
}

absl::Status QCETaskling::putTaskling(const std::string& hostType, const std::string& zone,
                                      const std::string& vmName) {
  // A failed delete does not stop the return: the quota and the mark are still released.
  deleteVM(zone, vmName).IgnoreError();
  auto it = dashboard::Hosts().find(hostType);
  // GetTaskling looked this host type up before creating the VM, so a miss here is a programming
  // error and ends the process.
  if (it == dashboard::Hosts().end()) rt::log::Fatalf("putTaskling: unknown host type %s", rt::Quote(hostType));
  // The quota first: whoever sees the machine unmarked sees its quota back.
  putVMCountQuota(it->second->QCENumCPU());
  setInstanceUsed(vmName, false);
  return absl::OkStatus();
}

}  // namespace pool
