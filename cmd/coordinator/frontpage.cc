/*
 * Answers requests for the coordinator's front page and its style sheet. For each page request,
 * statusHandler has gatherStatus copy the present state out of the build table, pools and
 * scheduler into a statusData, which renderStatus turns into template values for front.html. No
 * page is cached, so each request pays for the gathering, a run of df and the health checks. The
 * style sheet is read from disk once by loadStatic, which has to come before handleStyleCSS serves
 * it.
 */
#include "cmd/coordinator/frontpage.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "cmd/coordinator/buildstate.h"
#include "cmd/coordinator/startup.h"
#include "cmd/coordinator/pages.h"
#include "cmd/coordinator/buildtable.h"
#include "dashboard/builders.h"
#include "internal/coordinator/pool/kubepool.h"
#include "internal/coordinator/pool/pool.h"
#include "internal/coordinator/pool/qcepool.h"
#include "internal/coordinator/pool/reverse.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace coordinator {

namespace {

using rt::tmpl::Value;

Value Waits(const schedulerWaitingState& s) {
  return Value::Record({{"Count", s.Count},
                        {"Oldest", rt::FormatDuration(s.Oldest)},
                        {"Newest", rt::FormatDuration(s.Newest)}});
}

// SafeHTML goes into the page without escaping, so the buildStatus methods must escape whatever
// they put in their lines.
Value Lines(const std::vector<std::shared_ptr<buildStatus>>& builds, bool truncated) {
  rt::tmpl::List l;
  for (const auto& b : builds) l.push_back(rt::tmpl::SafeHTML{truncated ? b->HTMLStatusTruncated() : b->HTMLStatusLine()});
  return Value(std::move(l));
}

}  // namespace

// src.status must be set; the other sources tested here may be absent and leave their part of the
// page empty.
statusData gatherStatus(const StatusSources& src) {
  statusData data;
  // Runs before the lock is taken: df may take up to its 10 s limit, and builds need the same
  // mutex.
  data.DiskFree = diskFree();
  {
    absl::MutexLock l(&src.status->mu);
    std::vector<std::shared_ptr<buildStatus>> running = src.status->runningBuildsLocked();
    data.Total = static_cast<int>(running.size());
    data.Uptime = uptime();
    data.Recent = src.status->recentBuildsLocked();
    data.NumFD = fdCount();
    // This directory holds one entry per thread on Linux. Where it can't be read, fdCount gives -1
    // and the page shows 1.
    data.NumZuroutine = std::max(1, fdCount("/proc/self/task"));
    data.Version = src.version;
    if (src.health) data.HealthCheckers = src.health->healthCheckers();
    for (const auto& st : running) {
      // A running build counts as active once it has a machine; until then it is listed as
      // pending.
      if (st->HasTaskling()) {
        ++data.ActiveBuilds;
        data.Active.push_back(st);
        if (st->conf && st->conf->IsReverse()) ++data.ActiveReverse;
      } else {
        data.Pending.push_back(st);
      }
    }
    // Called with the status mutex held, so trySets must not lock it again: absl::Mutex is not
    // reentrant.
    if (src.trySets) data.TrySets = src.trySets();
  }
  if (src.remoteTasklings) data.RemoteTasklings = src.remoteTasklings();
  std::sort(data.Active.begin(), data.Active.end(), byAge);
  std::sort(data.Pending.begin(), data.Pending.end(), byAge);
  // Latest start first; builds that started at the same time keep the table's order.
  std::stable_sort(data.Recent.begin(), data.Recent.end(),
                   [](const auto& a, const auto& b) { return a->startTime > b->startTime; });
  if (src.shared && !src.shared->errTryDeps.ok()) data.TrybotsErr = std::string(src.shared->errTryDeps.message());
  rt::StringWriter qce;
  if (src.qce) src.qce->WriteHTMLStatus(qce);
  data.QCEPoolStatus = qce.str();
  if (src.kube) {
    rt::StringWriter kube;
    src.kube->WriteHTMLStatus(kube);
    data.KubePoolStatus = kube.str();
  }
  rt::StringWriter rev;
  if (src.reverse) src.reverse->WriteHTMLStatus(rev).IgnoreError();
  data.ReversePoolStatus = rev.str();
  if (src.sched) data.SchedState = src.sched->state();
  return data;
}

