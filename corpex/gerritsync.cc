// The leader's mirror of one review-server project: a local git directory
// per project, "git fetch" and "git ls-remote" against the project's git
// host, and mutations for every new commit and every moved or deleted ref.
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "corpex/gitpoll.h"
#include "corpex/tables.h"
#include "internal/foreach/foreach.h"
#include "re2/re2.h"
#include "runtime/format.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"

namespace corpex {

namespace {

// The longest pause between two passes of sync; a wake-up on the project's channel ends it sooner.
constexpr absl::Duration kPassWait = absl::Minutes(5);
// Applies to the plain "git fetch origin" of syncOnce, which is interrupted when it runs longer
// than this.
constexpr absl::Duration kFetchLimit = absl::Minutes(10);
// The hashes that syncOnce puts on one fetch command line. It also sets how often progress is
// kept, since refs are recorded batch by batch.
constexpr size_t kFetchBatch = 250;
// In bytes, 65536. A longer line ends the scan of the listing with an error, and the pass with it.
constexpr size_t kMaxListingLine = 64 << 10;
constexpr int kSyncEvery = 1024;
// Bounds the copying done under the read lock for one batch of commits; hashes beyond it stay in
// need and can be offered by a later call.
constexpr size_t kMaxTips = 4096;

// Adding half a millisecond before the cut rounds to the nearest one: 1.6 ms becomes 2.1 and
// prints as 2ms, 1.4 ms becomes 1.9 and prints as 1ms.
std::string Ms(absl::Duration d) { return absl::FormatDuration(absl::Milliseconds(absl::ToInt64Milliseconds(d + absl::Microseconds(500)))); }

// OK for a zero exit; otherwise the state ("exit status 128") or the
// error of running it.
absl::Status ExitErr(const absl::StatusOr<rt::ProcessState>& st) {
  if (!st.ok()) return st.status();
  if (!st->Success()) return absl::UnknownError(st->String());
  return absl::OkStatus();
}

// A git command in dir whose standard output and error go to one buffer.
struct GitRun {
  // The constructor gives cmd pointers to out, so a GitRun must stay where it was built: the
  // command of a copied or moved one would still write to the old object's buffer.
  rt::Command cmd;
  rt::StringWriter out;
  GitRun(const rt::Context& ctx, const std::string& dir, std::vector<std::string> args) : cmd(Argv(std::move(args))) {
    cmd.dir = dir;
    cmd.ctx = ctx;
    cmd.stdout_writer = &out;
    cmd.stderr_writer = &out;
  }
  // Static because it runs in the constructor's initialiser list, before cmd exists.
  static std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    return args;
  }
  absl::Status Run() { return ExitErr(cmd.Run()); }
  const std::string& text() { return out.str(); }
};

// The text of a git command's failure with what it said on standard error.
std::string formatExecError(const absl::Status& err, std::string_view stderrText) {
  // The error text is quoted so that output of several lines stays on one log line.
  return absl::StrFormat("%s; stderr=%s", err.message(), rt::Quote(stderrText));
}

}  // namespace

// Derived afresh on each call. getDataDir stops the program when no data directory is set, so this
// and everything that runs git here is for the leader alone.
std::string GerritProject::gitDir() const {
  return absl::StrCat(gerrit->c->getDataDir(), "/", rt::http::PathEscape(proj));
}

