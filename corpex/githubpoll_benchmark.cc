// The GitHub poller's speed: the first mirror of a repository of many
// issues from the stand-in (into a disk log, without a rate limit) beside
// curl fetching the same listing pages, and what a poll with nothing
// changed costs: requests that reach the stand-in and tokens taken from the
// corpus's bucket, with the first page still fresh and once it is stale.
//
//   corpex_githubpoll_benchmark [-issues N] [-disk=false]
#include <cstdio>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "corpex/corpus.h"
#include "corpex/githubpoll.h"
#include "corpex/mutlog.h"
#include "corpex/testing_github.h"
#include "platform/github/standin.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/ratelimit.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

// Counts what the leader logs, after the disk log has it.
class CountingLogger : public corpex::MutationLogger {
 public:
  explicit CountingLogger(corpex::MutationLogger* base) : base_(base) {}
  absl::Status Log(const corpexpb::Mutation& m) override {
    n++;
    return base_ != nullptr ? base_->Log(m) : absl::OkStatus();
  }
  int n = 0;

 private:
  corpex::MutationLogger* base_;  // null: counted only
};

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  int issues = 20000;
  rt::FlagSet fs("corpex_githubpoll_benchmark");
  fs.Int(&issues, "issues", 20000, "issues (and pull requests) in the repository");
  bool useDisk = true;
  fs.Bool(&useDisk, "disk", true, "log into a disk log (each mutation synced); false: only count them");
  fs.Parse(argc, argv);
  rt::log::SetOutput([](std::string_view) {});  // the poller's lines are not the figures

  rt::testutil::TempDir dir;
  // Both sides on one fake clock, so that the quiet polls can let the
  // stored first page go stale without waiting.
  rt::FakeClock clock(absl::FromUnixSeconds(1767225600) + absl::Hours(24 * 365));
  platform::github::StandIn::Options o;
  corpex::testutil::GitHubUsers(o.fixture, 1000000);
  o.fixture.repos.push_back(corpex::testutil::GitHubRepoFixture("zu", "zu", issues, 0));
  o.clock = &clock;
  auto gh = platform::github::StandIn::Start(std::move(o));
  if (!gh.ok()) rt::log::Fatalf("stand-in: %s", gh.status().ToString());
  settings::ScopedOverride base("corpex.github_api_url", (*gh)->URL());

  std::unique_ptr<corpex::DiskMutationLogger> disk = corpex::NewDiskMutationLogger(dir.path());
  CountingLogger logger(useDisk ? disk.get() : nullptr);
  corpex::Corpus c;
  c.EnableLeaderMode(&logger, dir.path());
  c.SetClock(clock);
  // A bucket that never runs dry here (no refill on the still clock): its
  // count shows the tokens taken.
  auto bucket = std::make_shared<rt::TokenBucket>(absl::Hours(1), 1000000, clock);
  c.SetGitHubLimiter(bucket);
  c.TrackGitHub("zu", "zu", "t-bot");
  corpex::githubRepoPoller p(&c, c.watchedGithubRepos()[0].repo, "t-bot");

  int r0 = (*gh)->Requests(), t0 = bucket->Tokens();
  absl::Time start = absl::Now();
  absl::Status s = p.sync(rt::Background(), false);
  absl::Duration wall = absl::Now() - start;
  if (!s.ok()) rt::log::Fatalf("first mirror: %s", s.ToString());
  int requests = (*gh)->Requests() - r0;
  std::printf("first mirror of %d issues (%s): %s, %d requests, %d tokens, %d mutations, %.0f mutations/s\n", issues,
              useDisk ? "disk log" : "no log", rt::FormatDuration(wall).c_str(), requests, t0 - bucket->Tokens(), logger.n,
              logger.n / absl::ToDoubleSeconds(wall));

  // curl over the same pages, one process, one connection.
  int pages = (issues + 99) / 100;
  std::string config;
  for (int page = 1; page <= pages; page++) {
    absl::StrAppend(&config, "url = \"", (*gh)->URL(),
                    "/repos/zu/zu/issues?state=all&sort=updated&direction=desc&per_page=100&page=", page,
                    "\"\noutput = \"/dev/null\"\n");
  }
  if (!rt::WriteFile(dir.path() + "/curl.cfg", config).ok()) rt::log::Fatalf("writing the curl config");
  rt::Command curl({"curl", "-sS", "--fail", "-H", "Authorization: token t-bot", "-K", dir.path() + "/curl.cfg"});
  start = absl::Now();
  auto st = curl.Run();
  absl::Duration curlWall = absl::Now() - start;
  if (!st.ok() || !st->Success()) {
    std::printf("curl: %s\n", st.ok() ? st->String().c_str() : std::string(st.status().message()).c_str());
  } else {
    std::printf("curl fetching the same %d pages: %s\n", pages, rt::FormatDuration(curlWall).c_str());
  }

  // Quiet polls.
  for (const char* when : {"first page fresh in the store", "first page stale (revalidated)"}) {
    if (std::string(when).find("stale") != std::string::npos) clock.Advance(absl::Minutes(2));
    int r = (*gh)->Requests(), t = bucket->Tokens(), m = logger.n;
    start = absl::Now();
    if (absl::Status q = p.sync(rt::Background(), false); !q.ok()) rt::log::Fatalf("quiet poll: %s", q.ToString());
    std::printf("poll with nothing changed, %s: %s, %d requests, %d tokens, %d mutations\n", when,
                rt::FormatDuration(absl::Now() - start).c_str(), (*gh)->Requests() - r, t - bucket->Tokens(),
                logger.n - m);
  }
  return 0;
}
