/*
 * Builds named checks of outside machines and services and serves each one's result as a
 * plain-text page. A check is a function that appends levelled lines to a fresh checkWriter, and
 * an error line among them turns its page's status to 500. Findings that need the network travel
 * through a cell: a polling task fetches, stores the result under a lock, and the check copies or
 * reads it later. Reverse machines are judged from the pool's own records at the moment of the
 * call. addHealthCheckers wires all this up and must run before the routes are taken, since
 * healthCheckerRoutes covers just what is registered by then.
 */
#include "cmd/coordinator/health.h"

#include <map>
#include <mutex>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "cmd/coordinator/startup.h"
#include "cmd/coordinator/pages.h"
#include "dashboard/hosts.h"
#include "internal/coordinator/pool/pool.h"
#include "internal/coordinator/pool/reverse.h"
#include "re2/re2.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace coordinator {

namespace {

settings::Setting kHostwardenHost("coordinator.hostwarden_host", "hostwarden.zu.example",
                                  "host of the Mac VM daemon, whose status page on port 8713 the \"macs\" check reads");
settings::Setting kTipHost("coordinator.tip_host", "tip.zu.example",
                           "host name of the tip web site, whose \"/_tipstatus\" page the \"tip\" check reads");

// Serves two purposes in reverseHostChecker: how recently a machine must have been seen to count
// as good, and how long after the check's creation an absent machine is merely "not yet
// connected".
constexpr absl::Duration kReverseGrace = absl::Minutes(2);
constexpr absl::Duration kHostwardenPeriod = absl::Seconds(15);
// StartPoller sleeps a full period after each poll, so a daemon that uses up this limit is asked
// again about 30 s after the previous start, not 15.
constexpr absl::Duration kHostwardenTimeout = absl::Seconds(15);
constexpr absl::Duration kReposyncPeriod = absl::Seconds(30);
constexpr absl::Duration kReposyncTimeout = absl::Seconds(20);
constexpr absl::Duration kTipPeriod = absl::Seconds(30);
constexpr absl::Duration kTipTimeout = absl::Seconds(10);
// Counts the text of a line without its line ending, 65536 bytes.
constexpr size_t kMaxReposyncLine = 64 << 10;

}  // namespace

// The mirror poll's last result, replaced whole by the poll (a list of
// texts; pool::TextCell holds one text).
class ListCell {
 public:
  void Store(std::vector<std::string> v) {
    absl::MutexLock l(&mu_);
    v_ = std::move(v);
  }
  std::optional<std::vector<std::string>> Load() const {
    absl::MutexLock l(&mu_);
    // Returns a copy, so the caller walks the list without holding the lock while a poll may store
    // the next one.
    return v_;
  }
  void Reset() {
    absl::MutexLock l(&mu_);
    v_.reset();
  }

 private:
  mutable absl::Mutex mu_;
  // Unset means no result yet, which differs from an empty list: the first makes the check warn,
  // the second gives no lines at all.
  std::optional<std::vector<std::string>> v_ ABSL_GUARDED_BY(mu_);
};

namespace {

// Runs poll at once and then every period until ctx ends, in a task of its own.
// A group, when given, holds the task so that its owner can wait for it.
void StartPoller(const char* what, const rt::Context& ctx, absl::Duration period, rt::Clock& clock,
                 rt::TaskGroup* group, std::function<void()> poll) {
  // The clock is held by reference and must outlive the task. The context and the poll function
  // are held by value.
  auto loop = [ctx, period, &clock, poll = std::move(poll)] {
    while (ctx.Err().ok()) {
      poll();
      // The pause starts when the poll returns, so polls of one loop never overlap. A sleep that
      // fails, as when ctx ends, finishes the task without another poll.
      if (!rt::SleepFor(ctx, period, clock).ok()) return;
    }
  };
  absl::Status s = group ? group->Spawn(std::move(loop)) : rt::Spawn(std::move(loop));
  // Without its poller a check would show its initial state for ever, so a failed start stops the
  // process.
  if (!s.ok()) rt::log::Fatalf("%s: cannot start: %s", what, std::string(s.message()));
}

std::vector<std::string> Numbered(const std::string& pattern, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    // The pattern is a run-time string, so its "%02d" is replaced as text instead of being used as
    // a format. "packet%02d" with n = 2 gives packet01 and packet02; n = 0 gives no names.
    out.push_back(absl::StrReplaceAll(pattern, {{"%02d", absl::StrFormat("%02d", i)}}));
  }
  return out;
}

