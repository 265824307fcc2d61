// The launcher as the supervisor of the farm's programs: the secrets it
// makes, the processes it adopts, and its restarts while the coordinator
// comes back.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "cmd/farm/testing_farm.h"
#include "gtest/gtest.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"

namespace {

using farmtest::Answers;
using farmtest::Eventually;

// The farm's processes that have ended and not been reaped.
std::vector<int> Zombies(pid_t farm) {
  std::vector<int> out;
  for (int pid : rt::ChildPids(farm)) {
    if (auto st = rt::ReadProcStat(pid); st && st->state == 'Z') out.push_back(pid);
  }
  return out;
}

// How many lines of text from offset on contain what.
int LinesWith(const std::string& text, size_t offset, const std::string& what) {
  int n = 0;
  for (absl::string_view line : absl::StrSplit(absl::string_view(text).substr(offset), '\n')) {
    n += absl::StrContains(line, what);
  }
  return n;
}

// The last n lines of text, leaving out those that contain any of skip.
std::string LastLines(const std::string& text, size_t n, const std::vector<std::string>& skip = {}) {
  std::vector<absl::string_view> lines;
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || absl::StrContains(line, s);
    if (!skipped) lines.push_back(line);
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - n);
  return absl::StrJoin(lines, "\n");
}

// The end of each local VM's console, for a failure's message.
std::string VMConsoles(const std::string& state) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(state + "/platform/qce", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "console.log") continue;
    absl::StrAppend(&out, "\nthe console of ", it->path().parent_path().filename().string(), " ends:\n",
                    LastLines(rt::ReadFile(it->path().string()).value_or(""), 20));
  }
  return out;
}

// What the farm shows of its work, for a failure's message: the grid's
// revisions and the coordinator's running builds.
std::string WorkSeen(const farmtest::Launcher& farm) {
  auto grid = farm.Grid();
  auto active = farm.ActiveBuilds();
  return absl::StrCat(
      "the grid shows ",
      grid.ok() ? absl::StrCat(farmtest::Revisions(*grid, "zu").size(), " revisions of zu")
                : absl::StrCat("nothing (", grid.status().message(), ")"),
      "; the coordinator runs ",
      active.ok() ? absl::StrCat(active->size(), " post-submit builds")
                  : absl::StrCat("no builds it shows (", active.status().message(), ")"));
}

// A farm of its own, in a temporary state directory, brought up by Start.
struct UpFarm {
  rt::testutil::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  const int base = farmtest::FreePorts();
  std::optional<farmtest::Launcher> farm;

  void Start() {
    ASSERT_NE(base, 0);
    farm.emplace(state, base, std::vector<std::string>{"farm.vm_cpus=4"});
    ASSERT_TRUE(farm->WaitUp()) << farm->Output();
  }
};