// Health checks run here, during rendering and outside the status lock, so a slow check delays
// this page but not the builds.
absl::StatusOr<std::string> renderStatus(const statusData& d) {
  rt::tmpl::List health;
  for (const auto& c : d.HealthCheckers) {
    checkWriter cw = c->DoCheck();
    rt::tmpl::List lines;
    for (const auto& l : cw.Out) lines.push_back(rt::tmpl::SafeHTML{l.AsHTML()});
    health.push_back(Value::Record({{"ID", c->ID}, {"Title", c->Title}, {"DocURL", c->DocURL}, {"Lines", Value(std::move(lines))}}));
  }
  rt::tmpl::List sets;
  for (const auto& s : d.TrySets) {
    rt::tmpl::List builds;
    for (const auto& b : s.builds) builds.push_back(Value::Record({{"Name", b.name}, {"Running", b.running}}));
    // Triple joins project, branch and change with "~", as in "zu~master~I1234". Short takes the
    // first 8 characters of the commit, or all of it when it is shorter.
    sets.push_back(Value::Record({{"Triple", absl::StrCat(s.project, "~", s.branch, "~", s.changeID)},
                                  {"Commit", s.commit},
                                  {"Short", s.commit.substr(0, 8)},
                                  {"Remain", s.remain},
                                  {"Failed", Value(s.failed)},
                                  {"Builds", Value(std::move(builds))}}));
  }
  rt::tmpl::List sched;
  for (const auto& h : d.SchedState.HostTypes) {
    // A zero LastProgress becomes an empty string, so the page shows no misleading "0s".
    sched.push_back(Value::Record({{"HostType", h.HostType},
                                   {"Total", Waits(h.Total)},
                                   {"LastProgress", h.LastProgress == absl::ZeroDuration() ? "" : rt::FormatDuration(h.LastProgress)},
                                   {"Lorrin", Waits(h.Lorrin)},
                                   {"Try", Waits(h.Try)}}));
  }
  // The keys are the names front.html looks up, so renaming one means changing the template with
  // it.
  Value data = Value::Record({
      {"Total", d.Total},
      {"ActiveBuilds", d.ActiveBuilds},
      {"ActiveReverse", d.ActiveReverse},
      {"Uptime", rt::FormatDuration(d.Uptime)},
      {"Version", d.Version},
      {"HealthCheckers", Value(std::move(health))},
      {"RemoteTasklings", rt::tmpl::SafeHTML{d.RemoteTasklings}},
      {"TrybotsErr", d.TrybotsErr},
      {"TrySets", Value(std::move(sets))},
      {"SchedState", Value(std::move(sched))},
      {"QCEPoolStatus", rt::tmpl::SafeHTML{d.QCEPoolStatus}},
      {"KubePoolStatus", rt::tmpl::SafeHTML{d.KubePoolStatus}},
      {"ReversePoolStatus", rt::tmpl::SafeHTML{d.ReversePoolStatus}},
      {"Active", Lines(d.Active, true)},
      {"Pending", Lines(d.Pending, false)},
      {"Recent", Lines(d.Recent, false)},
      {"DiskFree", d.DiskFree},
      {"NumFD", d.NumFD},
      {"NumZuroutine", d.NumZuroutine},
  });
  return RenderPage("front.html", data);
}

// The handler keeps its own copy of src, but what src points to must outlive the handler.
rt::http::Handler statusHandler(StatusSources src) {
  return [src = std::move(src)](rt::http::ResponseWriter& w, rt::http::Request& r) {
    // Only the exact root path gets the page; a handler registered for "/" commonly receives
    // unmatched paths as well.
    if (r.url.path != "/") {
      rt::http::NotFound(w, r);
      return;
    }
    // The page is rendered whole before any header is sent, so a failure can still be answered
    // with a 500.
    auto page = renderStatus(gatherStatus(src));
    if (!page.ok()) {
      rt::http::Error(w, std::string(page.status().message()), 500);
      return;
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(*page).IgnoreError();
  };
}

absl::Status StyleSheet::loadStatic() {
  std::string path = FilePath("style.css", {"cmd/coordinator"});
  auto b = rt::ReadFile(path);
  if (!b.ok()) return rt::Prefix(absl::StrCat("reading ", rt::Quote(path)), b.status());
  // Reached only after a successful read, so a failed load leaves the earlier content in place.
  css_ = std::move(*b);
  return absl::OkStatus();
}

// Reads css_ without a lock, so loadStatic must not run while requests are served.
void StyleSheet::handleStyleCSS(rt::http::ResponseWriter& w, rt::http::Request& r) const {
  const std::string& css = css_;
  rt::StringReader rd(css);
  // The process start serves as the modification time, as the content is loaded by this process; a
  // browser can revalidate its copy against it until a restart.
  rt::http::ServeContent(w, r, "style.css", processStartTime(), rd, static_cast<int64_t>(css.size()));
}

// Counts the entries of dir except "." and "..", or gives -1 if it can't be opened or read to the
// end. For the process's own descriptor directory, the count includes the one opendir holds during
// the listing.
int fdCount(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno must be zero before each call to tell them apart.
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) n = -1;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(d);
  return n;
}

std::string diskFree() {
  // A hung mount must not hang every status request with it.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(10));
  rt::Command c({"df", "-h"});
  c.ctx = ctx;
  std::string out;
  c.Output(&out).IgnoreError();  // what it wrote, also when it failed
  return out;
}

std::string friendlyDuration(absl::Duration d) { return pool::friendlyDuration(d); }

}  // namespace coordinator
