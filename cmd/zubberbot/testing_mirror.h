// Test support: a corpus that follows the GitHub stand-in, the way the
// corpus server's pollers would, issue history included (timeline events
// and comments), and a change merged on the review side, as mutations.
//
//   corpex::Corpus model;
//   ASSERT_TRUE(zubberbot::testutil::Mirror(ctx, gh->URL(), "t-bot", {{"zuorg", "zu"}}, model, &log).ok());
//   ... run the bot on model ...
//   Mirror(...) again: model (and the log) now show the bot's writes.
#ifndef ZU_CMD_ZUBBERBOT_TESTING_MIRROR_H_
#define ZU_CMD_ZUBBERBOT_TESTING_MIRROR_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "corpex/corpus.h"
#include "corpex/github.h"
#include "corpex/mutlog.h"
#include "gerrit/standin/standin.h"
#include "platform/github/standin.h"
#include "runtime/context.h"

namespace zubberbot::testutil {

// Brings model to what the stand-in at url serves for repos (read with
// token): label and milestone definitions, issues (through the corpus's
// issue differ), and the events and comments of each issue that model
// lacks. Each mutation is applied to model (not in leader mode) and, when
// log is not null, appended to it. The number of mutations made goes to
// *made when given.
absl::Status Mirror(const rt::Context& ctx, const std::string& url, const std::string& token,
                    const std::vector<corpex::GitHubRepoID>& repos, corpex::Corpus& model, corpex::MutationLogger* log,
                    int* made = nullptr);

// A review change of project "<ZuGitHost()>/<project>" as one mutation: change num
// on branch, merged or open, whose single patch set (commit hash commitHex,
// made at commitTime) has message msg, with a meta history of one commit
// (hash metaHex).
// Later meta commits follow the first, oldest first; the owner's account
// makes the first.
struct MetaUpdate {
  std::string hex;
  std::string author;  // e-mail address, e.g. "5555@srv"
  absl::Time time;
  std::string msg;  // the whole commit message
};
struct MergedChange {
  int32_t num = 0;
  std::string branch;  // without "refs/heads/"
  std::string status = "merged";
  std::string msg;
  std::string commitHex, metaHex;
  absl::Time commitTime;
  std::vector<MetaUpdate> more{};
  std::string project = "zu";
  std::string author = "Gerrit User <author@example.com>";  // of the patch set
  std::string owner = "1234@srv";  // the author of the first meta commit
};
// The meta message of a hashtag edit that adds and removes the given lists
// ("" for none) and leaves tags in force.
std::string HashtagMeta(const std::string& added, const std::string& removed, const std::string& tags);
absl::Status AddChange(corpex::Corpus& model, corpex::MutationLogger* log, const MergedChange& c);

// The seeded world of the bot's tests, as of now: the stand-in's users
// (the bot "zubot" of GitHub id 8566911 with token "t-bot", "alice" with
// "t-alice", "bob", "carol"), the repositories zuorg/zu, zuorg/vscode-zu and
// zuorg/other with the edge cases of every task, and the review changes
// that close (or leave) backport issues.
platform::github::Fixture SeedFixture(absl::Time now);
std::vector<MergedChange> SeedChanges(absl::Time now);
const std::vector<corpex::GitHubRepoID>& SeedRepos();
// The hash of the seeded change merged to release-branch.zu1.14 that
// closes zuorg/zu#34.
std::string SeedMergeHash();
// The stand-in's write record for one run of every task on the seed (the
// first run, and the second once the corpus shows the first).
std::vector<std::string> SeedFirstRunWrites();
std::vector<std::string> SeedSecondRunWrites();
// The release lines the corpus server answers: 1.14.3 and 1.13.11.
apipb::ListZuReleasesResponse SeedReleases();

// A contributor-directory file ("zubbers.people_file"): the rows of the
// process's directory (which names every owner the program resolves at
// start-up), then extra rows as given.
std::string PeopleFile(const std::string& extra);

// The peers of the seeded world: the GitHub stand-in with SeedFixture(now)
// (its times on clock; null: the real one), the review-server stand-in
// (the bot's account "zubot.zu.example", password "pw") and a corpus RPC
// server that names SeedReleases().
struct SeedPeers {
  SeedPeers(absl::Time now, rt::Clock* clock);
  // Whether all three started.
  bool ok() const { return gh != nullptr && review != nullptr && rpc.ok(); }
  // The RPC server's answer: the seeded releases, or err.
  void SetReleases(absl::Status err);

  std::unique_ptr<platform::github::StandIn> gh;
  std::unique_ptr<gerrit::gerrittest::Server> review;
  apipb::testing::TestServer rpc;
};

}  // namespace zubberbot::testutil

#endif  // ZU_CMD_ZUBBERBOT_TESTING_MIRROR_H_
