#include "runtime/context.h"

#include <utility>

#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"

namespace rt {
namespace internal {

// The state behind a Context. A child holds a registration on its parent's
// done event (undone when the child ends or is destroyed) and, with a
// deadline, an entry in the timer queue. The parent's callback and the timer
// entry hold only weak references, so a forgotten child is freed once its
// last handle goes.
class ContextState {
 public:
  Event done;
  std::optional<absl::Time> deadline;  // set before the state is shared
  Clock* clock = &RealClock();         // the deadline's; likewise

  absl::Status Err() {
    std::unique_lock<std::mutex> l(mu_);
    return err_;
  }

  // Ends the context with err; later calls do nothing.
  void Cancel(const absl::Status& err) {
    Registration parent;
    uint64_t timer = 0;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (!err_.ok()) return;
      err_ = err;
      parent = std::move(parent_);
      timer = timer_;
      timer_ = 0;
    }
    done.Fire();
    if (timer != 0) clock->Unschedule(timer);
    parent.Reset();
  }

  void SetLinks(Registration parent, uint64_t timer) {
    std::unique_lock<std::mutex> l(mu_);
    if (!err_.ok()) {
      // Ended meanwhile (the parent ended or the deadline passed while the
      // links were being made): drop them.
      if (timer != 0) clock->Unschedule(timer);
      l.unlock();
      parent.Reset();
      return;
    }
    parent_ = std::move(parent);
    timer_ = timer;
  }

  ~ContextState() {
    if (timer_ != 0) clock->Unschedule(timer_);
    parent_.Reset();
  }

 private:
  std::mutex mu_;
  absl::Status err_ ABSL_GUARDED_BY(mu_);
  Registration parent_ ABSL_GUARDED_BY(mu_);
  uint64_t timer_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace internal

struct ContextAccess {
  static Context Make(std::shared_ptr<internal::ContextState> s) { return Context(std::move(s)); }
};

namespace {

const std::shared_ptr<internal::ContextState>& BackgroundState() {
  static auto* s = new std::shared_ptr<internal::ContextState>(std::make_shared<internal::ContextState>());
  return *s;
}

std::pair<Context, CancelFunc> NewChild(const Context& parent, std::optional<absl::Time> deadline, Clock& clock) {
  auto s = std::make_shared<internal::ContextState>();
  s->deadline = parent.Deadline();
  s->clock = parent.state()->clock;
  if (deadline && (!s->deadline || s->clock != &clock || *deadline < *s->deadline)) {
    s->deadline = deadline;
    s->clock = &clock;
  } else {
    deadline.reset();  // the parent's deadline comes first; its end ends us
  }

  std::weak_ptr<internal::ContextState> weak = s;
  Registration reg;
  if (parent.state() != BackgroundState()) {
    std::weak_ptr<internal::ContextState> weak_parent = parent.state();
    reg = parent.OnDone([weak, weak_parent] {
      auto c = weak.lock();
      auto p = weak_parent.lock();
      if (c) c->Cancel(p ? p->Err() : CanceledError());
    });
  }
  uint64_t timer = 0;
  if (deadline && !s->done.Fired()) {
    if (*deadline <= clock.Now()) {
      s->Cancel(DeadlineExceededError());
    } else {
      timer = clock.ScheduleAt(*deadline, [weak] {
        if (auto c = weak.lock()) c->Cancel(DeadlineExceededError());
      });
    }
  }
  s->SetLinks(std::move(reg), timer);
  Context ctx = ContextAccess::Make(s);
  CancelFunc cancel = [s] { s->Cancel(CanceledError()); };
  return {ctx, cancel};
}

}  // namespace

Context::Context() : s_(BackgroundState()) {}

bool internal::IsBackground(const Context& ctx) { return ctx.state() == BackgroundState(); }

bool Context::Done() const { return s_->done.Fired(); }
const Event& Context::DoneEvent() const { return s_->done; }
absl::Status Context::Err() const {
  if (!s_->done.Fired()) return absl::OkStatus();
  return s_->Err();
}
std::optional<absl::Time> Context::Deadline() const { return s_->deadline; }

absl::Duration Context::Remaining() const {
  if (!s_->deadline) return absl::InfiniteDuration();
  return *s_->deadline - s_->clock->Now();
}

void Context::Wait() const { s_->done.Wait(); }
bool Context::WaitFor(absl::Duration d) const { return s_->done.WaitFor(d); }

Registration Context::OnDone(std::function<void()> fn) const { return s_->done.OnFire(std::move(fn)); }

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewChild(parent, std::nullopt, RealClock());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, absl::Duration d, Clock& clock) {
  return NewChild(parent, clock.Now() + d, clock);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, absl::Time t, Clock& clock) {
  return NewChild(parent, t, clock);
}

absl::Status SleepFor(const Context& ctx, absl::Duration d, Clock& clock) {
  if (ctx.Done()) return ctx.Err();
  if (d <= absl::ZeroDuration()) return absl::OkStatus();
  if (&clock == &RealClock()) {
    if (ctx.WaitFor(d)) return ctx.Err();
    return absl::OkStatus();
  }
  Event woke;
  uint64_t id = clock.ScheduleAt(clock.Now() + d, [woke] { woke.Fire(); });
  Event done = ctx.DoneEvent();
  // Whichever fires first releases the wait.
  Registration r1 = done.OnFire([woke] { woke.Fire(); });
  woke.Wait();
  clock.Unschedule(id);
  r1.Reset();
  if (ctx.Done()) return ctx.Err();
  return absl::OkStatus();
}

absl::Status CanceledError() { return absl::CancelledError("context canceled"); }
absl::Status DeadlineExceededError() { return absl::DeadlineExceededError("context deadline exceeded"); }
bool IsCanceled(const absl::Status& s) { return absl::IsCancelled(s); }
bool IsDeadlineExceeded(const absl::Status& s) { return absl::IsDeadlineExceeded(s); }

}  // namespace rt
