#include "runtime/timer.h"

#include <cstdio>
#include <cstdlib>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "runtime/task.h"
#include "runtime/timer_queue.h"

namespace rt {

struct Ticker::State {
  absl::Mutex mu;
  absl::Duration period ABSL_GUARDED_BY(mu);
  absl::Time next ABSL_GUARDED_BY(mu);
  bool stopped ABSL_GUARDED_BY(mu) = false;
  uint64_t generation ABSL_GUARDED_BY(mu) = 0;  // bumped by Reset and Stop
};

namespace {

void CheckPeriod(absl::Duration period) {
  if (period <= absl::ZeroDuration()) {
    std::fputs("rt::Ticker: non-positive period\n", stderr);
    std::abort();
  }
}

}  // namespace

void Ticker::Loop(std::shared_ptr<State> s, std::shared_ptr<Chan<absl::Time>> c) {
  absl::MutexLock l(&s->mu);
  while (!s->stopped) {
    uint64_t gen = s->generation;
    auto changed = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu) { return s->generation != gen; };
    if (s->mu.AwaitWithDeadline(absl::Condition(&changed), s->next)) continue;
    absl::Time now = absl::Now();
    if (now < s->next) continue;
    // A slow receiver misses ticks rather than getting a backlog.
    c->TrySend(now);
    s->next += s->period;
    if (s->next <= now) s->next = now + s->period;
  }
}

Ticker::Ticker(absl::Duration period)
    : s_(std::make_shared<State>()), c_(std::make_shared<Chan<absl::Time>>(1)) {
  CheckPeriod(period);
  {
    absl::MutexLock l(&s_->mu);
    s_->period = period;
    s_->next = absl::Now() + period;
  }
  thread_ = std::thread(Loop, s_, c_);
}

Ticker::~Ticker() { Stop(); }

bool Ticker::Wait(const Context& ctx) {
  bool ticked = false;
  Select().Recv(*c_, [&](std::optional<absl::Time>) { ticked = true; }).Done(ctx, nullptr).Wait();
  return ticked;
}

void Ticker::Stop() {
  {
    absl::MutexLock l(&s_->mu);
    s_->stopped = true;
    s_->generation++;
  }
  if (thread_.joinable()) thread_.join();
}

void Ticker::Reset(absl::Duration period) {
  CheckPeriod(period);
  bool restart;
  {
    absl::MutexLock l(&s_->mu);
    s_->period = period;
    s_->next = absl::Now() + period;
    s_->generation++;
    restart = s_->stopped;
    s_->stopped = false;
  }
  if (restart) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(Loop, s_, c_);
  }
}

struct Timer::State {
  absl::Mutex mu;
  std::function<void()> fn;  // set once
  bool active ABSL_GUARDED_BY(mu) = false;
  uint64_t id ABSL_GUARDED_BY(mu) = 0;
  uint64_t generation ABSL_GUARDED_BY(mu) = 0;
};

// Called with s->mu held.
void Timer::Arm(const std::shared_ptr<State>& s, absl::Duration d) {
  uint64_t gen = ++s->generation;
  s->active = true;
  s->id = internal::ScheduleAt(absl::Now() + d, [s, gen] {
    {
      absl::MutexLock l(&s->mu);
      if (!s->active || s->generation != gen) return;
      s->active = false;
    }
    Go(s->fn);
  });
}

Timer::Timer(absl::Duration d, std::function<void()> fn) : s_(std::make_shared<State>()) {
  s_->fn = std::move(fn);
  absl::MutexLock l(&s_->mu);
  Arm(s_, d);
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  absl::MutexLock l(&s_->mu);
  if (!s_->active) return false;
  s_->active = false;
  s_->generation++;
  internal::Unschedule(s_->id);
  return true;
}

bool Timer::Reset(absl::Duration d) {
  absl::MutexLock l(&s_->mu);
  bool was = s_->active;
  if (was) internal::Unschedule(s_->id);
  Arm(s_, d);
  return was;
}

}  // namespace rt
