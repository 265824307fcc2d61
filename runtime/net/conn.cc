// TCP and unix-socket connections, listeners, in-memory pipes and the
// small Conn wrappers.
//
// Sockets are non-blocking; every wait is a ppoll(2) on the socket alone,
// interrupted by a signal to the waiting thread on Close and on a deadline
// change, so a new deadline takes effect on a Read or Write that is already
// blocked; a connection costs one descriptor. Peer-close watches and
// parked sockets are watched by the process's poller (an epoll set per
// core, see Poller).
#include "runtime/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "runtime/backoff.h"
#include "runtime/net/readable_impl.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "runtime/timer_queue.h"

namespace rt::net {
namespace {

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

// The cores this process may run on (its affinity mask), at least 1.
int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The process's one poller. Parked sockets are spread over shards, one per
// core this process may run on, each an epoll set of its own with (as a
// rule) one pooled task waiting on it: a shard's registrations are armed
// and its events taken by that task alone, so the kernel's lock of a set is
// never fought over, and one wait hands over every event that is ready
// (the task then runs their fns one after another, as an event loop does).
// A parked socket is armed one-shot for input, shut-down or error, and
// re-armed when parked again. The peer-close set holds sockets registered
// (edge-triggered) for the peer's shut-down or reset and stays registered;
// it is itself a member of the first shard's set.
//
// A fn may run long (a request being served): while a shard's task runs
// one, the shard's other events would wait. A moment later, if the shard
// still has no task waiting and every task of it has been in its fn since
// (see Rescue), another task is started from the pool for the shard; it
// takes the events the first one had taken but not run yet, and waits on
// the set; before that, a task of another shard that has nothing to do
// takes them (see Steal). A task whose fn returns while another waits for
// its shard goes back to the pool. Registrations carry an identifier, never
// reused, that names their shard, so an event that was already queued for a
// removed socket finds nothing.
class Poller {
 public:
  static Poller* Get() {
    static Poller* p = new Poller;  // lives for the process
    return p;
  }

  // Registers fd for peer-close; 0 when the poller cannot run.
  uint64_t AddPeerClose(int fd, std::shared_ptr<PeerCloseSlot> slot) {
    absl::MutexLock l(&mu_);
    if (!StartLocked()) return 0;
    uint64_t id = NextIdLocked(0);
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (epoll_ctl(peer_ep_, EPOLL_CTL_ADD, fd, &ev) < 0) return 0;
    slots_.emplace(id, std::move(slot));
    return id;
  }
  // Unregisters; call before fd is closed.
  void RemovePeerClose(uint64_t id, int fd) {
    absl::MutexLock l(&mu_);
    epoll_ctl(peer_ep_, EPOLL_CTL_DEL, fd, nullptr);
    slots_.erase(id);
  }

  // Arms fd's one-shot readable registration (made on first use: *id is 0
  // then and set here). False when the poller cannot watch fd.
  bool ArmReadable(int fd, uint64_t* id, const std::shared_ptr<internal::ReadableNotice>& n) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    if (*id != 0) {
      ev.data.u64 = *id;
      // Re-arming looks at the socket at once: bytes already there fire.
      return epoll_ctl(ShardOf(*id).ep, EPOLL_CTL_MOD, fd, &ev) == 0;
    }
    Shard* s;
    uint64_t nid;
    {
      absl::MutexLock l(&mu_);
      if (!StartLocked()) return false;
      s = shards_[next_shard_++ % shards_.size()].get();
      nid = NextIdLocked(s->index);
    }
    ev.data.u64 = nid;
    absl::MutexLock l(&s->mu);
    s->readable.emplace(nid, n);
    if (epoll_ctl(s->ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
      s->readable.erase(nid);
      return false;
    }
    *id = nid;
    return true;
  }
  void RemoveReadable(uint64_t id, int fd) {
    Shard& s = ShardOf(id);
    absl::MutexLock l(&s.mu);
    epoll_ctl(s.ep, EPOLL_CTL_DEL, fd, nullptr);
    s.readable.erase(id);
  }

  // WatchFD, ArmFD, UnwatchFD.
  uint64_t AddFD(int fd, FDEventFunc fn) {
    Shard* s;
    uint64_t id;
    {
      absl::MutexLock l(&mu_);
      if (!StartLocked()) return 0;
      s = shards_[next_shard_++ % shards_.size()].get();
      id = NextIdLocked(s->index);
    }
    epoll_event ev{};
    ev.events = EPOLLONESHOT;  // nothing asked for yet
    ev.data.u64 = id;
    absl::MutexLock l(&s->mu);
    if (epoll_ctl(s->ep, EPOLL_CTL_ADD, fd, &ev) < 0) return 0;
    s->fds.emplace(id, std::make_shared<FDEventFunc>(std::move(fn)));
    return id;
  }
  void ArmFD(uint64_t id, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = id;
    epoll_ctl(ShardOf(id).ep, EPOLL_CTL_MOD, fd, &ev);
  }
  void RemoveFD(uint64_t id, int fd) {
    std::shared_ptr<FDEventFunc> fn;  // destroyed after the lock is released
    Shard& s = ShardOf(id);
    absl::MutexLock l(&s.mu);
    epoll_ctl(s.ep, EPOLL_CTL_DEL, fd, nullptr);
    auto it = s.fds.find(id);
    if (it == s.fds.end()) return;
    fn = std::move(it->second);
    s.fds.erase(it);
  }

