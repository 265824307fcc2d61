/*
 * Tests the coordinator's health checks from the formatting of single lines up to the registry of
 * all nine checkers. Most tests build a checkFunc or healthChecker, run it against a checkWriter
 * and compare the lines as "Level: text". Time comes from a fake clock and HTTP answers from a
 * loopback server, so grace periods and polls run without real waiting. Where a checker polls in
 * the background, an event holds the server's answer back until the state before the poll has been
 * checked, and the test then cancels the context and waits for the tasks.
 */
#include "cmd/coordinator/health.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/reverse.h"
#include "internal/coordinator/pool/pool.h"
#include "runtime/clock.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/net/conn.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/net/testing_ports.h"
#include "settings/settings.h"

namespace coordinator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The lines of a check as "Level: text".
std::vector<std::string> Lines(const checkWriter& cw) {
  std::vector<std::string> out;
  for (const auto& l : cw.Out) out.push_back(absl::StrCat(levelString(l.Level), ": ", l.Text));
  return out;
}

// Each call starts with an empty writer, so when a test runs the same check twice, a change in the
// lines comes from the check or its inputs and not from lines left over.
std::vector<std::string> RunCheck(const checkFunc& f) {
  checkWriter cw;
  f(&cw);
  return Lines(cw);
}

// A closed loopback port: connecting to it is refused.
std::string DeadURL() { return "http://" + rt::testutil::FreeLoopbackAddr() + "/"; }

// One text with all five special characters goes through each level, which shows that the escaping
// happens inside the colour markup. Level 7 is none of the named ones and gives an empty name and
// empty HTML.
TEST(HealthLinesTest, LevelsAndHTML) {
  struct Case {
    int level;
    std::string name, html;
  } cases[] = {
      {levelInfo, "Info", "a &lt;b&gt; &amp; &#39;c&#39; &#34;d&#34;"},
      {levelWarn, "Warn", "<span style='color: orange'>a &lt;b&gt; &amp; &#39;c&#39; &#34;d&#34;</span>"},
      {levelError, "Error", "<span style='color: red'><b>a &lt;b&gt; &amp; &#39;c&#39; &#34;d&#34;</b></span>"},
      {7, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levelString(c.level), c.name);
    EXPECT_EQ((levelText{c.level, "a <b> & 'c' \"d\""}.AsHTML()), c.html) << c.level;
  }
  // An info line and a warning leave hasErrors false; the first error turns it true. The lines
  // keep the order in which they were written.
  checkWriter cw;
  cw.infof("%d up", 3);
  cw.warn("w");
  EXPECT_FALSE(cw.hasErrors());
  cw.errorf("%s down", "x");
  EXPECT_TRUE(cw.hasErrors());
  EXPECT_THAT(Lines(cw), ElementsAre("Info: 3 up", "Warn: w", "Error: x down"));
}

// A check without lines answers just "ok", with no heading. Otherwise the page has the heading, a
// Notes line if there is a DocURL, and the check's lines. Warnings keep the status at 200; one
// error line makes it 500.
TEST(HealthPageTest, StatusAndBody) {
  struct Case {
    std::string name, docURL;
    std::vector<levelText> lines;
    int status;
    std::string body;
  } cases[] = {
      {"no lines", "https://docs.example/x", {}, 200, "ok\n"},
      {"warnings only",
       "https://docs.example/x",
       {{levelInfo, "i"}, {levelWarn, "w"}},
       200,
       "# \"fleet\" status: The fleet\n# Notes: https://docs.example/x\nInfo: i\nWarn: w\n"},
      {"an error",
       "",
       {{levelWarn, "w"}, {levelError, "e"}},
       500,
       "# \"fleet\" status: The fleet\nWarn: w\nError: e\n"},
  };
  for (const auto& c : cases) {
    auto hc = std::make_shared<healthChecker>();
    hc->ID = "fleet";
    hc->Title = "The fleet";
    hc->DocURL = c.docURL;
    // The lines go straight into Out without a call to errorf, so the 500 has to come from the
    // levels stored there.
    hc->Check = [lines = c.lines](checkWriter* cw) { cw->Out = lines; };
    rt::testutil::LoopbackServer srv(healthCheckerHandler(hc));
    rt::http::Client client;
    auto r = client.Post(rt::Background(), srv.base() + "/status/fleet", "text/plain", "");  // any method
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ((*r)->status_code, c.status) << c.name;
    EXPECT_EQ((*r)->header.Get("Content-Type"), "text/plain; charset=utf-8");
    // No case expects "?", so a body that can't be read shows up as a mismatch.
    EXPECT_EQ((*r)->ReadBody().value_or("?"), c.body) << c.name;
  }
}

