// The hand-off's copying: a connection's plain bytes to and from grpc++'s
// end of a socket pair, frame headers watched by an h2::Guard.
//
// Client to server: a copy step reads once from the connection (when the
// runtime's poller says it is readable, or on the connection's own reader
// task where it cannot be parked), lets the guard cut what breaks a limit
// and writes the rest to the pair without blocking; what the pair does not
// take waits (the connection is not read again) until the poller says the
// pair is writable. Server to client: when the poller says the pair is
// readable, a step reads once and writes it to the connection.
#include "runtime/grpc/handoff.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "runtime/grpc/h2guard.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace rt::grpcutil::internal {

void LogThrottle::Print(const std::string& line) {
  int dropped = 0;
  {
    absl::MutexLock l(&mu_);
    absl::Time now = absl::Now();
    if (now - last_ < period_) {
      dropped_++;
      return;
    }
    last_ = now;
    dropped = dropped_;
    dropped_ = 0;
  }
  if (dropped > 0) {
    rt::log::Printf("%s (and %d more like it)", line, dropped);
  } else {
    rt::log::Print(line);
  }
}

namespace {

constexpr size_t kChunk = 32 << 10;
// How long a connection past a limit (or one grpc++ has closed) is read
// and its bytes dropped before the close, so that the client reads our
// last frames rather than a reset.
constexpr absl::Duration kLinger = absl::Seconds(1);
constexpr size_t kLingerBytes = 1 << 20;

// The pairs' ends are watched by the runtime's one poller (see
// net::WatchFD); its handlers run on the poller's pooled tasks.
class Poller {
 public:
  using Handler = net::FDEventFunc;
  static Poller* Get() {
    static Poller p;
    return &p;
  }
  // Watches fd (armed by Arm); 0 when the poller refuses it.
  uint64_t Add(int fd, Handler h) { return net::WatchFD(fd, std::move(h)); }
  // Delivers the next of events (once; arm again for more).
  void Arm(uint64_t id, int fd, uint32_t events) { net::ArmFD(id, fd, events); }
  // After Remove the handler is not called again (a call already under way
  // may still finish).
  void Remove(uint64_t id, int fd) { net::UnwatchFD(id, fd); }
};

LogThrottle& LimitLog() {
  static LogThrottle* t = new LogThrottle(absl::Seconds(10));
  return *t;
}

class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(net::ConnPtr conn, int fd, const Limits& limits, std::function<void()> done)
      : conn_(std::move(conn)),
        fd_(fd),
        limits_(limits),
        clock_(limits.clock ? *limits.clock : RealClock()),
        guard_(limits),
        done_(std::move(done)) {}
  ~Pump() {
    ::close(fd_);
    if (done_) done_();
  }

  // Watches the pair and starts reading the connection after first (which
  // goes to the server first). False (nothing started) when neither can be.
  absl::Status Start(std::string first) {
    Poller* poller = Poller::Get();
    if (poller == nullptr) return absl::InternalError("no poller");
    // The poller holds the pump (the one owner while both sides wait in
    // it) until MaybeFinish or Abandon removes it.
    id_ = poller->Add(fd_, [self = shared_from_this()](uint32_t events) { self->OnEvents(events); });
    if (id_ == 0) return absl::InternalError(std::string("epoll: ") + strerror(errno));
    {
      absl::MutexLock l(&mu_);
      idle_since_ = clock_.Now();
    }
    if (!first.empty()) {
      size_t ok = guard_.FromClient(first);
      pending_.assign(first, 0, ok);
      if (ok < first.size()) {
        Stop();
        return StartReading();
      }
    }
    UpdateIdle();
    Want(EPOLLIN);
    if (!pending_.empty()) {
      Next n = Flush();
      if (n == Next::kWaitWritable) {
        Want(EPOLLOUT);
        return absl::OkStatus();  // reading starts once the pair took the bytes
      }
      if (n == Next::kDone) return absl::OkStatus();
    }
    return StartReading();
  }

  // Undoes Start when the server never got its end.
  void Abandon() {
    if (id_ != 0) Poller::Get()->Remove(id_, fd_);
    conn_->Close().IgnoreError();
  }

 private:
  enum class Next { kRead, kWaitWritable, kDone };

  // Parks the connection until it is readable; where it cannot be, starts
  // its reader task.
  absl::Status StartReading() {
    if (!threaded_ && ArmRead()) return absl::OkStatus();
    threaded_ = true;
    auto self = shared_from_this();
    absl::Status st = rt::Spawn([self] { self->ReadLoop(); });
    if (!st.ok()) {
      conn_->Close().IgnoreError();
      InEnded();
    }
    return st;
  }

  bool ArmRead() {
    auto self = shared_from_this();
    return conn_->NotifyReadable([self] { self->OnReadable(); });
  }

