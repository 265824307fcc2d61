/*
 * Tests the status page from its parts up to a served port. The small helpers are checked alone
 * first; then a fixture holding a whole coordinator state in the process, on a fake clock, feeds
 * gatherStatus and renderStatus, and the tests cut the resulting HTML into sections by heading id.
 * A derived fixture puts the same state behind a ServeMux and asks for it over loopback HTTP,
 * together with the style sheet and the checker pages. The last test shares one listener between
 * that mux and an RPC server.
 */
#include "cmd/coordinator/frontpage.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/coordinator/buildstate.h"
#include "cmd/coordinator/clear.h"
#include "cmd/coordinator/clear_testing.h"
#include "cmd/coordinator/startup.h"
#include "cmd/coordinator/protos/coordinator.grpc.pb.h"
#include "cmd/coordinator/buildtable.h"
#include "dashboard/builders.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/pool.h"
#include "internal/coordinator/pool/qcepool.h"
#include "internal/coordinator/pool/reverse.h"
#include "runtime/clock.h"
#include "runtime/grpc/serve.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"

namespace coordinator {
namespace {

using pool::SharedState;

using ::testing::HasSubstr;
using ::testing::Not;

// The rounding step follows the size of the duration: 15.25s goes to tenths of a second, 2.345s to
// hundredths, 250.05ms to tenths of a millisecond. Halves go up, so 250.05ms gives 250.1ms while
// 250.04ms gives 250ms, and a zero fraction is dropped, as in 10s for 10.049s.
TEST(FriendlyDurationTest, Rounding) {
  struct Case {
    absl::Duration d;
    std::string want;
  } cases[] = {
      {absl::Milliseconds(15250), "15.3s"},
      {absl::Milliseconds(2345), "2.35s"},
      {absl::Microseconds(250040), "250ms"},
      {absl::Microseconds(250050), "250.1ms"},
      {absl::Seconds(10), "10s"},
      {absl::Milliseconds(10049), "10s"},
      {absl::Minutes(2) + absl::Milliseconds(50), "2m0.1s"},
      {absl::ZeroDuration(), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendlyDuration(c.d), c.want) << absl::FormatDuration(c.d);
}

TEST(MeasurementsTest, DescriptorsAndDisk) {
  // The count includes the descriptor that reads the directory. It is there in each reading, so
  // opening one file still raises the count by exactly one.
  int before = fdCount();
  ASSERT_GT(before, 0);
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fdCount(), before + 1);
  close(fd);
  EXPECT_EQ(fdCount(), before);
  EXPECT_EQ(fdCount("/nonexistent/fd"), -1);

  EXPECT_THAT(diskFree(), HasSubstr("Filesystem"));
  // With a PATH that holds no programs df cannot be found, which must give an empty string and not
  // an error text.
  rt::testutil::ScopedEnv noPath(rt::testutil::ScopedEnv::Vars{{"PATH", "/nonexistent"}});
  EXPECT_EQ(diskFree(), "");
}

std::shared_ptr<const dashboard::BuildConfig> Builder(const std::string& name) {
  return dashboard::Builders().at(name);
}

// The page from a coordinator state made in the process: builds in the
// status table, a health checker, the trybot prerequisite.
class StatusPageTest : public ::testing::Test {
 protected:

  // The page's view of the fixture's coordinator parts.
  StatusSources Sources() {
    // The pointers lead into the fixture, so handlers made from the result see later changes to
    // the table, the checkers and the shared state. trySets_ is copied, so a function set
    // afterwards needs a new call. kube and remoteTasklings stay unset on purpose: the page must
    // cope with both.
    StatusSources s;
    s.status = &table_;
    s.sched = &sched_;
    s.qce = &qce_;
    s.reverse = &reverse_;
    s.shared = &shared_;
    s.health = &health_;
    s.trySets = trySets_;
    return s;
  }
  SharedState& Shared() { return shared_; }

