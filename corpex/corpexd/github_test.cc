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

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/eventrelay/relay.h"
#include "cmd/eventrelay/testing_relay.h"
#include "corpex/corpexpb/corpex.pb.h"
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
#include "runtime/testing_log.h"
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
    // The timeline of zu/zu: issue 1 with 250 comments and 230 events (one
    // with a member no table names), pull request 6 with two reviews.
    platform::github::Repo& zu = o.fixture.repos.back();
    const absl::Time t0 = absl::FromUnixSeconds(1767225600);
    for (int k = 0; k < 250; k++) {
      zu.issues[0].comments.push_back({500000 + k, k % 2 ? "alice" : "bob", absl::StrCat("comment ", k), t0,
                                       t0 + absl::Seconds(k)});
    }
    for (int k = 0; k < 230; k++) {
      platform::github::Event e;
      e.id = 600000 + k;
      e.event = k % 2 ? "labeled" : "unlabeled";
      e.actor = "carol";
      e.label = "bug";
      e.created = t0 + absl::Seconds(k);
      zu.issues[0].events.push_back(e);
    }
    zu.issues[0].events[3].extra_json = R"({"performed_via_github_app":{"slug":"zubot","id":7}})";
    zu.issues[5].reviews.push_back({700001, "alice", "COMMENTED", "a nit", "abc", "MEMBER", t0, ""});
    zu.issues[5].reviews.push_back({700002, "bob", "APPROVED", "LGTM", "abc", "MEMBER", t0 + absl::Minutes(1), ""});
    o.fixture.teams = {{55, "tools-team"}};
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

