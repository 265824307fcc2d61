#include "runtime/init.h"

#include <sys/resource.h>

#include <cerrno>
#include <mutex>

#include "absl/synchronization/mutex.h"
#include "runtime/io.h"

namespace rt {

void InitProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    RaiseOpenFileLimit().IgnoreError();
  });
}

absl::Status RaiseOpenFileLimit() {
  static const absl::Status* result = [] {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return new absl::Status(ErrnoError(errno, "getrlimit"));
    if (rl.rlim_cur == rl.rlim_max) return new absl::Status();
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return new absl::Status(ErrnoError(errno, "setrlimit"));
    return new absl::Status();
  }();
  return *result;
}

}  // namespace rt
