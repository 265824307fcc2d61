/*
 * Keeps bare git mirrors in step with their origins, pushes them on to a second remote where one
 * is set, and serves tar archives and status pages from them. NewRepo readies a directory by
 * fetching into an old one or cloning afresh; Loop then fetches, pushes and waits for a timer or a
 * wake-up. Along the way each step leaves a text in the statusRing and each cycle its outcome
 * through setErr, which the pages read from other tasks. Archive requests run beside Loop in the
 * same directory, so they add missing objects without moving a ref.
 */
#include "cmd/reposync/repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/strip.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "cmd/reposync/pages/repo.html.h"
#include "cmd/reposync/pages/root.html.h"
#include "runtime/backoff.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/template/template.h"

namespace reposync {

namespace {

// Runs git with args in dir (empty: ours) under ctx. out (when set) gets
// the combined output, or only the standard output with stdoutOnly.
absl::Status Git(const rt::Context& ctx, const std::string& dir, std::vector<std::string> args, std::string* out,
                 bool stdoutOnly = false) {
  args.insert(args.begin(), "git");
  rt::Command c(std::move(args));
  c.dir = dir;
  c.ctx = ctx;
  std::string ignored;
  // Combined output suits commands whose text ends up in an error message. Output that is parsed
  // or sent to a client must be stdoutOnly, or git's warnings would mix with the refs or the
  // archive bytes.
  return stdoutOnly ? c.Output(out ? out : &ignored) : c.CombinedOutput(out ? out : &ignored);
}

// "a/b/net" and "a/b/net/" both give "net"; one trailing slash is dropped, and a text without a
// slash is returned whole.
std::string LastPathElement(const std::string& url) {
  std::string u(absl::StripSuffix(url, "/"));
  size_t i = u.rfind('/');
  return i == std::string::npos ? u : u.substr(i + 1);
}

}  // namespace

// The result of TrySend can be ignored: if a wake-up is already pending, the fetch it leads to
// starts later than this call and picks up this change too. Three changes during one fetch thus
// cost one more cycle, not three.
void Tickle(Tickler& t) { t.TrySend(true); }

// ---- State ----

State::State(std::string cacheDir, rt::http::SyncServeMux* mux, rt::Clock* clock)
    : cacheDir_(std::move(cacheDir)),
      mux_(mux),
      clock_(clock ? clock : &rt::RealClock()),
      startTime_(clock_->Now()) {}

std::shared_ptr<Tickler> State::repoTickler(const std::string& name) {
  absl::MutexLock l(&ticklerMu_);
  // The map makes an empty entry for a new name, filled below under the same lock. Sender and Loop
  // may therefore ask in either order and share one channel; a wake-up sent before Loop runs waits
  // in its single slot.
  std::shared_ptr<Tickler>& t = ticklers_[name];
  if (!t) t = std::make_shared<Tickler>(1);
  return t;
}

absl::Status State::ClaimName(const std::string& name, const std::string& project) {
  if (name.empty() || name == "." || name == "..") {
    return absl::InvalidArgumentError(absl::StrFormat("project %s has no usable directory name", rt::Quote(project)));
  }
  absl::MutexLock l(&ticklerMu_);
  // emplace leaves an existing entry as it is, so the first project keeps the name. Claiming it
  // again for the same project succeeds, which makes repeated calls harmless.
  auto [it, inserted] = claimed_.emplace(name, project);
  if (!inserted && it->second != project) {
    return absl::AlreadyExistsError(absl::StrFormat("project %s would share the directory %s of project %s",
                                                    rt::Quote(project), rt::Quote(name), rt::Quote(it->second)));
  }
  return absl::OkStatus();
}

void State::AddRepo(std::shared_ptr<Repo> r) {
  absl::MutexLock l(&reposMu_);
  repos_.push_back(std::move(r));
  std::sort(repos_.begin(), repos_.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
}

void State::handleRoot(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.url.path != "/" && r.url.path != "/debug/watcher/") return rt::http::Error(w, "404 page not found", 404);
  // Held while statusLine takes each repository's own mutex, so the lock order is reposMu_ first,
  // then Repo::mu_. Taking them the other way round could deadlock.
  absl::MutexLock l(&reposMu_);
  static const rt::tmpl::BuiltIn tmpl("root.html", zu_embedded::cmd_reposync_pages_root_html);
  rt::tmpl::List repos;
  for (const auto& repo : repos_) {
    repos.push_back(rt::tmpl::Value::Record({{"Name", repo->name()}, {"Status", repo->statusLine()}}));
  }
  // The page is rendered in full before anything is written, so a template error can still be
  // answered with a 500.
  auto page = tmpl.Render(rt::tmpl::Value(std::move(repos)));
  if (!page.ok()) return rt::http::Error(w, std::string(page.status().message()), 500);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*page).IgnoreError();
}