// Can be repeated: a directory that already has a git configuration is only checked, a new one is
// initialised and given the remote "origin", the name the later fetches use.
absl::Status GerritProject::init(const rt::Context& ctx) {
  std::string dir = gitDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return rt::Errorf("mkdir %s: %s", dir, ec.message());
  if (absl::StatusOr<std::string> git = rt::LookPath("git"); !git.ok()) {
    return rt::Errorf("looking for git binary: %s", git.status().message());
  }
  std::string url = absl::StrCat("https://", proj);
  // The configuration file, not the directory, tells whether "git init" has run, because the
  // directory was created just above in either case.
  if (!std::filesystem::exists(absl::StrCat(dir, "/.git/config"), ec)) {
    GitRun in(ctx, dir, {"init"});
    if (absl::Status s = in.Run(); !s.ok()) {
      logf("Error running \"git init\": %s", in.text());
      return s;
    }
    GitRun add(ctx, dir, {"remote", "add", "origin", url});
    if (absl::Status s = add.Run(); !s.ok()) {
      logf("Error running \"git remote add origin\": %s", add.text());
      return s;
    }
    return absl::OkStatus();
  }
  // Output and errors go to separate buffers here, since the output is searched below and a
  // warning must not be taken for a remote.
  rt::Command rv({"git", "remote", "-v"});
  rv.dir = dir;
  rv.ctx = ctx;
  rt::StringWriter out, errOut;
  rv.stdout_writer = &out;
  rv.stderr_writer = &errOut;
  absl::StatusOr<rt::ProcessState> st = rv.Run();
  absl::Status err = ExitErr(st);
  // Two kinds of failure meet here. If git ran and failed, st is OK and its standard error is
  // added to the message; if it could not be run there is no such text, only the error itself.
  if (!err.ok()) {
    return rt::Errorf("running git remote -v in %s: %s", dir,
                      st.ok() ? formatExecError(err, errOut.str()) : std::string(err.message()));
  }
  // The listing shows addresses after git's rewriting rules, so either the
  // remote's name or the project's address will do.
  if (out.str().find("origin") == std::string::npos && out.str().find(url) == std::string::npos) {
    return rt::Errorf("didn't find origin & gp.url in remote output %s", out.str());
  }
  logf("git directory exists.");
  return absl::OkStatus();
}

// Without loop this is one pass. With it, passes repeat until one fails or the context ends, and
// the error goes back to the caller; nothing is retried here.
absl::Status GerritProject::sync(const rt::Context& ctx, bool loop) {
  if (absl::Status s = init(ctx); !s.ok()) {
    logf("init: %s", s.message());
    return s;
  }
  Corpus* c = gerrit->c;
  // The topic has the form that gerritTopicOfEvent builds, "gerrit:" and the project's key, so an
  // event and this loop meet on the same channel. The channel is fetched once and kept for all
  // passes.
  std::shared_ptr<rt::Chan<int>> wake = c->activityChan(absl::StrCat("gerrit:", proj));
  while (true) {
    if (absl::Status s = syncOnce(ctx); !s.ok()) {
      logf("sync: %s", s.message());
      return s;
    }
    if (!loop) return absl::OkStatus();
    bool done = false;
    // The timer and a wake-up both just let the loop go round to the next pass; only the end of
    // the context sets done.
    rt::Select()
        .After(kPassWait, [] {}, c->clock())
        .Recv(*wake, [](std::optional<int>) {})
        .Done(ctx, [&] { done = true; })
        .Wait();
    if (done) return ctx.Err();
  }
}

// Returns whichever needed commit the set yields first, in no particular order. The empty hash
// means that none is left, which is how syncCommits learns that it has finished.
GitHash GerritProject::commitToIndex() const {
  absl::ReaderMutexLock lock(&gerrit->c->lockRef());
  for (const GitHash& h : need) return h;
  return GitHash();
}