 private:
  static constexpr uint64_t kPeerSet = 0;  // the key of the peer-close set in the first shard's
  static constexpr uint64_t kWake = 1;  // the key of a shard's wake-up descriptor in its set
  static constexpr int kShardBits = 6;
  static constexpr int kMaxShards = 1 << kShardBits;
  // Events one wait takes: all that are ready, as a rule.
  static constexpr int kBatch = 64;

  // A running task of a shard's: when the fn it runs began
  // (absl::GetCurrentTimeNanos), 0 while it runs none.
  struct LoopSlot {
    std::atomic<int64_t> since{0};
  };
  struct Shard {
    int index = 0;
    int ep = -1;  // set once, under the poller's mu_, before any registration
    int wake = -1;  // an eventfd in ep: queued work for a task that waits (see Take)
    std::atomic<bool> live{false};  // ep and the first task are there
    std::atomic<int> waiting{0};  // tasks in epoll_wait on ep
    std::atomic<int> starting{0};  // tasks started for it that have not come yet
    absl::Mutex mu;
    absl::flat_hash_map<uint64_t, std::shared_ptr<internal::ReadableNotice>> readable ABSL_GUARDED_BY(mu);
    absl::flat_hash_map<uint64_t, std::shared_ptr<FDEventFunc>> fds ABSL_GUARDED_BY(mu);  // see WatchFD
    // Sockets whose event a wait took and whose fn has not run yet.
    absl::Mutex qmu;
    std::deque<std::shared_ptr<internal::ReadableNotice>> queue ABSL_GUARDED_BY(qmu);
    std::atomic<int> queued{0};
    std::atomic<int64_t> last_begin{0};  // when a task of its began a fn (absl::GetCurrentTimeNanos)
    absl::Mutex loops_mu;
    absl::flat_hash_set<const LoopSlot*> loops ABSL_GUARDED_BY(loops_mu);
  };

  Poller() {
    const int n = std::clamp(UsableCPUs(), 1, kMaxShards);
    for (int i = 0; i < n; ++i) {
      shards_.push_back(std::make_unique<Shard>());
      shards_.back()->index = i;
    }
  }

  Shard& ShardOf(uint64_t id) { return *shards_[id & (kMaxShards - 1)]; }
  uint64_t NextIdLocked(int shard) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return (++last_id_ << kShardBits) | static_cast<uint64_t>(shard);
  }

