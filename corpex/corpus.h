// The corpus: the in-memory model of the tracked repositories, rebuilt by
// replaying the mutation log.
//
// A reader binds a corpus to a source once and then keeps it current:
//
//   corpex::Corpus c;
//   RT_RETURN_IF_ERROR(c.Initialize(ctx, source));   // everything up to the source's end
//   ...
//   RT_RETURN_IF_ERROR(c.Update(ctx));               // what the source added since
//   c.RLock(); ... c.GitCommit(hex)->HasAncestor(...) ...; c.RUnlock();
//
// The leader (the corpus server) logs what its pollers find:
//
//   c.EnableLeaderMode(logger, scratch_dir);
//   c.TrackZuGitRepo("zu", "/srv/zu.git");
//   RT_RETURN_IF_ERROR(c.Initialize(ctx, logger));   // the leader's own log
//   c.SyncLoop(ctx);                                  // polls for ever
//
// The model changes only by applying mutations. One read-write lock covers
// all of it: readers bracket their walks with RLock/RUnlock (the accessors
// take no lock), and the writer excludes them while it applies. Broken
// invariants of the model stop the program with a message.
#ifndef ZU_CORPEX_CORPUS_H_
#define ZU_CORPEX_CORPUS_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/node_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "corpex/chunks.h"
#include "corpex/commit_table.h"
#include "corpex/gerrit.h"
#include "corpex/git.h"
#include "corpex/github.h"
#include "corpex/mutlog.h"
#include "corpex/prepared_commit.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/ratelimit.h"

namespace corpexpb {
class GerritMutation;
class GitCommit;
class GitRepo;
}  // namespace corpexpb

namespace corpex {

// The error a source returns when the leader's log no longer begins with
// what this corpus applied; the only recovery is a new corpus. Compare
// with IsErrSplit.
absl::Status ErrSplit();
bool IsErrSplit(const absl::Status& s);

// Anything with Lock and Unlock (UpdateWithLocker's caller lock).
class gitBatchReader;

class Locker {
 public:
  virtual ~Locker() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// A local git directory that the leader indexes.
struct polledGitCommits {
  std::shared_ptr<const corpexpb::GitRepo> repo;
  std::string dir;
  // A shallow clone's boundary commits (their parents are not in the
  // directory), as read at the start of the poller's pass.
  absl::flat_hash_set<GitHash> shallow{};
};

class Corpus {
 public:
  Corpus();
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;
  ~Corpus();

  void RLock() ABSL_SHARED_LOCK_FUNCTION(mu) { mu.ReaderLock(); }
  void RUnlock() ABSL_UNLOCK_FUNCTION(mu) { mu.ReaderUnlock(); }

  // Leader mode: every mutation applied through addMutation is then
  // appended to logger (which must outlive the corpus); dir is the scratch
  // directory. Call once, before loading and tracking.
  void EnableLeaderMode(MutationLogger* logger, std::string dir);
  void SetVerbose(bool v) { verbose = v; }
  // For a leader whose log everybody may read: the review-server pollers
  // record no change that is private at its newest meta commit (nor its
  // patch sets); such a change is recorded once it is made public. Set
  // before the pollers start.
  void SetWithholdPrivateChanges(bool on) { withholdPrivate = on; }
  bool withholdPrivateChanges() const { return withholdPrivate; }
  void SetDebug() { debug = true; }
  // Where the corpus's waits and time stamps come from (tests pass a fake);
  // set before any task starts. The real clock by default.
  void SetClock(rt::Clock& clock) { clock_ = &clock; }

  // Writes one log line when debug is set.
  template <typename... Args>
  void debugf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    if (debug) debugLine(absl::StrFormat(format, args...));
  }

  // Binds the source and applies everything it yields up to its first end.
  // A second call stops the program ("duplicate call to Initialize"). The
  // result is the drain's: OK at the source's end, its error, or ctx's.
  absl::Status Initialize(const rt::Context& ctx, MutationSource* source);
  // Applies what the bound source yields in its next pass. Stops the
  // program before Initialize or after an ErrSplit.
  absl::Status Update(const rt::Context& ctx);
  // As Update, taking lk around each applied mutation and the finishing
  // step (so other tasks may read the corpus under lk meanwhile).
  absl::Status UpdateWithLocker(const rt::Context& ctx, Locker& lk);

