// The tip program against real peers: the review-server stand-in's git
// side with fixture repositories "zu" (the fixture toolchain), "website",
// "tools" and "talks", real git, the fixture toolchain's make script and
// "zu install" of the fixture site server, and, when it is installed, the
// local ACME test authority for HTTPS; the coordinator's tip check reads
// the status page.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/coordinator/health.h"
#include "gerrit/standin/standin.h"
#include "cmd/tip/testing_git.h"
#include "gtest/gtest.h"
#include "platform/acme/testing_pebble.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_output.h"
#include "runtime/testing_tempdir.h"
#include "testdata/toolchain/fixture.h"

namespace {

using V = std::vector<std::string>;
using tip::testing::Git;

std::string Bin(const std::string& name) { return rt::testutil::BinaryDir() + "/bin/" + name; }


// The fixture repositories, served by one stand-in for the whole suite.
struct Repos {
  rt::testutil::TempDir tmp{"tip-prog-"};
  std::unique_ptr<gerrit::gerrittest::Server> srv;
  std::string toolsPinned;
  std::string bootstrap;  // a built fixture toolchain (the talks builder's ZUROOT_BOOTSTRAP)

  std::string Work(const std::string& p) { return tmp / ("work/" + p); }
  // Writes files into project's work tree, commits and pushes them to the
  // served repository; the new commit.
  std::string Commit(const std::string& project, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string w = Work(project);
    for (const auto& [f, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(w + "/" + f).parent_path());
      EXPECT_TRUE(rt::WriteFile(w + "/" + f, content, 0755).ok());
    }
    Git(w, {"add", "-A"});
    Git(w, {"commit", "-q", "-m", "change"});
    if (std::filesystem::exists(tmp / ("git/" + project))) Git(w, {"push", "-q", tmp / ("git/" + project), "HEAD:master"});
    return Git(w, {"rev-parse", "HEAD"});
  }
  void Serve(const std::string& project) {
    Git(tmp.path(), {"clone", "-q", "--bare", Work(project), tmp / ("git/" + project)});
    srv->SetGitRepo(project, tmp / ("git/" + project));
  }
  void Init(const std::string& project) { Git(tmp.path(), {"init", "-q", "-b", "master", Work(project)}); }

