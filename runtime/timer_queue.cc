#include "runtime/timer_queue.h"

#include <map>
#include <utility>

#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "runtime/wait_internal.h"

namespace rt::internal {
namespace {

class TimerQueue {
 public:
  // The queue's thread lives as long as the process. Without it no timer,
  // deadline or sleep could ever end, so a process that cannot start it
  // stops here.
  TimerQueue() { FatalIfError("starting the timer thread", Spawn([this] { Loop(); })); }

  uint64_t Schedule(absl::Time t, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t id = ++next_id_;
    bool first = by_time_.empty() || t < by_time_.begin()->first.first;
    by_time_.emplace(std::make_pair(t, id), std::move(fn));
    by_id_.emplace(id, t);
    if (first) cv_.notify_one();
    return id;
  }

  bool Unschedule(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    by_time_.erase(std::make_pair(it->second, id));
    by_id_.erase(it);
    return true;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      absl::Time next = by_time_.empty() ? absl::InfiniteFuture() : by_time_.begin()->first.first;
      absl::Time now = absl::Now();
      if (next > now) {
        // Woken by a new earliest entry or by the deadline.
        uint64_t seen = next_id_;
        WaitUntil(cv_, l, next, [this, seen] { return next_id_ != seen; });
        continue;
      }
      auto it = by_time_.begin();
      uint64_t id = it->first.second;
      std::function<void()> fn = std::move(it->second);
      by_time_.erase(it);
      by_id_.erase(id);
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;  // a new earliest entry
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<std::pair<absl::Time, uint64_t>, std::function<void()>> by_time_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, absl::Time> by_id_ ABSL_GUARDED_BY(mu_);
};

TimerQueue& Queue() {
  static TimerQueue* q = new TimerQueue;  // never destroyed: its thread runs forever
  return *q;
}

}  // namespace

uint64_t ScheduleAt(absl::Time t, std::function<void()> fn) { return Queue().Schedule(t, std::move(fn)); }

bool Unschedule(uint64_t id) { return Queue().Unschedule(id); }

}  // namespace rt::internal
