// Stopping a program on SIGINT or SIGTERM.
//
//   int main(int argc, char** argv) {
//     rt::InitProcess();
//     rt::BlockStopSignals();          // before any thread starts
//     ... start serving ...
//     int sig = rt::WaitStopSignal();  // or: rt::StopOnSignal() and its ctx()
//     rt::log::Printf("signal %d: stopping", sig);
//
// The signals are blocked and taken with sigwait, never by a handler: no
// system call is interrupted, and a signal that comes before anyone waits
// stays pending until it is taken. A thread inherits the mask of the thread
// that starts it, so BlockStopSignals must run before the program's first
// thread; a thread started earlier could take the signal and end the process
// in the default way.
#ifndef ZU_RUNTIME_SIGNAL_H_
#define ZU_RUNTIME_SIGNAL_H_

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>

#include "absl/status/statusor.h"
#include "runtime/context.h"

namespace rt {

// Blocks SIGINT, SIGTERM and the signals in also in the calling thread and
// in the threads it starts afterwards. May be called again (the set grows).
void BlockStopSignals(std::initializer_list<int> also = {});
// Gives SIGINT and SIGTERM their default effect again in the calling thread
// (and the threads it starts afterwards): for a mode that wants them to end
// the process at once.
void UnblockStopSignals();

// Waits until SIGINT or SIGTERM is pending, takes it and returns its number.
// Signals in also, blocked by BlockStopSignals too, are taken as they come
// and handed to on_other (in the waiting thread), and the wait goes on. Each
// signal is taken by one waiter: only one thread of a process waits at a time.
int WaitStopSignal(std::initializer_list<int> also = {}, const std::function<void(int)>& on_other = nullptr);

// A context that ends at the first SIGINT or SIGTERM, and that signal.
// Copies share the one stop; every method may run from any thread.
class SignalStop {
 public:
  const Context& ctx() const { return ctx_; }
  // The signal's number once ctx() has ended, 0 before.
  int signal() const { return sig_->load(); }

 private:
  friend absl::StatusOr<SignalStop> StopOnSignal();
  Context ctx_;
  std::shared_ptr<std::atomic<int>> sig_ = std::make_shared<std::atomic<int>>(0);
};

// Blocks SIGINT and SIGTERM (BlockStopSignals) and starts one detached task
// that waits for them (WaitStopSignal) and then ends the returned stop's
// context. Call once per process. The error of a task that cannot start
// (the signals are then unblocked, so they still end the process).
absl::StatusOr<SignalStop> StopOnSignal();

}  // namespace rt

#endif  // ZU_RUNTIME_SIGNAL_H_
