/*
 * Runs functions on POSIX threads, either detached, joined as a group, or kept in a pool for
 * reuse. Both the group and the pool start threads through StartThread, which reports failure as a
 * status and leaves fn not run. TaskGroup counts running tasks and joins the ended ones in Spawn
 * or Wait. TaskPool::Start tries an idle worker, then a queue place if the pool is full, then a
 * new thread, and Loop keeps each worker going until it has been idle too long.
 */
#include "runtime/task.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <sys/resource.h>

#include <fstream>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"

namespace rt {
namespace {

void* RunTask(void* arg) {
  // Takes over the heap copy made by StartThread, so the captures are freed on this thread when fn
  // returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// Starts fn on a thread with the given stack; joinable or detached.
absl::Status StartThread(std::function<void()> fn, size_t stack_size, bool detached, pthread_t* out) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return absl::ResourceExhaustedError(absl::StrCat("starting a task: ", strerror(e)));
  // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN and would leave the default in
  // place.
  size_t min = static_cast<size_t>(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attr, std::max(stack_size, min));
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t t;
  int e = pthread_create(&t, &attr, RunTask, arg);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    // No thread was made, so RunTask will not free it.
    delete arg;
    return absl::ResourceExhaustedError(absl::StrCat("starting a task: ", strerror(e)));
  }
  if (out) *out = t;
  return absl::OkStatus();
}

}  // namespace

absl::Status Spawn(std::function<void()> fn, size_t stack_size) {
  return StartThread(std::move(fn), stack_size, /*detached=*/true, nullptr);
}

struct TaskGroup::Thread {
  pthread_t t;
};

TaskGroup::~TaskGroup() { Wait(); }

absl::Status TaskGroup::Spawn(std::function<void()> fn, size_t stack_size) {
  // Join the threads of tasks that have ended, so a long-lived group does
  // not pile up finished threads.
  std::vector<Thread*> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
    finished.swap(finished_);
    for (Thread* f : finished) threads_.erase(std::find(threads_.begin(), threads_.end(), f));
    // Counted before the thread starts, so a Wait that comes in between does not return without
    // this task.
    running_++;
  }
  for (Thread* f : finished) {
    pthread_join(f->t, nullptr);
    delete f;
  }
  auto* th = new Thread;
  // The record is filled in under the lock, before the task can report
  // itself finished.
  std::unique_lock<std::mutex> l(mu_);
  absl::Status s = StartThread(
      [this, th, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> l(mu_);
        finished_.push_back(th);
        if (--running_ == 0) idle_.notify_all();
      },
      stack_size, /*detached=*/false, &th->t);
  if (!s.ok()) {
    delete th;
    // Wait may have begun while mu_ was free above and seen this task counted, so it has to be
    // woken.
    if (--running_ == 0) idle_.notify_all();
    return s;
  }
  threads_.push_back(th);
  return absl::OkStatus();
}

// Must not be called from a task of the group: that task is itself counted in running_.
void TaskGroup::Wait() {
  std::vector<Thread*> threads;
  {
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [this] { return running_ == 0; });
    threads.swap(threads_);
    // These records are also in threads_, so they are joined and deleted below, once.
    finished_.clear();
  }
  for (Thread* th : threads) {
    pthread_join(th->t, nullptr);
    delete th;
  }
}

int TaskGroup::Running() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

struct TaskPool::Worker {
  absl::CondVar cv;           // job_ set, under the pool's mu_
  std::function<void()> job;  // handed over by Run
};

TaskPool::TaskPool(Options opts) : opts_(opts) {}

// Moves from fn only when it returns true; on false the caller still owns fn and can queue it or
// start a task.
bool TaskPool::HandToIdleLocked(std::function<void()>& fn) {
  if (idle_.empty()) return false;
  // The task that went idle last: its stack and caches are the warmest.
  Worker* w = idle_.back();
  idle_.pop_back();
  w->job = std::move(fn);
  w->cv.Signal();
  return true;
}

absl::Status TaskPool::Run(std::function<void()> fn) { return Start(std::move(fn), true); }

