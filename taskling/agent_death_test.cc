// An agent that dies or freezes in the middle of a build is declared dead by
// the heartbeat: three failed status requests in a row, a heartbeat period
// apart. The test runs with a short period and a longer, different header
// limit, so the two can be told apart in how long death takes.
#include <signal.h>

#include <atomic>
#include <string>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "runtime/task.h"
#include "runtime/testing_output.h"
#include "taskling/agentproc.h"
#include "taskling/client.h"
#include "taskling/internal.h"

namespace taskling {
namespace {

using testing::AgentProcess;

constexpr absl::Duration kPeriod = absl::Seconds(1);           // between status requests
constexpr absl::Duration kHeadLimit = absl::Milliseconds(1500);  // a status answer's head

struct Outcome {
  absl::Status exec_err;
  absl::Duration exec_after, dead_after;
  std::string dead_err;
  int failure_calls = 0;
  bool broken = false;
};

// Starts a long command, then does to the agent what hurt does; reports how
// the client saw it.
Outcome Hurt(AgentProcess& agent, const Timing& timing, const std::function<void()>& hurt) {
  Outcome out;
  auto c = NewClient(agent.addr(), NoKeyPair(), timing);
  std::atomic<int> failures{0};
  rt::Event failed;
  c->SetOnHeartbeatFailure([&] {
    failures++;
    failed.Fire();
  });
  absl::Status exec_err;
  absl::Time hurt_at = absl::InfiniteFuture();
  rt::testutil::OutputRecorder output;
  rt::TaskGroup g;
  EXPECT_TRUE(g.Spawn([&] {
                 ExecOpts o;
                 o.Output = &output;
                 o.SystemLevel = true;
                 o.Args = {"-c", "echo running; exec sleep 120"};
                 auto r = c->Exec(rt::Background(), "/bin/sh", o);
                 exec_err = r.second;
                 out.exec_after = absl::Now() - hurt_at;
               }).ok());
  // The hurt lands in the middle of the command: it runs, and its output
  // streams to the client.
  EXPECT_TRUE(output.WaitForText("running\n", absl::Seconds(10)));
  hurt_at = absl::Now();
  hurt();
  bool dead = c->PeerDead().WaitFor(absl::Seconds(30));
  out.dead_after = absl::Now() - hurt_at;
  EXPECT_TRUE(dead);
  g.Wait();
  out.exec_err = exec_err;
  out.dead_err = std::string(c->DeadErr().message());
  // The failure function runs once the heartbeat has seen the death.
  EXPECT_TRUE(failed.WaitFor(absl::Seconds(10)));
  out.failure_calls = failures.load();
  out.broken = c->IsBroken();
  return out;
}

TEST(AgentDeath, KilledOrFrozenMidBuild) {
  Timing t;
  t.heartbeat = kPeriod;
  t.status_head = kHeadLimit;
  auto killed = AgentProcess::Start({});
  auto frozen = AgentProcess::Start({});
  ASSERT_NE(killed, nullptr);
  ASSERT_NE(frozen, nullptr);
  Outcome k, f;
  {
    rt::TaskGroup g;
    ASSERT_TRUE(g.Spawn([&] { k = Hurt(*killed, t, [&] { killed->Kill(); }); }).ok());
    ASSERT_TRUE(g.Spawn([&] { f = Hurt(*frozen, t, [&] { frozen->Signal(SIGSTOP).IgnoreError(); }); }).ok());
    g.Wait();
  }

  // Killed: the command's stream breaks at once; three refused status
  // requests, a period apart, declare it dead within three periods.
  EXPECT_TRUE(absl::StartsWith(k.exec_err.message(), "error copying response: ")) << k.exec_err;
  EXPECT_LT(k.exec_after, absl::Seconds(5));
  EXPECT_GE(k.dead_after, 2 * kPeriod);
  EXPECT_LE(k.dead_after, 3 * kPeriod + absl::Seconds(1));
  EXPECT_TRUE(absl::StrContains(k.dead_err, "failed heartbeat after")) << k.dead_err;
  EXPECT_EQ(k.failure_calls, 1);
  EXPECT_TRUE(k.broken);

  // Frozen: each status request waits its header limit for a head, then
  // the period passes before the next; the waiting command ends with the
  // reason of death.
  EXPECT_GE(f.dead_after, 2 * kPeriod + 3 * kHeadLimit - absl::Milliseconds(100));
  EXPECT_LE(f.dead_after, 3 * kPeriod + 3 * kHeadLimit + absl::Seconds(2));
  EXPECT_TRUE(absl::EndsWith(f.dead_err, "err=timeout waiting for headers")) << f.dead_err;
  EXPECT_EQ(f.exec_err.message(), f.dead_err);
  EXPECT_EQ(f.failure_calls, 1);
  std::printf("killed: stream ended after %s, dead after %s\nfrozen: dead after %s\n",
              absl::FormatDuration(k.exec_after).c_str(), absl::FormatDuration(k.dead_after).c_str(),
              absl::FormatDuration(f.dead_after).c_str());
}

}  // namespace
}  // namespace taskling
