// Two connections joined: what one receives, the other sends (a tunnel, the
// SSH bridge).
//
//   rt::net::Bridge(client, backend, [] { ... both are closed ... });
//
// Where both connections can be parked (Conn::NotifyReadable), the bridge
// holds no thread while neither has bytes to pass on: each direction waits
// in the runtime's poller and copies on a pooled task when bytes arrive
// (the write to the other side may block that task until the peer reads).
// Otherwise each direction copies on a task of its own.
#ifndef ZU_RUNTIME_NET_BRIDGE_H_
#define ZU_RUNTIME_NET_BRIDGE_H_

#include <functional>

#include "absl/status/status.h"
#include "runtime/net/conn.h"

namespace rt::net {

// Starts copying a to b and b to a and returns at once. When either
// direction ends (end of stream, an error, or a Close from elsewhere), both
// connections are closed and done (if set) runs once, on the task that saw
// the end. Fails only when no task can be started for a direction that
// cannot be parked; the bridge has then ended as above.
absl::Status Bridge(ConnPtr a, ConnPtr b, std::function<void()> done = nullptr);

}  // namespace rt::net

#endif  // ZU_RUNTIME_NET_BRIDGE_H_
