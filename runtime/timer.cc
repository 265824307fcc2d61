/*
 * Periodic ticks and one-shot callbacks, both built on a clock's ScheduleAt. Each object keeps its
 * state in a shared block, whose mutex orders the clock's callbacks against Stop and Reset. Arming
 * captures the current generation number; a callback that finds another number there has been
 * overtaken and does nothing. A tick arms its successor, while a timer stays idle after firing
 * until Reset.
 */
#include "runtime/timer.h"

#include <cstdio>
#include <cstdlib>

#include <mutex>

#include "absl/base/thread_annotations.h"
#include "runtime/task.h"

namespace rt {

struct Ticker::State {
  Clock* clock;
  std::shared_ptr<Chan<absl::Time>> c;
  std::mutex mu;
  absl::Duration period ABSL_GUARDED_BY(mu);
  absl::Time next ABSL_GUARDED_BY(mu);
  bool stopped ABSL_GUARDED_BY(mu) = false;
  uint64_t generation ABSL_GUARDED_BY(mu) = 0;  // bumped by Reset and Stop
  uint64_t id ABSL_GUARDED_BY(mu) = 0;          // the pending tick
};

namespace {

void CheckPeriod(absl::Duration period) {
  if (period <= absl::ZeroDuration()) {
    std::fputs("rt::Ticker: non-positive period\n", stderr);
    std::abort();
  }
}

}  // namespace

// Called with s->mu held: schedules the tick at s->next.
void Ticker::Arm(const std::shared_ptr<State>& s) {
  uint64_t gen = s->generation;
  // A weak reference, so that a pending tick does not keep the state of a destroyed ticker alive.
  std::weak_ptr<State> weak = s;
  s->id = s->clock->ScheduleAt(s->next, [weak, gen] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> l(s->mu);
    // Catches a callback that was already waiting for mu while Stop or Reset held it.
    if (s->stopped || s->generation != gen) return;
    // A slow receiver misses ticks rather than getting a backlog. The send
    // happens under the lock, so none follows a returned Stop.
    absl::Time now = s->clock->Now();
    s->c->TrySend(now);
    s->next += s->period;
    // Ticks keep to their original grid unless a whole period was missed. With period 10 and a
    // tick due at 100: run at 103, the next is 110; run at 135, 110 is past, so it is 145.
    if (s->next <= now) s->next = now + s->period;
    Arm(s);
  });
}

Ticker::Ticker(absl::Duration period, Clock& clock)
    : s_(std::make_shared<State>()), c_(std::make_shared<Chan<absl::Time>>(1)) {
  CheckPeriod(period);
  s_->clock = &clock;
  s_->c = c_;
  std::lock_guard<std::mutex> l(s_->mu);
  s_->period = period;
  s_->next = clock.Now() + period;
  Arm(s_);
}

Ticker::~Ticker() { Stop(); }

bool Ticker::Wait(const Context& ctx) {
  bool ticked = false;
  Select().Recv(*c_, [&](std::optional<absl::Time>) { ticked = true; }).Done(ctx, nullptr).Wait();
  return ticked;
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> l(s_->mu);
  if (s_->stopped) return;
  s_->stopped = true;
  s_->generation++;
  s_->clock->Unschedule(s_->id);
}

void Ticker::Reset(absl::Duration period) {
  CheckPeriod(period);
  std::lock_guard<std::mutex> l(s_->mu);
  if (!s_->stopped) s_->clock->Unschedule(s_->id);
  s_->stopped = false;
  // Must precede Arm, which captures the new value for its tick.
  s_->generation++;
  s_->period = period;
  s_->next = s_->clock->Now() + period;
  Arm(s_);
}

struct Timer::State {
  Clock* clock;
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
  s->id = s->clock->ScheduleAt(s->clock->Now() + d, [s, gen] {
    {
      // The lock covers only the claim to fire: fn runs after its release, so it may itself call
      // Stop or Reset. From here on Stop returns false.
      std::lock_guard<std::mutex> l(s->mu);
      if (!s->active || s->generation != gen) return;
      s->active = false;
    }
    // With no thread to be had, the timer queue's own thread runs it.
    if (s->fn && !Spawn(s->fn).ok()) s->fn();
  });
}

Timer::Timer(absl::Duration d, std::function<void()> fn, Clock& clock) : s_(std::make_shared<State>()) {
  s_->clock = &clock;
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
  s_->clock->Unschedule(s_->id);
  return true;
}

bool Timer::Reset(absl::Duration d) {
  std::lock_guard<std::mutex> l(s_->mu);
  bool was = s_->active;
  if (was) s_->clock->Unschedule(s_->id);
  // Arm bumps the generation itself, which also disowns a callback already under way.
  Arm(s_, d);
  return was;
}

}  // namespace rt