TEST(FarmSupervision, SecretsOrphansAndAgentsWhileTheCoordinatorIsDown) {
  UpFarm up;
  ASSERT_NO_FATAL_FAILURE(up.Start());
  farmtest::Launcher& farm = *up.farm;
  const std::string& state = up.state;
  const int base = up.base;

  // The review-server password of the bot shares nothing with the master key.
  auto master = rt::ReadFile(state + "/platform/secrets/builder-master-key");
  auto bot = rt::ReadFile(state + "/platform/secrets/lwulh-bwqhzckm");
  ASSERT_TRUE(master.ok() && bot.ok());
  EXPECT_EQ(master->size(), 40u);
  EXPECT_FALSE(bot->empty());
  EXPECT_FALSE(absl::StrContains(*master, *bot)) << "bot password " << *bot << " is part of the master key";

  // The local VMs' programs outlive the shell that started them and end
  // below the launcher once their VM is deleted: it reaps them.
  const std::string coordinatorLog = state + "/logs/coordinator.log";
  ASSERT_TRUE(Eventually(
      [&] {
        return absl::StrContains(rt::ReadFile(coordinatorLog).value_or(""), "Sent request to delete instance");
      },
      absl::Minutes(2)))
      << "the coordinator's log ends (without the reverse agents' comings and goings and the waits for "
         "quota):\n"
      << LastLines(rt::ReadFile(coordinatorLog).value_or("(none)"), 80,
                   {"awaiting_qce_quota", "Registering reverse taskling", "Taskling farm-", "static_builder",
                    "clean_taskling", "waiting_machine_in_use"})
      << "\n" << WorkSeen(farm)
      << "\nthe corpus server's log ends:\n"
      << LastLines(rt::ReadFile(state + "/logs/corpexd.log").value_or("(none)"), 20)
      << "\nthe launcher's output ends:\n"
      << LastLines(farm.Output(), 40) << VMConsoles(state);
  EXPECT_TRUE(Eventually([&] { return Zombies(farm.LauncherPid()).empty(); }, absl::Seconds(30)))
      << Zombies(farm.LauncherPid()).size() << " ended processes not reaped";

  // The coordinator killed, and its next run held before it listens: the
  // agents fail at once meanwhile, which does not stop the farm.
  const int https = base + 4;
  size_t mark = 0;
  pid_t held = 0;
  for (int attempt = 0; attempt < 5 && held == 0; attempt++) {
    const pid_t old = farm.ChildRunning("coordinator");
    ASSERT_NE(old, 0);
    mark = farm.Output().size();
    ASSERT_EQ(::kill(-old, SIGKILL), 0);
    pid_t next = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          next = farm.ChildRunning("coordinator");
          return next != 0 && next != old;
        },
        absl::Minutes(1), absl::Milliseconds(1)));
    ::kill(next, SIGSTOP);
    if (!Answers(https)) {
      held = next;
    } else {
      ::kill(next, SIGCONT);  // caught too late; once more
      ASSERT_TRUE(Eventually([&] { return farm.CoordinatorPage("/").ok(); }, absl::Minutes(1)));
    }
  }
  ASSERT_NE(held, 0) << "the coordinator always listened before it could be held";
  const std::string agentEnded = "farm: agent farm-linux-arm64-packet ended";
  const bool failedOften = Eventually([&] { return LinesWith(farm.Output(), mark, agentEnded) >= 7; },
                                      absl::Minutes(1));
  ::kill(held, SIGCONT);
  EXPECT_TRUE(failedOften) << farm.Output().substr(mark);
  EXPECT_FALSE(absl::StrContains(farm.Output(), "keeps failing")) << farm.Output().substr(mark);
  EXPECT_TRUE(Eventually(
      [&] {
        std::string rev = farm.CoordinatorPage("/status/reverse.json").value_or("");
        return absl::StrContains(rev, "\"farm-linux-arm64-packet\"") && absl::StrContains(rev, "\"farm-linux-s390x\"");
      },
      absl::Minutes(1)))
      << farm.CoordinatorPage("/status/reverse.json").value_or("(no answer)");

  // A lease's clean step removes a reverse agent's work directory and its
  // halt ends the agent: each start after makes the directory again, and
  // the farm goes on.
  mark = farm.Output().size();
  for (const char* host : {"farm-linux-arm64-packet", "farm-linux-s390x"}) {
    ASSERT_TRUE(rt::RemoveAll(state + "/agents/" + host + "/work").ok());
  }
  int ended = 0;
  for (int pid : rt::ChildPids(farm.LauncherPid())) {
    std::string cmdline = rt::ReadFile(absl::StrCat("/proc/", pid, "/cmdline")).value_or("");
    if (absl::StrContains(cmdline, "-reverse-type=")) ended += ::kill(-pid, SIGKILL) == 0;
  }
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(Eventually(
      [&] {
        return LinesWith(farm.Output(), mark, "farm: agent farm-") >= 2 &&
               std::filesystem::is_directory(state + "/agents/farm-linux-arm64-packet/work") &&
               std::filesystem::is_directory(state + "/agents/farm-linux-s390x/work");
      },
      absl::Minutes(1)))
      << farm.Output().substr(mark);
  EXPECT_TRUE(Eventually(
      [&] {
        std::string rev = farm.CoordinatorPage("/status/reverse.json").value_or("");
        return absl::StrContains(rev, "\"farm-linux-arm64-packet\"") && absl::StrContains(rev, "\"farm-linux-s390x\"");
      },
      absl::Minutes(1)))
      << farm.CoordinatorPage("/status/reverse.json").value_or("(no answer)");
  EXPECT_FALSE(absl::StrContains(farm.Output().substr(mark), "keeps failing")) << farm.Output().substr(mark);

  EXPECT_EQ(farm.Stop(), "exit status 0") << farm.Output().substr(mark);
  std::vector<std::string> left = farmtest::ProcessesOf(state);
  EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << (left.empty() ? "" : left[0]);
}

