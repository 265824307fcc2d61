// vannabot's state and its work: each pass over the project's GitHub
// pull requests that carry the contributor-agreement label imports each one
// (squashed into one commit) as a change on the review server, pushes a new
// patch set when the pull request changes, copies the change's review
// messages back as comments and closes the pull request once the change is
// merged or abandoned.
//
//   vannabot::Bot b({.workdir = dir});
//   b.githubClient = gh; b.gerritClient = review; b.corpus = corpus;
//   b.gerritProjectWhitelist = vannabot::mirroredProjects();
//   b.checkPullRequests(ctx);   // one pass, under the bot lock
//
// The bot lock is also the corpus's lock while it updates
// (corpus->UpdateWithLocker(ctx, b)), so passes and corpus changes never
// overlap.
#ifndef ZU_CMD_VANNABOT_BOT_H_
#define ZU_CMD_VANNABOT_BOT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "gerrit/client.h"
#include "platform/github/client.h"
#include "runtime/context.h"

namespace vannabot {

using PullRequest = platform::github::PullRequestRecord;

// The last full record fetched for a pull request, with its ETag.
struct cachedPullRequest {
  PullRequest pr;
  std::string etag;
};

// The review-server projects mirrored to GitHub (from the repository
// registry).
std::set<std::string> mirroredProjects();

// "owner/name#number" of the pull request's base repository.
std::string prShortLink(const PullRequest& pr);

// A title without a leading "x/<word>/".
std::string cleanTitle(const std::string& title);
// "I" and the SHA-1 hex of "zuorg_github_pull_request_id_<id>".
std::string genChangeID(const PullRequest& pr);

// The deployment settings the texts and pushes use.
std::string gerritURL();        // "vannabot.gerrit_url": the review server's base URL
std::string gerritGitURL();     // "vannabot.gerrit_git_url": its git base (a repository's URL is it + name)
std::string gerritUser();       // "vannabot.gerrit_user": the bot account's default user name

class Bot : public corpex::Locker {
 public:
  struct Options {
    bool dry_run = false;
    std::string workdir;  // bare clones under "repos", worktrees under "tmp"
    // The limit of each git and rm command; zero: the setting
    // "vannabot.command_timeout".
    absl::Duration command_timeout = absl::ZeroDuration();
  };
  explicit Bot(Options o);

  // The bot lock (write), also the corpus's lock while it updates.
  void Lock() override ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void Unlock() override ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }

  std::shared_ptr<platform::github::Client> githubClient;
  std::shared_ptr<gerrit::Client> gerritClient;
  std::shared_ptr<corpex::Corpus> corpus;
  std::set<std::string> gerritProjectWhitelist;

  std::map<std::string, corpex::GerritCL*> importedPRs;
  std::map<std::string, cachedPullRequest> cachedPRs;
  std::map<std::string, std::string> pendingCLs;
  std::map<int64_t, gerrit::AccountInfo> cachedGerritAccounts;

  // One pass over every candidate pull request, holding the bot lock.
  void checkPullRequests(const rt::Context& ctx);
  // The decision for one pull request (the caller holds the bot lock).
  absl::Status processPullRequest(const rt::Context& ctx, const PullRequest& pr);

  // Import (a new change when cl is null, else a new patch set of cl).
  absl::Status importGerritChangeFromPR(const rt::Context& ctx, const PullRequest& pr, const corpex::GerritCL* cl);
  absl::StatusOr<std::string> commitMessage(const rt::Context& ctx, const PullRequest& pr,
                                            const corpex::GerritCL* cl);

  // GitHub and the review server's REST side.
  absl::StatusOr<PullRequest> getFullPR(const rt::Context& ctx, const std::string& owner, const std::string& repo,
                                        int64_t number);
  absl::Status syncGerritCommentsToGitHub(const rt::Context& ctx, const PullRequest& pr, const corpex::GerritCL& cl);
  absl::StatusOr<int64_t> gerritMessageAuthorID(const corpex::GerritMessage& m);
  absl::StatusOr<std::string> gerritMessageAuthorName(const rt::Context& ctx, const corpex::GerritMessage& m);
  absl::StatusOr<std::shared_ptr<gerrit::ChangeInfo>> gerritChangeForPR(const rt::Context& ctx,
                                                                        const PullRequest& pr);
  absl::Status closePR(const rt::Context& ctx, const PullRequest& pr, const gerrit::ChangeInfo& ch);
  absl::Status postGitHubMessageNoDup(const rt::Context& ctx, const std::string& owner, const std::string& repo,
                                      int64_t number, const std::string& msg);

  // The commands' runner: "Executing %v", output and error collected.
  absl::Status runCmd(const rt::Context& ctx, const std::vector<std::string>& argv, const std::string& input = "");
  absl::StatusOr<std::string> cmdOut(const rt::Context& ctx, const std::vector<std::string>& argv,
                                     const std::string& input = "");

  const Options& options() const { return o_; }

 private:
  // A Change-Id of the description, used only when no change carries it
  // yet or the change that does is this pull request's own.
  bool changeIDFree(const std::string& id, const std::string& key) const;
  Options o_;
  absl::Mutex mu_;
};

// The reason in an abandoned change's messages ("" for none).
std::string getAbandonReason(const gerrit::ChangeInfo& ch);

}  // namespace vannabot

#endif  // ZU_CMD_VANNABOT_BOT_H_
