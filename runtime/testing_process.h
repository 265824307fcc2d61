// Test helper: waits for processes that are not the test's own children (a
// machine's boot program and the agent it started, reparented when their
// launcher ended) to end, without polling.
//
//   rt::testutil::ExitWatch w;
//   ASSERT_EQ(w.AddGroup(pgid), 2);  // while they run
//   DeleteMachine();
//   EXPECT_TRUE(w.Wait());           // every one of them has ended
//
// Each process is watched through a pidfd opened while it runs, so a pid
// reused afterwards is never mistaken for it. A process has ended once it
// has exited, whether or not its parent has reaped it yet; by then the
// kernel has closed its descriptors (its listening sockets too). For tests
// only; not thread-safe.
#ifndef ZU_RUNTIME_TESTING_PROCESS_H_
#define ZU_RUNTIME_TESTING_PROCESS_H_

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "runtime/io.h"

namespace rt::testutil {

class ExitWatch {
 public:
  ExitWatch() = default;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch() {
    for (int fd : fds_) ::close(fd);
  }

  // Watches pid; false when it cannot be watched (it has gone already).
  bool Add(int pid) {
    if (pid <= 0) return false;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // (glibc's header lacks C linkage)
    if (fd < 0) return false;
    fds_.push_back(fd);
    return true;
  }

  // Watches every process now in process group pgid; the number watched.
  int AddGroup(int pgid) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
      int pid = 0;
      if (!absl::SimpleAtoi(e->d_name, &pid) || GroupOf(pid) != pgid) continue;
      n += Add(pid);
    }
    ::closedir(d);
    return n;
  }

  // Blocks until every watched process has ended; false if one still runs
  // after limit (real time).
  bool Wait(absl::Duration limit = absl::Seconds(30)) {
    const absl::Time end = absl::Now() + limit;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      for (;;) {
        absl::Duration left = end - absl::Now();
        int ms = left <= absl::ZeroDuration() ? 0 : static_cast<int>(absl::ToInt64Milliseconds(left)) + 1;
        int r = ::poll(&p, 1, ms);
        if (r > 0) break;
        if (r == 0) return false;
        if (errno != EINTR) return false;
      }
    }
    return true;
  }

  // The process group of pid (from /proc/<pid>/stat), or -1.
  static int GroupOf(int pid) {
    auto st = rt::ReadFile(absl::StrCat("/proc/", pid, "/stat"));
    if (!st.ok()) return -1;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    size_t close = st->rfind(')');
    if (close == std::string::npos) return -1;
    int ppid = 0, pgrp = -1;
    char state = 0;
    if (std::sscanf(st->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return -1;
    return pgrp;
  }

 private:
  std::vector<int> fds_;
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_PROCESS_H_
