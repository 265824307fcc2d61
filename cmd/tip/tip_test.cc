// tip's builders and server in one process: the shared routines against
// real git and HTTP peers, the listing against the review-server stand-in,
// and the proxy's build, switch and failure states with a builder that runs
// the fixture site server.
#include "cmd/tip/tip.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "cmd/tip/builder.h"
#include "gerrit/standin/standin.h"
#include "cmd/tip/testing_git.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_env.h"
#include "runtime/testing_output.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace tip {
namespace {

using gerrit::gerrittest::kGuardLine;
using tip::testing::Git;


// Stages the whole tree, so other edits waiting in work go into the same commit. content has to
// differ from what is committed, since git refuses a commit without changes. Returns the new
// commit's full hash.
std::string CommitFile(const std::string& work, const std::string& file, const std::string& content) {
  EXPECT_TRUE(rt::WriteFile(work + "/" + file, content, 0644).ok());
  Git(work, {"add", "-A"});
  Git(work, {"commit", "-q", "-m", "change " + file});
  return Git(work, {"rev-parse", "HEAD"});
}

std::string SiteBin() { return rt::testutil::BinaryDir() + "/bin/tip-fixture-site"; }

// A small HTTP server on loopback answering every request with status and body.
class Answerer {
 public:
  Answerer(int status, std::string body) : srv_([status, body](rt::http::ResponseWriter& w, rt::http::Request&) {
    w.WriteHeader(status);
    (void)w.Write(body);
  }) {
    // Port 0 lets the kernel choose, and addr_ is read from the bound listener before the thread
    // starts, so a client can connect as soon as the constructor returns.
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    addr_ = (*l)->Addr();
    std::shared_ptr<rt::net::Listener> sl(std::move(*l));
    thread_ = std::thread([this, sl] { (void)srv_.ServeShared(sl); });
  }
  ~Answerer() {
    srv_.Close();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }

 private:
  rt::http::Server srv_;
  std::string addr_;
  std::thread thread_;
};

TEST(Builders, SignaturesAndMissingHeads) {
  const std::string zu = "0123456789abcdef0123456789abcdef01234567";
  webhearthBuilder web;
  talksBuilder talks;
  // Each head is cut to 8 characters, and zu comes before website whatever the order of the heads
  // given; the talks head plays no part.
  EXPECT_EQ(web.Signature({{"zu", zu}, {"website", "fedcba9876543210"}, {"talks", "x"}}),
            "zu=01234567/website=fedcba98");
  // Only the first 8 characters count; shorter or missing heads are taken as they are.
  EXPECT_EQ(web.Signature({{"zu", "01234567ffff"}, {"website", "abc"}}), web.Signature({{"zu", zu}, {"website", "abc"}}));
  EXPECT_EQ(web.Signature({{"website", "abc"}}), "zu=/website=abc");
  EXPECT_EQ(talks.Signature({{"talks", zu}, {"zu", "1"}}), zu);
  EXPECT_EQ(talks.Signature({}), "");

  rt::testutil::TempDir tmp;
  rt::log::Logger logger;
  struct Case {
    const Builder* b;
    Heads heads;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {&web, {}, "missing HEAD revision for 'zu' repo"},
           {&web, {{"website", zu}}, "missing HEAD revision for 'zu' repo"},
           {&web, {{"zu", zu}}, "missing HEAD revision for 'website' repo"},
           {&talks, {{"zu", zu}, {"website", zu}}, "missing HEAD revision for 'talks' repo"},
       }) {
    // With no heads at all zu is the one named, as it is checked before website. Each Init fails
    // on its heads before the address matters.
    auto p = c.b->Init(logger, tmp.path(), "127.0.0.1:1", c.heads);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().message(), c.want);
  }
  // The tests come before any work.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The fixture site's search page: the query is text, in the answer and in
