#include "runtime/timer.h"

#include <cstdio>
#include <cstdlib>

#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "runtime/task.h"
#include "runtime/timer_queue.h"
#include "runtime/wait_internal.h"

namespace rt {

struct Ticker::State {
  std::mutex mu;
  std::condition_variable cv;  // generation changed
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
  std::unique_lock<std::mutex> l(s->mu);
  while (!s->stopped) {
    uint64_t gen = s->generation;
    if (internal::WaitUntil(s->cv, l, s->next, [&] { return s->generation != gen; })) continue;
    absl::Time now = absl::Now();
    if (now < s->next) continue;
    // A slow receiver misses ticks rather than getting a backlog. The send
    // happens under the lock, so none follows a returned Stop.
    c->TrySend(now);
    s->next += s->period;
    if (s->next <= now) s->next = now + s->period;
  }
}

Ticker::Ticker(absl::Duration period)
    : s_(std::make_shared<State>()), c_(std::make_shared<Chan<absl::Time>>(1)) {
  CheckPeriod(period);
  {
    std::lock_guard<std::mutex> l(s_->mu);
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
    std::lock_guard<std::mutex> l(s_->mu);
    s_->stopped = true;
    s_->generation++;
    s_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Ticker::Reset(absl::Duration period) {
  CheckPeriod(period);
  bool restart;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->period = period;
    s_->next = absl::Now() + period;
    s_->generation++;
    s_->cv.notify_all();
    restart = s_->stopped;
    s_->stopped = false;
  }
  if (restart) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(Loop, s_, c_);
  }
}

struct Timer::State {
  std::mutex mu;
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
      std::lock_guard<std::mutex> l(s->mu);
      if (!s->active || s->generation != gen) return;
      s->active = false;
    }
    if (s->fn) Spawn(s->fn);
  });
}

Timer::Timer(absl::Duration d, std::function<void()> fn) : s_(std::make_shared<State>()) {
  s_->fn = std::move(fn);
  std::lock_guard<std::mutex> l(s_->mu);
  Arm(s_, d);
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  std::lock_guard<std::mutex> l(s_->mu);
  if (!s_->active) return false;
  s_->active = false;
  s_->generation++;
  internal::Unschedule(s_->id);
  return true;
}

bool Timer::Reset(absl::Duration d) {
  std::lock_guard<std::mutex> l(s_->mu);
  bool was = s_->active;
  if (was) internal::Unschedule(s_->id);
  Arm(s_, d);
  return was;
}

}  // namespace rt