absl::Status TaskPool::TryRun(std::function<void()> fn) { return Start(std::move(fn), false); }

absl::Status TaskPool::Start(std::function<void()> fn, bool may_queue) {
  {
    absl::MutexLock l(&mu_);
    if (HandToIdleLocked(fn)) return absl::OkStatus();
    if (tasks_ >= opts_.max_tasks) {
      if (!may_queue || static_cast<int>(queue_.size()) >= opts_.max_queued) {
        return absl::ResourceExhaustedError("starting a task: the task pool and its queue are full");
      }
      queue_.push_back(std::move(fn));
      return absl::OkStatus();
    }
    // The place is taken under the lock, before the thread exists, so that concurrent callers
    // cannot pass max_tasks together.
    ++tasks_;
  }
  auto* w = new Worker;
  w->job = std::move(fn);
  absl::Status s = rt::Spawn([this, w] { Loop(w); }, opts_.stack_size);
  if (s.ok()) return s;
  // The thread's lambda held only the pointer, so fn can be taken back and offered to a task that
  // has gone idle meanwhile.
  fn = std::move(w->job);
  delete w;
  absl::MutexLock l(&mu_);
  --tasks_;
  if (HandToIdleLocked(fn)) return absl::OkStatus();
  return s;
}

void TaskPool::Loop(Worker* w) {
  std::function<void()> fn = std::move(w->job);
  for (;;) {
    fn();
    // Frees the captures before the task waits, and outside mu_, since their destructors may run
    // arbitrary code.
    fn = nullptr;
    absl::MutexLock l(&mu_);
    if (!queue_.empty()) {
      fn = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    idle_.push_back(w);
    absl::Time deadline = absl::Now() + opts_.idle_exit;
    while (!w->job) {
      // The job is checked again because Run may hand one over just at the deadline. Without a
      // job, w is still in idle_, so the find below succeeds.
      if (w->cv.WaitWithDeadline(&mu_, deadline) && !w->job) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), w));
        --tasks_;
        delete w;
        return;
      }
    }
    fn = std::move(w->job);
    // A moved-from std::function has an unspecified value; the wait loop needs it empty.
    w->job = nullptr;
  }
}

int TaskPool::Tasks() const {
  absl::MutexLock l(&mu_);
  return tasks_;
}

bool TaskPool::AwaitTasksAtMost(int n, absl::Duration limit) const {
  absl::MutexLock l(&mu_);
  auto few = [this, n]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return tasks_ <= n; };
  // absl::Mutex tests the condition again as the lock is released, so the code that lowers tasks_
  // signals nothing.
  return mu_.AwaitWithTimeout(absl::Condition(&few), limit);
}

TaskPool& TaskPool::Shared() {
  static TaskPool* pool = [] {
    Options o;
    o.max_tasks = std::max(64, ThreadBudget());
    return new TaskPool(o);  // lives for the process: its tasks may run to the end
  }();
  return *pool;
}

// Takes the smallest known limit, halves it and returns at least 64: pid_max 32768 with higher
// other limits gives 16384. A file that cannot be read counts as 0 and is skipped.
int ThreadBudget() {
  static const int budget = [] {
    auto read = [](const char* path) -> long {
      std::ifstream in(path);
      long v = 0;
      return (in >> v) && v > 0 ? v : 0;
    };
    long limit = 1 << 20;
    for (long v : {read("/proc/sys/kernel/pid_max"), read("/proc/sys/kernel/threads-max")}) {
      if (v > 0) limit = std::min(limit, v);
    }
    rlimit rl{};
    if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      limit = std::min<long>(limit, static_cast<long>(rl.rlim_cur));
    }
    return static_cast<int>(std::max<long>(limit / 2, 64));
  }();
  return budget;
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  n_ += n;
  if (n_ < 0) {
    std::fputs("rt::WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (n_ == 0) zero_.notify_all();
}

void WaitGroup::DoneOne() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  zero_.wait(l, [this] { return n_ == 0; });
}

}  // namespace rt
