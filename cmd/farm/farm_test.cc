// The farm end to end, as scripts/main runs it, on a temporary state
// directory and free ports: the fixture's commits are built by the reverse
// agents, a pushed commit with a failing test is built, rerunner clears its
// cell so that it builds again, tracepull fetches its log, a change pushed
// for review and given Run-TryBot gets its trybots' vote, and SIGTERM
// stops the farm with no process left.
#include <signal.h>

#include <algorithm>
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
#include "cmd/farm/testing_farm.h"
#include "cmd/farm/testing_links.h"
#include "gtest/gtest.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

const char* const kReverseBuilders[] = {"linux-arm64-packet", "linux-s390x-ibm"};

using farmtest::Eventually;
using farmtest::FreePorts;
using farmtest::ProcessesOf;

std::string RunTool(std::vector<std::string> argv, const std::string& dir = "") {
  std::string what = argv[0];
  auto out = farmtest::Run(std::move(argv), dir);
  EXPECT_TRUE(out.ok()) << what << ": " << out.status();
  return out.value_or("");
}

// The launcher with one local VM at a time beside the two agents.
// While a trybot set runs, every link reached from the banner's URLs
// answers: the status page's set, its "/try" page and the change on the
// review server among them. Skipped without Chromium.
void CheckLinksWhileTrybotsRun(const farmtest::Launcher& farm, const std::string& dir) {
  if (!rt::LookPath("chromium").ok()) return;
  auto r = farmtest::CheckFarmLinks(farm, dir);
  ASSERT_TRUE(r.ok()) << r.status();
  for (const auto& b : r->broken) ADD_FAILURE() << "broken link: " << b.String();
  std::printf("farm: %s", farmtest::LinkCheckSummary(*r).c_str());
}

class Farm : public farmtest::Launcher {
 public:
  Farm(const std::string& state, int base) : Launcher(state, base, {"farm.vm_cpus=4"}) {}

  // The grid's cell of (repo, revision, builder); nullopt while the grid
  // does not show it.
  std::optional<std::string> Cell(const std::string& repo, const std::string& rev, const std::string& builder) {
    auto g = Grid();
    if (!g.ok()) return std::nullopt;
    return farmtest::Cell(*g, repo, rev, builder);
  }
  std::vector<std::string> Revisions(const std::string& repo) {
    auto g = Grid();
    return g.ok() ? farmtest::Revisions(*g, repo) : std::vector<std::string>{};
  }
  // The row of rev on the coordinator's "/dashboard", "" when it has none.
  std::string CoordinatorDashboardRow(const std::string& rev) {
    std::string page = CoordinatorPage("/dashboard").value_or("");
    size_t at = page.find("title=\"" + rev + "\"");
    return at == std::string::npos ? "" : page.substr(at, page.find("</tr>", at) - at);
  }
  int Port(int i) const { return Base() + i; }
};

// A change's record on the farm's review server ("/changes/N/detail"),
// null when it cannot be read.
rt::json::Value ReviewChange(const std::string& review, const std::string& number) {
  auto r = rt::http::DefaultClient().Get(rt::Background(), review + "/changes/" + number + "/detail");
  if (!r.ok() || (*r)->status_code != 200) return nullptr;
  std::string body = (*r)->ReadBody().value_or("");
  if (!absl::StartsWith(body, ")]}'\n")) return nullptr;
  return rt::json::Parse(body.substr(5)).value_or(nullptr);
}

// The value of the vote on label in a change's record; 0 without one.
int64_t Vote(const rt::json::Value& change, const std::string& label) {
  const rt::json::Value* labels = change.find("labels");
  const rt::json::Value* l = labels ? labels->find(label) : nullptr;
  const rt::json::Value* all = l ? l->find("all") : nullptr;
  if (all == nullptr || all->empty()) return 0;
  return (*all)[0].find("value") ? (*all)[0].find("value")->get<int64_t>() : 0;
}

