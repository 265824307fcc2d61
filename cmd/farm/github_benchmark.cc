// The farm with its GitHub side beside the farm without it
// (farm.github_side=false, the build farm alone), each through its launcher
// on fresh temporary states and free ports:
//
//   1. start-up: from the launcher's start to its "The farm is up" line,
//      over -starts starts of each (median and max);
//   2. resident memory of the whole farm at rest (-rest after the last start
//      is up): the sum of VmRSS over the launcher, its guard and every
//      process of the farm's state;
//   3. with the GitHub side, the latencies a person sees: a commit pushed to
//      the review server to its row in the grid; a change pushed for review
//      to its row on dashlyn's "/reviews"; a pull request opened and
//      labelled "cla: yes" on the stand-in to vannabot's import notice on
//      it; a label command in a comment to the label on the issue.
//
//   farm_github_benchmark [-starts 3] [-rest 30s] [-latency=true]
//
// Figures go to standard output; the exit status is 1 when a farm did not
// start or a step did not happen.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "cmd/farm/testing_farm.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"

namespace {

int failures = 0;

void Fail(const std::string& what) {
  std::printf("  FAIL %s\n", what.c_str());
  std::fflush(stdout);
  failures++;
}

std::string Secs(absl::Duration d) { return absl::StrFormat("%.2fs", absl::ToDoubleSeconds(d)); }

// The resident memory of the process, in KiB; 0 when it is gone.
int64_t RSSKiB(int pid) {
  std::string status = rt::ReadFile(absl::StrCat("/proc/", pid, "/status")).value_or("");
  for (absl::string_view line : absl::StrSplit(status, '\n')) {
    if (!absl::StartsWith(line, "VmRSS:")) continue;
    int64_t kib = 0;
    std::vector<absl::string_view> f = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (f.size() >= 2 && absl::SimpleAtoi(f[1], &kib)) return kib;
  }
  return 0;
}

// The farm's resident memory and its number of processes.
std::pair<int64_t, int> FarmRSS(const farmtest::Launcher& farm) {
  std::set<int> pids = {static_cast<int>(farm.Pid()), static_cast<int>(farm.LauncherPid())};
  for (const std::string& p : farmtest::ProcessesOf(farm.State())) {
    int pid = 0;
    if (absl::SimpleAtoi(p.substr(6, p.find(' ') - 6), &pid)) pids.insert(pid);
  }
  int64_t sum = 0;
  for (int pid : pids) sum += RSSKiB(pid);
  return {sum, static_cast<int>(pids.size())};
}

std::string Run(const std::vector<std::string>& argv, const std::string& dir = "") {
  auto out = farmtest::Run(argv, dir);
  if (!out.ok()) Fail(std::string(out.status().message()));
  return out.value_or("");
}

// The latencies of the GitHub side on a running farm.
void Latencies(const farmtest::Launcher& farm, const std::string& tmp) {
  const std::string github = absl::StrCat("http://127.0.0.1:", farm.Base() + farmtest::kGitHubPort);
  const std::string token(absl::StripAsciiWhitespace(
      rt::ReadFile(farm.State() + "/platform/secrets/github-developer-token").value_or("")));
  auto curl = [&](const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-sS", "-H", "Authorization: token " + token, github + path};
    if (!body.empty()) argv.insert(argv.end() - 1, {"-d", body});
    return Run(argv);
  };

  // A push to the grid's row.
  {
    absl::Time at;
    auto rev = farmtest::PushCommit(farm.Review() + "/zu", tmp + "/push", "fixture/tests",
                                    [&](const std::string& old) {
                                      at = absl::Now();
                                      return old + "benchpush 0\n";
                                    },
                                    "fixture: a pushed test");
    if (!rev.ok()) return Fail(std::string(rev.status().message()));
    const bool row = farmtest::Eventually(
        [&] {
          auto g = farm.Grid();
          if (!g.ok()) return false;
          auto revs = farmtest::Revisions(*g, "zu");
          return std::find(revs.begin(), revs.end(), *rev) != revs.end();
        },
        absl::Minutes(2), absl::Milliseconds(20));
    if (!row) return Fail("the pushed commit's row");
    std::printf("  a push to its row in the grid:                 %s\n", Secs(absl::Now() - at).c_str());
  }

  // A change pushed for review to its row on dashlyn's "/reviews".
  {
    const std::string work = tmp + "/review";
    Run({"git", "clone", "-q", farm.Review() + "/zu", work});
    std::string tests = rt::ReadFile(work + "/fixture/tests").value_or("");
    if (!rt::WriteFile(work + "/fixture/tests", tests + "benchreview 0\n").ok()) return Fail("writing the test");
    const std::string subject = "fixture: a change the benchmark pushed";
    Run({"git", "-c", "user.name=Bench", "-c", "user.email=bench@zu.example", "commit", "-qam",
         subject + "\n\nChange-Id: I" + std::string(40, 'b')},
        work);
    const absl::Time at = absl::Now();
    Run({"git", "push", "-q", "origin", "HEAD:refs/for/master"}, work);
    const std::string reviews = absl::StrCat("http://127.0.0.1:", farm.Base() + farmtest::kDashlynPort, "/reviews");
    const bool shown = farmtest::Eventually(
        [&] { return absl::StrContains(Run({"curl", "-sS", reviews}), "<td class=\"subject\">" + subject); },
        absl::Minutes(2), absl::Milliseconds(20));
    if (!shown) return Fail("the change on dashlyn's /reviews");
    std::printf("  a change pushed for review to dashlyn's /reviews: %s\n", Secs(absl::Now() - at).c_str());
  }

  // A pull request to vannabot's notice.
  {
    const std::string work = tmp + "/pr";
    Run({"git", "clone", "-q", github + "/zuorg/zu.git", work});
    std::string tests = rt::ReadFile(work + "/fixture/tests").value_or("");
    if (!rt::WriteFile(work + "/fixture/tests", tests + "benchpr 0\n").ok()) return Fail("writing the test");
    Run({"git", "-c", "user.name=Bench", "-c", "user.email=bench@zu.example", "commit", "-qam", "fixture: bench"}, work);
    Run({"git", "push", "-q", "origin", "HEAD:refs/heads/bench"}, work);
    const absl::Time at = absl::Now();
    auto opened = rt::json::Parse(
        curl("/repos/zuorg/zu/pulls", R"({"title":"fixture: bench","body":"b","head":"bench","base":"master"})"));
    if (!opened.ok() || opened->find("number") == nullptr) return Fail("opening the pull request");
    const std::string n = std::to_string(opened->find("number")->get<int64_t>());
    curl("/repos/zuorg/zu/issues/" + n + "/labels", R"(["cla: yes"])");
    const bool imported = farmtest::Eventually(
        [&] { return absl::StrContains(curl("/repos/zuorg/zu/issues/" + n + "/comments"), "has been imported"); },
        absl::Minutes(2), absl::Milliseconds(20));
    if (!imported) return Fail("vannabot's notice");
    std::printf("  a pull request to vannabot's import notice:    %s\n", Secs(absl::Now() - at).c_str());
  }

  // A label command to the label.
  {
    const absl::Time at = absl::Now();
    curl("/repos/zuorg/zu/issues/1/comments", R"({"body":"@zubberbot please add NeedsFix"})");
    const bool labelled = farmtest::Eventually(
        [&] { return absl::StrContains(curl("/repos/zuorg/zu/issues/1/labels"), "\"NeedsFix\""); }, absl::Minutes(3),
        absl::Milliseconds(20));
    if (!labelled) return Fail("zubberbot's label");
    std::printf("  a label command to the label (zubberbot):      %s\n", Secs(absl::Now() - at).c_str());
  }
}

void Variant(const std::string& name, bool github, int starts, absl::Duration rest, bool latency) {
  std::printf("%s:\n", name.c_str());
  std::vector<absl::Duration> ups;
  for (int i = 0; i < starts; i++) {
    rt::testutil::TempDir tmp;
    const int base = farmtest::FreePorts();
    if (base == 0) return Fail("no free ports");
    const absl::Time t0 = absl::Now();
    farmtest::Launcher farm(tmp.path() + "/state", base,
                            {"farm.vm_cpus=4", absl::StrCat("farm.github_side=", github ? "true" : "false")});
    if (!farm.WaitUp(absl::Minutes(3))) {
      Fail("start " + std::to_string(i + 1) + ": " + farm.Output().substr(0, 2000));
      continue;
    }
    ups.push_back(absl::Now() - t0);
    if (i + 1 < starts) {
      farm.Stop();
      continue;
    }
    absl::SleepFor(rest);
    auto [kib, procs] = FarmRSS(farm);
    std::sort(ups.begin(), ups.end());
    std::printf("  start to \"The farm is up\" (%zu starts):       median %s, max %s\n", ups.size(),
                Secs(ups[ups.size() / 2]).c_str(), Secs(ups.back()).c_str());
    std::printf("  resident memory at rest (%s after the start):  %.1f MiB in %d processes\n", Secs(rest).c_str(),
                static_cast<double>(kib) / 1024.0, procs);
    if (github && latency) Latencies(farm, tmp.path());
    std::fflush(stdout);
    farm.Stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  int starts = 3;
  absl::Duration rest = absl::Seconds(30);
  bool latency = true;
  rt::FlagSet fs("farm_github_benchmark");
  fs.Int(&starts, "starts", 3, "fresh starts of each farm");
  fs.Duration(&rest, "rest", absl::Seconds(30), "how long the farm rests before its memory is read");
  fs.Bool(&latency, "latency", true, "measure the GitHub side's latencies");
  fs.Parse(argc, argv);
  std::printf("farm start-up and memory, on %ld processors\n", sysconf(_SC_NPROCESSORS_ONLN));
  Variant("the build farm alone (farm.github_side=false)", false, starts, rest, false);
  Variant("the farm with its GitHub side", true, starts, rest, latency);
  return failures == 0 ? 0 : 1;
}