  // Puts a build into the table as if it had just started. machine decides its list on the page:
  // with hasTaskling set it is active, without it pending.
  std::shared_ptr<buildStatus> Start(const std::string& builder, const std::string& rev, bool machine) {
    buildzu::BuilderRev br{builder, rev};
    auto bs = std::make_shared<buildStatus>(br, Builder(builder), &clock_);
    bs->startTime = clock_.Now();
    if (machine) bs->hasTaskling = 1;
    table_.setStatus(br, bs);
    // Each start is one second after the one before, so the lists sorted by start time have a
    // single right order.
    clock_.Advance(absl::Seconds(1));
    return bs;
  }

  // Gathers the state anew on each call, so a test can change the fixture and call it again. A
  // failed rendering is recorded as a test failure and gives an empty page, on which the HasSubstr
  // checks fail too.
  std::string Page() {
    auto p = renderStatus(gatherStatus(Sources()));
    EXPECT_TRUE(p.ok()) << p.status();
    return p.value_or("");
  }

  // The part of the page from heading id to the next heading.
  static std::string Section(const std::string& page, const std::string& id) {
    // The search for the end starts one past this heading so as not to find it again. The last
    // section runs to the end of the page, and an unknown id gives "", so a Not(HasSubstr) check
    // on a section proves something only if the section exists.
    size_t at = page.find("<h2 id='" + id + "'>");
    if (at == std::string::npos) return "";
    size_t end = page.find("<h2", at + 1);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  // Members are built in this order and destroyed in reverse: the clock comes before the table
  // whose builds were given its address, and shared_ before the two pools that refer to it.
  rt::FakeClock clock_{absl::Now()};
  pool::SharedState shared_;
  pool::QCETaskling qce_{shared_};
  pool::ReverseTasklingPool reverse_{pool::ReverseTasklingPool::Options{.shared = &shared_}};
  Scheduler sched_;
  StatusTable table_;
  HealthCheckers health_;
  // Empty unless a test sets it, which the page shows as no running trybot sets.
  std::function<std::vector<trySetView>()> trySets_;
};

// Starts 34 builds: two with a machine, one without, and 31 that are marked done at once. The
// finished ones must leave the total, and the recent list must keep just the newest 30 of them.
TEST_F(StatusPageTest, BuildsCountsAndOrder) {
  auto old = Start("linux-amd64", "1111111111111111111111111111111111111111", true);
  auto pending = Start("linux-amd64-sid", "2222222222222222222222222222222222222222", false);
  auto newer = Start("linux-amd64-clang", "3333333333333333333333333333333333333333", true);
  std::vector<std::shared_ptr<buildStatus>> done;
  for (int i = 0; i < 31; ++i) {
    // The revision is 40 digits whose first eight are i, and the page shows the first eight as the
    // link's text, so "00000030" in the HTML names the build with i = 30.
    auto bs = Start("linux-amd64", absl::StrFormat("%08d%032d", i, 0), false);
    table_.markDone(*bs);
    done.push_back(bs);
  }
  statusData d = gatherStatus(Sources());
  EXPECT_EQ(d.Total, 3);
  EXPECT_EQ(d.ActiveBuilds, 2);
  EXPECT_EQ(d.ActiveReverse, 0);
  ASSERT_EQ(d.Active.size(), 2u);
  EXPECT_EQ(d.Active[0], old);
  EXPECT_EQ(d.Active[1], newer);
  ASSERT_EQ(d.Pending.size(), 1u);
  EXPECT_EQ(d.Pending[0], pending);
  ASSERT_EQ(d.Recent.size(), 30u);
  EXPECT_EQ(d.Recent.front(), done.back());  // newest first; the oldest dropped
  // Of done[0] to done[30] the first was dropped, so the oldest one kept is done[1].
  EXPECT_EQ(d.Recent.back(), done[1]);
  EXPECT_GE(d.NumZuroutine, 1);
  EXPECT_GT(d.NumFD, 0);

  std::string page = *renderStatus(d);
  EXPECT_THAT(page, HasSubstr("<p>3 total builds; 2 active (0 reverse). Uptime "));
  std::string active = Section(page, "active"), pend = Section(page, "pending"), recent = Section(page, "completed");
  // The "<" after each name ends the match there; without it "linux-amd64" would also be found
  // inside "linux-amd64-clang".
  EXPECT_LT(active.find("linux-amd64<"), active.find("linux-amd64-clang<"));
  EXPECT_THAT(active, HasSubstr("<pre>"));
  EXPECT_THAT(pend, HasSubstr("linux-amd64-sid"));
  EXPECT_THAT(pend, HasSubstr("waiting_for_machine"));
  EXPECT_THAT(active, Not(HasSubstr("linux-amd64-sid")));
  // This must come before the comparison: find gives npos, the largest value, for a missing text,
  // and "less than" would then hold without the older build being on the page.
  ASSERT_NE(recent.find("'>00000002</a>"), std::string::npos);
  EXPECT_LT(recent.find("'>00000030</a>"), recent.find("'>00000002</a>"));
  EXPECT_THAT(recent, Not(HasSubstr("'>00000000</a>")));
}

// Renders one checker with hostile texts and one that reports nothing, then checks the page's
// frame, the order of its sections and what each section shows when there is nothing to list.
TEST_F(StatusPageTest, LayoutAndHealth) {
  auto hc = std::make_shared<healthChecker>();
  hc->ID = "fleet";
  hc->Title = "<script>alert('t')</script>";
  // The address is an attribute value and gets two treatments: the quotes become %22, as a URL
  // needs, and the & becomes &amp;, as HTML needs.
  hc->DocURL = "https://docs.example/a?b=1&c=\"2\"";
  hc->Check = [](checkWriter* cw) {
    cw->info("host <b>x</b> not yet connected");
    cw->error("\"evil\" & <i>");
  };
  health_.addHealthChecker(hc);
  auto fine = std::make_shared<healthChecker>();
  fine->ID = "fine";
  fine->Title = "Fine";
  // A check that writes no line counts as healthy, which the page shows as "ok".
  fine->Check = [](checkWriter*) {};
  health_.addHealthChecker(fine);

  std::string page = Page();
  EXPECT_THAT(page,
              ::testing::StartsWith("<!DOCTYPE html>\n<html>\n<head>\n<link rel=\"stylesheet\" href=\"/style.css\"/>\n"
                                    "<title>Zu Graner</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>Zu Build Coordinator</h1>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"/builders\">Builders</a>"));
  EXPECT_THAT(page, ::testing::StartsWith(pageHead()));  // the head the builders page has too
  // The sections in their order, each with its anchor link.
  size_t last = 0;
  for (const char* id : {"health", "remote", "trybots", "sched", "pools", "active", "pending", "completed", "disk",
                         "fd", "zuroutines"}) {
    // Each heading must lie beyond the one before it. Starting last at 0 is enough for the first,
    // because the doctype stands at position 0.
    size_t at = page.find(absl::StrCat("<h2 id='", id, "'>"));
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_GT(at, last) << id;
    // The two bytes are the UTF-8 form of the pilcrow sign. Searching from the heading onward
    // ensures that the link is not taken from an earlier place.
    EXPECT_NE(page.find(absl::StrCat("<a href='#", id, "'>\xc2\xb6</a>"), at), std::string::npos) << id;
    last = at;
  }
  std::string health = Section(page, "health");
  EXPECT_THAT(health,
              HasSubstr("<li><a href=\"/status/fleet\">&lt;script&gt;alert(&#39;t&#39;)&lt;/script&gt;</a> "
                        "[<a href=\"https://docs.example/a?b=1&amp;c=%222%22\">docs</a>]: <ul>"
                        "<li>host &lt;b&gt;x&lt;/b&gt; not yet connected</li>"
                        "<li><span style='color: red'><b>&#34;evil&#34; &amp; &lt;i&gt;</b></span></li></ul></li>"));
  EXPECT_THAT(health, HasSubstr("<li><a href=\"/status/fine\">Fine</a>: ok</li>"));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));

