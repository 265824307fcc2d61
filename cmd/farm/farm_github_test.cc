// The farm's GitHub side and web servers end to end, on one farm that every
// test here shares: the stand-in seeded with zuorg/zu, a pull request opened
// by REST and labelled "cla: yes" made a review change by vannabot with its
// notice, a label command in an issue comment carried out once by
// zubberbot, the stand-in's webhooks reaching the relay and waking corpexd,
// dashlyn showing a change pushed for review and offering an issue labelled
// on the stand-in, tip serving the web site from the review server's heads,
// and scmhost its test repositories. Clients are real: git, hg, brz,
// fossil, curl, headless Chromium.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "cmd/farm/testing_farm.h"
#include "cmd/farm/testing_readme.h"
#include "gtest/gtest.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_tempdir.h"

namespace {

using farmtest::Eventually;

// The one farm of this program, started before the first test.
class WholeFarm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new rt::testutil::TempDir();
    const int base = farmtest::FreePorts();
    ASSERT_NE(base, 0);
    farm_ = new farmtest::Launcher(tmp_->path() + "/state", base, {"farm.vm_cpus=4"});
    ASSERT_TRUE(farm_->WaitUp()) << farm_->Output();
  }
  static void TearDownTestSuite() {
    if (farm_ != nullptr) {
      EXPECT_EQ(farm_->Stop(), "exit status 0") << farm_->Output();
      EXPECT_TRUE(farmtest::ProcessesOf(farm_->State()).empty());
    }
    delete farm_;
    delete tmp_;
    farm_ = nullptr;
    tmp_ = nullptr;
  }
  void SetUp() override {
    if (farm_ == nullptr || farm_->LauncherPid() == 0) GTEST_SKIP() << "the farm did not start";
  }

  static std::string URL(int port, const std::string& path = "") {
    return absl::StrCat("http://127.0.0.1:", farm_->Base() + port, path);
  }
  static std::string GitHub(const std::string& path) { return URL(farmtest::kGitHubPort, path); }
  static std::string Secret(const std::string& name) {
    return std::string(
        absl::StripAsciiWhitespace(rt::ReadFile(farm_->State() + "/platform/secrets/" + name).value_or("")));
  }
  static std::string Log(const std::string& program) {
    return rt::ReadFile(farm_->State() + "/logs/" + program + ".log").value_or("");
  }
  // Returns once corpexd has ended a sync of the stand-in's repository
  // that began after offset from of its log (a wake-up that comes while it
  // syncs is dropped, and the write waits for its next poll).
  static void SettleCorpexd(size_t from) {
    const std::string begun = "sync github zuorg/zu: Beginning sync.";
    const std::string ended = "sync github zuorg/zu: sync = <nil>; sleeping";
    EXPECT_TRUE(Eventually([&] {
      const std::string log = Log("corpexd");
      const size_t at = log.find(begun, from);
      return at != std::string::npos && log.find(ended, at) != std::string::npos;
    }, absl::Seconds(30), absl::Milliseconds(100))) << LogEnd("corpexd");
  }
  // The end of a program's log, for a failure's message.
  static std::string LogEnd(const std::string& program) {
    const std::string log = Log(program);
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

  // curl as the developer on the stand-in's REST API; the answer's body, or
  // "" with a failure.
  static std::string Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-sS", "--fail-with-body", "-X", method, "-H",
                                     "Authorization: token " + Secret("github-developer-token"), GitHub(path)};
    if (!body.empty()) argv.insert(argv.end() - 1, {"-d", body});
    auto out = farmtest::Run(argv);
    EXPECT_TRUE(out.ok()) << method << " " << path << ": " << out.status();
    return out.value_or("");
  }
  // A GET of the stand-in's API as JSON, as the developer (an anonymous
  // caller has sixty an hour); null when it fails.
  static rt::json::Value Get(const std::string& path) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", GitHub(path));
    req.header.Set("Authorization", "token " + Secret("github-developer-token"));
    auto r = rt::http::DefaultClient().Do(req);
    if (!r.ok() || (*r)->status_code != 200) return nullptr;
    return rt::json::Parse((*r)->ReadBody().value_or("")).value_or(nullptr);
  }
  static std::vector<std::string> Labels(int issue) {
    std::vector<std::string> out;
    for (const auto& l : Get(absl::StrCat("/repos/zuorg/zu/issues/", issue, "/labels"))) out.push_back(l.find("name")->str());
    return out;
  }
  static std::vector<std::string> Comments(int issue) {
    std::vector<std::string> out;
    for (const auto& c : Get(absl::StrCat("/repos/zuorg/zu/issues/", issue, "/comments"))) out.push_back(c.find("body")->str());
    return out;
  }
  // The review server's change of that number ("/changes/N/detail"); null
  // when it has none.
  static rt::json::Value ReviewChange(const std::string& number) {
    auto r = rt::http::DefaultClient().Get(rt::Background(), farm_->Review() + "/changes/" + number + "/detail");
    if (!r.ok() || (*r)->status_code != 200) return nullptr;
    std::string body = (*r)->ReadBody().value_or("");
    if (!absl::StartsWith(body, ")]}'\n")) return nullptr;
    return rt::json::Parse(body.substr(5)).value_or(nullptr);
  }
  // The number of the change that vannabot's notice among comments names;
  // "" without one.
  static std::string ImportedChange(const std::vector<std::string>& comments) {
    const std::string link = farm_->Review() + "/c/zu/+/";
    for (const auto& c : comments) {
      if (!absl::StartsWith(c, "This PR (HEAD: ") || !absl::StrContains(c, "has been imported to Gerrit")) continue;
      size_t at = c.find(link);
      if (at == std::string::npos) continue;
      at += link.size();
      return c.substr(at, c.find_first_not_of("0123456789", at) - at);
    }
    return "";
  }

  static rt::testutil::TempDir* tmp_;
  static farmtest::Launcher* farm_;
};