// A reverse pool as the check sees it: last healthy times and the keys of
// connected machines.
struct FakeFleet {
  // A key that is absent here reads as a machine that was never seen, which the check words
  // differently from one that was last seen too long ago.
  std::map<std::string, absl::Time> seen;
  std::vector<std::string> connected;
  // Both functions hold a pointer to this fleet and read it at each call. The fleet must therefore
  // outlive the check, and edits made to it between two runs are visible to the second. The
  // temporary fleet in DuplicatesUnderEitherKey lives long enough because the check runs within
  // the same full expression.
  reverseHostView View() {
    return {[this](const std::string& k) -> std::optional<absl::Time> {
              auto it = seen.find(k);
              if (it == seen.end()) return std::nullopt;
              return it->second;
            },
            [this] { return connected; }};
  }
};

// Counts from 1 with two digits: Names("armfleet-prod-", 20) gives armfleet-prod-01 to
// armfleet-prod-20.
std::vector<std::string> Names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(absl::StrFormat("%s%02d", prefix, i));
  return out;
}

// Follows two machines through three runs of one check: inside the grace period, after it, and
// with their roles swapped. One missing out of two is 50% of capacity.
TEST(ReverseHostCheckTest, GraceThenMissing) {
  rt::FakeClock clock(absl::Now());
  FakeFleet fleet;
  fleet.seen["packet01"] = clock.Now();
  checkFunc check = reverseHostChecker({"packet01", "packet02"}, fleet.View(), &clock);
  EXPECT_THAT(RunCheck(check), ElementsAre("Info: packet02 not yet connected"));

  // Two minutes end the grace period for packet02, which now counts as missing. A machine last
  // seen 1m59s ago is still good, while the 2m1s used further down is too long.
  clock.Advance(absl::Minutes(2));
  fleet.seen["packet01"] = clock.Now() - absl::Minutes(1) - absl::Seconds(59);  // still good
  std::vector<std::string> got = RunCheck(check);
  ASSERT_EQ(got.size(), 2u);
  // Only the start is compared, since the text goes on with a duration.
  EXPECT_THAT(got[0], ::testing::StartsWith("Warn: packet02 missing, never seen (at least "));
  EXPECT_EQ(got[1], "Error: 1 machines missing, 50% of capacity");

  fleet.seen["packet01"] = clock.Now() - absl::Minutes(2) - absl::Seconds(1);
  // packet02 was missing in the run before and is now healthy, so it leaves the report at once.
  // packet01 has a last healthy time, so its line gives the time since then in place of "never
  // seen".
  fleet.seen["packet02"] = clock.Now() - absl::Milliseconds(1);
  EXPECT_THAT(RunCheck(check),
              ElementsAre("Warn: packet01 missing, not seen for 2m1s", "Error: 1 machines missing, 50% of capacity"));
}

