// launcho drives one toolchain release from start to finish, in two runs:
// prepare (checks, the VERSION change mailed for review, a tested build of
// the twelve targets) and release (VERSION checked, the tag made and
// pushed, the targets built again and staged in the staging bucket, the
// milestone's open issues moved on and the milestone closed). Every run
// ends with a Markdown summary that is printed and, except for security
// releases and dry runs, posted to the release-status issue.
//
//   launcho::Globals g = ...;                 // made once by main (tests: their own)
//   launcho::Work w(g);
//   w.Prepare = true; w.Version = "zu1.15.2"; w.Milestone = ...; w.NextMilestone = ...;
//   w.doRelease();                            // never throws; posts its summary
//
// A step that cannot go on aborts its task: it throws Abort, which only
// launcho's own tasks catch (doRelease for the main task, the task of a
// target in buildReleases). No Abort leaves this package.
//
// A Work is used by one main task; while buildReleases runs its targets'
// tasks, ReleaseInfo, the ReleaseOutput records and Errors are read and
// written with releaseMu held. The run log may be written by any task.
#ifndef ZU_CMD_LAUNCHO_LAUNCHO_H_
#define ZU_CMD_LAUNCHO_LAUNCHO_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "corpex/github.h"
#include "platform/github/client.h"
#include "platform/objstore/objstore.h"
#include "runtime/clock.h"
#include "runtime/http/cache.h"
#include "runtime/io.h"
#include "runtime/log.h"

namespace launcho {

// The abort of a task: its value (a text, or an error's message) and the
// task's stack where it was raised.
struct Abort {
  std::string value;
  std::string stack;
};
// Throws Abort with value and the calling task's stack.
[[noreturn]] void abortTask(const std::string& value);

// The accepted modes and the twelve targets, in build order.
const std::vector<std::string>& releaseModes();
const std::vector<std::string>& releaseTargets();

// Backslash before each of \ { } ` # * + _ - ( ) . [ ] !
std::string mdEscape(const std::string& s);
// zu1.14.3 -> zu1.14; any other version unchanged.
std::string major(const std::string& version);
// "Zu1.14.3" -> "Zu1.14.4"; the last "."-separated piece must be a number.
absl::StatusOr<std::string> nextMilestoneTitle(const std::string& title);
// The milestone of repo titled nextMilestoneTitle(m.Title); "no next
// milestone found with title %q" when there is none.
absl::StatusOr<const corpex::GitHubMilestone*> nextMilestone(const corpex::GitHubRepo& repo,
                                                             const corpex::GitHubMilestone& m);
// A version holding "/" or ".." would name a work directory outside
// zu-launcho-work; such a version is refused before any path is made.
absl::Status checkVersionIsName(const std::string& version);

// The operator's answers, read a byte at a time so that a later prompt
// reads what follows: a word (white space before it skipped), a line
// (without its line feed). The end of the input is an error.
absl::StatusOr<std::string> readWord(rt::Reader& in);
absl::StatusOr<std::string> readLine(rt::Reader& in);

// What a run is wired to: made once at start-up by main.
struct Globals {
  bool dryRun = false;
  std::string lorrinUser{};
  const corpex::GitHubRepo* zuRepo = nullptr;  // the corpus's zuorg/zu
  platform::github::Client* github = nullptr;
  std::shared_ptr<platform::objstore::Client> qcs{};
  rt::Clock* clock = nullptr;  // the waits between build attempts; null: the real clock
  rt::Reader* in = nullptr;    // the operator's answers; null: standard input
  rt::Writer* out = nullptr;   // standard output; null: the process's
  std::string home{};          // $HOME: the work directory's parent
};

// One expected file of a target.
struct ReleaseOutput {
  std::string File;    // zu1.15.2.linux-amd64.tar.gz
  std::string Suffix;  // tar.gz
  std::string Link;    // the staged copy's address; "" until staged
  std::string Error;   // why it is missing or not staged; "" when fine
};
struct ReleaseInfo {
  std::vector<ReleaseOutput> Outputs;
  std::string Msg;  // set when the target's task was aborted
};

class Work;

// Runs commands for a run, writing each command line to the run log.
struct runner {
  Work* w = nullptr;
  std::string dir;
  std::vector<std::string> extraEnv{};

  struct Result {
    std::string out;  // standard output and error, as written
    absl::Status err;
  };
  Result runErr(const std::vector<std::string>& args) const;
  // runErr; a failure is logged and aborts the task with "command failed".
  void run(const std::vector<std::string>& args) const;
  // The command's combined output (no "$" line unless it fails); a failure
  // aborts the task with "command failed".
  std::string runOut(const std::vector<std::string>& args) const;
};

class Work {
 public:
  explicit Work(const Globals& g);
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // --- The run record. ---
  bool Prepare = false;
  bool BetaRelease = false;
  bool RCRelease = false;
  bool Security = false;
  int64_t ReleaseIssue = 0;
  std::string ReleaseBranch;
  std::string Dir;
  std::string StagingDir;
  std::string ReleaseBinary;
  std::string Version;
  std::string VersionCommit;
  const corpex::GitHubMilestone* Milestone = nullptr;      // final releases only
  const corpex::GitHubMilestone* NextMilestone = nullptr;  // final releases only

  absl::Mutex releaseMu;
  std::vector<std::string> Errors ABSL_GUARDED_BY(releaseMu);
  // Absent until buildReleases makes it (every lookup empty).
  std::optional<std::map<std::string, ReleaseInfo>> Info ABSL_GUARDED_BY(releaseMu);