std::shared_ptr<healthChecker> FleetChecker(std::string id, std::string title, std::string docURL,
                                            const std::string& pattern, const std::string& hostType,
                                            const reverseHostView& view) {
  auto c = std::make_shared<healthChecker>();
  c->ID = std::move(id);
  c->Title = std::move(title);
  c->DocURL = std::move(docURL);
  // The host table is read once, here, so a later change of the expected number does not reach
  // this checker. The grace period for connecting starts here too.
  c->Check = reverseHostChecker(Numbered(pattern, expectedHosts(hostType)), view);
  return c;
}

}  // namespace

// ---- Lines ----

std::string levelString(int level) {
  switch (level) {
    case levelInfo:
      return "Info";
    case levelWarn:
      return "Warn";
    case levelError:
      return "Error";
    default:
      return "";
  }
}

std::string levelText::AsHTML() const {
  auto out = RenderPage("healthline.html", rt::tmpl::Value::Record({{"Level", Level}, {"Text", Text}}));
  // A template that fails to render drops the line from the page instead of failing the whole
  // page.
  return out.ok() ? *std::move(out) : "";
}

bool checkWriter::hasErrors() const {
  for (const auto& l : Out) {
    if (l.Level == levelError) return true;
  }
  return false;
}

checkWriter healthChecker::DoCheck() const {
  checkWriter cw;
  // A checker without a function yields no lines, which its page shows as "ok".
  if (Check) Check(&cw);
  return cw;
}

// ---- Registry and pages ----

HealthCheckers::HealthCheckers()
    : reposync_(std::make_shared<ListCell>()), client_(std::make_unique<rt::http::Client>()) {}
HealthCheckers::~HealthCheckers() = default;

rt::http::Client& HealthCheckers::client() { return *client_; }

std::vector<std::shared_ptr<healthChecker>> HealthCheckers::healthCheckers() const {
  absl::MutexLock l(&mu_);
  // Hands out a copy of the list, so callers can run slow checks without holding the registry's
  // mutex. The shared pointers keep the checkers alive meanwhile.
  return list_;
}