rt::testutil::TempDir* WholeFarm::tmp_ = nullptr;
farmtest::Launcher* WholeFarm::farm_ = nullptr;

// The README's GitHub steps as they stand (only the ports, the state
// directory and /tmp are the test's): the pull request it opens is number
// 6, the first on a new state (so this test comes first), imported by
// vannabot; the label its comment asks for is on issue 2.
TEST_F(WholeFarm, TheREADMEsGitHubStepsAsWritten) {
  auto readme = rt::ReadFile(farmtest::SourceDir() + "/README.md");
  ASSERT_TRUE(readme.ok()) << readme.status();
  const std::string dir = tmp_->path() + "/readme/";
  std::filesystem::create_directories(dir);
  std::string script = "set -e\n";
  for (const char* marker : {"To offer a change on GitHub, push a branch", "A label command in an issue's comment"}) {
    auto block = farmtest::ReadmeBlock(*readme, marker);
    ASSERT_TRUE(block.ok()) << block.status();
    std::string joined;
    for (const std::string& l : *block) {
      std::string line = farmtest::OnPorts(l, farm_->Base(), "/tmp/", dir);
      joined += absl::StrReplaceAll(line, {{"build/state/", farm_->State() + "/"}}) + "\n";
    }
    script += joined;
  }
  auto ran = farmtest::Run({"bash", "-c", script});
  ASSERT_TRUE(ran.ok()) << ran.status() << "\n" << script;
  EXPECT_TRUE(absl::StrContains(*ran, "\"number\":6,")) << *ran;
  std::string change;
  EXPECT_TRUE(Eventually([&] { return !(change = ImportedChange(Comments(6))).empty(); }, absl::Minutes(2),
                         absl::Seconds(1)))
      << LogEnd("vannabot");
  EXPECT_TRUE(Eventually([] {
    std::vector<std::string> l = Labels(2);
    return std::find(l.begin(), l.end(), "NeedsFix") != l.end();
  }, absl::Minutes(2), absl::Seconds(1))) << LogEnd("zubberbot");
}