// The summary's level depends on the share that is missing. Of 20 machines, 3 are 15% and give an
// error, 2 are 10% and give a warning, and 0 give no line at all.
TEST(ReverseHostCheckTest, ShareOfCapacity) {
  struct Case {
    int missing;
    std::string summary;
  } cases[] = {
      {3, "Error: 3 machines missing, 15% of capacity"},
      {2, "Warn: 2 machines missing, 10% of capacity"},
      {0, ""},
  };
  for (const auto& c : cases) {
    rt::FakeClock clock(absl::Now());
    FakeFleet fleet;
    std::vector<std::string> names = Names("armfleet-prod-", 20);
    checkFunc check = reverseHostChecker(names, fleet.View(), &clock);
    // The check has not run yet when the clock moves, and its first run still reports missing
    // machines. The grace period therefore doesn't begin with the first run.
    clock.Advance(absl::Minutes(3));
    // Leaves the first c.missing names unseen: with 3, names[3] to names[19] are healthy. This has
    // to follow the Advance, because times taken before it would be three minutes old and those
    // machines would count as missing too.
    for (size_t i = c.missing; i < names.size(); ++i) fleet.seen[names[i]] = clock.Now();
    std::vector<std::string> got = RunCheck(check);
    if (c.missing == 0) {
      EXPECT_TRUE(got.empty()) << ::testing::PrintToString(got);
      continue;
    }
    // One line for each missing machine, then the summary as the last line.
    ASSERT_EQ(got.size(), static_cast<size_t>(c.missing) + 1);
    EXPECT_EQ(got.back(), c.summary);
  }
}

TEST(ReverseHostCheckTest, DuplicatesUnderEitherKey) {
  rt::FakeClock clock(absl::Now());
  FakeFleet fleet;
  // The expected machines are all marked healthy, so the duplicate line is the only one that can
  // appear.
  for (const char* k : {"packet01", "host-linux-ppc64-osu:ppc64_01", "power_01"}) fleet.seen[k] = clock.Now();
  // Each connected machine is listed under its host name and its
  // "<host type>:<host name>" key, as reversePoolView does.
  fleet.connected = {"packet01", "host-linux-arm64-packet:packet01", "packet01", "host-linux-arm64-packet:packet01",
                     "ppc64_01", "host-linux-ppc64-osu:ppc64_01",    "ppc64_01", "host-linux-ppc64-osu:ppc64_01",
                     "ppc64_01", "host-linux-ppc64-osu:ppc64_01"};
  // The count is of entries equal to the expected key. "packet01" stands twice in the list under
  // its plain name, and its two entries with the host type are not added to make four.
  EXPECT_THAT(RunCheck(reverseHostChecker({"packet01"}, fleet.View(), &clock)),
              ElementsAre("Error: \"packet01\" is connected from 2 machines"));
  EXPECT_THAT(RunCheck(reverseHostChecker({"host-linux-ppc64-osu:ppc64_01"}, fleet.View(), &clock)),
              ElementsAre("Error: \"host-linux-ppc64-osu:ppc64_01\" is connected from 3 machines"));
  // The same host name under another host type is another machine.
  EXPECT_TRUE(
      RunCheck(reverseHostChecker({"host-linux-ppc64le-osu:ppc64_01"},
                                  FakeFleet{{{"host-linux-ppc64le-osu:ppc64_01", clock.Now()}}, fleet.connected}.View(),
                                  &clock))
          .empty());
}

