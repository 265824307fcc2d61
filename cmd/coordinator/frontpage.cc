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
#include "cmd/coordinator/coordinator.h"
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

using rt::http::HTMLEscape;

// The container pool is not part of this coordinator: its section shows a
// pool without capacity or pods.
constexpr char kKubePoolAbsent[] =
    "<b>Kubernetes pool</b> capacity: <ul><li>0 CPUs running, 0 CPUs pending, 0 total CPUs in cluster</li>"
    "<li>0 memory running, 0 memory pending, 0 total memory in cluster</li></ul>";
// The lease list when no lease table is given.
constexpr char kNoLeases[] = "<i>(none)</i>";

// A section heading with its anchor link.
std::string Heading(const std::string& anchor, const std::string& text) {
  return absl::StrCat("<h2 id='", anchor, "'>", text, " <a href='#", anchor, "'>\xc2\xb6</a></h2>\n");
}

std::string Waits(const schedulerWaitingState& s) {
  return absl::StrCat(s.Count, " (oldest ", rt::FormatDuration(s.Oldest), ", newest ", rt::FormatDuration(s.Newest),
                      ")");
}

}  // namespace

std::string trybotText(const std::vector<trySetView>& sets) {
  std::string out;
  for (const auto& s : sets) {
    std::string triple = absl::StrCat(s.project, "~", s.branch, "~", s.changeID);
    absl::StrAppend(&out, "Change-ID: ", HTMLEscape(triple), " Commit: ", HTMLEscape(s.commit),
                    " (<a href='/try?commit=", HTMLEscape(rt::http::QueryEscape(s.commit.substr(0, 8))),
                    "'>status</a>)\n");
    std::vector<std::string> failed;
    for (const auto& f : s.failed) failed.push_back(HTMLEscape(f));
    absl::StrAppend(&out, "   Remain: ", s.remain, ", fails: [", absl::StrJoin(failed, " "), "]\n");
    for (const auto& b : s.builds) {
      absl::StrAppend(&out, "  ", HTMLEscape(b.name), ": running=", b.running ? "true" : "false", "\n");
    }
  }
  return out;
}

statusData gatherStatus(const StatusSources& src) {
  statusData data;
  data.DiskFree = diskFree();
  std::string tryText;
  {
    absl::MutexLock l(&src.status->mu);
    std::vector<std::shared_ptr<buildStatus>> running = src.status->runningBuildsLocked();
    data.Total = static_cast<int>(running.size());
    data.Uptime = uptime();
    data.Recent = src.status->recentBuildsLocked();
    data.NumFD = fdCount();
    data.NumZuroutine = std::max(1, fdCount("/proc/self/task"));
    data.Version = src.version;
    if (src.health) data.HealthCheckers = src.health->healthCheckers();
    for (const auto& st : running) {
      if (st->HasTaskling()) {
        ++data.ActiveBuilds;
        data.Active.push_back(st);
        if (st->conf && st->conf->IsReverse()) ++data.ActiveReverse;
      } else {
        data.Pending.push_back(st);
      }
    }
    if (src.trySets) tryText = trybotText(src.trySets());
  }
  data.RemoteTasklings = src.remoteTasklings ? src.remoteTasklings() : kNoLeases;
  std::sort(data.Active.begin(), data.Active.end(), byAge);
  std::sort(data.Pending.begin(), data.Pending.end(), byAge);
  std::stable_sort(data.Recent.begin(), data.Recent.end(),
                   [](const auto& a, const auto& b) { return a->startTime > b->startTime; });
  if (src.shared && !src.shared->errTryDeps.ok()) {
    data.TrybotsErr = std::string(src.shared->errTryDeps.message());
  } else if (tryText.empty()) {
    data.Trybots = "<i>(none)</i>";
  } else {
    data.Trybots = absl::StrCat("<pre>", tryText, "</pre>");
  }
  rt::StringWriter qce;
  if (src.qce) src.qce->WriteHTMLStatus(qce);
  data.QCEPoolStatus = qce.str();
  if (src.kube) {
    rt::StringWriter kube;
    src.kube->WriteHTMLStatus(kube);
    data.KubePoolStatus = kube.str();
  } else {
    data.KubePoolStatus = kKubePoolAbsent;
  }
  rt::StringWriter rev;
  if (src.reverse) src.reverse->WriteHTMLStatus(rev).IgnoreError();
  data.ReversePoolStatus = rev.str();
  if (src.sched) data.SchedState = src.sched->state();
  return data;
}