// Reads needed commits from the local git directory and applies each as a mutation until need is
// empty. Their objects must have been fetched before. The result counts the commits handled,
// including those that could not be indexed; on an error the mutations already added stay. The
// caller must not hold the corpus lock, which is taken here for short stretches.
absl::StatusOr<int> GerritProject::syncCommits(const rt::Context& ctx) {
  Corpus* c = gerrit->c;
  int n = 0;
  absl::Time last = c->clock().Now();
  // The commits come in batches (see gitBatchReader), each walking back
  // from every commit still needed; the order they are logged in is the
  // one-by-one order all the same. The log is synced every kSyncEvery of
  // them and before the pass returns.
  gitBatchReader reader(gitDir());
  // Both callbacks take the corpus lock themselves, so reader.Read has to be called without it.
  auto known = [&](const GitHash& x) {
    absl::ReaderMutexLock lock(&c->lockRef());
    return commit.contains(x);
  };
  auto more = [&] {
    std::vector<GitHash> tips;
    absl::ReaderMutexLock lock(&c->lockRef());
    for (const GitHash& h : need) {
      if (tips.size() == kMaxTips) break;
      tips.push_back(h);
    }
    return tips;
  };
  int unsynced = 0;
  // Runs on every way out, cancellation and read errors included, so the last partial group is
  // synced too. With 2500 commits the loop syncs after 1024 and 2048, and this does so for the
  // remaining 452.
  absl::Cleanup at_end = [&] {
    if (unsynced > 0) c->syncMutationLog();
  };
  while (true) {
    // Picked anew in each round, because applying the previous commit has changed the set.
    GitHash h = commitToIndex();
    if (h.empty()) return n;
    if (ctx.Done()) return ctx.Err();
    if (absl::Time now = c->clock().Now(); now - last > absl::Seconds(1)) {
      logf("parsing commits (%d done)", n);
      last = now;
    }
    absl::StatusOr<std::unique_ptr<corpexpb::GitCommit>> gc = reader.Read(ctx, h, known, more);
    if (!gc.ok()) return gc.status();
    corpexpb::Mutation m;
    corpexpb::GerritMutation* gm = m.mutable_gerrit();
    gm->set_project(proj);
    // The mutation takes over the released message and frees it, which avoids copying the commit's
    // raw text.
    gm->mutable_commits()->AddAllocated(gc->release());
    c->addMutationUnsynced(m);
    if (++unsynced == kSyncEvery) {
      unsynced = 0;
      c->syncMutationLog();
    }
    {
      // A commit that does not apply would be asked for again for ever;
      // it leaves the set and the project's check reports the gap.
      absl::MutexLock lock(&c->lockRef());
      // Applying the mutation should have taken h out of need. If it is still there the commit was
      // not accepted, and without this erase commitToIndex could return it over and over and the
      // loop would not end.
      if (need.contains(h)) {
        need.erase(h);
        logf("commit %s could not be indexed", h.String());
      }
    }
    n++;
  }
}

// Brings the named objects into the local directory and leaves the model alone. The list must not
// be empty: git would then see a plain fetch of "origin". The callers check this first. It waits
// on the network, so it is called without the corpus lock.
absl::Status GerritProject::fetchHashes(const rt::Context& ctx, const std::vector<GitHash>& hashes) {
  std::vector<std::string> args = {"fetch", "--quiet", "origin"};
  for (const GitHash& h : hashes) args.push_back(h.String());
  logf("fetching %d hashes...", hashes.size());
  Corpus* c = gerrit->c;
  absl::Time t0 = c->clock().Now();
  GitRun f(ctx, gitDir(), std::move(args));
  absl::Status err = f.Run();
  absl::Duration d = c->clock().Now() - t0;
  if (!err.ok()) {
    logf("error fetching %d hashes after %s: %s", hashes.size(), Ms(d), f.text());
    return err;
  }
  logf("fetched %d hashes in %s", hashes.size(), Ms(d));
  return absl::OkStatus();
}

// Catches up on commits the model still needs, for instance those marked by a pass that failed
// before indexing them. syncOnce runs it first.
absl::Status GerritProject::syncMissingCommits(const rt::Context& ctx) {
  std::vector<GitHash> missing;
  {
    absl::ReaderMutexLock lock(&gerrit->c->lockRef());
    // Copied so that the lock is free again during the fetch.
    missing.assign(need.begin(), need.end());
  }
  if (missing.empty()) return absl::OkStatus();
  logf("fixing indexing of %d missing commits", missing.size());
  RT_RETURN_IF_ERROR(fetchHashes(ctx, missing));
  RT_ASSIGN_OR_RETURN(int n, syncCommits(ctx));
  logf("%d missing commits indexed", n);
  return absl::OkStatus();
}

namespace {

bool trackGerritRef(std::string_view name) {
  // A name shorter than a prefix simply compares unequal. "refs/meta/config" is left out and
  // "refs/heads/main" kept; a change's own meta ref lies under refs/changes/ and is not affected.
  for (std::string_view p : {"refs/users/", "refs/meta/", "refs/cache-automerge/"}) {
    if (name.substr(0, p.size()) == p) return false;
  }
  return true;
}

}  // namespace