// The seed: the fixture's records, and its "cla: yes" pull request made a
// review change whose commit is the branch's.
TEST_F(WholeFarm, SeededRepositoryAndItsPullRequestUnderReview) {
  rt::json::Value milestones = Get("/repos/zuorg/zu/milestones?state=all");
  std::vector<std::string> titles;
  for (const auto& m : milestones) titles.push_back(m.find("title")->str());
  EXPECT_EQ(titles, (std::vector<std::string>{"Zu1.14", "Zu1.15"})) << rt::json::Marshal(milestones);
  EXPECT_GE(Get("/repos/zuorg/zu/issues?state=all").size(), 5u);
  EXPECT_EQ(Labels(4), (std::vector<std::string>{"cla: yes"}));

  std::string change;
  EXPECT_TRUE(Eventually([&] { return !(change = ImportedChange(Comments(4))).empty(); }, absl::Minutes(2), absl::Seconds(1)))
      << LogEnd("vannabot");
  rt::json::Value detail = ReviewChange(change);
  ASSERT_FALSE(detail.is_null()) << change;
  EXPECT_EQ(detail.find("subject")->str(), "fixture: a test of the farm's pull requests");
  // The change's commit holds the branch's test.
  const std::string work = tmp_->path() + "/seeded";
  ASSERT_TRUE(farmtest::Run({"git", "clone", "-q", farm_->Review() + "/zu", work}).ok());
  const std::string ref = absl::StrCat("refs/changes/", change.size() < 2 ? "0" + change : change.substr(change.size() - 2),
                                       "/", change, "/1");
  auto fetched = farmtest::Run({"git", "fetch", "-q", "origin", ref}, work);
  ASSERT_TRUE(fetched.ok()) << fetched.status();
  auto shown = farmtest::Run({"git", "show", "FETCH_HEAD:fixture/tests"}, work);
  ASSERT_TRUE(shown.ok()) << shown.status();
  EXPECT_TRUE(absl::StrContains(*shown, "farmpr 0")) << *shown;
}

// The README's steps: a branch pushed to the stand-in's git side, a pull
// request opened by curl and labelled "cla: yes", then imported once.
TEST_F(WholeFarm, PullRequestOpenedByRESTBecomesAReviewChange) {
  const std::string work = tmp_->path() + "/contrib";
  ASSERT_TRUE(farmtest::Run({"git", "clone", "-q", GitHub("/zuorg/zu.git"), work}).ok());
  std::string tests = rt::ReadFile(work + "/fixture/tests").value_or("");
  ASSERT_TRUE(rt::WriteFile(work + "/fixture/tests", tests + "viapr 0\n").ok());
  ASSERT_TRUE(farmtest::Run({"git", "-c", "user.name=Kai", "-c", "user.email=kai@zu.example", "commit", "-qam",
                             "fixture: a test by pull request"},
                            work)
                  .ok());
  auto pushed = farmtest::Run({"git", "push", "-q", "origin", "HEAD:refs/heads/via-pr"}, work);
  ASSERT_TRUE(pushed.ok()) << pushed.status();

  const size_t from_open = Log("corpexd").size();
  auto opened = rt::json::Parse(Curl("POST", "/repos/zuorg/zu/pulls",
                                     R"({"title":"fixture: a test by pull request","body":"Opened with curl.",)"
                                     R"("head":"via-pr","base":"master"})"));
  ASSERT_TRUE(opened.ok() && opened->find("number") != nullptr) << opened.status();
  const int64_t number = opened->find("number")->get<int64_t>();
  // corpexd takes one wake-up at a time: the label goes once it has read
  // the new pull request.
  SettleCorpexd(from_open);
  Curl("POST", absl::StrCat("/repos/zuorg/zu/issues/", number, "/labels"), R"(["cla: yes"])");

  std::string change;
  ASSERT_TRUE(Eventually([&] { return !(change = ImportedChange(Comments(number))).empty(); }, absl::Minutes(2),
                         absl::Seconds(1)))
      << LogEnd("vannabot");
  rt::json::Value detail = ReviewChange(change);
  ASSERT_FALSE(detail.is_null());
  EXPECT_EQ(detail.find("subject")->str(), "fixture: a test by pull request");
  // One notice: a later pass of the bot over the pull request (woken by a
  // new comment on it) finds the change up to date.
  const size_t from = Log("vannabot").size();
  Curl("POST", absl::StrCat("/repos/zuorg/zu/issues/", number, "/comments"), R"({"body":"Any news?"})");
  const std::string processing = "Processing PR " + GitHub(absl::StrCat("/zuorg/zu/pull/", number));
  EXPECT_TRUE(Eventually([&] {
    const std::string log = Log("vannabot");
    const size_t at = log.find(processing, from);
    return at != std::string::npos && log.find("is up to date; nothing to do.", at) != std::string::npos;
  }, absl::Minutes(1))) << Log("vannabot").substr(from);
  std::vector<std::string> comments = Comments(number);
  EXPECT_EQ(std::count_if(comments.begin(), comments.end(),
                          [](const std::string& c) { return absl::StartsWith(c, "This PR (HEAD: "); }),
            1)
      << absl::StrJoin(comments, "\n----\n");
}

