// Test-only: a machine pool that hands out real agents, each a local
// `taskling` process (build/bin/taskling) on loopback, until the real pools
// serve the coordinator's tests.
//
//   pool::testing::AgentPool p;
//   p.Hold();                         // creations wait for Release
//   ... requests are filed ...
//   ASSERT_TRUE(p.WaitStarted(2));    // two creations have begun
//   p.Release(1);                     // one finishes: an agent starts
//   p.FailNext(absl::UnavailableError("quota"));   // the next creation fails
//
// Every agent started is killed when the pool is destroyed; the pool must
// outlive every scheduler and build that uses it.
#ifndef ZU_INTERNAL_COORDINATOR_POOL_TESTING_POOL_H_
#define ZU_INTERNAL_COORDINATOR_POOL_TESTING_POOL_H_

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "internal/coordinator/pool/pool.h"
#include "taskling/agentproc.h"
#include "taskling/client.h"

namespace pool::testing {

class AgentPool : public Taskling {
 public:
  AgentPool() = default;
  AgentPool(const AgentPool&) = delete;
  AgentPool& operator=(const AgentPool&) = delete;
  ~AgentPool() override {
    Unhold();
    absl::MutexLock l(&mu_);
    mu_.Await(absl::Condition(+[](int* n) { return *n == 0; }, &inside_));
    agents_.clear();  // kills each process
  }

  absl::StatusOr<std::shared_ptr<taskling::Client>> GetTaskling(const rt::Context&, const std::string& hostType,
                                                                Logger& logger) override {
    absl::Status fail;
    {
      absl::MutexLock l(&mu_);
      ++inside_;
      ++started_;
      auto cond = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !held_ || permits_ > 0; };
      mu_.Await(absl::Condition(&cond));
      if (held_) --permits_;
      if (!failures_.empty()) {
        fail = failures_.front();
        failures_.pop_front();
      }
    }
    absl::StatusOr<std::shared_ptr<taskling::Client>> res;
    if (!fail.ok()) {
      res = fail;
    } else {
      logger.LogEventTime("test_agent_starting", hostType);
      auto a = taskling::testing::AgentProcess::Start({});
      if (!a) {
        res = absl::InternalError("cannot start a local taskling");
      } else {
        auto c = taskling::NewClient(a->addr(), taskling::NoKeyPair());
        c->SetDescription(absl::StrCat("local agent for ", hostType));
        res = c;
        absl::MutexLock l2(&mu_);
        agents_.push_back(std::move(a));
        clients_.push_back(c);
      }
    }
    absl::MutexLock l3(&mu_);
    ++finished_;
    --inside_;
    return res;
  }

  std::string String() const override { return "local agent pool"; }

  // Creations wait until released (Release) or the hold ends (Unhold).
  void Hold() {
    absl::MutexLock l(&mu_);
    held_ = true;
  }
  void Release(int n) {
    absl::MutexLock l(&mu_);
    permits_ += n;
  }
  void Unhold() {
    absl::MutexLock l(&mu_);
    held_ = false;
  }
  // The next creation (after its release) fails with err.
  void FailNext(absl::Status err) {
    absl::MutexLock l(&mu_);
    failures_.push_back(std::move(err));
  }
  // Waits (in real time, up to limit) until n creations have begun / ended.
  bool WaitStarted(int n, absl::Duration limit = absl::Seconds(30)) { return WaitCount(&started_, n, limit); }
  bool WaitFinished(int n, absl::Duration limit = absl::Seconds(30)) { return WaitCount(&finished_, n, limit); }
  int Started() {
    absl::MutexLock l(&mu_);
    return started_;
  }
  // Kills the process of the i-th agent handed out (a machine lost).
  void KillAgent(size_t i) {
    absl::MutexLock l(&mu_);
    if (i < agents_.size()) agents_[i]->Kill();
  }
  // The clients handed out so far, in order.
  std::vector<std::shared_ptr<taskling::Client>> Clients() {
    absl::MutexLock l(&mu_);
    return clients_;
  }

 private:
  bool WaitCount(int* counter, int n, absl::Duration limit) {
    absl::MutexLock l(&mu_);
    struct Arg {
      int* c;
      int n;
    } arg{counter, n};
    return mu_.AwaitWithTimeout(absl::Condition(+[](Arg* a) { return *a->c >= a->n; }, &arg), limit);
  }

  absl::Mutex mu_;
  bool held_ ABSL_GUARDED_BY(mu_) = false;
  int permits_ ABSL_GUARDED_BY(mu_) = 0;
  int started_ ABSL_GUARDED_BY(mu_) = 0;
  int finished_ ABSL_GUARDED_BY(mu_) = 0;
  int inside_ ABSL_GUARDED_BY(mu_) = 0;
  std::deque<absl::Status> failures_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<taskling::testing::AgentProcess>> agents_ ABSL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<taskling::Client>> clients_ ABSL_GUARDED_BY(mu_);
};

}  // namespace pool::testing

#endif  // ZU_INTERNAL_COORDINATOR_POOL_TESTING_POOL_H_
