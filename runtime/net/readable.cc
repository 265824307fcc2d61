/*
 * Moves one callback between armed, queued and idle under mu_, and runs it with the lock released.
 * Fire goes through the pool to RunQueued, RunHere takes the callback directly, and both end in
 * Run, whose count Cancel waits on. A deadline timer enters through OnTimer, which either
 * schedules again or fires.
 */
#include "runtime/net/readable_impl.h"

#include <utility>

#include "absl/time/clock.h"
#include "runtime/task.h"
#include "runtime/timer_queue.h"

namespace rt::net::internal {

ReadableNotice::~ReadableNotice() {
  absl::MutexLock l(&mu_);
  if (timer_id_ != 0) rt::internal::Unschedule(timer_id_);
}

bool ReadableNotice::Arm(std::function<void()> fn) {
  std::function<void()> old;
  absl::MutexLock l(&mu_);
  old.swap(fn_);  // destroyed after the lock is released
  fn_ = std::move(fn);
  // Arming over a queued fn also voids its pool task, which finds the state no longer kQueued.
  state_ = State::kArmed;
  if (deadline_ != absl::InfiniteFuture() && absl::Now() >= deadline_) return true;
  ScheduleLocked();
  return false;
}

bool ReadableNotice::SetDeadline(absl::Time t) {
  absl::MutexLock l(&mu_);
  deadline_ = t;
  if (state_ != State::kArmed) return false;
  if (deadline_ != absl::InfiniteFuture() && absl::Now() >= deadline_) return true;
  ScheduleLocked();
  return false;
}

void ReadableNotice::ScheduleLocked() {
  if (deadline_ == absl::InfiniteFuture()) return;
  // With a timer at 10 s, a deadline of 30 s schedules nothing until OnTimer runs at 10 s; a
  // deadline of 5 s replaces the timer.
  if (timer_at_ <= deadline_) return;  // an earlier timer looks again when it fires
  if (timer_id_ != 0) rt::internal::Unschedule(timer_id_);
  // A replaced timer's callback may already be under way; its old number makes OnTimer ignore it.
  uint64_t seq = ++timer_seq_;
  timer_at_ = deadline_;
  std::weak_ptr<ReadableNotice> self = weak_from_this();
  timer_id_ = rt::internal::ScheduleAt(deadline_, [self, seq] {
    if (auto s = self.lock()) s->OnTimer(seq);
  });
}

void ReadableNotice::OnTimer(uint64_t seq) {
  {
    absl::MutexLock l(&mu_);
    if (seq != timer_seq_) return;
    // Cleared first, or ScheduleLocked would see the spent timer as an earlier one and schedule
    // nothing.
    timer_at_ = absl::InfiniteFuture();
    timer_id_ = 0;
    if (state_ != State::kArmed) return;
    if (deadline_ == absl::InfiniteFuture() || absl::Now() < deadline_) {
      ScheduleLocked();
      return;
    }
  }
  Fire();
}

bool ReadableNotice::Fire() {
  uint64_t gen;
  {
    absl::MutexLock l(&mu_);
    if (state_ != State::kArmed) return false;
    state_ = State::kQueued;
    // After a cancel, Arm and Fire, the state is kQueued again; only the number tells task 1 from
    // task 2.
    gen = ++gen_;
  }
  std::shared_ptr<ReadableNotice> self = shared_from_this();
  if (rt::TaskPool::Shared().Run([self, gen] { self->RunQueued(gen); }).ok()) return true;
  // No task for it: the connection fails, and fn learns so at once.
  if (no_task_) no_task_();
  RunQueued(gen);
  return true;
}

void ReadableNotice::RunQueued(uint64_t gen) {
  std::function<void()> fn;
  {
    absl::MutexLock l(&mu_);
    if (state_ != State::kQueued || gen != gen_) return;  // cancelled meanwhile
    state_ = State::kIdle;
    fn.swap(fn_);
    // Counted under the same lock that sets kIdle, so Cancel can't miss an fn about to start.
    ++running_;
  }
  Run(std::move(fn));
}

bool ReadableNotice::RunHere() {
  std::function<void()> fn;
  {
    absl::MutexLock l(&mu_);
    if (state_ != State::kArmed) return false;
    state_ = State::kIdle;
    fn.swap(fn_);
    ++running_;
  }
  Run(std::move(fn));
  return true;
}

void ReadableNotice::Run(std::function<void()> fn) {
  fn();
  fn = nullptr;  // what it holds goes before the notice counts it done
  absl::MutexLock l(&mu_);
  --running_;
}

bool ReadableNotice::Cancel() {
  std::function<void()> taken;
  absl::MutexLock l(&mu_);
  // If the awaited fn armed the notice again, that new fn is taken and the result is true.
  mu_.Await(absl::Condition(
      +[](int* running) { return *running == 0; }, &running_));
  if (state_ == State::kIdle) return false;
  state_ = State::kIdle;
  taken.swap(fn_);
  // taken is destroyed after the lock is released (declared before it).
  return true;
}

bool ReadableNotice::Armed() {
  absl::MutexLock l(&mu_);
  return state_ == State::kArmed;
}

}  // namespace rt::net::internal