// A program that ends and cannot be started again (its log cannot be
// opened) stops the farm with a message and a failed exit status, instead
// of leaving the farm running without it.
TEST(FarmSupervision, AProgramThatCannotStartAgainStopsTheFarm) {
  UpFarm up;
  ASSERT_NO_FATAL_FAILURE(up.Start());
  farmtest::Launcher& farm = *up.farm;
  const std::string& state = up.state;
  const std::string log = state + "/logs/hostdeck.log";
  std::filesystem::remove(log);
  std::filesystem::create_directory(log);
  const pid_t hostdeck = farm.ChildRunning("hostdeck");
  ASSERT_NE(hostdeck, 0);
  ASSERT_EQ(::kill(-hostdeck, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return absl::StrContains(farm.Output(), "farm: stopped"); }, absl::Minutes(1)))
      << farm.Output();
  EXPECT_TRUE(absl::StrContains(farm.Output(), "farm: hostdeck cannot be started again (")) << farm.Output();
  EXPECT_EQ(farm.Stop(), "exit status 1") << farm.Output();
  std::vector<std::string> left = farmtest::ProcessesOf(state);
  EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << (left.empty() ? "" : left[0]);
}

// Killed with SIGKILL, the process started (the guard) or the launcher
// below it leaves no process of the farm and no port taken: the launcher
// stops the farm when the guard goes, and the guard ends what the launcher
// leaves.
TEST(FarmSupervision, SIGKILLLeavesNoProcessOrPort) {
  for (const bool guard : {true, false}) {
    SCOPED_TRACE(guard ? "the guard killed" : "the launcher killed");
    UpFarm up;
    ASSERT_NO_FATAL_FAILURE(up.Start());
    farmtest::Launcher& farm = *up.farm;
    // With a local VM running, whose programs are not the launcher's
    // children.
    ASSERT_TRUE(Eventually([&] { return !VMConsoles(up.state).empty(); }, absl::Minutes(2)));
    const pid_t launcher = farm.LauncherPid();
    ASSERT_NE(launcher, 0);
    ASSERT_EQ(::kill(guard ? farm.Pid() : launcher, SIGKILL), 0);
    EXPECT_NE(farm.Stop(), "exit status 0");
    std::vector<std::string> left;
    EXPECT_TRUE(Eventually([&] { return (left = farmtest::ProcessesOf(up.state)).empty(); }, absl::Seconds(30)))
        << left.size() << " left, first: " << (left.empty() ? "" : left[0]);
    for (int p = up.base; p < up.base + farmtest::kFarmPorts; p++) {
      EXPECT_TRUE(Eventually([&] { return !Answers(p); }, absl::Seconds(30))) << "port " << p << " still answers";
    }
  }
}

// A state made when the bot's password was the master key's first digits:
// the next start replaces the password and keeps the key. (The source tree
// given is missing, so the farm stops on its own right after.)
TEST(FarmSupervision, AnEarlierStatesBotPasswordIsReplaced) {
  rt::testutil::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  const std::string secrets = state + "/platform/secrets/";
  const std::string master = "0123456789abcdef0123456789abcdef01234567";
  std::filesystem::create_directories(secrets);
  ASSERT_TRUE(rt::WriteFile(secrets + "builder-master-key", master).ok());
  ASSERT_TRUE(rt::WriteFile(secrets + "lwulh-bwqhzckm", master.substr(0, 8)).ok());
  const int base = farmtest::FreePorts();
  ASSERT_NE(base, 0);
  rt::Command farm({farmtest::BinaryDir() + "/bin/farm", "-state=" + state, absl::StrCat("-port=", base),
                    "-src=" + tmp.path() + "/no-source"});
  std::string out;
  EXPECT_FALSE(farm.CombinedOutput(&out).ok());
  EXPECT_TRUE(absl::StrContains(out, "farm: stopped")) << out;
  EXPECT_EQ(rt::ReadFile(secrets + "builder-master-key").value_or(""), master);
  const std::string bot = rt::ReadFile(secrets + "lwulh-bwqhzckm").value_or("");
  EXPECT_EQ(bot.size(), 8u);
  EXPECT_FALSE(absl::StrContains(master, bot)) << bot;
}

}  // namespace