// Covers the ways a status request can end. Members absent from the JSON give empty lists, while a
// wrong status, content type or body shape gives exactly one error and no warnings. The content
// type is compared as a whole, so even a charset parameter makes it unexpected.
TEST(HostwardenTest, Answers) {
  struct Case {
    std::string name;
    int status;
    std::string type, body;
    std::vector<std::string> errs, warns;
  } cases[] = {
      {"report",
       200,
       "application/json",
       R"({"Errors":["disk full"],"Warnings":["slow","old"],"LastCheck":"x"})",
       {"disk full"},
       {"slow", "old"}},
      {"missing members", 200, "application/json", R"({"LastLog":"x"})", {}, {}},
      {"status", 500, "application/json", "{}", {"HTTP status 500 Internal Server Error"}, {}},
      {"charset",
       200,
       "application/json; charset=utf-8",
       "{}",
       {"unexpected content-type \"application/json; charset=utf-8\"; want JSON"},
       {}},
      {"not a list", 200, "application/json", R"({"Errors":"boom"})", {"reading status response body: "}, {}},
      {"not JSON", 200, "application/json", "<html>", {"reading status response body: "}, {}},
      {"not an object", 200, "application/json", "[]", {"reading status response body: "}, {}},
  };
  for (const auto& c : cases) {
    rt::testutil::LoopbackServer srv([&c](rt::http::ResponseWriter& w, rt::http::Request& r) {
      EXPECT_EQ(r.url.path, "/");
      w.header().Set("Content-Type", c.type);
      w.WriteHeader(c.status);
      w.Write(c.body).IgnoreError();
    });
    rt::http::Client client;
    auto [errs, warns] = fetchHostwardenStatus(rt::Background(), srv.base() + "/", client);
    EXPECT_EQ(warns, c.warns) << c.name;
    ASSERT_EQ(errs.size(), c.errs.size()) << c.name;
    // The expected errors are prefixes, because the messages for an unreadable body go on with the
    // parser's own text.
    for (size_t i = 0; i < errs.size(); ++i) EXPECT_THAT(errs[i], ::testing::StartsWith(c.errs[i])) << c.name;
    if (c.name != "report" && !c.errs.empty()) { EXPECT_TRUE(warns.empty()); }
  }
  // With nobody listening, the failure is still returned as an error line, so the caller doesn't
  // mistake it for a report without findings.
  rt::http::Client client;
  auto [errs, warns] = fetchHostwardenStatus(rt::Background(), DeadURL(), client);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0], ::testing::StartsWith("failed to fetch status: "));
}

TEST(HostwardenTest, CheckerShowsTheLastReportAfterTheMachines) {
  rt::FakeClock clock(absl::Now());
  // Holds back the server's answer, so the first poll can't finish before the first DoCheck below.
  rt::Event answer;
  rt::testutil::LoopbackServer srv([&](rt::http::ResponseWriter& w, rt::http::Request&) {
    answer.Wait();
    w.header().Set("Content-Type", "application/json");
    w.Write(R"({"Errors":["vm <3> down"],"Warnings":["slow"]})").IgnoreError();
  });
  FakeFleet fleet;
  // Marks 20 machines healthy, macstadium_host01a to macstadium_host10b. The last one is then
  // taken out, so that the machine part of the check has one line to show.
  for (int i = 1; i <= 10; ++i) {
    for (const char* s : {"a", "b"}) fleet.seen[absl::StrFormat("macstadium_host%02d%s", i, s)] = clock.Now();
  }
  fleet.seen.erase("macstadium_host10b");
  rt::TaskGroup tasks;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::http::Client client;
  // The polling task works with the clock, client and server of this test. That is why the test
  // ends with cancel and then Wait, before those locals are destroyed.
  auto mac = newMacHealthChecker(
      ctx, {.clock = &clock, .client = &client, .url = srv.base() + "/", .view = fleet.View(), .tasks = &tasks});
  EXPECT_EQ(mac->ID, "macs");
  EXPECT_EQ(mac->Title, "MacStadium Mac VMs");
  // Before the first poll ends: the machines only.
  EXPECT_THAT(Lines(mac->DoCheck()), ElementsAre("Info: macstadium_host10b not yet connected"));
  answer.Fire();
  ASSERT_TRUE(clock.WaitForPending(1));  // the poll is done and sleeps
  // The machine lines stay first, then come the daemon's warnings, then its errors. The "<3>" is
  // unescaped here because Lines reads the raw text; escaping belongs to AsHTML.
  EXPECT_THAT(Lines(mac->DoCheck()),
              ElementsAre("Info: macstadium_host10b not yet connected", "Warn: hostwarden daemon: slow",
                          "Error: hostwarden daemon: vm <3> down"));
  cancel();
  tasks.Wait();
}

