// The VM pool: build machines that are VMs created on demand on the cloud
// VM service, one per request, within the pool's view of the region's quota,
// and deleted when their user closes the client. Also the sweeper that
// deletes expired, old and leaked VMs.
//
//   pool::QCETaskling qce(shared, {.clock = &clock});
//   pools.qce = &qce;                                        // the coordinator's slot
//   rt::Spawn([&] { qce.pollQuotaLoop(); });                 // InitQCE's hook
//   rt::Spawn([&] { qce.CleanUpOldVMs(); });                 // outside dev mode
//
// The pool reads the shared state InitQCE fills in (buildEnv,
// computeService, qcpCreds, deleteTimeout, qceMode, isQCERemoteTaskling)
// and paces its VM-service calls with the state's gate.
// All operations are safe for concurrent use; the lock guards the counters
// and the in-use marks and is never held across a VM-service call, a span
// or a log line.
#ifndef ZU_INTERNAL_COORDINATOR_POOL_QCEPOOL_H_
#define ZU_INTERNAL_COORDINATOR_POOL_QCEPOOL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/coordinator/pool/pool.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "taskling/client.h"
#include "taskling/vm.h"

namespace pool {

class QCETaskling : public Taskling {
 public:
  struct Options {
    // Times the quota waits and polls, the in-use marks and the sweeper;
    // null: the real clock.
    rt::Clock* clock = nullptr;
    // The waits of a VM's creation and the limits of its agent client.
    taskling::VMTiming vmTiming{};
    taskling::Timing clientTiming{};
  };
  // A pool over sh, which must outlive it.
  explicit QCETaskling(SharedState& sh);
  QCETaskling(SharedState& sh, Options o);
  QCETaskling(const QCETaskling&) = delete;
  QCETaskling& operator=(const QCETaskling&) = delete;

  // A VM of hostType with a ready agent: waits for quota (span
  // "awaiting_qce_quota"), names and marks the VM, creates it with
  // taskling::StartNewVM (spans "create_qce_taskling", "create_qce_instance",
  // "wait_taskling_start"). Errors: "qcepool: unknown host type %q", the
  // context's error while waiting for quota, or StartNewVM's error (a
  // created VM is then deleted; the quota is returned whether or not the VM
  // came to exist). Closing the client, or three failed heartbeats, deletes
  // the VM and returns its quota, once.
  absl::StatusOr<std::shared_ptr<taskling::Client>> GetTaskling(const rt::Context& ctx, const std::string& hostType,
                                                                Logger& logger) override;
  // "QCE pool capacity: " + capacityString().
  std::string String() const override;
  // "%d/%d instances; %d/%d CPUs": marked VMs / instance limit, CPUs in use /
  // CPU limit.
  std::string capacityString() const;
  // When disabled no quota is granted (requests wait).
  void SetEnabled(bool enabled);
  // The status page's block: the capacity and up to six VMs (the three
  // oldest and the three newest) with their ages.
  void WriteHTMLStatus(rt::Writer& w) const;

  // Waits until tryAllocateQuota(cpus) succeeds, trying again every 2 s; the
  // context's error when it ends first.
  absl::Status awaitVMCountQuota(const rt::Context& ctx, int64_t cpus);
  bool tryAllocateQuota(int64_t cpus);
  void putVMCountQuota(int64_t cpus);
  void setInstanceUsed(const std::string& name, bool used);
  bool instanceUsed(const std::string& name) const;
  // Blocks until name is no longer marked (woken when the mark is removed),
  // at most limit; whether it is unmarked then.
  bool waitInstanceUnused(const std::string& name, absl::Duration limit) const;
  // The marked VMs with the times of marking, oldest first.
  std::vector<ResourceTime> instancesActive() const;
  // Gives a finished VM back: deletes it, removes its mark, returns its quota.
  absl::Status putTaskling(const std::string& hostType, const std::string& zone, const std::string& vmName);

  // The quota poll: every 5 s, for ever (ends at once without a VM service
  // or a project name).
  void pollQuotaLoop();
  // One poll of the region's quota; on an error the counters stay.
  void pollQuota();

  // The sweeper: outside dev mode and with a VM service, sweeps every VM
  // zone of the environment, then sleeps 60 s, for ever; otherwise returns
  // at once.
  void CleanUpOldVMs();
  // One sweep of one zone; "listing instances: ..." when the list fails.
  absl::Status cleanZoneVMs(const std::string& zone);
  // Asks the VM service to delete the VM (remembering the name in the
  // shared state's deletedVMs first); the operation's name, "" when the VM
  // was already gone. Failures are logged.
  absl::StatusOr<std::string> deleteVM(const std::string& zone, const std::string& name);

 private:
  SharedState& sh_;
  const Options opts_;
  rt::Clock& clock_;
  mutable absl::Mutex mu_;
  bool disabled_ ABSL_GUARDED_BY(mu_) = false;
  int64_t cpuLeft_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t instLeft_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t instUsage_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t cpuUsage_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t addrUsage_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<std::string, absl::Time> inst_ ABSL_GUARDED_BY(mu_);
};

}  // namespace pool

#endif  // ZU_INTERNAL_COORDINATOR_POOL_QCEPOOL_H_
