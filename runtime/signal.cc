/*
 * Takes the stop signals with sigwait in ordinary thread code, where locks and callbacks are
 * allowed. StopOnSignal joins the parts: it blocks the signals, then starts a task that waits for
 * one, records its number and cancels the context.
 */
#include "runtime/signal.h"

#include <pthread.h>
#include <signal.h>

#include "runtime/task.h"

namespace rt {
namespace {

sigset_t StopSet(std::initializer_list<int> also) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (int s : also) sigaddset(&set, s);
  return set;
}

}  // namespace

void BlockStopSignals(std::initializer_list<int> also) {
  sigset_t set = StopSet(also);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  sigset_t set = StopSet({});
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int WaitStopSignal(std::initializer_list<int> also, const std::function<void(int)>& on_other) {
  const sigset_t set = StopSet(also);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGINT || sig == SIGTERM) return sig;
    if (on_other) on_other(sig);
  }
}

absl::StatusOr<SignalStop> StopOnSignal() {
  BlockStopSignals();
  SignalStop stop;
  auto [ctx, cancel] = WithCancel(Background());
  stop.ctx_ = ctx;
  // The task shares ownership of sig_, so the number has a place even after the caller drops its
  // SignalStop.
  absl::Status started = Spawn([sig = stop.sig_, cancel = cancel] {
    // Stored before the cancel, so whoever sees the context ended also finds the number.
    sig->store(WaitStopSignal());
    cancel();
  });
  if (!started.ok()) {
    UnblockStopSignals();
    return started;
  }
  return stop;
}

}  // namespace rt
