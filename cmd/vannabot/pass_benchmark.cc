// What a pass costs when there is nothing to do: N open pull requests
// (300 by default) labelled "cla: yes", each imported already as a change
// whose message is up to date. Reported for the first pass (no ETags yet:
// every pull request fetched in full) and for the later ones (each a
// conditional fetch answered 304): GitHub requests, those answered 304
// (not charged to the token), and wall time.
//
//   cmd_vannabot_pass_benchmark [--prs N] [--passes P]
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/vannabot/bot.h"
#include "cmd/zubberbot/testing_mirror.h"
#include "platform/github/standin.h"
#include "runtime/digest.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/testing_tempdir.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet fs("cmd_vannabot_pass_benchmark");
  int prs = 300, passes = 3;
  fs.Int(&prs, "prs", 300, "open labelled pull requests");
  fs.Int(&passes, "passes", 3, "passes after the first");
  fs.Parse(argc, argv);
  rt::log::SetOutput([](std::string_view) {});

  const absl::Time now = absl::Now();
  platform::github::StandIn::Options o;
  o.fixture.users = {{1, "vannabot"}, {2, "carol"}};
  o.fixture.tokens["t-bot"] = {"vannabot", 1000000};
  platform::github::Repo zu;
  zu.owner = "zuorg";
  zu.name = "zu";
  zu.labels = {{10, "cla: yes"}};
  for (int n = 1; n <= prs; n++) {
    platform::github::Issue i;
    i.id = 100000 + n;
    i.number = n;
    i.title = absl::StrCat("zu: change ", n);
    i.body = "A change.";
    i.user = "carol";
    i.pull_request = true;
    i.head_branch = absl::StrCat("b", n);
    i.labels = {10};
    i.created = i.updated = now - absl::Hours(1);
    zu.issues.push_back(i);
  }
  o.fixture.repos = {zu};
  auto gh = platform::github::StandIn::Start(std::move(o));
  if (!gh.ok()) {
    fprintf(stderr, "github stand-in: %s\n", std::string(gh.status().message()).c_str());
    return 1;
  }
  rt::testutil::TempDir t;
  vannabot::Bot b({.workdir = t.path()});
  b.githubClient = std::make_shared<platform::github::Client>(
      platform::github::Client::Options{.base_url = (*gh)->URL(), .token = "t-bot"});
  b.gerritProjectWhitelist = {"zu"};
  b.corpus = std::make_shared<corpex::Corpus>();
  const rt::Context ctx = rt::Background();
  if (absl::Status s = zubberbot::testutil::Mirror(ctx, (*gh)->URL(), "t-bot", {{"zuorg", "zu"}}, *b.corpus, nullptr);
      !s.ok()) {
    fprintf(stderr, "mirror: %s\n", std::string(s.message()).c_str());
    return 1;
  }
  // Each pull request's change, with the message the bot would build.
  for (int n = 1; n <= prs; n++) {
    auto pr = b.getFullPR(ctx, "zuorg", "zu", n);
    if (!pr.ok()) return 1;
    auto msg = b.commitMessage(ctx, *pr, nullptr);
    if (!msg.ok()) return 1;
    const std::string h = rt::DigestHex(rt::DigestKind::kSHA1, absl::StrCat("c", n));
    const std::string m = rt::DigestHex(rt::DigestKind::kSHA1, absl::StrCat("m", n));
    if (!zubberbot::testutil::AddChange(*b.corpus, nullptr,
                                        {.num = 1000 + n, .branch = "master", .status = "new", .msg = *msg,
                                         .commitHex = h, .metaHex = m, .commitTime = now})
             .ok()) {
      return 1;
    }
  }
  b.cachedPRs.clear();
  auto pass = [&](const char* what) {
    const int before = (*gh)->Requests(), left = (*gh)->Remaining("t-bot");
    const absl::Time start = absl::Now();
    b.checkPullRequests(ctx);
    const absl::Duration took = absl::Now() - start;
    const int requests = (*gh)->Requests() - before, charged = left - (*gh)->Remaining("t-bot");
    printf("%-12s %d pull requests: %d GitHub requests, %d answered 304, %s wall, %s a pull request\n", what, prs,
           requests, requests - charged, rt::FormatDuration(took).c_str(),
           rt::FormatDuration(took / std::max(prs, 1)).c_str());
  };
  pass("first pass");
  for (int k = 0; k < passes; k++) pass("later pass");
  return 0;
}
