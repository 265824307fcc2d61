// The farm's pages in headless Chromium while it builds: a pushed commit
// whose make step waits for a file holds a build on a reverse agent while
// hostdeck's grid, the coordinator's status page "/" and its "/dashboard"
// are rendered, checked and saved as screenshots (build/farm_browser/), and
// every link of every page reached from the banner's URLs is followed.
// Skipped when Chromium is not installed.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/farm/testing_farm.h"
#include "cmd/farm/testing_links.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_tempdir.h"

namespace {

using farmtest::Eventually;

const char* const kReverseBuilders[] = {"linux-arm64-packet", "linux-s390x-ibm"};

// Every link of every page reached from the banner's URLs answers (a
// running build's live log among them).
void ExpectEveryLinkAnswers(const farmtest::Launcher& farm, const std::string& tmp) {
  EXPECT_GE(farmtest::BannerURLs(farm.Output()).size(), 4u) << farm.Output();
  auto r = farmtest::CheckFarmLinks(farm, tmp);
  ASSERT_TRUE(r.ok()) << r.status();
  for (const auto& b : r->broken) ADD_FAILURE() << "broken link: " << b.String();
  // The grid's page of every repository it lists was reached.
  EXPECT_GE(r->rendered, 25) << farmtest::LinkCheckSummary(*r);
  std::cout << farmtest::LinkCheckSummary(*r);
}

TEST(FarmBrowserLinks, DOMLinksAndBannerURLs) {
  const std::string dom =
      "<html><head><link rel=\"stylesheet\" href=\"/static/style.css\"></head><body>"
      "<a href=\"?repo=zu.example%2Fx%2Fnet\">net</a> <a href=\"#top\">top</a>"
      "<a class=\"x\" href=\"https://localhost:8154/temporarylogs?name=a&amp;rev=b#end\">log</a>"
      "<a href=\"mailto:dev@zu.example\">mail</a><img src=\"logo.png\"><p>href=\"/not-a-link\"</p>"
      "<script src=\"../app.js\"></script></body></html>";
  EXPECT_EQ(farmtest::DOMLinks(dom, "http://127.0.0.1:8153/dir/page?x=1"),
            (std::vector<std::string>{"http://127.0.0.1:8153/static/style.css",
                                      "http://127.0.0.1:8153/dir/page?repo=zu.example%2Fx%2Fnet",
                                      "https://localhost:8154/temporarylogs?name=a&rev=b",
                                      "http://127.0.0.1:8153/dir/logo.png", "http://127.0.0.1:8153/app.js"}));
  const std::string banner =
      "The farm is up (state in /s, logs in /s/logs):\n"
      "  results grid:          http://127.0.0.1:8153/\n"
      "  review server:         http://127.0.0.1:8150/ (push with: git push http://127.0.0.1:8150/zu HEAD:master)\n"
      "  SSH gateway:           ssh -p 8165 <lease>@127.0.0.1\n"
      "  /bin/rerunner -builder-prefix=http://127.0.0.1:8153 -hash=COMMIT\n";
  EXPECT_EQ(farmtest::BannerURLs(banner),
            (std::vector<std::string>{"http://127.0.0.1:8153/", "http://127.0.0.1:8150/"}));
}

TEST(FarmBrowser, GridStatusPageAndDashboardWhileABuildRuns) {
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  rt::testutil::TempDir tmp("farm-browser-");
  const std::string state = tmp.path() + "/state", shots = farmtest::BinaryDir() + "/farm_browser";
  std::filesystem::create_directories(shots);
  const int base = farmtest::FreePorts();
  ASSERT_NE(base, 0);
  farmtest::Launcher farm(state, base, {"farm.vm_cpus=4"});
  ASSERT_TRUE(farm.WaitUp()) << farm.Output();

  // The fixture's two commits, built by the reverse agents (one agent
  // each, which also build every sub-repository's rows the grid lists: on
  // a loaded machine that takes minutes).
  std::vector<std::string> fixture;
  ASSERT_TRUE(Eventually(
      [&] {
        auto g = farm.Grid();
        if (!g.ok() || (fixture = farmtest::Revisions(*g, "zu")).size() < 2) return false;
        for (const auto& rev : fixture) {
          if (farmtest::Cell(*g, "zu", rev, kReverseBuilders[0]) != "ok") return false;
        }
        return true;
      },
      absl::Minutes(5)))
      << fixture.size() << " fixture commits";

  // A commit whose build holds on a reverse agent until the pages are seen.
  const std::string release = tmp.path() + "/release";
  auto rev = farmtest::PushCommit(
      farm.Review() + "/zu", tmp.path() + "/work", "fixture/make",
      [&](const std::string&) { return "waitfor " + release + "\n"; }, "fixture: a build held for the browser");
  ASSERT_TRUE(rev.ok()) << rev.status();
  std::string running;
  ASSERT_TRUE(Eventually(
      [&] {
        auto active = farm.ActiveBuilds();
        if (!active.ok()) return false;
        for (const auto& b : *active) {
          if (b.Commit == *rev && (b.Builder == kReverseBuilders[0] || b.Builder == kReverseBuilders[1])) {
            running = b.Builder;
          }
        }
        return !running.empty();
      },
      absl::Minutes(2)));

  // The farm's certificate is its own: the browser is told to take it.
  auto render = [&](const std::string& name, const std::string& url, const std::string& size,
                    const std::vector<std::string>& extra = {}) {
    std::string dom, ignored;
    std::vector<std::string> common = {"--ignore-certificate-errors", "--window-size=" + size};
    common.insert(common.end(), extra.begin(), extra.end());
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--dump-dom", url});
    absl::Status s = rt::testutil::Chromium(tmp.path() + "/profile", args, &dom);
    EXPECT_TRUE(s.ok()) << url << ": " << s;
    args = common;
    args.insert(args.end(), {"--screenshot=" + shots + "/" + name + ".png", url});
    s = rt::testutil::Chromium(tmp.path() + "/profile", args, &ignored);
    EXPECT_TRUE(s.ok()) << url << ": " << s;
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(shots + "/" + name + ".png", ec), 10000u) << name;
    return dom;
  };
  const std::string shortRev = rev->substr(0, 7);

