// reposync's repositories: one bare git mirror per review-server project in
// a cache directory, fetched from the project's git URL, force-pushed to its
// GitHub copy where it has one, with a short history of what it did; and
// the state the whole process shares (the cache directory, the running
// repositories, their wake-up channels, the router).
//
//   reposync::State st(cacheDir, &mux);
//   auto r = reposync::Repo::NewRepo(&st, "https://zu.source.zu.example/net", "");
//   st.AddRepo(*r);
//   (*r)->Loop(ctx);   // fetch, push, wait 5 minutes or for a wake-up; again
//
// Git runs as a child process in the mirror directory. Its credentials come
// from the process's git configuration and SSH key.
#ifndef ZU_CMD_REPOSYNC_REPO_H_
#define ZU_CMD_REPOSYNC_REPO_H_

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "runtime/http/syncmux.h"

namespace reposync {

class Repo;

// A revision an archive request may name: a commit id (4 to 40 lowercase
// hexadecimal digits) or a ref name by git's rules ("master",
// "refs/heads/release-branch.zu1.21", "zu1.21"); never a refspec ("a:b",
// "+a"), an option ("-x") or a revision expression ("master~1", "a..b").
bool ValidRev(std::string_view rev);

// One repository's wake-up channel: at most one pending wake-up.
using Tickler = rt::Chan<bool>;
// Puts a wake-up on t unless one is pending; never blocks.
void Tickle(Tickler& t);

// What the repositories, the change triggers and the endpoints share. All
// methods may be called from any task.
class State {
 public:
  // mux is the process's router (it outlives the state); clock (null: the
  // real one) times every wait, limit and status.
  State(std::string cacheDir, rt::http::SyncServeMux* mux, rt::Clock* clock = nullptr);

  // The cache directory is fixed once, before any repository is made.
  void setCacheDir(std::string dir) { cacheDir_ = std::move(dir); }
  const std::string& cacheDir() const { return cacheDir_; }
  rt::http::SyncServeMux& mux() { return *mux_; }
  rt::Clock& clock() { return *clock_; }
  absl::Time startTime() const { return startTime_; }

  // The wake-up channel of the named repository, made on first use.
  std::shared_ptr<Tickler> repoTickler(const std::string& name);

  // Reserves a mirror directory name for project. Refused (an error): a
  // name that is empty, "." or ".." (it would be the cache directory or
  // its parent), or one another project holds already (two projects would
  // share one mirror, and one's history could reach the other's copy).
  absl::Status ClaimName(const std::string& name, const std::string& project);

  // Adds a running repository; the list stays sorted by name.
  void AddRepo(std::shared_ptr<Repo> r);

  // The status list ("/" and "/debug/watcher/"): one line per repository.
  void handleRoot(rt::http::ResponseWriter& w, rt::http::Request& r);

 private:
  std::string cacheDir_;
  rt::http::SyncServeMux* mux_;
  rt::Clock* clock_;
  const absl::Time startTime_;
  absl::Mutex reposMu_;
  std::vector<std::shared_ptr<Repo>> repos_ ABSL_GUARDED_BY(reposMu_);
  absl::Mutex ticklerMu_;
  std::map<std::string, std::shared_ptr<Tickler>> ticklers_ ABSL_GUARDED_BY(ticklerMu_);
  std::map<std::string, std::string> claimed_ ABSL_GUARDED_BY(ticklerMu_);  // name -> project
};

// The last 50 status texts of a repository.
class statusRing {
 public:
  explicit statusRing(rt::Clock& clock) : clock_(clock) {}
  void add(const std::string& status);
  // Calls fn with each entry, newest first: at most 49 (the oldest slot of
  // a full ring is not visited). The ring's lock is held throughout.
  void foreachDesc(const std::function<void(const std::string& status, absl::Time t)>& fn);
  // Waits (in real time, up to limit) until the entries foreachDesc visits
  // hold status at least n times; whether they did. Woken by each add.
  bool awaitCount(const std::string& status, int n, absl::Duration limit);

