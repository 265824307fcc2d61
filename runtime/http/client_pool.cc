// The HTTP client's pool of idle connections, by scheme, host and port,
// and the budget of idle connections that clients share.
#include <algorithm>
#include <vector>

#include "runtime/http/client_impl.h"

namespace rt::http {
namespace internal {

// Callers run this once mu is dropped, so the budget's lock is never taken while mu is held.
void ConnPool::Release(size_t n) {
  if (!opts.idle_budget) return;
  for (size_t i = 0; i < n; ++i) opts.idle_budget->Give();
}

// PutIdle appends at the back, so each queue runs from oldest to newest and the scan stops at the
// first connection still young enough.
void ConnPool::Prune() {
  std::vector<PCPtr> stale;
  {
    absl::MutexLock l(&mu);
    absl::Time now = clock().Now();
    for (auto it = idle.begin(); it != idle.end();) {
      auto& q = it->second;
      while (!q.empty() && now - q.front().second > opts.idle_conn_timeout) {
        stale.push_back(q.front().first);
        q.pop_front();
      }
      it = q.empty() ? idle.erase(it) : std::next(it);
    }
  }
  Release(stale.size());
  // Closing waits until mu is free, so a slow close holds up no other user of the pool.
  for (auto& pc : stale) (void)pc->conn()->Close();
}

void ConnPool::StartReaper() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
  if (reaping || opts.idle_conn_timeout <= absl::ZeroDuration()) return;
  reaping = true;
  // The default of 90 s gives a round every 45 s; a time-out of 4 ms gives 10 ms, not 2.
  absl::Duration period = std::max(opts.idle_conn_timeout / 2, absl::Milliseconds(10));
  if (reaper) {
    reaper->Reset(period);
    return;
  }
  // The pool owns the timer, so a strong pointer in its callback would form a cycle and keep the
  // pool alive.
  std::weak_ptr<ConnPool> weak = weak_from_this();
  reaper = std::make_unique<rt::Timer>(
      period,
      [weak] {
        if (auto pool = weak.lock()) pool->Reap();
      },
      clock());
}

void ConnPool::Reap() {
  Prune();
  absl::MutexLock l(&mu);
  // Until this point a concurrent PutIdle sees reaping set and arms nothing; the check below,
  // under the same lock, covers what it added.
  reaping = false;
  if (!idle.empty()) StartReaper();
}

PCPtr ConnPool::GetIdle(const std::string& key) {
  std::vector<PCPtr> stale;
  PCPtr got;
  {
    absl::MutexLock l(&mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    absl::Time now = clock().Now();
    auto& q = it->second;
    // Takes the newest first; if that one has expired, the older ones behind it have too, and the
    // loop empties the queue.
    while (!q.empty()) {
      auto [pc, since] = q.back();
      q.pop_back();
      if (opts.idle_conn_timeout > absl::ZeroDuration() && now - since > opts.idle_conn_timeout) {
        stale.push_back(pc);
        continue;
      }
      got = pc;
      break;
    }
    if (q.empty()) idle.erase(it);
  }
  // The connection handed out gives up its place as well; PutIdle must take one again.
  Release(stale.size() + (got ? 1 : 0));
  for (auto& pc : stale) (void)pc->conn()->Close();
  if (got) got->reused = true;
  return got;
}

void ConnPool::PutIdle(PCPtr pc) {
  // Bytes left in buf would be read as the start of the next answer.
  if (opts.disable_keep_alives || pc->buf.size() != 0) {
    (void)pc->conn()->Close();
    return;
  }
  if (opts.idle_budget && !opts.idle_budget->TryTake()) {
    (void)pc->conn()->Close();
    return;
  }
  PCPtr evicted;
  {
    absl::MutexLock l(&mu);
    StartReaper();
    auto& q = idle[pc->key];
    q.emplace_back(pc, clock().Now());
    if (opts.max_idle_per_host > 0 && static_cast<int>(q.size()) > opts.max_idle_per_host) {
      evicted = q.front().first;
      q.pop_front();
    }
  }
  if (evicted) {
    Release(1);
    (void)evicted->conn()->Close();
  }
}

void ConnPool::CloseIdle() {
  std::map<std::string, std::deque<std::pair<PCPtr, absl::Time>>> all;
  {
    absl::MutexLock l(&mu);
    all.swap(idle);
  }
  for (auto& [k, q] : all) {
    Release(q.size());
    for (auto& [pc, t] : q) (void)pc->conn()->Close();
  }
}

}  // namespace internal

void IdleBudget::SetMax(int max) {
  absl::MutexLock l(&mu_);
  max_ = max;
}
bool IdleBudget::TryTake() {
  absl::MutexLock l(&mu_);
  if (held_ >= max_) return false;
  ++held_;
  return true;
}
void IdleBudget::Give() {
  absl::MutexLock l(&mu_);
  if (held_ > 0) --held_;
}
int IdleBudget::held() const {
  absl::MutexLock l(&mu_);
  return held_;
}

}  // namespace rt::http
