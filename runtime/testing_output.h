// Test helper: a writer that keeps what a program or task writes and lets
// the test wait for a text to appear in it, instead of polling with sleeps.
#ifndef ZU_RUNTIME_TESTING_OUTPUT_H_
#define ZU_RUNTIME_TESTING_OUTPUT_H_

#include <string>
#include <string_view>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/io.h"

namespace rt::testutil {

class OutputRecorder : public rt::Writer {
 public:
  absl::Status Write(std::string_view d) override {
    absl::MutexLock l(&mu_);
    text_.append(d);
    return absl::OkStatus();
  }
  std::string Text() const {
    absl::MutexLock l(&mu_);
    return text_;
  }
  // Waits until the output holds want; false if it does not within limit.
  bool WaitForText(std::string_view want, absl::Duration limit = absl::Seconds(10)) const {
    absl::MutexLock l(&mu_);
    auto has = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return text_.find(want) != std::string::npos; };
    return mu_.AwaitWithTimeout(absl::Condition(&has), limit);
  }

 private:
  mutable absl::Mutex mu_;
  std::string text_ ABSL_GUARDED_BY(mu_);
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_OUTPUT_H_
