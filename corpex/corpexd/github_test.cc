// corpexd mirroring GitHub end to end: two repositories of the GitHub
// stand-in (over TLS), whose writes go as signed webhooks to the event
// relay, which corpexd follows with -pubsub. The first mirror, changes that
// reach the log through the relay, a wake-up that brings nothing, and a
// corpus replaying the log that matches the stand-in field for field.
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "absl/strings/str_cat.h"
#include "cmd/eventrelay/testing_relay.h"
#include "corpex/corpus.h"
#include "corpex/mutlog.h"
#include "corpex/testing_github.h"
#include "gtest/gtest.h"
#include "platform/github/client.h"
#include "platform/github/standin.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/task.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

constexpr char kSecret[] = "hook-secret";

class CorpexdGitHub : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pki_.Init()) GTEST_SKIP() << "no openssl tool";
    rt::tls::Certificate leaf = pki_.Issue("servers", {"IP:127.0.0.1", "DNS:localhost"});
    // The relay over TLS (webhooks are refused in plain HTTP).
    relay_ = std::make_unique<eventrelay::testing::TLSRelay>(kSecret, leaf);
    ASSERT_TRUE(relay_->ok());
    relayURL_ = relay_->URL();

    platform::github::StandIn::Options o;
    corpex::testutil::GitHubUsers(o.fixture);
    o.fixture.repos.push_back(corpex::testutil::GitHubRepoFixture("zu", "zu", 150, 0, deleted_));
    o.fixture.repos.push_back(corpex::testutil::GitHubRepoFixture("zu", "tools", 100, 1000000));
    o.tls = leaf;
    o.webhook_url = relayURL_ + "/github-webhook";
    o.webhook_secret = kSecret;
    o.webhook_roots_pem = pki_.ca_pem;
    auto gh = platform::github::StandIn::Start(std::move(o));
    ASSERT_TRUE(gh.ok()) << gh.status();
    gh_ = std::move(*gh);

    rt::http::ClientOptions co;
    co.tls.root_cas_pem = pki_.ca_pem;
    http_ = std::make_unique<rt::http::Client>(co);
    std::filesystem::create_directories(t_.path() + "/home");
    std::filesystem::create_directories(t_.path() + "/data");
    ASSERT_TRUE(rt::WriteFile(t_.path() + "/home/.github-issue-token", "bot:t-bot\n", 0600).ok());
  }

  std::map<std::string, std::string> Env() {
    return {{"HOME", t_.path() + "/home"},
            {"SSL_CERT_FILE", pki_.dir + "/ca.pem"},
            {settings::EnvName("corpex.github_api_url"), gh_->URL()}};
  }

  // A write on the stand-in as the bot.
  void Write(const std::string& method, const std::string& path, const std::string& body) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), method, gh_->URL() + path, body);
    req.header.Set("Authorization", "token t-bot");
    auto res = http_->Do(req);
    ASSERT_TRUE(res.ok()) << res.status();
    ASSERT_LT((*res)->status_code, 300) << (*res)->ReadBody().value_or("");
    (void)(*res)->ReadBody();
  }

  rt::tls::testing::TestPKI pki_;
  rt::testutil::TempDir t_;
  const std::set<int64_t> deleted_ = {7};
  std::unique_ptr<eventrelay::testing::TLSRelay> relay_;
  std::string relayURL_;
  std::unique_ptr<platform::github::StandIn> gh_;
  std::unique_ptr<rt::http::Client> http_;
};