  EXPECT_THAT(Section(page, "remote"), HasSubstr("<i>(none)</i>"));
  EXPECT_THAT(Section(page, "trybots"), HasSubstr("<i>(none)</i>"));
  std::string pools = Section(page, "pools");
  EXPECT_THAT(pools, HasSubstr("<li><b>QCE pool</b> capacity: "));
  // Sources() leaves kube null, and the section still appears, with zero figures.
  EXPECT_THAT(pools, HasSubstr("<li><b>Kubernetes pool</b> capacity: <ul><li>0 CPUs running"));
  EXPECT_THAT(pools, HasSubstr("<li><b>Reverse pool stats</b>"));
  EXPECT_THAT(Section(page, "zuroutines"), HasSubstr(" <a href=\"/debug/zuroutines\">zuroutines</a></p>"));
}

TEST_F(StatusPageTest, TrybotsAndMeasurements) {
  // Only the message of the status is shown, escaped; its code does not appear.
  Shared().errTryDeps = absl::FailedPreconditionError("no <review> credentials");
  std::string page = Page();
  EXPECT_THAT(Section(page, "trybots"), HasSubstr("<b>trybots disabled:</b>: no &lt;review&gt; credentials"));
  EXPECT_THAT(Section(page, "trybots"), Not(HasSubstr("(none)")));
  // The error is cleared first because it takes the place of the list of sets on the page.
  Shared().errTryDeps = absl::OkStatus();

  // Review data in the trybot text is escaped.
  trySets_ = [] {
    trySetView s;
    s.project = "zu<x>";
    s.branch = "master";
    s.changeID = "I'1\"";
    // The page prints the commit in full but links with its first eight characters, abcdef01.
    s.commit = "abcdef0123456789";
    s.remain = 1;
    s.failed = {"linux-<b>"};
    s.builds = {{"linux-amd64", true}, {"linux-<b>", false}};
    return std::vector<trySetView>{s};
  };
  EXPECT_THAT(Section(Page(), "trybots"),
              HasSubstr("<pre>Change-ID: zu&lt;x&gt;~master~I&#39;1&#34; Commit: abcdef0123456789 "
                        "(<a href='/try?commit=abcdef01'>status</a>)\n"
                        "   Remain: 1, fails: [linux-&lt;b&gt;]\n"
                        "  linux-amd64: running=true\n  linux-&lt;b&gt;: running=false\n</pre>"));

  // From here the record is filled by hand and given straight to renderStatus, so odd values can
  // be tried that gatherStatus would not give on a working machine, such as -1 for descriptors
  // that could not be counted.
  statusData d;
  d.NumFD = -1;
  d.DiskFree = "Filesystem <x>\n";
  // The three values of a group are its count, its newest wait and its oldest wait: {4, 1s, 9s}
  // reads "4 waiting (oldest 9s, newest 1s". The Try group has count 0 and must be left out of the
  // inner list.
  d.SchedState.HostTypes.push_back({.HostType = "host-a",
                                    .LastProgress = absl::Seconds(3),
                                    .Total = {4, absl::Seconds(1), absl::Seconds(9)},
                                    .Lorrin = {1, absl::Seconds(2), absl::Seconds(2)},
                                    .Try = {0, absl::ZeroDuration(), absl::ZeroDuration()}});
  // Without LastProgress the line has no "progress" part, and the Lorrin group left at its default
  // is not listed.
  d.SchedState.HostTypes.push_back({.HostType = "host-b",
                                    .Total = {2, absl::Seconds(5), absl::Seconds(7)},
                                    .Try = {2, absl::Seconds(5), absl::Seconds(7)}});
  // With no group counted the inner list is left out altogether, not written empty.
  d.SchedState.HostTypes.push_back({.HostType = "host-c", .Total = {1, absl::Seconds(1), absl::Seconds(1)}});
  page = *renderStatus(d);
  EXPECT_THAT(Section(page, "fd"), HasSubstr("<p>-1</p>"));
  EXPECT_THAT(Section(page, "disk"), HasSubstr("<pre>Filesystem &lt;x&gt;\n</pre>"));
  EXPECT_THAT(
      Section(page, "sched"),
      HasSubstr(
          "<li><b>host-a</b>: 4 waiting (oldest 9s, newest 1s, progress 3s)"
          "<ul><li>lorrin: 1 (oldest 2s, newest 2s)</li></ul></li>\n"
          "<li><b>host-b</b>: 2 waiting (oldest 7s, newest 5s)<ul><li>try: 2 (oldest 7s, newest 5s)</li></ul></li>\n"
          "<li><b>host-c</b>: 1 waiting (oldest 1s, newest 1s)</li>\n"));
}

// "/" and "/style.css" served, and the RPC service on the same port.
class StatusServerTest : public StatusPageTest {
 protected:
  // The handler for "/" gets its copy of the sources here, so trySets_ must be set before this
  // runs to be served; builds and checkers added later are seen. The style sheet is reached
  // through this on each request, so a test may load it afterwards.
  void SetUp() override {
    StatusPageTest::SetUp();
    mux_ = std::make_shared<rt::http::ServeMux>();
    mux_->Handle("/", statusHandler(Sources()));
    mux_->Handle("/style.css", [this](rt::http::ResponseWriter& w, rt::http::Request& r) { css_.handleStyleCSS(w, r); });
  }
  std::shared_ptr<rt::http::ServeMux> mux_;
  StyleSheet css_;
};

TEST_F(StatusServerTest, PageNotFoundAndStyleSheet) {
  rt::testutil::TempDir dir;
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The directory is still empty, so this load must fail and its message must name the file. The
  // same object then loads once the file is there, so a failed load does not stop a later one.
  absl::Status missing = css_.loadStatic();
  ASSERT_TRUE(rt::WriteFile("style.css", "body { color: red }\n").ok());
  absl::Status loaded = css_.loadStatic();
  // The working directory is restored before the two load results are checked, so a failure there
  // does not leave the process in a directory about to be removed.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_THAT(std::string(missing.message()), HasSubstr("\"style.css\""));
  ASSERT_TRUE(loaded.ok()) << loaded;

  rt::testutil::LoopbackServer srv(
      [mux = mux_](rt::http::ResponseWriter& w, rt::http::Request& r) { mux->ServeHTTP(w, r); });
  rt::http::Client client;
  auto page = client.Get(rt::Background(), srv.base() + "/");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)->status_code, 200);
  EXPECT_THAT((*page)->header.Get("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT((*page)->ReadBody().value_or(""), HasSubstr("<h1>Zu Build Coordinator</h1>"));

  // A path without a route of its own falls to "/", so it is the status handler that has to answer
  // 404 and not send the page.
  auto nf = client.Get(rt::Background(), srv.base() + "/favicon.ico");
  ASSERT_TRUE(nf.ok());
  EXPECT_EQ((*nf)->status_code, 404);
  EXPECT_EQ((*nf)->ReadBody().value_or(""), "404 page not found\n");

  auto css = client.Get(rt::Background(), srv.base() + "/style.css");
  ASSERT_TRUE(css.ok());
  EXPECT_EQ((*css)->status_code, 200);
  EXPECT_EQ((*css)->header.Get("Content-Type"), "text/css; charset=utf-8");
  std::string mod = (*css)->header.Get("Last-Modified");
  EXPECT_FALSE(mod.empty());
  EXPECT_EQ((*css)->ReadBody().value_or(""), "body { color: red }\n");

  rt::http::Request cond = rt::http::NewRequest(rt::Background(), "GET", srv.base() + "/style.css");
  // Sending back the very time the server gave means that nothing has changed since, so the answer
  // is 304 and not the sheet.
  cond.header.Set("If-Modified-Since", mod);
  auto again = client.Do(std::move(cond));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->status_code, 304);
  (*again)->ReadBody().IgnoreError();

  rt::http::Request part = rt::http::NewRequest(rt::Background(), "GET", srv.base() + "/style.css");
  // Both ends of a byte range are included, so 0-3 asks for four bytes, "body".
  part.header.Set("Range", "bytes=0-3");
  auto ranged = client.Do(std::move(part));
  ASSERT_TRUE(ranged.ok());
  EXPECT_EQ((*ranged)->status_code, 206);
  EXPECT_EQ((*ranged)->ReadBody().value_or(""), "body");
}

