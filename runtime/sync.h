// Small synchronisation constructs: a one-shot Event, a Once, and the
// Registration handle returned by callback registrations.
//
// Mutexes are absl::Mutex (or std::mutex); name the fields a mutex guards
// with ABSL_GUARDED_BY. Debian's Abseil library is not built for the thread
// sanitizer, which therefore cannot see absl::Mutex and reports false races
// around it; the runtime's own constructs use std::mutex, which it sees.
#ifndef ZU_RUNTIME_SYNC_H_
#define ZU_RUNTIME_SYNC_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "absl/time/time.h"

namespace rt {

namespace internal {
class EventState;
}

// Registration undoes a callback registration when destroyed or Reset().
// Movable, not copyable. An empty Registration does nothing. When the
// callback is running on another thread at that moment, Reset waits for it
// to return, so the callback may use state freed right after Reset; hence
// never Reset while holding a lock the callback takes. A callback may Reset
// its own registration.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> undo) : undo_(std::move(undo)) {}
  Registration(Registration&& o) noexcept : undo_(std::move(o.undo_)) { o.undo_ = nullptr; }
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) { Reset(); undo_ = std::move(o.undo_); o.undo_ = nullptr; }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset() { if (undo_) { auto u = std::move(undo_); undo_ = nullptr; u(); } }
  // Forgets the registration without undoing it.
  void Release() { undo_ = nullptr; }

 private:
  std::function<void()> undo_;
};

// Event: a signal raised once ("closed"); any number of tasks can wait on it.
// Copies share the same state (like a channel that is only ever closed).
// All methods are thread-safe.
class Event {
 public:
  Event();
  // Raises the event; later calls do nothing. Returns true on the first call.
  bool Fire() const;
  bool Fired() const;
  void Wait() const;
  // Returns true if the event fired within d / before t.
  bool WaitFor(absl::Duration d) const;
  bool WaitUntil(absl::Time t) const;
  // Runs fn once when the event fires (at once, on this thread, if it has).
  // Callbacks run on the thread that fires, one after another, after the
  // waiters have been released; keep them short and non-blocking.
  [[nodiscard]] Registration OnFire(std::function<void()> fn) const;

  const std::shared_ptr<internal::EventState>& state() const { return s_; }

 private:
  std::shared_ptr<internal::EventState> s_;
};

// Once: the first caller of Do runs fn; callers that arrive meanwhile wait
// for it to finish; later callers return at once.
class Once {
 public:
  void Do(const std::function<void()>& fn);
  bool Done() const;

 private:
  std::once_flag flag_;
  std::atomic<bool> done_{false};
};

}  // namespace rt

#endif  // ZU_RUNTIME_SYNC_H_