  // Every shard's set and first task, on the first registration: the
  // process's tasks for its parked sockets are there from then on.
  bool StartLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (started_) return ok_;
    started_ = true;
    peer_ep_ = epoll_create1(EPOLL_CLOEXEC);
    ok_ = peer_ep_ >= 0;
    for (auto& s : shards_) {
      if (ok_) ok_ = StartShardLocked(s.get());
    }
    return ok_;
  }
  bool StartShardLocked(Shard* s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    s->ep = epoll_create1(EPOLL_CLOEXEC);
    s->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool ok = s->ep >= 0 && s->wake >= 0;
    if (ok) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.u64 = kWake;
      ok = epoll_ctl(s->ep, EPOLL_CTL_ADD, s->wake, &ev) == 0;
    }
    if (ok && s->index == 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kPeerSet;
      ok = epoll_ctl(s->ep, EPOLL_CTL_ADD, peer_ep_, &ev) == 0;
    }
    if (ok) ok = rt::Spawn([this, s] { Loop(s); }).ok();
    if (!ok) {
      if (s->ep >= 0) ::close(s->ep);
      if (s->wake >= 0) ::close(s->wake);
      s->ep = s->wake = -1;
    }
    if (ok) s->live.store(true, std::memory_order_release);
    return ok;
  }

  std::shared_ptr<internal::ReadableNotice> Pop(Shard* s) {
    if (s->queued.load(std::memory_order_acquire) == 0) return nullptr;
    absl::MutexLock l(&s->qmu);
    if (s->queue.empty()) return nullptr;
    std::shared_ptr<internal::ReadableNotice> n = std::move(s->queue.front());
    s->queue.pop_front();
    s->queued.fetch_sub(1, std::memory_order_release);
    return n;
  }

  // What a task needs to take events: room for them, kept across waits.
  struct Taker {
    epoll_event evs[kBatch];
    epoll_event peer_evs[256];
    std::vector<std::shared_ptr<PeerCloseSlot>> fire;
    std::vector<std::shared_ptr<internal::ReadableNotice>> ready;
    std::vector<std::pair<std::shared_ptr<FDEventFunc>, uint32_t>> fd_events;
    LoopSlot slot;
  };

  // Handles the n events a wait on o's set gave: fires peer-close watches,
  // runs fd events here, and returns the first parked socket's notice, the
  // others queued on o (nullptr when there is none).
  std::shared_ptr<internal::ReadableNotice> Take(Shard* o, Taker& t, int n) {
    {
      // Shared: another task may look up its events beside this one.
      absl::ReaderMutexLock l(&o->mu);
      for (int i = 0; i < n; ++i) {
        const uint64_t key = t.evs[i].data.u64;  // (epoll_event is packed: no reference into it)
        if (key == kWake) {
          uint64_t count;
          ssize_t r = ::read(o->wake, &count, sizeof count);
          (void)r;
          continue;
        }
        if (key == kPeerSet) {
          int np = epoll_wait(peer_ep_, t.peer_evs, 256, 0);
          absl::ReaderMutexLock pl(&mu_);
          for (int j = 0; j < np; ++j) {
            auto it = slots_.find(t.peer_evs[j].data.u64);
            if (it != slots_.end()) t.fire.push_back(it->second);
          }
          continue;
        }
        auto it = o->readable.find(key);
        if (it != o->readable.end()) {
          t.ready.push_back(it->second);
          continue;
        }
        auto fd_it = o->fds.find(key);
        const uint32_t events = t.evs[i].events;
        if (fd_it != o->fds.end()) t.fd_events.emplace_back(fd_it->second, events);
      }
    }
    for (auto& f : t.fire) f->Fire();
    t.fire.clear();
    if (!t.fd_events.empty()) {
      KeepOneWaiting(o);
      t.slot.since.store(absl::GetCurrentTimeNanos(), std::memory_order_relaxed);
      for (auto& [fn, events] : t.fd_events) (*fn)(events);
      t.slot.since.store(0, std::memory_order_relaxed);
      t.fd_events.clear();
    }
    if (t.ready.empty()) return nullptr;
    std::shared_ptr<internal::ReadableNotice> first = std::move(t.ready.front());
    if (t.ready.size() > 1) {
      {
        absl::MutexLock l(&o->qmu);
        for (size_t i = 1; i < t.ready.size(); ++i) o->queue.push_back(std::move(t.ready[i]));
        o->queued.fetch_add(static_cast<int>(t.ready.size()) - 1, std::memory_order_seq_cst);
      }
      // A task of o's that waits (one started beside a held-up task, or
      // o's own when this one steals) takes the queue now; it checks the
      // queue after counting itself as waiting, so one of the two sees the
      // other.
      if (o->waiting.load(std::memory_order_seq_cst) > 0) SignalFd(o->wake);
    }
    t.ready.clear();
    return first;
  }

  // Work of another shard whose tasks are held up in fns, for a task that
  // has none of its own, so that sockets do not wait behind a long fn while
  // other tasks have nothing to do: a shard that has begun no fn for
  // kHeldUp and has no task waiting gives what its waits took and it has
  // not run yet, else what its set has ready. (A shard that is merely busy
  // keeps its own: taking from it would move its sockets' work between
  // cores and have two tasks arm them on its set.)
  std::shared_ptr<internal::ReadableNotice> Steal(Shard* s, Taker& t) {
    const size_t n = shards_.size();
    int64_t before = 0;  // read only when some shard has no task waiting
    for (size_t i = 1; i < n; ++i) {
      Shard* o = shards_[(s->index + i) % n].get();
      if (!o->live.load(std::memory_order_acquire) || o->waiting.load(std::memory_order_relaxed) > 0) continue;
      if (before == 0) before = absl::GetCurrentTimeNanos() - absl::ToInt64Nanoseconds(kHeldUp);
      if (o->last_begin.load(std::memory_order_relaxed) > before) continue;
      if (auto got = Pop(o)) return got;
      int ready = epoll_wait(o->ep, t.evs, kBatch, 0);
      if (ready <= 0) continue;
      if (auto mine = Take(o, t, ready)) return mine;
    }
    return nullptr;
  }

  // Runs the fns of s's sockets as their events come (and others', see
  // Steal); returns when another task waits for s and nothing taken is left
  // to run (or the pool could take no other waiter).
  void Loop(Shard* s, bool rescued = false) {
    auto t = std::make_unique<Taker>();
    {
      absl::MutexLock l(&s->loops_mu);
      s->loops.insert(&t->slot);
    }
    if (rescued) s->starting.fetch_sub(1, std::memory_order_acq_rel);
    absl::Cleanup gone = [s, &t] {
      absl::MutexLock l(&s->loops_mu);
      s->loops.erase(&t->slot);
    };
    for (;;) {
      std::shared_ptr<internal::ReadableNotice> mine = Pop(s);
      if (mine == nullptr) mine = Steal(s, *t);
      if (mine == nullptr) {
        s->waiting.fetch_add(1, std::memory_order_seq_cst);
        if (s->queued.load(std::memory_order_seq_cst) > 0) {
          s->waiting.fetch_sub(1, std::memory_order_acq_rel);
          continue;
        }
        int n = epoll_wait(s->ep, t->evs, kBatch, -1);
        s->waiting.fetch_sub(1, std::memory_order_acq_rel);
        if (n <= 0) continue;  // EINTR: wait again
        mine = Take(s, *t, n);
        if (mine == nullptr) continue;
      }
      KeepOneWaiting(s);
      const int64_t now = absl::GetCurrentTimeNanos();
      t->slot.since.store(now, std::memory_order_relaxed);
      s->last_begin.store(now, std::memory_order_relaxed);
      running_for_ = s;
      mine->RunHere();
      running_for_ = nullptr;
      mine = nullptr;
      t->slot.since.store(0, std::memory_order_relaxed);
      if (s->waiting.load(std::memory_order_relaxed) > 0 && s->queued.load(std::memory_order_acquire) == 0) return;
    }
  }

  // s has no task waiting while this one runs a fn. Most fns return at
  // once (a request answered, the connection parked again) and their task
  // comes back to wait: starting a waiter every time would wake a thread
  // per request. A moment later Rescue looks at every shard. Never queued:
  // a waiter that waits for a free task could wait for ever.
  void KeepOneWaiting(Shard* s) {
    if (s->waiting.load(std::memory_order_relaxed) > 0) return;
    if (rescue_due_.load(std::memory_order_relaxed)) return;
    if (rescue_due_.exchange(true, std::memory_order_acq_rel)) return;
    rt::internal::ScheduleAt(absl::Now() + kRescueAfter, [this] { Rescue(); });
  }

  // See WillWait: the fn this task runs for its shard is about to wait.
 public:
  static void WillWait() {
    Shard* s = running_for_;
    if (s == nullptr) return;
    running_for_ = nullptr;  // once per fn
    if (s->waiting.load(std::memory_order_acquire) > 0 || s->starting.load(std::memory_order_acquire) > 0) return;
    s->starting.fetch_add(1, std::memory_order_acq_rel);
    Poller* p = Get();
    if (!rt::TaskPool::Shared().TryRun([p, s] { p->Loop(s, /*rescued=*/true); }).ok()) {
      s->starting.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

 private:
  // Tasks (of every shard) running a fn begun within kRecent.
  int Working() {
    const int64_t recent = absl::GetCurrentTimeNanos() - absl::ToInt64Nanoseconds(kRecent);
    int n = 0;
    for (auto& s : shards_) {
      absl::MutexLock l(&s->loops_mu);
      for (const LoopSlot* slot : s->loops) {
        const int64_t since = slot->since.load(std::memory_order_relaxed);
        if (since != 0 && since > recent) ++n;
      }
    }
    return n;
  }
  // Whether every task of s has been in its fn for kRescueAfter at least
  // (none came back for the shard's events meanwhile).
  bool Stuck(Shard* s) {
    if (s->starting.load(std::memory_order_acquire) > 0) return false;  // help is on its way
    const int64_t before = absl::GetCurrentTimeNanos() - absl::ToInt64Nanoseconds(kRescueAfter);
    absl::MutexLock l(&s->loops_mu);
    for (const LoopSlot* slot : s->loops) {
      const int64_t since = slot->since.load(std::memory_order_relaxed);
      if (since == 0 || since > before) return false;
    }
    return true;
  }
  // Starts a task for each shard that has none waiting and whose tasks are
  // all held up in fns; looks again a moment later while some shard has
  // none waiting.
  //
  // Busy is not stuck: while as many tasks as the process has cores run fns
  // begun within kRecent, they are at work on those cores (a server
  // answering short requests as fast as it can), and one task more would
  // only take turns with them, each turn a request's delay; the check comes
  // again a moment later. Tasks whose fns run longer (a long poll, a
  // stream) leave their cores to others and do not count.
  void Rescue() {
    rescue_due_.store(false, std::memory_order_release);
    bool again = false;
    absl::Duration after = kRescueAfter;
    int working = -1;
    for (auto& sp : shards_) {
      Shard* s = sp.get();
      if (!s->live.load(std::memory_order_acquire) || s->waiting.load(std::memory_order_acquire) > 0) continue;
      again = true;
      if (!Stuck(s)) continue;
      if (working < 0) working = Working();
      if (working >= static_cast<int>(shards_.size())) continue;
      s->starting.fetch_add(1, std::memory_order_acq_rel);
      if (!rt::TaskPool::Shared().TryRun([this, s] { Loop(s, /*rescued=*/true); }).ok()) {
        s->starting.fetch_sub(1, std::memory_order_acq_rel);
        after = 10 * kRescueAfter;
      }
    }
    if (!again) return;
    if (rescue_due_.exchange(true, std::memory_order_acq_rel)) return;
    rt::internal::ScheduleAt(absl::Now() + after, [this] { Rescue(); });
  }

  static constexpr absl::Duration kRescueAfter = absl::Milliseconds(1);
  // A shard that has begun no fn for this long, with no task waiting, is
  // held up: tasks with nothing to do take what its set has ready.
  static constexpr absl::Duration kHeldUp = absl::Microseconds(500);
  // A fn begun this long ago is taken to wait rather than work (a short
  // one may be kept from its core for a few milliseconds by the scheduler).
  static constexpr absl::Duration kRecent = absl::Milliseconds(10);
  std::atomic<bool> rescue_due_{false};  // a Rescue is scheduled
  // The shard whose fn this thread runs (null between fns and once the fn
  // said it waits).
  static thread_local Shard* running_for_;

  std::vector<std::unique_ptr<Shard>> shards_;  // made in the constructor
  absl::Mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool ok_ ABSL_GUARDED_BY(mu_) = false;
  int peer_ep_ = -1;  // set once, under mu_, before any registration
  uint64_t last_id_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t next_shard_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<uint64_t, std::shared_ptr<PeerCloseSlot>> slots_ ABSL_GUARDED_BY(mu_);
};

thread_local Poller::Shard* Poller::running_for_ = nullptr;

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
    bool ok = Poller::Get()->ArmReadable(fd_, &readable_id_, n);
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
        uint64_t id = Poller::Get()->AddPeerClose(fd_, slot);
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
      Poller::Get()->RemoveReadable(readable_id_, fd_);
      readable_id_ = 0;
    }
    if (watch_id_ != 0) {
      Poller::Get()->RemovePeerClose(watch_id_, fd_);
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

absl::StatusOr<std::shared_ptr<SocketConn>> WrapFD(int fd, bool tcp, absl::Duration keep_alive) {
  if (tcp) TuneTCP(fd, keep_alive);
  return std::make_shared<SocketConn>(fd, LocalName(fd), PeerName(fd));
}

// A port as given in an address: empty (any), a number from 0 to 65535,
// or a service name for the resolver.
absl::Status CheckPort(const std::string& port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return absl::OkStatus();
  if (port.size() > 5 || std::stoi(port) > 65535) return absl::InvalidArgumentError("invalid port " + port);
  return absl::OkStatus();
}

int FamilyFor(const std::string& network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

bool IsTCP(const std::string& network) { return network == "tcp" || network == "tcp4" || network == "tcp6"; }

// Resolves host:port. Name look-ups run on a helper thread so that the
// context can end the wait (getaddrinfo itself cannot be interrupted).
absl::StatusOr<std::vector<sockaddr_storage>> Resolve(const Context& ctx, const std::string& network,
                                                      const std::string& host, const std::string& port,
                                                      bool passive, std::vector<socklen_t>* lens) {
  addrinfo hints{};
  hints.ai_family = FamilyFor(network);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos) {
    hints.ai_flags &= ~AI_NUMERICSERV;
  }
  struct Result {
    absl::Mutex mu;
    bool done = false;
    int rc = 0;
    addrinfo* res = nullptr;
    bool abandoned = false;
    bool ended = false;
  };
  auto result = std::make_shared<Result>();
  const char* hostp = host.empty() ? nullptr : host.c_str();
  std::string host_copy = host, port_copy = port.empty() ? "0" : port;

  // Numeric addresses resolve at once without a helper thread.
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hostp, port_copy.c_str(), &numeric, &res);
  if (rc != 0 && hostp != nullptr) {
    absl::Status started = rt::Spawn([result, hints, host_copy, port_copy] {
      addrinfo* r = nullptr;
      int code = getaddrinfo(host_copy.c_str(), port_copy.c_str(), &hints, &r);
      absl::MutexLock l(&result->mu);
      result->done = true;
      result->rc = code;
      result->res = r;
      if (result->abandoned && r) freeaddrinfo(r), result->res = nullptr;
    });
    if (!started.ok()) return Prefix("lookup " + host, started);
    bool abandoned = false;
    {
      Registration reg = ctx.OnDone([result] {
        absl::MutexLock l(&result->mu);
        result->ended = true;
      });
      absl::MutexLock l(&result->mu);
      auto cond = [&]() ABSL_SHARED_LOCKS_REQUIRED(result->mu) { return result->done || result->ended; };
      result->mu.Await(absl::Condition(&cond));
      if (!result->done) {
        result->abandoned = true;
        abandoned = true;
      } else {
        rc = result->rc;
        res = result->res;
        result->res = nullptr;
      }
    }
    if (abandoned) return Prefix("lookup " + host, ctx.Err());
  }
  if (rc != 0) {
    return absl::NotFoundError(absl::StrCat("lookup ", host, ": ", gai_strerror(rc)));
  }
  std::vector<sockaddr_storage> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    sockaddr_storage ss{};
    memcpy(&ss, a->ai_addr, a->ai_addrlen);
    out.push_back(ss);
    lens->push_back(a->ai_addrlen);
  }
  freeaddrinfo(res);
  if (out.empty()) return absl::NotFoundError("lookup " + host + ": no addresses");
  return out;
}

