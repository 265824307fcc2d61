/*
 * Tracks the coordinator's builds and serves HTTP pages about them. A build enters with setStatus
 * under its BuilderRev, moves to a bounded ring with markDone, and getStatus searches both places,
 * so a log page outlives its build until the ring pushes it out. Lookups hand out shared pointers,
 * which lets handleLogs and the cancel path go on using a build after the table's lock is
 * released. The builder and host pages read the dashboard tables instead, and the stack dump
 * checks its caller before it answers.
 */
#include "cmd/coordinator/buildtable.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "absl/debugging/symbolize.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/logurl.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "internal/coordinator/pool/pool.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/stacks.h"
#include "runtime/task.h"
#include "settings/settings.h"
#include "taskling/client.h"

namespace coordinator {

void StatusTable::setStatus(const buildzu::BuilderRev& br, std::shared_ptr<buildStatus> st) {
  absl::MutexLock l(&mu);
  // An entry already under br is replaced, and the earlier build leaves the table without passing
  // through the ring.
  status_[br] = std::move(st);
}

void StatusTable::markDone(const buildzu::BuilderRev& br) {
  absl::MutexLock l(&mu);
  auto it = status_.find(br);
  if (it == status_.end()) return;
  // The pointer is moved out before the erase, which destroys the map's slot and makes the
  // iterator unusable.
  auto st = std::move(it->second);
  status_.erase(it);
  auto& done = statusDone_;
  // Making room before the push keeps the ring at 30 at most: with 30 held, the next finished
  // build drops the front one.
  if (done.size() >= kMaxStatusDone) done.pop_front();
  done.push_back(std::move(st));
}

std::shared_ptr<buildStatus> StatusTable::getStatus(const buildzu::BuilderRev& br, const std::string& st) {
  absl::MutexLock l(&mu);
  auto it = status_.find(br);
  // A running build whose identity text differs from st is passed over, so a link to an earlier
  // run of the same revision still finds that run in the ring.
  if (it != status_.end() && (st.empty() || st == it->second->identityText())) return it->second;
  for (const auto& d : statusDone_) {
    // The cast compares only the BuilderRev part of the build. Several runs of one revision may
    // sit in the ring; with st empty the first of them wins.
    if (static_cast<const buildzu::BuilderRev&>(*d) == br && (st.empty() || st == d->identityText())) return d;
  }
  // The builds of trybot sets are searched here once the trybot code keeps them.
  return nullptr;
}

bool StatusTable::isBuilding(const buildzu::BuilderRev& br) {
  absl::MutexLock l(&mu);
  return status_.contains(br);
}

void StatusTable::markSkipped(const buildzu::BuilderRev& br) {
  absl::MutexLock l(&mu);
  // A repeated mark stops here, so the set and the order queue hold the same entries, once each.
  // It also does not renew the entry's age.
  if (!skipped_.insert(br).second) return;
  skippedOrder_.push_back(br);
  if (skippedOrder_.size() > kMaxSkipped) {
    // The set entry goes first, because front() refers into the queue and pop_front destroys what
    // it refers to. The 10001st distinct mark thus brings both back to 10000.
    skipped_.erase(skippedOrder_.front());
    skippedOrder_.pop_front();
  }
}

bool StatusTable::wasSkipped(const buildzu::BuilderRev& br) {
  absl::MutexLock l(&mu);
  return skipped_.contains(br);
}

int StatusTable::numCurrentBuilds() {
  absl::MutexLock l(&mu);
  return static_cast<int>(status_.size());
}

bool StatusTable::cancelOnePostSubmitBuildWithHostType(const std::string& hostType) {
  // The choice is made under mu, but the cancel runs after mu is released; the shared pointer
  // keeps the build alive even if it leaves the table in between.
  std::shared_ptr<buildStatus> newest;
  {
    absl::MutexLock l(&mu);
    for (const auto& [_, st] : status_) {
      if (st->isTry() || st->conf->HostType != hostType) continue;
      // The strict comparison keeps the build met first when two start times are equal, and map
      // order is unspecified, so a tie may go either way.
      if (!newest || st->startTime > newest->startTime) newest = st;
    }
  }
  if (!newest) return false;
  // When no task can be started, the cancel runs in the caller instead. The result is true in both
  // cases and does not mean that a spawned cancel has finished.
  if (!rt::Spawn([newest] { newest->cancelBuild(); }).ok()) newest->cancelBuild();
  return true;
}

std::vector<types::ActivePostSubmitBuild> StatusTable::activePostSubmitBuilds() {
  std::vector<types::ActivePostSubmitBuild> out;
  absl::MutexLock l(&mu);
  for (const auto& [br, st] : status_) {
    if (st->isTry() || !st->HasTaskling()) continue;
    types::ActivePostSubmitBuild a;
    a.Builder = br.Name;
    {
      // This nests the build's lock inside the table's, the permitted order. Nothing called under
      // it may take the table's mu.
      absl::MutexLock bl(&st->mu);
      a.StatusURL = statusURL(*st);
    }
    // For a subrepo build the commit under test is SubRev, and Rev is the main repository's. Rev
    // "ccc" with SubRev "ddd" gives Commit "ddd" and ZuCommit "ccc"; otherwise ZuCommit stays
    // empty.
    if (br.IsSubrepo()) {
      a.Commit = br.SubRev;
      a.ZuCommit = br.Rev;
    } else {
      a.Commit = br.Rev;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::shared_ptr<buildStatus>> StatusTable::runningBuildsLocked() {
  // The list holds its own references, so the caller may go on using it after releasing mu.
  std::vector<std::shared_ptr<buildStatus>> out;
  out.reserve(status_.size());
  for (const auto& [_, st] : status_) out.push_back(st);
  return out;
}

std::vector<std::shared_ptr<buildStatus>> StatusTable::recentBuildsLocked() {
  return {statusDone_.begin(), statusDone_.end()};
}

bool byAge(const std::shared_ptr<buildStatus>& a, const std::shared_ptr<buildStatus>& b) {
  // Strictly less, so builds with equal start times compare false both ways, as std::sort requires
  // of its ordering.
  return a->startTime < b->startTime;
}

std::string statusURL(const buildStatus& bs) {
  // The runner, its shared state and the environment may each be null; the URL then falls back to
  // the development environment, so a build made without a runner still gets one.
  const pool::SharedState* sh = bs.runner ? bs.runner->shared : nullptr;
  const buildenv::Environment& env = sh && sh->buildEnv ? *sh->buildEnv : *buildenv::Development();
  return logsURL(logsURLPrefix(env, sh && sh->qceMode == "dev"), bs, bs.logToken);
}

// ---- "/temporarylogs" ----

void writeStatusHeader(rt::http::ResponseWriter& w, buildStatus& bs) {
  // Held to the end, so that the end time, the result and the events describe one moment;
  // writeEventsLocked also relies on it.
  absl::MutexLock l(&bs.mu);
  auto time = [](absl::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t, absl::LocalTimeZone()); };
  w.Write(absl::StrFormat("  builder: %s\n      rev: %s\n", bs.Name, bs.Rev)).IgnoreError();
  w.Flush().IgnoreError();
  // A build that has no machine yet has a null bc, which Describe prints as "(nil
  // *taskling.Client)".
  w.Write(absl::StrFormat(" taskling: %s\n", taskling::Describe(bs.bc.get()))).IgnoreError();
  w.Write(absl::StrFormat("  started: %s\n", time(bs.startTime))).IgnoreError();
  // InfinitePast in done marks a build with no recorded end.
  if (bs.done != absl::InfinitePast()) {
    w.Write(absl::StrFormat("    ended: %s\n  success: %s\n", time(bs.done), bs.succeeded ? "true" : "false"))
        .IgnoreError();
  } else {
    w.Write("   status: still running\n").IgnoreError();
  }
  if (!bs.events.empty()) {
    w.Write("\nEvents:\n").IgnoreError();
    bs.writeEventsLocked(w);
  }
  w.Write("\nBuild log:\n").IgnoreError();
  w.Flush().IgnoreError();
}

void StatusTable::handleLogs(rt::http::ResponseWriter& w, rt::http::Request& r) {
  buildzu::BuilderRev br{r.FormValue("name"), r.FormValue("rev"), r.FormValue("subName"), r.FormValue("subRev")};
  auto st = getStatus(br, r.FormValue("st"));
  if (!st) {
    rt::http::NotFound(w, r);
    return;
  }
  // Both headers have to be set before writeStatusHeader sends the first bytes. The nosniff one
  // keeps browsers from interpreting log text as HTML.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  writeStatusHeader(w, *st);

  bool nostream = !r.FormValue("nostream").empty();
  // Without streaming, the page is the log as it stands now. A build that has ended takes this
  // path even when nostream is not given.
  if (nostream || !st->isRunning()) {
    if (nostream) w.Write("\n\n(live streaming disabled; reload manually to see status)\n").IgnoreError();
    w.Write(st->logs()).IgnoreError();
    return;
  }
  // Streaming starts only once one of these events is logged. Until then the page ends with the
  // hint, and output already written is not shown.
  if (!st->hasEvent("make_and_test") && !st->hasEvent("make_cross_compile_kube")) {
    w.Write("\n\n(taskling still starting; no live streaming. reload manually to see status)\n").IgnoreError();
    return;
  }
  w.Flush().IgnoreError();
  auto reader = st->output.Reader();
  rt::ReadCloser* rd = reader.get();
  // The reader is closed when the client goes away; only this watcher and
  // the loop below touch it.
  auto reg = r.ctx.OnDone([rd] { rd->Close().IgnoreError(); });
  std::string buf(64 << 10, '\0');
  while (true) {
    auto n = reader->Read(buf.data(), buf.size());
    // An error or an empty read ends the page; this covers the reader being closed by the callback
    // above.
    if (!n.ok() || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n)).ok()) break;
    // Each chunk is flushed so that the client sees output as it is produced, not when a buffer
    // fills.
    w.Flush().IgnoreError();
  }
}

// ---- "/status/post-submit-active.json" ----

void StatusTable::handlePostSubmitActiveJSON(rt::http::ResponseWriter& w, rt::http::Request&) {
  w.header().Set("Content-Type", "application/json");
  auto list = activePostSubmitBuilds();
  // No builds gives the JSON value null, not an empty array, so consumers must accept both shapes.
  w.Write(list.empty() ? std::string("null") : types::ToJSON(list)).IgnoreError();
  w.Write("\n").IgnoreError();
}

// ---- "/builders" ----

namespace {

struct minimumVersionJSON {
  int64_t Major = 0, Minor = 0;
};
// The quoted names are the keys that readers of the JSON see; changing one changes the served
// document, while renaming a member does not.
RT_JSON_RECORD(minimumVersionJSON, Field("Major", &R::Major), Field("Minor", &R::Minor));

struct crossCompileJSON {
  std::string CompileHostType, CCForTarget, ZUARM;
  bool AlwaysCrossCompile = false;
};
RT_JSON_RECORD(crossCompileJSON, Field("CompileHostType", &R::CompileHostType), Field("CCForTarget", &R::CCForTarget),
               Field("ZUARM", &R::ZUARM), Field("AlwaysCrossCompile", &R::AlwaysCrossCompile));

// The public part of a builder's row, in the row's field order.
struct builderJSON {
  std::string Name, HostType;
  int64_t KnownIssue = 0;
  std::string Notes;
  bool CompileOnly = false, FlakyNet = false;
  minimumVersionJSON MinimumZuVersion;
  bool SkipSnapshot = false, RunBench = false, StopAfterMake = false;
  std::optional<std::vector<std::string>> InstallRacePackages;  // null when not set
  std::vector<std::string> ZuDeps;                              // null when empty
  std::optional<crossCompileJSON> CrossCompileConfig;           // null when none
};
RT_JSON_RECORD(builderJSON, Field("Name", &R::Name), Field("HostType", &R::HostType),
               Field("KnownIssue", &R::KnownIssue), Field("Notes", &R::Notes), Field("CompileOnly", &R::CompileOnly),
               Field("FlakyNet", &R::FlakyNet), Field("MinimumZuVersion", &R::MinimumZuVersion),
               Field("SkipSnapshot", &R::SkipSnapshot), Field("RunBench", &R::RunBench),
               Field("StopAfterMake", &R::StopAfterMake), Field("InstallRacePackages", &R::InstallRacePackages),
               Field("ZuDeps", &R::ZuDeps, kNullEmpty), Field("CrossCompileConfig", &R::CrossCompileConfig));

// Fields are copied one by one, so a new builder field reaches the JSON only after it is added to
// builderJSON, to its field list and here.
builderJSON ToRecord(const dashboard::BuildConfig& c) {
  builderJSON b;
  b.Name = c.Name;
  b.HostType = c.HostType;
  b.KnownIssue = c.KnownIssue;
  b.Notes = c.Notes;
  b.CompileOnly = c.CompileOnly;
  b.FlakyNet = c.FlakyNet;
  b.MinimumZuVersion = {c.MinimumZuVersion.Major, c.MinimumZuVersion.Minor};
  b.SkipSnapshot = c.SkipSnapshot;
  b.RunBench = c.RunBench;
  b.StopAfterMake = c.StopAfterMake;
  b.InstallRacePackages = c.InstallRacePackages;
  b.ZuDeps = c.ZuDeps;
  if (c.CrossCompileConfig) {
    const auto& x = *c.CrossCompileConfig;
    b.CrossCompileConfig = crossCompileJSON{x.CompileHostType, x.CCForTarget, x.ZUARM, x.AlwaysCrossCompile};
  }
  return b;
}

}  // namespace

namespace {

absl::StatusOr<std::string> buildersPage() {
  // Copying into a std::map puts the rows in name order, so the page does not depend on the
  // iteration order of the dashboard tables.
  std::map<std::string, std::shared_ptr<const dashboard::BuildConfig>> builders(dashboard::Builders().begin(),
                                                                                dashboard::Builders().end());
  std::map<std::string, std::shared_ptr<dashboard::HostConfig>> hosts(dashboard::Hosts().begin(),
                                                                      dashboard::Hosts().end());
  using rt::tmpl::Value;
  rt::tmpl::List bl, hl;
  for (const auto& [name, c] : builders) {
    bl.push_back(Value::Record({{"Name", name},
                                {"HostType", c->HostType},
                                {"OwnerGithub", c->OwnerGithub()},
                                {"ShortOwner", c->ShortOwner()},
                                {"Notes", c->Notes}}));
  }
  for (const auto& [name, h] : hosts) {
    hl.push_back(Value::Record({{"Name", name}, {"Pool", h->PoolName()}, {"Notes", h->Notes}}));
  }
  return RenderPage("builders.html", Value::Record({{"Builders", Value(std::move(bl))}, {"Hosts", Value(std::move(hl))}}));
}

}  // namespace

std::string buildersJSON() {
  std::map<std::string, std::shared_ptr<const dashboard::BuildConfig>> builders(dashboard::Builders().begin(),
                                                                                dashboard::Builders().end());
  std::map<std::string, std::shared_ptr<dashboard::HostConfig>> hosts(dashboard::Hosts().begin(),
                                                                      dashboard::Hosts().end());
  rt::json::Value doc = rt::json::Value::object();
  rt::json::Value& bs = doc["Builders"];
  // Assigned explicitly so that the key holds an object even when there are no builders.
  bs = rt::json::Value::object();
  for (const auto& [name, c] : builders) bs[name] = rt::json::ToValue(ToRecord(*c));
  // bs is not used from here on, since adding a key to doc may move the values already in it.
  rt::json::Value& hs = doc["Hosts"];
  hs = rt::json::Value::object();
  for (const auto& [name, h] : hosts) {
    // ToJSON returns text; parsing it back nests the host as an object where the text itself would
    // appear as a quoted string. A host whose text does not parse gets a default Value, and the
    // others are unaffected.
    auto v = rt::json::Parse(h->ToJSON());
    hs[name] = v.ok() ? *v : rt::json::Value();
  }
  return rt::json::MarshalIndent(doc, "", "\t");
}

void handleBuilders(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.FormValue("mode") == "json") {
    std::string doc = buildersJSON();
    w.header().Set("Content-Type", "application/json");
    w.Write(doc).IgnoreError();
    return;
  }
  // The page is rendered in full before any header or body is sent, so a failure can still be
  // answered with a 500.
  auto page = buildersPage();
  if (!page.ok()) {
    rt::http::Error(w, std::string(page.status().message()), 500);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*page).IgnoreError();
}

// ---- "/debug/zuroutines" ----

std::string allThreadStacks(size_t max) { return rt::AllThreadStacks(max); }

void handleDebugZuroutines(const std::string& mk, rt::http::ResponseWriter& w, rt::http::Request& r) {
  std::string host, port;
  bool local = rt::net::SplitHostPort(r.remote_addr, &host, &port).ok() &&
               (host == "127.0.0.1" || host == "::1" || absl::StartsWith(host, "127."));
  if (!local) {
    auto creds = r.BasicAuth();
    // An empty master key refuses every remote caller before Valid is asked, so a coordinator
    // without a key does not accept a password derived from an empty one.
    bool ok = creds && creds->first == "debug" && !mk.empty() &&
              platform::builderkey::Valid(mk, "debug", creds->second);
    if (!ok) {
      rt::http::Error(w, "forbidden", 403);
      return;
    }
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(allThreadStacks(1 << 20)).IgnoreError();
}

}  // namespace coordinator
