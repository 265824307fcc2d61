// The status-page line of a build and its event listing.
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/buildstate.h"
#include "cmd/coordinator/logurl.h"
#include "cmd/coordinator/pages.h"
#include "internal/coordinator/pool/qce.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "settings/settings.h"
#include "taskling/client.h"

namespace coordinator {

namespace {

settings::Setting kBuildersWiki("coordinator.builders_wiki_url", "https://zu.example/wiki/DashboardBuilders",
                                "the project's wiki page about its builders, linked from each build's status line");

// Strings shorter than 8 characters come back whole, "abc" as "abc", and an empty one stays empty,
// since position 0 is valid for substr at every length.
std::string prefix8(const std::string& s) { return s.substr(0, 8); }

}  // namespace

void buildStatus::writeEventsLocked(rt::Writer& w, int lastN) const {
  size_t from = 0;
  // A lastN of 0 or less lists everything. With 4 events and lastN 1, from becomes 3; with lastN 4
  // nothing is dropped, so no "..." is written.
  if (lastN > 0 && events.size() > static_cast<size_t>(lastN)) {
    if (!w.Write("...\n").ok()) return;
    from = events.size() - static_cast<size_t>(lastN);
  }
  for (size_t i = from; i < events.size(); ++i) {
    const eventAndTime& e = events[i];
    std::string line = absl::StrFormat("  %s %s %s\n", absl::FormatTime(absl::RFC3339_sec, e.t, absl::UTCTimeZone()),
                                       e.evt, e.text);
    if (!w.Write(line).ok()) return;
  }
  if (std::string now = sinceLastEventLocked(); !now.empty()) w.Write(absl::StrFormat(" %s (now)\n", now)).IgnoreError();
}

std::string buildStatus::sinceLastEventLocked() const {
  // A cancelled build keeps done at InfinitePast, so it still gets this time.
  if (done != absl::InfinitePast() || events.empty()) return "";
  double since = absl::ToDoubleSeconds(clock.Now() - events.back().t);
  // Formatted in two steps so that the padding counts the sign and the unit: 61.5 gives "+61.5s",
  // six characters, then one leading space.
  return absl::StrFormat("%7s", absl::StrFormat("+%0.1fs", since));
}

std::string buildStatus::logsURLLocked() const {
  if (!logURL.empty()) return logURL;
  const pool::SharedState* sh = runner ? runner->shared : nullptr;
  // Without a runner, shared state or environment the prefix is that of the development
  // environment.
  const buildenv::Environment& env = sh && sh->buildEnv ? *sh->buildEnv : *buildenv::Development();
  return logsURL(logsURLPrefix(env, sh && sh->qceMode == "dev"), *this, logToken);
}

// Holds mu through the rendering, so state, age and events belong to one moment. Values go into
// the record unescaped; markup in them is escaped during rendering.
std::string buildStatus::htmlStatus(int detail) const {
  absl::MutexLock l(&mu);
  if (Rev.empty()) rt::log::Print("warning: st.Rev is empty");
  if (IsSubrepo() && SubRev.empty()) rt::log::Print("warning: st.SubRev is empty on subrepo");
  std::string state;
  // cancelBuild leaves a finished build alone and setDone a cancelled one, so canceled and an end
  // time exclude each other.
  if (canceled) {
    state = "canceled";
  } else if (done != absl::InfinitePast()) {
    state = succeeded ? "succeeded" : "failed";
  } else {
    state = HasTaskling() ? "running" : "waiting_for_machine";
  }
  // A finished build's age counts from its end, that of a running or cancelled one from its start.
  absl::Time since = done != absl::InfinitePast() ? done : startTime;
  // Adding half a second before the floor rounds to the nearest second: 2.4 s gives 2 s, 65.5 s
  // gives 1m6s.
  absl::Duration age = absl::Floor(clock.Now() - since + absl::Milliseconds(500), absl::Seconds(1));
  using rt::tmpl::Value;
  std::vector<std::pair<std::string, Value>> line{
      {"WikiURL", kBuildersWiki.Get()},
      {"ReviewURL", pool::ReviewServerURL()},
      {"Name", Name},
      {"Rev", Rev},
      {"Rev8", prefix8(Rev)},
      {"Subrepo", IsSubrepo()},
      {"SubName", SubName},
      {"SubRev", SubRev},
      {"SubRev8", prefix8(SubRev)},
      {"State", state},
      {"LogsURL", logsURLLocked()},
      {"Detail", detail > 0},
      {"Age", rt::FormatDuration(age)},
  };
  if (detail > 0) {
    line.emplace_back("Machine", taskling::Describe(bc.get()));
    size_t from = 0;
    // 0 stands for no limit, so detail 2 lists every event.
    const int lastN = detail == 1 ? 3 : 0;
    if (lastN > 0 && events.size() > static_cast<size_t>(lastN)) from = events.size() - static_cast<size_t>(lastN);
    line.emplace_back("Elided", from > 0);
    rt::tmpl::List evs;
    for (size_t i = from; i < events.size(); ++i) {
      evs.push_back(Value::Record({{"Time", absl::FormatTime(absl::RFC3339_sec, events[i].t, absl::UTCTimeZone())},
                                   {"Name", events[i].evt},
                                   {"Text", events[i].text}}));
    }
    line.emplace_back("Events", Value(std::move(evs)));
    line.emplace_back("Now", sinceLastEventLocked());
  }
  auto out = RenderPage("buildline.html", Value::Record(std::move(line)));
  // A failed rendering costs the caller just this line: it gets an empty string and the reason
  // goes to the log.
  if (!out.ok()) {
    rt::log::Printf("build status line: %s", std::string(out.status().message()));
    return "";
  }
  return *std::move(out);
}

}  // namespace coordinator
