#include "runtime/init.h"

#include <sys/resource.h>

#include <cerrno>
#include <mutex>

#include "absl/strings/str_cat.h"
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

absl::Status AllowOpenFiles(uint64_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return ErrnoError(errno, "getrlimit");
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
    rlimit more{static_cast<rlim_t>(want), static_cast<rlim_t>(want)};
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return absl::OkStatus();
  }
  absl::Status s = RaiseOpenFileLimit();
  if (!s.ok()) return s;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return ErrnoError(errno, "getrlimit");
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    return absl::ResourceExhaustedError(
        absl::StrCat("open-file limit ", rl.rlim_cur, " is below the ", want, " descriptors asked for"));
  }
  return absl::OkStatus();
}

}  // namespace rt
