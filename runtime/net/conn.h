// The connection abstraction.
//
// Every byte stream of the system is a Conn: plain TCP, TLS over any Conn, a
// connection taken over from the HTTP server, and the reverse-dialled
// connections of the build agent. The HTTP server and client speak over any
// Conn, so they work unchanged over all of them.
//
// Read returns at least one byte, 0 at EOF, or an error; a passed deadline
// gives DeadlineExceeded("i/o timeout"). Close may be called from any
// thread at any time and makes blocked Read/Write calls return promptly.
// Read and Write may run at the same time on two threads; two concurrent
// Reads (or Writes) may not.
//
// A TCP or unix-socket Conn holds one descriptor. Its blocked calls are
// woken (by Close, or by a deadline set from another thread) with the
// real-time signal SIGRTMIN+6, which the runtime keeps for itself: nothing
// else in the process may use it.
#ifndef ZU_RUNTIME_NET_CONN_H_
#define ZU_RUNTIME_NET_CONN_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"
#include "runtime/io.h"

namespace rt::net {

class Conn : public rt::ReadCloser, public rt::Writer {
 public:
  // absl::InfiniteFuture() clears a deadline.
  virtual absl::Status SetReadDeadline(absl::Time t) = 0;
  virtual absl::Status SetWriteDeadline(absl::Time t) = 0;
  absl::Status SetDeadline(absl::Time t) {
    auto s = SetReadDeadline(t);
    auto s2 = SetWriteDeadline(t);
    return s.ok() ? s2 : s;
  }
  // "host:port" (or a descriptive name for connections with no address).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Shuts down the writing half where the transport supports it.
  virtual absl::Status CloseWrite() { return absl::UnimplementedError("CloseWrite not supported"); }

  // Peer-close notice, for a server that wants to know a client left while
  // it is busy with its request. Once armed, fn runs once, on a thread of
  // the runtime's (one watcher thread serves every connection), when the
  // peer has shut down its sending side or reset the connection, even with
  // bytes still unread; at once, before WatchPeerClose returns, when that has
  // already happened. Another WatchPeerClose replaces fn. After
  // StopWatchPeerClose returns, fn is not running and will not run; fn
  // must not call either of them. False where the Conn cannot watch.
  virtual bool WatchPeerClose([[maybe_unused]] std::function<void()> fn) { return false; }
  virtual void StopWatchPeerClose() {}

  // Readable notice, for a server that parks a connection with no thread
  // while it waits for bytes. Once armed, fn runs once, on a pooled task of
  // the runtime's (rt::TaskPool::Shared(); one poller watches every parked
  // connection), as soon as a Read would return without waiting: bytes are
  // buffered or have arrived (for TLS: plain text is ready, not merely part
  // of a record; a handshake still under way is driven a step per flight
  // from the peer on pooled tasks meanwhile), the peer closed or reset, the
  // Conn was closed, or its read deadline passed (a deadline set while
  // parked counts). When that already holds, fn is handed to the pool at
  // once. One notice is armed at a time; fn may arm the next one (park the
  // connection again) but must not call CancelReadable. After
  // CancelReadable returns, fn is not running and will not run; it returns
  // true when it took fn back unrun. NotifyReadable returns false, and
  // drops fn, where the Conn cannot be parked (in-memory pipes, and
  // wrappers over them): the caller then reads on a thread of its own.
  // When no task can be started for fn, the Conn is closed and fn runs on
  // the thread that learnt of the bytes: every call on the Conn then fails
  // at once, and fn must return promptly. TCP, unix-socket, TLS and
  // WithPrefix Conns can be parked.
  virtual bool NotifyReadable([[maybe_unused]] std::function<void()> fn) { return false; }
  virtual bool CancelReadable() { return false; }
};

using ConnPtr = std::shared_ptr<Conn>;

// TCP keep-alive: the idle time before the first probe and between probes.
// Zero means the default of 15 seconds; a negative period turns it off.
inline constexpr absl::Duration kDefaultKeepAlive = absl::Seconds(15);

struct DialOptions {
  // Time limit of the connection set-up (on top of the context's); zero: none.
  absl::Duration timeout = absl::ZeroDuration();
  absl::Duration keep_alive = absl::ZeroDuration();
  // The host (an address, no port) a TCP connection comes from; empty: the
  // system's choice. (Loopback tests and benchmarks stand for another
  // peer with 127.0.0.2.)
  std::string local_host{};
};

// Dials network ("tcp", "tcp4", "tcp6", "unix") address ("host:port" or a
// socket path). The context bounds the dial only, not the connection. A
// port that is not a number from 0 to 65535 or a known service name is an
// InvalidArgument error.
using DialFunc =
    std::function<absl::StatusOr<ConnPtr>(const Context& ctx, const std::string& network, const std::string& addr)>;
absl::StatusOr<ConnPtr> Dial(const Context& ctx, const std::string& network, const std::string& addr,
                             const DialOptions& opts);
absl::StatusOr<ConnPtr> Dial(const Context& ctx, const std::string& network, const std::string& addr);

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; an error once closed.
  virtual absl::StatusOr<ConnPtr> Accept() = 0;
  // Unblocks Accept; may be called from any thread.
  virtual absl::Status Close() = 0;
  virtual std::string Addr() const = 0;
};