// "@zubberbot please add NeedsFix" in a comment: the label, added once.
TEST_F(WholeFarm, LabelCommandInACommentIsCarriedOutOnce) {
  Curl("POST", "/repos/zuorg/zu/issues/5/comments", R"({"body":"@zubberbot please add NeedsFix"})");
  auto has = [] {
    std::vector<std::string> l = Labels(5);
    return std::find(l.begin(), l.end(), "NeedsFix") != l.end();
  };
  ASSERT_TRUE(Eventually(has, absl::Minutes(2), absl::Seconds(1))) << LogEnd("zubberbot");
  // Another pass of the bot, woken by a later comment (so after the label
  // reached the corpus), adds nothing.
  auto passes = [] {
    const std::string log = Log("zubberbot");
    int n = 0;
    for (size_t at = log.find("zubberbot ran in"); at != std::string::npos; at = log.find("zubberbot ran in", at + 1)) n++;
    return n;
  };
  const int seen = passes();
  Curl("POST", "/repos/zuorg/zu/issues/5/comments", R"({"body":"Thanks, bot."})");
  EXPECT_TRUE(Eventually([&] { return passes() >= seen + 1; }, absl::Minutes(2), absl::Seconds(1)));
  int labeled = 0;
  for (const auto& e : Get("/repos/zuorg/zu/issues/5/events")) {
    const rt::json::Value* label = e.find("label");
    labeled += e.find("event")->str() == "labeled" && label != nullptr && label->find("name")->str() == "NeedsFix";
  }
  EXPECT_EQ(labeled, 1);
  EXPECT_TRUE(has());
}

// A write on the stand-in: its webhook at the relay (over HTTPS, signed),
// and corpexd woken for the repository, then holding the write.
TEST_F(WholeFarm, WebhooksReachTheRelayAndWakeCorpexd) {
  const size_t from = Log("corpexd").size();
  Curl("POST", "/repos/zuorg/zu/issues/3/comments", R"({"body":"A webhook for the relay."})");
  std::string recent;
  EXPECT_TRUE(Eventually([&] {
    recent = farmtest::Run({"curl", "-sS", URL(farmtest::kRelayPort, "/recent")}).value_or("");
    return absl::StrContains(recent, "\"RepoOwner\": \"zuorg\"") && absl::StrContains(recent, "\"IssueNumber\": 3");
  }, absl::Seconds(30))) << recent;
  EXPECT_TRUE(Eventually([&] {
    return Log("corpexd").find("Pubsub woke up sync for topic \"github:zuorg/zu\"", from) != std::string::npos;
  }, absl::Seconds(30))) << Log("corpexd").substr(from);
  // The relay's log names no secret (the stand-in's webhook secret signs them).
  EXPECT_FALSE(absl::StrContains(Log("eventrelay"), Secret("eventrelay-webhook-secret")));
}