TEST(BasepinTest, Cell) {
  auto cell = std::make_shared<pool::TextCell>();
  // The check is made once and run while the cell changes, so it must read the cell at each run. A
  // cell with nothing stored yet is a state of its own and gives a warning, whereas a stored
  // message becomes an error.
  checkFunc check = newBasepinChecker(cell);
  EXPECT_THAT(RunCheck(check), ElementsAre("Warn: still running"));
  cell->Store("");
  EXPECT_TRUE(RunCheck(check).empty());
  cell->Store("base disk linux-x: 403 forbidden");
  EXPECT_THAT(RunCheck(check), ElementsAre("Error: base disk linux-x: 403 forbidden"));
}

// Only a status of exactly "ok" is passed over: "ok; recent failure 5m0s ago" is reported as well.
// A line that can't be parsed replaces what was found before it and ends the reading, while an
// overlong line keeps the earlier findings and adds its own error. A page cut off before its
// closing tags still counts.
TEST(ReposyncTest, InstancePages) {
  const std::string head = "<html><body><pre>";
  auto line = [](const std::string& name, const std::string& st) {
    return absl::StrFormat("<a href='/debug/watcher/%s'>%s</a> - %s\n", name, name, st);
  };
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"all ok", 200, head + line("zu", "ok") + line("net-x", "ok") + "</pre></body></html>", {}},
      {"broken",
       200,
       head + line("zu", "ok") + line("net-x", "broken for 1h0m0s") + line("tools", "ok; recent failure 5m0s ago") +
           "</pre></body></html>",
       {"repo net-x: broken for 1h0m0s", "repo tools: ok; recent failure 5m0s ago"}},
      {"names with dots",
       200,
       head + line("editor.zu", "ok") + line("a.b", "broken for 1s") + "</pre></body></html>",
       {"repo a.b: broken for 1s"}},
      {"unparsable",
       200,
       head + line("zu", "broken for 1s") + "garbage\n" + line("b", "broken for 2s") + "</pre></body></html>",
       {"error parsing line \"garbage\""}},
      {"no closing line",
       200,
       head + line("zu", "hung; hang at start-up? no report since start 3m0s ago"),
       {"repo zu: hung; hang at start-up? no report since start 3m0s ago"}},
      {"too long",
       200,
       head + line("zu", "broken for 1s") + std::string(70000, 'x') + "\n",
       {"repo zu: broken for 1s", "line too long"}},
      {"status", 503, "", {"503 Service Unavailable"}},
  };
  for (const auto& c : cases) {
    rt::testutil::LoopbackServer srv([&c](rt::http::ResponseWriter& w, rt::http::Request&) {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(c.status);
      w.Write(c.body).IgnoreError();
    });
    rt::http::Client client;
    EXPECT_EQ(reposyncInstanceErrors(rt::Background(), srv.base() + "/", client), c.want) << c.name;
  }
}