// Connects one address, waiting for ctx.
absl::StatusOr<int> ConnectOne(const Context& ctx, const sockaddr_storage& ss, socklen_t len) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoStatus("socket", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    int err = errno;
    ::close(fd);
    return ErrnoStatus("connect", err);
  }
  int cancel_ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (cancel_ev < 0) {
    int err = errno;
    ::close(fd);
    return ErrnoStatus("eventfd", err);
  }
  absl::Status st;
  {
    Registration reg = ctx.OnDone([cancel_ev] { SignalFd(cancel_ev); });
    for (;;) {
      int timeout = -1;
      // Remaining() is by the deadline's own clock, which may be a test's.
      if (ctx.Deadline()) timeout = PollTimeout(absl::Now() + ctx.Remaining());
      pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_ev, POLLIN, 0}};
      int r = ::poll(p, 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        st = ErrnoStatus("poll", errno);
        break;
      }
      if (p[1].revents || ctx.Done()) {
        st = ctx.Err().ok() ? absl::CancelledError("context canceled") : ctx.Err();
        break;
      }
      if (r == 0) {
        st = absl::DeadlineExceededError("i/o timeout");
        break;
      }
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0) st = ErrnoStatus("connect", err);
      break;
    }
  }
  ::close(cancel_ev);
  if (!st.ok()) {
    ::close(fd);
    return st;
  }
  return fd;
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