// Chromium's DOM.
TEST(FixtureSite, SearchQueryStaysText) {
  rt::testutil::TempDir dir("tip-site-");
  const std::string hostport = rt::testutil::FreeLoopbackAddr();
  rt::testutil::OutputRecorder said;
  rt::Command cmd({SiteBin(), "-http=" + hostport, "-root=" + dir.path()});
  cmd.stdout_writer = &said;
  cmd.stderr_writer = &said;
  ASSERT_TRUE(cmd.Start().ok());
  // A request sent before the server listens would be refused, so the test waits for the line it
  // prints.
  ASSERT_TRUE(said.WaitForText("fixture site serving on ", absl::Seconds(30))) << said.Text();
  // Percent-encoded, this is a script element followed by a double and a single quote, characters
  // that HTML gives a meaning to.
  const std::string q = "%3Cscript%3Ealert(1)%3C/script%3E%22%27";
  auto body = getOK("http://" + hostport + "/search?q=" + q);
  ASSERT_TRUE(body.ok()) << body.status();
  EXPECT_EQ(*body, "<p>results for &lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;</p>\n");
  if (rt::LookPath("chromium").ok()) {
    std::string dom;
    ASSERT_TRUE(rt::testutil::Chromium(dir / "profile", {"--dump-dom", "http://" + hostport + "/search?q=" + q}, &dom).ok());
    // The dump is the parsed page written out again: quotes in text come back bare, while the
    // angle brackets stay escaped because they are text and not an element.
    EXPECT_TRUE(absl::StrContains(dom, "<p>results for &lt;script&gt;alert(1)&lt;/script&gt;\"'</p>")) << dom;
    EXPECT_FALSE(absl::StrContains(dom, "<script>")) << dom;
  }
  cmd.Kill().IgnoreError();
  cmd.Wait().IgnoreError();
}

TEST(Builders, RunErrFoldsOutputIntoTheError) {
  rt::Command quiet({"false"});
  absl::Status st = runErr(quiet);
  EXPECT_EQ(st.message(), "exit status 1");
  rt::Command loud({"sh", "-c", "echo out; echo err >&2; exit 3"});
  // The output of both streams comes first, then a newline, then the exit status. As this output
  // already ends in a newline, an empty line shows between them. With no output, as for false
  // above, the status stands alone.
  EXPECT_EQ(runErr(loud).message(), "out\nerr\n\nexit status 3");
  rt::Command fine({"sh", "-c", "echo fine"});
  EXPECT_TRUE(runErr(fine).ok());
}

TEST(Builders, HealthChecksReadTheSitesAnswers) {
  webhearthBuilder web;
  talksBuilder talks;
  // The three peers cover the outcomes: a 200 page with the indexing message, which both builders
  // reject; one with the talks message, which both accept; and a 503, which both report by its
  // status line.
  Answerer indexing(200, std::string("<p>") + kIndexingMsg + "</p>");
  Answerer ready(200, std::string("<title>") + kTalksMsg + "</title> results");
  Answerer down(503, "no");
  EXPECT_EQ(web.HealthCheck(indexing.addr()).message(), "still indexing");
  EXPECT_TRUE(web.HealthCheck(ready.addr()).ok());
  EXPECT_EQ(web.HealthCheck(down.addr()).message(), "503 Service Unavailable");
  EXPECT_TRUE(talks.HealthCheck(ready.addr()).ok());
  EXPECT_EQ(talks.HealthCheck(indexing.addr()).message(), "couldn't match string");
  EXPECT_EQ(talks.HealthCheck(down.addr()).message(), "503 Service Unavailable");
  auto body = getOK("http://" + ready.addr() + "/");
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(absl::StrContains(*body, "results"));
  // Nothing listening: the transport's error.
  EXPECT_FALSE(getOK("http://" + rt::testutil::FreeLoopbackAddr() + "/").ok());
}

TEST(Builders, LoggerWriterLogsEachChunkAsOneEntry) {
  std::vector<std::string> lines;
  rt::log::Logger logger("sig: ", rt::log::kNoFlags, [&](std::string_view l) { lines.emplace_back(l); });
  // One Write is one entry even with newlines inside, and a newline is added only where the chunk
  // lacks one. kNoFlags leaves just the prefix, so the lines can be compared whole.
  toLoggerWriter w(logger);
  EXPECT_TRUE(w.Write("two\nlines\n").ok());
  EXPECT_TRUE(w.Write("no newline").ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"sig: two\nlines\n", "sig: no newline\n"}));
}

