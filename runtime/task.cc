#include "runtime/task.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace rt {

void Go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> finished;
  absl::MutexLock l(&mu_);
  // Join the threads of tasks that have ended, so a long-lived group does
  // not pile up finished threads.
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      finished.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  finished_.clear();
  running_++;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    absl::MutexLock l(&mu_);
    finished_.push_back(std::this_thread::get_id());
    running_--;
  });
  mu_.Unlock();
  for (auto& t : finished) t.join();
  mu_.Lock();
}

void TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    absl::MutexLock l(&mu_);
    auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_ == 0; };
    mu_.Await(absl::Condition(&idle));
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // Wait called from one of the group's own tasks
    } else {
      t.join();
    }
  }
}

int TaskGroup::Running() const {
  absl::MutexLock l(&mu_);
  return running_;
}

void WaitGroup::Add(int n) {
  absl::MutexLock l(&mu_);
  n_ += n;
  if (n_ < 0) {
    std::fputs("rt::WaitGroup: negative counter\n", stderr);
    std::abort();
  }
}

void WaitGroup::DoneOne() { Add(-1); }

void WaitGroup::Wait() {
  absl::MutexLock l(&mu_);
  auto zero = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return n_ == 0; };
  mu_.Await(absl::Condition(&zero));
}

}  // namespace rt