// ---- in-memory pipes ----

// One direction of a pipe: bytes written by one end, read by the other.
struct PipeDir {
  static constexpr size_t kCap = 256 << 10;
  absl::Mutex mu;
  std::deque<char> buf ABSL_GUARDED_BY(mu);
  bool writer_closed ABSL_GUARDED_BY(mu) = false;  // writing end closed or shut down: EOF after drain
  bool reader_closed ABSL_GUARDED_BY(mu) = false;  // reading end closed: writes fail
  absl::Time read_deadline ABSL_GUARDED_BY(mu) = absl::InfiniteFuture();
  absl::Time write_deadline ABSL_GUARDED_BY(mu) = absl::InfiniteFuture();
  uint64_t rgen ABSL_GUARDED_BY(mu) = 0, wgen ABSL_GUARDED_BY(mu) = 0;  // bumped on deadline change
  PeerCloseSlot writer_gone;  // fired when the writing end closes
};

class PipeConn : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeDir> rx, std::shared_ptr<PipeDir> tx, std::string local, std::string remote)
      : rx_(std::move(rx)), tx_(std::move(tx)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~PipeConn() override { Close().IgnoreError(); }

  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    absl::MutexLock l(&rx_->mu);
    for (;;) {
      if (rx_->reader_closed) return ClosedError();
      if (!rx_->buf.empty()) {
        size_t k = std::min(n, rx_->buf.size());
        std::copy(rx_->buf.begin(), rx_->buf.begin() + k, buf);
        rx_->buf.erase(rx_->buf.begin(), rx_->buf.begin() + k);
        return k;
      }
      if (rx_->writer_closed) return 0;
      absl::Time dl = rx_->read_deadline;
      if (absl::Now() >= dl) return TimeoutError();
      uint64_t gen = rx_->rgen;
      auto cond = [&]() ABSL_SHARED_LOCKS_REQUIRED(rx_->mu) {
        return rx_->reader_closed || !rx_->buf.empty() || rx_->writer_closed || rx_->rgen != gen;
      };
      rx_->mu.AwaitWithDeadline(absl::Condition(&cond), dl);
    }
  }

  absl::Status Write(std::string_view data) override {
    absl::MutexLock l(&tx_->mu);
    size_t off = 0;
    while (off < data.size()) {
      if (tx_->writer_closed) return ClosedError();
      if (tx_->reader_closed) return absl::FailedPreconditionError("io: read/write on closed pipe");
      absl::Time dl = tx_->write_deadline;
      if (absl::Now() >= dl) return TimeoutError();
      if (tx_->buf.size() < PipeDir::kCap) {
        size_t k = std::min(data.size() - off, PipeDir::kCap - tx_->buf.size());
        tx_->buf.insert(tx_->buf.end(), data.data() + off, data.data() + off + k);
        off += k;
        continue;
      }
      uint64_t gen = tx_->wgen;
      auto cond = [&]() ABSL_SHARED_LOCKS_REQUIRED(tx_->mu) {
        return tx_->writer_closed || tx_->reader_closed || tx_->buf.size() < PipeDir::kCap || tx_->wgen != gen;
      };
      tx_->mu.AwaitWithDeadline(absl::Condition(&cond), dl);
    }
    return absl::OkStatus();
  }

  absl::Status Close() override {
    bool was;
    {
      absl::MutexLock l(&rx_->mu);
      was = rx_->reader_closed;
      rx_->reader_closed = true;
      rx_->buf.clear();
    }
    {
      absl::MutexLock l(&tx_->mu);
      tx_->writer_closed = true;
    }
    tx_->writer_gone.Fire();
    return was ? ClosedError() : absl::OkStatus();
  }
  absl::Status CloseWrite() override {
    {
      absl::MutexLock l(&tx_->mu);
      tx_->writer_closed = true;
    }
    tx_->writer_gone.Fire();
    return absl::OkStatus();
  }
  bool WatchPeerClose(std::function<void()> fn) override {
    rx_->writer_gone.Arm(std::move(fn));
    return true;
  }
  void StopWatchPeerClose() override { rx_->writer_gone.Disarm(); }
  absl::Status SetReadDeadline(absl::Time t) override {
    absl::MutexLock l(&rx_->mu);
    rx_->read_deadline = t;
    ++rx_->rgen;
    return absl::OkStatus();
  }
  absl::Status SetWriteDeadline(absl::Time t) override {
    absl::MutexLock l(&tx_->mu);
    tx_->write_deadline = t;
    ++tx_->wgen;
    return absl::OkStatus();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<PipeDir> rx_, tx_;
  std::string local_, remote_;
};