// A repository served over smart HTTP by the stand-in, with a work tree to
// commit in.
struct ServedRepo {
  // Declared first and so destroyed last: the server over bare is gone before the directory is.
  rt::testutil::TempDir tmp;
  std::unique_ptr<gerrit::gerrittest::Server> srv;
  std::string work, bare, url;
  explicit ServedRepo(const std::string& project = "tools") {
    work = tmp / "work";
    bare = tmp / (project + ".git");
    Git(tmp.path(), {"init", "-q", "-b", "master", "work"});
    CommitFile(work, "a", "one\n");
    Git(tmp.path(), {"clone", "-q", "--bare", "work", bare});
    Git(work, {"remote", "add", "origin", bare});
    auto s = gerrit::gerrittest::Server::Start({.record_requests = false});
    EXPECT_TRUE(s.ok());
    srv = std::move(*s);
    srv->SetGitRepo(project, bare);
    url = srv->URL() + "/" + project;
  }
  std::string Push(const std::string& file, const std::string& content) {
    std::string rev = CommitFile(work, file, content);
    Git(work, {"push", "-q", "origin", "HEAD:master"});
    return rev;
  }
};

TEST(Checkout, ClonesShallowThenFollowsHeadsAndCleans) {
  ServedRepo repo;
  const std::string first = Git(repo.work, {"rev-parse", "HEAD"});
  // Neither co nor co/deep exists yet, so checkout has to cope with missing parents too.
  const std::string path = repo.tmp / "co/deep/tree";
  ASSERT_TRUE(checkout(repo.url, first, path).ok());
  EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), first);
  EXPECT_EQ(Git(path, {"rev-parse", "--is-shallow-repository"}), "true");

  // Build products and edits of an earlier run go; a new head is fetched.
  ASSERT_TRUE(rt::WriteFile(path + "/built.o", "x", 0644).ok());
  ASSERT_TRUE(rt::WriteFile(path + "/a", "edited\n", 0644).ok());
  const std::string second = repo.Push("b", "two\n");
  ASSERT_TRUE(checkout(repo.url, second, path).ok());
  EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), second);
  EXPECT_FALSE(rt::ReadFile(path + "/built.o").ok());
  EXPECT_EQ(*rt::ReadFile(path + "/a"), "one\n");

  // Errors name their step.
  auto st = checkout(repo.url, "0123456789012345678901234567890123456789", path);
  // The id has the right form, 40 hex digits, but names no commit here, so it passes the id check
  // and fails when fetched.
  EXPECT_TRUE(absl::StartsWith(st.message(), "fetch: ")) << st;
  // Nothing is at other yet, so checkout starts with a clone, and the server was given no such
  // project.
  st = checkout(repo.srv->URL() + "/nosuch", second, repo.tmp / "other");
  EXPECT_TRUE(absl::StartsWith(st.message(), "clone: ")) << st;
  // A head from the listing never reaches git as an option.
  for (const std::string& bad : std::vector<std::string>{"--upload-pack=touch " + repo.tmp / "ran", "", "HEAD"}) {
    st = checkout(repo.url, bad, path);
    EXPECT_TRUE(absl::StartsWith(st.message(), "bad commit id ")) << st;
  }
  EXPECT_FALSE(std::filesystem::exists(repo.tmp / "ran"));
  EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), second);
}

TEST(Checkout, PinnedRevisionBelowTheTipIsFetchedIntoAShallowClone) {
  ServedRepo repo;
  const std::string pinned = repo.Push("b", "pinned\n");
  // With a later commit on master, a shallow clone of the tip alone does not contain pinned, so
  // checkout has to fetch it by its id.
  repo.Push("c", "later\n");
  const std::string path = repo.tmp / "co";
  ASSERT_TRUE(checkout(repo.url, pinned, path).ok());
  EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), pinned);
  EXPECT_EQ(*rt::ReadFile(path + "/b"), "pinned\n");
  EXPECT_FALSE(rt::ReadFile(path + "/c").ok());
  // And again on the kept checkout.
  ASSERT_TRUE(checkout(repo.url, pinned, path).ok());
  EXPECT_EQ(Git(path, {"rev-parse", "HEAD"}), pinned);
}

