// A token bucket: a limit on how often something happens, with bursts.
//
//   rt::TokenBucket b(absl::Seconds(1) / 10, 10);   // 10 a second, bursts of 10
//   RT_RETURN_IF_ERROR(b.Wait(ctx));                 // takes a token, waiting for one
//
// The bucket starts full; it gains one token every interval (on its clock)
// up to burst. Waiters are served in no particular order. All methods may
// be called from many tasks at once.
#ifndef ZU_RUNTIME_RATELIMIT_H_
#define ZU_RUNTIME_RATELIMIT_H_

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace rt {

class TokenBucket {
 public:
  // interval > 0, burst >= 1. clock must outlive the bucket.
  TokenBucket(absl::Duration interval, int burst, Clock& clock = RealClock());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token, waiting until there is one; ctx's error when it ends
  // first (no token is taken then).
  absl::Status Wait(const Context& ctx);
  // Takes a token if there is one now.
  bool TryTake();
  // The tokens there now (whole ones).
  int Tokens();

 private:
  // Adds what the time since the last refill brought; mu_ held.
  void RefillLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const absl::Duration interval_;
  const int burst_;
  Clock& clock_;
  absl::Mutex mu_;
  int tokens_ ABSL_GUARDED_BY(mu_);
  absl::Time last_ ABSL_GUARDED_BY(mu_);  // when the last whole token was counted
};

}  // namespace rt

#endif  // ZU_RUNTIME_RATELIMIT_H_