// Builds the mux from the coordinator's own route table, not from the fixture's, to show that the
// checker pages, the reverse pool's JSON and the front page do not take each other's paths.
TEST_F(StatusServerTest, RouteTableServesTheCheckerPages) {
  auto bad = std::make_shared<healthChecker>();
  bad->ID = "bad";
  bad->Title = "Bad";
  bad->Check = [](checkWriter* cw) { cw->error("down"); };
  health_.addHealthChecker(bad);
  RouteHandlers h;
  // Taken after the checker has been added, so that the list has a route for it.
  h.healthCheckerRoutes = health_.healthCheckerRoutes();
  h.handleStatus = statusHandler(Sources());
  h.serveReverseStatusJSON = [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("{}").IgnoreError(); };
  auto mux = std::make_shared<rt::http::ServeMux>();
  for (auto& r : routeTable(h)) mux->Handle(r.path, r.handler);
  rt::testutil::LoopbackServer srv([mux](rt::http::ResponseWriter& w, rt::http::Request& r) { mux->ServeHTTP(w, r); });
  rt::http::Client client;
  auto get = [&](const std::string& path) -> std::pair<int, std::string> {
    auto r = client.Get(rt::Background(), srv.base() + path);
    // A request that fails altogether gives status 0, which no expected pair has, so the
    // comparison reports it.
    if (!r.ok()) return {0, ""};
    return {(*r)->status_code, (*r)->ReadBody().value_or("")};
  };
  // A checker that reports an error answers 500, so a client can tell from the status code alone
  // without reading the text.
  EXPECT_EQ(get("/status/bad"), (std::pair<int, std::string>{500, "# \"bad\" status: Bad\nError: down\n"}));
  EXPECT_EQ(get("/status/reverse.json"), (std::pair<int, std::string>{200, "{}"}));
  EXPECT_EQ(get("/status/nope").first, 404);
  EXPECT_THAT(get("/").second, HasSubstr("<a href=\"/status/bad\">Bad</a>"));
}