TEST(Listing, HeadsFromTheGitHostsListing) {
  auto srv = gerrit::gerrittest::Server::Start({.record_requests = false});
  ASSERT_TRUE(srv.ok());
  settings::ScopedOverride host("tip.git_host", (*srv)->URL());
  const std::string a = std::string(40, 'a'), b = std::string(40, 'b');
  struct Case {
    int status;
    std::string body;
    // nullopt means that the listing failed; an empty Heads means that it was read and named no
    // usable repo.
    std::optional<Heads> want;
  };
  // Two repos come out of this: zu, and website although its key is written Branches. A repo
  // without a master branch, or without branches at all, is left out and is no error.
  const std::string good = std::string(kGuardLine) + R"({"zu":{"branches":{"master":")" + a +
                           R"(","dev":"x"}},"website":{"Branches":{"master":")" + b +
                           R"("}},"nomaster":{"branches":{"dev":"y"}},"bare":{}})";
  for (const Case& c : std::vector<Case>{
           {200, good, Heads{{"zu", a}, {"website", b}}},
           {500, good, std::nullopt},
           {200, R"({"zu":{"branches":{"master":"x"}}})", std::nullopt},  // the guard line is skipped: one line only
           {200, std::string(kGuardLine) + "not json", std::nullopt},
           {200, std::string(kGuardLine) + R"({"zu":{"branches":{"master":7}}})", std::nullopt},
           {200, std::string(kGuardLine) + "{}", Heads{}},
       }) {
    (*srv)->SetAnswer("GET", "/", c.status, c.body);
    EXPECT_EQ(gerritMetaMap(), c.want) << c.status << " " << c.body;
  }
  settings::ScopedOverride none("tip.git_host", "http://" + rt::testutil::FreeLoopbackAddr());
  EXPECT_EQ(gerritMetaMap(), std::nullopt);
}

// Starts the fixture site server on the side's address over a directory
// whose index names the signature; fails when the heads hold "broken".
class FixtureBuilder : public Builder {
 public:
  absl::Status HealthCheck(const std::string& hostport) const override {
    checks++;
    if (never_ready) return rt::Errorf("not yet");
    return getOK("http://" + hostport + "/").status();
  }
  absl::StatusOr<std::shared_ptr<SiteProcess>> Init(const rt::log::Logger&, const std::string& dir,
                                                    const std::string& hostport, const Heads& heads) const override {
    // Counts attempts, failed ones included, which lets a test see that a failed build is not
    // repeated.
    inits++;
    if (heads.count("broken")) return rt::Errorf("broken build");
    RT_RETURN_IF_ERROR(rt::WriteFile(dir + "/index.html", "site " + Signature(heads) + "\n", 0644));
    auto p = std::make_shared<SiteProcess>();
    auto out = std::make_unique<rt::testutil::OutputRecorder>();
    // said stays valid after the move below, since moving the unique_ptr does not move the
    // recorder. The SiteProcess owns the recorder because the server's output goes to it for as
    // long as the server runs.
    const rt::testutil::OutputRecorder& said = *out;
    p->output = std::move(out);
    p->cmd = std::make_unique<rt::Command>(std::vector<std::string>{SiteBin(), "-http=" + hostport, "-root=" + dir});
    p->cmd->stdout_writer = p->output.get();
    p->cmd->stderr_writer = p->output.get();
    RT_RETURN_IF_ERROR(p->cmd->Start());
    // Returns once the server listens, so that tests on a fake clock see
    // it healthy at the first check.
    if (!said.WaitForText("fixture site serving on ", absl::Seconds(30))) {
      // The server is killed and waited for here, as on this path p is not handed to the caller.
      p->cmd->Kill().IgnoreError();
      p->cmd->Wait().IgnoreError();
      return rt::Errorf("site server did not start: %s", said.Text());
    }
    return p;
  }
  // Every head goes in, unlike in the real builders: broken at 1 and zu at 2 give
  // "broken=1;zu=2;".
  std::string Signature(const Heads& heads) const override {
    std::string s;
    for (const auto& [k, v] : heads) absl::StrAppend(&s, k, "=", v, ";");
    return s;
  }
  // These are mutable because the Builder methods are const, and atomic because poll may run on
  // another thread than the test.
  mutable std::atomic<int> inits{0}, checks{0};
  std::atomic<bool> never_ready{false};
};

struct Answer {
  int status = 0;
  std::string body;
  rt::http::Header header;
};

