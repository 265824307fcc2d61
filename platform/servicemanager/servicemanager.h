// The service manager the program may run under: sockets it passed to the
// process (socket activation), the watchdog interval it expects, and the
// notification messages ("READY=1", "WATCHDOG=1").
//
// The protocol is the service manager's own (environment variables
// LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES, WATCHDOG_USEC, NOTIFY_SOCKET),
// spoken through libsystemd. Without a service manager every call answers
// "nothing": no sockets, no watchdog, notifications that go nowhere.
#ifndef ZU_PLATFORM_SERVICEMANAGER_SERVICEMANAGER_H_
#define ZU_PLATFORM_SERVICEMANAGER_SERVICEMANAGER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/net/conn.h"

namespace platform::servicemanager {

// The passed listening sockets grouped by their names, in the order passed.
// The listening variables are removed from the environment, so children
// do not take the sockets for theirs. Called at most once per process (the
// sockets are owned by the listeners returned). A passed descriptor that is
// not a listening stream socket is an error.
absl::StatusOr<std::map<std::string, std::vector<std::unique_ptr<rt::net::Listener>>>> ListenersWithNames();

// The watchdog interval the service manager expects, zero when it expects
// none. With unset_env the watchdog variables are removed from the
// environment.
absl::StatusOr<absl::Duration> WatchdogInterval(bool unset_env);

// Sends state ("READY=1", "WATCHDOG=1") to the service manager. OK and
// nothing sent when there is none.
absl::Status Notify(const std::string& state);

}  // namespace platform::servicemanager

#endif  // ZU_PLATFORM_SERVICEMANAGER_SERVICEMANAGER_H_
