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
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"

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
