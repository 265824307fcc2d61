// The clock: where time comes from, and where timed callbacks wait.
//
//   rt::Clock& clock = opts.clock ? *opts.clock : rt::RealClock();
//   rt::Ticker t(absl::Seconds(30), clock);
//   auto [ctx, cancel] = rt::WithTimeout(parent, absl::Seconds(20), clock);
//   rt::SleepFor(ctx, absl::Seconds(1), clock);
//   rt::Select().Recv(ch, ...).After(absl::Seconds(5), [] {}, clock).Wait();
//
// Code whose behaviour depends on time takes a Clock (usually in its
// options) and hands it to every Timer, Ticker, Select::After, SleepFor,
// WithTimeout and WithDeadline it makes. RealClock() is the system's; a
// test passes a FakeClock and moves time itself:
//
//   rt::FakeClock clock;
//   Heartbeater h(&clock);              // arms a 10 s ticker
//   ASSERT_TRUE(clock.WaitForPending(1));  // ... once it has
//   clock.Advance(absl::Seconds(10));   // the tick is due and delivered
//
// A clock must outlive every timer, ticker, Select and context made with
// it. Deadlines of contexts made with a clock are in that clock's time
// (Context::Deadline, Remaining); hand them only to code on the same
// clock. Connection deadlines (rt::net::Conn) are always in real time.
// All methods are thread-safe.
#ifndef ZU_RUNTIME_CLOCK_H_
#define ZU_RUNTIME_CLOCK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "absl/time/time.h"

namespace rt {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() const = 0;
  // Runs fn at t (as soon as possible if t has passed), never on the calling
  // thread during this call. fn must be short and must not block: it runs
  // on a thread shared with other callbacks. Returns an id (never 0).
  virtual uint64_t ScheduleAt(absl::Time t, std::function<void()> fn) = 0;
  // Removes a scheduled callback. True if it was removed before it started;
  // false if it ran, is running, or the id is unknown.
  virtual bool Unschedule(uint64_t id) = 0;
};

// The system's clock (absl::Now); its callbacks run on the process's one
// timer thread. Never destroyed.
Clock& RealClock();

// A clock that stands still until the test moves it. Callbacks run when
// Advance passes their time, on the thread calling Advance, in time order,
// each seeing Now() equal to its own time; so everything due within the
// step has run when Advance returns (tasks those callbacks start, such as
// a Timer's function, may still be running). A callback scheduled for a
// time that has already come runs at once on the real timer thread.
class FakeClock : public Clock {
 public:
  // Starts at a fixed, arbitrary time unless given one.
  FakeClock();
  explicit FakeClock(absl::Time start);
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  ~FakeClock() override;

  absl::Time Now() const override;
  uint64_t ScheduleAt(absl::Time t, std::function<void()> fn) override;
  bool Unschedule(uint64_t id) override;

  // Moves time forward by d (or to t; never backwards), running what falls due.
  void Advance(absl::Duration d);
  void AdvanceTo(absl::Time t);
  // The number of callbacks waiting for a later time: every armed Timer,
  // running Ticker, waiting After or SleepFor and pending context deadline
  // on this clock counts one.
  size_t Pending() const;
  // Blocks until at least n callbacks are pending; false if that does not
  // happen within the (real) limit. Lets a test wait until the code under
  // test has armed its timers before advancing the clock past them.
  bool WaitForPending(size_t n, absl::Duration limit = absl::Seconds(30)) const;
  // As WaitForPending, counting only the callbacks due within d from now:
  // tells a short period's timer from a long time-out armed beside it.
  bool WaitForPendingWithin(size_t n, absl::Duration d, absl::Duration limit = absl::Seconds(30)) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace rt

#endif  // ZU_RUNTIME_CLOCK_H_