// The timeline: the first mirror brings every comment, event and review;
// once the watermarks pass the update times, a later poll asks for the
// timeline of the changed issue only, and a new comment, an edited one, a
// new label, a submitted review and a review request each reach the log,
// with "Date" answers in the RFC 850 and asctime forms.
TEST_F(CorpexdGitHub, MirrorsTheTimelineAndFollowsItsChanges) {
  rt::testutil::Program leader({rt::testutil::BinaryPath("corpexd"), "-listen", "127.0.0.1:0", "-data-dir",
                                t_.path() + "/data", "-watch-github", "zu/zu", "-pubsub", relayURL_},
                               Env());
  ASSERT_TRUE(leader.started());
  ASSERT_TRUE(leader.err.WaitForText("sync github zu/zu: sync = <nil>; sleeping", absl::Seconds(60)))
      << leader.err.Text();
  ASSERT_TRUE(relay_->relay().AwaitWaiting(1, absl::Seconds(10)));
  const size_t mirrored = leader.err.Size();
  // Each write wakes one poll; every wait reads only what came after it.
  auto step = [&](const std::string& method, const std::string& path, const std::string& body, const std::string& want) {
    const size_t at = leader.err.Size();
    const int comments = gh_->RequestsTo("/comments"), events = gh_->RequestsTo("/events"),
              reviews = gh_->RequestsTo("/reviews");
    Write(method, path, body);
    EXPECT_TRUE(leader.err.WaitForText(want, absl::Seconds(20), at)) << leader.err.Text().substr(at);
    EXPECT_TRUE(leader.err.WaitForText("sync github zu/zu: sync = <nil>; sleeping", absl::Seconds(20), at))
        << leader.err.Text().substr(at);
    const std::string after = leader.err.Text().substr(at);
    EXPECT_FALSE(absl::StrContains(after, "invalid server Date response")) << after;
    return std::vector<int>{gh_->RequestsTo("/comments") - comments, gh_->RequestsTo("/events") - events,
                            gh_->RequestsTo("/reviews") - reviews};
  };
  gh_->SetDateForm(rt::http::HTTPDateForm::kRFC850);
  // A new comment on issue 1: its 251 comments are asked for again from the
  // oldest (three answers), its events from the third page; nothing else.
  std::vector<int> asked = step("POST", "/repos/zu/zu/issues/1/comments", R"({"body":"a new comment"})",
                                "sync github zu/zu: comment sync: 1 issues remaining; syncing issue 1");
  EXPECT_EQ(asked, (std::vector<int>{3, 1, 0}));
  gh_->SetDateForm(rt::http::HTTPDateForm::kAsctime);
  step("PATCH", "/repos/zu/zu/issues/comments/900000", R"({"body":"better words"})",
       "sync github zu/zu: event sync: 1 issues remaining; syncing issue 1");
  step("POST", "/repos/zu/zu/issues/1/labels", R"(["Documentation"])", "sync github zu/zu: changed issue 1: ");
  gh_->SetDateForm(rt::http::HTTPDateForm::kIMF);
  asked = step("POST", "/repos/zu/zu/pulls/6/reviews", R"({"event":"APPROVE","body":"ship it"})",
               "sync github zu/zu: reviews sync: 1 issues remaining; syncing issue 6");
  EXPECT_EQ(asked[2], 1);
  step("POST", "/repos/zu/zu/pulls/6/requested_reviewers", R"({"reviewers":["carol"],"team_reviewers":["tools-team"]})",
       "sync github zu/zu: event sync: 1 issues remaining; syncing issue 6");
  const std::string after = leader.err.Text().substr(mirrored);
  for (const char* other : {"syncing issue 2\n", "syncing issue 5\n", "syncing issue 12\n"}) {
    EXPECT_FALSE(absl::StrContains(after, other)) << "only changed issues are synced again: " << other;
  }
  ASSERT_TRUE(leader.Signal(SIGTERM).ok());
  EXPECT_EQ(leader.Wait(), "exit status 0") << leader.err.Text();

  // The log: each step's mutations as the Parts of the sync make them.
  std::unique_ptr<corpex::DiskMutationLogger> log = corpex::NewDiskMutationLogger(t_.path() + "/data");
  std::vector<corpexpb::GithubIssueMutation> muts;
  {
    std::shared_ptr<corpex::MutationQueue> q = log->GetMutations(rt::Background());
    ASSERT_NE(q, nullptr);
    for (std::optional<corpex::MutationStreamEvent> ev = q->Recv(); ev && !ev->End; ev = q->Recv()) {
      ASSERT_TRUE(ev->Err.ok()) << ev->Err;
      if (ev->Mutation->has_github_issue()) muts.push_back(ev->Mutation->github_issue());
    }
  }
  int newComment = 0, edited = 0, extra = 0, commentStatuses = 0;
  for (const auto& m : muts) {
    if (m.number() != 1) continue;
    commentStatuses += m.has_comment_status();
    for (const auto& c : m.comment()) {
      if (c.id() != 900000) continue;
      if (c.has_user()) {
        newComment++;
        EXPECT_TRUE(m.has_comment_status()) << "one answer, one mutation with the status";
        EXPECT_EQ(c.body(), "a new comment");
      } else {
        edited++;
        EXPECT_EQ(c.body(), "better words");
        EXPECT_TRUE(c.has_updated() && !c.has_created());
      }
    }
    for (const auto& e : m.event()) extra += !e.other_json().empty();
  }
  EXPECT_EQ(newComment, 1);
  EXPECT_EQ(edited, 1);
  EXPECT_EQ(extra, 1);
  // The first mirror, the new comment, the edit, the label; and again
  // when a sync's "Date" (whole seconds) was not after the update.
  EXPECT_GE(commentStatuses, 4);

  // A corpus replaying the log.
  rt::testutil::LogCapture replayLog;
  corpex::Corpus c;
  std::unique_ptr<corpex::DiskMutationLogger> replay = corpex::NewDiskMutationLogger(t_.path() + "/data");
  ASSERT_TRUE(c.Initialize(rt::Background(), replay.get()).ok());
  c.RLock();
  const corpex::GitHubRepo* r = c.GitHub()->Repo("zu", "zu");
  ASSERT_NE(r, nullptr);
  const corpex::GitHubIssue* i1 = r->Issue(1);
  // (Whether the last issues written count as synced depends on the
  // second: a watermark equal to the update time is stale.)
  EXPECT_EQ(i1->comments.size(), 251u);
  EXPECT_EQ(i1->comments.at(900000)->Body, "better words");
  // 230, the "commented" event of the new comment and the label.
  EXPECT_EQ(i1->events.size(), 232u);
  int labeled = 0;
  for (const auto& [id, e] : i1->events) labeled += e->Type == "labeled" && e->Label == "Documentation";
  EXPECT_EQ(labeled, 1);
  const corpex::GitHubIssue* pr = r->Issue(6);
  EXPECT_EQ(pr->reviews.size(), 3u);
  int requests = 0, approved = 0;
  for (const auto& [id, e] : pr->events) {
    if (e->Type != "review_requested") continue;
    requests++;
    EXPECT_TRUE((e->Reviewer != nullptr && e->Reviewer->ID == 3) ||
                (e->TeamReviewer != nullptr && e->TeamReviewer->Slug == "tools-team"));
    EXPECT_EQ(e->ReviewRequester->ID, 4);  // the bot
  }
  for (const auto& [id, rv] : pr->reviews) approved += rv->State == "APPROVED";
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(approved, 2);
  int withReviews = 0;
  (void)r->ForeachIssue([&](const corpex::GitHubIssue& i) {
    withReviews += !i.reviews.empty();
    return absl::OkStatus();
  });
  EXPECT_EQ(withReviews, 1);
  c.RUnlock();
  EXPECT_TRUE(replayLog.Has("Unknown JSON in log: {\"performed_via_github_app\":{\"id\":7,\"slug\":\"zubot\"}}"));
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