// ---- statusRing ----

void statusRing::add(const std::string& status) {
  absl::MutexLock l(&mu_);
  ent_[head_] = {status, clock_.Now(), true};
  // head_ is the slot written next, which in a full ring is the oldest entry. After slot 49 it
  // returns to 0.
  head_ = (head_ + 1) % static_cast<int>(ent_.size());
}

bool statusRing::awaitCount(const std::string& status, int want, absl::Duration limit) {
  absl::MutexLock l(&mu_);
  // The mutex evaluates this condition with mu_ held, and again when add releases it, so no
  // separate signal is needed.
  auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const int n = static_cast<int>(ent_.size());
    int seen = 0;
    // Walks back from the newest entry; adding n keeps the index from going negative. With head_
    // at 3 after three adds it visits 2, 1, 0 and stops at the unset slot 49; with head_ at 0 in a
    // full ring it runs from 49 down to 1.
    for (int i = (head_ + n - 1) % n; i != head_ && ent_[i].set; i = (i + n - 1) % n) seen += ent_[i].status == status;
    return seen >= want;
  };
  return mu_.AwaitWithTimeout(absl::Condition(&enough), limit);
}

void statusRing::foreachDesc(const std::function<void(const std::string&, absl::Time)>& fn) {
  // fn runs under this lock, so it must not add a status to the same ring: that would deadlock.
  absl::MutexLock l(&mu_);
  const int n = static_cast<int>(ent_.size());
  for (int i = (head_ + n - 1) % n; i != head_ && ent_[i].set; i = (i + n - 1) % n) fn(ent_[i].status, ent_[i].t);
}

absl::Status try_(const rt::Context& ctx, rt::Clock& clock, int n, const std::function<absl::Status(int)>& attempt) {
  absl::Status err;
  // Pauses of 5 s and then 10 s between the three tries callers make.
  rt::Backoff retry(absl::Seconds(5), absl::InfiniteDuration(), clock);
  // An n of 0 makes no attempt and returns the default status, which is OK.
  for (int i = 0; i < n; i++) {
    if (i > 0) RT_RETURN_IF_ERROR(retry.Wait(ctx));
    err = attempt(i + 1);
    if (err.ok()) return err;
  }
  // Reached when the last attempt failed; no pause follows it.
  return err;
}

// ---- Repo ----

Repo::Repo(State* st, std::string root, bool mirror)
    : st_(st), root_(std::move(root)), name_(LastPathElement(root_)), mirror_(mirror), status_(st->clock()) {}

void Repo::logLine(const std::string& s) const { rt::log::Printf("%s: %s", name_, s); }