// dashlyn reads the corpus: the fixture's help-wanted issue, and one
// labelled so on the stand-in now, are what "/helpmenow" sends a person to.
// Its pages in headless Chromium.
TEST_F(WholeFarm, DashlynOffersHelpWantedIssuesFromTheStandIn) {
  auto target = [](const std::string& query) {
    rt::http::ClientOptions o;
    o.max_redirects = 0;
    rt::http::Client c(o);
    auto r = c.Get(rt::Background(), URL(farmtest::kDashlynPort, "/helpmenow" + query));
    return r.ok() ? (*r)->header.Get("Location") : std::string();
  };
  const std::string issues = GitHub("/repos/zuorg/zu/issues/");
  EXPECT_TRUE(Eventually([&] { return target("") == issues + "5"; }, absl::Minutes(1))) << target("");
  auto opened = rt::json::Parse(Curl("POST", "/repos/zuorg/zu/issues",
                                     R"({"title":"farmhelp: a help-wanted issue","labels":["help wanted"]})"));
  ASSERT_TRUE(opened.ok() && opened->find("number") != nullptr);
  const std::string number = std::to_string(opened->find("number")->get<int64_t>());
  EXPECT_TRUE(Eventually([&] { return target("?pkg=farmhelp") == issues + number; }, absl::Minutes(1)))
      << target("?pkg=farmhelp");

  if (!rt::LookPath("chromium").ok()) return;
  const std::string shots = farmtest::BinaryDir() + "/farm_browser";
  std::filesystem::create_directories(shots);
  struct Page {
    std::string name, url, want;
  } pages[] = {
      {"dashlyn", URL(farmtest::kDashlynPort, "/"), "Zu dashboard"},
      {"dashlyn-owners", URL(farmtest::kDashlynPort, "/owners"), "owners"},
      // The fixture's milestones with their issues, the seeded pull
      // request's change among the pending ones.
      {"dashlyn-release", URL(farmtest::kDashlynPort, "/release"), "doc: say how the farm's builders are named"},
      {"dashlyn-reviews", URL(farmtest::kDashlynPort, "/reviews"), "a test of the farm"},
      {"dashlyn-stats", URL(farmtest::kDashlynPort, "/stats"), "Open CLs"},
      {"grid-github", farm_->Dashboard() + "/", "linux-arm64-packet"},
  };
  for (const auto& pg : pages) {
    std::string dom, ignored;
    ASSERT_TRUE(rt::testutil::Chromium(tmp_->path() + "/profile", {"--window-size=1600,1000", "--dump-dom", pg.url}, &dom).ok())
        << pg.url;
    EXPECT_TRUE(absl::StrContains(absl::AsciiStrToLower(dom), absl::AsciiStrToLower(pg.want))) << pg.name << ":\n"
                                                                                                 << dom.substr(0, 2000);
    EXPECT_TRUE(rt::testutil::Chromium(tmp_->path() + "/profile",
                                       {"--window-size=1600,1000", "--screenshot=" + shots + "/" + pg.name + ".png", pg.url},
                                       &ignored)
                    .ok());
  }
}

// The stand-in killed: the farm starts it again on the same records (the
// pull requests opened so far are there; nothing is seeded again).
TEST_F(WholeFarm, StandInRestartedKeepsItsRecords) {
  const size_t issues = Get("/repos/zuorg/zu/issues?state=all&per_page=100").size();
  const pid_t pid = farm_->ChildRunning("githubtest");
  ASSERT_NE(pid, 0);
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] {
    const pid_t now = farm_->ChildRunning("githubtest");
    return now != 0 && now != pid && !Get("/repos/zuorg/zu").is_null();
  }, absl::Minutes(1), absl::Seconds(1)));
  EXPECT_EQ(Get("/repos/zuorg/zu/issues?state=all&per_page=100").size(), issues);
  const std::string log = Log("githubtest");
  size_t seeded = 0;
  for (size_t at = log.find("seeded zuorg/zu"); at != std::string::npos; at = log.find("seeded zuorg/zu", at + 1)) {
    seeded++;
  }
  EXPECT_EQ(seeded, 1u) << log;
}

