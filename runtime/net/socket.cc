// TCP and unix-socket connections and listeners.
//
// Sockets are non-blocking; every wait is a ppoll(2) on the socket alone,
// interrupted by a signal to the waiting thread on Close and on a deadline
// change, so a new deadline takes effect on a Read or Write that is already
// blocked; a connection costs one descriptor. Peer-close watches and
// parked sockets are watched by the process's poller (poller.cc).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "absl/container/inlined_vector.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "runtime/backoff.h"
#include "runtime/net/conn.h"
#include "runtime/net/conn_impl.h"
#include "runtime/net/readable_impl.h"
#include "runtime/status.h"

namespace rt::net {
namespace internal {

absl::Status ClosedError() { return absl::FailedPreconditionError("use of closed network connection"); }
absl::Status TimeoutError() { return absl::DeadlineExceededError("i/o timeout"); }

absl::Status ErrnoStatus(const std::string& op, int err) {
  std::string msg = absl::StrCat(op, ": ", strerror(err));
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ECONNABORTED:
      return absl::UnavailableError(msg);
    case EADDRINUSE:
    case EACCES:
      return absl::FailedPreconditionError(msg);
    case ETIMEDOUT:
      return absl::DeadlineExceededError(msg);
    default:
      return absl::UnknownError(msg);
  }
}

void SignalFd(int fd) {
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}


std::string SockaddrString(const sockaddr_storage& ss, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(sin->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    }
    return JoinHostPort(buf, std::to_string(ntohs(sin6->sin6_port)));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* sun = reinterpret_cast<const sockaddr_un*>(&ss);
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string p(sun->sun_path, strnlen(sun->sun_path, n));
    return p.empty() ? "@" : p;
  }
  return "unknown";
}