  // The grid: the fixture's commits and the held one, the builders' columns,
  // the reverse builders' results and the running build's cell.
  std::string grid = render("grid", farm.Dashboard() + "/", "3400,700");
  for (const std::string& want : {std::string("Zu Build Dashboard"), std::string("README: what this repository is"),
                                  std::string("fixture toolchain"), std::string("fixture: a build held for the browser"),
                                  fixture[0].substr(0, 7), fixture[1].substr(0, 7), shortRev, std::string("s390x"),
                                  std::string("packet"), std::string("class=\"result building\""),
                                  std::string("class=\"result ok\"")}) {
    EXPECT_TRUE(absl::StrContains(grid, want)) << "grid lacks " << want;
  }
  // Its link leads to the running build's log at the farm's coordinator.
  const std::string link = "<a href=\"" + farm.Coordinator() + "/temporarylogs?";
  const size_t cell = grid.find(running + " is building");
  const size_t href = cell == std::string::npos ? cell : grid.rfind(link, cell);
  ASSERT_NE(href, std::string::npos) << "no running cell of " << running << " linking to " << link;
  std::string logURL = grid.substr(href + 9, grid.find('"', href + 9) - href - 9);
  for (size_t amp; (amp = logURL.find("&amp;")) != std::string::npos;) logURL.replace(amp, 5, "&");
  // The log streams while the build runs: the page is taken as it stands
  // after a few seconds.
  std::string log = render("log", logURL, "1400,900", {"--timeout=4000"});
  for (const std::string& want : {running, *rev, std::string("make")}) {
    EXPECT_TRUE(absl::StrContains(log, want)) << "the running build's log lacks " << want << ":\n" << log;
  }
  // The agent's environment is in the log, the farm's master key is not.
  auto master = rt::ReadFile(state + "/platform/secrets/builder-master-key");
  ASSERT_TRUE(master.ok());
  EXPECT_TRUE(absl::StrContains(log, "HOME=")) << log;
  EXPECT_FALSE(absl::StrContains(log, std::string(absl::StripAsciiWhitespace(*master)))) << "the master key is in the log";

  // The status page: the running build and the reverse agents.
  std::string status = render("status", farm.Coordinator() + "/", "1400,5200");
  for (const std::string& want : {std::string("Zu Build Coordinator"), std::string("Active builds"),
                                  std::string("farm-linux-arm64-packet"), std::string("farm-linux-s390x"), running,
                                  shortRev}) {
    EXPECT_TRUE(absl::StrContains(status, want)) << "status page lacks " << want;
  }

  // The dashboard: the commits with their results per builder.
  std::string dash = render("dashboard", farm.Coordinator() + "/dashboard", "3400,400");
  for (const std::string& want : {std::string("Dashboard"), std::string("fixture: a build held for the browser"),
                                  std::string("README: what this repository is"), shortRev, fixture[0].substr(0, 7),
                                  std::string("packet"), std::string("s390x"), std::string("ok")}) {
    EXPECT_TRUE(absl::StrContains(dash, want)) << "dashboard lacks " << want;
  }

  ExpectEveryLinkAnswers(farm, tmp.path());

  ASSERT_TRUE(rt::WriteFile(release, "").ok());
  EXPECT_EQ(farm.Stop(), "exit status 0") << farm.Output();
}

}  // namespace
