#include "cmd/coordinator/sched.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/testing_pool.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "taskling/client.h"

namespace coordinator {
namespace {

constexpr char kHost[] = "host-linux-stretch";  // any row of the host table

// Captures the process log while it lives.
class LogCapture {
 public:
  LogCapture() {
    rt::log::SetOutput([this](std::string_view line) {
      absl::MutexLock l(&mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { rt::log::SetOutput(nullptr); }
  std::string text() {
    absl::MutexLock l(&mu_);
    return text_;
  }
  bool WaitFor(const std::string& needle) {
    absl::MutexLock l(&mu_);
    struct A {
      std::string* t;
      const std::string* n;
    } a{&text_, &needle};
    return mu_.AwaitWithTimeout(absl::Condition(+[](A* a) { return absl::StrContains(*a->t, *a->n); }, &a),
                                absl::Seconds(30));
  }

 private:
  absl::Mutex mu_;
  std::string text_;
};

// The names of requests in the order their calls returned.
class Returns {
 public:
  void Add(const std::string& name) {
    absl::MutexLock l(&mu_);
    names_.push_back(name);
  }
  // Waits until n calls have returned; false after 30 s.
  bool WaitFor(size_t n) {
    absl::MutexLock l(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return names_.size() >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(30));
  }
  std::vector<std::string> names() {
    absl::MutexLock l(&mu_);
    return names_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> names_ ABSL_GUARDED_BY(mu_);
};

// A request filed on its own thread; the result is kept, and its name
// added to returns (if given) once the call has returned.
class Request {
 public:
  Request(Scheduler& s, SchedItem item, Returns* returns = nullptr) : item_(std::move(item)) {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    th_ = std::thread([this, &s, returns, ctx = ctx] {
      auto r = s.GetTaskling(ctx, &item_);
      {
        absl::MutexLock l(&mu_);
        res_ = std::move(r);
        done_ = true;
      }
      if (returns != nullptr) returns->Add(item_.Name);
    });
  }
  ~Request() {
    cancel_();
    th_.join();
  }
  void Cancel() { cancel_(); }
  // Waits for the result.
  absl::StatusOr<std::shared_ptr<taskling::Client>> Wait() {
    absl::MutexLock l(&mu_);
    mu_.Await(absl::Condition(&done_));
    return res_;
  }
  bool Done() {
    absl::MutexLock l(&mu_);
    return done_;
  }
  SchedItem* item() { return &item_; }

 private:
  SchedItem item_;
  rt::CancelFunc cancel_;
  std::thread th_;
  absl::Mutex mu_;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  absl::StatusOr<std::shared_ptr<taskling::Client>> res_ ABSL_GUARDED_BY(mu_) = absl::UnknownError("not done");
};

class SchedTest : public ::testing::Test {
 protected:
  SchedTest() {
    Scheduler::Options o;
    o.clock = &clock_;
    o.poolFor = [this](const dashboard::HostConfig&) { return &pool_; };
    sched_ = std::make_unique<Scheduler>(o);
  }
  ~SchedTest() override {
    pool_.Unhold();
    sched_.reset();
  }

  // Waits until the scheduler holds n waiting requests of kHost.
  bool WaitWaiting(int n) { return sched_->awaitWaiting(kHost, n, absl::Seconds(30)); }

  static SchedItem Item(bool lorrin, bool try_, absl::Time commit, std::string name) {
    SchedItem it;
    it.Name = std::move(name);
    it.HostType = kHost;
    it.IsLorrin = lorrin;
    it.IsTry = try_;
    it.CommitTime = commit;
    return it;
  }

  rt::FakeClock clock_;
  pool::testing::AgentPool pool_;  // outlives the scheduler
  std::unique_ptr<Scheduler> sched_;
};

TEST(SchedLess, PriorityOrder) {
  absl::Time t0 = absl::FromUnixSeconds(1000), t1 = t0 + absl::Seconds(1);
  auto mk = [](bool l, bool t, absl::Time req, absl::Time commit) {
    SchedItem it;
    it.IsLorrin = l;
    it.IsTry = t;
    it.requestTime = req;
    it.CommitTime = commit;
    return it;
  };
  struct Case {
    const char* name;
    SchedItem a, b;
    bool want;
  } cases[] = {
      {"lorrin before try", mk(true, false, t1, t0), mk(false, true, t0, t0), true},
      {"try before post-submit", mk(false, true, t1, t0), mk(false, false, t0, t1), true},
      {"post-submit not before lorrin", mk(false, false, t0, t1), mk(true, false, t1, t0), false},
      {"earlier lorrin first", mk(true, false, t0, t0), mk(true, false, t1, t0), true},
      {"earlier try first", mk(false, true, t0, t0), mk(false, true, t1, t0), true},
      {"newer commit first", mk(false, false, t1, t1), mk(false, false, t0, t0), true},
      {"older commit not first", mk(false, false, t0, t0), mk(false, false, t0, t1), false},
      {"equal keys: neither", mk(false, true, t0, t0), mk(false, true, t0, t1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(schedLess(c.a, c.b), c.want) << c.name;
}

TEST_F(SchedTest, UnknownHostTypeIsNotFiled) {
  SchedItem it;
  it.HostType = "host-no-such";
  auto r = sched_->GetTaskling(rt::Background(), &it);
  EXPECT_EQ(r.status().message(), "invalid SchedItem.HostType \"host-no-such\"");
  EXPECT_TRUE(sched_->state().HostTypes.empty());
  EXPECT_EQ(pool_.Started(), 0);
}

// Machines become ready one at a time and go to the waiters in priority
// order: lorrin, then trybots by request time, then post-submit builds by
// newest commit. Each machine is a real local agent that answers.
TEST_F(SchedTest, HandsOutInPriorityOrder) {
  pool_.Hold();
  absl::Time old_commit = absl::FromUnixSeconds(1000), new_commit = absl::FromUnixSeconds(2000);
  Returns returned;  // outlives the requests
  std::vector<std::unique_ptr<Request>> reqs;
  auto file = [&](SchedItem it) {
    reqs.push_back(std::make_unique<Request>(*sched_, std::move(it), &returned));
    EXPECT_TRUE(WaitWaiting(static_cast<int>(reqs.size())));
    clock_.Advance(absl::Seconds(1));  // distinct request times
  };
  file(Item(false, false, old_commit, "post-old"));
  file(Item(false, true, {}, "try-first"));
  file(Item(false, false, new_commit, "post-new"));
  file(Item(false, true, {}, "try-second"));
  file(Item(true, false, {}, "lorrin"));
  ASSERT_TRUE(pool_.WaitStarted(5));
  EXPECT_EQ(sched_->creating(kHost), 5);

  auto st = sched_->state();
  ASSERT_EQ(st.HostTypes.size(), 1u);
  EXPECT_EQ(st.HostTypes[0].Total.Count, 5);
  EXPECT_EQ(st.HostTypes[0].Lorrin.Count, 1);
  EXPECT_EQ(st.HostTypes[0].Try.Count, 2);
  EXPECT_EQ(st.HostTypes[0].Regular.Count, 2);
  EXPECT_EQ(st.HostTypes[0].Total.Oldest, absl::Seconds(5));
  EXPECT_EQ(st.HostTypes[0].Total.Newest, absl::Seconds(1));
  EXPECT_EQ(sched_->waiterState(reqs[4]->item()).Ahead, 0);  // lorrin
  EXPECT_EQ(sched_->waiterState(reqs[0]->item()).Ahead, 4);  // oldest post-submit
  EXPECT_EQ(sched_->waiterState(reqs[2]->item()).Ahead, 3);

  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) {
    pool_.Release(1);
    ASSERT_TRUE(pool_.WaitFinished(i + 1));
    // One more request gets its machine.
    ASSERT_TRUE(returned.WaitFor(i + 1));
    const std::string name = returned.names()[i];
    Request* got = nullptr;
    for (auto& r : reqs) {
      if (r->item()->Name == name) got = r.get();
    }
    ASSERT_NE(got, nullptr);
    auto bc = got->Wait();
    ASSERT_TRUE(bc.ok()) << bc.status();
    auto status = (*bc)->GetStatus(rt::Background());  // a live agent
    EXPECT_TRUE(status.ok()) << status.status();
    order.push_back(got->item()->Name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"lorrin", "try-first", "try-second", "post-new", "post-old"}));
  EXPECT_TRUE(sched_->state().HostTypes.empty());  // an emptied set is not listed
  for (auto& r : reqs) (*r->Wait())->Close().IgnoreError();
}

TEST_F(SchedTest, OneCreationPerUnmetRequest) {
  pool_.Hold();
  Request a(*sched_, Item(false, false, {}, "a"));
  ASSERT_TRUE(pool_.WaitStarted(1));
  EXPECT_EQ(sched_->creating(kHost), 1);
  Request b(*sched_, Item(false, false, {}, "b"));
  ASSERT_TRUE(pool_.WaitStarted(2));
  EXPECT_EQ(sched_->creating(kHost), 2);  // exactly one further creation
  pool_.Release(2);
  ASSERT_TRUE(a.Wait().ok());
  ASSERT_TRUE(b.Wait().ok());
  EXPECT_EQ(pool_.Started(), 2);
  for (auto* r : {&a, &b}) (*r->Wait())->Close().IgnoreError();
}

// A request withdrawn while its machine is being created: the machine goes
// to the next waiter; with none left it is closed (the agent is halted).
TEST_F(SchedTest, WithdrawnRequestsMachineGoesOnOrIsClosed) {
  LogCapture logs;
  pool_.Hold();
  auto first = std::make_unique<Request>(*sched_, Item(false, true, {}, "first"));
  ASSERT_TRUE(pool_.WaitStarted(1));
  first->Cancel();
  auto r = first->Wait();
  EXPECT_TRUE(rt::IsCanceled(r.status())) << r.status();
  EXPECT_TRUE(WaitWaiting(0));

  // The creation continues and serves the next waiter; none is added.
  Request second(*sched_, Item(false, false, {}, "second"));
  ASSERT_TRUE(WaitWaiting(1));
  EXPECT_EQ(pool_.Started(), 1);
  pool_.Release(1);
  auto got = second.Wait();
  ASSERT_TRUE(got.ok()) << got.status();

  // A creation whose only waiter left finishes with nobody waiting: the
  // machine is closed and that is logged.
  auto third = std::make_unique<Request>(*sched_, Item(false, false, {}, "third"));
  ASSERT_TRUE(pool_.WaitStarted(2));
  third->Cancel();
  EXPECT_FALSE(third->Wait().ok());
  pool_.Release(1);
  ASSERT_TRUE(logs.WaitFor("sched: no waiter for taskling of type \"host-linux-stretch\"; closing"));
  auto clients = pool_.Clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0], *got);
  clients[1]->PeerDead().Wait();  // Close halts the agent and declares it dead
  EXPECT_TRUE(clients[1]->IsBroken());
  EXPECT_TRUE(sched_->state().HostTypes.empty());
  (*got)->Close().IgnoreError();
}

TEST_F(SchedTest, FailedCreationBacksOffAndTellsWaiters) {
  LogCapture logs;
  pool_.FailNext(absl::UnavailableError("out of quota"));
  pool_.FailNext(absl::UnavailableError("out of quota"));
  Request req(*sched_, Item(true, false, {}, "lorrin"));
  ASSERT_TRUE(pool_.WaitFinished(1));
  ASSERT_TRUE(logs.WaitFor("next attempt in 1s"));
  ASSERT_TRUE(clock_.WaitForPending(1));
  EXPECT_EQ(pool_.Started(), 1);  // no immediate retry
  EXPECT_FALSE(req.Done());
  auto ws = sched_->waiterState(req.item());
  EXPECT_EQ(ws.Message, "creating a machine of type \"host-linux-stretch\" failed: out of quota; next attempt in 1s");
  auto st = sched_->state();
  ASSERT_EQ(st.HostTypes.size(), 1u);
  EXPECT_EQ(st.HostTypes[0].LastError.message(), "out of quota");

  clock_.Advance(absl::Milliseconds(999));
  EXPECT_EQ(pool_.Started(), 1);
  clock_.Advance(absl::Milliseconds(1));
  ASSERT_TRUE(pool_.WaitFinished(2));  // second attempt, fails again: 2 s
  ASSERT_TRUE(logs.WaitFor("(2 in a row): out of quota; next attempt in 2s"));
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(absl::Seconds(1));
  EXPECT_EQ(pool_.Started(), 2);
  clock_.Advance(absl::Seconds(1));
  auto got = req.Wait();  // third attempt succeeds
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(pool_.Started(), 3);
  EXPECT_EQ(sched_->waiterState(req.item()).Message, "");
  (*got)->Close().IgnoreError();
}

// The back-off belongs to the failing host type: another one is served at
// once meanwhile.
TEST_F(SchedTest, BackOffIsPerHostType) {
  LogCapture logs;
  pool_.FailNext(absl::UnavailableError("zone exhausted"));
  Request a(*sched_, Item(false, false, {}, "a"));
  ASSERT_TRUE(logs.WaitFor("next attempt in 1s"));
  SchedItem other = Item(false, false, {}, "b");
  other.HostType = "host-linux-sid";
  Request b(*sched_, other);
  auto got = b.Wait();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_FALSE(a.Done());
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(absl::Seconds(1));
  ASSERT_TRUE(a.Wait().ok());
  (*got)->Close().IgnoreError();
  (*a.Wait())->Close().IgnoreError();
}

TEST_F(SchedTest, LastProgressOnlyWhenNewerThanOldestWaiter) {
  Request a(*sched_, Item(false, false, {}, "a"));
  auto got = a.Wait();  // hand-over at time T
  ASSERT_TRUE(got.ok());
  pool_.Hold();
  clock_.Advance(absl::Seconds(10));
  Request b(*sched_, Item(false, false, {}, "b"));  // waits since T+10
  ASSERT_TRUE(WaitWaiting(1));
  clock_.Advance(absl::Seconds(5));
  auto st = sched_->state();
  ASSERT_EQ(st.HostTypes.size(), 1u);
  EXPECT_EQ(st.HostTypes[0].Total.Oldest, absl::Seconds(5));
  EXPECT_EQ(st.HostTypes[0].LastProgress, absl::ZeroDuration());  // 15 s ago, older than the waiter
  pool_.Release(1);
  ASSERT_TRUE(b.Wait().ok());
  (*got)->Close().IgnoreError();
  (*b.Wait())->Close().IgnoreError();
}

}  // namespace
}  // namespace coordinator