// The messages of a change's record, oldest first.
std::vector<std::string> Messages(const rt::json::Value& change) {
  std::vector<std::string> out;
  if (const rt::json::Value* ms = change.find("messages")) {
    for (const auto& m : *ms) out.push_back(m.find("message") ? m.find("message")->str() : "");
  }
  return out;
}

TEST(Farm, BuildsCommitsAndPushesRerunsAFailureAndStopsClean) {
  rt::testutil::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  const int base = FreePorts();
  ASSERT_NE(base, 0);
  // The user's home, which the farm's programs must leave alone, and a
  // variable of the user's that no program of the farm may see (a build log
  // shows the environment of the agent that ran the build).
  std::filesystem::create_directories(state + "-home");
  const std::string secret = "user-secret-" + std::to_string(base) + "-" + std::to_string(::getpid());
  auto start = [&] {
    rt::testutil::ScopedEnv home({{"HOME", state + "-home"}, {"FARM_TEST_USER_SECRET", secret}});
    return std::make_unique<Farm>(state, base);
  };
  std::unique_ptr<Farm> first = start();
  Farm& farm = *first;
  ASSERT_TRUE(farm.WaitUp()) << farm.Output();

  // The coordinator's SSH gateway answers on its port.
  auto sshBanner = [&] {
    auto c = rt::net::Dial(rt::Background(), "tcp", absl::StrCat("127.0.0.1:", base + farmtest::kGatewayPort));
    if (!c.ok()) return false;
    (*c)->SetDeadline(absl::Now() + absl::Seconds(5)).IgnoreError();
    std::string line;
    char ch;
    while (line.size() < 8) {
      auto n = (*c)->Read(&ch, 1);
      if (!n.ok() || *n == 0) break;
      line += ch;
    }
    (*c)->Close().IgnoreError();
    return line == "SSH-2.0-";
  };
  EXPECT_TRUE(Eventually(sshBanner, absl::Minutes(1))) << "no SSH gateway";

  // Starts that cannot be end at once with their reason, and leave this
  // farm alone: a second farm on its state, one on its ports, a port out of
  // range, a stray argument.
  {
    struct Refused {
      std::vector<std::string> args;
      std::string want;
    } cases[] = {
        {{"-state=" + state, absl::StrCat("-port=", base)}, "farm: another farm holds the state directory " + state},
        {{"-state=" + tmp.path() + "/other", absl::StrCat("-port=", base)},
         absl::StrCat("farm: port ", base, " is in use")},
        {{"-state=" + tmp.path() + "/other", "-port=99999"}, "farm: port 99999 out of range"},
        {{"-state=" + tmp.path() + "/other", "extra-arg"}, "farm: unknown argument \"extra-arg\""},
        {{"-state=" + tmp.path() + "/other", "-no-such-flag"},
         "farm: flag provided but not defined: -no-such-flag (see farm -help)"},
    };
    for (const auto& c : cases) {
      std::vector<std::string> argv = {farmtest::BinaryDir() + "/bin/farm", "-src=" + farmtest::SourceDir()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      rt::Command cmd(argv);
      // A start that goes ahead after all is ended (and fails the case).
      auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(20));
      cmd.ctx = ctx;
      std::string out;
      const absl::Time t0 = absl::Now();
      absl::Status st = cmd.CombinedOutput(&out);
      EXPECT_FALSE(st.ok()) << c.want;
      EXPECT_TRUE(absl::StartsWith(out, c.want)) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      EXPECT_LT(absl::Now() - t0, absl::Seconds(5)) << c.want;
      cancel();
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/other")) << "a refused start left its state directory";
    EXPECT_TRUE(Eventually([&] { return farm.Grid().ok(); }, absl::Minutes(1)))
        << "the first farm stopped serving: " << farm.Grid().status();
  }

  // The fixture's commits on master, built by both reverse agents (one
  // agent each, which also build every sub-repository's rows the grid
  // lists: on a loaded machine that takes minutes).
  std::vector<std::string> fixture;
  ASSERT_TRUE(Eventually([&] { return (fixture = farm.Revisions("zu")).size() >= 2; }, absl::Minutes(1)));
  for (const auto& rev : fixture) {
    for (const char* b : kReverseBuilders) {
      EXPECT_TRUE(Eventually([&] { return farm.Cell("zu", rev, b) == "ok"; }, absl::Minutes(5)))
          << rev << " " << b << ": " << farm.Cell("zu", rev, b).value_or("(no cell)");
    }
  }

  // The coordinator's own dashboard shows the same results.
  for (const char* b : kReverseBuilders) {
    EXPECT_TRUE(absl::StrContains(farm.CoordinatorDashboardRow(fixture[0]), absl::StrCat("title=\"", b, "\">ok</td>")))
        << b << ": " << farm.CoordinatorDashboardRow(fixture[0]);
  }

  // The repository mirror lists both projects healthy, and the
  // coordinator's health check of it, which reads that list, finds nothing.
  {
    std::string list;
    EXPECT_TRUE(Eventually([&] {
      auto r = rt::http::DefaultClient().Get(rt::Background(), absl::StrCat("http://127.0.0.1:", base + 11, "/"));
      list = r.ok() ? (*r)->ReadBody().value_or("") : "";
      return absl::StrContains(list, ">net</a> - ok\n") && absl::StrContains(list, ">zu</a> - ok\n");
    }, absl::Minutes(2))) << list;
    std::string health;
    EXPECT_TRUE(Eventually([&] {
      health = farm.CoordinatorPage("/status/reposync").value_or("");
      return absl::StripAsciiWhitespace(health) == "ok";
    }, absl::Minutes(2))) << health;
  }

  // The coordinator's status page gives the revision it was built from.
  {
    const std::string page = farm.CoordinatorPage("/").value_or("");
    const size_t at = page.find(". Version ");
    ASSERT_NE(at, std::string::npos) << page.substr(0, 2000);
    const std::string version = page.substr(at + 10, page.find('.', at + 10) - at - 10);
    EXPECT_EQ(version.size(), 12u) << version;
    EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string::npos) << version;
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
    const std::string shots = farmtest::BinaryDir() + "/farm_browser";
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
  RunTool({farmtest::BinaryDir() + "/bin/tracepull", "-dashboard=" + farm.Dashboard(), "-dir=" + traces, "-n=10"});
  const std::string logHash = logURL.substr(logURL.rfind('/') + 1);
  auto log = rt::ReadFile(traces + "/log/" + logHash);
  ASSERT_TRUE(log.ok()) << log.status() << "\n" << RunTool({"find", traces});
  EXPECT_TRUE(absl::StrContains(*log, "farmfail")) << *log;

  // rerunner clears the cell; the coordinator builds it again.
  RunTool({farmtest::BinaryDir() + "/bin/rerunner", "-builder-prefix=" + farm.Dashboard(),
       "-masterkey=" + state + "/platform/secrets/builder-master-key", "-builder=" + std::string(builder),
       "-hash=" + pushed});
  EXPECT_EQ(farm.Cell("zu", pushed, builder), "");
  EXPECT_TRUE(Eventually([&] { return !farm.Cell("zu", pushed, builder).value_or("").empty(); }, absl::Minutes(1)));
  // Its test fails again (the log may differ: the rebuild may start from the
  // make step's snapshot).
  EXPECT_TRUE(absl::StartsWith(farm.Cell("zu", pushed, builder).value_or(""), farm.Dashboard() + "/log/"));

  // A change pushed for review and given Run-TryBot by the developer is
  // built by the trybots, which vote TryBot-Result on it. Its make step
  // waits for a file, so that "/try.json" is seen while the set runs.
  std::string changeNumber;
  {
    const std::string review = tmp.path() + "/review";
    const std::string hold = tmp.path() + "/trybots-may-go";
    RunTool({"git", "clone", "-q", farm.Review() + "/zu", review});
    // Master holds the failing test pushed above: the change takes it out.
    ASSERT_TRUE(rt::WriteFile(review + "/fixture/make", "waitfor " + hold + "\n").ok());
    ASSERT_TRUE(rt::WriteFile(review + "/fixture/tests", tests).ok());
    RunTool({"git", "add", "fixture/make", "fixture/tests"}, review);
    RunTool({"git", "-c", "user.name=t", "-c", "user.email=t@t.example", "commit", "-qm", "fixture: held"}, review);
    // Without a Change-Id the push is refused, saying why.
    auto refused = farmtest::Run({"git", "push", farm.Review() + "/zu", "HEAD:refs/for/master"}, review);
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(absl::StrContains(refused.status().message(), "missing Change-Id in message footer")) << refused.status();
    RunTool({"git", "-c", "user.name=t", "-c", "user.email=t@t.example", "commit", "-q", "--amend", "-m",
             "fixture: held\n\nChange-Id: I" + std::string(40, 'f')},
            review);
    const std::string commit(absl::StripAsciiWhitespace(RunTool({"git", "rev-parse", "HEAD"}, review)));
    const std::string pushOut = RunTool({"git", "push", farm.Review() + "/zu", "HEAD:refs/for/master"}, review);
    const std::string urlPrefix = farm.Review() + "/c/zu/+/";
    const size_t at = pushOut.find(urlPrefix);
    ASSERT_NE(at, std::string::npos) << pushOut;
    changeNumber = pushOut.substr(at + urlPrefix.size(), pushOut.find(' ', at) - at - urlPrefix.size());

    rt::http::Request vote = rt::http::NewRequest(rt::Background(), "POST",
                                                  farm.Review() + "/a/changes/" + changeNumber +
                                                      "/revisions/current/review",
                                                  R"({"labels":{"Run-TryBot":1}})");
    vote.header.Set("Content-Type", "application/json");
    vote.SetBasicAuth("developer", std::string(absl::StripAsciiWhitespace(
                                       rt::ReadFile(state + "/platform/secrets/review-developer-password").value_or(""))));
    auto voted = rt::http::DefaultClient().Do(vote);
    ASSERT_TRUE(voted.ok()) << voted.status();
    ASSERT_EQ((*voted)->status_code, 200) << (*voted)->ReadBody().value_or("");
    const absl::Time votedAt = absl::Now();

    std::string tryJSON;
    EXPECT_TRUE(Eventually([&] {
      tryJSON = farm.CoordinatorPage("/try.json?commit=" + commit.substr(0, 8)).value_or("");
      return absl::StrContains(tryJSON, "\"success\":true") && absl::StrContains(tryJSON, "\"done\":false");
    }, absl::Minutes(1))) << tryJSON;
    EXPECT_TRUE(absl::StrContains(tryJSON, "{\"name\":\"linux-amd64\"")) << tryJSON;
    EXPECT_TRUE(absl::StrContains(farm.CoordinatorPage("/try?commit=" + commit.substr(0, 8)).value_or(""),
                                  "<h1>Trybot Status</h1>"));
    CheckLinksWhileTrybotsRun(farm, tmp.path());
    ASSERT_TRUE(rt::WriteFile(hold, "").ok());

    rt::json::Value change;
    // Twenty builds on local machines that boot beside the rest of the
    // suite: a loaded machine may take minutes.
    EXPECT_TRUE(Eventually([&] {
      change = ReviewChange(farm.Review(), changeNumber);
      return Vote(change, "TryBot-Result") != 0;
    }, absl::Minutes(8))) << rt::json::Marshal(change) << "\n"
                          << farm.CoordinatorPage("/try.json?commit=" + commit.substr(0, 8)).value_or("(no /try.json)");
    std::printf("farm: a change's TryBot-Result came %s after its Run-TryBot vote\n",
                absl::FormatDuration(absl::Trunc(absl::Now() - votedAt, absl::Milliseconds(100))).c_str());
    EXPECT_EQ(Vote(change, "TryBot-Result"), 1) << rt::json::Marshal(change);
    const std::vector<std::string> msgs = Messages(change);
    EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [&](const std::string& m) {
      return m == "Patch Set 1:\n\nTryBots beginning. Status page: " + farm.Coordinator() + "/try?commit=" +
                      commit.substr(0, 8);
    })) << rt::json::Marshal(change);
    EXPECT_EQ(msgs.empty() ? "" : msgs.back(), "Patch Set 1: TryBot-Result+1\n\nTryBots are happy.");
  }

  // SIGTERM ends the farm and everything it started.
  auto stopClean = [&](Farm& f) {
    EXPECT_EQ(f.Stop(), "exit status 0") << f.Output();
    EXPECT_TRUE(std::filesystem::is_empty(state + "-home")) << "the farm wrote into the user's home";
    std::vector<std::string> left = ProcessesOf(state);
    EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << (left.empty() ? "" : left[0]);
    for (int p = base; p < base + farmtest::kFarmPorts; p++) {
      auto l = rt::net::Listen("tcp", absl::StrCat("127.0.0.1:", p));
      EXPECT_TRUE(l.ok()) << "port " << p << " still taken";
    }
  };
  const std::string rebuilt = farm.Cell("zu", pushed, builder).value_or("");
  // Nothing the farm stored (build logs, its programs' logs, the
  // dashboard's database) or served (the failure logs tracepull fetched)
  // holds the user's variable.
  std::vector<std::string> leaked = farmtest::FilesHolding(state, secret);
  for (const auto& f : farmtest::FilesHolding(traces, secret)) leaked.push_back(f);
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " files hold the user's environment, first: " << leaked[0];
  stopClean(farm);

  // A second start goes on from the stored state: the pushed commit and
  // every result are still there.
  std::unique_ptr<Farm> second = start();
  Farm& again = *second;
  ASSERT_TRUE(again.WaitUp()) << again.Output();
  EXPECT_TRUE(Eventually([&] { return again.Cell("zu", pushed, builder) == rebuilt; }, absl::Minutes(1)))
      << again.Cell("zu", pushed, builder).value_or("(no cell)");
  for (const auto& rev : fixture) {
    for (const char* b : kReverseBuilders) EXPECT_EQ(again.Cell("zu", rev, b), "ok") << rev << " " << b;
  }
  // The review server reads the change and its votes back from git.
  EXPECT_EQ(Vote(ReviewChange(again.Review(), changeNumber), "TryBot-Result"), 1);
  stopClean(again);
}

