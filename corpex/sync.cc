// The leader's synchronisation: one poller task per tracked source.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/tables.h"
#include "re2/re2.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace corpex {

namespace {

constexpr absl::Duration kRetryWait = absl::Seconds(30);

// Whether a poller's result is worth polling again after a pause: every
// result but the end of the poller's own context.
bool isTempErr(const rt::Context& ctx, const absl::Status& err) {
  if (err.ok()) {
    rt::log::Print("IS TEMP ERROR? <nil> <nil>");
  } else {
    rt::log::Printf("IS TEMP ERROR? %s %s", absl::StatusCodeToString(err.code()), err.message());
  }
  return !ctx.Done();
}

// The first error of a group of tasks, which cancels the group's context.
class FirstError {
 public:
  explicit FirstError(rt::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void Set(const absl::Status& s) {
    if (s.ok()) return;
    {
      absl::MutexLock lock(&mu_);
      if (err_.ok()) err_ = s;
    }
    cancel_();
  }
  absl::Status Get() {
    absl::MutexLock lock(&mu_);
    return err_;
  }

 private:
  rt::CancelFunc cancel_;
  absl::Mutex mu_;
  absl::Status err_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

void Corpus::TrackZuGitRepo(const std::string& name, const std::string& dir) {
  if (mutationLogger == nullptr) rt::log::Fatal("can't TrackZuGitRepo in non-leader mode");
  if (!RE2::FullMatch(name, gerritProjNameRx())) rt::log::Fatalf("bogus zuRepo value %s", rt::Quote(name));
  auto repo = std::make_shared<corpexpb::GitRepo>();
  repo->set_zu_repo(name);
  absl::MutexLock lock(&mu);
  pollGitDirs.push_back({std::move(repo), dir});
}

absl::Status Corpus::Sync(const rt::Context& ctx) { return sync(ctx, false); }

absl::Status Corpus::SyncLoop(const rt::Context& ctx) { return sync(ctx, true); }

absl::Status Corpus::sync(const rt::Context& ctx, bool loop) {
  std::vector<polledGitCommits> dirs;
  std::vector<GerritProject*> projects;
  std::vector<watchedGithubRepo> githubRepos;
  {
    absl::ReaderMutexLock lock(&mu);
    dirs = pollGitDirs;
    githubRepos = watchedGithub;
    for (const std::string& key : watchedGerritRepos) projects.push_back(gerrit->projects.at(key).get());
  }
  // Named, not a structured binding: the tasks below capture them.
  std::pair<rt::Context, rt::CancelFunc> cancelable = rt::WithCancel(ctx);
  const rt::Context& gctx = cancelable.first;
  rt::CancelFunc& cancel = cancelable.second;
  FirstError first(cancel);
  {
    rt::TaskGroup g;
    // One poller's task: poll (again 30 s after each return in loop mode);
    // kind names it in the log ("Temporary error from <kind> <name>") and
    // ending ("<ending> sync ending for <name>").
    auto spawn = [&](const std::string& kind, const std::string& ending, const std::string& name,
                     std::function<absl::Status(const rt::Context&)> poll) {
      absl::Status started = g.Spawn([&, kind, ending, name, poll, gctx = gctx] {
        absl::Status err;
        while (true) {
          err = poll(gctx);
          if (!loop || !isTempErr(gctx, err)) break;
          rt::log::Printf("Temporary error from %s %s: %s", kind, name, err.ok() ? "<nil>" : err.message());
          if (absl::Status s = rt::SleepFor(gctx, kRetryWait, clock()); !s.ok()) {
            err = s;
            break;
          }
        }
        rt::log::Printf("%s sync ending for %s: %s", ending, name, err.ok() ? "<nil>" : err.message());
        first.Set(err);
      });
      if (!started.ok()) {
        first.Set(rt::Prefix(absl::StrCat("polling ", kind == "git repo" ? "" : kind + " ", name), started));
      }
    };
    for (const watchedGithubRepo& w : githubRepos) {
      const std::string name = w.repo->ID().String();
      rt::log::Printf("Polling %s ...", name);
      spawn("github", "github", name, [w, loop](const rt::Context& c) { return w.repo->sync(c, w.token, loop); });
    }
    for (const polledGitCommits& pgc : dirs) {
      spawn("git repo", "git", pgc.dir,
            [this, pgc, loop](const rt::Context& c) { return syncGitCommits(c, pgc, loop); });
    }
    for (GerritProject* gp : projects) {
      const std::string key = gp->ServerSlashProject();
      rt::log::Printf("Polling gerrit %s ...", key);
      spawn("gerrit", "gerrit", key, [gp, loop](const rt::Context& c) { return gp->sync(c, loop); });
    }
    if (loop && dirs.empty() && projects.empty() && githubRepos.empty()) {
      // Nothing to poll: a server that runs the loop for its life waits
      // here rather than ending.
      gctx.Wait();
      first.Set(gctx.Err());
    }
    g.Wait();
  }
  cancel();
  return first.Get();
}

}  // namespace corpex
