// Test helper: waits for a program the test started to make a file (a
// marker it leaves once it has reached a point), woken by the kernel when
// the file's directory changes instead of looking again and again.
//
//   ASSERT_TRUE(rt::testutil::WaitForFile(work + "/.running-api"));
//
// The file counts once it exists, whatever its kind; it may be created in
// place or renamed there. The directory that holds it must exist when the
// wait begins. For tests only.
#ifndef ZU_RUNTIME_TESTING_FILE_H_
#define ZU_RUNTIME_TESTING_FILE_H_

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace rt::testutil {

// True once path exists; false after limit, or at once (unless path
// exists) when its directory cannot be watched.
inline bool WaitForFile(const std::string& path, absl::Duration limit = absl::Seconds(30)) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return ::access(path.c_str(), F_OK) == 0;
  bool found = false;
  // Watched before the first look, so a file made in between wakes the
  // wait rather than being missed.
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
    found = ::access(path.c_str(), F_OK) == 0;
  } else {
    const absl::Time end = absl::Now() + limit;
    for (;;) {
      if (::access(path.c_str(), F_OK) == 0) {
        found = true;
        break;
      }
      absl::Duration left = end - absl::Now();
      if (left <= absl::ZeroDuration()) break;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1)))));
      if (n < 0 && errno != EINTR) break;
      // Every change in the directory wakes the wait; the look above says
      // whether it was the file's.
      alignas(inotify_event) char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_FILE_H_