  // Parked: the connection is readable.
  void OnReadable() { Continue(InStep()); }
  // The pair is writable again (parked, or before the first read).
  void OnWritable() { Continue(Flush()); }

  // What a parked copy step does next.
  void Continue(Next n) {
    switch (n) {
      case Next::kRead:
        StartReading().IgnoreError();
        break;
      case Next::kWaitWritable:
        Want(EPOLLOUT);
        break;
      case Next::kDone:
        break;
    }
  }

  // Not parked: the connection's own task.
  void ReadLoop() {
    while (true) {
      Next n = InStep();
      while (n == Next::kWaitWritable) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
          InEnded();
          return;
        }
        n = Flush();
      }
      if (n == Next::kDone) return;
    }
  }

  // One read from the connection, through the guard to the pair.
  Next InStep() {
    char buf[kChunk];
    auto n = conn_->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) {
      InEnded();
      return Next::kDone;
    }
    if (draining_.load()) {
      // Enough to reach our last frames; a client still sending past that
      // is cut off.
      drained_ += *n;
      if (drained_ > kLingerBytes) {
        conn_->Close().IgnoreError();
        InEnded();
        return Next::kDone;
      }
      return Next::kRead;
    }
    std::string_view got(buf, *n);
    size_t ok = guard_.FromClient(got);
    if (ok < got.size()) {
      Stop();
      return Next::kRead;  // drains until the linger ends
    }
    pending_.assign(got.data(), got.size());
    UpdateIdle();
    return Flush();
  }

  // Writes pending_ to the pair without blocking.
  Next Flush() {
    while (!pending_.empty()) {
      if (draining_.load()) {
        pending_.clear();
        break;
      }
      ssize_t w = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::kWaitWritable;
      if (w <= 0) {
        InEnded();
        return Next::kDone;
      }
      pending_.erase(0, static_cast<size_t>(w));
    }
    return Next::kRead;
  }

  // One read from the pair, to the connection.
  void OnServerReadable() {
    char buf[kChunk];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      Want(EPOLLIN);
      return;
    }
    if (n <= 0) {
      OutEnded();
      return;
    }
    bool failed = false;
    {
      absl::MutexLock l(&wmu_);
      if (!stopped_) {
        guard_.FromServer(std::string_view(buf, static_cast<size_t>(n)));
        conn_->SetWriteDeadline(absl::Now() + limits_.write_timeout).IgnoreError();
        failed = !conn_->Write(std::string_view(buf, static_cast<size_t>(n))).ok();
      }
    }
    if (failed) {
      conn_->Close().IgnoreError();
      OutEnded();
      return;
    }
    UpdateIdle();
    Want(EPOLLIN);
  }

  // The poller's thread: hands what fired to the pool.
  void OnEvents(uint32_t events) {
    uint32_t fired;
    {
      absl::MutexLock l(&mu_);
      uint32_t got = events;
      if (events & (EPOLLHUP | EPOLLERR)) got |= EPOLLIN | EPOLLOUT;
      fired = want_ & got;
      want_ &= ~fired;
      if (want_ != 0) Poller::Get()->Arm(id_, fd_, want_);
    }
    // On a task of the poller's: one step runs here, a second on another.
    auto self = shared_from_this();
    if ((fired & EPOLLIN) && (fired & EPOLLOUT)) RunPooled([self] { self->OnWritable(); });
    if (fired & EPOLLIN) {
      OnServerReadable();
    } else if (fired & EPOLLOUT) {
      OnWritable();
    }
  }

  void Want(uint32_t events) {
    absl::MutexLock l(&mu_);
    if (finished_) return;
    want_ |= events;
    Poller::Get()->Arm(id_, fd_, want_);
  }

  // The client broke a limit, or the connection was idle too long: GOAWAY
  // when the server's bytes are between frames, grpc++'s side shut, and the
  // connection read and dropped for a while.
  void Stop() {
    h2::Guard::Stop why = guard_.Stopped();
    {
      absl::MutexLock l(&wmu_);
      if (stopped_) return;
      stopped_ = true;
      draining_.store(true);
      if (guard_.ServerBetweenFrames()) {
        conn_->SetWriteDeadline(absl::Now() + absl::Seconds(5)).IgnoreError();
        conn_->Write(h2::GoAwayFrame(guard_.LastStream(), why.code)).IgnoreError();
      }
    }
    if (why.code != h2::kNoError) {
      LimitLog().Print(absl::StrCat("rpc hand-off: closing ", conn_->RemoteAddr(), ": ", why.why));
    }
    ::shutdown(fd_, SHUT_RDWR);
    Linger();
  }

  // Lets the client read what we sent before the connection closes.
  void Linger() {
    draining_.store(true);
    conn_->CloseWrite().IgnoreError();
    conn_->SetReadDeadline(absl::Now() + kLinger).IgnoreError();
  }

  void UpdateIdle() {
    if (limits_.idle_timeout <= absl::ZeroDuration() || limits_.idle_timeout == absl::InfiniteDuration()) return;
    const bool idle = guard_.OpenStreams() == 0;
    absl::MutexLock l(&mu_);
    if (finished_) return;
    if (!idle) {
      idle_since_ = absl::InfiniteFuture();
      if (idle_timer_ != 0 && clock_.Unschedule(idle_timer_)) idle_timer_ = 0;
      return;
    }
    if (idle_since_ == absl::InfiniteFuture()) idle_since_ = clock_.Now();
    if (idle_timer_ == 0) ArmIdleLocked(idle_since_ + limits_.idle_timeout);
  }

  void ArmIdleLocked(absl::Time at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::weak_ptr<Pump> weak = shared_from_this();
    idle_timer_ = clock_.ScheduleAt(at, [weak] {
      if (auto self = weak.lock()) RunPooled([self] { self->OnIdleTimer(); });
    });
  }

  void OnIdleTimer() {
    {
      absl::MutexLock l(&mu_);
      idle_timer_ = 0;
      if (finished_ || idle_since_ == absl::InfiniteFuture()) return;  // streams open: re-armed when they end
      absl::Time due = idle_since_ + limits_.idle_timeout;
      if (clock_.Now() < due) {
        ArmIdleLocked(due);
        return;
      }
    }
    if (guard_.OpenStreams() > 0) return;
    guard_.StopWith(h2::kNoError, "idle");
    Stop();
  }

  // The client's side has ended: the server sees the end of its bytes.
  void InEnded() { Ended(&in_done_, SHUT_WR, false); }
  // The server's side has ended (or the client stopped reading): what the
  // client still sends is read a while and dropped.
  void OutEnded() { Ended(&out_done_, SHUT_RDWR, true); }

  void Ended(bool* done, int how, bool linger) {
    {
      absl::MutexLock l(&mu_);
      if (*done) return;
      *done = true;
    }
    ::shutdown(fd_, how);
    if (linger) Linger();
    MaybeFinish();
  }

  void MaybeFinish() {
    {
      absl::MutexLock l(&mu_);
      if (!in_done_ || !out_done_ || finished_) return;
      finished_ = true;
      if (idle_timer_ != 0) clock_.Unschedule(idle_timer_);
      idle_timer_ = 0;
    }
    conn_->Close().IgnoreError();
    Poller::Get()->Remove(id_, fd_);
  }

  const net::ConnPtr conn_;
  const int fd_;  // our end of the pair; closed by the destructor
  const Limits limits_;
  Clock& clock_;
  h2::Guard guard_;
  const std::function<void()> done_;
  uint64_t id_ = 0;  // the poller's; set by Start

  // The client-to-server direction's own (one step runs at a time).
  std::string pending_;
  bool threaded_ = false;
  std::atomic<bool> draining_{false};
  size_t drained_ = 0;

  absl::Mutex wmu_;  // writes to the connection
  bool stopped_ ABSL_GUARDED_BY(wmu_) = false;

  absl::Mutex mu_;
  uint32_t want_ ABSL_GUARDED_BY(mu_) = 0;
  bool in_done_ ABSL_GUARDED_BY(mu_) = false;
  bool out_done_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  absl::Time idle_since_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  uint64_t idle_timer_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

void RunPooled(std::function<void()> fn) {
  // The runtime's pool, which starts a task while all are busy (a step may
  // wait on a slow client's write); with no task at all, the step runs here.
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  absl::Status st = rt::TaskPool::Shared().Run([shared] { (*shared)(); });
  if (st.ok()) return;
  static LogThrottle throttle(absl::Seconds(10));
  throttle.Print("rpc hand-off: starting a task: " + rt::ErrorText(st));
  (*shared)();
}

absl::Status HandOffWith(grpc::Server* server, net::ConnPtr conn, std::string first, const Limits& limits,
                         std::function<void()> done) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    absl::Status st = absl::InternalError(std::string("socketpair: ") + strerror(errno));
    if (done) done();
    return st;
  }
  auto p = std::make_shared<Pump>(conn, fds[1], limits, std::move(done));
  // grpc++ owns its end from here; bytes written to ours before it polls
  // wait in the pair.
  grpc::AddInsecureChannelFromFd(server, fds[0]);
  if (absl::Status st = p->Start(std::move(first)); !st.ok()) {
    p->Abandon();
    ::shutdown(fds[1], SHUT_RDWR);
    return st;
  }
  return absl::OkStatus();
}

}  // namespace rt::grpcutil::internal