absl::Status GerritProject::compareListing(std::string_view listing, std::vector<GitHash>* toFetch,
                                           std::vector<corpexpb::GitRef>* changed, std::vector<std::string>* deleted) {
  Corpus* c = gerrit->c;
  // Holds names even of refs that are skipped further down, so that the deletion check does not
  // mistake them for missing ones.
  absl::flat_hash_set<std::string> listed;
  absl::Status err = foreach::LineStr(listing, [&](std::string_view line) -> absl::Status {
    if (line.size() > kMaxListingLine) return absl::ResourceExhaustedError("bufio.Scanner: token too long");
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      // "From " starts the line in which git names the remote it asked; it is passed over without
      // a log entry.
      if (line.substr(0, 5) != "From ") logf("bogus ls-remote line: %s", rt::Quote(line));
      return absl::OkStatus();
    }
    std::string_view hex = line.substr(0, tab);
    absl::string_view nameA = absl::StripAsciiWhitespace(absl::string_view(line.substr(tab + 1).data(),
                                                                            line.size() - tab - 1));
    std::string name(nameA);
    // Done before the hash is parsed: a ref with an unusable hash is still present on the server
    // and must not be reported as deleted.
    listed.insert(name);
    std::optional<GitHash> h = c->parseGitHash(hex);
    if (!h.has_value()) {
      // A repository of another hash kind, or a stray line: passed over
      // rather than stopping the leader.
      logf("bogus ls-remote hash %s for ref %s; skipping", rt::Quote(hex), rt::Quote(name));
      return absl::OkStatus();
    }
    re2::StringPiece clText, rest;
    bool moved;
    // Change refs are compared with remote, keyed by change and version, and all others with ref,
    // keyed by name.
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), rxRemoteRef(), nullptr, &clText, &rest)) {
      int32_t num = 0, ver = 0;
      // A change number outside 32 bits, or a last part that is neither "meta" nor a number, skips
      // the line silently.
      if (!absl::SimpleAtoi(absl::string_view(clText.data(), clText.size()), &num) ||
          !gerritVersionNumber(std::string_view(rest.data(), rest.size()), &ver)) {
        return absl::OkStatus();
      }
      auto it = remote.find(gerritCLVersion{num, ver});
      moved = it == remote.end() || it->second != *h;
    } else {
      if (!trackGerritRef(name)) return absl::OkStatus();
      auto it = ref.find(name);
      moved = it == ref.end() || it->second != *h;
      if (moved) logf("ref %s = %s", rt::Quote(name), rt::Quote(hex));
    }
    if (moved) {
      // The two lists grow together, so toFetch[i] is the hash of changed[i]. dropPrivateChanges
      // and the batches of syncOnce rely on this.
      toFetch->push_back(*h);
      corpexpb::GitRef r;
      r.set_ref(name);
      r.set_sha1(std::string(hex));
      changed->push_back(std::move(r));
    }
    return absl::OkStatus();
  });
  // This runs even when the scan stopped early, and listed is then incomplete. On an error the
  // caller must therefore discard deleted, as syncOnce does.
  for (const auto& [name, h] : ref) {
    if (!listed.contains(name)) {
      logf("ref %s now deleted", rt::Quote(name));
      deleted->push_back(name);
    }
  }
  return err;
}

