// How long the coordinator's work discovery spends asking every builder
// whether it builds each commit row of the results grid (it does so every 15
// seconds). Prints the time per question and per full pass over a grid of
// 200 rows.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dashboard/builders.h"
#include "dashboard/roles.h"
#include "dashboard/tables.h"
#include "runtime/init.h"

namespace {

struct Row {
  std::string repo, branch, zuBranch;
};

std::vector<Row> gridRows() {
  const dashboard::RepoRoles& r = dashboard::Roles();
  const std::vector<std::string> subrepos = {r.net, r.sys, r.crypto, r.tools, r.text,
                                             r.exp, r.yard, r.mobile, r.website, r.perf};
  const std::vector<std::string> branches = {"master", "release-branch.zu1.15",
                                             "release-branch.zu1.14", "dev.kestrel"};
  std::vector<Row> rows;
  for (int i = 0; rows.size() < 200; ++i) {
    if (i % 3 == 0) {
      const std::string& b = branches[i % branches.size()];
      rows.push_back({r.zu, b, b});
    } else {
      rows.push_back({subrepos[i % subrepos.size()], "master", branches[i % 3]});
    }
  }
  return rows;
}

}  // namespace

int main() {
  rt::InitProcess();
  dashboard::InitTables();
  std::vector<const dashboard::BuildConfig*> builders;
  for (const auto& [name, bc] : dashboard::Builders()) builders.push_back(bc.get());
  const std::vector<Row> rows = gridRows();

  const int passes = 200;
  long built = 0;
  auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < passes; ++p) {
    for (const Row& row : rows) {
      for (const auto* b : builders) {
        built += b->BuildsRepoPostSubmit(row.repo, row.branch, row.zuBranch) ? 1 : 0;
      }
    }
  }
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double questions = double(passes) * rows.size() * builders.size();
  std::printf("BuildsRepoPostSubmit: %zu builders x %zu rows, %d passes\n", builders.size(),
              rows.size(), passes);
  std::printf("  %.1f ns per question, %.3f ms per pass, %ld builds found\n",
              elapsed / questions * 1e9, elapsed / passes * 1e3, built / passes);
  return 0;
}
