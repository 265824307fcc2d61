#include "runtime/backoff.h"

#include <algorithm>

namespace rt {

absl::Duration BackoffDelay(absl::Duration first, absl::Duration max, int n) {
  absl::Duration d = std::min(first, max);
  // Doubling stops at the cap, so a long run of failures cannot overflow.
  for (int i = 1; i < n && d < max && d > absl::ZeroDuration(); ++i) d = std::min(d * 2, max);
  return d;
}

Backoff::Backoff(absl::Duration first, absl::Duration max, Clock& clock)
    : first_(first), max_(max), clock_(&clock) {}

absl::Duration Backoff::Next() {
  if (n_ < (1 << 30)) ++n_;
  return BackoffDelay(first_, max_, n_);
}

absl::Status Backoff::Wait(const Context& ctx) { return SleepFor(ctx, Next(), *clock_); }

}  // namespace rt
