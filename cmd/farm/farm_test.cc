// The farm end to end, as scripts/main runs it, on a temporary state
// directory and free ports: the fixture's commits are built by the reverse
// agents, a pushed commit with a failing test is built, rerunner clears its
// cell so that it builds again, tracepull fetches its log, and SIGTERM
// stops the farm with no process left.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_output.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

const char* const kReverseBuilders[] = {"linux-arm64-packet", "linux-s390x-ibm"};

std::string Dir(const char* env) {
  const char* d = std::getenv(env);
  return d ? d : ".";
}

// The first of ten free loopback ports in a row.
int FreePorts() {
  for (int base = 21000 + (getpid() % 400) * 10; base < 60000; base += 10) {
    bool free = true;
    for (int p = base; p < base + 10 && free; p++) {
      auto l = rt::net::Listen("tcp", absl::StrCat("127.0.0.1:", p));
      free = l.ok();
      if (l.ok()) (*l)->Close().IgnoreError();
    }
    if (free) return base;
  }
  return 0;
}

// Polls cond every 200 ms (on the runtime's clock) until it holds or limit
// passes.
bool Eventually(const std::function<bool()>& cond, absl::Duration limit) {
  const absl::Time end = absl::Now() + limit;
  for (;;) {
    if (cond()) return true;
    if (absl::Now() > end) return false;
    if (!rt::SleepFor(rt::Background(), absl::Milliseconds(200)).ok()) return false;
  }
}

std::string RunTool(std::vector<std::string> argv, const std::string& dir = "", bool* ok = nullptr) {
  rt::Command c(std::move(argv));
  c.dir = dir;
  std::string out;
  absl::Status s = c.CombinedOutput(&out);
  if (ok != nullptr) *ok = s.ok();
  else EXPECT_TRUE(s.ok()) << c.argv[0] << ": " << s << "\n" << out;
  return out;
}

class Farm {
 public:
  Farm(const std::string& state, int base) : base_(base), state_(state) {
    std::vector<std::string> env;
    for (const auto& e : rt::Environ()) {
      if (!absl::StartsWith(e, "ZU_SETTING") && !absl::StartsWith(e, "HOME=")) env.push_back(e);
    }
    // One local VM at a time beside the two agents.
    env.push_back(settings::EnvName("farm.vm_cpus") + "=4");
    // The user's home, which the farm's programs must leave alone.
    env.push_back("HOME=" + state + "-home");
    std::filesystem::create_directories(state + "-home");
    cmd_ = std::make_unique<rt::Command>(std::vector<std::string>{
        Dir("ZU_BINARY_DIR") + "/bin/farm", "-state=" + state, absl::StrCat("-port=", base),
        "-src=" + Dir("ZU_SOURCE_DIR")});
    cmd_->env = env;
    cmd_->stdout_writer = &out_;
    cmd_->stderr_writer = &out_;
    started_ = cmd_->Start().ok();
  }
  ~Farm() {
    if (started_ && !waited_) {
      cmd_->Signal(SIGTERM).IgnoreError();
      cmd_->Wait().IgnoreError();
    }
  }
  bool WaitUp() { return started_ && out_.WaitForText("The farm is up", absl::Minutes(2)); }
  // SIGTERM; how the farm ended.
  std::string Stop() {
    waited_ = true;
    cmd_->Signal(SIGTERM).IgnoreError();
    auto st = cmd_->Wait();
    return st.ok() ? st->String() : std::string(st.status().message());
  }
  std::string Output() const { return out_.Text(); }
  // How the farm ended by itself.
  std::string Wait() {
    waited_ = true;
    auto st = cmd_->Wait();
    return st.ok() ? st->String() : std::string(st.status().message());
  }

  std::string Review() const { return absl::StrCat("http://127.0.0.1:", base_); }
  std::string Dashboard() const { return absl::StrCat("http://127.0.0.1:", base_ + 3); }
  int Port(int i) const { return base_ + i; }

