// Tasks: threads started on purpose and joined or detached on purpose.
//
//   rt::TaskGroup g;
//   RT_RETURN_IF_ERROR(g.Spawn([&] { ... }));
//   g.Wait();                 // joins all; the destructor waits too
//
//   if (auto s = rt::Spawn([conn] { Serve(conn); }); !s.ok()) ...   // detached
//
// Detached tasks must hold what they use (shared_ptr captures).
//
// A task runs on a thread of its own with a small stack (kTaskStackSize
// unless the caller asks for more): code that recurses deeply or keeps
// large buffers on the stack asks for a bigger one. Starting a task fails
// with ResourceExhausted when the system makes no more threads; fn has not
// run then, and the caller decides what to do.
#ifndef ZU_RUNTIME_TASK_H_
#define ZU_RUNTIME_TASK_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace rt {

// The stack of a task: enough for 64 KiB of buffers, the TLS library and
// name look-ups, with room to spare.
inline constexpr size_t kTaskStackSize = 256 << 10;

// Starts fn on a new detached thread.
[[nodiscard]] absl::Status Spawn(std::function<void()> fn, size_t stack_size = kTaskStackSize);

// A group of tasks that Wait() joins. Spawn and Wait may be called from any
// thread (Spawn also from the group's own tasks); Spawn after Wait started is allowed
// (Wait returns when all are done). Threads of ended tasks are joined as new
// tasks start, so a long-lived group (one task per connection) stays small.
// A failed Spawn leaves the group as it was.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // waits
  [[nodiscard]] absl::Status Spawn(std::function<void()> fn, size_t stack_size = kTaskStackSize);
  void Wait();
  int Running() const;

 private:
  struct Thread;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // running_ reached 0
  std::vector<Thread*> threads_ ABSL_GUARDED_BY(mu_);   // started, not yet joined
  std::vector<Thread*> finished_ ABSL_GUARDED_BY(mu_);  // ended, not yet joined
  int running_ ABSL_GUARDED_BY(mu_) = 0;
};

// A pool of tasks for work that arrives in bursts and would otherwise start
// a thread each time (the runtime's poller hands parked connections to one).
// Run hands fn to an idle task of the pool, or starts a new task while
// fewer than max_tasks run; past that, fn waits in a queue of up to
// max_queued for the next task that comes free. A task that found no work
// for idle_exit ends, so a quiet pool holds no threads. Run fails with
// ResourceExhausted, fn not run, when no task is idle and none can be
// started (the system makes no more threads, or the pool is full and its
// queue too): the caller fails what needed the task. Run may be called from
// any thread, also from the pool's own tasks. fn may block (a task of the
// pool is a task like any other), but a pool whose tasks all block runs
// nothing else meanwhile. The pool is never destroyed while tasks run: a
// pool lives as long as the process (see Shared).
class TaskPool {
 public:
  struct Options {
    int max_tasks = 16384;
    int max_queued = 4096;
    absl::Duration idle_exit = absl::Seconds(5);
    size_t stack_size = kTaskStackSize;
  };
  explicit TaskPool(Options opts);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  [[nodiscard]] absl::Status Run(std::function<void()> fn);
  // The same, but never queued: fails unless an idle task or a new one
  // takes fn now.
  [[nodiscard]] absl::Status TryRun(std::function<void()> fn);
  // Tasks started and not ended (busy or idle).
  int Tasks() const;
  // Waits until at most n tasks are left (idle ones end after idle_exit),
  // or limit passes; whether they were.
  bool AwaitTasksAtMost(int n, absl::Duration limit) const;
  // The process's pool (created on first use, never destroyed), bounded by
  // the threads the system allows this process (see ThreadBudget).
  static TaskPool& Shared();

 private:
  struct Worker;
  void Loop(Worker* w);
  absl::Status Start(std::function<void()> fn, bool may_queue);
  bool HandToIdleLocked(std::function<void()>& fn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  const Options opts_;
  mutable absl::Mutex mu_;
  std::vector<Worker*> idle_ ABSL_GUARDED_BY(mu_);  // last to go idle at the back
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  int tasks_ ABSL_GUARDED_BY(mu_) = 0;
};

// The threads this process should plan to use at most: half of what the
// machine's thread ids (kernel.pid_max, kernel.threads-max, shared by every
// process) and the process's RLIMIT_NPROC allow, read once.
int ThreadBudget();

// A counting semaphore / wait group, for "wait until N tasks finish".
// The counter going below zero is a programming error and aborts.
class WaitGroup {
 public:
  void Add(int n);
  void DoneOne();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int n_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace rt

#endif  // ZU_RUNTIME_TASK_H_