  // Leader mode: registers a local git directory to index. name must be
  // [a-z0-9] followed by [a-z0-9_-]* ("bogus zuRepo value %q" otherwise);
  // without a logger the program stops.
  void TrackZuGitRepo(const std::string& name, const std::string& dir);
  // Leader mode: registers a review-server project ("server/project",
  // exactly one "/") for synchronisation. Track before loading the log: a
  // key tracked twice stops the program.
  void TrackGerrit(const std::string& key);
  // The review-server part; nullptr until a project is tracked or mutated.
  corpex::Gerrit* Gerrit() const { return gerrit.get(); }
  // The GitHub part; nullptr until a repository is tracked or a GitHub
  // mutation is applied.
  corpex::GitHub* GitHub() const { return github.get(); }
  // Leader mode: registers a GitHub repository to poll with token (never
  // logged). An empty owner or name stops the program; a repository
  // tracked twice is polled twice.
  void TrackGitHub(const std::string& owner, const std::string& repo, const std::string& token);
  // The rate limiter every GitHub poller of this corpus shares (null: none);
  // set before the pollers start.
  void SetGitHubLimiter(std::shared_ptr<rt::TokenBucket> l) { githubLimiter = std::move(l); }
  const std::shared_ptr<rt::TokenBucket>& gitHubLimiter() const { return githubLimiter; }
  // A tracked repository and the token of its poller.
  struct watchedGithubRepo {
    corpex::GitHubRepo* repo;
    std::string token;
  };
  std::vector<watchedGithubRepo> watchedGithubRepos() const;
  // The wake-up of the sync task for topic ("gerrit:" and a project key):
  // a send that finds the task busy is dropped (and logged).
  void NotifyActivity(const std::string& topic);
  // The event relay subscription: long-polls base + "/waitevent" and wakes
  // the sync task of each event's project (NotifyActivity); a failed poll is
  // logged and retried after 5 seconds. Returns when ctx ends.
  void subscribeLoop(const rt::Context& ctx, const std::string& base);
  // One long poll for the first event after after (any when !has_after):
  // the event's time, also of a time-out answer.
  absl::StatusOr<absl::Time> getEvent(const rt::Context& ctx, const std::string& base, absl::Time after,
                                      bool has_after);

  // Runs every poller once; the first error cancels the others and is the
  // result.
  absl::Status Sync(const rt::Context& ctx);
  // Runs the pollers for ever, each restarted 30 s after it returns; ends
  // only with ctx, returning its error. With nothing to poll it waits for
  // ctx all the same.
  absl::Status SyncLoop(const rt::Context& ctx);

  // The consistency check after a sync: the first problem found, or OK.
  // Takes no lock: the caller holds the corpus still.
  absl::Status Check() const;

  // The commit with this hash (40 hex digits, either case), placeholders
  // included; nullptr for other text or an unknown hash.
  const corpex::GitCommit* GitCommit(std::string_view hex) const;
  // The number of commit records, placeholders included.
  size_t NumGitCommits() const { return gitCommit.size(); }
  // The git hash of the commit converted from a Mercurial revision; empty
  // when unknown.
  GitHash GitOfHg(const std::string& rev) const;

  // Interns s: the stored copy of an equal text, which stays valid as long
  // as the corpus. May be called from any task, also without the lock.
  std::string_view str(std::string_view s);
  // The same for a text whose TextHash is known.
  std::string_view str(const HashedText& s);

  // --- Leader-mode and application internals (used by the package). ---