// Works out first whether the directory can be reused, then proves it with a fetch. A failed check
// or fetch isn't an error: it falls through to wiping and cloning.
absl::StatusOr<std::shared_ptr<Repo>> Repo::NewRepo(State* st, const std::string& src, const std::string& dst) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Repo> r(new Repo(st, st->cacheDir() + "/" + LastPathElement(src), !dst.empty()));
  // Registered before the slow git work, so the status page can show a clone in progress. The
  // handler's copy of r keeps the repository alive as long as the router holds it.
  st->mux().Handle("/debug/watcher/" + r->name_,
                   [r](rt::http::ResponseWriter& w, rt::http::Request& req) { r->ServeHTTP(w, req); });
  rt::Context ctx;

  bool reuse = false;
  struct stat sb;
  // git fetch writes FETCH_HEAD and git clone does not, so its presence shows that the directory
  // was once complete enough to fetch into. A clone cut short is not reused.
  if (stat((r->root_ + "/FETCH_HEAD").c_str(), &sb) != 0) {
    if (errno == ENOENT) {
      r->logf("not reusing git dir; no FETCH_HEAD at %s", r->root_);
    } else {
      r->logf("not reusing git dir; %s", strerror(errno));
    }
  } else if (dst.empty()) {
    // Nothing to check it against: a mirror fetched before is fetched again.
    reuse = true;
  } else {
    std::string out;
    // A failure here is logged and no more: without a matching "dest" line reuse stays false, and
    // the clone below replaces the directory.
    if (absl::Status s = Git(ctx, r->root_, {"remote", "-v"}, &out, /*stdoutOnly=*/true); !s.ok()) {
      rt::log::Printf("git remote -v: %s", rt::ErrorText(s));
    }
    bool reported = false;
    for (absl::string_view line : absl::StrSplit(out, '\n')) {
      if (!absl::StartsWith(line, "dest")) continue;
      // A line reads "dest", a tab, the URL, then "(fetch)" or "(push)", so f[1] is the URL.
      // Comparing f[0] in full rejects a remote such as "dest2", which passes the prefix test.
      std::vector<std::string> f = absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
      if (f.size() < 2 || f[0] != "dest") continue;
      if (f[1] == dst) {
        reuse = true;
        break;
      }
      // The same URL is listed once for fetch and once for push; the flag keeps the mismatch to
      // one log line.
      if (!reported) {
        reported = true;
        r->logf("found dest of %s, which doesn't equal sought %s", rt::Quote(f[1]), rt::Quote(dst));
      }
    }
    if (!reuse) r->logf("not reusing old repo: remote \"dest\" URL doesn't match");
  }

  if (reuse) {
    r->setStatus("reusing git dir; running git fetch");
    r->logf("running git fetch");
    absl::Time t0 = st->clock().Now();
    // Run directly instead of through Git, to keep the error output apart for the log.
    rt::Command c({"git", "fetch", "--prune", "origin"});
    c.dir = r->root_;
    rt::StringWriter errOut;
    c.stderr_writer = &errOut;
    absl::StatusOr<rt::ProcessState> ps = c.Run();
    // Run can fail in two ways: the process could not be run (a status), or it ran and ended
    // without success (a process state). Both lead to a fresh clone.
    absl::Status s = ps.ok() ? (ps->Success() ? absl::OkStatus() : absl::UnknownError(ps->String())) : ps.status();
    if (!s.ok()) {
      r->logf("git fetch failed; proceeding to wipe + clone instead; err: %s, stderr: %s", rt::ErrorText(s), errOut.str());
      reuse = false;
    } else {
      r->logf("ran git fetch in %s", rt::FormatDuration(st->clock().Now() - t0));
    }
  }
  // Tested anew, not as an else, because the failed fetch above clears reuse.
  if (!reuse) {
    r->setStatus("need clone; removing cache root");
    // git clone refuses a directory that exists and isn't empty. If the removal fails, the clone
    // reports it.
    rt::RemoveAll(r->root_).IgnoreError();
    r->setStatus("running fresh git clone --mirror");
    r->logf("cloning %s into %s", src, r->root_);
    absl::Time t0 = st->clock().Now();
    std::string out;
    // Runs in the process's own directory, since root_ does not exist at this point.
    if (absl::Status s = Git(ctx, "", {"clone", "--mirror", src, r->root_}, &out); !s.ok()) {
      return rt::Errorf("cloning %s: %s\n\n%s", src, rt::ErrorText(s), out);
    }
    r->setStatus("cloned");
    r->logf("cloned in %s", rt::FormatDuration(st->clock().Now() - t0));
  }
  // The push destination, once: a reused directory already names it (it
  // was reused because its "dest" matched), and each repeat of the section
  // would add another url, and so another push of everything.
  if (r->mirror_ && !reuse) {
    r->setStatus("adding dest remote");
    // Appended as text to the mirror's config file: a section headed [remote "dest"] with the URL
    // and the two push rules for branches and tags.
    std::string add = absl::StrFormat("\n[remote %s]\n\turl = %s\n", rt::Quote("dest"), dst);
    for (const char* rule : {"push = +refs/heads/*:refs/heads/*", "push = +refs/tags/*:refs/tags/*"}) {
      absl::StrAppendFormat(&add, "\t%s\n", rule);
    }
    absl::Status s;
    auto f = rt::File::OpenFile(r->root_ + "/config", O_WRONLY | O_APPEND);
    if (!f.ok()) {
      s = f.status();
    } else {
      s = (*f)->Write(add);
      // Closed even after a failed write; the write's error is the one reported, and the close's
      // counts if the write went well.
      absl::Status cs = (*f)->Close();
      if (s.ok()) s = cs;
    }
    if (!s.ok()) {
      r->setStatus("failed to add dest");
      return rt::Errorf("adding remote: %s", rt::ErrorText(s));
    }
    r->setStatus("added dest remote");
  }
  return r;
}

