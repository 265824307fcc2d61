// The timeline's speed: parseGithubEvents on answers of 100 events that
// carry members no table names, in events per second, beside jq re-encoding
// the same answers with sorted members (jq -c -S); and the timeline sync of
// a repository's stale issues from the stand-in: requests and wall time,
// then what a poll costs once nothing is stale.
//
//   corpex_githubtimeline_benchmark [-pages N] [-issues N]
#include <cstdio>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "corpex/corpus.h"
#include "corpex/githubjson.h"
#include "corpex/githubpoll.h"
#include "corpex/testing_github.h"
#include "platform/github/standin.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

// Drops each mutation it is handed and only counts it. The OK status lets the corpus carry on as
// if the mutation had been logged, so the sync figures hold no cost of writing a log. main reads n
// before and after the timed steps.
class NullLogger : public corpex::MutationLogger {
 public:
  absl::Status Log(const corpexpb::Mutation&) override {
    n++;
    return absl::OkStatus();
  }
  int n = 0;
};

// One answer of 100 events as GitHub writes them, with the members that
// no table names (an app block, a state reason, a performed-by block).
std::string EventsPage(int page) {
  std::string out = "[";
  for (int k = 0; k < 100; k++) {
    // Ids run on from page to page without a repeat: page 2, k 5 gives 1000000205. The page is
    // widened to 64 bits before it is multiplied.
    const int64_t id = int64_t{page} * 100 + k + 1000000000;
    if (k > 0) out += ",";
    absl::StrAppend(
        &out, R"({"id":)", id, R"(,"node_id":"IE_kwDOA)", id, R"(","url":"https://api.github.example/repos/zu/zu/issues/events/)",
        id, R"(","actor":{"login":"alice","id":1,"node_id":"MDQ6VXNlcjE=","avatar_url":"https://avatars.example/u/1?v=4",)",
        R"("type":"User","site_admin":false},"event":"labeled","commit_id":null,"commit_url":null,)",
        R"("created_at":"2026-03-0)", 1 + k % 9, R"(T12:34:56Z","label":{"name":"NeedsFix","color":"ededed"},)",
        R"("performed_via_github_app":{"id":15368,"slug":"zu-bot","owner":{"login":"zuorg","id":4314092},)",
        R"("permissions":{"issues":"write","metadata":"read"},"events":["issues","label"],"created_at":"2018-07-30T09:30:17Z"},)",
        R"("state_reason":null,"score":1.50,"note":"<&> \u2028 é"})");
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  int pages = 200, issues = 2000;
  rt::FlagSet fs("corpex_githubtimeline_benchmark");
  fs.Int(&pages, "pages", 200, "answers of 100 events to parse");
  fs.Int(&issues, "issues", 2000, "stale issues (and pull requests) whose timeline is synchronised");
  fs.Parse(argc, argv);
  rt::log::SetOutput([](std::string_view) {});  // the parser's warnings are not the figures

  // --- The parser beside jq. ---
  std::vector<std::string> bodies;
  size_t bytes = 0;
  for (int p = 0; p < pages; p++) {
    // The answers are all built before the clock starts, so only parsing is timed.
    bodies.push_back(EventsPage(p));
    bytes += bodies.back().size();
  }
  absl::Time start = absl::Now();
  size_t events = 0, other = 0;
  for (const std::string& b : bodies) {
    auto got = corpex::parseGithubEvents(b);
    if (!got.ok()) rt::log::Fatalf("parse: %s", got.status().ToString());
    events += got->items.size();
    // Adds up the bytes kept from members that no table names. The sum is printed with the speed.
    for (const auto& e : got->items) other += e.OtherJSON.size();
  }
  absl::Duration wall = absl::Now() - start;
  std::printf("parseGithubEvents: %zu events in %d answers (%.1f MB): %s, %.0f events/s (%zu bytes of other_json)\n",
              events, pages, bytes / 1e6, rt::FormatDuration(wall).c_str(), events / absl::ToDoubleSeconds(wall), other);

  rt::testutil::TempDir dir;
  std::string all;
  // jq reads a stream of JSON values, so one process takes all the answers from one file, one
  // array per line.
  for (const std::string& b : bodies) absl::StrAppend(&all, b, "\n");
  if (!rt::WriteFile(dir.path() + "/events.json", all).ok()) rt::log::Fatalf("writing the answers");
  // The shell is there for the redirection. The time taken below therefore includes starting sh
  // and jq and reading the file, which the parser's figure does not.
  rt::Command jq({"sh", "-c", "jq -c -S . " + dir.path() + "/events.json > /dev/null"});
  start = absl::Now();
  auto st = jq.Run();
  absl::Duration jqWall = absl::Now() - start;
  // A failing jq does not end the run. If sh starts but jq is not installed, st is ok and its exit
  // state is printed; if the command could not be run, the status message is. The sync is measured
  // either way.
  if (!st.ok() || !st->Success()) {
    std::printf("jq -c -S: %s\n", st.ok() ? st->String().c_str() : std::string(st.status().message()).c_str());
  } else {
    std::printf("jq -c -S re-encoding the same answers: %s, %.0f events/s\n", rt::FormatDuration(jqWall).c_str(),
                events / absl::ToDoubleSeconds(jqWall));
  }

  // --- The timeline sync of stale issues. ---
  rt::FakeClock clock(absl::FromUnixSeconds(1767225600) + absl::Hours(24 * 365));
  platform::github::StandIn::Options o;
  corpex::testutil::GitHubUsers(o.fixture, 1000000);
  o.fixture.repos.push_back(corpex::testutil::GitHubRepoFixture("zu", "zu", issues, 0));
  const absl::Time t0 = absl::FromUnixSeconds(1767225600);
  // One counter serves comments, events and reviews, so no id is used twice. The first issue takes
  // 1 to 3 for comments and 4 to 8 for events, and 9 for a review if it is a pull request.
  int64_t ids = 1;
  for (platform::github::Issue& i : o.fixture.repos.back().issues) {
    // A few comments and events each, reviews on pull requests.
    for (int k = 0; k < 3; k++) i.comments.push_back({ids++, "alice", "a comment", t0, t0 + absl::Seconds(k)});
    for (int k = 0; k < 5; k++) {
      platform::github::Event e;
      e.id = ids++;
      e.event = "labeled";
      e.actor = "bob";
      e.label = "bug";
      e.created = t0 + absl::Seconds(k);
      e.extra_json = R"({"performed_via_github_app":null,"state_reason":"completed"})";
      i.events.push_back(e);
    }
    if (i.pull_request) i.reviews.push_back({ids++, "carol", "APPROVED", "LGTM", "abc", "MEMBER", t0, ""});
  }
  o.clock = &clock;
  auto gh = platform::github::StandIn::Start(std::move(o));
  if (!gh.ok()) rt::log::Fatalf("stand-in: %s", gh.status().ToString());
  settings::ScopedOverride base("corpex.github_api_url", (*gh)->URL());
  NullLogger logger;
  corpex::Corpus c;
  c.EnableLeaderMode(&logger, dir.path());
  c.SetClock(clock);
  c.TrackGitHub("zu", "zu", "t-bot");
  corpex::githubRepoPoller p(&c, c.watchedGithubRepos()[0].repo, "t-bot");
  // The issues come first, because the stale lists are drawn from what the corpus holds. This
  // step's requests and mutations fall before the baselines and are not counted.
  if (absl::Status s = p.syncIssues(rt::Background(), false); !s.ok()) rt::log::Fatalf("issues: %s", s.ToString());
  // Taken before the timed steps, which leave nothing stale to count.
  const size_t stale = p.issueNumbersWithStaleCommentSync().size(), prs = p.issueNumbersWithStaleReviewsSync().size();
  int r0 = (*gh)->Requests(), m0 = logger.n;
  start = absl::Now();
  for (auto step : {&corpex::githubRepoPoller::syncComments, &corpex::githubRepoPoller::syncEvents,
                    &corpex::githubRepoPoller::syncReviews}) {
    if (absl::Status s = (p.*step)(rt::Background()); !s.ok()) rt::log::Fatalf("timeline: %s", s.ToString());
  }
  wall = absl::Now() - start;
  std::printf("timeline sync of %zu stale issues (%zu pull requests): %s, %d requests, %d mutations, %.0f issues/s\n",
              stale, prs, rt::FormatDuration(wall).c_str(), (*gh)->Requests() - r0, logger.n - m0,
              stale / absl::ToDoubleSeconds(wall));
  // A fresh baseline: the same three steps run again, and what they still cost is the price of a
  // poll that finds no work.
  r0 = (*gh)->Requests();
  start = absl::Now();
  for (auto step : {&corpex::githubRepoPoller::syncComments, &corpex::githubRepoPoller::syncEvents,
                    &corpex::githubRepoPoller::syncReviews}) {
    if (absl::Status s = (p.*step)(rt::Background()); !s.ok()) rt::log::Fatalf("timeline: %s", s.ToString());
  }
  std::printf("timeline sync with nothing stale: %s, %d requests\n", rt::FormatDuration(absl::Now() - start).c_str(),
              (*gh)->Requests() - r0);
  return 0;
}