struct ListenOptions {
  // Keep-alive of every accepted TCP connection.
  absl::Duration keep_alive = absl::ZeroDuration();
  // The host (an address, no port) a TCP connection comes from; empty: the
  // system's choice. (Loopback tests and benchmarks stand for another
  // peer with 127.0.0.2.)
  std::string local_host{};
};

// Listens on "host:port" (":0" for any free port; "" host for all
// addresses). A port that is not a number from 0 to 65535 or a known service
// name is an InvalidArgument error.
absl::StatusOr<std::unique_ptr<Listener>> Listen(const std::string& network, const std::string& addr,
                                                 const ListenOptions& opts);
absl::StatusOr<std::unique_ptr<Listener>> Listen(const std::string& network, const std::string& addr);

// A listener over a listening stream socket the process already holds
// (one passed by a service manager): fd is made non-blocking and
// close-on-exec and is owned by the listener from here on. InvalidArgument
// when fd is not a listening stream socket (fd is then left open).
absl::StatusOr<std::unique_ptr<Listener>> FileListener(int fd, const ListenOptions& opts = {});

// The socket under a TCP or unix-socket Conn made here (-1 for any other
// Conn), for reading its options. The Conn keeps owning it.
int SocketFD(const Conn& c);

// A Listener whose connections are handed in by code (reverse-dialled
// connections, tests). Accept returns them in order until Close.
class ChanListener : public Listener {
 public:
  explicit ChanListener(std::string addr = "chan");
  ~ChanListener() override;
  // Hands a connection to Accept; an error (and the conn closed) once closed.
  absl::Status Push(ConnPtr c);
  absl::StatusOr<ConnPtr> Accept() override;
  absl::Status Close() override;
  std::string Addr() const override { return addr_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
  std::string addr_;
};

// A Conn that first returns prefix bytes, then reads from inner (for
// connections taken over with bytes already buffered).
ConnPtr WithPrefix(ConnPtr inner, std::string prefix);

// "host:port" helpers; IPv6 hosts in brackets.
absl::Status SplitHostPort(const std::string& hostport, std::string* host, std::string* port);
std::string JoinHostPort(const std::string& host, const std::string& port);

// A descriptor of the caller's that is no Conn (an end of a socket pair
// handed to a library) watched by the runtime's one poller, the one that
// watches parked connections. WatchFD registers fd with fn and returns an
// identifier (0 when the poller cannot watch fd); ArmFD asks for the next of
// events (EPOLLIN, EPOLLOUT; error and hang-up always count), once: fn
// then runs once, on one of the poller's pooled tasks, with the events that
// hold, and must arm again for more. fn should not block for long (it may:
// other descriptors then go to other tasks). After UnwatchFD (call before
// fd is closed) fn is not called again, though a call already under way may
// still finish; the poller holds fn until then. Any thread may call these.
using FDEventFunc = std::function<void(uint32_t events)>;
uint64_t WatchFD(int fd, FDEventFunc fn);
void ArmFD(uint64_t id, int fd, uint32_t events);
void UnwatchFD(uint64_t id, int fd);

// Says that the calling task is about to wait for another task or
// another service (a call shared with other requests, an RPC). When it runs
// the fn of a parked connection or a watched descriptor, and no other task
// waits for that poller shard's events, one is started for them at once
// instead of a moment later (see the poller's rescue), so that the shard's
// other connections are served meanwhile; once per fn. Costs nothing
// elsewhere.
void WillWait();

// A connected pair of in-memory Conns (tests, local plumbing).
std::pair<ConnPtr, ConnPtr> PipeConns();

// A connected pair of unix stream sockets: the first end a Conn (it can be
// parked and bridged), the second a bare descriptor, close-on-exec and
// owned by the caller, to hand to another process or a library.
absl::StatusOr<std::pair<ConnPtr, int>> SocketPair();

// Descriptor passing over a unix socket (SCM_RIGHTS). SendFD sends fd with
// one data byte; the caller keeps fd. RecvFD waits for one byte with a
// descriptor and returns the descriptor (close-on-exec, the caller's);
// a byte without one, or the peer's close, is an error.
absl::Status SendFD(int sock, int fd);
absl::StatusOr<int> RecvFD(int sock);

}  // namespace rt::net

#endif  // ZU_RUNTIME_NET_CONN_H_