std::shared_ptr<healthChecker> HealthCheckers::healthCheckerByID(const std::string& id) const {
  absl::MutexLock l(&mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

void HealthCheckers::addHealthChecker(std::shared_ptr<healthChecker> c) {
  absl::MutexLock l(&mu_);
  // The ID is both the lookup key and the page's path, so a second checker with the same ID would
  // claim the same route.
  if (byID_.contains(c->ID)) rt::log::Fatalf("duplicate health checker ID %s", c->ID);
  byID_[c->ID] = c;
  // The move comes last because the lines above still read c.
  list_.push_back(std::move(c));
}

std::vector<std::pair<std::string, rt::http::Handler>> HealthCheckers::healthCheckerRoutes() const {
  absl::MutexLock l(&mu_);
  std::vector<std::pair<std::string, rt::http::Handler>> out;
  for (const auto& c : list_) out.emplace_back("/status/" + c->ID, healthCheckerHandler(c));
  return out;
}

rt::http::Handler healthCheckerHandler(std::shared_ptr<healthChecker> c) {
  return [c](rt::http::ResponseWriter& w, rt::http::Request&) {
    // Runs the check once and takes both the status code and the text from that run, so the two
    // cannot disagree even if a poll stores a new result meanwhile.
    checkWriter cw = c->DoCheck();
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    // Warnings alone leave the page at 200; its text still lists them.
    w.WriteHeader(cw.hasErrors() ? 500 : 200);
    if (cw.Out.empty()) {
      w.Write("ok\n").IgnoreError();
      return;
    }
    std::string out = absl::StrFormat("# %s status: %s\n", rt::Quote(c->ID), c->Title);
    if (!c->DocURL.empty()) absl::StrAppend(&out, "# Notes: ", c->DocURL, "\n");
    for (const auto& l : cw.Out) absl::StrAppend(&out, levelString(l.Level), ": ", l.Text, "\n");
    w.Write(out).IgnoreError();
  };
}

// ---- Reverse machines ----

int expectedHosts(const std::string& hostType) {
  const auto& hosts = dashboard::Hosts();
  auto it = hosts.find(hostType);
  // An entry that is present but null counts as unknown, so the dereference below always has a
  // record.
  if (it == hosts.end() || !it->second) rt::log::Fatalf("unknown host type %s", rt::Quote(hostType));
  return static_cast<int>(it->second->ExpectNum);
}

absl::Duration uptime(rt::Clock& clock) {
  absl::Duration d = clock.Now() - processStartTime();
  absl::Duration half = absl::Milliseconds(500);
  // Rounds halves away from zero: 2.5 s becomes 3 s and -2.5 s becomes -3 s. The negative case
  // arises when the given clock reads earlier than the process start; Floor alone would round it
  // towards minus infinity.
  return d < absl::ZeroDuration() ? -absl::Floor(-d + half, absl::Seconds(1)) : absl::Floor(d + half, absl::Seconds(1));
}

reverseHostView reversePoolView(const pool::ReverseTasklingPool& p) {
  reverseHostView v;
  // Both functions ask the pool at each call, so a check sees the connections of that moment and
  // not those at creation.
  v.lastSeen = [&p](const std::string& key) { return p.TasklingLastSeen(key); };
  v.connectedKeys = [&p] {
    std::vector<std::string> keys = p.TasklingHostnames();
    for (auto& k : p.TasklingHostKeys()) keys.push_back(std::move(k));
    return keys;
  };
  return v;
}

checkFunc reverseHostChecker(std::vector<std::string> names, reverseHostView view, rt::Clock* clock) {
  rt::Clock& clk = clock ? *clock : rt::RealClock();
  // Fixed once for the whole check, not per machine: a machine that drops out after this time is
  // reported missing without a new grace period. The clock is kept by reference and must outlive
  // the returned function.
  const absl::Time deadline = clk.Now() + kReverseGrace;
  return [names = std::move(names), view = std::move(view), &clk, deadline](checkWriter* cw) {
    const absl::Time now = clk.Now();
    const absl::Time recent = now - kReverseGrace;
    int good = 0, missing = 0;
    for (const auto& name : names) {
      std::optional<absl::Time> t = view.lastSeen ? view.lastSeen(name) : std::nullopt;
      // The comparison is strict, so a machine last seen exactly two minutes ago is no longer
      // good.
      if (t && *t > recent) {
        ++good;
        continue;
      }
      // These names are not counted as missing, so no summary follows during the grace period.
      // Since now is read once per run, a run never mixes "not yet connected" with "missing", and
      // missing + good covers the whole name list.
      if (now < deadline) {
        cw->infof("%s not yet connected", name);
        continue;
      }
      ++missing;
      if (t) {
        absl::Duration ago = absl::Floor(now - *t + absl::Milliseconds(500), absl::Seconds(1));
        cw->warnf("%s missing, not seen for %s", name, rt::FormatDuration(ago));
      } else {
        // A machine never seen can only be said to be absent for as long as this process has run,
        // hence "at least".
        cw->warnf("%s missing, never seen (at least %s)", name, rt::FormatDuration(uptime(clk)));
      }
    }
    if (missing > 0) {
      // missing is above zero here, so the divisor cannot be zero. With 20 names, 2 missing give
      // 0.10 and the warning "2 machines missing, 10% of capacity"; 3 missing give 0.15, which
      // already is an error.
      double r = static_cast<double>(missing) / static_cast<double>(missing + good);
      std::string msg = absl::StrFormat("%d machines missing, %.0f%% of capacity", missing, 100 * r);
      if (r >= 0.15) {
        cw->error(std::move(msg));
      } else {
        cw->warn(std::move(msg));
      }
    }
    // A machine is counted under each of its keys, so names of either
    // form find their duplicates.
    std::map<std::string, int> want;
    // Seeding each name with zero makes the map a filter: connected keys outside the list are
    // ignored below. A name listed twice gets one entry.
    for (const auto& n : names) want[n] = 0;
    if (view.connectedKeys) {
      for (const auto& k : view.connectedKeys()) {
        auto it = want.find(k);
        if (it != want.end()) ++it->second;
      }
    }
    // Runs during the grace period as well, since a duplicate connection is wrong at any age of
    // the process. The map's order makes the errors come out sorted by name.
    for (const auto& [name, n] : want) {
      if (n > 1) cw->errorf("%s is connected from %d machines", rt::Quote(name), n);
    }
  };
}

// ---- Mac VM daemon ----

namespace {

struct hostwardenStatus {
  std::vector<std::string> Errors, Warnings;
};
RT_JSON_RECORD(hostwardenStatus, Field("Errors", &R::Errors), Field("Warnings", &R::Warnings));

std::vector<std::string> macNames() {
  std::vector<std::string> out;
  for (int i = 1; i <= 10; ++i) {
    // Two names per number, in the order 01a, 01b, 02a and so on to 10b, which makes 20.
    for (const char* s : {"a", "b"}) out.push_back(absl::StrFormat("macstadium_host%02d%s", i, s));
  }
  return out;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> fetchHostwardenStatus(const rt::Context& ctx,
                                                                                    const std::string& url,
                                                                                    rt::http::Client& client) {
  auto [tctx, cancel] = rt::WithTimeout(ctx, kHostwardenTimeout);
  // A failed fetch is returned as a single entry of the errors list, so the check shows it like an
  // error the daemon itself reported and needs no separate failure path.
  auto fail = [&](std::string msg) {
    cancel();
    return std::make_pair(std::vector<std::string>{std::move(msg)}, std::vector<std::string>{});
  };
  auto res = client.Get(tctx, url);
  if (!res.ok()) return fail(absl::StrCat("failed to fetch status: ", res.status().message()));
  rt::http::Response& r = **res;
  if (r.status_code != 200) return fail(absl::StrCat("HTTP status ", r.status));
  std::string ct = r.header.Get("Content-Type");
  // Compares the whole header value, so "application/json; charset=utf-8" is refused as well.
  if (ct != "application/json") return fail(absl::StrFormat("unexpected content-type %s; want JSON", rt::Quote(ct)));
  auto body = r.ReadBody();
  hostwardenStatus st;
  absl::Status s = body.ok() ? rt::json::Unmarshal(*body, &st) : body.status();
  // Refuses a body such as null or a bare list even if Unmarshal let it through; it would
  // otherwise pass for a report without findings. The body is dereferenced only when s is OK,
  // which implies that it was read.
  if (s.ok() && !rt::json::Parse(*body).value_or(rt::json::Value()).is_object()) {
    s = absl::InvalidArgumentError("json: the status is not an object");
  }
  if (!s.ok()) return fail(absl::StrCat("reading status response body: ", s.message()));
  // Comes after the body is read, because the time limit covers the reading too.
  cancel();
  return {std::move(st.Errors), std::move(st.Warnings)};
}

std::shared_ptr<healthChecker> newMacHealthChecker(const rt::Context& ctx, healthOptions o) {
  // One lock covers both lists, so a check never pairs the errors of one poll with the warnings of
  // another. Until the first poll ends both are empty and the check shows no daemon lines.
  struct report {
    absl::Mutex mu;
    std::vector<std::string> errs ABSL_GUARDED_BY(mu);
    std::vector<std::string> warns ABSL_GUARDED_BY(mu);
  };
  // Shared by the polling task and the check, so it lives until both have let go of it.
  auto last = std::make_shared<report>();
  rt::Clock& clock = o.clock ? *o.clock : rt::RealClock();
  checkFunc reverse = reverseHostChecker(macNames(), o.view, &clock);

  // The setting is read once, at creation; a non-empty url in the options takes its place.
  std::string url = o.url.empty() ? absl::StrCat("http://", kHostwardenHost.Get(), ":8713/") : o.url;
  auto own = o.client ? nullptr : std::make_shared<rt::http::Client>();
  rt::http::Client* client = o.client ? o.client : own.get();
    // The poll holds the client it made for itself.
  StartPoller("the Mac VM daemon poll", ctx, kHostwardenPeriod, clock, o.tasks, [ctx, url, client, last, own] {
    // The fetch runs before the lock is taken, so a slow daemon delays the next result but not a
    // check that is reading the last one.
    auto [errs, warns] = fetchHostwardenStatus(ctx, url, *client);
    absl::MutexLock l(&last->mu);
    last->errs = std::move(errs);
    last->warns = std::move(warns);
  });

  auto c = std::make_shared<healthChecker>();
  c->ID = "macs";
  c->Title = "MacStadium Mac VMs";
  c->DocURL = "https://zu.example/wiki/MacOSXBuilders";
  c->Check = [reverse, last](checkWriter* cw) {
    reverse(cw);
    absl::MutexLock l(&last->mu);
    for (const auto& v : last->warns) cw->warnf("hostwarden daemon: %s", v);
    for (const auto& v : last->errs) cw->errorf("hostwarden daemon: %s", v);
  };
  return c;
}

// ---- Base disks ----

checkFunc newBasepinChecker(std::shared_ptr<pool::TextCell> cell) {
  return [cell](checkWriter* cw) {
    // A null cell is treated like one not yet written, so it keeps the check at "still running".
    std::optional<std::string> v = cell ? cell->Load() : std::nullopt;
    if (!v) {
      cw->warn("still running");
    } else if (!v->empty()) {
      cw->error(*v);
    }
  };
}

// ---- Repository mirror ----

checkFunc HealthCheckers::newReposyncChecker() {
  // Captures the cell and not the object, so the check function stays usable on its own. The
  // constructor makes the cell, so it is never null here.
  return [cell = reposync_](checkWriter* cw) {
    std::optional<std::vector<std::string>> errs = cell->Load();
    if (!errs) {
      cw->warn("still checking");
      return;
    }
    for (const auto& e : *errs) cw->error(e);
  };
}

void HealthCheckers::setLastReposyncErrors(std::optional<std::vector<std::string>> errs) {
  if (errs) {
    // An empty list is stored as a result and clears the check; an absent one puts it back to
    // "still checking".
    reposync_->Store(std::move(*errs));
  } else {
    reposync_->Reset();
  }
}

void HealthCheckers::monitorReposync(reposyncPodLister pods) {
  StartPoller("the repository-mirror poll", rt::Background(), kReposyncPeriod, rt::RealClock(), nullptr,
              [this, pods = std::move(pods)] {
                setLastReposyncErrors(reposyncErrors(rt::Background(), pods, client()));
              });
}

std::vector<std::string> reposyncErrors(const rt::Context& ctx, const reposyncPodLister& pods,
                                        rt::http::Client& client) {
  // One limit covers the pod listing and all instances, which are asked one after another. If the
  // listing and the first instance take 18 s, the rest share 2 s.
  auto [tctx, cancel] = rt::WithTimeout(ctx, kReposyncTimeout);
  auto list = pods(tctx);
  if (!list.ok()) {
    cancel();
    // The cause goes to the log; the page gets a general sentence.
    rt::log::Printf("reposyncErrors: zuKubeClient.GetPods: %s", std::string(list.status().message()));
    return {"failed to get pods; can't query reposync status"};
  }
  std::vector<reposyncPod> running;
  for (const auto& p : *list) {
    if (p.app == "reposync" && p.phase == "Running") running.push_back(p);
  }
  if (running.empty()) {
    cancel();
    // Returned as an error, because an empty list would read as healthy mirrors.
    return {"no running reposync instances"};
  }
  std::vector<std::string> out;
  for (const auto& p : running) {
    for (const auto& e : reposyncInstanceErrors(tctx, absl::StrCat("http://", p.ip, ":", p.port, "/"), client)) {
      // The pod's name tells instances apart, as in "instance a: repo editor.zu: fetch failed".
      out.push_back(absl::StrFormat("instance %s: %s", p.name, e));
    }
  }
  cancel();
  return out;
}

std::vector<std::string> reposyncInstanceErrors(const rt::Context& ctx, const std::string& url,
                                                rt::http::Client& client) {
  // A repository's name is its project's last path element: any text but
  // the link's own quote and brackets (dots included, as in "editor.zu").
  static const re2::RE2* lineRx = new re2::RE2(R"(/debug/watcher/([^'"<>]+)['"]?>.+</a> - (.*))");
  auto res = client.Get(ctx, url);
  if (!res.ok()) return {std::string(res.status().message())};
  rt::http::Response& r = **res;
  if (r.status_code != 200) {
    r.body->Close().IgnoreError();
    return {r.status};
  }
  std::vector<std::string> errs;
  // The two extra bytes leave room for "\r\n", so a line whose text is exactly at the limit is
  // still accepted.
  rt::BufReader br(*r.body, kMaxReposyncLine + 2);
  for (;;) {
    bool eof = false;
    auto line = br.ReadLine(&eof, kMaxReposyncLine + 2);
    if (!line.ok()) {
      // A read that breaks off keeps the errors already found and adds its own as the last one.
      errs.push_back(std::string(line.status().message()));
      break;
    }
    std::string l = *line;
    if (absl::EndsWith(l, "\n")) l.pop_back();
    if (absl::EndsWith(l, "\r")) l.pop_back();
    if (l.size() > kMaxReposyncLine) {
      errs.push_back("line too long");
      break;
    }
    // Ends the loop after a final newline. An empty line before the end is not skipped; it fails
    // to match below and counts as a parse error.
    if (eof && l.empty()) break;
    if (l.size() > 4 && absl::EndsWith(l, " - ok")) {
      // The last line may lack a newline, so it is judged like the others before the loop ends.
      if (eof) break;
      continue;
    }
    std::string repo, status;
    if (!re2::RE2::PartialMatch(l, *lineRx, &repo, &status)) {
      // The closing tag ends the list normally and keeps the errors found so far. Any other line
      // that does not match makes the page unreadable as a whole: the parse error is returned
      // alone and the earlier errors are dropped.
      if (absl::StrContains(l, "</html>")) break;
      r.body->Close().IgnoreError();
      return {absl::StrFormat("error parsing line %s", rt::Quote(l))};
    }
    errs.push_back(absl::StrFormat("repo %s: %s", repo, status));
    if (eof) break;
  }
  r.body->Close().IgnoreError();
  return errs;
}

// ---- Tip web site ----

std::string fetchTipError(const rt::Context& ctx, const std::string& url, rt::http::Client& client) {
  auto [tctx, cancel] = rt::WithTimeout(ctx, kTipTimeout);
  auto res = client.Get(tctx, url);
  if (!res.ok()) {
    cancel();
    return std::string(res.status().message());
  }
  rt::http::Response& r = **res;
  if (r.status_code != 200) {
    r.body->Close().IgnoreError();
    cancel();
    return r.status;
  }
  auto body = r.ReadBody();
  cancel();
  if (!body.ok()) return std::string(body.status().message());
  // The first line starting with "error=" decides and later ones are not read. "error=<nil>" means
  // healthy; "error=timeout" gives "_tipstatus page reports error: timeout", and a bare "error="
  // is an error too, with nothing after the colon.
  for (absl::string_view line : absl::StrSplit(*body, '\n')) {
    if (line.size() > 5 && absl::StartsWith(line, "error=")) {
      absl::string_view v = line.substr(6);
      if (v == "<nil>") return "";
      return absl::StrCat("_tipstatus page reports error: ", v);
    }
  }
  // A page without the line counts as an error, so a changed or wrong page is not taken for a
  // healthy site.
  return "missing error= line";
}

std::shared_ptr<healthChecker> newTipChecker(const rt::Context& ctx, healthOptions o) {
  auto last = std::make_shared<pool::TextCell>();
  rt::Clock& clock = o.clock ? *o.clock : rt::RealClock();
  std::string host = kTipHost.Get();
  std::string url = o.url.empty() ? absl::StrCat("https://", host, "/_tipstatus") : o.url;
  auto own = o.client ? nullptr : std::make_shared<rt::http::Client>();
  rt::http::Client* client = o.client ? o.client : own.get();
  // The task keeps own alive through its capture, since client is a bare pointer into it. A client
  // from the options is not held and must outlive the task.
  StartPoller("the tip site poll", ctx, kTipPeriod, clock, o.tasks,
              [ctx, url, client, last, own] { last->Store(fetchTipError(ctx, url, *client)); });

  auto c = std::make_shared<healthChecker>();
  c->ID = "tip";
  c->Title = absl::StrCat(host, " website");
  c->DocURL = "https://zu.example/source/tip";
  c->Check = [last](checkWriter* cw) {
    std::optional<std::string> v = last->Load();
    // Unset means the first poll has not finished, which is a warning, so the page answers 200
    // until a real error is stored.
    if (!v) {
      cw->warn("still checking");
    } else if (!v->empty()) {
      cw->error(*v);
    }
  };
  return c;
}

// ---- The nine ----

void HealthCheckers::addHealthCheckers(const rt::Context& ctx, const pool::ReverseTasklingPool& reverse,
                                       std::shared_ptr<pool::TextCell> basePinErr) {
  healthOptions o;
  // Shared by the Mac and tip pollers as a bare pointer. No task group is set, so those tasks run
  // detached and this object must outlive them.
  o.client = &client();
  o.view = reversePoolView(reverse);
  const reverseHostView& view = o.view;
  // Registration order is the order of the list and the routes. A second call stops the process at
  // this ID, which is then already taken.
  addHealthChecker(newMacHealthChecker(ctx, o));
  addHealthChecker(FleetChecker("armfleet", "Armfleet linux/arm machines", "https://zu.example/wiki/ArmfleetBuilders",
                                "armfleet-prod-%02d", "host-linux-arm-armfleet", view));
  addHealthChecker(FleetChecker("packet", "Packet linux/arm64 machines", "https://zu.example/wiki/PacketBuilders",
                                "packet%02d", "host-linux-arm64-packet", view));
  addHealthChecker(FleetChecker("osuppc64", "OSU linux/ppc64 machines", "https://zu.example/wiki/PowerBuilders",
                                "host-linux-ppc64-osu:ppc64_%02d", "host-linux-ppc64-osu", view));
  addHealthChecker(FleetChecker("osuppc64le", "OSU linux/ppc64le POWER8 machines",
                                "https://zu.example/wiki/PowerBuilders", "host-linux-ppc64le-osu:power_%02d",
                                "host-linux-ppc64le-osu", view));
  addHealthChecker(FleetChecker("osuppc64lepower9", "OSU linux/ppc64le POWER9 machines",
                                "https://zu.example/wiki/PowerBuilders", "host-linux-ppc64le-power9-osu:power_%02d",
                                "host-linux-ppc64le-power9-osu", view));
  auto basepin = std::make_shared<healthChecker>();
  basepin->ID = "basepin";
  basepin->Title = "VM snapshots";
  basepin->DocURL = "https://zu.example/issue/21305";
  basepin->Check = newBasepinChecker(std::move(basePinErr));
  addHealthChecker(std::move(basepin));
  auto reposync = std::make_shared<healthChecker>();
  reposync->ID = "reposync";
  reposync->Title = "Git mirroring";
  reposync->DocURL = "https://zu.example/source/reposync";
  reposync->Check = newReposyncChecker();
  addHealthChecker(std::move(reposync));
  // Takes the same options as the Mac checker; the url is empty in both, so each builds its
  // address from its own setting.
  addHealthChecker(newTipChecker(ctx, o));
}

}  // namespace coordinator
