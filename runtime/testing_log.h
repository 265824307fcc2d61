// The process log's lines, kept for a test while the object lives.
//
//   rt::testutil::LogCapture log;
//   RunThing();
//   EXPECT_EQ(log.Count("retrying"), 1);
//   ASSERT_TRUE(log.WaitFor("gave up"));   // a line logged by another task
//
// For tests only. Lines logged from any thread are kept, each with its
// trailing newline. Death tests must not hold one across the statement
// that dies: its last words would be kept instead of written.
#ifndef ZU_RUNTIME_TESTING_LOG_H_
#define ZU_RUNTIME_TESTING_LOG_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/log.h"

namespace rt::testutil {

class LogCapture {
 public:
  LogCapture() {
    rt::log::SetOutput([this](std::string_view l) {
      absl::MutexLock lock(&mu_);
      lines_.emplace_back(l);
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { rt::log::SetOutput(nullptr); }

  // The number of lines that contain part.
  int Count(std::string_view part) const {
    absl::MutexLock lock(&mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  // Waits (in real time, up to limit) until a line contains part.
  bool WaitFor(std::string_view part, absl::Duration limit = absl::Seconds(20)) const {
    return WaitForCount(part, 1, limit);
  }
  // Waits (in real time, up to limit) until n lines contain part.
  bool WaitForCount(std::string_view part, int n, absl::Duration limit = absl::Seconds(20)) const {
    absl::MutexLock lock(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      int seen = 0;
      for (const std::string& l : lines_) seen += l.find(part) != std::string::npos;
      return seen >= n;
    };
    return mu_.AwaitWithTimeout(absl::Condition(&enough), limit);
  }
  std::vector<std::string> Lines() const {
    absl::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_LOG_H_
