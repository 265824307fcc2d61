// Tests only: the threads of this process, for tests that show how many
// tasks something holds while idle.
//
//   const int base = rt::testutil::AwaitThreadsAtMost(0, absl::Milliseconds(200));
//   ... make idle connections ...
//   EXPECT_LE(rt::testutil::AwaitThreadsAtMost(base + 1, absl::Seconds(10)), base + 1);
#ifndef ZU_RUNTIME_TESTING_THREADS_H_
#define ZU_RUNTIME_TESTING_THREADS_H_

#include <dirent.h>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace rt::testutil {

// The threads of this process now (the entries of /proc/self/task).
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Polls until at most max threads run or limit has passed, and returns the
// count last seen. A bounded poll in real time: a thread's end tells nobody.
// With max 0 it is a pause of limit that returns the count after it.
inline int AwaitThreadsAtMost(int max, absl::Duration limit) {
  const absl::Time end = absl::Now() + limit;
  int n = ThreadCount();
  while (n > max && absl::Now() < end) {
    absl::SleepFor(absl::Milliseconds(20));
    n = ThreadCount();
  }
  return n;
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_THREADS_H_
