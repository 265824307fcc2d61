#include "runtime/task.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace rt {

void Spawn(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Spawn(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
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
      std::lock_guard<std::mutex> l(mu_);
      finished_.push_back(std::this_thread::get_id());
      if (--running_ == 0) idle_.notify_all();
    });
  }
  for (auto& t : finished) t.join();
}

void TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [this] { return running_ == 0; });
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& t : threads) t.join();
}

int TaskGroup::Running() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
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