// A change pushed for review reaches dashlyn's "/reviews" through the relay
// and the corpus.
TEST_F(WholeFarm, PushedChangeReachesDashlynsReviews) {
  const std::string work = tmp_->path() + "/for-review";
  ASSERT_TRUE(farmtest::Run({"git", "clone", "-q", farm_->Review() + "/zu", work}).ok());
  std::string tests = rt::ReadFile(work + "/fixture/tests").value_or("");
  ASSERT_TRUE(rt::WriteFile(work + "/fixture/tests", tests + "forreview 0\n").ok());
  const std::string subject = "fixture: a change for the reviews page";
  ASSERT_TRUE(farmtest::Run({"git", "-c", "user.name=Kai Lindqvist", "-c", "user.email=kai@zu.example", "commit", "-qam",
                             subject + "\n\nChange-Id: I" + std::string(40, 'e')},
                            work)
                  .ok());
  auto pushed = farmtest::Run({"git", "push", "-q", "origin", "HEAD:refs/for/master"}, work);
  ASSERT_TRUE(pushed.ok()) << pushed.status();
  std::string page;
  EXPECT_TRUE(Eventually([&] {
    auto r = rt::http::DefaultClient().Get(rt::Background(), URL(farmtest::kDashlynPort, "/reviews"));
    page = r.ok() ? (*r)->ReadBody().value_or("") : "";
    return absl::StrContains(page, "<td class=\"subject\">" + subject);
  }, absl::Minutes(1), absl::Seconds(1))) << page.substr(0, 3000);
}

// tip serves the web site built from the review server's heads, and a push
// to the site's project is served after its next build.
TEST_F(WholeFarm, TipServesTheSiteFromTheReviewServersHeads) {
  const std::string site = URL(farmtest::kTipPort, "/");
  auto page = [&] {
    auto r = rt::http::DefaultClient().Get(rt::Background(), site);
    return r.ok() && (*r)->status_code == 200 ? (*r)->ReadBody().value_or("") : std::string();
  };
  EXPECT_TRUE(Eventually([&] { return absl::StrContains(page(), "<h1>The Zu fixture site</h1>"); }, absl::Minutes(2),
                         absl::Seconds(1)))
      << Log("tip");
  const std::string work = tmp_->path() + "/website";
  ASSERT_TRUE(farmtest::Run({"git", "clone", "-q", farm_->Review() + "/website", work}).ok());
  ASSERT_TRUE(rt::WriteFile(work + "/content/index.html", "<h1>The second edition</h1>\n").ok());
  ASSERT_TRUE(farmtest::Run({"git", "-c", "user.name=Web", "-c", "user.email=web@zu.example", "commit", "-qam",
                             "website: the second edition"},
                            work)
                  .ok());
  auto pushed = farmtest::Run({"git", "push", "-q", "origin", "HEAD:master"}, work);
  ASSERT_TRUE(pushed.ok()) << pushed.status();
  EXPECT_TRUE(Eventually([&] { return absl::StrContains(page(), "The second edition"); }, absl::Minutes(2),
                         absl::Seconds(1)))
      << LogEnd("tip");
}