class PrefixConn : public Conn {
 public:
  PrefixConn(ConnPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    {
      absl::MutexLock l(&mu_);
      if (pos_ < prefix_.size()) {
        size_t k = std::min(n, prefix_.size() - pos_);
        memcpy(buf, prefix_.data() + pos_, k);
        pos_ += k;
        if (pos_ == prefix_.size()) {
          prefix_.clear();
          prefix_.shrink_to_fit();
          pos_ = 0;
        }
        return k;
      }
    }
    return inner_->Read(buf, n);
  }
  absl::Status Write(std::string_view d) override { return inner_->Write(d); }
  absl::Status Close() override { return inner_->Close(); }
  absl::Status CloseWrite() override { return inner_->CloseWrite(); }
  absl::Status SetReadDeadline(absl::Time t) override { return inner_->SetReadDeadline(t); }
  absl::Status SetWriteDeadline(absl::Time t) override { return inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool WatchPeerClose(std::function<void()> fn) override { return inner_->WatchPeerClose(std::move(fn)); }
  void StopWatchPeerClose() override { inner_->StopWatchPeerClose(); }
  // Prefix bytes still to read fire at once; then the inner Conn's notice.
  bool NotifyReadable(std::function<void()> fn) override {
    std::shared_ptr<internal::ReadableNotice> n;
    bool prefix_left;
    {
      absl::MutexLock l(&mu_);
      prefix_left = pos_ < prefix_.size();
      if (prefix_left && !notice_) {
        std::weak_ptr<Conn> inner = inner_;
        notice_ = std::make_shared<internal::ReadableNotice>([inner] {
          if (auto c = inner.lock()) c->Close().IgnoreError();
        });
      }
      n = notice_;
    }
    // (fn may run before this returns, and reads under mu_.)
    if (!prefix_left) return inner_->NotifyReadable(std::move(fn));
    (void)n->Arm(std::move(fn));
    n->Fire();
    return true;
  }
  bool CancelReadable() override {
    std::shared_ptr<internal::ReadableNotice> n;
    {
      absl::MutexLock l(&mu_);
      n = notice_;
    }
    bool took = n && n->Cancel();
    return inner_->CancelReadable() || took;
  }

 private:
  ConnPtr inner_;
  absl::Mutex mu_;
  std::string prefix_ ABSL_GUARDED_BY(mu_);
  size_t pos_ ABSL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<internal::ReadableNotice> notice_ ABSL_GUARDED_BY(mu_);  // for the prefix
};

}  // namespace

