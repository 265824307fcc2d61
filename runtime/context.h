// Cancellation contexts.
//
// A Context is a cheap, copyable handle. It ends when its cancel function is
// called, when its deadline passes or when its parent ends; its Err() then
// says why: absl::CancelledError("context canceled") or
// absl::DeadlineExceededError("context deadline exceeded"). Every blocking
// call of the runtime takes one.
//
//   auto [ctx, cancel] = rt::WithTimeout(parent, absl::Seconds(20));
//   absl::Cleanup done = [&] { cancel(); };
//
// All methods are thread-safe.
#ifndef ZU_RUNTIME_CONTEXT_H_
#define ZU_RUNTIME_CONTEXT_H_

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/sync.h"

namespace rt {

namespace internal {
class ContextState;
}

class Context {
 public:
  // The background context: never ends, no deadline.
  Context();

  // True once the context has ended.
  bool Done() const;
  // The event fired when the context ends (for Select and waits).
  const Event& DoneEvent() const;
  // OK while running; the reason once ended.
  absl::Status Err() const;
  // The deadline, in the time of the clock it was set on.
  std::optional<absl::Time> Deadline() const;
  // Time left before the deadline (InfiniteDuration when none), by the
  // clock the deadline was set on.
  absl::Duration Remaining() const;

  // Blocks until the context ends, or d passes; true if it ended.
  void Wait() const;
  bool WaitFor(absl::Duration d) const;

  // Runs fn once when the context ends (at once if it has). Use it to
  // unblock a blocking system call, e.g. by closing a connection.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<internal::ContextState>& state() const { return s_; }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;
};

using CancelFunc = std::function<void()>;

namespace internal {
// True for the background context (and its copies), which never ends; lets
// blocking calls skip registering for its end.
bool IsBackground(const Context& ctx);
}  // namespace internal

Context Background();
// The cancel function is idempotent and thread-safe; call it on every way out.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The deadline is d (or t) on the clock given. A parent's earlier deadline
// on the same clock comes first; on another clock, the parent's end still
// ends the child.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, absl::Duration d, Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, absl::Time t, Clock& clock = RealClock());

// Sleeps for d on the clock; returns ctx.Err() if the context ends first.
absl::Status SleepFor(const Context& ctx, absl::Duration d, Clock& clock = RealClock());

absl::Status CanceledError();          // "context canceled"
absl::Status DeadlineExceededError();  // "context deadline exceeded"
// Call these qualified (rt::IsDeadlineExceeded): argument-dependent lookup
// also finds absl::IsDeadlineExceeded, which makes an unqualified call ambiguous.
bool IsCanceled(const absl::Status& s);
bool IsDeadlineExceeded(const absl::Status& s);

}  // namespace rt

#endif  // ZU_RUNTIME_CONTEXT_H_
