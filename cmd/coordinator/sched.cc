#include "cmd/coordinator/sched.h"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cmd/coordinator/poolchoice.h"
#include "dashboard/hosts.h"
#include "runtime/backoff.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "taskling/client.h"

namespace coordinator {

namespace {

// The order of service as one comparable key: the class (lorrin 0, trybot
// 1, post-submit 2), then the request time (lorrin, trybot) or the negated
// commit time (post-submit, newest first), then the filing order, which
// only makes equal requests distinct.
struct Key {
  int cls = 0;
  int64_t t = 0;
  uint64_t seq = 0;
  bool operator<(const Key& o) const { return std::tie(cls, t, seq) < std::tie(o.cls, o.t, o.seq); }
};

Key KeyOf(const SchedItem& it, uint64_t seq) {
  Key k;
  k.cls = it.IsLorrin ? 0 : it.IsTry ? 1 : 2;
  k.t = k.cls < 2 ? absl::ToUnixNanos(it.requestTime) : -absl::ToUnixNanos(it.CommitTime);
  k.seq = seq;
  return k;
}

}  // namespace

bool schedLess(const SchedItem& a, const SchedItem& b) {
  if (a.IsLorrin != b.IsLorrin) return a.IsLorrin;
  if (a.IsTry != b.IsTry) return a.IsTry;
  if (a.IsLorrin || a.IsTry) return a.requestTime < b.requestTime;
  return a.CommitTime > b.CommitTime;
}

// Shared by the requester and the scheduler. The scheduler hands a machine
// over only while the requester still waits; the requester, once its
// context ends, either takes a machine already handed over or marks itself
// gone, under mu, so a machine is never given to a requester that returned.
struct SchedItem::Handoff {
  absl::Mutex mu;
  bool gone ABSL_GUARDED_BY(mu) = false;
  std::shared_ptr<taskling::Client> client ABSL_GUARDED_BY(mu);
  rt::Event ready;  // fired once client is set
  rt::Context ctx;
  // The scheduler's view of the request, fixed when it is filed.
  std::string hostType;
  bool isLorrin = false, isTry = false;
  absl::Time requestTime;
  Key key;
  bool filed = false;  // guarded by the scheduler's mu
};

using WaitSet = __gnu_pbds::tree<Key, std::shared_ptr<SchedItem::Handoff>, std::less<Key>, __gnu_pbds::rb_tree_tag,
                                 __gnu_pbds::tree_order_statistics_node_update>;

struct Scheduler::HostQueue {
  WaitSet waiting;
  int hostsCreating = 0;
  absl::Time lastProgress;  // InfinitePast: never
  // Back-off after failed creations.
  int failures = 0;
  absl::Time retryAt = absl::InfinitePast();
  absl::Status lastErr;
  std::unique_ptr<rt::Timer> retry;
};

// Counts the tasks and timers that use the scheduler, so that it is
// destroyed only after they are done.
struct SchedTasks {
  absl::Mutex mu;
  int running ABSL_GUARDED_BY(mu) = 0;
  bool closing ABSL_GUARDED_BY(mu) = false;
  bool Enter() {
    absl::MutexLock l(&mu);
    if (closing) return false;
    ++running;
    return true;
  }
  void Exit() {
    absl::MutexLock l(&mu);
    --running;
  }
  void CloseAndWait() {
    absl::MutexLock l(&mu);
    closing = true;
    mu.Await(absl::Condition(+[](int* r) { return *r == 0; }, &running));
  }
};


void stderrLogger::LogEventTime(const std::string& event, const std::string& text) {
  if (text.empty()) {
    rt::log::Printf("sched.gettaskling: %s", event);
  } else {
    rt::log::Printf("sched.gettaskling: %s, %s", event, text);
  }
}

std::unique_ptr<spanlog::Span> stderrLogger::CreateSpan(const std::string& event, const std::string& text) {
  return pool::NewLoggedSpan(this, event, text, clock_);
}

Scheduler::Scheduler() : Scheduler(Options()) {}

Scheduler::Scheduler(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : rt::RealClock()),
      logger_(clock_),
      tasks_(std::make_shared<SchedTasks>()) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  life_ = ctx;
  endLife_ = cancel;
  if (!opts_.lookupHost) {
    opts_.lookupHost = [](const std::string& ht) -> const dashboard::HostConfig* {
      auto& hosts = dashboard::Hosts();
      auto it = hosts.find(ht);
      return it == hosts.end() ? nullptr : it->second.get();
    };
  }
  if (!opts_.poolFor) opts_.poolFor = [this](const dashboard::HostConfig&) { return &none_; };
  if (!opts_.spawn) {
    opts_.spawn = [](std::function<void()> fn) {
      if (auto s = rt::Spawn(fn); !s.ok()) {
        rt::log::Printf("sched: cannot start a task: %s", std::string(s.message()));
        fn();  // run it here rather than lose a creation or a close
      }
    };
  }
}

