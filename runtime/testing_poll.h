// Test helper: a bounded poll of a state that announces nothing (another
// program's table read over its API, a port another program closes),
// where neither a log line, a file nor a condition of this process marks
// the change.
//
//   ASSERT_TRUE(rt::testutil::PollUntil([&] { return Connected().size() == 3; }, absl::Seconds(30)));
//
// Prefer waiting on the event itself (testing_output.h, testing_log.h,
// testing_file.h, a FakeClock) wherever there is one. For tests only.
#ifndef ZU_RUNTIME_TESTING_POLL_H_
#define ZU_RUNTIME_TESTING_POLL_H_

#include <functional>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace rt::testutil {

// Calls done until it returns true or limit has passed (in real time),
// pausing every between calls; done's last answer. done runs on the
// calling thread, at least once.
inline bool PollUntil(const std::function<bool()>& done, absl::Duration limit,
                      absl::Duration every = absl::Milliseconds(50)) {
  const absl::Time end = absl::Now() + limit;
  for (;;) {
    if (done()) return true;
    if (absl::Now() >= end) return false;
    absl::SleepFor(every);
  }
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_POLL_H_