  // The grid's cell of (repo, revision, builder): "ok", a failure's log
  // URL, "" when empty; nullopt while the grid does not show it.
  std::optional<std::string> Cell(const std::string& repo, const std::string& rev, const std::string& builder) {
    rt::http::Client c;
    auto r = c.Get(rt::Background(), Dashboard() + "/?mode=json");
    if (!r.ok() || (*r)->status_code != 200) return std::nullopt;
    auto body = (*r)->ReadBody();
    if (!body.ok()) return std::nullopt;
    auto v = rt::json::Parse(*body);
    if (!v.ok()) return std::nullopt;
    const rt::json::Value* builders = v->find("builders");
    const rt::json::Value* revs = v->find("revisions");
    if (builders == nullptr || revs == nullptr) return std::nullopt;
    size_t col = builders->size();
    for (size_t i = 0; i < builders->size(); i++) {
      if ((*builders)[i].str() == builder) col = i;
    }
    for (const auto& row : *revs) {
      const rt::json::Value* results = row.find("results");
      if (row.find("revision") == nullptr || row.find("revision")->str() != rev || results == nullptr) continue;
      if (row.find("repo") == nullptr || row.find("repo")->str() != repo) continue;
      if (col >= results->size()) return std::nullopt;
      return (*results)[col].str();
    }
    return std::nullopt;
  }
  // The row of rev on the coordinator's "/dashboard", "" when it has none.
  std::string CoordinatorDashboardRow(const std::string& rev) {
    rt::http::ClientOptions o;
    o.tls.root_cas_pem = rt::ReadFile(state_ + "/tls/cert.pem").value_or("");
    rt::http::Client c(o);
    auto r = c.Get(rt::Background(), absl::StrCat("https://localhost:", base_ + 4, "/dashboard"));
    if (!r.ok() || (*r)->status_code != 200) return "";
    std::string page = (*r)->ReadBody().value_or("");
    size_t at = page.find("title=\"" + rev + "\"");
    return at == std::string::npos ? "" : page.substr(at, page.find("</tr>", at) - at);
  }
  // The revisions of the repository's grid rows.
  std::vector<std::string> Revisions(const std::string& repo) {
    rt::http::Client c;
    std::vector<std::string> out;
    auto r = c.Get(rt::Background(), Dashboard() + "/?mode=json");
    if (!r.ok()) return out;
    auto v = rt::json::Parse((*r)->ReadBody().value_or(""));
    if (!v.ok() || v->find("revisions") == nullptr) return out;
    for (const auto& row : *v->find("revisions")) {
      if (row.find("repo") && row.find("repo")->str() == repo) out.push_back(row.find("revision")->str());
    }
    return out;
  }

 private:
  int base_;
  std::string state_;
  rt::testutil::OutputRecorder out_;
  std::unique_ptr<rt::Command> cmd_;
  bool started_ = false, waited_ = false;
};

// Processes that belong to the farm of state: run in it, or given it in
// their environment.
std::vector<std::string> ProcessesOf(const std::string& state) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string p = e.path().string();
    if (p.find_first_not_of("0123456789", 6) != std::string::npos) continue;
    std::error_code ec2;
    std::string cwd = std::filesystem::read_symlink(p + "/cwd", ec2).string();
    std::string environ = rt::ReadFile(p + "/environ").value_or("");
    if (absl::StartsWith(cwd, state) || absl::StrContains(environ, state + "/")) {
      out.push_back(p + " " + rt::ReadFile(p + "/cmdline").value_or(""));
    }
  }
  return out;
}

