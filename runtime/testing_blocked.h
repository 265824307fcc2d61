// Test helper: lets a test wait until another of its threads is blocked in
// a call, so that a wake-up (a close, a cancel, a value sent) is made while
// the call waits rather than before it starts.
//
//   rt::testutil::BlockProbe p;
//   std::thread t([&] {
//     p.Arrive();               // just before the call that should block
//     st = conn->Read(&c, 1).status();
//   });
//   ASSERT_TRUE(p.WaitBlocked());  // t sleeps in the kernel now
//   conn->Close();
//
// A thread counts as blocked when the kernel shows it sleeping ('S' or 'D'
// in /proc/self/task/<tid>/stat) after Arrive. Between Arrive and the call
// the thread must do nothing that could sleep on its own (another lock
// held by the test, a log line to a full pipe). For tests only; Arrive is
// called once, by one thread; WaitBlocked from any other.
#ifndef ZU_RUNTIME_TESTING_BLOCKED_H_
#define ZU_RUNTIME_TESTING_BLOCKED_H_

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "runtime/io.h"
#include "runtime/sync.h"

namespace rt::testutil {

class BlockProbe {
 public:
  BlockProbe() = default;
  BlockProbe(const BlockProbe&) = delete;
  BlockProbe& operator=(const BlockProbe&) = delete;

  // Called by the thread that is about to block.
  void Arrive() {
    tid_ = ::gettid();
    arrived_.Fire();
  }

  // Waits until the arrived thread is blocked: true once it is; false when
  // gave_up (if given) says it never will (its call returned at once), or
  // after limit.
  bool WaitBlocked(absl::Duration limit = absl::Seconds(20), const std::function<bool()>& gave_up = nullptr) const {
    const absl::Time end = absl::Now() + limit;
    if (!arrived_.WaitUntil(end)) return false;
    for (int i = 0;; ++i) {
      if (Sleeping(tid_.load())) return true;
      if ((gave_up && gave_up()) || absl::Now() >= end) return false;
      // The kernel tells nobody when a thread falls asleep, so its state is
      // looked at again. A blocking call sleeps within microseconds of
      // Arrive: yield first, then (a loaded machine) every millisecond.
      if (i < 1000) {
        std::this_thread::yield();
      } else {
        absl::SleepFor(absl::Milliseconds(1));
      }
    }
  }

  // Whether thread tid of this process sleeps in the kernel now.
  static bool Sleeping(pid_t tid) {
    auto st = rt::ReadFile(absl::StrCat("/proc/self/task/", tid, "/stat"));
    if (!st.ok()) return false;
    size_t close = st->rfind(')');
    if (close == std::string::npos || close + 2 >= st->size()) return false;
    char state = (*st)[close + 2];
    return state == 'S' || state == 'D';
  }

 private:
  Event arrived_;
  std::atomic<pid_t> tid_{0};
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_BLOCKED_H_
