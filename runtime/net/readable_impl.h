// The readable notice of a Conn (see Conn::NotifyReadable), shared by the
// socket, TLS and prefix connections. Internal to runtime/net.
//
// A notice holds at most one armed fn. Whoever learns that a Read would not
// block (the poller, a timer at the read deadline, Close) calls Fire, which
// hands fn to the process's task pool; a notice that is already on a pool
// task (TLS, after pumping bytes) calls RunHere instead. fn runs at most
// once per Arm, and may Arm the notice again while it runs.
#ifndef ZU_RUNTIME_NET_READABLE_IMPL_H_
#define ZU_RUNTIME_NET_READABLE_IMPL_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace rt::net::internal {

class ReadableNotice : public std::enable_shared_from_this<ReadableNotice> {
 public:
  // no_task runs when the pool cannot take fn: it must make every call on
  // the Conn fail at once (close it); fn then runs on the firing thread.
  explicit ReadableNotice(std::function<void()> no_task) : no_task_(std::move(no_task)) {}
  ~ReadableNotice();
  ReadableNotice(const ReadableNotice&) = delete;
  ReadableNotice& operator=(const ReadableNotice&) = delete;

  // Arms fn (replacing an armed one). With a finite read deadline (see
  // SetDeadline) the notice fires when it passes; true when it has passed
  // already: the caller then calls Fire (outside its own locks).
  [[nodiscard]] bool Arm(std::function<void()> fn);
  // The Conn's read deadline, kept here by the Conn; true when the notice
  // is armed and t has passed: the caller then calls Fire.
  [[nodiscard]] bool SetDeadline(absl::Time t);
  // Hands the armed fn to the pool; false when none was armed.
  bool Fire();
  // Runs the armed fn on the calling thread; false when none was armed.
  bool RunHere();
  // Conn::CancelReadable: takes fn back unrun (true), or waits for a running
  // fn to return (false). Not from inside fn.
  bool Cancel();
  bool Armed();

 private:
  enum class State { kIdle, kArmed, kQueued };
  void ScheduleLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void OnTimer(uint64_t seq);
  void RunQueued(uint64_t gen);
  void Run(std::function<void()> fn);

  const std::function<void()> no_task_;
  absl::Mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = State::kIdle;
  std::function<void()> fn_ ABSL_GUARDED_BY(mu_);
  uint64_t gen_ ABSL_GUARDED_BY(mu_) = 0;  // bumped on every hand-over to the pool
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Time deadline_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  // The timer for the deadline is kept lazily: a later deadline (the usual
  // case, a connection parked again) reuses a timer that fires earlier and
  // schedules the next one then, so parking costs no timer work.
  absl::Time timer_at_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  uint64_t timer_id_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t timer_seq_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace rt::net::internal

#endif  // ZU_RUNTIME_NET_READABLE_IMPL_H_