// Milliseconds poll should wait until t (-1 for none), rounding up.
int PollTimeout(absl::Time t) {
  if (t == absl::InfiniteFuture()) return -1;
  absl::Duration d = t - absl::Now();
  if (d <= absl::ZeroDuration()) return 0;
  int64_t ms = absl::ToInt64Milliseconds(d + absl::Milliseconds(1) - absl::Nanoseconds(1));
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace internal

namespace {

using internal::ClosedError;
using internal::ErrnoStatus;
using internal::PeerCloseSlot;
using internal::PollerAddPeerClose;
using internal::PollerArmReadable;
using internal::PollerRemovePeerClose;
using internal::PollerRemoveReadable;
using internal::SockaddrString;
using internal::TimeoutError;
using internal::WrapFD;

// Wakes a thread blocked in a socket wait: a real-time signal with a
// handler that does nothing. Waiting threads keep it blocked except inside
// ppoll, which unblocks it atomically, so a wake sent just before the wait
// starts is not lost: it interrupts the wait at once.
int WakeSignal() {
  static const int sig = [] {
    int s = SIGRTMIN + 6;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

// A socket descriptor with close and deadline-change signalling. The fd is
// released when the last in-flight operation finishes after Close, so a
// descriptor number is never reused under a blocked call.
//
// No other descriptor is needed: Close and a deadline change send
// WakeSignal to each thread blocked in Wait, which then re-reads its state.
class SockFD {
 public:
  explicit SockFD(int fd) : fd_(fd) {}
  ~SockFD() { Release(); }
  SockFD(const SockFD&) = delete;
  SockFD& operator=(const SockFD&) = delete;

  int fd() const { return fd_; }

  // Marks an operation in flight and gives its deadline; false once closed.
  bool Begin(bool read, absl::Time* deadline) {
    absl::MutexLock l(&mu_);
    if (closed_) return false;
    ++users_;
    *deadline = read ? rdl_ : wdl_;
    return true;
  }
  void End() {
    bool release = false;
    {
      absl::MutexLock l(&mu_);
      --users_;
      release = closed_ && users_ == 0;
    }
    if (release) Release();
  }
  // Returns false if already closed.
  bool Close(bool shutdown_first) {
    bool release = false;
    std::shared_ptr<internal::ReadableNotice> notice;
    {
      absl::MutexLock l(&mu_);
      if (closed_) return false;
      closed_ = true;
      if (shutdown_first && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      WakeWaitersLocked();
      release = users_ == 0;
      notice = readable_;
    }
    if (release) Release();
    if (notice) notice->Fire();
    return true;
  }
  bool closed() {
    absl::MutexLock l(&mu_);
    return closed_;
  }

  void SetDeadline(bool read, absl::Time t) {
    bool due = false;
    std::shared_ptr<internal::ReadableNotice> notice;
    {
      absl::MutexLock l(&mu_);
      (read ? rdl_ : wdl_) = t;
      if (!closed_) WakeWaitersLocked();
      if (read && readable_) {
        due = readable_->SetDeadline(t);
        notice = readable_;
      }
    }
    if (due) notice->Fire();
  }

  // Conn::NotifyReadable. no_task closes the Conn (see ReadableNotice).
  bool NotifyReadable(std::function<void()> fn, const std::function<void()>& no_task) {
    std::shared_ptr<internal::ReadableNotice> n;
    bool closed;
    {
      absl::MutexLock l(&mu_);
      if (!readable_) {
        readable_ = std::make_shared<internal::ReadableNotice>(no_task);
        (void)readable_->SetDeadline(rdl_);
      }
      n = readable_;
      closed = closed_;
      if (!closed) ++users_;  // keeps fd_ open until it is registered
    }
    bool due = n->Arm(std::move(fn));
    if (closed || due) {
      if (!closed) End();
      n->Fire();
      return true;
    }
    // Only the one parker arms, and Release runs after End: readable_id_
    // needs no lock.
    bool ok = PollerArmReadable(fd_, &readable_id_, n);
    End();
    if (!ok && n->Cancel()) return false;
    return true;
  }
  bool CancelReadable() {
    std::shared_ptr<internal::ReadableNotice> n;
    {
      absl::MutexLock l(&mu_);
      n = readable_;
    }
    return n && n->Cancel();
  }

  // Waits until fd is ready for events, the deadline passes, or Close;
  // *deadline is brought up to date. Call between Begin and End.
  absl::Status Wait(bool read, short events, absl::Time* deadline) {
    const int sig = WakeSignal();
    sigset_t wake, during;
    sigemptyset(&wake);
    sigaddset(&wake, sig);
    // Blocked from now on in this thread; unblocked only inside ppoll.
    pthread_sigmask(SIG_BLOCK, &wake, &during);
    sigdelset(&during, sig);
    const pthread_t self = pthread_self();
    for (;;) {
      {
        absl::MutexLock l(&mu_);
        if (closed_) return ClosedError();
        *deadline = read ? rdl_ : wdl_;
        if (*deadline != absl::InfiniteFuture() && absl::Now() >= *deadline) return TimeoutError();
        waiters_.push_back(self);
      }
      pollfd p = {fd_, events, 0};
      // To the microsecond: a server may wait a moment for the next request
      // before it parks the connection.
      timespec ts{};
      bool timed = *deadline != absl::InfiniteFuture();
      if (timed) {
        absl::Duration d = std::max(*deadline - absl::Now(), absl::ZeroDuration());
        d = std::min(d, absl::Hours(24 * 365));
        ts = absl::ToTimespec(d);
      }
      int r = ::ppoll(&p, 1, timed ? &ts : nullptr, &during);
      int err = errno;
      {
        absl::MutexLock l(&mu_);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), self));
        if (closed_) return ClosedError();
        *deadline = read ? rdl_ : wdl_;
      }
      if (r < 0 && err != EINTR) return ErrnoStatus("poll", err);
      if (r > 0 && p.revents) return absl::OkStatus();
    }
  }

  // Arms the peer-close watch (registering the socket on first use).
  bool WatchPeerClose(std::function<void()> fn) {
    {
      absl::MutexLock l(&mu_);
      if (closed_) return false;
      if (!slot_) {
        auto slot = std::make_shared<PeerCloseSlot>();
        uint64_t id = PollerAddPeerClose(fd_, slot);
        if (id == 0) return false;
        slot_ = std::move(slot);
        watch_id_ = id;
      }
    }
    slot_->Arm(std::move(fn));
    return true;
  }
  void StopWatchPeerClose() {
    std::shared_ptr<PeerCloseSlot> slot;
    {
      absl::MutexLock l(&mu_);
      slot = slot_;
    }
    if (slot) slot->Disarm();
  }

 private:
  void WakeWaitersLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (pthread_t t : waiters_) pthread_kill(t, WakeSignal());
  }

  void Release() {
    absl::MutexLock l(&mu_);
    if (readable_id_ != 0) {
      PollerRemoveReadable(readable_id_, fd_);
      readable_id_ = 0;
    }
    if (watch_id_ != 0) {
      PollerRemovePeerClose(watch_id_, fd_);
      watch_id_ = 0;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  absl::Mutex mu_;
  int fd_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int users_ ABSL_GUARDED_BY(mu_) = 0;
  absl::InlinedVector<pthread_t, 2> waiters_ ABSL_GUARDED_BY(mu_);  // threads blocked in Wait
  absl::Time rdl_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  absl::Time wdl_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  std::shared_ptr<PeerCloseSlot> slot_ ABSL_GUARDED_BY(mu_);
  uint64_t watch_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<internal::ReadableNotice> readable_ ABSL_GUARDED_BY(mu_);  // made on first park
  uint64_t readable_id_ = 0;  // the poller's registration; see NotifyReadable
};

class SocketConn : public Conn, public std::enable_shared_from_this<SocketConn> {
 public:
  SocketConn(int fd, std::string local, std::string remote)
      : s_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~SocketConn() override { s_.Close(false); }

  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    absl::Time dl;
    if (!s_.Begin(true, &dl)) return ClosedError();
    struct Done {
      SockFD& s;
      ~Done() { s.End(); }
    } done{s_};
    for (;;) {
      if (dl != absl::InfiniteFuture() && absl::Now() >= dl) return TimeoutError();
      ssize_t r = ::recv(s_.fd(), buf, n, 0);
      if (r >= 0) {
        if (r == 0 && s_.closed()) return ClosedError();
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (s_.closed()) return ClosedError();
        return ErrnoStatus("read " + remote_, errno);
      }
      RT_RETURN_IF_ERROR(s_.Wait(true, POLLIN, &dl));
    }
  }

  absl::Status Write(std::string_view data) override {
    absl::Time dl;
    if (!s_.Begin(false, &dl)) return ClosedError();
    struct Done {
      SockFD& s;
      ~Done() { s.End(); }
    } done{s_};
    size_t off = 0;
    while (off < data.size()) {
      if (dl != absl::InfiniteFuture() && absl::Now() >= dl) return TimeoutError();
      ssize_t r = ::send(s_.fd(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (r >= 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (s_.closed()) return ClosedError();
        return ErrnoStatus("write " + remote_, errno);
      }
      RT_RETURN_IF_ERROR(s_.Wait(false, POLLOUT, &dl));
    }
    return absl::OkStatus();
  }

  absl::Status Close() override {
    if (!s_.Close(true)) return ClosedError();
    return absl::OkStatus();
  }
  absl::Status CloseWrite() override {
    absl::Time dl;
    if (!s_.Begin(false, &dl)) return ClosedError();
    int r = ::shutdown(s_.fd(), SHUT_WR);
    int err = errno;
    s_.End();
    if (r < 0) return ErrnoStatus("shutdown", err);
    return absl::OkStatus();
  }
  absl::Status SetReadDeadline(absl::Time t) override {
    s_.SetDeadline(true, t);
    return absl::OkStatus();
  }
  absl::Status SetWriteDeadline(absl::Time t) override {
    s_.SetDeadline(false, t);
    return absl::OkStatus();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  bool WatchPeerClose(std::function<void()> fn) override { return s_.WatchPeerClose(std::move(fn)); }
  void StopWatchPeerClose() override { s_.StopWatchPeerClose(); }
  bool NotifyReadable(std::function<void()> fn) override {
    std::weak_ptr<SocketConn> self = weak_from_this();
    return s_.NotifyReadable(std::move(fn), [self] {
      if (auto c = self.lock()) c->Close().IgnoreError();
    });
  }
  bool CancelReadable() override { return s_.CancelReadable(); }

  int fd() const { return s_.fd(); }

 private:
  SockFD s_;
  std::string local_, remote_;
};

std::string LocalName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "unknown";
  return SockaddrString(ss, len);
}
std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "unknown";
  return SockaddrString(ss, len);
}

// No delay, and keep-alive with the given period (see kDefaultKeepAlive).
// Failures are ignored: the connection works without them.
void TuneTCP(int fd, absl::Duration keep_alive) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keep_alive < absl::ZeroDuration()) return;
  if (keep_alive == absl::ZeroDuration()) keep_alive = kDefaultKeepAlive;
  int secs = static_cast<int>(std::clamp<int64_t>(absl::ToInt64Seconds(keep_alive), 1, 32767));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// The longest wait between tries of an accept that failed for want of
// descriptors or memory.
constexpr absl::Duration kAcceptRetryMax = absl::Milliseconds(20);

class SocketListener : public Listener {
 public:
  SocketListener(int fd, bool tcp, std::string unix_path, absl::Duration keep_alive)
      : s_(fd), tcp_(tcp), keep_alive_(keep_alive), addr_(LocalName(fd)), unix_path_(std::move(unix_path)) {}
  ~SocketListener() override { Close().IgnoreError(); }

  absl::StatusOr<ConnPtr> Accept() override {
    absl::Time dl;
    if (!s_.Begin(true, &dl)) return ClosedError();
    struct Done {
      SockFD& s;
      ~Done() { s.End(); }
    } done{s_};
    // Out of descriptors or socket memory: tried again soon, so that the
    // queue is taken at the kernel's pace once they are back (a longer
    // back-off kept thousands of connections waiting for seconds after).
    Backoff backoff(absl::Milliseconds(1), kAcceptRetryMax);
    for (;;) {
      int fd = ::accept4(s_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        RT_ASSIGN_OR_RETURN(auto c, WrapFD(fd, tcp_, keep_alive_));
        return ConnPtr(std::move(c));
      }
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        RT_RETURN_IF_ERROR(s_.Wait(true, POLLIN, &dl));
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: wait a little (or for Close) and try again.
        s_.SetDeadline(true, absl::Now() + backoff.Next());
        absl::Status w = s_.Wait(true, 0, &dl);
        s_.SetDeadline(true, absl::InfiniteFuture());
        if (absl::IsFailedPrecondition(w)) return w;
        continue;
      }
      if (s_.closed()) return ClosedError();
      return ErrnoStatus("accept", err);
    }
  }
  absl::Status Close() override {
    // A TCP listener stops taking connections at once, even while an Accept
    // still holds its descriptor (which is closed when that Accept returns).
    if (!s_.Close(tcp_)) return ClosedError();
    if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
    return absl::OkStatus();
  }
  std::string Addr() const override { return addr_; }

 private:
  SockFD s_;
  bool tcp_;
  absl::Duration keep_alive_;
  std::string addr_;
  std::string unix_path_;
};

}  // namespace

namespace internal {

absl::StatusOr<ConnPtr> WrapFD(int fd, bool tcp, absl::Duration keep_alive) {
  if (tcp) TuneTCP(fd, keep_alive);
  return ConnPtr(std::make_shared<SocketConn>(fd, LocalName(fd), PeerName(fd)));
}

std::unique_ptr<Listener> NewSocketListener(int fd, bool tcp, std::string unix_path, absl::Duration keep_alive) {
  return std::make_unique<SocketListener>(fd, tcp, std::move(unix_path), keep_alive);
}

}  // namespace internal


int SocketFD(const Conn& c) {
  auto* s = dynamic_cast<const SocketConn*>(&c);
  return s ? s->fd() : -1;
}

absl::StatusOr<std::pair<ConnPtr, int>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return ErrnoStatus("socketpair", errno);
  int fl = ::fcntl(sv[0], F_GETFL);
  if (fl < 0 || ::fcntl(sv[0], F_SETFL, fl | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return ErrnoStatus("socketpair: non-blocking", e);
  }
  ConnPtr c = std::make_shared<SocketConn>(sv[0], "socketpair", "socketpair");
  return std::make_pair(c, sv[1]);
}

}  // namespace rt::net