TEST(ReposyncTest, PodsAndChecker) {
  HealthCheckers checkers;
  rt::http::Client client;
  // When the pods can't be listed, the result is one fixed line. The cause, "cluster down", is not
  // part of it.
  EXPECT_THAT(reposyncErrors(
                  rt::Background(),
                  [](const rt::Context&) -> absl::StatusOr<std::vector<reposyncPod>> {
                    return absl::UnavailableError("cluster down");
                  },
                  client),
              ElementsAre("failed to get pods; can't query reposync status"));
  // Neither pod qualifies: the first runs but belongs to another app, and the second has the right
  // app but is still pending. Both conditions must hold before an instance is queried.
  std::vector<reposyncPod> pods = {{"web-1", "127.0.0.1", "web", "Running"},
                                   {"reposync-1", "127.0.0.1", "reposync", "Pending"}};
  // Returns the pods as they are at the time of the call, so the pod added below reaches the next
  // call through the same lister.
  auto lister = [&pods](const rt::Context&) -> absl::StatusOr<std::vector<reposyncPod>> { return pods; };
  EXPECT_THAT(reposyncErrors(rt::Background(), lister, client), ElementsAre("no running reposync instances"));
  // A running instance that does not answer (nothing on 127.0.0.2:8585).
  pods.push_back({"reposync-2", "127.0.0.2", "reposync", "Running"});
  std::vector<std::string> got = reposyncErrors(rt::Background(), lister, client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::StartsWith("instance reposync-2: "));

  // The check shows the errors last set on its own HealthCheckers, so it follows each later call
  // of setLastReposyncErrors. Until the first such call it warns.
  checkFunc check = checkers.newReposyncChecker();
  EXPECT_THAT(RunCheck(check), ElementsAre("Warn: still checking"));
  checkers.setLastReposyncErrors(std::vector<std::string>{"instance a: repo zu: broken for 1s", "instance b: x"});
  EXPECT_THAT(RunCheck(check), ElementsAre("Error: instance a: repo zu: broken for 1s", "Error: instance b: x"));
  // Another coordinator's checker has findings of its own.
  HealthCheckers other;
  EXPECT_THAT(RunCheck(other.newReposyncChecker()), ElementsAre("Warn: still checking"));
  // A list that was set and is empty means a finished query without findings; it differs from no
  // list at all, which warns.
  checkers.setLastReposyncErrors(std::vector<std::string>{});
  EXPECT_TRUE(RunCheck(check).empty());
}

// The returned text is empty only for a healthy page, one whose error line reads "<nil>". An error
// line with nothing after the sign is still an error, and so is a page without that line.
TEST(TipTest, StatusPages) {
  struct Case {
    std::string name;
    int status;
    std::string body, want;
  } cases[] = {
      {"healthy", 200, "side=a\ncurrent=abc\nerror=<nil>\nuptime=1h\n", ""},
      {"empty error", 200, "side=a\nerror=\nuptime=1h\n", "_tipstatus page reports error: "},
      {"error", 200, "side=a\nerror=build failed\n", "_tipstatus page reports error: build failed"},
      {"no line", 200, "side=a\nuptime=1h\n", "missing error= line"},
      {"status", 500, "", "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    rt::testutil::LoopbackServer srv([&c](rt::http::ResponseWriter& w, rt::http::Request& r) {
      EXPECT_EQ(r.url.path, "/_tipstatus");
      w.WriteHeader(c.status);
      w.Write(c.body).IgnoreError();
    });
    rt::http::Client client;
    EXPECT_EQ(fetchTipError(rt::Background(), srv.base() + "/_tipstatus", client), c.want) << c.name;
  }
  rt::http::Client client;
  // The message depends on how the connection fails, so the test asks only that there is one.
  EXPECT_FALSE(fetchTipError(rt::Background(), DeadURL(), client).empty());
}

TEST(TipTest, CheckerBeforeAndAfterThePoll) {
  rt::FakeClock clock(absl::Now());
  rt::Event answer;
  rt::testutil::LoopbackServer srv([&](rt::http::ResponseWriter& w, rt::http::Request&) {
    answer.Wait();
    w.Write("error=stale build\n").IgnoreError();
  });
  // Kept in an optional so that the override can be lifted before the test ends. The title checked
  // after the reset still has the overridden host, so it was settled when the checker was made.
  std::optional<settings::ScopedOverride> host(std::in_place, "coordinator.tip_host", "tip.test.example");
  rt::TaskGroup tasks;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::http::Client client;
  auto tip =
      newTipChecker(ctx, {.clock = &clock, .client = &client, .url = srv.base() + "/_tipstatus", .tasks = &tasks});
  host.reset();
  EXPECT_EQ(tip->Title, "tip.test.example website");
  EXPECT_THAT(Lines(tip->DoCheck()), ElementsAre("Warn: still checking"));
  answer.Fire();
  // Waits until the poll has stored its result and sleeps on the fake clock. Without this the next
  // DoCheck could run too early and still see "still checking".
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_THAT(Lines(tip->DoCheck()), ElementsAre("Error: _tipstatus page reports error: stale build"));
  cancel();
  tasks.Wait();
}