TEST_F(StatusServerTest, RPCOnTheSamePortGoesToTheRPCServer) {
  auto svc = newClearResultsService("http://127.0.0.1:1");
  grpc::ServerBuilder b;
  rt::grpcutil::ApplyServerLimits(b);
  // No listening port is added to the builder: this server gets its connections only from Serve
  // below.
  b.RegisterService(svc.get());
  std::unique_ptr<grpc::Server> rpc = b.BuildAndStart();
  ASSERT_TRUE(rpc);
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Read before the listener is moved into the task, since both clients need the port that the
  // system chose for port 0.
  std::string addr = (*l)->Addr();
  rt::http::Server web([mux = mux_](rt::http::ResponseWriter& w, rt::http::Request& r) { mux->ServeHTTP(w, r); });
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::TaskGroup g;
  // The listener and the context are held by the task itself, while web and rpc are used by
  // reference and must stay alive until g.Wait() returns.
  ASSERT_TRUE(g.Spawn([&, ln = std::shared_ptr<rt::net::Listener>(std::move(*l)), c = ctx] {
                 rt::grpcutil::Serve(c, ln, web, rpc.get()).IgnoreError();
               }).ok());

  // An RPC (HTTP/2, "application/grpc") to a path no HTTP route serves.
  grpc::Status st = testing::ClearNothing(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  // The message comes from the service's own check of its arguments, so getting it proves that the
  // call reached the RPC server and was not answered by the HTTP one.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Builder and Hash must be provided");

  // HTTP/1.1 to "/" on the same port: the page.
  rt::http::Client client;
  auto page = client.Get(rt::Background(), "http://" + addr + "/");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)->status_code, 200);
  EXPECT_THAT((*page)->ReadBody().value_or(""), HasSubstr("Zu Build Coordinator"));

  // The order matters: cancelling ends Serve and Close ends the HTTP side, Wait then makes sure
  // that the task no longer uses web or rpc, and only after that is the RPC server shut down.
  cancel();
  web.Close();
  g.Wait();
  rpc->Shutdown();
}

}  // namespace
}  // namespace coordinator