// A cycle counts as good once the fetch, and the push where there is one, have succeeded. A failed
// push goes back to the fetch, so the retry sends the origin's newest state.
void Repo::Loop(const rt::Context& ctx) {
  std::shared_ptr<Tickler> tickler = st_->repoTickler(name_);
  rt::Clock& clock = st_->clock();
  while (!ctx.Done()) {
    if (absl::Status err = fetch(ctx); !err.ok()) {
      logf("fetch failed in repo loop: %s", err.message());
      setErr(err);
      // Ends early when ctx does; the error can be dropped because the loop condition checks ctx
      // next.
      rt::SleepFor(ctx, absl::Seconds(10), clock).IgnoreError();
      continue;
    }
    if (mirror_) {
      if (absl::Status err = push(ctx); !err.ok()) {
        logf("push failed in repo loop: %s", err.message());
        setErr(err);
        rt::SleepFor(ctx, absl::Seconds(10), clock).IgnoreError();
        continue;
      }
    }
    setErr(absl::OkStatus());
    setStatus("waiting");
    // A wake-up that arrived during the fetch or push is still in the channel and ends this wait
    // at once, so the change isn't left for the timer. The empty Done case just returns to the
    // loop condition.
    rt::Select()
        .After(absl::Minutes(5), [&] { setStatus("poll timer fired"); }, clock)
        .Recv(*tickler, [&](std::optional<bool>) { setStatus("got update tickle"); })
        .Done(ctx, [] {})
        .Wait();
  }
}

absl::Status Repo::fetch(const rt::Context& ctx) {
  setStatus("running git fetch origin");
  absl::Status err = try_(ctx, st_->clock(), 3, [&](int k) -> absl::Status {
    if (k > 1) setStatus(absl::StrFormat("running git fetch origin, attempt %d", k));
    // The limit applies to one attempt, so a hung git is cut off and tried again. Three attempts
    // of 10 minutes and 15 s of pauses bound the whole call at about 30 minutes.
    auto [tctx, cancel] = rt::WithTimeout(ctx, absl::Minutes(10), st_->clock());
    std::string out;
    absl::Status s = Git(tctx, root_, {"fetch", "--prune", "origin"}, &out);
    cancel();
    if (s.ok()) return s;
    // git's own output joins the status text, since the exit status alone rarely tells the cause.
    absl::Status e = rt::Errorf("%s\n\n%s", s.message(), out);
    logf("git fetch: %s", e.message());
    return e;
  });
  setStatus(err.ok() ? "ran git fetch" : "git fetch failed");
  return err;
}

absl::Status Repo::push(const rt::Context& ctx) {
  setStatus("syncing to github");
  absl::Status err = try_(ctx, st_->clock(), 3, [&](int k) -> absl::Status {
    if (k > 1) setStatus(absl::StrFormat("syncing to github, attempt %d", k));
    std::string out;
    // Makes the destination a copy of the mirror: refs that diverged there are overwritten, and
    // refs the mirror no longer has are deleted.
    absl::Status s = Git(ctx, root_, {"push", "-f", "--mirror", "dest"}, &out);
    if (s.ok()) return s;
    absl::Status e = rt::Errorf("%s\n\n%s", s.message(), out);
    logf("git push failed: %s", e.message());
    return e;
  });
  setStatus(err.ok() ? "did sync to github" : "sync to github failed");
  return err;
}

void Repo::setErr(const absl::Status& err) {
  absl::MutexLock l(&mu_);
  absl::Time now = st_->clock().Now();
  if (!err.ok()) {
    // Set on the change from good to bad, so firstBad_ marks the start of the current run of
    // failures while lastBad_ moves with each one. Both tests need the previous err_, which is why
    // it is replaced last.
    if (err_.ok()) firstBad_ = now;
    lastBad_ = now;
  } else {
    if (!err_.ok()) firstGood_ = now;
    lastGood_ = now;
  }
  err_ = err;
}