 private:
  struct statusEntry {
    std::string status;
    absl::Time t = absl::UnixEpoch();
    bool set = false;
  };
  rt::Clock& clock_;
  absl::Mutex mu_;
  int head_ ABSL_GUARDED_BY(mu_) = 0;
  std::array<statusEntry, 50> ent_ ABSL_GUARDED_BY(mu_);
};

// Runs attempt(k) for k = 1..n with a doubling pause on clock before each
// but the first (5 s, 10 s: the three tries of a fetch or a push take 15 s
// of pauses); stops at the first success. Returns the last attempt's error, or the
// context's once it ends during a pause.
absl::Status try_(const rt::Context& ctx, rt::Clock& clock, int n, const std::function<absl::Status(int k)>& attempt);

class Repo {
 public:
  // Prepares the mirror of src in the cache directory (named by src's last
  // path element), reusing a directory that was fetched before and whose
  // "dest" remote is dst, else cloning it anew with --mirror; with a dst,
  // adds the "dest" remote (once). Registers "/debug/watcher/<name>".
  // Errors: the clone's ("cloning %s: %v\n\n%s") or "adding remote: %v".
  static absl::StatusOr<std::shared_ptr<Repo>> NewRepo(State* st, const std::string& src, const std::string& dst);

  // Fetches (and pushes, when mirrored), then waits 5 minutes or for a
  // wake-up, until ctx ends. A failed cycle is retried 10 seconds later.
  void Loop(const rt::Context& ctx);

  absl::Status fetch(const rt::Context& ctx);
  absl::Status push(const rt::Context& ctx);
  void setErr(const absl::Status& err);
  void setStatus(const std::string& s) { status_.add(s); }
  // The one-line health text of the status list ("ok" when healthy).
  std::string statusLine();

  // Revisions: each rev has passed ValidRev (callers refuse others before
  // they get here). hasRev: the mirror holds the commit rev names.
  // fetchCommit: the commit id's objects fetched from remote into no ref.
  // fetchRevIfNeeded: what to archive for rev, rev itself when the mirror
  // holds it, else the commit id it names at the origin, fetched; no ref
  // of the mirror changes.
  bool hasRev(const rt::Context& ctx, const std::string& rev);
  absl::Status fetchCommit(const rt::Context& ctx, const std::string& remote, const std::string& id);
  absl::StatusOr<std::string> fetchRevIfNeeded(const rt::Context& ctx, const std::string& rev);
  absl::StatusOr<std::string> archive(const rt::Context& ctx, const std::string& rev);

  // The archive ("/<project>.tar.gz?rev=R") and status page
  // ("/debug/watcher/<name>") of this repository.
  void ServeHTTP(rt::http::ResponseWriter& w, rt::http::Request& r);
  void serveStatus(rt::http::ResponseWriter& w, rt::http::Request& r);

  const std::string& name() const { return name_; }
  const std::string& root() const { return root_; }
  bool mirror() const { return mirror_; }
  statusRing& status() { return status_; }

  template <typename... Args>
  void logf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    logLine(absl::StrFormat(format, args...));
  }

 private:
  Repo(State* st, std::string root, bool mirror);
  void logLine(const std::string& s) const;

  State* st_;
  const std::string root_, name_;
  const bool mirror_;
  statusRing status_;
  absl::Mutex mu_;
  absl::Status err_ ABSL_GUARDED_BY(mu_);
  std::optional<absl::Time> firstBad_ ABSL_GUARDED_BY(mu_), lastBad_ ABSL_GUARDED_BY(mu_),
      firstGood_ ABSL_GUARDED_BY(mu_), lastGood_ ABSL_GUARDED_BY(mu_);
};

}  // namespace reposync

#endif  // ZU_CMD_REPOSYNC_REPO_H_