// Withheld refs get no mutation, so the model does not know them and the next listing shows them
// as moved again. The change is thus judged afresh in each pass, and once it is no longer private
// its refs all go in together.
absl::Status GerritProject::dropPrivateChanges(const rt::Context& ctx, std::vector<GitHash>* toFetch,
                                               std::vector<corpexpb::GitRef>* changed) {
  // False for a ref that belongs to no change; such refs are kept.
  auto changeOf = [](const corpexpb::GitRef& r, int32_t* num, int32_t* ver) {
    re2::StringPiece clText, verText;
    return RE2::PartialMatch(r.ref(), rxChangeRef(), &clText, &verText) &&
           absl::SimpleAtoi(absl::string_view(clText.data(), clText.size()), num) &&
           gerritVersionNumber(std::string_view(verText.data(), verText.size()), ver);
  };
  std::map<int32_t, GitHash> metas;  // change -> its new meta commit
  for (size_t i = 0; i < changed->size(); i++) {
    int32_t num = 0, ver = 0;
    if (changeOf((*changed)[i], &num, &ver) && ver == 0) metas[num] = (*toFetch)[i];
  }
  if (metas.empty()) return absl::OkStatus();
  std::vector<GitHash> hashes;
  for (const auto& [num, h] : metas) hashes.push_back(h);
  RT_RETURN_IF_ERROR(fetchHashes(ctx, hashes));
  absl::flat_hash_set<int32_t> withheld;
  for (const auto& [num, h] : metas) {
    // The newest "Private:" line decides, as when the change is applied.
    GitRun lg(ctx, gitDir(), {"log", "--format=%B%x00", h.String()});
    rt::StringWriter errOut;
    lg.cmd.stderr_writer = &errOut;
    if (absl::Status s = lg.Run(); !s.ok()) return rt::Errorf("git log %s: %s", h.String(), formatExecError(s, errOut.str()));
    // Each message ends in a NUL byte, which separates messages that contain blank lines
    // themselves. git log lists the newest commit first, so the first "Private: " line found is
    // the one in force: a newer "false" outweighs an older "true".
    for (absl::string_view msg : absl::StrSplit(lg.text(), '\0')) {
      LineValue lv = lineValueOK(std::string_view(msg.data(), msg.size()), "Private: ");
      if (!lv.found) continue;
      if (lv.value == "true") withheld.insert(num);
      break;
    }
  }
  if (withheld.empty()) return absl::OkStatus();
  logf("withholding %d private changes from the log", withheld.size());
  // Compacts both lists in place and in order. With refs of changes 7, 8 and 7 and change 7
  // withheld, only the entry at index 1 survives and moves to index 0.
  size_t out = 0;
  for (size_t i = 0; i < changed->size(); i++) {
    int32_t num = 0, ver = 0;
    if (changeOf((*changed)[i], &num, &ver) && withheld.contains(num)) continue;
    (*toFetch)[out] = (*toFetch)[i];
    (*changed)[out] = std::move((*changed)[i]);
    out++;
  }
  toFetch->resize(out);
  changed->resize(out);
  return absl::OkStatus();
}

