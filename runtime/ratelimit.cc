/*
 * Counts tokens lazily: no timer runs, and each call first credits the whole intervals passed
 * since last_. TryTake, Tokens and Wait do this under mu_, which keeps tokens_ between 0 and
 * burst_.
 */
#include "runtime/ratelimit.h"

#include <algorithm>

#include "runtime/status.h"

namespace rt {

TokenBucket::TokenBucket(absl::Duration interval, int burst, Clock& clock)
    : interval_(interval > absl::ZeroDuration() ? interval : absl::Nanoseconds(1)),
      burst_(std::max(burst, 1)),
      clock_(clock),
      tokens_(burst_),
      last_(clock.Now()) {}

void TokenBucket::RefillLocked() {
  absl::Time now = clock_.Now();
  if (tokens_ >= burst_) {
    // Time spent full earns nothing, so it must not count towards the next token.
    last_ = now;
    return;
  }
  absl::Duration rem;
  int64_t gained = absl::IDivDuration(now - last_, interval_, &rem);
  if (gained <= 0) return;
  // Compared as int64_t before the cast below, so a huge gain cannot overflow int.
  if (gained >= burst_ - tokens_) {
    tokens_ = burst_;
    last_ = now;
  } else {
    tokens_ += static_cast<int>(gained);
    // Keeps the remainder: with 100 ms intervals, 250 ms adds 2 tokens and leaves 50 ms.
    last_ += interval_ * gained;
  }
}

bool TokenBucket::TryTake() {
  absl::MutexLock l(&mu_);
  RefillLocked();
  if (tokens_ == 0) return false;
  tokens_--;
  return true;
}

int TokenBucket::Tokens() {
  absl::MutexLock l(&mu_);
  RefillLocked();
  return tokens_;
}

absl::Status TokenBucket::Wait(const Context& ctx) {
  for (;;) {
    absl::Duration wait;
    {
      absl::MutexLock l(&mu_);
      RefillLocked();
      if (tokens_ > 0) {
        tokens_--;
        return absl::OkStatus();
      }
      wait = last_ + interval_ - clock_.Now();
    }
    // Sleeps without mu_ and then tries again, since another caller may have taken the token.
    RT_RETURN_IF_ERROR(SleepFor(ctx, std::max(wait, absl::Nanoseconds(1)), clock_));
  }
}

}  // namespace rt