  absl::Status Start() {
    auto s = gerrit::gerrittest::Server::Start({.record_requests = false});
    if (!s.ok()) return s.status();
    srv = std::move(*s);
    std::filesystem::create_directories(tmp / "git");
    auto rev = toolchainfixture::MakeRepo(Work("zu"));
    if (!rev.ok()) return rev.status();
    Serve("zu");

    // The web-site server is the fixture site over the repository's content,
    // indexing for its first two seconds.
    Init("website");
    Commit("website", {{"zu.mod", "module zu.example/website\n"},
                       {"cmd/webhearth/fixture-program",
                        "#!/bin/sh\nexec \"$ZU_FIXTURE_SITE\" -root=@SRCDIR@/../../content -indexing=2s \"$@\"\n"},
                       {"content/index.html", "<h1>The website, first edition</h1>\n"}});
    Serve("website");

    // The present tool serves its working directory (the talks tree); the
    // tools head after the pinned revision is broken.
    Init("tools");
    toolsPinned = Commit("tools", {{"cmd/present/fixture-program", "#!/bin/sh\nexec \"$ZU_FIXTURE_SITE\" \"$@\"\n"}});
    Commit("tools", {{"cmd/present/fixture-program", "#!/bin/sh\necho broken present >&2\nexit 1\n"}});
    Serve("tools");

    Init("talks");
    Commit("talks", {{"index.html", "<title>Talks - The Zu Programming Language</title>\n"}});
    Serve("talks");

    bootstrap = tmp / "bootstrap";
    Git(tmp.path(), {"clone", "-q", Work("zu"), bootstrap});
    rt::Command make({bootstrap + "/src/make.bash"});
    std::string out;
    if (absl::Status st = make.CombinedOutput(&out); !st.ok()) return rt::Prefix("make.bash: " + out, st);
    return absl::OkStatus();
  }
};

Repos* repos = nullptr;

struct Answer {
  int status = 0;
  std::string body;
  rt::http::Header header;
};

Answer Get(const std::string& url) {
  rt::http::Client c({.timeout = absl::Seconds(20), .max_redirects = 0});
  Answer a;
  auto resp = c.Get(rt::Background(), url);
  if (!resp.ok()) return a;
  a.status = (*resp)->status_code;
  a.header = (*resp)->header;
  a.body = (*resp)->ReadBody().value_or("");
  return a;
}

bool Listening(const std::string& addr) { return rt::net::Dial(rt::Background(), "tcp", addr).ok(); }

// A running tip program on free loopback ports.
class Tip {
 public:
  // http: the plain listener's address; empty: a free one.
  Tip(const std::string& builder, const std::string& dir, V extraEnv = {}, V args = {}, std::string httpAddr = "") {
    const int port = rt::testutil::FreeLoopbackPorts(3);
    http = httpAddr.empty() ? absl::StrCat("127.0.0.1:", port) : httpAddr;
    sideA = absl::StrCat("127.0.0.1:", port + 1);
    sideB = absl::StrCat("127.0.0.1:", port + 2);
    Start(builder, dir, std::move(extraEnv), std::move(args));
  }
  void Start(const std::string& builder, const std::string& dir, V extraEnv, V args) {
    std::filesystem::create_directories(dir);
    V argv = {Bin("tip")};
    argv.insert(argv.end(), args.begin(), args.end());
    cmd = std::make_unique<rt::Command>(argv);
    V env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "TMPDIR=" + dir, "ZU_FIXTURE_SITE=" + Bin("tip-fixture-site"),
             "ZU_SETTING_TIP_GIT_HOST=" + repos->srv->URL(), "ZU_SETTING_TIP_HTTP_ADDR=" + http,
             "ZU_SETTING_TIP_SIDE_A_ADDR=" + sideA, "ZU_SETTING_TIP_SIDE_B_ADDR=" + sideB,
             "ZU_SETTING_TIP_POLL_INTERVAL=200ms", "ZU_SETTING_TIP_TOOLS_REV=" + repos->toolsPinned,
             "ZUROOT_BOOTSTRAP=" + repos->bootstrap};
    if (!builder.empty()) env.push_back("TIP_BUILDER=" + builder);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    cmd->env = env;
    cmd->dir = dir;
    cmd->stderr_writer = &err;
    cmd->stdout_writer = &err;
    cmd->new_process_group = true;
    run = err.Size();
    ASSERT_TRUE(cmd->Start().ok());
    // The program logs each listener once it is bound.
    ASSERT_TRUE(err.WaitForText("Serving HTTP on ", absl::Seconds(30), run)) << err.Text();
  }
  ~Tip() { Stop(); }
  void Stop() {
    if (!cmd) return;
    cmd->Kill().IgnoreError();
    cmd->Wait().IgnoreError();
    cmd.reset();
  }
  std::string Status() { return Get("http://" + http + "/_tipstatus").body; }
  // Waits (up to a minute) for the status page to contain want. The proxy
  // logs every change of its side or error while the page waits for it, so
  // the page is read again after each new line of the program's output.
  bool WaitStatus(const std::string& want) {
    const absl::Time end = absl::Now() + absl::Minutes(1);
    for (;;) {
      const size_t seen = err.Size();
      if (absl::StrContains(Status(), want)) return true;
      if (!err.WaitForText("\n", end - absl::Now(), seen)) return absl::StrContains(Status(), want);
    }
  }

  std::string http, sideA, sideB;
  rt::testutil::OutputRecorder err;  // of every run
  size_t run = 0;                    // where the latest run's output begins
  std::unique_ptr<rt::Command> cmd;
};

class TipProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repos = new Repos;
    absl::Status st = repos->Start();
    if (!st.ok()) {
      delete repos;
      repos = nullptr;
      FAIL() << st;
    }
  }
  static void TearDownTestSuite() {
    delete repos;
    repos = nullptr;
  }
  void SetUp() override { ASSERT_NE(repos, nullptr); }
  rt::testutil::TempDir tmp_{"tip-run-"};
};