absl::Status SplitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  auto bad = [&](const char* why) {
    return absl::InvalidArgumentError(absl::StrCat("address ", hostport, ": ", why));
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return bad("missing ']' in address");
    if (end + 1 != colon) return bad(end + 1 == hostport.size() ? "missing port in address" : "unexpected ']' in address");
    h = hostport.substr(1, end - 1);
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string::npos) return bad("too many colons in address");
    if (h.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  }
  std::string p = hostport.substr(colon + 1);
  if (p.find_first_of("[]") != std::string::npos) return bad("unexpected ']' in address");
  *host = h;
  *port = p;
  return absl::OkStatus();
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return absl::StrCat("[", host, "]:", port);
  return absl::StrCat(host, ":", port);
}

absl::StatusOr<ConnPtr> Dial(const Context& parent, const std::string& network, const std::string& addr,
                             const DialOptions& opts) {
  std::string what = absl::StrCat("dial ", network, " ", addr);
  Context ctx = parent;
  CancelFunc cancel;
  if (opts.timeout > absl::ZeroDuration()) std::tie(ctx, cancel) = WithTimeout(parent, opts.timeout);
  struct CancelAtEnd {
    CancelFunc& f;
    ~CancelAtEnd() {
      if (f) f();
    }
  } cancel_at_end{cancel};
  if (ctx.Done()) return Prefix(what, ctx.Err());
  if (network == "unix") {
    sockaddr_storage ss{};
    auto* sun = reinterpret_cast<sockaddr_un*>(&ss);
    if (addr.size() >= sizeof sun->sun_path) return absl::InvalidArgumentError(what + ": path too long");
    sun->sun_family = AF_UNIX;
    memcpy(sun->sun_path, addr.data(), addr.size());
    auto fd = ConnectOne(ctx, ss, offsetof(sockaddr_un, sun_path) + addr.size() + 1);
    if (!fd.ok()) return Prefix(what, fd.status());
    auto c = WrapFD(*fd, false, opts.keep_alive);
    if (!c.ok()) return Prefix(what, c.status());
    return ConnPtr(*std::move(c));
  }
  if (!IsTCP(network)) return absl::InvalidArgumentError(what + ": unknown network");
  std::string host, port;
  if (auto s = SplitHostPort(addr, &host, &port); !s.ok()) return Prefix("dial " + network, s);
  if (auto s = CheckPort(port); !s.ok()) return Prefix(what, s);
  if (host.empty()) host = "127.0.0.1";
  std::vector<socklen_t> lens;
  auto addrs = Resolve(ctx, network, host, port, false, &lens);
  if (!addrs.ok()) return Prefix(what, addrs.status());
  absl::Status last;
  for (size_t i = 0; i < addrs->size(); ++i) {
    auto fd = ConnectOne(ctx, (*addrs)[i], lens[i]);
    if (fd.ok()) {
      auto c = WrapFD(*fd, true, opts.keep_alive);
      if (!c.ok()) return Prefix(what, c.status());
      return ConnPtr(*std::move(c));
    }
    last = fd.status();
    if (ctx.Done()) break;
  }
  return Prefix(what, last);
}

absl::StatusOr<ConnPtr> Dial(const Context& ctx, const std::string& network, const std::string& addr) {
  return Dial(ctx, network, addr, DialOptions{});
}

absl::StatusOr<std::unique_ptr<Listener>> Listen(const std::string& network, const std::string& addr) {
  return Listen(network, addr, ListenOptions{});
}

absl::StatusOr<std::unique_ptr<Listener>> Listen(const std::string& network, const std::string& addr,
                                                 const ListenOptions& opts) {
  std::string what = absl::StrCat("listen ", network, " ", addr);
  if (network == "unix") {
    sockaddr_un sun{};
    if (addr.empty() || addr.size() >= sizeof sun.sun_path) return absl::InvalidArgumentError(what + ": bad path");
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, addr.data(), addr.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Prefix(what, ErrnoStatus("socket", errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) < 0 || ::listen(fd, SOMAXCONN) < 0) {
      int err = errno;
      ::close(fd);
      return Prefix(what, ErrnoStatus("bind", err));
    }
    return std::unique_ptr<Listener>(new SocketListener(fd, false, addr, opts.keep_alive));
  }
  if (!IsTCP(network)) return absl::InvalidArgumentError(what + ": unknown network");
  std::string host, port;
  RT_RETURN_IF_ERROR(Prefix(what, SplitHostPort(addr, &host, &port)));
  RT_RETURN_IF_ERROR(Prefix(what, CheckPort(port)));
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  if (host.empty()) {
    // All addresses: dual-stack where the network allows it.
    sockaddr_storage ss{};
    if (network != "tcp4") {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_addr = in6addr_any;
      addrs.push_back(ss);
      lens.push_back(sizeof(sockaddr_in6));
    }
    if (network != "tcp6") {
      sockaddr_storage s4s{};
      auto* s4 = reinterpret_cast<sockaddr_in*>(&s4s);
      s4->sin_family = AF_INET;
      s4->sin_addr.s_addr = htonl(INADDR_ANY);
      addrs.push_back(s4s);
      lens.push_back(sizeof(sockaddr_in));
    }
    if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos) {
      return absl::InvalidArgumentError(what + ": bad port");
    }
    int p = port.empty() ? 0 : std::stoi(port);
    for (auto& ss2 : addrs) {
      if (ss2.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss2)->sin6_port = htons(p);
      else reinterpret_cast<sockaddr_in*>(&ss2)->sin_port = htons(p);
    }
  } else {
    auto r = Resolve(Context(), network, host, port, true, &lens);
    if (!r.ok()) return Prefix(what, r.status());
    addrs = *std::move(r);
  }
  absl::Status last = absl::UnknownError("no address");
  for (size_t i = 0; i < addrs.size(); ++i) {
    int fd = ::socket(addrs[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = ErrnoStatus("socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (addrs[i].ss_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addrs[i]), lens[i]) < 0) {
      last = ErrnoStatus("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) < 0) {
      last = ErrnoStatus("listen", errno);
      ::close(fd);
      continue;
    }
    return std::unique_ptr<Listener>(new SocketListener(fd, true, "", opts.keep_alive));
  }
  return Prefix(what, last);
}

absl::StatusOr<std::unique_ptr<Listener>> FileListener(int fd, const ListenOptions& opts) {
  int type = 0, listening = 0, family = 0;
  socklen_t n = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) < 0) return ErrnoStatus("listener from descriptor", errno);
  n = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) < 0) {
    return ErrnoStatus("listener from descriptor", errno);
  }
  n = sizeof family;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &n) < 0) return ErrnoStatus("listener from descriptor", errno);
  if (type != SOCK_STREAM || !listening) {
    return absl::InvalidArgumentError(absl::StrCat("listener from descriptor ", fd, ": not a listening stream socket"));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    return ErrnoStatus("listener from descriptor", errno);
  }
  return std::unique_ptr<Listener>(new SocketListener(fd, family != AF_UNIX, "", opts.keep_alive));
}

