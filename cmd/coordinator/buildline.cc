// The status-page line of a build and its event listing.
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/buildstate.h"
#include "cmd/coordinator/logurl.h"
#include "internal/coordinator/pool/qce.h"
#include "runtime/format.h"
#include "runtime/http/http.h"
#include "runtime/http/url.h"
#include "runtime/log.h"
#include "settings/settings.h"
#include "taskling/client.h"

namespace coordinator {

namespace {

settings::Setting kBuildersWiki("coordinator.builders_wiki_url", "https://zu.example/wiki/DashboardBuilders",
                                "the project's wiki page about its builders, linked from each build's status line");

using rt::http::HTMLEscape;
using rt::http::QueryEscape;

std::string prefix8(const std::string& s) { return s.substr(0, 8); }

// The review server's change search for a revision.
std::string changeSearchLink(const std::string& rev) {
  std::string base = pool::ReviewServerURL();
  return absl::StrFormat("<a href='%s'>%s</a>", HTMLEscape(absl::StrCat(base, "/#/q/", QueryEscape(rev))),
                         HTMLEscape(prefix8(rev)));
}

}  // namespace

void buildStatus::writeEventsLocked(rt::Writer& w, bool html, int lastN) const {
  size_t from = 0;
  if (lastN > 0 && events.size() > static_cast<size_t>(lastN)) {
    if (!w.Write("...\n").ok()) return;
    from = events.size() - static_cast<size_t>(lastN);
  }
  for (size_t i = from; i < events.size(); ++i) {
    const eventAndTime& e = events[i];
    std::string name = e.evt, text = e.text;
    if (html) {
      name = absl::StrCat("<b>", HTMLEscape(name), "</b>");
      text = absl::StrCat("<i>", HTMLEscape(text), "</i>");
    }
    std::string line = absl::StrFormat("  %s %s %s\n", absl::FormatTime(absl::RFC3339_sec, e.t, absl::UTCTimeZone()),
                                       name, text);
    if (!w.Write(line).ok()) return;
  }
  if (done == absl::InfinitePast() && !events.empty()) {
    double since = absl::ToDoubleSeconds(clock.Now() - events.back().t);
    w.Write(absl::StrFormat(" %7s (now)\n", absl::StrFormat("+%0.1fs", since))).IgnoreError();
  }
}

std::string buildStatus::logsURLLocked() const {
  if (!logURL.empty()) return logURL;
  const pool::SharedState* sh = runner ? runner->shared : nullptr;
  const buildenv::Environment& env = sh && sh->buildEnv ? *sh->buildEnv : *buildenv::Development();
  return logsURL(logsURLPrefix(env, sh && sh->qceMode == "dev"), *this, logToken);
}

std::string buildStatus::htmlStatus(int detail) const {
  absl::MutexLock l(&mu);
  std::string out;
  if (Rev.empty()) rt::log::Print("warning: st.Rev is empty");
  absl::StrAppend(&out, "<a href='", HTMLEscape(kBuildersWiki.Get()), "'>", HTMLEscape(Name), "</a> rev ",
                  changeSearchLink(Rev));
  if (IsSubrepo()) {
    if (SubRev.empty()) rt::log::Print("warning: st.SubRev is empty on subrepo");
    absl::StrAppend(&out, " (sub-repo ", HTMLEscape(SubName), " rev ", changeSearchLink(SubRev), ")");
  }

  std::string state;
  if (canceled) {
    state = "canceled";
  } else if (done != absl::InfinitePast()) {
    state = succeeded ? "succeeded" : "<font color='#700000'>failed</font>";
  } else {
    state = HasTaskling() ? "running" : "waiting_for_machine";
  }
  absl::StrAppend(&out, "; <a href='", HTMLEscape(logsURLLocked()), "'>", state, "</a>");
  if (detail > 0) absl::StrAppend(&out, "; ", HTMLEscape(taskling::Describe(bc.get())));

  absl::Time since = done != absl::InfinitePast() ? done : startTime;
  absl::Duration age = absl::Floor(clock.Now() - since + absl::Milliseconds(500), absl::Seconds(1));
  absl::StrAppend(&out, ", ", rt::FormatDuration(age), " ago");

  if (detail > 0) {
    out += "\n";
    rt::StringWriter w;
    writeEventsLocked(w, true, detail == 1 ? 3 : 0);
    out += w.str();
  }
  return out;
}

}  // namespace coordinator
