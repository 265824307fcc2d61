// A doubling back-off: the waits between tries of something that keeps
// failing, on the runtime's clock.
//
//   rt::Backoff retry(absl::Seconds(1), absl::Minutes(5), clock);
//   while (!(s = Try(ctx)).ok()) RT_RETURN_IF_ERROR(retry.Wait(ctx));
//
// The first delay is first; each one after doubles the one before, never
// above max (absl::InfiniteDuration(): no cap). Reset starts again at first,
// for the next run of failures after a success.
#ifndef ZU_RUNTIME_BACKOFF_H_
#define ZU_RUNTIME_BACKOFF_H_

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace rt {

// The delay before try n + 1 after n failures in a row (n >= 1):
// first * 2^(n-1), at most max; first for n <= 1.
absl::Duration BackoffDelay(absl::Duration first, absl::Duration max, int n);

// One run of tries. Not for use by several tasks at once (guard it with the
// lock of the record it belongs to); the clock must outlive it.
class Backoff {
 public:
  Backoff(absl::Duration first, absl::Duration max, Clock& clock = RealClock());

  // The delay to wait now, and counts it: first, 2*first, 4*first, ...
  absl::Duration Next();
  // Waits Next() on the clock: OK once it has passed, ctx's error if ctx
  // ends first (the delay is counted either way).
  absl::Status Wait(const Context& ctx);
  // The next Next() is first again.
  void Reset() { n_ = 0; }
  // The delays handed out since construction or the last Reset.
  int count() const { return n_; }

 private:
  absl::Duration first_, max_;
  Clock* clock_;
  int n_ = 0;
};

}  // namespace rt

#endif  // ZU_RUNTIME_BACKOFF_H_