TEST_F(TipProgram, UnknownBuilderEndsAtOnce) {
  for (const std::string which : {"", "webhearth2"}) {
    rt::Command c({Bin("tip")});
    c.env = V{"PATH=/usr/bin:/bin", "TIP_BUILDER=" + which};
    if (which.empty()) c.env = V{"PATH=/usr/bin:/bin"};
    rt::StringWriter err;
    c.stderr_writer = &err;
    auto ps = c.Run();
    ASSERT_TRUE(ps.ok());
    EXPECT_EQ(ps->exit_code, 1);
    EXPECT_TRUE(absl::StrContains(err.str(), "Unknown TIP_BUILDER value: \"" + which + "\"\n")) << err.str();
  }
}

TEST_F(TipProgram, WebsiteBuildsSwitchesSidesAndShowsABrokenBuild) {
  const std::string zu = Git(repos->Work("zu"), {"rev-parse", "HEAD"});
  const std::string web = Git(repos->Work("website"), {"rev-parse", "HEAD"});
  Tip t("webhearth", tmp_ / "web");
  const std::string first = t.Status();
  EXPECT_TRUE(absl::StartsWith(first, "side=a\ncurrent=")) << first;
  EXPECT_TRUE(absl::StrContains(first, "\nerror=<nil>\nuptime=")) << first;

  // The first build comes up on side b once its index is ready.
  ASSERT_TRUE(t.WaitStatus("side=b\n")) << t.Status() << t.err.Text();
  EXPECT_TRUE(absl::StartsWith(t.Status(), "side=b\ncurrent=zu=" + zu.substr(0, 8) + "/website=" + web.substr(0, 8) +
                                               "\nerror=<nil>\n"))
      << t.Status();
  EXPECT_EQ(Get("http://" + t.http + "/").body, "<h1>The website, first edition</h1>\n");
  EXPECT_FALSE(absl::StrContains(Get("http://" + t.http + "/search?q=FALLTHROUGH").body, "Indexing"));
  Answer health = Get("http://" + t.http + "/_hd/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");

  // The coordinator's tip check, pointed at this tip, finds it healthy.
  rt::http::Client client;
  EXPECT_EQ(coordinator::fetchTipError(rt::Background(), "http://" + t.http + "/_tipstatus", client), "");

  // A website commit builds on side a, switches, and side b's server goes.
  repos->Commit("website", {{"content/index.html", "<h1>The website, second edition</h1>\n"}});
  ASSERT_TRUE(t.WaitStatus("side=a\n")) << t.Status() << t.err.Text();
  EXPECT_EQ(Get("http://" + t.http + "/").body, "<h1>The website, second edition</h1>\n");
  // The killed server is reaped, and its port closed, before this line.
  ASSERT_TRUE(t.err.WaitForText("/tip/b exited: signal: killed", absl::Seconds(30))) << t.err.Text();
  EXPECT_FALSE(Listening(t.sideB));

  // A toolchain commit that breaks make.bash shows while side a serves on.
  repos->Commit("zu", {{"fixture/make", "print about to fail\nfail\n"}});
  ASSERT_TRUE(t.WaitStatus("error=builder.Init: running make.bash: exit status 1\n")) << t.Status() << t.err.Text();
  EXPECT_TRUE(absl::StartsWith(t.Status(), "side=a\n"));
  EXPECT_EQ(Get("http://" + t.http + "/").body, "<h1>The website, second edition</h1>\n");
  EXPECT_TRUE(absl::StrContains(t.err.Text(), "about to fail")) << t.err.Text();
  EXPECT_EQ(coordinator::fetchTipError(rt::Background(), "http://" + t.http + "/_tipstatus", client),
            "_tipstatus page reports error: builder.Init: running make.bash: exit status 1");
  repos->Commit("zu", {{"fixture/make", ""}});
}

