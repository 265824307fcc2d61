/*
 * Opens listening sockets, accepts TCP connections and gives them blocking reads and writes that a
 * deadline or a Close can interrupt. Listen binds an address through Bind and hands the descriptor
 * to a SocketListener, whose accept loop wraps each new socket in a SocketConn. When a read or
 * write would block, a Waiter polls the socket together with two eventfds, one signalling closure
 * and one a changed deadline. Close only signals and shuts down; descriptors stay open until the
 * destructor, so their numbers cannot be reused under a running call.
 */
#include "internal/https/keepalive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "runtime/io.h"
#include "runtime/status.h"

namespace https {

namespace {

absl::Status ClosedConnError() { return absl::FailedPreconditionError("use of closed network connection"); }

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return "unknown";
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return rt::net::JoinHostPort(host, std::to_string(port));
}

// Adds 1 to the eventfd's counter, which makes it readable for poll. A write refused because the
// counter is at its limit does no harm, since the eventfd is then readable already.
void Kick(int efd) {
  uint64_t one = 1;
  ssize_t r = ::write(efd, &one, sizeof one);
  (void)r;
}

// Reading an eventfd resets its counter to zero, so three kicks before one drain make a single
// wake-up. Without the reset, poll would return at once on every later pass.
void Drain(int efd) {
  uint64_t v;
  ssize_t r = ::read(efd, &v, sizeof v);
  (void)r;
}

// Waits until fd has events, the closer fires, or the deadline (re-read
// whenever kick fires) passes.
class Waiter {
 public:
  Waiter(int fd, int closer) : fd_(fd), closer_(closer), kick_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waiter() {
    if (kick_ >= 0) ::close(kick_);
  }
  // The deadline is stored before the kick, so a waiter woken by it reads the new value. A kick
  // that arrives just before poll starts is not lost, because the eventfd stays readable until
  // drained.
  void SetDeadline(absl::Time t) {
    {
      absl::MutexLock l(&mu_);
      deadline_ = t;
    }
    if (kick_ >= 0) Kick(kick_);
  }
  absl::Status Wait(short events) {
    for (;;) {
      absl::Time dl;
      {
        absl::MutexLock l(&mu_);
        dl = deadline_;
      }
      int timeout = -1;
      if (dl != absl::InfiniteFuture()) {
        absl::Duration left = dl - absl::Now();
        if (left <= absl::ZeroDuration()) return absl::DeadlineExceededError("i/o timeout");
        // The conversion drops fractions of a millisecond, so 1 is added: with 0.4 ms left the
        // timeout is 1, not 0, and the loop does not spin. After a timeout the next pass finds no
        // time left and returns the error.
        timeout = static_cast<int>(absl::ToInt64Milliseconds(left)) + 1;
      }
      pollfd p[3] = {{fd_, events, 0}, {closer_, POLLIN, 0}, {kick_, POLLIN, 0}};
      int n = ::poll(p, kick_ >= 0 ? 3 : 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return rt::ErrnoError(errno, "poll");
      }
      // Closure is checked first, so it wins over data that is ready at the same moment. The
      // closer is not drained: it must stay readable for the connection's other Waiter too.
      if (p[1].revents) return ClosedConnError();
      if (kick_ >= 0 && p[2].revents) Drain(kick_);
      if (p[0].revents) return absl::OkStatus();
    }
  }

 private:
  int fd_, closer_, kick_;
  absl::Mutex mu_;
  absl::Time deadline_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
};

class SocketConn : public TCPConn {
 public:
  explicit SocketConn(int fd)
      : fd_(fd),
        closer_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        rd_(fd, closer_),
        wr_(fd, closer_),
        local_(SockName(fd, false)),
        remote_(SockName(fd, true)) {}
  ~SocketConn() override {
    ::close(fd_);
    if (closer_ >= 0) ::close(closer_);
  }
  int fd() const override { return fd_; }

  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    for (;;) {
      if (closed_) return ClosedConnError();
      ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return rt::ErrnoError(errno, "read tcp " + remote_);
      RT_RETURN_IF_ERROR(rd_.Wait(POLLIN));
    }
  }
  absl::Status Write(std::string_view data) override {
    size_t off = 0;
    while (off < data.size()) {
      if (closed_) return ClosedConnError();
      // A send may take only part of the data: if 600 of 1000 bytes go out, the next call starts
      // at offset 600 with 400 left. MSG_NOSIGNAL turns a broken connection into an EPIPE error
      // instead of a SIGPIPE signal.
      ssize_t r = ::send(fd_, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return rt::ErrnoError(errno, "write tcp " + remote_);
      RT_RETURN_IF_ERROR(wr_.Wait(POLLOUT));
    }
    return absl::OkStatus();
  }
  absl::Status Close() override {
    // The exchange lets exactly one caller do the closing; later ones get the closed error. The
    // flag is set before the kick, so a call that starts afterwards finds it.
    if (closed_.exchange(true)) return ClosedConnError();
    if (closer_ >= 0) Kick(closer_);
    ::shutdown(fd_, SHUT_RDWR);
    return absl::OkStatus();
  }
  absl::Status CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return rt::ErrnoError(errno, "shutdown");
    return absl::OkStatus();
  }
  absl::Status SetReadDeadline(absl::Time t) override {
    rd_.SetDeadline(t);
    return absl::OkStatus();
  }
  absl::Status SetWriteDeadline(absl::Time t) override {
    wr_.SetDeadline(t);
    return absl::OkStatus();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  int fd_;
  // Must stay declared before the waiters: members are initialised in declaration order, and both
  // waiters take their copy of this value.
  int closer_;
  Waiter rd_, wr_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
};

class SocketListener : public TCPListener {
 public:
  // The name is read back from the bound socket, so after listening on port 0 Addr gives the port
  // the system picked.
  SocketListener(int fd) : fd_(fd), closer_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), addr_(SockName(fd, false)) {}
  ~SocketListener() override {
    Close().IgnoreError();
    // After Close has returned (it holds mu_ while it touches the
    // descriptors) and no Accept is left, the descriptors can go.
    absl::MutexLock l(&mu_);
    mu_.Await(absl::Condition(+[](int* n) { return *n == 0; }, &accepting_));
    ::close(fd_);
    if (closer_ >= 0) ::close(closer_);
  }
  int fd() const override { return fd_; }