std::string Repo::statusLine() {
  absl::MutexLock l(&mu_);
  absl::Time now = st_->clock().Now();
  if (lastGood_.has_value()) {
    // Measured from the last success, not from the first failure: a success at 12:00 and a failure
    // at 12:05 read as broken for 8 minutes at 12:08.
    absl::Duration since = now - *lastGood_;
    if (!err_.ok()) return "broken for " + rt::FormatDuration(since);
    // Loop waits at most 5 minutes between cycles, so a healthy repository reports again within
    // about 6 unless git itself is slow. With no error and a success 7 minutes old, the loop is
    // presumed stuck.
    if (since > absl::Minutes(6)) return "hung? no activity since last success " + rt::FormatDuration(since) + " ago";
    if (lastBad_.has_value() && *lastBad_ > now - absl::Hours(1)) {
      return "ok; recent failure " + rt::FormatDuration(now - *lastBad_) + " ago";
    }
    return "ok";
  }
  // No cycle has succeeded since the start, so the time runs from the first failure.
  if (!err_.ok()) return "broken; permanently? always failing, for " + rt::FormatDuration(now - firstBad_.value_or(now));
  // Neither success nor failure so far: normal while a first fetch runs, suspect once the process
  // is 5 minutes old.
  if (now - st_->startTime() < absl::Minutes(5)) return "ok; starting up, no report yet";
  return "hung; hang at start-up? no report since start " + rt::FormatDuration(now - st_->startTime()) + " ago";
}

// Revisions come from outside (the archive endpoint's "rev"): only commit
// ids and ref names pass ValidRev, and each git command ends its options
// before the revision, so no revision is read as an option or a refspec.
bool IsCommitID(std::string_view rev) {
  if (rev.size() < 4 || rev.size() > 40) return false;
  // Upper-case digits are refused here, though a text like "ABCD" can still pass as a ref name.
  return std::all_of(rev.begin(), rev.end(), [](char c) { return absl::ascii_isdigit(c) || (c >= 'a' && c <= 'f'); });
}

bool IsRefName(std::string_view rev) {
  // git's rules for a ref name, one level allowed ("master"), and no
  // leading "-" (an option) or "+" (a forced refspec).
  if (rev.empty() || rev == "@" || rev[0] == '-' || rev[0] == '+' || rev[0] == '/' || rev.back() == '/' ||
      rev.back() == '.' || rev.find("..") != rev.npos || rev.find("//") != rev.npos ||
      rev.find("@{") != rev.npos) {
    return false;
  }
  for (char c : rev) {
    // The cast matters: where char is signed, a UTF-8 byte would be negative, fall below 0x20 and
    // be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) {
      return false;
    }
  }
  for (absl::string_view part : absl::StrSplit(absl::string_view(rev.data(), rev.size()), '/')) {
    // Applies to each level of the name: "a/.b" and "x.lock/y" are both refused.
    if (absl::StartsWith(part, ".") || absl::EndsWith(part, ".lock")) return false;
  }
  return true;
}

// The two forms overlap: "beef" fits both, and it is git, or the lookup at the origin, that
// settles what it names.
bool ValidRev(std::string_view rev) { return IsCommitID(rev) || IsRefName(rev); }

bool Repo::hasRev(const rt::Context& ctx, const std::string& rev) {
  // The ^{commit} suffix follows a tag to its commit and fails for a file or tree, so the exit
  // status answers the question and the printed type is dropped.
  return Git(ctx, root_, {"cat-file", "-t", "--end-of-options", rev + "^{commit}"}, nullptr).ok();
}

// The fetch stores nothing but the objects: no ref of the mirror moves
// (an empty --refmap ends the update of the ref the remote's fetch
// mapping names), and no FETCH_HEAD is written that another fetch reads.
absl::Status Repo::fetchCommit(const rt::Context& ctx, const std::string& remote, const std::string& id) {
  return Git(ctx, root_, {"fetch", "--no-tags", "--refmap=", "--no-write-fetch-head", "--end-of-options", remote, id},
             nullptr);
}

