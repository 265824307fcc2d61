/*
 * Supplies real time, and a fake time that moves when told to. The real clock forwards to the
 * process's own scheduler. The fake one keeps its callbacks in a shared State, sorted by time, and
 * AdvanceTo pops and runs them one by one on the caller's thread, moving the time along. They run
 * with the State's mutex released, so they can call back into the clock. A callback already due
 * when scheduled goes through the real scheduler instead.
 */
#include "runtime/clock.h"

#include <map>
#include <optional>
#include <utility>

#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "runtime/timer_queue.h"
#include "runtime/wait_internal.h"

namespace rt {
namespace {

class Real : public Clock {
 public:
  absl::Time Now() const override { return absl::Now(); }
  uint64_t ScheduleAt(absl::Time t, std::function<void()> fn) override {
    return internal::ScheduleAt(t, std::move(fn));
  }
  bool Unschedule(uint64_t id) override { return internal::Unschedule(id); }
};

}  // namespace

Clock& RealClock() {
  static Real* c = new Real;
  return *c;
}

// by_time and by_id hold the same ids, so an entry joins or leaves both under one hold of mu. The
// id in by_time's key separates callbacks with equal times and runs them in the order scheduled.
struct FakeClock::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // an entry was added
  absl::Time now ABSL_GUARDED_BY(mu);
  uint64_t next_id ABSL_GUARDED_BY(mu) = 0;
  std::map<std::pair<absl::Time, uint64_t>, std::function<void()>> by_time ABSL_GUARDED_BY(mu);
  std::map<uint64_t, absl::Time> by_id ABSL_GUARDED_BY(mu);

  // The callbacks due after now and by the given time.
  size_t PendingLocked(absl::Time by = absl::InfiniteFuture()) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    size_t n = 0;
    // Walks back from the latest entry and stops at the first one not after now, so entries
    // already due but not yet run are not counted.
    for (auto it = by_time.rbegin(); it != by_time.rend() && it->first.first > now; ++it) {
      if (it->first.first <= by) n++;
    }
    return n;
  }

  // Takes the earliest entry due by t (by now when t is unset), moving now
  // to its time; false if none.
  bool PopDue(std::optional<absl::Time> t, std::function<void()>* fn) {
    std::lock_guard<std::mutex> l(mu);
    if (by_time.empty() || by_time.begin()->first.first > t.value_or(now)) return false;
    auto it = by_time.begin();
    if (it->first.first > now) now = it->first.first;
    by_id.erase(it->first.second);
    *fn = std::move(it->second);
    by_time.erase(it);
    return true;
  }

  void RunDue(std::optional<absl::Time> t) {
    std::function<void()> fn;
    while (PopDue(t, &fn)) {
      fn();
      fn = nullptr;
    }
  }
};

FakeClock::FakeClock() : FakeClock(absl::FromUnixSeconds(1700000000)) {}

FakeClock::FakeClock(absl::Time start) : s_(std::make_shared<State>()) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->now = start;
}

FakeClock::~FakeClock() = default;

absl::Time FakeClock::Now() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->now;
}

uint64_t FakeClock::ScheduleAt(absl::Time t, std::function<void()> fn) {
  uint64_t id;
  bool due;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    id = ++s_->next_id;
    s_->by_time.emplace(std::make_pair(t, id), std::move(fn));
    s_->by_id.emplace(id, t);
    due = t <= s_->now;
    s_->cv.notify_all();
  }
  if (due) {
    // Not on this thread: the caller may hold a lock the callback takes.
    std::weak_ptr<State> weak = s_;
    // The weak reference lets the State go away before this runs, and then nothing happens. With
    // nullopt, RunDue takes whatever is due by the fake now, which may be nothing if Unschedule
    // came first.
    internal::ScheduleAt(absl::InfinitePast(), [weak] {
      if (auto s = weak.lock()) s->RunDue(std::nullopt);
    });
  }
  return id;
}

bool FakeClock::Unschedule(uint64_t id) {
  std::lock_guard<std::mutex> l(s_->mu);
  auto it = s_->by_id.find(id);
  // PopDue removes the id before the callback starts, so one that is running gives false.
  if (it == s_->by_id.end()) return false;
  s_->by_time.erase(std::make_pair(it->second, id));
  s_->by_id.erase(it);
  return true;
}

void FakeClock::Advance(absl::Duration d) { AdvanceTo(Now() + d); }

void FakeClock::AdvanceTo(absl::Time t) {
  // Callbacks first, each at its own time, then now goes the rest of the way. With entries at +1 s
  // and +3 s, a step to +5 s passes through 1 and 3 before 5.
  s_->RunDue(t);
  std::lock_guard<std::mutex> l(s_->mu);
  if (t > s_->now) s_->now = t;
}

size_t FakeClock::Pending() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->PendingLocked();
}

bool FakeClock::WaitForPending(size_t n, absl::Duration limit) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return internal::WaitUntil(s_->cv, l, absl::Now() + limit, [&] { return s_->PendingLocked() >= n; });
}

bool FakeClock::WaitForPendingWithin(size_t n, absl::Duration d, absl::Duration limit) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return internal::WaitUntil(s_->cv, l, absl::Now() + limit, [&] { return s_->PendingLocked(s_->now + d) >= n; });
}

}  // namespace rt
