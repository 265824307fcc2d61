#include "cmd/reposync/server.h"

#include <string>

#include "corpex/corpexd/qcslog/testing_server.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "gerrit/auth.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "runtime/task.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"

namespace reposync {
namespace {

// Takes the pending wake-up of name, if any.
bool Woken(State& st, const std::string& name) {
  std::optional<bool> v;
  return st.repoTickler(name)->TryRecv(&v);
}

// Waits (in real time, at most 30 s) for the wake-up of name.
bool WaitWoken(State& st, const std::string& name) {
  auto [ctx, cancel] = rt::WithTimeout(rt::Context(), absl::Seconds(30));
  bool got = st.repoTickler(name)->Recv(ctx).has_value();
  cancel();
  return got;
}

TEST(ReposyncTriggers, ThePollWakesChangedProjectsOnce) {
  auto review = gerrit::gerrittest::Server::Start();
  ASSERT_TRUE(review.ok()) << review.status();
  auto branch = [&](const std::string& p, const std::string& rev) {
    gerrit::BranchInfo b;
    b.Ref = "refs/heads/master";
    b.Revision = rev;
    (*review)->AddBranch(p, b);
  };
  for (const char* p : {"zu", "tools/net", "nomaster"}) {
    gerrit::ProjectInfo pi;
    pi.Name = p;
    (*review)->AddProject(pi);
  }
  branch("zu", std::string(40, '1'));
  branch("tools/net", std::string(40, '2'));
  rt::FakeClock clock;
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  Flags f;
  f.poll = absl::Minutes(1);
  Server srv(f, gerrit::NewClient((*review)->URL(), gerrit::NoAuth()), "", &clock, ctx);
  auto projects = srv.gerritMetaMap();
  ASSERT_TRUE(projects.ok()) << projects.status();
  EXPECT_EQ(*projects, (std::map<std::string, std::string>{{"tools/net", std::string(40, '2')}, {"zu", std::string(40, '1')}}));

  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { srv.pollGerritAndTickle(); }).ok());
  // The first poll wakes every project once; then it sleeps (its
  // listing's deadline is gone by then, so the one timer is the pause).
  EXPECT_TRUE(WaitWoken(*srv.state(), "zu"));
  EXPECT_TRUE(WaitWoken(*srv.state(), "net"));
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(Woken(*srv.state(), "nomaster"));
  // Then only a project whose head moved.
  branch("tools/net", std::string(40, '3'));
  clock.Advance(absl::Minutes(1));
  EXPECT_TRUE(WaitWoken(*srv.state(), "net"));
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(Woken(*srv.state(), "zu"));
  EXPECT_FALSE(Woken(*srv.state(), "net"));
  cancel();
  g.Wait();
}

TEST(ReposyncTriggers, TheLogTailWakesProjectsOfTheGitHostOnly) {
  rt::testutil::TempDir t;
  qcslog::testing::LogServer log(t.path());
  ASSERT_TRUE(log.ok());
  log.Project("before.example/old");
  rt::FakeClock clock;
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  Server srv(Flags{}, nullptr, log.LogsURL(), &clock, ctx);
  rt::testutil::LogCapture logs;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { srv.subscribeToCorpexAndTickle(); }).ok());
  // Following: the tail's once-a-second tick and the restart ticker.
  ASSERT_TRUE(clock.WaitForPending(2));
  log.Project("elsewhere.example/net");
  log.Project(GitHostPrefix() + "net");
  // The tail's long poll may end with the first record only; it then lists
  // again on its next tick, which is given here (a tick not waited for yet
  // is kept for the next wait).
  clock.Advance(absl::Seconds(1));
  EXPECT_TRUE(WaitWoken(*srv.state(), "net"));
  EXPECT_TRUE(logs.Has("corpex refs for " + GitHostPrefix() + "net changed"));
  EXPECT_FALSE(Woken(*srv.state(), "net"));
  EXPECT_FALSE(logs.Has("corpex refs for elsewhere.example/net"));
  cancel();
  g.Wait();
}

}  // namespace
}  // namespace reposync