// ---- ChanListener ----

struct ChanListener::State {
  static constexpr size_t kCap = 64;
  absl::Mutex mu;
  std::deque<ConnPtr> q ABSL_GUARDED_BY(mu);
  bool closed ABSL_GUARDED_BY(mu) = false;
};

ChanListener::ChanListener(std::string addr) : s_(std::make_shared<State>()), addr_(std::move(addr)) {}

ChanListener::~ChanListener() { Close().IgnoreError(); }

absl::Status ChanListener::Push(ConnPtr c) {
  {
    absl::MutexLock l(&s_->mu);
    auto room = [this]() ABSL_SHARED_LOCKS_REQUIRED(s_->mu) { return s_->closed || s_->q.size() < State::kCap; };
    s_->mu.Await(absl::Condition(&room));
    if (!s_->closed) {
      s_->q.push_back(std::move(c));
      return absl::OkStatus();
    }
  }
  if (c) c->Close().IgnoreError();
  return ClosedError();
}

absl::StatusOr<ConnPtr> ChanListener::Accept() {
  absl::MutexLock l(&s_->mu);
  auto ready = [this]() ABSL_SHARED_LOCKS_REQUIRED(s_->mu) { return s_->closed || !s_->q.empty(); };
  s_->mu.Await(absl::Condition(&ready));
  if (s_->closed) return ClosedError();
  ConnPtr c = std::move(s_->q.front());
  s_->q.pop_front();
  return c;
}

absl::Status ChanListener::Close() {
  std::deque<ConnPtr> left;
  {
    absl::MutexLock l(&s_->mu);
    if (s_->closed) return ClosedError();
    s_->closed = true;
    left.swap(s_->q);
  }
  for (auto& c : left) {
    if (c) c->Close().IgnoreError();
  }
  return absl::OkStatus();
}

uint64_t WatchFD(int fd, FDEventFunc fn) { return Poller::Get()->AddFD(fd, std::move(fn)); }
void ArmFD(uint64_t id, int fd, uint32_t events) { Poller::Get()->ArmFD(id, fd, events); }
void UnwatchFD(uint64_t id, int fd) { Poller::Get()->RemoveFD(id, fd); }

void WillWait() { Poller::WillWait(); }

int SocketFD(const Conn& c) {
  auto* s = dynamic_cast<const SocketConn*>(&c);
  return s ? s->fd() : -1;
}

ConnPtr WithPrefix(ConnPtr inner, std::string prefix) {
  if (prefix.empty()) return inner;
  return std::make_shared<PrefixConn>(std::move(inner), std::move(prefix));
}

std::pair<ConnPtr, ConnPtr> PipeConns() {
  auto a2b = std::make_shared<PipeDir>();
  auto b2a = std::make_shared<PipeDir>();
  ConnPtr a = std::make_shared<PipeConn>(b2a, a2b, "pipe", "pipe");
  ConnPtr b = std::make_shared<PipeConn>(a2b, b2a, "pipe", "pipe");
  return {a, b};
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

namespace {

// One byte with room for one descriptor.
struct FDMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  FDMessage() {
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
  }
  FDMessage(const FDMessage&) = delete;
  FDMessage& operator=(const FDMessage&) = delete;
};

}  // namespace

absl::Status SendFD(int sock, int fd) {
  FDMessage msg;
  msghdr& m = msg.m;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  for (;;) {
    ssize_t n = ::sendmsg(sock, &m, MSG_NOSIGNAL);
    if (n == 1) return absl::OkStatus();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{sock, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return ErrnoStatus("sendmsg", n < 0 ? errno : EIO);
  }
}

absl::StatusOr<int> RecvFD(int sock) {
  FDMessage msg;
  msghdr& m = msg.m;
  for (;;) {
    ssize_t n = ::recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{sock, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return ErrnoStatus("recvmsg", errno);
    if (n == 0) return absl::UnavailableError("recvmsg: the peer closed without a descriptor");
    break;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
      // Any further descriptors of the message are closed.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 1; i < count; i++) {
        int extra;
        std::memcpy(&extra, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        ::close(extra);
      }
      return fd;
    }
  }
  return absl::InvalidArgumentError("recvmsg: no descriptor with the byte");
}

}  // namespace rt::net
