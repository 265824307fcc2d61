// Gate: lets at most n tasks at once through a stretch of work, say the
// sending of large answers, so that the threads doing it stay near the
// cores rather than one per connection. A task that finds it full waits for
// a place at most patience (real time: a scheduling matter, not a time-out
// of the work), then goes through anyway: one held up inside by a slow peer
// delays the others by at most that.
//
//   static rt::Gate* sends = new rt::Gate(rt::UsableCPUs(), absl::Milliseconds(20));
//   { rt::Gate::Pass p = sends->Enter(); w.Write(body); }
#ifndef ZU_RUNTIME_GATE_H_
#define ZU_RUNTIME_GATE_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "absl/time/time.h"

namespace rt {

class Gate {
 public:
  Gate(size_t n, absl::Duration patience) : n_(n > 0 ? n : 1), patience_(patience) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A place inside, given back when destroyed. Movable.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class Gate;
    explicit Pass(Gate* g) : g_(g) {}
    Gate* g_;
  };
  // Waits until fewer than n are inside, or patience has passed.
  Pass Enter();
  size_t inside() const;

 private:
  const size_t n_;
  const absl::Duration patience_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t inside_ = 0;  // guarded by mu_
};

}  // namespace rt

#endif  // ZU_RUNTIME_GATE_H_
