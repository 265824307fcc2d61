// What the files of the connection code share; internal to runtime/net
// (conn.h is the contract): only its .cc files include it.
#ifndef ZU_RUNTIME_NET_CONN_IMPL_H_
#define ZU_RUNTIME_NET_CONN_IMPL_H_

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/net/conn.h"
#include "runtime/net/readable_impl.h"

namespace rt::net::internal {

// The errors of every Conn here (socket.cc).
absl::Status ClosedError();   // "use of closed network connection"
absl::Status TimeoutError();  // "i/o timeout"
absl::Status ErrnoStatus(const std::string& op, int err);
// Counts an eventfd up (a wake-up).
void SignalFd(int fd);
std::string SockaddrString(const sockaddr_storage& ss, socklen_t len);
// Milliseconds poll should wait until t (-1 for none), rounding up.
int PollTimeout(absl::Time t);

// What a connection's peer-close watch runs: armed by the connection's
// owner, fired by whoever learns that the peer is gone.
class PeerCloseSlot {
 public:
  // Arms fn; runs it now (and returns) if the peer is already gone.
  void Arm(std::function<void()> fn) {
    {
      absl::MutexLock l(&mu_);
      if (!gone_) {
        fn_ = std::move(fn);
        return;
      }
    }
    fn();
  }
  // Disarms; waits for a running fn.
  void Disarm() {
    absl::MutexLock l(&mu_);
    fn_ = nullptr;
    mu_.Await(absl::Condition(
        +[](bool* firing) { return !*firing; }, &firing_));
  }
  // The peer is gone: runs the armed fn, if any, once.
  void Fire() {
    std::function<void()> fn;
    {
      absl::MutexLock l(&mu_);
      gone_ = true;
      if (!fn_) return;
      fn.swap(fn_);
      firing_ = true;
    }
    fn();
    absl::MutexLock l(&mu_);
    firing_ = false;
  }

 private:
  absl::Mutex mu_;
  std::function<void()> fn_ ABSL_GUARDED_BY(mu_);
  bool gone_ ABSL_GUARDED_BY(mu_) = false;
  bool firing_ ABSL_GUARDED_BY(mu_) = false;
};

// The process's one poller (poller.cc): a socket's peer-close watch, and
// the one-shot readable registration of a parked socket.
uint64_t PollerAddPeerClose(int fd, std::shared_ptr<PeerCloseSlot> slot);  // 0: cannot watch
void PollerRemovePeerClose(uint64_t id, int fd);
bool PollerArmReadable(int fd, uint64_t* id, const std::shared_ptr<ReadableNotice>& n);
void PollerRemoveReadable(uint64_t id, int fd);

// A Conn over a connected socket (socket.cc), tuned when tcp.
absl::StatusOr<ConnPtr> WrapFD(int fd, bool tcp, absl::Duration keep_alive);
// A Listener over a listening socket; unix_path (when set) is removed on Close.
std::unique_ptr<Listener> NewSocketListener(int fd, bool tcp, std::string unix_path, absl::Duration keep_alive);

}  // namespace rt::net::internal

#endif  // ZU_RUNTIME_NET_CONN_IMPL_H_
