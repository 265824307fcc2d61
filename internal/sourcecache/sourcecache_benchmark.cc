// The source cache under load: 32 concurrent requests for 4 revisions of
// the fixture toolchain, served by a review-server stand-in answering with
// real `git archive` output. Prints the time taken and the fetches made
// (one per revision when requests share fetches).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "gerrit/standin/standin.h"
#include "internal/sourcecache/sourcecache.h"
#include "internal/spanlog/testing_recorder.h"
#include "runtime/init.h"
#include "runtime/task.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "testdata/toolchain/fixture.h"

int main() {
  rt::InitProcess();
  rt::testutil::TempDir tmp;
  std::string repo = tmp.path() + "/zu";
  std::vector<std::string> revs;
  auto first = toolchainfixture::MakeRepo(repo);
  if (!first.ok()) {
    std::fprintf(stderr, "%s\n", std::string(first.status().message()).c_str());
    return 1;
  }
  revs.push_back(*first);
  for (int i = 1; i < 4; i++) revs.push_back(*toolchainfixture::Commit(repo, "README", std::to_string(i)));
  auto srv = gerrit::gerrittest::Server::Start();
  (*srv)->SetArchiveRepo("zu", repo);
  settings::Set("sourcecache.gerrit_url", (*srv)->URL());

  spanlog::testing::RecordingLogger sl;
  std::atomic<int> failed{0};
  absl::Time start = absl::Now();
  {
    rt::TaskGroup g;
    for (int i = 0; i < 32; i++) {
      (void)g.Spawn([&, i] {
        auto r = sourcecache::GetSourceTgz(sl, "zu", revs[i % 4]);
        if (!r.ok() || !rt::ReadAll(**r).ok()) failed++;
      });
    }
  }
  absl::Duration took = absl::Now() - start;
  int fetches = 0;
  for (const auto& r : (*srv)->Requests()) fetches += r.path.find("/+archive/") != std::string::npos;
  std::printf("requests=32 revisions=4 fetches=%d failed=%d time=%s\n", fetches, failed.load(),
              absl::FormatDuration(took).c_str());
  return 0;
}