Answer Get(const rt::http::Handler& h, const std::string& target, const std::string& host = "tip.test",
           bool tls = false, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  const std::string addr = (*l)->Addr();
  // The handler runs behind a real server for one request. The tls flag is set by hand, so a
  // handler can see a secure request without any certificate.
  rt::http::Server srv([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    r.tls = tls;
    h(w, r);
  });
  std::shared_ptr<rt::net::Listener> sl(std::move(*l));
  std::thread t([&] { (void)srv.ServeShared(sl); });
  // No redirect is followed, so that tests see the 302 and its Location. If the request itself
  // fails, the answer's status stays 0.
  rt::http::Client c({.max_redirects = 0});
  rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", "http://" + addr + target);
  // The connection goes to addr while the Host header names host, which is what the beta and https
  // redirects depend on.
  req.host = host;
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  Answer a;
  auto resp = c.Do(std::move(req));
  if (resp.ok()) {
    a.status = (*resp)->status_code;
    a.header = (*resp)->header;
    a.body = (*resp)->ReadBody().value_or("");
  }
  srv.Close();
  t.join();
  return a;
}

bool Listening(const std::string& addr) { return rt::net::Dial(rt::Background(), "tcp", addr).ok(); }

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = gerrit::gerrittest::Server::Start({.record_requests = false});
    ASSERT_TRUE(s.ok());
    srv_ = std::move(*s);
    const int port = rt::testutil::FreeLoopbackPorts(2);
    sideA_ = absl::StrCat("127.0.0.1:", port);
    sideB_ = absl::StrCat("127.0.0.1:", port + 1);
    over_ = std::make_unique<settings::ScopedOverride>(settings::ScopedOverride::Values{
        {"tip.git_host", srv_->URL()}, {"tip.side_a_addr", sideA_}, {"tip.side_b_addr", sideB_},
        {"tip.beta_host", "beta.test"}, {"tip.tip_host", "tip.test"}});
    MakeProxy(nullptr);
  }
  // A proxy timed on clock (null: the real one, on which site servers come up).
  void MakeProxy(rt::Clock* clock) {
    // The old proxy goes before the new one is made, as both use the same side addresses and
    // directory.
    proxy_.reset();
    auto b = std::make_unique<FixtureBuilder>();
    // The proxy owns the builder, so this pointer is good only until the next MakeProxy or
    // TearDown.
    builder_ = b.get();
    proxy_ = std::make_unique<Proxy>(std::move(b), ProxyOptions{.clock = clock, .tmpdir = tmp_.path()});
    // Looks proxy_ up at each request, so it follows MakeProxy. A mux from newServeMux is made for
    // one proxy and has to be made again.
    handler_ = [this](rt::http::ResponseWriter& w, rt::http::Request& r) { proxy_->ServeHTTP(w, r); };
  }
  void TearDown() override { proxy_.reset(); }
  void SetHeads(const std::map<std::string, std::string>& heads) {
    std::string body = std::string(kGuardLine) + "{";
    for (const auto& [k, v] : heads) {
      // Only before the first entry does the text end in an opening brace; later entries get their
      // comma here. Names and heads are not escaped, so they must be plain text.
      if (body.back() != '{') body += ",";
      absl::StrAppend(&body, "\"", k, "\":{\"branches\":{\"master\":\"", v, "\"}}");
    }
    srv_->SetAnswer("GET", "/", 200, body + "}");
  }
  std::string Status() {
    std::string s = Get(handler_, "/_tipstatus").body;
    // Cuts off the uptime, which on the real clock varies from run to run.
    return s.substr(0, s.find("uptime="));
  }

  rt::testutil::TempDir tmp_;
  rt::FakeClock clock_;
  std::unique_ptr<gerrit::gerrittest::Server> srv_;
  std::string sideA_, sideB_;
  std::unique_ptr<settings::ScopedOverride> over_;
  FixtureBuilder* builder_ = nullptr;
  std::unique_ptr<Proxy> proxy_;
  rt::http::Handler handler_;
};

