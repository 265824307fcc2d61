/*
 * Tracks a count and its peak, and sets one delayed trim when the gap grows wide enough. The
 * clock's callback holds only a weak_ptr to State: it does nothing once the trimmer is gone, yet
 * keeps State alive while Due runs.
 */
#include "runtime/memtrim.h"

#include <malloc.h>

#include <algorithm>

#include "absl/synchronization/mutex.h"
#include "runtime/task.h"

namespace rt {

struct TrimAfterDrop::State {
  Options opts;
  Clock* clock = nullptr;
  mutable absl::Mutex mu;
  int64_t count ABSL_GUARDED_BY(mu) = 0;
  int64_t high ABSL_GUARDED_BY(mu) = 0;  // the highest count since the last trim
  uint64_t timer ABSL_GUARDED_BY(mu) = 0;  // the trim set, 0: none
  int64_t trims ABSL_GUARDED_BY(mu) = 0;

  void Due() {
    {
      absl::MutexLock l(&mu);
      timer = 0;
      high = count;
      ++trims;
    }
    // Runs after mu is released, so the callback may itself call Add or Trims.
    if (opts.trim) {
      opts.trim();
    } else {
      // Not on the clock's thread, which other callbacks share.
      TaskPool::Shared().TryRun([] { TrimAllocator(); }).IgnoreError();
    }
  }
};

TrimAfterDrop::TrimAfterDrop(Options opts) : s_(std::make_shared<State>()) {
  s_->clock = opts.clock != nullptr ? opts.clock : &RealClock();
  s_->opts = std::move(opts);
}

TrimAfterDrop::~TrimAfterDrop() {
  absl::MutexLock l(&s_->mu);
  if (s_->timer != 0) s_->clock->Unschedule(s_->timer);
  s_->timer = 0;
}

void TrimAfterDrop::Add(int64_t delta) {
  absl::MutexLock l(&s_->mu);
  s_->count += delta;
  s_->high = std::max(s_->high, s_->count);
  // With min_drop 1000 and a peak of 5000, a count of 4000 sets the trim; 4001 does not.
  if (s_->timer != 0 || s_->high - s_->count < s_->opts.min_drop) return;
  std::weak_ptr<State> weak = s_;
  // Holding mu until timer is stored makes an early Due wait, so its reset to 0 is not
  // overwritten.
  s_->timer = s_->clock->ScheduleAt(s_->clock->Now() + s_->opts.delay, [weak] {
    if (auto s = weak.lock()) s->Due();
  });
}

int64_t TrimAfterDrop::Trims() const {
  absl::MutexLock l(&s_->mu);
  return s_->trims;
}

void TrimAllocator() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace rt