TEST(Farm, BuildsCommitsAndPushesRerunsAFailureAndStopsClean) {
  rt::testutil::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  const int base = FreePorts();
  ASSERT_NE(base, 0);
  Farm farm(state, base);
  ASSERT_TRUE(farm.WaitUp()) << farm.Output();

  // The fixture's commits on master, built by both reverse agents.
  std::vector<std::string> fixture;
  ASSERT_TRUE(Eventually([&] { return (fixture = farm.Revisions("zu")).size() >= 2; }, absl::Minutes(1)));
  for (const auto& rev : fixture) {
    for (const char* b : kReverseBuilders) {
      EXPECT_TRUE(Eventually([&] { return farm.Cell("zu", rev, b) == "ok"; }, absl::Minutes(2)))
          << rev << " " << b << ": " << farm.Cell("zu", rev, b).value_or("(no cell)");
    }
  }

  // The coordinator's own dashboard shows the same results.
  for (const char* b : kReverseBuilders) {
    EXPECT_TRUE(absl::StrContains(farm.CoordinatorDashboardRow(fixture[0]), absl::StrCat("title=\"", b, "\">ok</td>")))
        << b << ": " << farm.CoordinatorDashboardRow(fixture[0]);
  }

  // A pushed commit whose new test fails.
  const std::string work = tmp.path() + "/work";
  RunTool({"git", "clone", "-q", farm.Review() + "/zu", work});
  std::string tests = rt::ReadFile(work + "/fixture/tests").value_or("");
  ASSERT_TRUE(rt::WriteFile(work + "/fixture/tests", tests + "farmfail 0 fail\n").ok());
  RunTool({"git", "-c", "user.name=t", "-c", "user.email=t@t.example", "commit", "-qam", "fixture: a failing test"}, work);
  const std::string pushed(absl::StripAsciiWhitespace(RunTool({"git", "rev-parse", "HEAD"}, work)));
  const absl::Time pushAt = absl::Now();
  RunTool({"git", "push", "-q", farm.Review() + "/zu", "HEAD:master"}, work);
  const char* builder = kReverseBuilders[0];

  std::string logURL;
  ASSERT_TRUE(Eventually(
      [&] {
        logURL = farm.Cell("zu", pushed, builder).value_or("");
        return absl::StartsWith(logURL, farm.Dashboard() + "/log/");
      },
      absl::Minutes(2)))
      << farm.Cell("zu", pushed, builder).value_or("(no cell)");
  std::printf("farm: a pushed commit's cell filled %s after the push\n",
              absl::FormatDuration(absl::Trunc(absl::Now() - pushAt, absl::Milliseconds(100))).c_str());

  // While the farm builds (the VM builders), the grid, the coordinator's status page and
  // its dashboard in a browser (the farm's certificate is its own).
  if (rt::LookPath("chromium").ok()) {
    const std::string shots = Dir("ZU_BINARY_DIR") + "/farm_browser";
    std::filesystem::create_directories(shots);
    const std::string coordinator = absl::StrCat("https://localhost:", farm.Port(4));
    struct Page {
      std::string name, url, want;
    } pages[] = {
        {"grid", farm.Dashboard() + "/", "linux-arm64-packet"},
        {"status", coordinator + "/", "host-linux-arm64-packet"},
        {"dashboard", coordinator + "/dashboard", "fixture: a failing test"},
    };
    for (const auto& pg : pages) {
      std::string dom, ignored;
      const std::vector<std::string> common = {"--ignore-certificate-errors", "--window-size=1600,1000"};
      std::vector<std::string> args = common;
      args.insert(args.end(), {"--dump-dom", pg.url});
      ASSERT_TRUE(rt::testutil::Chromium(tmp.path() + "/profile", args, &dom).ok()) << pg.url;
      EXPECT_TRUE(absl::StrContains(dom, pg.want)) << pg.name << ":\n" << dom.substr(0, 2000);
      args = common;
      args.insert(args.end(), {"--screenshot=" + shots + "/" + pg.name + ".png", pg.url});
      EXPECT_TRUE(rt::testutil::Chromium(tmp.path() + "/profile", args, &ignored).ok()) << pg.url;
    }
  }

  // tracepull fetches the failure's log.
  const std::string traces = tmp.path() + "/traces";
  std::filesystem::create_directories(traces);
  RunTool({Dir("ZU_BINARY_DIR") + "/bin/tracepull", "-dashboard=" + farm.Dashboard(), "-dir=" + traces, "-n=10"});
  const std::string logHash = logURL.substr(logURL.rfind('/') + 1);
  auto log = rt::ReadFile(traces + "/log/" + logHash);
  ASSERT_TRUE(log.ok()) << log.status() << "\n" << RunTool({"find", traces});
  EXPECT_TRUE(absl::StrContains(*log, "farmfail")) << *log;

  // rerunner clears the cell; the coordinator builds it again.
  RunTool({Dir("ZU_BINARY_DIR") + "/bin/rerunner", "-builder-prefix=" + farm.Dashboard(),
       "-masterkey=" + state + "/platform/secrets/builder-master-key", "-builder=" + std::string(builder),
       "-hash=" + pushed});
  EXPECT_EQ(farm.Cell("zu", pushed, builder), "");
  EXPECT_TRUE(Eventually([&] { return !farm.Cell("zu", pushed, builder).value_or("").empty(); }, absl::Minutes(1)));
  // Its test fails again (the log may differ: the rebuild may start from the
  // make step's snapshot).
  EXPECT_TRUE(absl::StartsWith(farm.Cell("zu", pushed, builder).value_or(""), farm.Dashboard() + "/log/"));

  // SIGTERM ends the farm and everything it started.
  auto stopClean = [&](Farm& f) {
    EXPECT_EQ(f.Stop(), "exit status 0") << f.Output();
    EXPECT_TRUE(std::filesystem::is_empty(state + "-home")) << "the farm wrote into the user's home";
    std::vector<std::string> left = ProcessesOf(state);
    EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << (left.empty() ? "" : left[0]);
    for (int p = base; p < base + 10; p++) {
      auto l = rt::net::Listen("tcp", absl::StrCat("127.0.0.1:", p));
      EXPECT_TRUE(l.ok()) << "port " << p << " still taken";
    }
  };
  const std::string rebuilt = farm.Cell("zu", pushed, builder).value_or("");
  stopClean(farm);

  // A second start goes on from the stored state: the pushed commit and
  // every result are still there.
  Farm again(state, base);
  ASSERT_TRUE(again.WaitUp()) << again.Output();
  EXPECT_TRUE(Eventually([&] { return again.Cell("zu", pushed, builder) == rebuilt; }, absl::Minutes(1)))
      << again.Cell("zu", pushed, builder).value_or("(no cell)");
  for (const auto& rev : fixture) {
    for (const char* b : kReverseBuilders) EXPECT_EQ(again.Cell("zu", rev, b), "ok") << rev << " " << b;
  }
  stopClean(again);
}

// A program that keeps failing at once (here the coordinator, whose module
// proxy port is taken) stops the farm with a message instead of being
// restarted for ever.
TEST(Farm, StopsWhenAProgramKeepsFailing) {
  rt::testutil::TempDir tmp;
  const int base = FreePorts();
  ASSERT_NE(base, 0);
  auto taken = rt::net::Listen("tcp", absl::StrCat("127.0.0.1:", base + 9));
  ASSERT_TRUE(taken.ok());
  Farm farm(tmp.path() + "/state", base);
  EXPECT_EQ(farm.Wait(), "exit status 1") << farm.Output();
  EXPECT_TRUE(absl::StrContains(farm.Output(), "farm: coordinator keeps failing (exit status 1, 5 times")) << farm.Output();
  EXPECT_TRUE(ProcessesOf(tmp.path() + "/state").empty());
}

}  // namespace
