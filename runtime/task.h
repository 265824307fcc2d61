// Tasks: threads started on purpose and joined or detached on purpose.
//
//   rt::TaskGroup g;
//   g.Spawn([&] { ... });
//   g.Spawn([&] { ... });
//   g.Wait();                 // joins all; the destructor waits too
//
//   rt::Spawn([conn] { Serve(conn); });   // detached: a task that outlives its starter
//
// Detached tasks must hold what they use (shared_ptr captures).
#ifndef ZU_RUNTIME_TASK_H_
#define ZU_RUNTIME_TASK_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"

namespace rt {

// Starts fn on a new detached thread.
void Spawn(std::function<void()> fn);

// A group of tasks that Wait() joins. Spawn and Wait may be called from any
// thread (Spawn also from the group's own tasks); Spawn after Wait started is allowed
// (Wait returns when all are done). Threads of ended tasks are joined as new
// tasks start, so a long-lived group (one task per connection) stays small.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // waits
  void Spawn(std::function<void()> fn);
  void Wait();
  int Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;  // running_ reached 0
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ ABSL_GUARDED_BY(mu_);  // ended, not yet joined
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