  absl::StatusOr<std::shared_ptr<TCPConn>> AcceptTCP() override {
    {
      // Checking closed_ and counting under one lock leaves no gap: an accept either sees the
      // closure or is counted before the destructor waits. The loop itself runs unlocked, since
      // Close needs the mutex.
      absl::MutexLock l(&mu_);
      if (closed_) return ClosedConnError();
      accepting_++;
    }
    auto s = AcceptLoop();
    absl::MutexLock l(&mu_);
    accepting_--;
    return s;
  }
  absl::Status Close() override {
    absl::MutexLock l(&mu_);
    if (closed_) return ClosedConnError();
    closed_ = true;
    if (closer_ >= 0) Kick(closer_);
    ::shutdown(fd_, SHUT_RDWR);
    return absl::OkStatus();
  }
  std::string Addr() const override { return addr_; }

 private:
  absl::StatusOr<std::shared_ptr<TCPConn>> AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::shared_ptr<TCPConn>(std::make_shared<SocketConn>(c));
      }
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        absl::MutexLock l(&mu_);
        if (closed_) return ClosedConnError();
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Descriptors or memory have run out while the connection is still pending, so an
          // immediate retry would spin. The wait releases the mutex, which lets Close in, and ends
          // after 100 ms or once closed_ is set.
          mu_.AwaitWithTimeout(absl::Condition(&closed_), absl::Milliseconds(100));
          continue;
        }
        return rt::ErrnoError(err, "accept tcp " + addr_);
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {closer_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno != EINTR) return rt::ErrnoError(errno, "poll");
      if (p[1].revents) return ClosedConnError();
    }
  }

  int fd_;
  int closer_;
  std::string addr_;
  absl::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int accepting_ ABSL_GUARDED_BY(mu_) = 0;
};

// Returns a listening, non-blocking descriptor that the caller owns. The first candidate address
// that binds and listens wins; if none does, the last failure is reported.
absl::StatusOr<int> Bind(const std::string& host, const std::string& port, const std::string& op) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // An empty host asks for the IPv6 wildcard, which also takes IPv4 once IPV6_V6ONLY is off; plain
  // IPv4 is the fallback when that lookup fails.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    gai = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) return absl::InvalidArgumentError(absl::StrCat(op, ": ", gai_strerror(gai)));
  int last = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 512) == 0) break;
    last = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return rt::ErrnoError(last, op);
  return fd;
}

}  // namespace

absl::StatusOr<rt::net::ConnPtr> TCPListener::Accept() {
  auto c = AcceptTCP();
  if (!c.ok()) return c.status();
  return rt::net::ConnPtr(*c);
}

absl::StatusOr<std::unique_ptr<TCPListener>> TCPListener::Listen(const std::string& addr) {
  std::string op = "listen tcp " + addr;
  std::string host, port;
  auto s = rt::net::SplitHostPort(addr, &host, &port);
  if (!s.ok()) return rt::Prefix(op, s);
  if (port.empty()) port = "0";
  auto fd = Bind(host, port, op);
  if (!fd.ok()) return fd.status();
  return std::unique_ptr<TCPListener>(new SocketListener(*fd));
}

absl::Status SetKeepAlive(int fd, absl::Duration period) {
  int one = 1;
  // The socket options take whole seconds and refuse 0: 3 minutes gives 180, while 500 ms
  // truncates to 0 and is raised to 1.
  int secs = static_cast<int>(absl::ToInt64Seconds(period));
  if (secs < 1) secs = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return rt::ErrnoError(errno, "setsockopt");
  }
  return absl::OkStatus();
}

absl::StatusOr<rt::net::ConnPtr> tcpKeepAliveListener::Accept() {
  auto c = inner_->AcceptTCP();
  if (!c.ok()) return c.status();
  SetKeepAlive((*c)->fd(), kPeriod).IgnoreError();
  return rt::net::ConnPtr(*c);
}

}  // namespace https
