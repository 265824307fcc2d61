// Trybots: changes under review built on a set of builders before they are
// merged, and the outcome posted back to the review server.
//
// Once a second the coordinator asks the corpus server which open changes
// want trybots (findTryWork); each newly listed change revision gets a
// trySet: one build per builder that tries the change's project and branch,
// one per extra builder a reviewer named in the change's latest trybot
// request, and, by repository and branch, builds of other repositories
// against the change or of the change against release branches. A set
// posts a start notice, a notice of its first failure while other builds
// still run, and a final report with a vote on "TryBot-Result" (+1 when
// every build passed, -1 otherwise). A set that the corpus server stops
// listing is dropped and its builds are cancelled.
//
//   TryBots tb(opts);                    // one per coordinator
//   tb.findTryWork();                    // one pass (the loop: findTryWorkLoop)
//   mux.Handle("/try", tb.handler(false)); mux.Handle("/try.json", tb.handler(true));
//
// Locks: the coordinator's status lock (StatusTable::mu) guards the tables
// `tries` and `tryList` as well as the running builds; it is taken before a
// set's own lock, never while one is held. A set's lock guards its counts,
// its build slots, errMsg and canceled; no lock is held during a call to
// the review server or an object write.
#ifndef ZU_CMD_COORDINATOR_TRYBOT_H_
#define ZU_CMD_COORDINATOR_TRYBOT_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/coordinator/buildstate.h"
#include "cmd/coordinator/frontpage.h"
#include "internal/buildzu/builderrev.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace apipb {
class GerritTryWorkItem;
class ZuFindTryWorkResponse;
}  // namespace apipb
namespace dashboard {
struct BuildConfig;
}  // namespace dashboard
namespace gerrit {
class Client;
}  // namespace gerrit

namespace coordinator {

class StatusTable;
class TryBots;

// One change revision under trybot test. Two keys are the same set when all
// four texts are equal.
struct tryKey {
  std::string Project;   // review-server project ("zu": the main repository)
  std::string Branch;    // the change's target branch
  std::string ChangeID;  // the change's Change-Id
  std::string Commit;    // hex commit of the current patch set

  // "<project>~<branch>~<change id>": the change id the review server takes.
  std::string ChangeTriple() const;
  // "{project branch changeID commit}"
  std::string String() const;
  friend bool operator==(const tryKey&, const tryKey&) = default;
  friend bool operator<(const tryKey& a, const tryKey& b) {
    return std::tie(a.Project, a.Branch, a.ChangeID, a.Commit) < std::tie(b.Project, b.Branch, b.ChangeID, b.Commit);
  }
};

// The counts and builds of a set, as the status pages read them.
struct trySetState {
  int remain = 0;                                    // builds not yet finished
  std::vector<std::string> failed;                   // display names of failed builds
  std::vector<std::shared_ptr<buildStatus>> builds;  // in the order added; a restart replaces its slot
  std::vector<std::string> benchResults;             // display names of builds with benchmark results
  // A copy with lists of its own (the builds themselves are shared).
  trySetState clone() const { return *this; }
};

// One trybot set. The fields above mu are set while the set is formed
// (under the status lock, before any task sees it) and only read after.
struct trySet : tryKey {
  std::vector<std::shared_ptr<const dashboard::BuildConfig>> slowBots;  // by name
  std::vector<std::shared_ptr<buildStatus>> xrepos;  // builds of repositories named "x/<repo>"
  TryBots* owner = nullptr;
  // Fired once the start notice has been posted (or given up): the later
  // messages wait for it, so that they never come before it.
  rt::Event started;
  // Fired once the first-failure notice has been posted (or given up); the
  // final report waits for it when that notice is due.
  rt::Event firstFailureDone;
  absl::Time wantedAsOf;    // guarded by the status lock
  uint64_t wantedPass = 0;  // the number of that pass; guarded by the status lock

  mutable absl::Mutex mu;
  bool canceled ABSL_GUARDED_BY(mu) = false;
  trySetState st ABSL_GUARDED_BY(mu);
  std::string errMsg ABSL_GUARDED_BY(mu);  // one "Failed on ..." line per failed build
  // Builds that have finished, and those of them whose log is stored and
  // failure line written: the final report waits for every one.
  int finished ABSL_GUARDED_BY(mu) = 0;
  int noted ABSL_GUARDED_BY(mu) = 0;
  bool finalPosted ABSL_GUARDED_BY(mu) = false;
  bool firstFailureDue ABSL_GUARDED_BY(mu) = false;  // some build posts the first-failure notice