TEST_F(ProxyTest, BuildsOnTheIdleSideSwitchesAndKillsTheOld) {
  MakeProxy(&clock_);
  Answer starting = Get(handler_, "/");
  EXPECT_EQ(starting.status, 500);
  EXPECT_EQ(starting.body, "starting up");
  // 3.9 seconds show as uptime=3: the value is cut, not rounded. The side reads a before any
  // build, so the first build goes to b.
  clock_.Advance(absl::Milliseconds(3900));
  EXPECT_EQ(Get(handler_, "/_tipstatus").body, "side=a\ncurrent=\nerror=<nil>\nuptime=3\n");
  rt::http::Handler mux = newServeMux(*proxy_, false);
  Answer notReady = Get(mux, "/_hd/health");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "Not ready");
  MakeProxy(nullptr);
  mux = newServeMux(*proxy_, false);

  // A listing that fails changes nothing.
  srv_->SetAnswer("GET", "/", 503, "down");
  proxy_->poll();
  EXPECT_EQ(builder_->inits, 0);

  SetHeads({{"zu", "1"}});
  proxy_->poll();
  EXPECT_EQ(Status(), "side=b\ncurrent=zu=1;\nerror=<nil>\n");
  Answer site = Get(handler_, "/?x=1");
  EXPECT_EQ(site.status, 200);
  EXPECT_EQ(site.body, "site zu=1;\n");
  EXPECT_TRUE(Listening(sideB_));
  Answer health = Get(mux, "/_hd/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");

  // The same heads again: no build.
  proxy_->poll();
  EXPECT_EQ(builder_->inits, 1);

  SetHeads({{"zu", "2"}});
  proxy_->poll();
  // Builds alternate between the sides: zu=1 is live on b, so zu=2 is built on a and takes over
  // from there.
  EXPECT_EQ(Status(), "side=a\ncurrent=zu=2;\nerror=<nil>\n");
  EXPECT_EQ(Get(handler_, "/").body, "site zu=2;\n");
  // The old side's server was killed: its port closes.
  ASSERT_TRUE(proxy_->awaitSitesAtMost(1));
  EXPECT_FALSE(Listening(sideB_));

  // A request for the beta host goes to the tip host over https.
  Answer beta = Get(handler_, "/doc/x?q=1", "beta.test");
  EXPECT_EQ(beta.status, 302);
  EXPECT_EQ(beta.header.Get("Location"), "https://tip.test/doc/x?q=1");
}

TEST_F(ProxyTest, FailedBuildsShowWhileTheLiveSideServesOn) {
  // A failed first build: every proxied path shows the error.
  SetHeads({{"broken", "1"}});
  proxy_->poll();
  // current names the heads last tried, not those being served, so it changes even though the
  // build failed; side stays a because nothing went live.
  EXPECT_EQ(Status(), "side=a\ncurrent=broken=1;\nerror=builder.Init: broken build\n");
  Answer failed = Get(handler_, "/");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "builder.Init: broken build");
  // Recorded before the build: not tried again for the same heads.
  proxy_->poll();
  EXPECT_EQ(builder_->inits, 1);

  SetHeads({{"zu", "1"}});
  proxy_->poll();
  EXPECT_EQ(Status(), "side=b\ncurrent=zu=1;\nerror=<nil>\n");

  SetHeads({{"zu", "2"}, {"broken", "1"}});
  proxy_->poll();
  EXPECT_EQ(Status(), "side=b\ncurrent=broken=1;zu=2;\nerror=builder.Init: broken build\n");
  EXPECT_EQ(Get(handler_, "/").body, "site zu=1;\n");

  // A site never healthy is killed after 10 minutes on the clock, while
  // the live side serves on.
  MakeProxy(&clock_);
  SetHeads({{"zu", "1"}});
  proxy_->poll();
  // This holds without the clock being advanced, as Init returns only once its server listens, and
  // so the first check succeeds.
  ASSERT_EQ(Status(), "side=b\ncurrent=zu=1;\nerror=<nil>\n");
  builder_->never_ready = true;
  SetHeads({{"zu", "3"}});
  std::atomic<bool> done{false};
  const absl::Time before = clock_.Now();
  // poll blocks on the fake clock until the build is given up, so it needs a thread of its own
  // while this one moves the time.
  std::thread t([&] {
    proxy_->poll();
    done = true;
  });
  while (!done) {
    // Time moves only when something is waiting on the clock, one second at a step, so it cannot
    // run past the deadline and the 10 minutes below come out exactly. The 20 milliseconds are a
    // limit on each wait, after which done is looked at again.
    if (clock_.WaitForPending(1, absl::Milliseconds(20))) clock_.Advance(absl::Seconds(1));
  }
  t.join();
  EXPECT_EQ(clock_.Now() - before, absl::Minutes(10));
  EXPECT_EQ(Status(), "side=b\ncurrent=zu=3;\nerror=waitReady: timed out waiting for process at " + sideA_ +
                          ": not yet\n");
  EXPECT_EQ(Get(handler_, "/").body, "site zu=1;\n");
  ASSERT_TRUE(proxy_->awaitSitesAtMost(1));
  EXPECT_FALSE(Listening(sideA_));
  // One check for each second of the 10 minutes makes 600; the check of zu=1 comes on top.
  EXPECT_GE(builder_->checks, 600);
  // The builds of zu=1 and zu=3. The builder is new since MakeProxy, so the earlier ones do not
  // count.
  EXPECT_EQ(builder_->inits, 2);
}