// Registers everything once and checks that the order of registration is kept in the list and at
// both ends of the routes. Each checker needs a title and a DocURL.
TEST(HealthRegistryTest, TheNineInOrder) {
  HealthCheckers checkers;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Cancelling before the registration also keeps the reposync and tip checks at "still checking"
  // further down, without any network access.
  cancel();  // no polls
  pool::ReverseTasklingPool reverse;
  checkers.addHealthCheckers(ctx, reverse, nullptr);
  std::vector<std::string> ids;
  for (const auto& c : checkers.healthCheckers()) {
    ids.push_back(c->ID);
    EXPECT_FALSE(c->Title.empty());
    EXPECT_FALSE(c->DocURL.empty());
  }
  EXPECT_THAT(ids, ElementsAre("macs", "armfleet", "packet", "osuppc64", "osuppc64le", "osuppc64lepower9", "basepin",
                               "reposync", "tip"));
  EXPECT_EQ(checkers.healthCheckerByID("tip")->Title, "tip.zu.example website");
  EXPECT_EQ(checkers.healthCheckerByID("nope"), nullptr);
  std::vector<std::string> paths;
  for (const auto& [p, h] : checkers.healthCheckerRoutes()) paths.push_back(p);
  EXPECT_EQ(paths.front(), "/status/macs");
  EXPECT_EQ(paths.back(), "/status/tip");

  // The fleets' names: one per expected machine, each not yet connected
  // during the grace period.
  struct Fleet {
    std::string id, hostType, first;
  } fleets[] = {
      {"armfleet", "host-linux-arm-armfleet", "armfleet-prod-01"},
      {"packet", "host-linux-arm64-packet", "packet01"},
      {"osuppc64", "host-linux-ppc64-osu", "host-linux-ppc64-osu:ppc64_01"},
      {"osuppc64le", "host-linux-ppc64le-osu", "host-linux-ppc64le-osu:power_01"},
      {"osuppc64lepower9", "host-linux-ppc64le-power9-osu", "host-linux-ppc64le-power9-osu:power_01"},
  };
  for (const auto& f : fleets) {
    std::vector<std::string> got = Lines(checkers.healthCheckerByID(f.id)->DoCheck());
    // The pool has no machines and the grace period has just begun, so the number of lines equals
    // the number of expected hosts. The guard on the next line allows a fleet that expects none.
    ASSERT_EQ(got.size(), static_cast<size_t>(expectedHosts(f.hostType))) << f.id;
    if (!got.empty()) { EXPECT_EQ(got[0], absl::StrCat("Info: ", f.first, " not yet connected")) << f.id; }
  }
  EXPECT_THAT(Lines(checkers.healthCheckerByID("reposync")->DoCheck()), ElementsAre("Warn: still checking"));
  EXPECT_THAT(Lines(checkers.healthCheckerByID("tip")->DoCheck()), ElementsAre("Warn: still checking"));

  // A second checker with a known ID ends the process. EXPECT_DEATH runs the statement in a child
  // process, so the registry here stays as it was.
  EXPECT_DEATH(checkers.addHealthChecker(std::make_shared<healthChecker>(healthChecker{.ID = "tip"})),
               "duplicate health checker ID tip");
  EXPECT_DEATH(expectedHosts("host-nowhere"), "unknown host type \"host-nowhere\"");
}

}  // namespace
}  // namespace coordinator
