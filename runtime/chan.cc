#include "runtime/chan.h"

#include <algorithm>

#include "absl/time/clock.h"
#include "runtime/wait_internal.h"

namespace rt {
namespace internal {

void Waiter::Notify() {
  std::lock_guard<std::mutex> l(mu);
  notified = true;
  cv.notify_one();
}

bool Waiter::WaitUntil(absl::Time deadline) {
  std::unique_lock<std::mutex> l(mu);
  bool was = internal::WaitUntil(cv, l, deadline, [this] { return notified; });
  notified = false;
  return was;
}

namespace {

// Lets Select wait on an Event: the event's callback notifies the waiter.
class EventWaitable : public Waitable {
 public:
  explicit EventWaitable(Event e) : e_(std::move(e)) {}
  void AddWaiter(Waiter* w) override {
    reg_ = e_.OnFire([w] { w->Notify(); });
  }
  // Waits for a running callback, so the waiter may be destroyed after.
  void RemoveWaiter(Waiter*) override { reg_.Reset(); }

 private:
  Event e_;
  Registration reg_;
};

}  // namespace
}  // namespace internal

Select& Select::On(const Event& e, std::function<void()> fn) {
  Case c;
  Event ev = e;
  c.try_fire = [ev] { return ev.Fired(); };
  c.owned = std::make_shared<internal::EventWaitable>(e);
  c.waitable = c.owned.get();
  c.action = std::move(fn);
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::Done(const Context& ctx, std::function<void()> fn) {
  if (internal::IsBackground(ctx)) {
    // Never ready; keeps the case numbering.
    Case c;
    c.try_fire = [] { return false; };
    c.action = std::move(fn);
    cases_.push_back(std::move(c));
    return *this;
  }
  return On(ctx.DoneEvent(), std::move(fn));
}

Select& Select::After(absl::Duration d, std::function<void()> fn) {
  Case c;
  absl::Time deadline = absl::Now() + d;
  c.try_fire = [deadline] { return absl::Now() >= deadline; };
  c.deadline = deadline;
  c.action = std::move(fn);
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  default_ = fn ? std::move(fn) : [] {};
  return *this;
}

int Select::Wait() {
  auto run = [this](int i) {
    if (i < 0) {
      default_();
    } else if (cases_[i].action) {
      cases_[i].action();
    }
    return i;
  };
  auto try_all = [this]() -> int {
    for (size_t i = 0; i < cases_.size(); i++) {
      if (cases_[i].try_fire()) return static_cast<int>(i);
    }
    return -1;
  };
  int i = try_all();
  if (i >= 0) return run(i);
  if (default_) return run(-1);

  absl::Time deadline = absl::InfiniteFuture();
  for (const Case& c : cases_) {
    if (c.deadline) deadline = std::min(deadline, *c.deadline);
  }
  // Register first, then re-check: a change between the check and the wait
  // leaves the waiter notified, so no wake-up is lost.
  internal::Waiter w;
  for (Case& c : cases_) {
    if (c.waitable) c.waitable->AddWaiter(&w);
  }
  while ((i = try_all()) < 0) w.WaitUntil(deadline);
  for (Case& c : cases_) {
    if (c.waitable) c.waitable->RemoveWaiter(&w);
  }
  return run(i);
}

}  // namespace rt
