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
  // How much has been written so far.
  size_t Size() const {
    absl::MutexLock l(&mu_);
    return text_.size();
  }
  // Waits until the output holds want, written at offset from or later;
  // false if it does not within limit. With end, the offset just past it.
  bool WaitForText(std::string_view want, absl::Duration limit = absl::Seconds(10), size_t from = 0,
                   size_t* end = nullptr) const {
    absl::MutexLock l(&mu_);
    size_t at = std::string::npos;
    auto has = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      at = from <= text_.size() ? text_.find(want, from) : std::string::npos;
      return at != std::string::npos;
    };
    if (!mu_.AwaitWithTimeout(absl::Condition(&has), limit)) return false;
    if (end != nullptr) *end = at + want.size();
    return true;
  }

 private:
  mutable absl::Mutex mu_;
  std::string text_ ABSL_GUARDED_BY(mu_);
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_OUTPUT_H_
