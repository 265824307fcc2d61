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

std::mutex& ClaimMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

}  // namespace

bool ClaimSelf(Waiter* self, int idx) {
  if (self == nullptr) return true;
  std::lock_guard<std::mutex> l(ClaimMutex());
  if (self->claimed >= 0) return false;
  self->claimed = idx;
  return true;
}

bool ClaimPeer(Waiter* peer, int idx) {
  {
    std::lock_guard<std::mutex> l(ClaimMutex());
    if (peer->claimed >= 0) return false;
    peer->claimed = idx;
  }
  peer->Notify();
  return true;
}

int ClaimPair(Waiter* self, int self_idx, Waiter* peer, int peer_idx) {
  {
    std::lock_guard<std::mutex> l(ClaimMutex());
    if (self != nullptr && self->claimed >= 0) return 1;
    if (peer->claimed >= 0) return 2;
    if (self != nullptr) self->claimed = self_idx;
    peer->claimed = peer_idx;
  }
  peer->Notify();
  return 0;
}

int Claimed(Waiter* w) {
  std::lock_guard<std::mutex> l(ClaimMutex());
  return w->claimed;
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
  int idx = static_cast<int>(cases_.size());
  c.try_fire = [ev, idx](internal::Waiter* w) { return ev.Fired() && internal::ClaimSelf(w, idx); };
  c.owned = std::make_shared<internal::EventWaitable>(e);
  internal::Waitable* waitable = c.owned.get();
  c.park = [waitable](internal::Waiter* w) { waitable->AddWaiter(w); };
  c.unpark = [waitable](internal::Waiter* w) { waitable->RemoveWaiter(w); };
  c.action = std::move(fn);
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::Done(const Context& ctx, std::function<void()> fn) {
  if (internal::IsBackground(ctx)) {
    // Never ready; keeps the case numbering.
    Case c;
    c.try_fire = [](internal::Waiter*) { return false; };
    c.action = std::move(fn);
    cases_.push_back(std::move(c));
    return *this;
  }
  return On(ctx.DoneEvent(), std::move(fn));
}

namespace {

// An event that the clock fires at a time, for After cases on clocks other
// than the real one; the callback is removed with the case.
struct ClockEvent {
  Clock* clock;
  Event e;
  uint64_t id = 0;
  ~ClockEvent() { clock->Unschedule(id); }
};

}  // namespace

Select& Select::After(absl::Duration d, std::function<void()> fn, Clock& clock) {
  if (&clock != &RealClock()) {
    auto ce = std::make_shared<ClockEvent>();
    ce->clock = &clock;
    Event e = ce->e;
    ce->id = clock.ScheduleAt(clock.Now() + d, [e] { e.Fire(); });
    On(e, std::move(fn));
    cases_.back().keep = std::move(ce);  // unschedules when the Select goes
    return *this;
  }
  Case c;
  absl::Time deadline = absl::Now() + d;
  int idx = static_cast<int>(cases_.size());
  c.try_fire = [deadline, idx](internal::Waiter* w) { return absl::Now() >= deadline && internal::ClaimSelf(w, idx); };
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
  auto try_all = [this](internal::Waiter* w) -> int {
    for (size_t i = 0; i < cases_.size(); i++) {
      if (cases_[i].try_fire(w)) return static_cast<int>(i);
    }
    return -1;
  };
  int i = try_all(nullptr);
  if (i >= 0) return run(i);
  if (default_) return run(-1);

  absl::Time deadline = absl::InfiniteFuture();
  for (const Case& c : cases_) {
    if (c.deadline) deadline = std::min(deadline, *c.deadline);
  }
  // Park first, then re-check: a change between the check and the wait
  // leaves the waiter notified, so no wake-up is lost. A peer may complete
  // a parked case itself (claiming the waiter); then that case is the one.
  internal::Waiter w;
  for (Case& c : cases_) {
    if (c.park) c.park(&w);
  }
  while (true) {
    i = internal::Claimed(&w);
    if (i >= 0) break;
    i = try_all(&w);
    if (i >= 0) break;
    if (internal::Claimed(&w) < 0) w.WaitUntil(deadline);
  }
  for (Case& c : cases_) {
    if (c.unpark) c.unpark(&w);
  }
  return run(i);
}

}  // namespace rt
