// Test helper: fake clocks that live as long as the process.
#ifndef ZU_RUNTIME_TESTING_CLOCK_H_
#define ZU_RUNTIME_TESTING_CLOCK_H_

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace rt::testutil {

// Returns a new fake clock that is never destroyed, for tests whose tasks
// (connection loops, keep-alive tickers) may still read the clock after the
// test body has returned. The clock stays reachable from a process-wide list,
// so the leak checker does not count it.
inline FakeClock* NewLastingFakeClock() {
  static std::mutex* mu = new std::mutex;
  static auto* keep = new std::vector<std::unique_ptr<FakeClock>>;
  std::lock_guard<std::mutex> l(*mu);
  keep->push_back(std::make_unique<FakeClock>());
  return keep->back().get();
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_CLOCK_H_