TEST_F(ProxyTest, ALiveSiteServerThatDiesShowsAsTheError) {
  SetHeads({{"zu", "1"}});
  proxy_->poll();
  ASSERT_EQ(Status(), "side=b\ncurrent=zu=1;\nerror=<nil>\n");
  // This path makes the fixture server exit with status 3, which the error below repeats.
  Get(handler_, "/_fixture/exit");
  // The exit of the process is noticed apart from this request, so the test waits until no site is
  // left before it reads the status.
  ASSERT_TRUE(proxy_->awaitSitesAtMost(0));
  EXPECT_EQ(Status(), "side=b\ncurrent=zu=1;\nerror=process in " + tmp_.path() + "/tip/b exited: exit status 3\n");
  // The side is still b though nothing listens there any more, so the proxy answers 502, and
  // health turns to 503.
  EXPECT_EQ(Get(handler_, "/").status, 502);
  EXPECT_EQ(Get(newServeMux(*proxy_, false), "/_hd/health").status, 503);

  // The next build brings a live side and clears it; the killed old server
  // is not counted as a failure.
  SetHeads({{"zu", "2"}});
  proxy_->poll();
  SetHeads({{"zu", "3"}});
  // The second build matters: zu=2 on a replaces the dead side, and zu=3 on b then has a running
  // server to replace and kill.
  proxy_->poll();
  ASSERT_TRUE(proxy_->awaitSitesAtMost(1));  // zu=2's server, killed at the switch, is reaped
  EXPECT_EQ(Status(), "side=b\ncurrent=zu=3;\nerror=<nil>\n");
}

TEST(HTTPSOnly, RedirectsPlainRequestsAndMarksSecureOnes) {
  rt::http::Handler ok = [](rt::http::ResponseWriter& w, rt::http::Request&) { (void)w.Write("served"); };
  auto only = std::make_shared<httpsOnlyHandler>(ok);
  rt::http::Handler h = [only](rt::http::ResponseWriter& w, rt::http::Request& r) { only->ServeHTTP(w, r); };
  const std::string hsts = "max-age=31536000; includeSubDomains; preload";
  struct Case {
    bool tls;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string sts;
  };
  // A forwarding header outranks the connection's own tls flag: with tls set and X-Forwarded-Proto
  // at http the answer is a redirect. A value that is neither http nor https, such as ftp, is
  // served but gets no Strict-Transport-Security.
  for (const Case& c : std::vector<Case>{
           {false, {}, 302, ""},
           {true, {}, 200, hsts},
           {false, {{"X-Forwarded-Proto", "https"}}, 200, hsts},
           {false, {{"x-hostdeck-https", "on"}}, 200, hsts},
           {false, {{"X-Forwarded-Proto", "ftp"}}, 200, ""},
           {true, {{"X-Forwarded-Proto", "http"}}, 302, ""},
           {true, {{"X-Hostdeck-Https", "off"}}, 302, ""},
           {false, {{"X-Forwarded-Proto", "HTTPS"}}, 200, ""},  // values are matched exactly
       }) {
    Answer a = Get(h, "/p?q=1", "site.test", c.tls, c.headers);
    std::string what = c.headers.empty() ? "none" : c.headers[0].first + "=" + c.headers[0].second;
    EXPECT_EQ(a.status, c.status) << c.tls << " " << what;
    EXPECT_EQ(a.header.Get("Strict-Transport-Security"), c.sts) << what;
    if (c.status == 302) {
      EXPECT_EQ(a.header.Get("Location"), "https://site.test/p?q=1");
    }
  }
}

TEST(HTTPSOnly, HealthIsNeverRedirected) {
  // This proxy is not polled, so it has no live site: health is 503, while the status page behind
  // the https-only wrapper gets a redirect.
  Proxy p(std::make_unique<FixtureBuilder>());
  rt::http::Handler mux = newServeMux(p, true);
  Answer health = Get(mux, "/_hd/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "Not ready");
  EXPECT_EQ(Get(mux, "/_tipstatus").status, 302);
}

}  // namespace
}  // namespace tip