// scmhost serves the farm's test repositories, each to its own client.
TEST_F(WholeFarm, SCMHostServesItsTestRepositoriesToTheirClients) {
  const std::string base = URL(farmtest::kSCMHostPort);
  const std::string dir = tmp_->path() + "/scm";
  std::filesystem::create_directories(dir);
  struct Client {
    std::string tool;
    std::vector<std::string> fetch, log;
  } clients[] = {
      {"git", {"git", "clone", "-q", base + "/git/hello", "git"}, {"git", "-C", "git", "log", "--format=%s"}},
      {"hg", {"hg", "clone", "-q", base + "/hg/hello", "hg"}, {"hg", "-R", "hg", "log", "-T", "{desc}\n"}},
      {"brz", {"brz", "branch", "-q", base + "/bzr/hello", "bzr"}, {"brz", "log", "--line", "bzr"}},
      {"fossil",
       {"fossil", "clone", "--admin-user", "farm", base + "/fossil/hello", "hello.fossil"},
       {"fossil", "timeline", "-R", "hello.fossil", "-t", "ci", "-F", "%c"}},
  };
  // The clients' own files (fossil's, Breezy's) go to a home of the test's.
  std::filesystem::create_directories(dir + "/home");
  for (auto& c : clients) {
    if (!rt::LookPath(c.tool).ok()) continue;
    for (auto* argv : {&c.fetch, &c.log}) argv->insert(argv->begin(), {"env", "HOME=" + dir + "/home", "USER=farm"});
    auto fetched = farmtest::Run(c.fetch, dir);
    ASSERT_TRUE(fetched.ok()) << c.tool << ": " << fetched.status();
    auto log = farmtest::Run(c.log, dir);
    ASSERT_TRUE(log.ok()) << c.tool << ": " << log.status();
    EXPECT_TRUE(absl::StrContains(*log, "second") && absl::StrContains(*log, "first")) << c.tool << ": " << *log;
  }
}

// A farm whose new ports are taken by someone else is refused in one line
// before anything starts.
TEST(FarmPorts, ABusyPortOfTheWholeFarmRefusesTheStart) {
  rt::testutil::TempDir tmp;
  const int base = farmtest::FreePorts();
  ASSERT_NE(base, 0);
  auto busy = rt::net::Listen("tcp", absl::StrCat("127.0.0.1:", base + farmtest::kDashlynPort));
  ASSERT_TRUE(busy.ok());
  std::string out;
  rt::Command c({farmtest::BinaryDir() + "/bin/farm", "-state=" + tmp.path() + "/state", absl::StrCat("-port=", base),
                 "-src=" + farmtest::SourceDir()});
  EXPECT_FALSE(c.CombinedOutput(&out).ok());
  EXPECT_EQ(out, absl::StrCat("farm: port ", base + farmtest::kDashlynPort, " is in use (the farm needs ports ", base, "-",
                              base + farmtest::kFarmPorts - 1, " on 127.0.0.1; choose others with -port=N)\n"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/state"));
}

}  // namespace

namespace {

// A bot that ends at once, again and again (here zubberbot, given a corpus
// server address it cannot use), stops the farm with one line naming its
// log and quoting its last words.
TEST(FarmBots, ABotThatKeepsExitingStopsTheFarmNamingItsLog) {
  rt::testutil::TempDir tmp;
  const int base = farmtest::FreePorts();
  ASSERT_NE(base, 0);
  farmtest::Launcher farm(tmp.path() + "/state", base, {"farm.vm_cpus=4", "zubberbot.corpex_url=ftp://corpex.example"});
  EXPECT_TRUE(farm.WaitOutput("farm: stopped", absl::Minutes(3))) << farm.Output();
  const std::string out = farm.Output();
  const std::string log = tmp.path() + "/state/logs/zubberbot.log";
  size_t at = out.find("farm: zubberbot keeps failing (exit status 1, 5 times");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_TRUE(absl::StrContains(line, "its log is " + log + ", ending \"")) << line;
  EXPECT_TRUE(absl::StrContains(line, "want an http or https URL")) << line;
  EXPECT_EQ(farm.Stop(), "exit status 1") << out;
  EXPECT_TRUE(farmtest::ProcessesOf(tmp.path() + "/state").empty());
}

}  // namespace
