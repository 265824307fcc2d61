// The farm's latency and reliability, through its launcher on a temporary
// state directory and free ports:
//
//   1. N commits pushed to the review server one after the other: the time
//      from each push to its row and to its filled cells of the two reverse
//      builders in hostdeck's grid (p50 and max). The coordinator looks for
//      work every 15 s, so the pushes are spread over that period: push i
//      comes i*15s/N after the cells of the one before filled.
//   2. The coordinator, hostdeck and corpexd killed once each (SIGKILL to
//      the child's process group) while a build of a pushed commit runs on
//      the reverse agents (the commit's make step waits for a file, which
//      is made right after the kill); the launcher starts them again. Then:
//      every pushed commit ends with exactly one result per reverse builder
//      (one summary entry, one finished build record), no hostdeck result or
//      log stored before a kill is lost or changed, the corpus log replays
//      with every pushed commit, and once the farm stops no process of it
//      is left (no local VM, no agent, nothing below the launcher) and the
//      local VM service holds no instance.
//
//   farm_benchmark [-pushes 6] [-kill coordinator,hostdeck,corpexd] [-keep] [-src DIR]
//
// Figures and checks go to standard output; the exit status is 1 when a
// check failed.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "cmd/farm/testing_farm.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "corpex/corpexd/qcslog/qcslog.h"
#include "platform/docdb/docdb.h"
#include "platform/objstore/objstore.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/signal.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace {

namespace docdb = platform::docdb;

const char* const kReverseBuilders[] = {"linux-arm64-packet", "linux-s390x-ibm"};
// How often the coordinator reads the grid for work ("coordinator.find_work_period").
constexpr absl::Duration kFindWorkPeriod = absl::Seconds(15);
constexpr char kGitHost[] = "zu.source.zu.example";
constexpr char kHostdeckProject[] = "farm";

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("  %-4s %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) failures++;
}

std::string Secs(absl::Duration d) { return absl::StrFormat("%.1fs", absl::ToDoubleSeconds(d)); }

absl::Duration Percentile(std::vector<absl::Duration> v, double p) {
  if (v.empty()) return absl::ZeroDuration();
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The reverse builders' cells of rev: how many are filled.
int FilledCells(const farmtest::Launcher& farm, const std::string& rev) {
  auto grid = farm.Grid();
  if (!grid.ok()) return 0;
  int n = 0;
  for (const char* b : kReverseBuilders) n += !farmtest::Cell(*grid, "zu", rev, b).value_or("").empty();
  return n;
}

// What hostdeck stores of one kind: each record's key and its properties.
std::map<std::string, std::string> Stored(docdb::Client& db, const std::string& kind) {
  std::map<std::string, std::string> out;
  auto all = db.GetAll(rt::Background(), docdb::Query(kind).Namespace("Git"));
  if (!all.ok()) {
    std::printf("reading %s records: %s\n", kind.c_str(), all.status().ToString().c_str());
    return out;
  }
  for (const auto& e : *all) {
    std::string props;
    for (const auto& p : e.properties) {
      absl::StrAppend(&props, p.name, "=", p.value.s, "/", p.value.i, "/", p.value.b, ";");
    }
    out[e.key.String()] = props;
  }
  return out;
}

struct Snapshot {
  std::map<std::string, std::string> results, logs;
};

Snapshot Take(docdb::Client& db) { return {Stored(db, "Result"), Stored(db, "Log")}; }

// The records of before that after lacks or holds changed.
std::vector<std::string> Lost(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end()) out.push_back(k + " (gone)");
    else if (it->second != v) out.push_back(k + " (changed)");
  }
  return out;
}

// The local VMs of the farm's VM service, as "<zone>/<name>".
std::set<std::string> LocalVMs(const std::string& state) {
  platform::vmservice::LocalVMService vms(state + "/platform/qce");
  std::set<std::string> out;
  for (const auto& zone : buildenv::Production()->VMZones) {
    auto list = vms.ListInstances(rt::Background(), buildenv::Production()->ProjectName, zone);
    if (!list.ok()) continue;
    for (const auto& i : *list) out.insert(zone + "/" + i.Name);
  }
  return out;
}

using farmtest::Answers;

