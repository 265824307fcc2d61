// GetDashboard latency on a main repository of 50,000 commits: the first
// page, a deep page, another repository's page (with its main-repository
// commits) and mixed mode.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "corpex/corpexd/corpexapi/corpexapi.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/mutlog.h"
#include "corpex/testing_commits.h"
#include "corpex/testing_source.h"
#include "repos/repos.h"
#include "runtime/init.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace {

// Zero-padded to the 40 digits of a hash: 255 becomes 38 zeros followed by "ff".
std::string H(int n) { return absl::StrFormat("%040x", n); }

using corpex::testutil::NullLogger;
using Source = corpex::testutil::FixedSource;

// Commits first..last in chunks of 1000 per mutation; commit n at 60*n s
// (every other one for the sub-repository, so times interleave).
void AddProject(Source& s, const std::string& proj, int first, int last, int64_t t0, int64_t step,
                const std::vector<std::pair<std::string, int>>& refs) {
  // For 1..50000 this makes 50 mutations, the first with commits 1..1000. The min below cuts the
  // last chunk short when the range is not a multiple of 1000.
  for (int start = first; start <= last; start += 1000) {
    corpexpb::Mutation m;
    m.mutable_gerrit()->set_project(proj);
    for (int n = start; n <= std::min(last, start + 999); n++) {
      corpex::testutil::CommitText t{.tree = H(9999999), .author = "Ann <ann@x>", .time = t0 + step * (n - first),
                                     .message = absl::StrCat("change ", n, "\n")};
      // The first commit gets no parent, since its predecessor is not part of the project.
      if (n > first) t.parents = {H(n - 1)};
      corpex::testutil::FillCommit(m.mutable_gerrit()->add_commits(), H(n), t);
    }
    // Refs go into the last mutation, so the commits they name have been sent by then. With last =
    // 50000 this holds for start = 49001 but not for 48001, where the sum is 49001.
    if (start + 1000 > last) {
      for (const auto& [name, h] : refs) {
        auto* r = m.mutable_gerrit()->add_refs();
        r->set_ref(name);
        r->set_sha1(H(h));
      }
    }
    s.ms.push_back(std::move(m));
  }
}

}  // namespace

int main() {
  rt::InitProcess();
  constexpr int kCommits = 50000;
  std::string host = settings::Get("corpex.zu_git_host");
  Source src;
  AddProject(src, host + "/zu", 1, kCommits, 1000000, 60,
             {{"refs/heads/master", kCommits},
              {"refs/heads/release-branch.zu1.13", kCommits - 5000},
              {"refs/heads/release-branch.zu1.14", kCommits - 1000},
              {"refs/tags/zu1.13", kCommits - 6000},
              {"refs/tags/zu1.14", kCommits - 2000}});
  // Net has a tenth of the commits at ten times the step, so both histories cover the same span:
  // zu runs from 1000000 to 3999940, net from 1000030 to 3999430. The offset of 30 puts every net
  // commit between two zu commits.
  AddProject(src, host + "/net", 100001, 105000, 1000000 + 30, 600, {{"refs/heads/master", 105000}});
  // Declared before the corpus, which is given a pointer to it, so it is destroyed after the
  // corpus.
  NullLogger logger;
  corpex::Corpus c;
  c.EnableLeaderMode(&logger, "");
  absl::Time t0 = absl::Now();
  if (absl::Status st = c.Initialize(rt::Context(), &src); !st.ok()) {
    std::printf("load: %s\n", st.ToString().c_str());
    return 1;
  }
  std::printf("loaded %d + 5000 commits in %s\n", kCommits, absl::FormatDuration(absl::Now() - t0).c_str());

  // Pages count from 0 and hold 30 commits by default, so page 300 skips 300 * 30 = 9000.
  struct Case {
    const char* name;
    int page;
    std::string repo, branch;
  } cases[] = {
      {"first page (30)", 0, "", ""},
      {"page 300 (skip 9000)", 300, "", ""},
      {"sub-repository page 10", 10, repos::SubRepoImportPrefix() + "net", ""},
      {"mixed (500)", 0, "", "mixed"},
  };
  for (const auto& cs : cases) {
    apipb::DashboardRequest req;
    req.set_page(cs.page);
    req.set_repo(cs.repo);
    req.set_branch(cs.branch);
    std::vector<absl::Duration> d;
    for (int i = 0; i < 300; i++) {
      absl::Time s = absl::Now();
      auto res = corpexapi::GetDashboard(c, req);
      // Taken before the status check, and the response is freed at the end of the round, so
      // neither adds to the measured time.
      d.push_back(absl::Now() - s);
      if (!res.ok()) {
        std::printf("%s: %s\n", cs.name, res.status().ToString().c_str());
        return 1;
      }
    }
    // The percentiles are read by index from the sorted times: of 300 samples, p50 is at index 150
    // and p99 at index 297.
    std::sort(d.begin(), d.end());
    std::printf("GetDashboard %-24s p50 %s p99 %s\n", cs.name, absl::FormatDuration(d[d.size() / 2]).c_str(),
                absl::FormatDuration(d[d.size() * 99 / 100]).c_str());
  }
  return 0;
}
