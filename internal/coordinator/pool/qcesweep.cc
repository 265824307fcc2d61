// The VM sweeper and deleteVM, the one way the coordinator deletes a VM.
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "internal/coordinator/pool/qcepool.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace pool {

// Returns as soon as the service has accepted the request; the deletion itself is not awaited. A
// VM that is already gone counts as success and yields an empty string, so an OK result does not
// always carry an operation name.
absl::StatusOr<std::string> QCETaskling::deleteVM(const std::string& zone, const std::string& name) {
  // Recorded before the request, and kept even if it fails, so that a sweep does not take a VM
  // this process is deleting for one left by an earlier coordinator.
  sh_.deletedVMs.Add(name, true);
  const SharedState& sh = sh_;
  if (sh.computeService == nullptr || sh.buildEnv == nullptr) {
    return absl::FailedPreconditionError("qcepool: no VM service");
  }
  sh_.qceAPIGate();
  auto op = sh.computeService->DeleteInstance(rt::Background(), sh.buildEnv->ProjectName, zone, name);
  if (!op.ok()) {
    if (absl::IsNotFound(op.status())) return std::string();
    rt::log::Printf("Failed to delete instance %s in zone %s: %s", rt::Quote(name), rt::Quote(zone),
                    op.status().message());
    return op.status();
  }
  rt::log::Printf("Sent request to delete instance %s in zone %s. Operation ID, Name: %d, %s", rt::Quote(name),
                  rt::Quote(zone), op->Id, op->Name);
  return op->Name;
}

absl::Status QCETaskling::cleanZoneVMs(const std::string& zone) {
  const SharedState& sh = sh_;
  if (sh.computeService == nullptr || sh.buildEnv == nullptr) {
    return absl::FailedPreconditionError("qcepool: no VM service");
  }
  sh_.qceAPIGate();
  auto list = sh.computeService->ListInstances(rt::Background(), sh.buildEnv->ProjectName, zone);
  if (!list.ok()) return rt::Prefix("listing instances", list.status());
  const absl::Time now = clock_.Now();
  for (const auto& inst : *list) {
    if (!inst.Metadata) continue;
    if (sh.isQCERemoteTaskling && sh.isQCERemoteTaskling(inst.Name)) {
      rt::log::Printf("cleanZoneVMs: skipping remote taskling %s", rt::Quote(inst.Name));
      continue;
    }
    std::string reason;
    bool sawDeleteAt = false;
    for (const auto& it : inst.Metadata->Items) {
      if (it.Key != "delete-at") continue;
      if (!it.Value) {
        rt::log::Print("missing delete-at value; ignoring");
        continue;
      }
      int64_t secs = 0;
      if (!absl::SimpleAtoi(*it.Value, &secs)) {
        rt::log::Printf("invalid delete-at value %s seen; ignoring", rt::Quote(*it.Value));
        continue;
      }
      sawDeleteAt = true;
      // Whole seconds, compared strictly: with delete-at 1000, a clock at 1000.9 gives 1000 and
      // the VM stays; at 1001 it goes. This applies whatever the VM's name, and one expired item
      // is enough.
      if (secs < absl::ToUnixSeconds(now)) reason = "delete-at expiration";
    }
    const bool isOurs = absl::StartsWith(inst.Name, "taskling-");
    const bool used = instanceUsed(inst.Name);
    // Without a readable delete-at, an unused VM of ours gets three hours from its creation. A
    // creation time that does not parse counts as old, and the || then keeps created from being
    // read.
    if (isOurs && !sawDeleteAt && !used) {
      absl::Time created;
      std::string err;
      if (!absl::ParseTime(absl::RFC3339_full, inst.CreationTimestamp, &created, &err) ||
          now - created > absl::Hours(3)) {
        reason = absl::StrCat("no delete-at, created at ", inst.CreationTimestamp);
      }
    }
    // A delete-at still ahead does not keep a VM of ours that this process neither uses nor has
    // asked to delete.
    if (reason.empty() && isOurs && sawDeleteAt && !used && !sh_.deletedVMs.Get(inst.Name).has_value()) {
      reason = "from earlier coordinator generation";
    }
    if (!reason.empty()) {
      rt::log::Printf("deleting VM %s in zone %s; %s ...", rt::Quote(inst.Name), rt::Quote(zone), reason);
      // deleteVM has logged the failure, and the other VMs still need their turn. An expired VM
      // that is still listed is tried again in the next round.
      deleteVM(zone, inst.Name).IgnoreError();
    }
  }
  return absl::OkStatus();
}

void QCETaskling::CleanUpOldVMs() {
  const SharedState& sh = sh_;
  if (sh.qceMode == "dev") return;
  if (sh.computeService == nullptr || sh.buildEnv == nullptr) return;
  // Runs for the life of the process. A failing zone does not hold up the others, and the 60
  // seconds count from the end of a round.
  for (;;) {
    for (const auto& zone : sh.buildEnv->VMZones) {
      if (absl::Status s = cleanZoneVMs(zone); !s.ok()) {
        rt::log::Printf("Error cleaning VMs in zone %s: %s", rt::Quote(zone), s.message());
      }
    }
    rt::SleepFor(rt::Background(), absl::Seconds(60), clock_).IgnoreError();
  }
}

}  // namespace pool