  // --- The run (work.cc). ---
  // The whole run; it ends with the summary whatever happens.
  void doRelease();
  runner runnerIn(const std::string& dir) { return runner{this, dir}; }
  template <typename... Args>
  void logf(const absl::FormatSpec<Args...>& format, const Args&... args) {
    logLine(absl::StrFormat(format, args...));
  }
  void logLine(const std::string& line);
  // The logger's abort form: the message goes to the run log, then the task aborts with it.
  [[noreturn]] void fatal(const std::string& msg);
  // Appends to Errors (callers in build tasks hold releaseMu).
  void logError(const std::string& msg) ABSL_EXCLUSIVE_LOCKS_REQUIRED(releaseMu);
  void logErrorLocking(const std::string& msg) ABSL_LOCKS_EXCLUDED(releaseMu);
  bool hasErrors() ABSL_LOCKS_EXCLUDED(releaseMu);
  void checkSpelling();
  // The summary: printed, and posted unless a dry run or a security release.
  std::string summary();
  void postSummary();
  void printReleaseTable(std::string& b) ABSL_LOCKS_EXCLUDED(releaseMu);
  void nextStepsPrepare(const std::string& changeID);
  void nextStepsBeta();
  void nextStepsRelease();
  // Sets ReleaseBranch; false (with an error logged) when the version has none.
  bool setReleaseBranch();
  std::string logText() const;

  // --- Git (git.cc). ---
  void gitCheckout();
  bool gitTagExists();
  void gitTagVersion();
  std::string gitHeadCommit();
  // The branch's head in the repository; nullopt when it has no such branch.
  std::optional<std::string> gitRemoteBranchCommit(const std::string& repo, const std::string& branch);
  bool gitCommitExistsInBranch(const std::string& commit);
  void mustIncludeSecurityBranch();
  void checkDocs();
  std::string writeVersion();
  void checkVersion();

  // --- GitHub (github.cc). ---
  std::string releaseStatusTitle() const;
  void findOrCreateReleaseIssue();
  absl::StatusOr<int64_t> createGitHubIssue(const std::string& title, const std::string& body);
  void checkReleaseBlockers();
  void pushIssues();
  void closeMilestone();

  // --- Builds and staging (build.cc). ---
  void buildReleases();
  void buildReleaseBinary();
  void buildRelease(const std::string& target);
  absl::Status uploadStagingRelease(const std::string& target, ReleaseOutput* out);
  // The expected files of a target, in order.
  std::vector<ReleaseOutput> expectedOutputs(const std::string& target) const;
  // The release tool's command line for a target.
  std::vector<std::string> releaseCommand(const std::string& target) const;
  std::string releaseDir() const;  // Dir/release/<commit>
  // A security release's source archive Dir/<commit>.tar.gz must hold
  // exactly the tree of VersionCommit (each file's blob hash checked
  // against the work tree's git); aborts the run otherwise.
  void checkSecurityArchive();

  const Globals& g;

 private:
  void runSteps();
  void finally(const std::optional<Abort>& a);
  void askSecurityArchive();

  mutable absl::Mutex logMu_;
  std::string logBuf_ ABSL_GUARDED_BY(logMu_);
  rt::log::Logger log_;
};

// The GitHub side (github.cc).
// The token file's token: "$HOME/.github-issue-token", trimmed; its mode
// must grant nothing to group and others. The error is the message that
// ends the process.
absl::StatusOr<std::string> loadGithubToken(const std::string& home);
absl::Status postGithubComment(const Globals& g, int64_t number, const std::string& body);

// Shows every request on standard error: a start line and an end line, with
// a column of the requests in flight ("|"), the one just ended ("-") and
// finished ones (blanks). Safe for use by many tasks at once.
class LoggingTransport {
 public:
  // base: the transport the requests go through; err: where the lines go
  // (null: standard error); clock: the times shown (null: the real clock).
  LoggingTransport(rt::http::RoundTripper base, rt::Writer* err = nullptr, rt::Clock* clock = nullptr);
  absl::StatusOr<std::unique_ptr<rt::http::Response>> RoundTrip(rt::http::Request& req);
  // As a transport of the GitHub client; the LoggingTransport must outlive it.
  platform::github::Transport AsTransport();
  std::string Active() const;

 private:
  rt::http::RoundTripper base_;
  rt::Writer* err_;
  rt::Clock* clock_;
  mutable absl::Mutex mu_;
  std::string active_ ABSL_GUARDED_BY(mu_);
};

// The staging side (build.cc).
// Proves the staging bucket writable: an empty probe object written and
// deleted. The error is the message that ends the process.
absl::Status probeStagingBucket(const rt::Context& ctx, platform::objstore::Client& c, rt::Clock& clock);
// Uploads the file as the object of the staging bucket, unless the object
// holds the same bytes already (by MD5).
absl::Status qcsUpload(const rt::Context& ctx, platform::objstore::Client& c, const std::string& path,
                       const std::string& object);
// Whether an expected file is whole: a .tar.gz one gzip member holding a
// readable tar, a .zip a readable zip, anything else not empty.
absl::Status checkReleaseFile(const std::string& path);

// The staging bucket and its public address; the release tool's import path.
std::string stagingBucket();
std::string stagingBaseURL();
std::string releaseImportPath();

}  // namespace launcho

#endif  // ZU_CMD_LAUNCHO_LAUNCHO_H_
