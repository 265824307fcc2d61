// The GitHub stand-in's fixture repository "zuorg/zu" as the farm seeds it
// on a new state: its accounts, labels, milestones, issues and pull
// requests with their comments and events, and its git side, a copy of the
// review server's project with the branch of the one "cla: yes" pull
// request.
#ifndef ZU_CMD_GITHUBTEST_FIXTURE_H_
#define ZU_CMD_GITHUBTEST_FIXTURE_H_

#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "platform/github/standin.h"

namespace githubtest {

// The accounts: the bot (whose token the bots and the corpus server use)
// and the developer (whose token opens pull requests and comments).
inline constexpr char kBotLogin[] = "zubot";
inline constexpr char kDeveloperLogin[] = "kailindqvist";
// The id of the "help wanted" label (the one the developers' dashboard
// looks for).
inline constexpr int64_t kHelpWantedLabelID = 150880243;
// The branch of the seeded "cla: yes" pull request.
inline constexpr char kPullBranch[] = "fixture-farm-test";

// The fixture's records, made as of now, served from the bare repository
// git_dir.
platform::github::Fixture FarmFixture(absl::Time now, const std::string& git_dir);

// Makes git_dir, a bare copy of the repository at seed_url (the review
// server's project), with kPullBranch one commit ahead of its master.
absl::Status SeedGit(const std::string& seed_url, const std::string& git_dir);

}  // namespace githubtest

#endif  // ZU_CMD_GITHUBTEST_FIXTURE_H_