TEST_F(CorpexdGitHub, MirrorsTwoRepositoriesAndFollowsTheRelay) {
  rt::testutil::Program leader({rt::testutil::BinaryPath("corpexd"), "-listen", "127.0.0.1:0", "-data-dir",
                                t_.path() + "/data", "-watch-github", "zu/zu,zu/tools", "-pubsub", relayURL_},
                               Env());
  ASSERT_TRUE(leader.started());
  // The first mirror of both.
  for (const char* r : {"zu/zu", "zu/tools"}) {
    ASSERT_TRUE(leader.err.WaitForText(absl::StrCat("sync github ", r, ": sync = <nil>; sleeping"), absl::Seconds(60)))
        << leader.err.Text();
  }
  EXPECT_TRUE(leader.err.WaitForText("sync github zu/zu: getting issue 7 ..."));
  // Wait until the subscription polls the relay, so that no event is
  // published before it.
  ASSERT_TRUE(relay_->relay().AwaitWaiting(1, absl::Seconds(10)));
  ASSERT_EQ(relay_->relay().NumWaiting(), 1u);

  // A label added and a title edited reach the log through the relay. Each
  // wait reads only what came after its write: the first mirror logged
  // every issue as changed.
  size_t at = leader.err.Size();
  Write("POST", "/repos/zu/tools/issues/10/labels", R"(["Documentation"])");
  ASSERT_TRUE(
      leader.err.WaitForText("sync github zu/tools: changed issue 10: issue 10 of tools", absl::Seconds(10), at))
      << leader.err.Text();
  // The label and milestone pages of that change's sync come from the
  // response store (still fresh) and add nothing.
  EXPECT_TRUE(leader.err.WaitForText("no new items of type platform::github::LabelRecord", absl::Seconds(10), at));
  EXPECT_TRUE(leader.err.WaitForText("no new items of type platform::github::MilestoneRecord", absl::Seconds(10), at));
  // That sync has ended before the next event, which would otherwise join it.
  ASSERT_TRUE(leader.err.WaitForText("sync github zu/tools: sync = <nil>; sleeping", absl::Seconds(10), at))
      << leader.err.Text();
  at = leader.err.Size();
  Write("PATCH", "/repos/zu/zu/issues/3", R"({"title":"a better title"})");
  ASSERT_TRUE(leader.err.WaitForText("sync github zu/zu: changed issue 3: a better title", absl::Seconds(10), at))
      << leader.err.Text();
  ASSERT_TRUE(leader.err.WaitForText("sync github zu/zu: sync = <nil>; sleeping", absl::Seconds(10), at))
      << leader.err.Text();

  // A wake-up that brings nothing: the direct client again after 1, 2, 4 s.
  size_t from = leader.err.Size();
  pubsubtypes::Event e;
  e.GitHub = std::make_shared<pubsubtypes::GitHubEvent>();
  e.GitHub->Action = "edited";
  e.GitHub->RepoOwner = "zu";
  e.GitHub->Repo = "tools";
  e.GitHub->IssueNumber = 10;
  relay_->relay().Publish(e);
  for (const char* d : {"1s", "2s", "4s"}) {
    ASSERT_TRUE(leader.err.WaitForText(absl::StrCat("sync github zu/tools: expect changes; re-polling in ", d),
                                       absl::Seconds(15), from))
        << leader.err.Text();
  }
  EXPECT_NE(leader.err.Text().find("no changed issues; cached=false", from), std::string::npos);

  ASSERT_TRUE(leader.Signal(SIGTERM).ok());
  EXPECT_EQ(leader.Wait(), "exit status 0") << leader.err.Text();

  // A corpus replaying the log holds what the stand-in lists.
  std::unique_ptr<corpex::DiskMutationLogger> log = corpex::NewDiskMutationLogger(t_.path() + "/data");
  corpex::Corpus c;
  ASSERT_TRUE(c.Initialize(rt::Background(), log.get()).ok());
  ASSERT_NE(c.GitHub(), nullptr);
  platform::github::Client gh({.base_url = gh_->URL(),
                               .token = "t-bot",
                               .transport = [this](rt::http::Request& r) { return http_->Do(r); }});
  size_t issues = 0;
  for (const auto& [repo, deleted] : std::vector<std::pair<std::string, std::set<int64_t>>>{{"zu", deleted_},
                                                                                             {"tools", {}}}) {
    auto all = corpex::testutil::ListAllIssues(rt::Background(), gh, "zu", repo);
    ASSERT_TRUE(all.ok()) << all.status();
    issues += all->size() + deleted.size();
    c.RLock();
    const corpex::GitHubRepo* r = c.GitHub()->Repo("zu", repo);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(corpex::testutil::GitHubDiffs(*r, *all, deleted), std::vector<std::string>()) << repo;
    EXPECT_TRUE(r->Issue(10)->HasLabel("Documentation") || repo == "zu");
    c.RUnlock();
  }
  EXPECT_EQ(issues, 250u);
}

// Start-up refuses a bad repository list and a missing token.
TEST_F(CorpexdGitHub, StartUpFailures) {
  struct {
    std::vector<std::string> args;
    bool token;
    std::string want;
  } cases[] = {
      {{"-watch-github", "zu"}, true, "Invalid github repo: zu. Should be 'owner/repo,owner2/repo2'"},
      {{"-watch-github", "zu/zu,zu/"}, true, "Invalid github repo: zu/. Should be 'owner/repo,owner2/repo2'"},
      {{"-watch-github", "zu/zu"}, false, "getting github token: "},
  };
  for (const auto& c : cases) {
    if (!c.token) std::filesystem::remove(t_.path() + "/home/.github-issue-token");
    std::vector<std::string> argv = {rt::testutil::BinaryPath("corpexd"), "-listen", "127.0.0.1:0", "-data-dir",
                                     t_.path() + "/data"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    rt::testutil::Program p(argv, Env());
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(), "exit status 1") << c.want;
    EXPECT_NE(p.err.Text().find(c.want), std::string::npos) << p.err.Text();
  }
}

}  // namespace