Scheduler::~Scheduler() {
  // Creations that wait for a machine (a reverse pool's) end with it.
  endLife_();
  {
    absl::MutexLock l(&mu_);
    for (auto& [_, q] : hosts_) q->retry.reset();
  }
  tasks_->CloseAndWait();
}

Scheduler::HostQueue& Scheduler::queueLocked(const std::string& hostType) {
  auto& q = hosts_[hostType];
  if (!q) {
    q = std::make_unique<HostQueue>();
    q->lastProgress = absl::InfinitePast();
  }
  return *q;
}

void Scheduler::Run(std::function<void()> fn) {
  if (!tasks_->Enter()) return;
  opts_.spawn([t = tasks_, fn = std::move(fn)] {
    fn();
    t->Exit();
  });
}

absl::StatusOr<std::shared_ptr<taskling::Client>> Scheduler::GetTaskling(const rt::Context& ctx, SchedItem* item) {
  const dashboard::HostConfig* hc = opts_.lookupHost(item->HostType);
  if (hc == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat("invalid SchedItem.HostType ", rt::Quote(item->HostType)));
  }
  item->pool = opts_.poolFor(*hc);
  item->s = this;
  item->requestTime = clock_.Now();
  item->ctxDone = ctx;
  item->wantRes = std::make_shared<SchedItem::Handoff>();
  auto h = item->wantRes;
  addWaiter(item);

  bool ready = false;
  rt::Select().On(h->ready, [&] { ready = true; }).Done(ctx, nullptr).Wait();
  {
    absl::MutexLock l(&h->mu);
    if (h->client) return h->client;  // handed over, possibly just as ctx ended
    h->gone = true;
  }
  removeWaiter(item);
  return ctx.Err();
}

void Scheduler::addWaiter(SchedItem* item) {
  auto h = item->wantRes;
  if (!h) {
    h = item->wantRes = std::make_shared<SchedItem::Handoff>();
    h->ctx = item->ctxDone;
  }
  h->ctx = item->ctxDone;
  h->hostType = item->HostType;
  h->isLorrin = item->IsLorrin;
  h->isTry = item->IsTry;
  h->requestTime = item->requestTime;
  absl::MutexLock l(&mu_);
  h->key = KeyOf(*item, ++seq_);
  h->filed = true;
  queueLocked(item->HostType).waiting.insert({h->key, h});
  scheduleLocked(item->HostType);
}

void Scheduler::removeWaiter(SchedItem* item) {
  auto h = item->wantRes;
  if (!h) return;
  absl::MutexLock l(&mu_);
  if (!h->filed) return;
  h->filed = false;
  auto it = hosts_.find(item->HostType);
  if (it != hosts_.end()) it->second->waiting.erase(h->key);
}

std::shared_ptr<SchedItem::Handoff> Scheduler::matchWaiter(const std::string& hostType) {
  absl::MutexLock l(&mu_);
  auto it = hosts_.find(hostType);
  if (it == hosts_.end() || it->second->waiting.empty()) return nullptr;
  auto first = it->second->waiting.begin();
  auto h = first->second;
  it->second->waiting.erase(first);
  h->filed = false;
  return h;
}

void Scheduler::scheduleLocked(const std::string& hostType) {
  HostQueue& q = queueLocked(hostType);
  if (clock_.Now() < q.retryAt) return;  // backing off; the retry timer schedules again
  int need = static_cast<int>(q.waiting.size()) - q.hostsCreating;
  if (need <= 0) return;
  const dashboard::HostConfig* hc = opts_.lookupHost(hostType);
  if (hc == nullptr) return;
  pool::Taskling* p = opts_.poolFor(*hc);
  for (int i = 0; i < need; ++i) {
    q.hostsCreating++;
    Run([this, p, hostType] { getPoolTaskling(p, hostType); });
  }
}

void Scheduler::schedule() {
  absl::MutexLock l(&mu_);
  std::vector<std::string> types;
  for (const auto& [ht, _] : hosts_) types.push_back(ht);
  for (const auto& ht : types) scheduleLocked(ht);
}

int Scheduler::creating(const std::string& hostType) {
  absl::MutexLock l(&mu_);
  auto it = hosts_.find(hostType);
  return it == hosts_.end() ? 0 : it->second->hostsCreating;
}

void Scheduler::getPoolTaskling(pool::Taskling* p, const std::string& hostType) {
  // A creation runs to its end even when the request behind it has gone;
  // only the scheduler's own end stops it.
  auto res = p->GetTaskling(life_, hostType, logger_);
  {
    absl::MutexLock l(&mu_);
    queueLocked(hostType).hostsCreating--;
  }
  matchTaskling(p, hostType, std::move(res));
}