int Run(int pushes, bool keep, const std::set<std::string>& kills) {
  // Whatever outlives the launcher comes to us, where it is seen.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  rt::BlockStopSignals();
  auto tmp = rt::MakeTempDir("farm-bench-");
  if (!tmp.ok()) {
    std::fprintf(stderr, "temporary directory: %s\n", tmp.status().ToString().c_str());
    return 1;
  }
  const std::string state = *tmp + "/state", work = *tmp + "/work";
  settings::Set("platform.data_dir", state + "/platform");
  const int base = farmtest::FreePorts();
  std::printf("farm benchmark: state %s, ports %d-%d\n", state.c_str(), base, base + 8);
  farmtest::Launcher farm(state, base, {"farm.vm_cpus=4"});
  // Interrupted: the farm stops first.
  std::thread([pid = farm.Pid()] {
    rt::WaitStopSignal();
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::_Exit(2);
  }).detach();
  const absl::Time t0 = absl::Now();
  if (!farm.WaitUp()) {
    std::fprintf(stderr, "the farm did not come up:\n%s\n", farm.Output().c_str());
    return 1;
  }
  std::printf("farm up in %s\n", Secs(absl::Now() - t0).c_str());

  // The fixture's commits, built by both reverse agents.
  std::vector<std::string> fixture;
  bool warm = farmtest::Eventually(
      [&] {
        auto g = farm.Grid();
        if (!g.ok()) return false;
        fixture = farmtest::Revisions(*g, "zu");
        if (fixture.size() < 2) return false;
        for (const auto& rev : fixture) {
          if (FilledCells(farm, rev) < 2) return false;
        }
        return true;
      },
      absl::Minutes(4), absl::Milliseconds(500));
  Check(warm, absl::StrCat("the fixture's ", fixture.size(), " commits built by both reverse agents after ",
                           Secs(absl::Now() - t0)));
  if (auto g = farm.Grid(); !g.ok()) std::printf("  the grid: %s\n", g.status().ToString().c_str());

  // 1. Push to filled cell.
  std::printf("\npush to filled cell (%d pushes, one at a time, spread over the coordinator's %s work period):\n",
              pushes, Secs(kFindWorkPeriod).c_str());
  std::vector<std::string> pushed;
  std::vector<absl::Duration> shown, first, both;
  for (int i = 0; i < pushes; i++) {
    if (!rt::SleepFor(rt::Background(), kFindWorkPeriod * i / pushes).ok()) break;
    auto rev = farmtest::PushCommit(
        farm.Review() + "/zu", work, "fixture/tests",
        [i](const std::string& old) { return old + absl::StrCat("bench", i, " 0\n"); },
        absl::StrCat("fixture: bench test ", i));
    if (!rev.ok()) {
      Check(false, "push: " + rev.status().ToString());
      break;
    }
    const absl::Time at = absl::Now();
    pushed.push_back(*rev);
    absl::Duration d0 = absl::InfiniteDuration(), d1 = absl::InfiniteDuration();
    bool done = farmtest::Eventually(
        [&] {
          auto g = farm.Grid();
          if (!g.ok()) return false;
          int n = 0;
          for (const char* b : kReverseBuilders) n += !farmtest::Cell(*g, "zu", *rev, b).value_or("").empty();
          if (d0 == absl::InfiniteDuration() && farmtest::Cell(*g, "zu", *rev, kReverseBuilders[0]).has_value()) {
            d0 = absl::Now() - at;
          }
          if (n >= 1 && d1 == absl::InfiniteDuration()) d1 = absl::Now() - at;
          return n == 2;
        },
        absl::Minutes(3), absl::Milliseconds(100));
    const absl::Duration d2 = absl::Now() - at;
    std::printf("  push %d %.10s: in the grid %s, first cell %s, both %s\n", i + 1, rev->c_str(),
                d0 == absl::InfiniteDuration() ? "-" : Secs(d0).c_str(),
                d1 == absl::InfiniteDuration() ? "-" : Secs(d1).c_str(), done ? Secs(d2).c_str() : "not filled");
    if (!done) {
      Check(false, "cells of " + *rev + " filled within 3 minutes");
      continue;
    }
    shown.push_back(d0);
    first.push_back(d1);
    both.push_back(d2);
  }
  if (!both.empty()) {
    std::printf("  push to its row in the grid: p50 %s, max %s\n", Secs(Percentile(shown, 0.5)).c_str(),
                Secs(Percentile(shown, 1)).c_str());
    std::printf("  push to first cell: p50 %s, max %s; to both cells: p50 %s, max %s\n",
                Secs(Percentile(first, 0.5)).c_str(), Secs(Percentile(first, 1)).c_str(),
                Secs(Percentile(both, 0.5)).c_str(), Secs(Percentile(both, 1)).c_str());
  }

  // 2. Kills in the middle of a build.
  auto db = docdb::OpenLocal(state + "/platform/docdb.sqlite", kHostdeckProject);
  auto builds = docdb::OpenLocal(state + "/platform/docdb.sqlite", buildenv::Production()->ProjectName);
  if (!db.ok() || !builds.ok()) {
    std::fprintf(stderr, "the farm's store: %s %s\n", db.status().ToString().c_str(),
                 builds.status().ToString().c_str());
    return 1;
  }
  std::printf("\nkills while a build runs:\n");
  struct Victim {
    std::string program;
    int port;
  };
  Snapshot before;
  for (const Victim& v : std::vector<Victim>{{"coordinator", base + 4}, {"hostdeck", base + 3}, {"corpexd", base + 1}}) {
    if (kills.count(v.program) == 0) continue;
    const std::string release = *tmp + "/release-" + v.program;
    auto rev = farmtest::PushCommit(
        farm.Review() + "/zu", work, "fixture/make", [&](const std::string&) { return "waitfor " + release + "\n"; },
        "fixture: make waits for " + v.program + "'s kill");
    if (!rev.ok()) {
      Check(false, "push: " + rev.status().ToString());
      continue;
    }
    pushed.push_back(*rev);
    const absl::Time at = absl::Now();
    bool running = farmtest::Eventually(
        [&] {
          auto active = farm.ActiveBuilds();
          if (!active.ok()) return false;
          for (const auto& b : *active) {
            if (b.Commit == *rev && (b.Builder == kReverseBuilders[0] || b.Builder == kReverseBuilders[1])) return true;
          }
          return false;
        },
        absl::Minutes(3), absl::Milliseconds(100));
    if (!running) {
      Check(false, v.program + ": a build of " + *rev + " running within 3 minutes");
      (void)rt::WriteFile(release, "");
      continue;
    }
    std::printf("  %.10s: a reverse build runs %s after the push\n", rev->c_str(), Secs(absl::Now() - at).c_str());
    const Snapshot snap = Take(**db);
    for (const auto& [k, p] : snap.results) before.results[k] = p;
    for (const auto& [k, p] : snap.logs) before.logs[k] = p;

    const pid_t pid = farm.ChildRunning(v.program);
    if (pid == 0) {
      Check(false, "the launcher's " + v.program + " process found");
      continue;
    }
    const std::set<std::string> vmsAtKill = LocalVMs(state);
    const absl::Time killed = absl::Now();
    ::kill(-pid, SIGKILL);
    // The held builds may finish while the program is away.
    (void)rt::WriteFile(release, "");
    pid_t again = 0;
    bool back = farmtest::Eventually(
        [&] {
          again = farm.ChildRunning(v.program);
          return again != 0 && again != pid && Answers(v.port);
        },
        absl::Minutes(1), absl::Milliseconds(50));
    const absl::Duration restart = absl::Now() - killed;
    bool filled = farmtest::Eventually([&] { return FilledCells(farm, *rev) == 2; }, absl::Minutes(4),
                                       absl::Milliseconds(200));
    Check(back && filled, absl::StrCat(v.program, " killed (pid ", pid, "): answering again after ", Secs(restart),
                                       "; both cells of ", rev->substr(0, 10), " filled ",
                                       filled ? Secs(absl::Now() - killed) : std::string("never"),
                                       " after the kill"));
    if (v.program == "coordinator") {
      // The VMs of the killed coordinator live on until the new one's
      // sweep deletes them (and ends their processes).
      std::string left;
      bool swept = farmtest::Eventually(
          [&] {
            std::set<std::string> now = LocalVMs(state);
            left.clear();
            for (const auto& vm : vmsAtKill) {
              const std::string dir =
                  state + "/platform/qce/" + buildenv::Production()->ProjectName + "/" + vm + ".d";
              if (now.count(vm) || !farmtest::ProcessesOf(dir).empty()) left += " " + vm;
            }
            return left.empty();
          },
          absl::Minutes(3), absl::Milliseconds(500));
      Check(swept, absl::StrCat(vmsAtKill.size(), " local VMs of the killed coordinator deleted with their processes ",
                                swept ? Secs(absl::Now() - killed) : std::string("never"), " after the kill",
                                swept ? "" : "; left:" + left));
    }
  }

  // Every pushed commit: one result per reverse builder, in the summary and
  // as a finished build.
  std::printf("\nafter the kills:\n");
  bool allFilled = farmtest::Eventually(
      [&] {
        for (const auto& rev : pushed) {
          if (FilledCells(farm, rev) < 2) return false;
        }
        return true;
      },
      absl::Minutes(3), absl::Milliseconds(500));
  Check(allFilled, absl::StrCat("all ", pushed.size(), " pushed commits have both cells"));
  auto all = (*builds)->GetAll(rt::Background(), docdb::Query("Build"));
  std::map<std::pair<std::string, std::string>, int> finished, started;
  if (all.ok()) {
    for (const auto& e : *all) {
      auto str = [&](const char* n) { return e.Get(n) ? e.Get(n)->s : std::string(); };
      if (str("Repo") != "zu") continue;  // a sub-repository's build
      started[{str("Rev"), str("Builder")}]++;
      if (!str("Result").empty()) finished[{str("Rev"), str("Builder")}]++;
    }
  }
  // hostdeck's summary of each commit of the main repository ("|<hash>").
  std::map<std::string, std::vector<std::string>> summary;
  if (auto commits = (*db)->GetAll(rt::Background(), docdb::Query("Commit").Namespace("Git")); commits.ok()) {
    for (const auto& e : *commits) {
      if (!absl::StartsWith(e.key.name, "|") || e.Get("ResultData") == nullptr) continue;
      for (const auto& v : e.Get("ResultData")->list) summary[e.key.name.substr(1)].push_back(v.s);
    }
  }
  // Builds whose result did not reach hostdeck: the coordinator finds
  // their cells again as work.
  const std::string coordLog = rt::ReadFile(state + "/logs/coordinator.log").value_or("");
  auto unreported = [&](const std::string& rev, const std::string& b) {
    const std::string line = "{" + b + " " + rev + "  }: Build succeeded but failed to report it to the dashboard";
    int n = 0;
    for (size_t at = coordLog.find(line); at != std::string::npos; at = coordLog.find(line, at + 1)) n++;
    return n;
  };
  int onceEach = 0, rebuilt = 0;
  std::vector<std::string> wrong;
  for (const auto& rev : pushed) {
    const std::vector<std::string>& data = summary[rev];
    for (const char* b : kReverseBuilders) {
      int entries = 0;
      for (const auto& d : data) entries += absl::StartsWith(d, std::string(b) + "|");
      const int n = finished[{rev, b}], lostPost = unreported(rev, b);
      rebuilt += n - 1;
      if (entries == 1 && n - lostPost == 1) {
        onceEach++;
      } else {
        wrong.push_back(absl::StrCat(rev.substr(0, 10), " ", b, ": ", entries, " summary entries, ", n,
                                     " finished builds (", lostPost, " unreported, ", started[{rev, b}],
                                     " started)"));
      }
    }
  }
  Check(wrong.empty(),
        absl::StrCat(onceEach, " cells with exactly one result and one reported build (", rebuilt,
                     " built again after a result that did not reach hostdeck)",
                     wrong.empty() ? "" : "; not so: " + absl::StrJoin(wrong, "; ")));
  for (const auto& rev : pushed) {
    for (const char* b : kReverseBuilders) {
      if (started[{rev, b}] > 1) {
        std::printf("  %.10s %s: %d builds started, %d finished\n", rev.c_str(), b, started[{rev, b}],
                    finished[{rev, b}]);
      }
    }
  }
  const Snapshot after = Take(**db);
  std::vector<std::string> lost = Lost(before.results, after.results), lostLogs = Lost(before.logs, after.logs);
  Check(lost.empty(), absl::StrCat(before.results.size(), " results stored before the kills, ", after.results.size(),
                                   " after; lost or changed: ", lost.empty() ? "none" : absl::StrJoin(lost, ", ")));
  Check(lostLogs.empty(), absl::StrCat(before.logs.size(), " logs stored before the kills, ", after.logs.size(),
                                       " after; lost or changed: ",
                                       lostLogs.empty() ? "none" : absl::StrJoin(lostLogs, ", ")));

  // The stop: nothing of the farm is left.
  std::printf("\nstop:\n");
  const absl::Time stopAt = absl::Now();
  const std::string how = farm.Stop();
  Check(how == "exit status 0", "the launcher ended on SIGTERM in " + Secs(absl::Now() - stopAt) + ": " + how);
  std::vector<std::string> left = farmtest::ProcessesOf(state);
  int orphans = 0;
  for (pid_t p; (p = ::waitpid(-1, nullptr, WNOHANG)) > 0;) orphans++;
  Check(left.empty() && orphans == 0,
        absl::StrCat(left.size(), " processes of the farm left, ", orphans, " came to us",
                     left.empty() ? "" : "; first: " + left[0]));
  {
    const size_t instances = LocalVMs(state).size();
    Check(instances == 0, absl::StrCat(instances, " local VMs left in the VM service"));
  }
  int taken = 0;
  for (int p = base; p < base + farmtest::kFarmPorts - 1; p++) taken += Answers(p);
  Check(taken == 0, absl::StrCat(taken, " of the farm's ports still answer"));

  // The corpus log replays with every pushed commit: corpexd keeps it in
  // the object-store bucket "corpus-log/farm" of the farm's local store.
  {
    corpex::Corpus c;
    rt::log::SetOutput([](std::string_view) {});
    const absl::Time r0 = absl::Now();
    absl::Status s = [&]() -> absl::Status {
      RT_ASSIGN_OR_RETURN(auto store, platform::objstore::OpenLocal(state + "/platform/objstore"));
      qcslog::Options o;
      o.public_host = "localhost";  // the log is only read here
      RT_ASSIGN_OR_RETURN(std::unique_ptr<qcslog::QCSLog> log,
                          qcslog::NewQCSLogWithClient(rt::Background(), std::move(store), "corpus-log/farm", o));
      if (log->Segments().empty()) return absl::NotFoundError("no segment in corpus-log/farm");
      return c.Initialize(rt::Background(), log.get());
    }();
    const absl::Duration took = absl::Now() - r0;
    rt::log::SetOutput(nullptr);
    int found = 0;
    std::string master;
    if (s.ok() && c.Gerrit() != nullptr) {
      if (corpex::GerritProject* p = c.Gerrit()->Project(kGitHost, "zu")) {
        for (const auto& rev : pushed) found += p->GitCommit(rev) != nullptr;
        master = p->Ref("refs/heads/master").String();
      }
    }
    Check(s.ok() && found == static_cast<int>(pushed.size()) && (pushed.empty() || master == pushed.back()),
          absl::StrCat("the corpus log replays in ", Secs(took), " (", s.ok() ? "ok" : s.ToString(), "): ", found,
                       " of ", pushed.size(), " pushed commits, master at the last: ",
                       master == (pushed.empty() ? "" : pushed.back()) ? "yes" : "no (" + master + ")"));
  }

  std::printf("\n%s (%d checks failed); state %s\n", failures == 0 ? "PASS" : "FAIL", failures,
              keep ? state.c_str() : "removed");
  if (!keep) rt::RemoveAll(*tmp).IgnoreError();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int pushes = 6;
  bool keep = false;
  std::string src;
  std::vector<std::string> kills = {"coordinator", "hostdeck", "corpexd"};
  rt::FlagSet fs("farm_benchmark");
  fs.Int(&pushes, "pushes", pushes, "commits pushed one at a time for the latency figures");
  fs.Bool(&keep, "keep", false, "keep the farm's state directory");
  fs.String(&src, "src", "", "source tree (default: ZU_SOURCE_DIR, else the current directory)");
  fs.Func("kill", "the programs killed while a build runs, comma-separated (default coordinator,hostdeck,corpexd; "
                  "empty: none)",
          [&kills](const std::string& v) {
            kills = absl::StrSplit(v, ',', absl::SkipEmpty());
            return absl::OkStatus();
          });
  fs.Parse(argc, argv);
  if (!src.empty()) setenv("ZU_SOURCE_DIR", src.c_str(), 1);
  return Run(pushes, keep, std::set<std::string>(kills.begin(), kills.end()));
}