  // Applies m under the write lock, then appends it to the logger (leader
  // mode); a failed append stops the program.
  void addMutation(const corpexpb::Mutation& m);
  // The same, but the append need not be on stable storage before the
  // logger's next Sync (see MutationLogger::LogUnsynced); the caller syncs.
  void addMutationUnsynced(const corpexpb::Mutation& m);
  // Applies each part of m that is present. Caller holds the write lock.
  void processMutationLocked(const corpexpb::Mutation& m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Applies one commit message; the record in the table, or the error.
  absl::StatusOr<corpex::GitCommit*> processGitCommit(const corpexpb::GitCommit& c)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void processGerritMutation(const corpexpb::GerritMutation& gm) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The GitHub issues that a commit message of the review-server project
  // gerritProj ("server/project") names, in the order they first appear
  // on and after the line of its first "#": owner/repo#N (lower-cased), or
  // a bare #N in the main toolchain repository's project (zuorg/zu).
  // Repository records are made in the GitHub part (made too) as needed.
  // Numbers beyond 32 bits are skipped. Caller holds the write lock.
  std::vector<corpex::GitHubIssueRef> parseGithubRefs(const std::string& gerritProj, std::string_view msg);
  // Hex to hash; nullopt for text that is not 40 hex digits.
  std::optional<GitHash> parseGitHash(std::string_view hex) const;
  // The table's record; nullptr when absent, or a placeholder unless
  // placeholders is set.
  corpex::GitCommit* gitCommitRecord(const GitHash& h, bool placeholders = false);
  bool didInitLocked() const ABSL_SHARED_LOCKS_REQUIRED(mu) { return didInit; }
  std::shared_ptr<rt::Chan<int>> activityChan(const std::string& topic);
  rt::Clock& clock() const { return *clock_; }
  const std::string& getDataDir() const;
  absl::Mutex& lockRef() ABSL_LOCK_RETURNED(mu) { return mu; }
  // Hex to hash; bad text stops the program ("bogus git hash %q").
  GitHash gitHashFromHexStr(std::string_view hex) const;
  // Queues h for the git poller unless its commit is held.
  void enqueueCommitLocked(const GitHash& h) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The next queued hash whose commit is not held, or the empty hash.
  GitHash gitCommitToIndex();
  // Indexes h, read by itself with parseCommitFromGit.
  absl::Status indexCommit(const polledGitCommits& pgc, const GitHash& h);
  // The same, reading the commit through reader (see gitBatchReader);
  // nullptr: by itself.
  absl::Status indexCommit(const rt::Context& ctx, const polledGitCommits& pgc, const GitHash& h,
                           gitBatchReader* reader);
  // The git poller of one directory (see gitpoll.cc).
  absl::Status syncGitCommits(const rt::Context& ctx, const polledGitCommits& pgc, bool loop);

 private:
  struct InternTable;
  struct PersonTable;
  struct ReplayRun;
  absl::Status update(const rt::Context& ctx, Locker* lk);
  // addMutation, logging with Log (sync) or LogUnsynced.
  void addMutation(const corpexpb::Mutation& m, bool sync);
  absl::Status sync(const rt::Context& ctx, bool loop);
  void debugLine(const std::string& line) const;
  void finishProcessing() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (gerrit) gerrit->finishProcessing();
  }
  // Person line: identity, time and zone.
  absl::Status parsePerson(std::string_view text, const GitPerson** who, GitTime* when)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The record of a zone text, made on first use; from any task.
  const GitZone* gitLocation(std::string_view zone);
  const GitZone* gitLocationLocked(std::string_view zone);  // zoneMu held
  // The shared record of an identity, made on first use; from any task.
  const GitPerson* gitPerson(const HashedText& id);
  // Interns the texts and persons of prepared commits (from any task: the
  // replay's workers do it for the commits they prepare).
  // With records_too, also finds or makes the commits' records and their
  // parents' in the commit table. New texts and records go into mem, which
  // the calling task alone uses meanwhile.
  void internPrepared(absl::Span<PreparedCommit> commits, Chunks& mem, bool records_too);
  // Applies a prepared commit, as processGitCommit applies its message.
  corpex::GitCommit* applyPrepared(const PreparedCommit& p) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The last step of applying a commit: gc into the table.
  corpex::GitCommit* storeCommit(corpex::GitCommit&& gc) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The same into rec, the table's record of gc.Hash.
  corpex::GitCommit* storeCommit(corpex::GitCommit&& gc, corpex::GitCommit* rec) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Applies the events of one replayed run in order: the result of the
  // pass when it ends there, nullopt when it goes on.
  std::optional<absl::Status> applyRun(ReplayRun& run, Locker& lk, const std::string& type)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Parents of c that are placeholders go on the to-do set (see gitpoll.cc).
  void enqueueParentsLocked(const corpex::GitCommit& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // Settings, fixed before any task starts.
  MutationLogger* mutationLogger = nullptr;
  MutationSource* mutationSource = nullptr;
  bool verbose = false;
  bool withholdPrivate = false;
  std::string dataDir;
  bool sawErrSplit = false;
  bool debug = false;
  rt::Clock* clock_;

  mutable absl::Mutex mu;
  bool didInit ABSL_GUARDED_BY(mu) = false;
  std::unique_ptr<InternTable> strIntern;  // may be used without mu
  Chunks fileLists;                          // the commits' Files (trivially destructible)
  std::vector<polledGitCommits> pollGitDirs ABSL_GUARDED_BY(mu);
  absl::Time lastGitCount;
  std::unique_ptr<PersonTable> gitPeople;  // the persons of commit headers; may be used without mu
  // The memory of the texts and commit records that a replay's tasks
  // make, one per task (declared before the tables whose records live
  // there).
  std::vector<std::unique_ptr<Chunks>> replayMemory;
  CommitTable gitCommit;
  absl::flat_hash_set<GitHash> gitCommitTodo;
  absl::flat_hash_map<std::string, GitHash> gitOfHg;
  std::mutex zoneMu;  // guards zoneCache
  absl::flat_hash_map<std::string, std::unique_ptr<GitZone>> zoneCache;
  std::unique_ptr<corpex::Gerrit> gerrit;
  std::unique_ptr<corpex::GitHub> github;  // under mu
  std::vector<watchedGithubRepo> watchedGithub ABSL_GUARDED_BY(mu);
  std::shared_ptr<rt::TokenBucket> githubLimiter;  // set before any task starts
  // While a replay applies a mutation: its commits as prepared ahead, in
  // the order processGitCommit meets them (next first).
  const PreparedCommit* prepNext = nullptr;
  const PreparedCommit* prepEnd = nullptr;
  std::vector<std::string> watchedGerritRepos ABSL_GUARDED_BY(mu);
  absl::Mutex activityMu;
  absl::flat_hash_map<std::string, std::shared_ptr<rt::Chan<int>>> activity ABSL_GUARDED_BY(activityMu);
};

}  // namespace corpex

#endif  // ZU_CORPEX_CORPUS_H_
