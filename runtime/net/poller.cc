// The process's one poller: parked sockets, peer-close watches and
// watched descriptors (see conn.h), an epoll set per core.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "runtime/net/conn.h"
#include "runtime/net/conn_impl.h"
#include "runtime/net/readable_impl.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/timer_queue.h"

namespace rt::net {
namespace {

using internal::PeerCloseSlot;
using internal::SignalFd;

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
    const int n = std::clamp(static_cast<int>(rt::UsableCPUs()), 1, kMaxShards);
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

}  // namespace

namespace internal {

uint64_t PollerAddPeerClose(int fd, std::shared_ptr<PeerCloseSlot> slot) {
  return Poller::Get()->AddPeerClose(fd, std::move(slot));
}
void PollerRemovePeerClose(uint64_t id, int fd) { Poller::Get()->RemovePeerClose(id, fd); }
bool PollerArmReadable(int fd, uint64_t* id, const std::shared_ptr<ReadableNotice>& n) {
  return Poller::Get()->ArmReadable(fd, id, n);
}
void PollerRemoveReadable(uint64_t id, int fd) { Poller::Get()->RemoveReadable(id, fd); }

}  // namespace internal

uint64_t WatchFD(int fd, FDEventFunc fn) { return Poller::Get()->AddFD(fd, std::move(fn)); }
void ArmFD(uint64_t id, int fd, uint32_t events) { Poller::Get()->ArmFD(id, fd, events); }
void UnwatchFD(uint64_t id, int fd) { Poller::Get()->RemoveFD(id, fd); }

void WillWait() { Poller::WillWait(); }

}  // namespace rt::net
