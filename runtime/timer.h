// Timers and tickers.
//
//   rt::Ticker t(absl::Seconds(30));
//   while (true) {
//     int i = rt::Select().Recv(t.C(), [](auto) {}).Done(ctx, [] {}).Wait();
//     if (i == 1) break;
//     ...
//   }
//   // or simply: while (t.Wait(ctx)) { ... }
//
// A Ticker delivers the time on a channel of capacity 1 every period, dropping
// ticks a slow receiver misses. Stop() (and the destructor) ends it cleanly:
// no tick is sent after Stop returns (one sent before may still be waiting
// in C()). Reset changes the period and restarts a stopped ticker. The
// period must be positive; a non-positive one aborts the program.
// Stop and Reset are for the owner's thread; C() and Wait for any thread.
// Ticks come from the clock given (the real one unless a test passes a
// FakeClock); a running ticker holds one pending callback on it and no
// thread of its own.
#ifndef ZU_RUNTIME_TIMER_H_
#define ZU_RUNTIME_TIMER_H_

#include <functional>
#include <memory>

#include "absl/time/time.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace rt {

class Ticker {
 public:
  explicit Ticker(absl::Duration period, Clock& clock = RealClock());
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();
  Chan<absl::Time>& C() { return *c_; }
  // Waits for the next tick; false if ctx ends first.
  bool Wait(const Context& ctx);
  void Stop();
  void Reset(absl::Duration period);

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
  std::shared_ptr<Chan<absl::Time>> c_;
};

// Runs fn once after d (on the clock) on its own task unless Stop() is
// called first. Waiting timers share the clock's timer thread; each firing
// starts a task.
class Timer {
 public:
  Timer(absl::Duration d, std::function<void()> fn, Clock& clock = RealClock());
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();  // stops (does not wait for a running fn)
  // True if the call stopped the timer before fn ran.
  bool Stop();
  // Re-arms the timer; true if it had been active.
  bool Reset(absl::Duration d);

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& s, absl::Duration d);
  std::shared_ptr<State> s_;
};

}  // namespace rt

#endif  // ZU_RUNTIME_TIMER_H_