absl::StatusOr<std::string> renderStatus(const statusData& d) {
  std::string out = pageHead();

  absl::StrAppend(&out, "<h2>Running</h2>\n<p>", d.Total, " total builds; ", d.ActiveBuilds, " active (",
                  d.ActiveReverse, " reverse). Uptime ", rt::FormatDuration(d.Uptime), ". Version ",
                  HTMLEscape(d.Version), ".</p>\n\n");

  absl::StrAppend(&out, Heading("health", "Health"), "<ul>\n");
  for (const auto& c : d.HealthCheckers) {
    absl::StrAppend(&out, "<li><a href=\"/status/", HTMLEscape(rt::http::PathEscape(c->ID)), "\">",
                    HTMLEscape(c->Title), "</a>");
    if (!c->DocURL.empty()) absl::StrAppend(&out, " [<a href=\"", HTMLEscape(c->DocURL), "\">docs</a>]");
    out += ": ";
    checkWriter cw = c->DoCheck();
    if (cw.Out.empty()) {
      out += "ok";
    } else {
      out += "<ul>";
      for (const auto& l : cw.Out) absl::StrAppend(&out, "<li>", l.AsHTML(), "</li>");
      out += "</ul>";
    }
    out += "</li>\n";
  }
  out += "</ul>\n\n";

  absl::StrAppend(&out, Heading("remote", "Remote tasklings"), d.RemoteTasklings, "\n\n");

  out += Heading("trybots", "Active Trybot Runs");
  if (!d.TrybotsErr.empty()) {
    absl::StrAppend(&out, "<b>trybots disabled:</b>: ", HTMLEscape(d.TrybotsErr), "\n\n");
  } else {
    absl::StrAppend(&out, d.Trybots, "\n\n");
  }

  absl::StrAppend(&out, Heading("sched", "Scheduler State"), "<ul>\n");
  for (const auto& h : d.SchedState.HostTypes) {
    absl::StrAppend(&out, "<li><b>", HTMLEscape(h.HostType), "</b>: ", h.Total.Count, " waiting (oldest ",
                    rt::FormatDuration(h.Total.Oldest), ", newest ", rt::FormatDuration(h.Total.Newest));
    if (h.LastProgress != absl::ZeroDuration())
      absl::StrAppend(&out, ", progress ", rt::FormatDuration(h.LastProgress));
    out += ")";
    if (h.Lorrin.Count > 0 || h.Try.Count > 0) {
      out += "<ul>";
      if (h.Lorrin.Count > 0) absl::StrAppend(&out, "<li>lorrin: ", Waits(h.Lorrin), "</li>");
      if (h.Try.Count > 0) absl::StrAppend(&out, "<li>try: ", Waits(h.Try), "</li>");
      out += "</ul>";
    }
    out += "</li>\n";
  }
  out += "</ul>\n\n";

  absl::StrAppend(&out, Heading("pools", "Taskling pools"), "<ul>\n<li>", d.QCEPoolStatus, "</li>\n<li>",
                  d.KubePoolStatus, "</li>\n<li>", d.ReversePoolStatus, "</li>\n</ul>\n\n");

  absl::StrAppend(&out, Heading("active", "Active builds"), "<ul>\n");
  for (const auto& b : d.Active) absl::StrAppend(&out, "<li><pre>", b->HTMLStatusTruncated(), "</pre></li>\n");
  out += "</ul>\n\n";
  absl::StrAppend(&out, Heading("pending", "Pending builds"), "<ul>\n");
  for (const auto& b : d.Pending) absl::StrAppend(&out, "<li>", b->HTMLStatusLine(), "</li>\n");
  out += "</ul>\n\n";
  absl::StrAppend(&out, Heading("completed", "Recently completed"), "<ul>\n");
  for (const auto& b : d.Recent) absl::StrAppend(&out, "<li>", b->HTMLStatusLine(), "</li>\n");
  out += "</ul>\n\n";

  absl::StrAppend(&out, Heading("disk", "Disk Space"), "<pre>", HTMLEscape(d.DiskFree), "</pre>\n\n");
  absl::StrAppend(&out, Heading("fd", "File Descriptors"), "<p>", d.NumFD, "</p>\n\n");
  absl::StrAppend(&out, Heading("zuroutines", "Zuroutines"), "<p>", d.NumZuroutine,
                  " <a href=\"/debug/zuroutines\">zuroutines</a></p>\n\n</body>\n</html>\n");
  return out;
}

rt::http::Handler statusHandler(StatusSources src) {
  return [src = std::move(src)](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.url.path != "/") {
      rt::http::NotFound(w, r);
      return;
    }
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
  css_ = std::move(*b);
  return absl::OkStatus();
}

void StyleSheet::handleStyleCSS(rt::http::ResponseWriter& w, rt::http::Request& r) const {
  const std::string& css = css_;
  rt::StringReader rd(css);
  rt::http::ServeContent(w, r, "style.css", processStartTime(), rd, static_cast<int64_t>(css.size()));
}

int fdCount(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  for (;;) {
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
