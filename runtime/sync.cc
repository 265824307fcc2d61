#include "runtime/sync.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "runtime/wait_internal.h"

namespace rt {
namespace internal {

// The shared state of an Event. Callbacks are kept by id so that a
// Registration can remove its own. While Fire runs a callback, `running_`
// names it and `runner_` the firing thread: undoing that registration from
// another thread waits for the callback to return, so whatever the callback
// touches may be freed as soon as Reset() returns.
class EventState {
 public:
  bool Fire() {
    std::unique_lock<std::mutex> l(mu_);
    if (fired_) return false;
    fired_ = true;
    fired_fast_.store(true, std::memory_order_release);
    runner_ = std::this_thread::get_id();
    cv_.notify_all();
    while (!callbacks_.empty()) {
      auto it = callbacks_.begin();
      uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks_.erase(it);
      running_ = id;
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
      running_ = 0;
      cv_.notify_all();
    }
    return true;
  }

  bool Fired() const { return fired_fast_.load(std::memory_order_acquire); }

  bool WaitUntil(absl::Time t) {
    std::unique_lock<std::mutex> l(mu_);
    return internal::WaitUntil(cv_, l, t, [this] { return fired_; });
  }

  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return fired_; });
  }

  // Returns 0 when the event has fired already (fn was not stored).
  uint64_t Add(std::function<void()>& fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (fired_) return 0;
    uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  void Remove(uint64_t id) {
    std::unique_lock<std::mutex> l(mu_);
    if (callbacks_.erase(id) > 0) return;
    if (running_ == id && runner_ != std::this_thread::get_id()) {
      cv_.wait(l, [this, id] { return running_ != id; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // fired_ set, or a callback finished
  bool fired_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<bool> fired_fast_{false};
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t running_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread::id runner_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> callbacks_ ABSL_GUARDED_BY(mu_);
};

}  // namespace internal

Event::Event() : s_(std::make_shared<internal::EventState>()) {}

bool Event::Fire() const { return s_->Fire(); }
bool Event::Fired() const { return s_->Fired(); }
void Event::Wait() const { s_->Wait(); }
bool Event::WaitFor(absl::Duration d) const { return s_->WaitUntil(absl::Now() + d); }
bool Event::WaitUntil(absl::Time t) const { return s_->WaitUntil(t); }

Registration Event::OnFire(std::function<void()> fn) const {
  if (!fn) return Registration();
  uint64_t id = s_->Add(fn);
  if (id == 0) {
    fn();
    return Registration();
  }
  std::weak_ptr<internal::EventState> weak = s_;
  return Registration([weak, id] {
    if (auto s = weak.lock()) s->Remove(id);
  });
}

void Once::Do(const std::function<void()>& fn) {
  if (done_.load(std::memory_order_acquire)) return;
  std::call_once(flag_, [&] {
    fn();
    done_.store(true, std::memory_order_release);
  });
}

bool Once::Done() const { return done_.load(std::memory_order_acquire); }

}  // namespace rt