// One pass: finish old work, fetch, list the remote refs, compare, then record the differences. A
// ref is recorded only after its commits are indexed, so a pass that fails midway leaves it
// looking moved and the next pass takes it up again.
absl::Status GerritProject::syncOnce(const rt::Context& ctx) {
  Corpus* c = gerrit->c;
  RT_RETURN_IF_ERROR(syncMissingCommits(ctx));

  {
    GitRun f(ctx, gitDir(), {"fetch", "origin"});
    std::vector<std::string> env = rt::Environ();
    // With this value git writes its trace events to standard error, which lands in the buffer of
    // f and is shown only if the fetch fails.
    env.push_back("GIT_TRACE2_EVENT=1");
    env.push_back("GIT_TRACE_CURL_NO_DATA=1");
    f.cmd.env = std::move(env);
    absl::Time t0 = c->clock().Now();
    // Started and waited for separately, so that the time limit can be set while git runs.
    if (absl::Status s = f.cmd.Start(); !s.ok()) return rt::Errorf("git fetch origin: %s", s.message());
    absl::Mutex imu;
    bool ended = false;
    uint64_t timer = c->clock().ScheduleAt(t0 + kFetchLimit, [&] {
      absl::MutexLock l(&imu);
      // Checked under imu, so that a timer firing after the end has been noted sends no signal.
      if (!ended) f.cmd.Signal(SIGINT).IgnoreError();
    });
    absl::StatusOr<rt::ProcessState> st = f.cmd.Wait();
    {
      absl::MutexLock l(&imu);
      ended = true;
    }
    if (!c->clock().Unschedule(timer)) {
      // The interrupt is running or has run: wait for it to let go of imu.
      absl::MutexLock l(&imu);
    }
    absl::Duration d = c->clock().Now() - t0;
    absl::Status err = ExitErr(st);
    if (!err.ok()) return rt::Errorf("git fetch origin: %s after %s, %s", err.message(), Ms(d), f.text());
    logf("ran git fetch origin in %s", Ms(d));
  }

  std::string listing;
  {
    rt::Command ls({"git", "ls-remote"});
    ls.dir = gitDir();
    ls.ctx = ctx;
    rt::StringWriter out, errOut;
    ls.stdout_writer = &out;
    // Standard error apart: a warning of git's is no listing line.
    ls.stderr_writer = &errOut;
    absl::Time t0 = c->clock().Now();
    absl::StatusOr<rt::ProcessState> st = ls.Run();
    absl::Duration d = c->clock().Now() - t0;
    absl::Status err = ExitErr(st);
    if (!err.ok()) {
      return rt::Errorf("git ls-remote in %s: %s after %s, %s", gitDir(), err.message(), Ms(d),
                        absl::StrCat(out.str(), errOut.str()));
    }
    logf("ran git ls-remote in %s", Ms(d));
    listing = std::move(out.str());
  }

  std::vector<GitHash> toFetch;
  std::vector<corpexpb::GitRef> changed;
  std::vector<std::string> deleted;
  absl::Status scanErr;
  {
    absl::MutexLock lock(&c->lockRef());
    scanErr = compareListing(listing, &toFetch, &changed, &deleted);
  }
  if (!scanErr.ok()) {
    logf("ls-remote scanning error: %s", scanErr.message());
    return scanErr;
  }
  // Done after the lock is released, since it fetches and runs git. It has to come before the
  // batches, which would otherwise write the private refs to the log.
  if (c->withholdPrivateChanges()) RT_RETURN_IF_ERROR(dropPrivateChanges(ctx, &toFetch, &changed));
  if (!deleted.empty()) {
    corpexpb::Mutation m;
    corpexpb::GerritMutation* gm = m.mutable_gerrit();
    gm->set_project(proj);
    for (std::string& d : deleted) gm->add_deleted_refs(std::move(d));
    c->addMutation(m);
  }
  if (!changed.empty()) logf("%d new refs", changed.size());
  // Batches run one after the other, each with its own fetch, indexing and refs mutation: 600
  // hashes go as 250, 250 and 100. An error in the third leaves the first two recorded.
  size_t at = 0;
  while (at < toFetch.size()) {
    size_t n = std::min(kFetchBatch, toFetch.size() - at);
    std::vector<GitHash> batch(toFetch.begin() + at, toFetch.begin() + at + n);
    RT_RETURN_IF_ERROR(fetchHashes(ctx, batch));
    {
      absl::MutexLock lock(&c->lockRef());
      // syncCommits works from need alone, so the fetched hashes must be entered there first.
      for (const GitHash& h : batch) markNeededCommit(h);
    }
    RT_ASSIGN_OR_RETURN(int indexed, syncCommits(ctx));
    logf("synced %d commits for %d new hashes, %d hashes remain", indexed, n, toFetch.size() - at - n);
    corpexpb::Mutation m;
    corpexpb::GerritMutation* gm = m.mutable_gerrit();
    gm->set_project(proj);
    // The same index range as the batch, which pairs each ref with the hash just indexed.
    for (size_t i = at; i < at + n; i++) *gm->add_refs() = changed[i];
    c->addMutation(m);
    at += n;
  }
  return absl::OkStatus();
}

// --- The corpus's side. ---

const std::string& Corpus::getDataDir() const {
  if (dataDir.empty()) rt::log::Fatal("getDataDir called before Corpus.EnableLeaderMode");
  return dataDir;
}

// Whichever side asks first creates the channel, so the order of waiting and notifying does not
// matter. The shared pointer lets a caller wait on it after activityMu is released.
std::shared_ptr<rt::Chan<int>> Corpus::activityChan(const std::string& topic) {
  absl::MutexLock lock(&activityMu);
  std::shared_ptr<rt::Chan<int>>& ch = activity[topic];
  if (ch == nullptr) ch = std::make_shared<rt::Chan<int>>(0);
  return ch;
}

// Does not block. With a channel of capacity 0 the send succeeds only while sync is waiting; an
// event that comes during a pass is dropped, and the next pass then starts at the latest when the
// timer runs out.
void Corpus::NotifyActivity(const std::string& topic) {
  std::shared_ptr<rt::Chan<int>> ch = activityChan(topic);
  if (ch->TrySend(1)) {
    rt::log::Printf("Pubsub woke up sync for topic %s", rt::Quote(topic));
  } else {
    rt::log::Printf("Pubsub event on topic %s discarded; already syncing?", rt::Quote(topic));
  }
}

}  // namespace corpex