void Scheduler::matchTaskling(pool::Taskling* p, const std::string& hostType,
                              absl::StatusOr<std::shared_ptr<taskling::Client>> res) {
  if (!res.ok()) {
    // Back off before the next creation of this host type rather than
    // asking a failing pool again at once; the waiters keep waiting and are
    // told through waiterState.
    absl::MutexLock l(&mu_);
    HostQueue& q = queueLocked(hostType);
    q.failures++;
    const absl::Duration delay = rt::BackoffDelay(opts_.backoffMin, opts_.backoffMax, q.failures);
    absl::Time at = clock_.Now() + delay;
    q.lastErr = res.status();
    if (at > q.retryAt) {
      q.retryAt = at;
      rt::log::Printf("sched: creating a %s machine in %s failed (%d in a row): %s; next attempt in %s",
                      rt::Quote(hostType), p->String(), q.failures, std::string(res.status().message()),
                      rt::FormatDuration(delay));
      q.retry = std::make_unique<rt::Timer>(
          delay,
          [this, t = tasks_, hostType] {
            if (!t->Enter()) return;  // the scheduler is going away
            {
              absl::MutexLock l(&mu_);
              scheduleLocked(hostType);
            }
            t->Exit();
          },
          clock_);
    }
    return;
  }

  std::shared_ptr<taskling::Client> bc = *std::move(res);
  {
    absl::MutexLock l(&mu_);
    HostQueue& q = queueLocked(hostType);
    q.failures = 0;
    q.lastErr = absl::OkStatus();
  }
  while (true) {
    auto h = matchWaiter(hostType);
    if (!h) {
      rt::log::Printf("sched: no waiter for taskling of type %s; closing", rt::Quote(hostType));
      Run([bc] { bc->Close().IgnoreError(); });
      return;
    }
    bool gone = false;
    {
      absl::MutexLock hl(&h->mu);
      gone = h->gone || h->ctx.Done();
      if (!gone) h->client = bc;
    }
    if (gone) {
      rt::log::Printf("sched: waiter for a %s machine went away; trying the next one", rt::Quote(hostType));
      continue;
    }
    h->ready.Fire();
    absl::MutexLock l(&mu_);
    queueLocked(hostType).lastProgress = clock_.Now();
    return;
  }
}

namespace {
absl::Duration RoundSeconds(absl::Duration d) { return absl::Seconds(std::llround(absl::ToDoubleSeconds(d))); }

void AddTo(schedulerWaitingState* w, absl::Duration age) {
  w->Count++;
  if (w->Newest == absl::ZeroDuration() || age < w->Newest) w->Newest = age;
  if (w->Oldest == absl::ZeroDuration() || age > w->Oldest) w->Oldest = age;
}
}  // namespace

bool Scheduler::awaitWaiting(const std::string& hostType, int n, absl::Duration limit) {
  absl::MutexLock l(&mu_);
  auto waiting = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = hosts_.find(hostType);
    return static_cast<int>(it == hosts_.end() ? 0 : it->second->waiting.size()) == n;
  };
  return mu_.AwaitWithTimeout(absl::Condition(&waiting), limit);
}

schedulerState Scheduler::state() {
  schedulerState st;
  absl::MutexLock l(&mu_);
  absl::Time now = clock_.Now();
  for (const auto& [ht, q] : hosts_) {
    if (q->waiting.empty()) continue;
    schedulerHostState hs;
    hs.HostType = ht;
    for (const auto& [_, h] : q->waiting) {
      absl::Duration age = RoundSeconds(now - h->requestTime);
      AddTo(&hs.Total, age);
      AddTo(h->isLorrin ? &hs.Lorrin : h->isTry ? &hs.Try : &hs.Regular, age);
    }
    if (q->lastProgress != absl::InfinitePast() && now - q->lastProgress < hs.Total.Oldest) {
      hs.LastProgress = RoundSeconds(now - q->lastProgress);
    }
    if (q->failures > 0) hs.LastError = q->lastErr;
    st.HostTypes.push_back(std::move(hs));
  }
  std::sort(st.HostTypes.begin(), st.HostTypes.end(),
            [](const auto& a, const auto& b) { return a.HostType < b.HostType; });
  return st;
}

types::TasklingWaitStatus Scheduler::waiterState(const SchedItem* item) {
  types::TasklingWaitStatus ws;
  absl::MutexLock l(&mu_);
  auto it = hosts_.find(item->HostType);
  if (it == hosts_.end()) return ws;
  const HostQueue& q = *it->second;
  // Requests strictly before item: everything below item's key with the
  // smallest filing number.
  Key k = KeyOf(*item, 0);
  ws.Ahead = static_cast<int64_t>(q.waiting.order_of_key(k));
  absl::Time now = clock_.Now();
  if (q.failures > 0) {
    ws.Message = absl::StrFormat("creating a machine of type %s failed: %s; ", rt::Quote(item->HostType),
                                 std::string(q.lastErr.message()));
    if (now < q.retryAt) {
      absl::StrAppend(&ws.Message, "next attempt in ",
                      rt::FormatDuration(absl::Ceil(q.retryAt - now, absl::Seconds(1))));
    } else {
      absl::StrAppend(&ws.Message, "trying again");
    }
  }
  return ws;
}

}  // namespace coordinator
