/*
 * Deletes agent VMs through a VM service and keeps the process-wide hook run before such a
 * request. The plain DestroyVM calls the hook, then sends the delete. The one taking a client runs
 * that delete and the client's Close as two tasks, whose results reach the waiting caller through
 * a channel.
 */
#include "taskling/vmservice.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "runtime/chan.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "taskling/internal.h"

namespace taskling {
namespace {

absl::Mutex g_gate_mu;
// Owned here; null while no gate is set. Passing an empty function to SetQCEGate clears it.
std::function<void()>* g_gate ABSL_GUARDED_BY(g_gate_mu) = nullptr;

}  // namespace

void SetQCEGate(std::function<void()> gate) {
  absl::MutexLock l(&g_gate_mu);
  delete g_gate;
  g_gate = gate ? new std::function<void()>(std::move(gate)) : nullptr;
}

void internal::CallQCEGate() {
  // Copied so that it runs outside the lock: a gate may block for long, and one that called
  // SetQCEGate under the lock would deadlock.
  std::function<void()> gate;
  {
    absl::MutexLock l(&g_gate_mu);
    if (g_gate != nullptr) gate = *g_gate;
  }
  if (gate) gate();
}

absl::Status DestroyVM(std::shared_ptr<platform::vmservice::VMService> svc, const std::string& project,
                       const std::string& zone, const std::string& instance) {
  if (svc == nullptr) return absl::FailedPreconditionError("qce: no VM service");
  internal::CallQCEGate();
  return svc->DeleteInstance(rt::Background(), project, zone, instance).status();
}

absl::Status DestroyVM(const std::shared_ptr<Client>& c, std::shared_ptr<platform::vmservice::VMService> svc,
                       const std::string& project, const std::string& zone, const std::string& instance) {
  enum Which { kDelete, kClose };
  struct Done {
    Which which;
    absl::Status err;
  };
  // Shared with both tasks, since a slow one may send after this function has returned. With room
  // for two results, neither send waits for a reader.
  auto ch = std::make_shared<rt::Chan<Done>>(2);
  // A task that cannot start reports that as its result (the queue has room for both).
  if (absl::Status s = rt::Spawn([ch, svc, project, zone, instance] {
        ch->Send(Done{kDelete, DestroyVM(svc, project, zone, instance)}).IgnoreError();
      });
      !s.ok()) {
    ch->Send(Done{kDelete, s}).IgnoreError();
  }
  if (absl::Status s = rt::Spawn([ch, c] { ch->Send(Done{kClose, c->Close()}).IgnoreError(); }); !s.ok()) {
    ch->Send(Done{kClose, s}).IgnoreError();
  }
  bool deleted = false, closed = false;
  absl::Status err;
  const Timing& timing = c->timing();
  rt::Clock& clock = *timing.clock;
  // Fixed once for both results: with 5 s allowed, a first result after 2 s leaves 3 s for the
  // second.
  absl::Time deadline = clock.Now() + timing.destroy;
  while (!deleted || !closed) {
    bool timeout = false;
    rt::Select()
        .Recv(*ch,
              [&](std::optional<Done> d) {
                if (!d) return;
                (d->which == kDelete ? deleted : closed) = true;
                // A later failure replaces an earlier one; a success leaves it in place.
                if (!d->err.ok()) err = d->err;
              })
        .After(deadline - clock.Now(), [&] { timeout = true; }, clock)
        .Wait();
    if (!timeout) continue;
    std::vector<std::string> parts;
    if (!closed) parts.push_back("timeout asking taskling to shut down");
    if (!deleted) parts.push_back("timeout asking QCE to delete builder VM");
    return absl::DeadlineExceededError(absl::StrJoin(parts, " and "));
  }
  return err;
}

}  // namespace taskling
