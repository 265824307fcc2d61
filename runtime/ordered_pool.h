// OrderedPool: a stage of a pipeline that works on several items at once
// and hands them back in the order they came in.
//
// A few worker tasks run one function over the items the owner submits;
// the owner takes each item back, worked on, in submission order. For work
// that is independent per item but whose results must be used in order
// (decoding the records of a log, preparing them for a single applier).
//
//   rt::OrderedPool<Batch> pool(3, [](Batch& b, size_t worker) { Decode(b); });
//   pool.Submit(std::move(b1));
//   pool.Submit(std::move(b2));
//   Batch first = pool.Next();   // b1, once fn has run on it
//
// fn runs exactly once on each submitted item, on a worker task, while
// other workers run it on other items. When the owner asks for an item that
// no worker has taken up yet (they are all busy, or the system is slow to
// run them), the owner runs fn on it itself rather than wait: the pool is
// never much slower than doing the work in line. worker says who runs fn,
// for state kept per runner: a worker's index (below Workers()), or
// Workers() for the owner. The workers start with the first Submit; when
// no worker task can be started, Submit runs fn itself (as the owner), and
// the pool still works, only without parallelism.
//
// An idle worker looks for the next item for some tens of microseconds
// before it sleeps, so a stream of items costs the owner no wake-up call
// per item.
//
// Submit, Next, TryNext and Pending belong to one owner task. The
// destructor drops the items not taken back: those being worked on are
// finished first, the others never reach fn; then it joins the workers.
#ifndef ZU_RUNTIME_ORDERED_POOL_H_
#define ZU_RUNTIME_ORDERED_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "runtime/cpu_relax.h"
#include "runtime/task.h"

namespace rt {

template <typename T>
class OrderedPool {
 public:
  using Fn = std::function<void(T& item, size_t worker)>;

  // At most workers tasks (at least one is asked for), each with a stack of
  // stack_size bytes.
  OrderedPool(size_t workers, Fn fn, size_t stack_size = kTaskStackSize)
      : want_(workers == 0 ? 1 : workers), stack_(stack_size), fn_(std::move(fn)) {}
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;
  ~OrderedPool() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      todo_.clear();
    }
    work_.notify_all();
    group_.Wait();
  }

  // Hands item to the workers.
  void Submit(T item) {
    if (!started_) Start();
    auto slot = std::make_unique<Slot>(std::move(item));
    Slot* s = slot.get();
    if (workers_ == 0) {
      fn_(s->item, 0);
      s->done = true;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      pending_.push_back(std::move(slot));
      if (workers_ == 0) return;
      todo_.push_back(s);
      queued_.store(todo_.size(), std::memory_order_relaxed);
      if (sleepers_ == 0) return;  // a worker looking for work finds it
    }
    work_.notify_one();
  }

  // The oldest item not yet taken back, once fn has run on it: waits for
  // the worker running it, or runs fn itself when no worker has taken the
  // item up. Call only while Pending() > 0.
  T Next() {
    std::unique_lock<std::mutex> l(mu_);
    Slot* s = pending_.front().get();
    if (!s->done && !todo_.empty() && todo_.front() == s) RunFirstQueued(l, workers_);
    done_.wait(l, [s] { return s->done; });
    return TakeFront();
  }

  // As Next, without waiting: the oldest item when fn has run on it; or
  // fn run on it here when no worker has taken it up and none is about to
  // (all asleep); nullopt while a worker runs fn on it or is about to take
  // it, so the owner can do something else meanwhile. Call only while
  // Pending() > 0.
  std::optional<T> TryNext() {
    std::unique_lock<std::mutex> l(mu_);
    Slot* s = pending_.front().get();
    if (!s->done) {
      if (todo_.empty() || todo_.front() != s || looking_.load(std::memory_order_relaxed) > 0) return std::nullopt;
      RunFirstQueued(l, workers_);
    }
    return TakeFront();
  }

  // Items submitted and not yet taken back.
  size_t Pending() const {
    std::lock_guard<std::mutex> l(mu_);
    return pending_.size();
  }

  // The worker tasks running (0 before the first Submit, or when none
  // could be started).
  size_t Workers() const { return workers_; }

 private:
  struct Slot {
    explicit Slot(T i) : item(std::move(i)) {}
    T item;
    bool done = false;  // guarded by mu_ while workers run
  };

  // Takes the first item no worker has taken and runs fn on it, as who (l
  // held on entry and on return, not meanwhile).
  void RunFirstQueued(std::unique_lock<std::mutex>& l, size_t who) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Slot* s = todo_.front();
    todo_.pop_front();
    queued_.store(todo_.size(), std::memory_order_relaxed);
    l.unlock();
    fn_(s->item, who);
    l.lock();
    s->done = true;
  }

  // The oldest item, done, out of the pool.
  T TakeFront() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    T item = std::move(pending_.front()->item);
    pending_.pop_front();
    return item;
  }

  void Start() {
    started_ = true;
    for (size_t w = 0; w < want_; w++) {
      if (!group_.Spawn([this, w] { Work(w); }, stack_).ok()) break;
      workers_++;
    }
  }

  void Work(size_t w) {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      if (todo_.empty() && !stop_) {
        // Items tend to come in streams: look for the next one a while
        // before sleeping, which spares the owner a wake-up call per item.
        looking_.fetch_add(1, std::memory_order_relaxed);
        l.unlock();
        for (int i = 0; i < kSpins && queued_.load(std::memory_order_relaxed) == 0; i++) CpuRelax();
        l.lock();
        looking_.fetch_sub(1, std::memory_order_relaxed);
      }
      sleepers_++;
      work_.wait(l, [this] { return stop_ || !todo_.empty(); });
      sleepers_--;
      if (stop_) return;
      RunFirstQueued(l, w);
      done_.notify_one();
    }
  }

  // How long a worker looks for the next item before it sleeps, in pauses
  // (some tens of microseconds).
  static constexpr int kSpins = 2000;

  const size_t want_;
  const size_t stack_;
  const Fn fn_;
  bool started_ = false;  // owner only
  size_t workers_ = 0;    // set by the owner before any item is queued
  mutable std::mutex mu_;
  std::condition_variable work_;  // todo_ gained an item, or stop_
  std::condition_variable done_;  // an item's fn returned
  std::deque<std::unique_ptr<Slot>> pending_ ABSL_GUARDED_BY(mu_);  // submission order
  std::deque<Slot*> todo_ ABSL_GUARDED_BY(mu_);                     // not yet claimed by a worker
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  size_t sleepers_ ABSL_GUARDED_BY(mu_) = 0;  // workers waiting on work_
  std::atomic<size_t> queued_{0};             // todo_.size(), read without mu_
  std::atomic<size_t> looking_{0};            // workers looking for an item before they sleep
  TaskGroup group_;  // last: joined before the rest goes
};

}  // namespace rt

#endif  // ZU_RUNTIME_ORDERED_POOL_H_
