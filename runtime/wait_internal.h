// Condition-variable waits against an absl::Time deadline. Internal to the
// runtime: its constructs use std::mutex and std::condition_variable, which
// the thread sanitizer understands.
#ifndef ZU_RUNTIME_WAIT_INTERNAL_H_
#define ZU_RUNTIME_WAIT_INTERNAL_H_

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace rt::internal {

// Waits on cv (with l held) until pred() holds or t passes; returns pred().
template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, absl::Time t, Pred pred) {
  while (!pred()) {
    if (t == absl::InfiniteFuture()) {
      cv.wait(l);
      continue;
    }
    absl::Duration left = t - absl::Now();
    if (left <= absl::ZeroDuration()) return pred();
    cv.wait_for(l, absl::ToChronoNanoseconds(std::min(left, absl::Hours(24))));
  }
  return true;
}

}  // namespace rt::internal

#endif  // ZU_RUNTIME_WAIT_INTERNAL_H_
