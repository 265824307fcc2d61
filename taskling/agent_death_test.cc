// An agent that dies or freezes in the middle of a build is declared dead by
// the heartbeat: three failed status requests in a row, 10 s apart.
#include <signal.h>

#include <atomic>
#include <string>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "runtime/task.h"
#include "taskling/agentproc.h"
#include "taskling/client.h"

namespace taskling {
namespace {

using testing::AgentProcess;

struct Outcome {
  absl::Status exec_err;
  absl::Duration exec_after, dead_after;
  std::string dead_err;
  int failure_calls = 0;
  bool broken = false;
};

// Starts a long command, then does to the agent what hurt does; reports how
// the client saw it.
Outcome Hurt(AgentProcess& agent, const std::function<void()>& hurt) {
  Outcome out;
  auto c = NewClient(agent.addr(), NoKeyPair());
  std::atomic<int> failures{0};
  c->SetOnHeartbeatFailure([&] { failures++; });
  absl::Status exec_err;
  absl::Time hurt_at = absl::InfiniteFuture();
  rt::Event started;
  rt::TaskGroup g;
  g.Spawn([&] {
    rt::StringWriter w;
    ExecOpts o;
    o.Output = &w;
    o.SystemLevel = true;
    o.Args = {"120"};
    o.OnStartExec = [&] { started.Fire(); };
    auto r = c->Exec(rt::Background(), "/bin/sleep", o);
    exec_err = r.second;
    out.exec_after = absl::Now() - hurt_at;
  });
  EXPECT_TRUE(started.WaitFor(absl::Seconds(10)));
  absl::SleepFor(absl::Milliseconds(500));
  hurt_at = absl::Now();
  hurt();
  bool dead = c->PeerDead().WaitFor(absl::Seconds(75));
  out.dead_after = absl::Now() - hurt_at;
  EXPECT_TRUE(dead);
  g.Wait();
  out.exec_err = exec_err;
  out.dead_err = std::string(c->DeadErr().message());
  absl::SleepFor(absl::Milliseconds(50));
  out.failure_calls = failures.load();
  out.broken = c->IsBroken();
  return out;
}

TEST(AgentDeath, KilledOrFrozenMidBuild) {
  auto killed = AgentProcess::Start({});
  auto frozen = AgentProcess::Start({});
  ASSERT_NE(killed, nullptr);
  ASSERT_NE(frozen, nullptr);
  Outcome k, f;
  rt::TaskGroup g;
  g.Spawn([&] { k = Hurt(*killed, [&] { killed->Kill(); }); });
  g.Spawn([&] { f = Hurt(*frozen, [&] { frozen->Signal(SIGSTOP).IgnoreError(); }); });
  g.Wait();

  // Killed: the command's stream breaks at once; three refused status
  // requests, 10 s apart, declare it dead within 30 s.
  EXPECT_TRUE(absl::StartsWith(k.exec_err.message(), "error copying response: ")) << k.exec_err;
  EXPECT_LT(k.exec_after, absl::Seconds(5));
  EXPECT_LE(k.dead_after, absl::Seconds(31));
  EXPECT_TRUE(absl::StrContains(k.dead_err, "failed heartbeat after")) << k.dead_err;
  EXPECT_EQ(k.failure_calls, 1);
  EXPECT_TRUE(k.broken);

  // Frozen: each status request waits its 10 s for a head; the waiting
  // command ends with the reason of death.
  EXPECT_LE(f.dead_after, absl::Seconds(62));
  EXPECT_TRUE(absl::EndsWith(f.dead_err, "err=timeout waiting for headers")) << f.dead_err;
  EXPECT_EQ(f.exec_err.message(), f.dead_err);
  EXPECT_EQ(f.failure_calls, 1);
  std::printf("killed: stream ended after %s, dead after %s\nfrozen: dead after %s\n",
              absl::FormatDuration(k.exec_after).c_str(), absl::FormatDuration(k.dead_after).c_str(),
              absl::FormatDuration(f.dead_after).c_str());
}

}  // namespace
}  // namespace taskling