// A program that keeps failing at once (here the coordinator, whose module
// proxy is given an address with no possible port, which ends it at start-up
// with status 2) stops the farm with a message instead of being restarted for
// ever.
TEST(Farm, StopsWhenAProgramKeepsFailing) {
  rt::testutil::TempDir tmp;
  const int base = FreePorts();
  ASSERT_NE(base, 0);
  farmtest::Launcher farm(tmp.path() + "/state", base,
                          {"farm.vm_cpus=4", "coordinator.module_proxy_addr=127.0.0.1:99999"});
  EXPECT_TRUE(farm.WaitOutput("farm: stopped", absl::Minutes(2))) << farm.Output();
  EXPECT_TRUE(absl::StrContains(farm.Output(), "farm: coordinator keeps failing (exit status 2, 5 times")) << farm.Output();
  // The message names the program's own log and quotes the last thing it said.
  EXPECT_TRUE(absl::StrContains(farm.Output(), "its log is " + tmp.path() + "/state/logs/coordinator.log, ending \""))
      << farm.Output();
  // The farm's stop of itself is not reported again as a signal.
  EXPECT_FALSE(absl::StrContains(farm.Output(), "farm: signal ")) << farm.Output();
  EXPECT_EQ(farm.Stop(), "exit status 1") << farm.Output();
  EXPECT_TRUE(ProcessesOf(tmp.path() + "/state").empty());
}

}  // namespace