  // A clone of the state under the set's lock.
  trySetState state() const;
  // "SlowBots" when the set has slow bots, else "TryBots".
  std::string word() const { return slowBots.empty() ? "TryBots" : "SlowBots"; }
};

// The terms of the change's latest trybot request: the message of the
// current patch set (even when empty), else the last non-empty message of
// any patch set; none for an empty message or one over 1024 bytes. Terms
// are split at every character that is not a letter, a digit, '-', '_' or
// '/'.
std::vector<std::string> latestTryTerms(const apipb::GerritTryWorkItem& work);
// The builders of the table that a term names (by full name or by slowbot
// alias, exactly), each once, sorted by name.
std::vector<std::shared_ptr<const dashboard::BuildConfig>> slowBotsFromComments(const apipb::GerritTryWorkItem& work);
// The repositories that terms "x/<name>" name.
std::set<std::string> xReposFromComments(const apipb::GerritTryWorkItem& work);
// The union of the lists, one entry per builder name, sorted by name.
std::vector<std::shared_ptr<const dashboard::BuildConfig>> joinBuilders(
    const std::vector<std::vector<std::shared_ptr<const dashboard::BuildConfig>>>& lists);

// The trybot part of one coordinator.
class TryBots {
 public:
  struct Options {
    BuildRunner* runner = nullptr;  // makes the builds; required
    StatusTable* status = nullptr;  // its mu is the status lock; required
    rt::Clock* clock = nullptr;     // null: the real clock
    // The corpus server's trybot work (under the deadline of ctx).
    std::function<absl::StatusOr<std::unique_ptr<apipb::ZuFindTryWorkResponse>>(const rt::Context&, bool forStaging)>
        findTryWork;
    // The review client that reads changes and posts messages and votes;
    // null result: nothing can be posted (each post is logged as failed).
    std::function<std::shared_ptr<gerrit::Client>()> gerrit;
    // Whether the coordinator runs in staging (sent to the corpus server).
    std::function<bool()> staging;
    // Why trybots may not run; OK (or unset) when they may.
    std::function<absl::Status()> tryDeps;
    // Starts a build made by newBuild (registered in the status table and
    // run in its own task); unset: startBuild.
    std::function<void(std::shared_ptr<buildStatus>)> start;
    // The wait before an abandoned build is started again.
    absl::Duration restartPause = absl::Seconds(30);
    // How often a watcher looks whether its set is still wanted.
    absl::Duration wantedCheck = absl::Minutes(10);
    // The first pause before a failed review post is tried again (doubling,
    // at most 5 minutes).
    absl::Duration postRetry = absl::Seconds(2);
  };

  explicit TryBots(Options o);
  TryBots(const TryBots&) = delete;
  TryBots& operator=(const TryBots&) = delete;
  // Ends the loop, the watchers and the pending posts, and waits for them
  // (the builds themselves belong to the status table).
  ~TryBots();

  // Discovery every second until ctx ends; returns at once when the
  // trybot prerequisites failed.
  void findTryWorkLoop(const rt::Context& ctx);
  // One discovery pass.
  absl::Status findTryWork();

  // The set whose commit begins with prefix (none for ""), any of several.
  std::shared_ptr<trySet> trySetOfCommitPrefix(const std::string& prefix);
  // The sets of the last pass in its order, for the status page; the caller
  // holds the status lock.
  std::vector<trySetView> trySetViewsLocked();
  // Every set, in no order (for tests and the destructor).
  std::vector<std::shared_ptr<trySet>> sets();

  // "/try" (json false) and "/try.json".
  rt::http::Handler handler(bool json);

  // Whether the set is still in the table.
  bool wanted(const trySet& ts);
  // Cancels the set's builds once.
  void cancelBuilds(const std::shared_ptr<trySet>& ts);
  // Records one finished build and posts what is due.
  void noteBuildComplete(const std::shared_ptr<trySet>& ts, const std::shared_ptr<buildStatus>& bs);

  // Ends every task this object started and waits for them. Idempotent.
  void Stop();

 private:
  std::shared_ptr<trySet> newTrySetLocked(const apipb::GerritTryWorkItem& work);
  std::shared_ptr<buildStatus> addXrepoLocked(const std::shared_ptr<trySet>& ts, const std::string& repo);
  void addBuilderToSetLocked(const std::shared_ptr<trySet>& ts, std::shared_ptr<buildStatus> bs);
  void notifyStarting(const std::shared_ptr<trySet>& ts);
  void awaitTryBuild(std::shared_ptr<trySet> ts, size_t idx, std::shared_ptr<buildStatus> bs,
                     buildzu::BuilderRev br);
  // Posts review on the set's commit: tries up to attempts times (0: until
  // it is posted, the set is no longer wanted or the object stops), each
  // failure logged as "Failed to call Gerrit: %v". With afterStart it
  // first waits for the set's start notice.
  bool post(const std::shared_ptr<trySet>& ts, const std::string& message, int vote, int attempts,
            bool afterStart = true);
  void spawn(std::function<void()> fn);
  void startBuild(std::shared_ptr<buildStatus> bs);

  Options o_;
  rt::Clock& clock_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  rt::TaskGroup tasks_;
  // Guarded by the status lock o_.status->mu.
  std::map<tryKey, std::shared_ptr<trySet>> tries_;
  std::vector<tryKey> tryList_;
  std::set<tryKey> noBuilds_;  // listed keys that got no set, logged once
  uint64_t passes_ = 0;        // discovery passes that got an answer
};

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_TRYBOT_H_