TEST_F(TipProgram, TalksServedFromThePinnedToolsRevision) {
  Tip t("talks", tmp_ / "talks");
  ASSERT_TRUE(t.WaitStatus("side=b\n")) << t.Status() << t.err.Text();
  const std::string talks = Git(repos->Work("talks"), {"rev-parse", "HEAD"});
  EXPECT_TRUE(absl::StartsWith(t.Status(), "side=b\ncurrent=" + talks + "\nerror=<nil>\n")) << t.Status();
  EXPECT_TRUE(absl::StrContains(Get("http://" + t.http + "/").body, "Talks - The Zu Programming Language"));
  EXPECT_EQ(Git(tmp_ / "talks/tip/b/zupath/src/zu.example/x/tools", {"rev-parse", "HEAD"}), repos->toolsPinned);
}

TEST_F(TipProgram, HTTPSWithCertificatesFromTheAuthorityCachedInTheStore) {
  if (absl::Status st = platform::acme::testing::PebbleAvailable(); !st.ok()) GTEST_SKIP() << st;
  const int port = rt::testutil::FreeLoopbackPorts(4);
  const std::string plain = absl::StrCat("127.0.0.1:", port), secure = absl::StrCat("127.0.0.1:", port + 1);
  std::filesystem::create_directories(tmp_ / "pebble");
  auto ca = platform::acme::testing::Pebble::Start({.http_port = port, .tls_port = port + 1}, tmp_ / "pebble");
  ASSERT_TRUE(ca.ok()) << ca.status();
  ASSERT_TRUE(rt::WriteFile(tmp_ / "pebble-ca.pem", (*ca)->ServerCertPEM()).ok());
  auto root = (*ca)->IssuerRootPEM();
  ASSERT_TRUE(root.ok()) << root.status();
  V env = {"ZU_SETTING_TIP_HTTPS_ADDR=" + secure, "ZU_SETTING_OBJSTORE_DIR=" + tmp_ / "objstore",
           "ZU_SETTING_ACME_DIRECTORY_URL=" + (*ca)->DirectoryURL(),
           "ZU_SETTING_ACME_CA_ROOTS_FILE=" + tmp_ / "pebble-ca.pem"};
  V args = {"-autocert=tip.test", "-autocert-bucket=tip-certs"};

  auto fetch = [&](const Tip& t, const std::string& path) {
    // The HTTPS listener starts after the plain one.
    if (!t.err.WaitForText("Serving HTTPS on ", absl::Seconds(30), t.run)) return std::string("no HTTPS listener");
    rt::tls::Config tc;
    tc.root_cas_pem = *root;
    tc.server_name = "tip.test";
    auto conn = rt::tls::Dial(rt::Background(), "tcp", secure, tc);
    if (!conn.ok()) return "dial: " + std::string(conn.status().message());
    (void)(*conn)->Write("GET " + path + " HTTP/1.1\r\nHost: tip.test\r\nConnection: close\r\n\r\n");
    return rt::ReadAll(**conn).value_or("");
  };

  // The program's plain listener is where the authority validates http-01.
  Tip t("talks", tmp_ / "https", env, args, plain);
  std::string answer = fetch(t, "/_tipstatus");
  EXPECT_TRUE(absl::StartsWith(answer, "HTTP/1.1 200")) << answer << t.err.Text();
  EXPECT_TRUE(absl::StrContains(answer, "Strict-Transport-Security: max-age=31536000; includeSubDomains; preload\r\n"))
      << answer;
  const int orders = (*ca)->OrdersPlaced();
  EXPECT_GE(orders, 1);

  // Plain HTTP: redirected, but for the health route.
  rt::http::Client c({.max_redirects = 0});
  rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", "http://" + plain + "/_tipstatus?x=1");
  req.host = "tip.test";
  auto resp = c.Do(std::move(req));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->status_code, 302);
  EXPECT_EQ((*resp)->header.Get("Location"), "https://tip.test/_tipstatus?x=1");
  Answer health = Get("http://" + plain + "/_hd/health");
  EXPECT_TRUE(health.status == 200 || health.status == 503) << health.status;

  // A restart takes the certificate from the store: no new order.
  t.Stop();
  t.Start("talks", tmp_ / "https", env, args);
  answer = fetch(t, "/_tipstatus");
  EXPECT_TRUE(absl::StartsWith(answer, "HTTP/1.1 200")) << answer << t.err.Text();
  EXPECT_EQ((*ca)->OrdersPlaced(), orders);
}

}  // namespace