absl::StatusOr<std::string> Repo::fetchRevIfNeeded(const rt::Context& ctx, const std::string& rev) {
  if (hasRev(ctx, rev)) return rev;
  logf("attempting to fetch missing revision %s from origin", rt::Quote(rev));
  std::string id = rev;
  // A full 40-digit id needs no lookup and goes straight to the fetch.
  if (!IsCommitID(rev) || rev.size() < 40) {
    // A name (or a short id) the mirror lacks: the commit it names at the
    // origin, looked up as git does a name (itself, then under refs/,
    // refs/tags/, refs/heads/).
    std::string out;
    RT_RETURN_IF_ERROR(Git(ctx, root_, {"ls-remote", "--end-of-options", "origin"}, &out, /*stdoutOnly=*/true));
    std::map<std::string, std::string> refs;
    for (absl::string_view line : absl::StrSplit(out, '\n', absl::SkipEmpty())) {
      // Each line is an id, a tab and a ref name; the map is keyed by name.
      std::pair<std::string, std::string> f = absl::StrSplit(line, absl::MaxSplits('\t', 1));
      refs.emplace(f.second, f.first);
    }
    // Cleared so that empty means not found below.
    id.clear();
    // The first match wins, so a name that is both a tag and a branch yields the tag. Only names
    // are compared: a short id missing from the mirror is found here just when a ref bears that
    // very name.
    for (const std::string& name : {rev, "refs/" + rev, "refs/tags/" + rev, "refs/heads/" + rev}) {
      if (auto it = refs.find(name); it != refs.end()) {
        id = it->second;
        break;
      }
    }
    if (id.empty()) return rt::Errorf("no revision %s at origin", rt::Quote(rev));
  }
  RT_RETURN_IF_ERROR(fetchCommit(ctx, "origin", id));
  // The id, not rev, because the fetch moved no ref: rev itself still names nothing in the mirror.
  return id;
}

absl::StatusOr<std::string> Repo::archive(const rt::Context& ctx, const std::string& rev) {
  std::string out;
  // The archive is held in memory whole, which lets ServeHTTP send its length and turn a git
  // failure into a 500 before any byte goes out.
  RT_RETURN_IF_ERROR(Git(ctx, root_, {"archive", "--format=tgz", "--end-of-options", rev}, &out, /*stdoutOnly=*/true));
  return out;
}

void Repo::ServeHTTP(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.WriteHeader(400);
    return;
  }
  // Both routes share this handler; the path prefix tells the status page from an archive request.
  if (absl::StartsWith(r.url.path, "/debug/watcher/")) return serveStatus(w, r);
  std::string rev = r.FormValue("rev");
  // Checked before rev reaches a git command, as the functions below rely on it.
  if (!ValidRev(rev)) {
    w.WriteHeader(400);
    return;
  }
  // One limit for lookup, fetch and archive together: a fetch of 20 s leaves 10 s for packing.
  auto [ctx, cancel] = rt::WithTimeout(r.ctx, absl::Seconds(30), st_->clock());
  absl::StatusOr<std::string> target = fetchRevIfNeeded(ctx, rev);
  // Not the end of the request: the archive is still tried with rev as given, and if that fails
  // too, git's error for it is what the client gets.
  if (!target.ok()) logf("error fetching revision %s: %s", rt::Quote(rev), target.status().message());
  absl::StatusOr<std::string> tgz = archive(ctx, target.value_or(rev));
  cancel();
  if (!tgz.ok()) return rt::http::Error(w, std::string(tgz.status().message()), 500);
  w.header().Set("Content-Length", absl::StrCat(tgz->size()));
  w.header().Set("Content-Type", "application/x-compressed");
  w.WriteHeader(200);
  // HEAD builds the archive as well, so its Content-Length is the true size; it just omits the
  // body.
  if (r.method != "HEAD") w.Write(*tgz).IgnoreError();
}

void Repo::serveStatus(rt::http::ResponseWriter& w, rt::http::Request&) {
  w.header().Set("Content-Type", "text/html");
  static const rt::tmpl::BuiltIn tmpl("repo.html", zu_embedded::cmd_reposync_pages_repo_html);
  rt::tmpl::List lines;
  auto roundSec = [](absl::Duration d) { return absl::Seconds(std::llround(absl::ToDoubleSeconds(d))); };
  // The clock is rounded to whole seconds, and so is each age: at 100.6 s now is 101, and an entry
  // from 98.2 s is 2.8 s old, shown as 3.
  const absl::Time now = absl::UnixEpoch() + roundSec(st_->clock().Now() - absl::UnixEpoch());
  // Runs under the ring's lock, so it does nothing but format and collect; rendering and writing
  // to the client come after the lock is released.
  status_.foreachDesc([&](const std::string& s, absl::Time t) {
    std::string age = rt::FormatDuration(roundSec(now - t)) + " ago";
    lines.push_back(absl::StrFormat("%s   %-20s %s", absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, absl::UTCTimeZone()), age, s));
  });
  auto page = tmpl.Render(rt::tmpl::Value::Record(
      {{"Name", name_}, {"Quoted", rt::Quote(name_)}, {"Lines", rt::tmpl::Value(std::move(lines))}}));
  if (!page.ok()) return rt::http::Error(w, std::string(page.status().message()), 500);
  w.WriteHeader(200);
  w.Write(*page).IgnoreError();
}

}  // namespace reposync
