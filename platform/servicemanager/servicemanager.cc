/*
 * Turns libsystemd's C calls into statuses and owned listeners: negative returns become Internal
 * errors, and a missing service manager gives empty results. The three public functions are
 * independent and share only the process's environment and inherited descriptors.
 */
#include "platform/servicemanager/servicemanager.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace platform::servicemanager {

namespace {
// libsystemd returns a negated errno, so -22 is looked up as 22, "Invalid argument".
absl::Status Errno(const char* what, int r) {
  return absl::InternalError(absl::StrCat(what, ": ", std::strerror(-r)));
}
}  // namespace

absl::StatusOr<std::map<std::string, std::vector<std::unique_ptr<rt::net::Listener>>>> ListenersWithNames() {
  char** names = nullptr;
  int n = sd_listen_fds_with_names(1, &names);
  if (n < 0) return Errno("service manager sockets", n);
  std::map<std::string, std::vector<std::unique_ptr<rt::net::Listener>>> out;
  absl::Status first;
  for (int i = 0; i < n; i++) {
    // Passed descriptors are consecutive from 3, so the second one is 4.
    const int fd = SD_LISTEN_FDS_START + i;
    std::string name = names && names[i] ? names[i] : "unknown";
    auto l = rt::net::FileListener(fd);
    if (!l.ok()) {
      // The loop goes on after a failure so that later descriptors also get an owner or are
      // closed; only the first error is kept.
      if (first.ok()) first = l.status();
      ::close(fd);
    } else {
      out[name].push_back(std::move(*l));
    }
  }
  if (names) {
    // The library allocates each name and the array separately, and the caller must free both.
    for (int i = 0; i < n; i++) std::free(names[i]);
    std::free(names);
  }
  if (!first.ok()) return first;
  return out;
}

absl::StatusOr<absl::Duration> WatchdogInterval(bool unset_env) {
  uint64_t usec = 0;
  int r = sd_watchdog_enabled(unset_env ? 1 : 0, &usec);
  if (r < 0) return Errno("service manager watchdog", r);
  if (r == 0) return absl::ZeroDuration();
  return absl::Microseconds(static_cast<int64_t>(usec));
}

absl::Status Notify(const std::string& state) {
  int r = sd_notify(0, state.c_str());
  if (r < 0) return Errno("service manager notify", r);
  return absl::OkStatus();
}

}  // namespace platform::servicemanager
