// vannabot against the GitHub stand-in (with its git side) and the
// review-server stand-in, running the real git: importing a pull request
// as a change and as a new patch set, the failures that leave nothing
// behind, the commit message, the conditional fetch, posting without
// duplicates, and the decision of a pass.
#include "cmd/vannabot/bot.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "cmd/vannabot/testing_world.h"
#include "cmd/zubberbot/testing_mirror.h"
#include "corpex/gerrit.h"
#include "gerrit/client.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/http/client.h"
#include "runtime/digest.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace vannabot {
namespace {

using testutil::Git;

// Drives a real Bot, with real git commands, against two local servers: one plays GitHub and its
// git side, the other the review server. SetUp seeds the repositories, starts both servers, points
// the settings at the review server and builds the bot. A test then acts on the GitHub side
// through REST calls and pushes, calls Refresh when the corpus should catch up, and calls the bot.
// Results are read back from the servers, the clone directories and the bot's own maps. Until
// Refresh runs, the corpus lags behind GitHub, which several tests rely on.
class Vannabot : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = t_.path();
    testutil::SeedGit(d);
    // A fatal assertion inside a helper only leaves the helper, so SetUp has to stop here by
    // itself when seeding failed.
    if (HasFatalFailure()) return;

    auto review = gerrit::gerrittest::Server::Start({.username = "git-vannabot.zu.example", .password = "pw"});
    ASSERT_TRUE(review.ok()) << review.status();
    review_ = std::move(*review);
    review_->SetGitRepo("zu", d + "/srv/zu", true);

    platform::github::StandIn::Options o;
    o.fixture = testutil::Fixture(d);
    auto gh = platform::github::StandIn::Start(std::move(o));
    ASSERT_TRUE(gh.ok()) << gh.status();
    gh_ = std::move(*gh);
    // Set after review_ has started, because its URL is known only then. The git base ends in a
    // slash since a repository's URL is this text with the name added.
    overrides_ = std::make_unique<settings::ScopedOverride>(settings::ScopedOverride::Values{
        {"vannabot.gerrit_url", review_->URL()}, {"vannabot.gerrit_git_url", review_->URL() + "/"}});

    b_ = std::make_unique<Bot>(Bot::Options{.workdir = d + "/work", .command_timeout = absl::Seconds(60)});
    b_->githubClient = std::make_shared<platform::github::Client>(
        platform::github::Client::Options{.base_url = gh_->URL(), .token = "t-bot"});
    b_->gerritClient = gerrit::NewClient(review_->URL(), gerrit::BasicAuth("git-vannabot.zu.example", "pw"));
    b_->gerritProjectWhitelist = {"zu"};
    Refresh();
  }

  // The corpus as the stand-in's GitHub side is now.
  void Refresh() {
    if (b_->corpus == nullptr) b_->corpus = std::make_shared<corpex::Corpus>();
    ASSERT_TRUE(zubberbot::testutil::Mirror(ctx_, gh_->URL(), "t-bot", {{"zuorg", "zu"}}, *b_->corpus, nullptr).ok());
  }

  // A REST call as token's user; the status.
  int Call(const std::string& method, const std::string& path, const std::string& body,
           const std::string& token = "t-carol") {
    rt::http::Request req = rt::http::NewRequest(ctx_, method, gh_->URL() + path, body);
    req.header.Set("Authorization", "token " + token);
    req.header.Set("Content-Type", "application/json");
    auto res = rt::http::DefaultClient().Do(req);
    EXPECT_TRUE(res.ok()) << res.status();
    // Zero is no HTTP status, so a failed transport also fails the caller's comparison with 200 or
    // 201.
    if (!res.ok()) return 0;
    (void)(*res)->ReadBody();
    return (*res)->status_code;
  }

  // Pushes a commit changing file to branch of the GitHub side, as carol.
  void PushToBranch(const std::string& branch, const std::string& file, const std::string& text) {
    const std::string w = t_.path() + "/contrib";
    if (!std::filesystem::exists(w)) Git({"clone", "-q", gh_->URL() + "/zuorg/zu.git", w});
    // The -B option puts the branch at the current HEAD. In a second call for the same branch that
    // HEAD is the commit of the first, so the new commit goes on top and the push is a plain
    // fast-forward.
    Git({"-C", w, "checkout", "-q", "-B", branch});
    ASSERT_TRUE(rt::WriteFile(w + "/" + file, text).ok());
    Git({"-C", w, "add", file});
    // The identity is given on the command line so the commit does not depend on the machine's git
    // configuration; the import is later checked to keep this author.
    Git({"-C", w, "-c", "user.name=Carol Contributor", "-c", "user.email=carol@example.com", "commit", "-q", "-m",
         "change " + file});
    Git({"-C", w, "push", "-q", "origin", "HEAD:refs/heads/" + branch});
  }

  // Opens pull request 1 from branch, labelled "cla: yes"; its full record.
  PullRequest OpenPR(const std::string& title, const std::string& body) {
    PushToBranch("feature", "a.txt", "one\n");
    rt::json::Value v = rt::json::Value::object();
    v["title"] = title;
    v["body"] = body;
    v["head"] = "feature";
    v["base"] = "master";
    // Needs a fresh server: the label call and the fetch below assume that the new pull request
    // gets number 1.
    EXPECT_EQ(Call("POST", "/repos/zuorg/zu/pulls", rt::json::Marshal(v)), 201);
    EXPECT_EQ(Call("POST", "/repos/zuorg/zu/issues/1/labels", R"(["cla: yes"])", "t-bot"), 200);
    Refresh();
    auto pr = b_->getFullPR(ctx_, "zuorg", "zu", 1);
    EXPECT_TRUE(pr.ok()) << pr.status();
    return pr.ok() ? *pr : PullRequest{};
  }

  static rt::http::Values Query(const std::vector<std::pair<std::string, std::string>>& kv) {
    rt::http::Values q;
    for (const auto& [k, v] : kv) q.Set(k, v);
    return q;
  }

  // Reads the first page only, at 100 comments; a test with more has to page by itself. A listing
  // that fails gives an empty list, after the failure is recorded.
  std::vector<std::string> Comments(int n) {
    std::vector<std::string> out;
    auto page = b_->githubClient->ListComments(ctx_, "zuorg", "zu", n, Query({{"per_page", "100"}}));
    EXPECT_TRUE(page.ok()) << page.status();
    if (page.ok()) {
      for (const auto& c : page->items) out.push_back(c.Body.value_or(""));
    }
    return out;
  }

  // Nothing of an import is left: no worktree, and the clone holds master only.
  void ExpectCleanedUp() {
    const std::string work = t_.path() + "/work";
    if (std::filesystem::exists(work + "/tmp")) {
      EXPECT_TRUE(std::filesystem::is_empty(work + "/tmp"));
    }
    // This iterator throws when repos is missing, so call the helper only after an import that got
    // as far as cloning.
    for (const auto& e : std::filesystem::directory_iterator(work + "/repos")) {
      EXPECT_EQ(Git({"-C", e.path().string(), "branch", "--format=%(refname:short)"}), "master");
      // Checked apart from tmp, since git keeps its own record of a worktree after the directory
      // is deleted.
      EXPECT_EQ(Git({"-C", e.path().string(), "worktree", "list", "--porcelain"}).find("worktree_"),
                std::string::npos);
    }
  }

  rt::Context ctx_ = rt::Background();
  // Members are destroyed from the last to the first: the bot goes before the settings and servers
  // it uses, and the directory goes after them.
  rt::testutil::TempDir t_;
  std::unique_ptr<gerrit::gerrittest::Server> review_;
  std::unique_ptr<platform::github::StandIn> gh_;
  std::unique_ptr<settings::ScopedOverride> overrides_;
  std::unique_ptr<Bot> b_;
};

// The prefix needs a word after x/ and counts only at the start: "x/abc/def: fix" loses "x/abc/",
// while "x/: fix" has no word and a later x/abc/ is left in place.
TEST(CleanTitle, RemovesOnlyTheFirstTwoPathElementsOfXTitles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x/abc/def/ghi: fix", "def/ghi: fix"},
      {"x/abc/def: fix", "def: fix"},
      {"xyz: fix", "xyz: fix"},
      {"x/: fix", "x/: fix"},
      {"cmd/zu: x/abc/ fix", "cmd/zu: x/abc/ fix"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanTitle(in), want) << in;
}

// The tag is what marks a message as a server's abandon notice; the text alone does not.
gerrit::ChangeMessageInfo Msg(const std::string& text, const std::string& tag) {
  gerrit::ChangeMessageInfo m;
  m.Message = text;
  m.Tag = tag;
  return m;
}

TEST(GetAbandonReason, TakesTheLastAbandonMessage) {
  gerrit::ChangeInfo ch;
  EXPECT_EQ(getAbandonReason(ch), "");
  ch.Messages = {Msg("Abandoned\n\nold", "autogenerated:gerrit:abandon"),
                 Msg("Restored", "autogenerated:gerrit:restore"),
                 Msg("Abandoned", "autogenerated:gerrit:abandon")};
  // The last abandon notice carries no reason, and the search does not fall back to "old" from the
  // earlier one.
  EXPECT_EQ(getAbandonReason(ch), "");
  ch.Messages.push_back(Msg("Abandoned\n\nduplicate of 12", "autogenerated:gerrit:abandon"));
  EXPECT_EQ(getAbandonReason(ch), "duplicate of 12");
  ch.Messages.push_back(Msg("no longer needed", "autogenerated:gerrit:abandon"));
  ch.Messages.push_back(Msg("Abandoned\n\nby a person", ""));
  // The untagged message is last but is skipped. The tagged one before it lacks the "Abandoned"
  // heading, so its whole text is the reason.
  EXPECT_EQ(getAbandonReason(ch), "no longer needed");
}

TEST_F(Vannabot, CommitMessage) {
  PullRequest pr;
  // The Change-Id is made from ID, the pull request footer from Number; different values here
  // would expose a mix-up.
  pr.ID = 77;
  pr.Number = 5;
  pr.Title = "x/abc/def/ghi: fix  ";
  pr.HeadSHA = std::string(40, 'a');
  pr.BaseOwner = "zuorg";
  pr.BaseName = "zu";
  const std::string gen = genChangeID(pr);
  EXPECT_EQ(gen, "I" + rt::DigestHex(rt::DigestKind::kSHA1, "zuorg_github_pull_request_id_77"));
  const std::string footers = absl::StrCat("Change-Id: ", gen, "\nGitHub-Last-Rev: ", pr.HeadSHA,
                                           "\nGitHub-Pull-Request: zuorg/zu#5\n");
  // An empty description: title, one blank line, footers.
  auto m = b_->commitMessage(ctx_, pr, nullptr);
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(*m, "def/ghi: fix\n\n" + footers);
  // A new title keeps the generated Change-Id.
  pr.Title = "zu: other";
  pr.Body = "Line one.\n\n\n\nLine two.   \n";
  m = b_->commitMessage(ctx_, pr, nullptr);
  ASSERT_TRUE(m.ok()) << m.status();
  // The run of blank lines shrinks to one and the spaces after "Line two." are cut.
  EXPECT_EQ(*m, "zu: other\n\nLine one.\n\nLine two.\n\n" + footers);

  // A Change-Id of the description is used and its line removed.
  const std::string own = "I" + std::string(40, 'b');
  pr.Body = "Fixes it.\nChange-Id: " + own + "\n";
  m = b_->commitMessage(ctx_, pr, nullptr);
  ASSERT_TRUE(m.ok()) << m.status();
  // The footer takes the description's id in place of the generated one, so the id appears once.
  EXPECT_EQ(*m, absl::StrCat("zu: other\n\nFixes it.\n\nChange-Id: ", own, "\nGitHub-Last-Rev: ", pr.HeadSHA,
                             "\nGitHub-Pull-Request: zuorg/zu#5\n"));

  // One that another change carries already is not.
  const std::string taken = "I" + std::string(40, 'c');
  // Puts a change with that id into the corpus, where commitMessage looks for owners of an id. Its
  // message has no GitHub-Pull-Request footer, so it can't count as this pull request's own.
  ASSERT_TRUE(zubberbot::testutil::AddChange(*b_->corpus, nullptr,
                                             {.num = 40, .branch = "master", .status = "new",
                                              .msg = "zu: someone's\n\nChange-Id: " + taken + "\n",
                                              .commitHex = std::string(40, '1'), .metaHex = std::string(40, '2'),
                                              .commitTime = absl::Now()})
                  .ok());
  pr.Body = "Fixes it.\nChange-Id: " + taken + "\n";
  m = b_->commitMessage(ctx_, pr, nullptr);
  ASSERT_TRUE(m.ok()) << m.status();
  // The line is still taken out of the text even though its id is refused, and the generated id
  // comes back.
  EXPECT_EQ(*m, "zu: other\n\nFixes it.\n\n" + footers);
}

TEST_F(Vannabot, ImportsAPullRequestAndItsNewCommits) {
  PullRequest pr = OpenPR("x/abc/def: fix the thing", "It was broken.");
  ASSERT_FALSE(pr.HeadSHA.empty());
  EXPECT_EQ(pr.BaseRef, "master");
  EXPECT_EQ(pr.BaseGitURL, gh_->URL() + "/zuorg/zu.git");
  {
    absl::Status st = b_->importGerritChangeFromPR(ctx_, pr, nullptr);
    ASSERT_TRUE(st.ok()) << st;
  }
  ExpectCleanedUp();

  auto changes = b_->gerritClient->QueryChanges(ctx_, "project:zu", gerrit::QueryChangesOpt{
                                                                        .Fields = {"CURRENT_REVISION", "CURRENT_COMMIT",
                                                                                   "MESSAGES"}});
  ASSERT_TRUE(changes.ok()) << changes.status();
  ASSERT_EQ(changes->size(), 1u);
  const gerrit::ChangeInfo& ch = *changes->front();
  EXPECT_EQ(ch.ChangeID, genChangeID(pr));
  const auto& rev = ch.Revisions.at(ch.CurrentRevision);
  ASSERT_NE(rev.Commit, nullptr);
  EXPECT_EQ(rev.Commit->Message, absl::StrCat("def: fix the thing\n\nIt was broken.\n\nChange-Id: ", genChangeID(pr),
                                              "\nGitHub-Last-Rev: ", pr.HeadSHA,
                                              "\nGitHub-Pull-Request: zuorg/zu#1\n"));
  // The squashed commit keeps the contributor as author, although the bot pushes it.
  EXPECT_EQ(rev.Commit->Author.Name, "Carol Contributor");
  ASSERT_FALSE(ch.Messages.empty());
  EXPECT_TRUE(absl::StrContains(ch.Messages[0].Message,
                                "This Gerrit CL corresponds to GitHub PR zuorg/zu#1.\n\nAuthor: Carol Contributor "
                                "<carol@example.com>"))
      << ch.Messages[0].Message;
  const std::string link = absl::StrCat(review_->URL(), "/c/zu/+/", ch.ChangeNumber);
  std::vector<std::string> comments = Comments(1);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_TRUE(absl::StartsWith(comments[0], absl::StrCat("This PR (HEAD: ", pr.HeadSHA,
                                                         ") has been imported to Gerrit for code review.\n\nPlease "
                                                         "visit ",
                                                         link, " to see it.\n\nTip: You can toggle comments from me "
                                                         "using the `comments` slash command (e.g. `/comments off`)")))
      << comments[0];

  // The review server finds the change by its footer.
  auto found = b_->gerritChangeForPR(ctx_, pr);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->ChangeNumber, ch.ChangeNumber);
  EXPECT_EQ((*found)->Status, "NEW");

  // A new commit: a new patch set of the same change and a new notice.
  PushToBranch("feature", "b.txt", "two\n");
  // Fetched again because pr still holds the old head; the cached ETag must not hide the new
  // commit.
  auto pr2 = b_->getFullPR(ctx_, "zuorg", "zu", 1);
  ASSERT_TRUE(pr2.ok()) << pr2.status();
  ASSERT_NE(pr2->HeadSHA, pr.HeadSHA);
  Refresh();
  {
    // Passing no change here still adds a patch set, because the Change-Id comes from the pull
    // request's unchanged ID and the server matches on it.
    absl::Status st = b_->importGerritChangeFromPR(ctx_, *pr2, nullptr);
    ASSERT_TRUE(st.ok()) << st;
  }
  ExpectCleanedUp();
  auto again = b_->gerritClient->QueryChanges(ctx_, "project:zu", gerrit::QueryChangesOpt{
                                                                      .Fields = {"CURRENT_REVISION", "ALL_REVISIONS"}});
  ASSERT_TRUE(again.ok()) << again.status();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front()->Revisions.size(), 2u);
  comments = Comments(1);
  ASSERT_EQ(comments.size(), 2u);
  // The second notice names the new head, so it differs from the first and is not dropped as a
  // duplicate.
  EXPECT_TRUE(absl::StrContains(comments[1], pr2->HeadSHA));
}

TEST_F(Vannabot, FailedImportsLeaveNothingBehind) {
  PullRequest pr = OpenPR("zu: fix", "");
  // An unfetchable head.
  PullRequest missing = pr;
  // The fetch refers to the head by number, so 99 asks git for a ref that the server lacks.
  missing.Number = 99;
  absl::Status s = b_->importGerritChangeFromPR(ctx_, missing, nullptr);
  EXPECT_TRUE(absl::StrContains(s.message(), "fetch github pull/99/head]: output: ")) << s;
  ExpectCleanedUp();

  // A push whose output names no change address of the review server.
  {
    settings::ScopedOverride other("vannabot.gerrit_url", "https://elsewhere.example");
    s = b_->importGerritChangeFromPR(ctx_, pr, nullptr);
  }
  EXPECT_TRUE(absl::StartsWith(s.message(), "could not find change URL in command output: ")) << s;
  ExpectCleanedUp();
  EXPECT_TRUE(Comments(1).empty());

  // A command past its time limit is stopped.
  Bot slow({.workdir = t_.path() + "/slow", .command_timeout = absl::Milliseconds(1)});
  // The sleep lasts 5 seconds against a limit of 1 millisecond, so it cannot finish first.
  s = slow.runCmd(ctx_, {"sleep", "5"});
  EXPECT_TRUE(absl::StrContains(s.message(), "time limit")) << s;

  // Dry run: nothing at all.
  Bot dry({.dry_run = true, .workdir = t_.path() + "/dry"});
  EXPECT_TRUE(dry.importGerritChangeFromPR(ctx_, pr, nullptr).ok());
  EXPECT_FALSE(std::filesystem::exists(t_.path() + "/dry"));
}

TEST_F(Vannabot, ConditionalFetch) {
  PullRequest pr = OpenPR("zu: fix", "body");
  // Taken after OpenPR, whose getFullPR has already filled the cache with the record and its ETag.
  const int before = gh_->Remaining("t-bot");
  auto again = b_->getFullPR(ctx_, "zuorg", "zu", 1);
  ASSERT_TRUE(again.ok()) << again.status();
  // A 304 answer has no body, so these fields come from the cached record.
  EXPECT_EQ(again->HeadSHA, pr.HeadSHA);
  EXPECT_EQ(again->Title, "zu: fix");
  EXPECT_EQ(gh_->Remaining("t-bot"), before);  // answered 304, not charged
  EXPECT_FALSE(b_->cachedPRs.at("zuorg/zu#1").etag.empty());
}

TEST_F(Vannabot, PostsOnceAndObeysTheAuthorsCommentsSwitch) {
  OpenPR("zu: fix", "body");
  ASSERT_TRUE(b_->postGitHubMessageNoDup(ctx_, "zuorg", "zu", 1, "hello").ok());
  ASSERT_TRUE(b_->postGitHubMessageNoDup(ctx_, "zuorg", "zu", 1, "hello").ok());  // found by listing
  Refresh();
  ASSERT_TRUE(b_->postGitHubMessageNoDup(ctx_, "zuorg", "zu", 1, "hello").ok());  // found in the corpus
  EXPECT_EQ(Comments(1).size(), 1u);

  // Someone else's switch changes nothing; the author's stops comments.
  EXPECT_EQ(Call("POST", "/repos/zuorg/zu/issues/1/comments", R"({"body":"/comments off"})", "t-dave"), 201);
  ASSERT_TRUE(b_->postGitHubMessageNoDup(ctx_, "zuorg", "zu", 1, "two").ok());
  EXPECT_EQ(Call("POST", "/repos/zuorg/zu/issues/1/comments", R"({"body":"/comments off please"})"), 201);
  // Returns OK although nothing is posted: a muted pull request is no error. The switch is found
  // by listing, as the corpus hasn't seen it yet.
  ASSERT_TRUE(b_->postGitHubMessageNoDup(ctx_, "zuorg", "zu", 1, "three").ok());
  Refresh();
  ASSERT_TRUE(b_->postGitHubMessageNoDup(ctx_, "zuorg", "zu", 1, "three").ok());
  EXPECT_EQ(Call("POST", "/repos/zuorg/zu/issues/1/comments", R"({"body":"/comments on"})"), 201);
  ASSERT_TRUE(b_->postGitHubMessageNoDup(ctx_, "zuorg", "zu", 1, "four").ok());
  // "three" is missing and "four" follows "/comments on": the author's latest switch decides.
  EXPECT_EQ(Comments(1), (std::vector<std::string>{"hello", "/comments off", "two", "/comments off please",
                                                   "/comments on", "four"}));

  EXPECT_EQ(b_->postGitHubMessageNoDup(ctx_, "zuorg", "nope", 1, "x").message(), "unknown github repo zuorg/nope");
}

TEST_F(Vannabot, ReadsEveryPageOfComments) {
  OpenPR("zu: fix", "body");
  // Comments the corpus does not know: the text stands on the second page.
  for (int k = 0; k < 130; k++) {
    // k is 120 for the 121st comment, which is the 21st on page two at 100 a page. Refresh isn't
    // called afterwards, so the bot has to list the comments to find it.
    ASSERT_EQ(Call("POST", "/repos/zuorg/zu/issues/1/comments",
                   absl::StrCat(R"({"body":")", k == 120 ? "the notice" : absl::StrCat("c", k), R"("})")),
              201);
  }
  ASSERT_TRUE(b_->postGitHubMessageNoDup(ctx_, "zuorg", "zu", 1, "the notice").ok());
  auto page = b_->githubClient->ListComments(ctx_, "zuorg", "zu", 1, Query({{"per_page", "100"}, {"page", "2"}}));
  ASSERT_TRUE(page.ok());
  // 130 comments less the 100 on page one leave 30; a repeated notice would make it 31.
  EXPECT_EQ(page->items.size(), 30u);
}

TEST_F(Vannabot, ClosesWithTheAbandonReason) {
  PullRequest pr = OpenPR("zu: fix", "body");
  gerrit::ChangeInfo ch;
  ch.ChangeNumber = 12;
  ch.Project = "zu";
  ch.Status = "NEW";
  // A change still open is refused before anything is posted; the comment list below holds one
  // entry.
  EXPECT_EQ(b_->closePR(ctx_, pr, ch).message(), "invalid status for closed Gerrit change: \"NEW\"");
  ch.Status = "ABANDONED";
  ch.Messages = {Msg("Abandoned\n\nSuperseded by 13.", "autogenerated:gerrit:abandon")};
  ASSERT_TRUE(b_->closePR(ctx_, pr, ch).ok());
  EXPECT_EQ(Comments(1), (std::vector<std::string>{absl::StrCat(
                             "This PR is being closed because [zu.example/cl/12](", review_->URL(),
                             "/c/zu/+/12) has been abandoned.\n\nSuperseded by 13.")}));
  auto issue = b_->githubClient->GetIssue(ctx_, "zuorg", "zu", 1);
  ASSERT_TRUE(issue.ok());
  EXPECT_EQ(issue->first.State, "closed");
}

// The decision of a pass: a change the corpus shows up to date is left
// alone, a pushed message stays pending until the corpus shows it, and
// pull requests without the label or in other repositories are skipped.
TEST_F(Vannabot, PassDecisions) {
  PullRequest pr = OpenPR("zu: fix", "body");
  auto msg = b_->commitMessage(ctx_, pr, nullptr);
  ASSERT_TRUE(msg.ok());
  // Pending: skipped without a push.
  b_->pendingCLs["zuorg/zu#1"] = "an older message";
  b_->checkPullRequests(ctx_);
  // The corpus shows no change for this pull request, so the entry has nothing to be matched with
  // and stays.
  EXPECT_TRUE(b_->pendingCLs.count("zuorg/zu#1"));
  EXPECT_TRUE(Comments(1).empty());

  // The corpus shows the change with exactly that message: pending ends,
  // and the change is up to date (no push, no comment).
  ASSERT_TRUE(zubberbot::testutil::AddChange(*b_->corpus, nullptr,
                                             {.num = 7, .branch = "master", .status = "new", .msg = *msg,
                                              .commitHex = std::string(40, '3'), .metaHex = std::string(40, '4'),
                                              .commitTime = absl::Now()})
                  .ok());
  // The entry is the full commit message; it ends when the corpus's change has the same text.
  b_->pendingCLs["zuorg/zu#1"] = *msg;
  b_->checkPullRequests(ctx_);
  EXPECT_FALSE(b_->pendingCLs.count("zuorg/zu#1"));
  EXPECT_EQ(b_->importedPRs.count("zuorg/zu#1"), 1u);
  EXPECT_TRUE(Comments(1).empty());
  // An import would have made this directory, so its absence shows that no git work was started in
  // either pass.
  EXPECT_TRUE(std::filesystem::exists(t_.path() + "/work") == false);

  // Without the label nothing happens at all.
  EXPECT_EQ(Call("DELETE", "/repos/zuorg/zu/issues/1/labels/cla:%20yes", "", "t-bot"), 200);
  Refresh();
  // Entries from OpenPR are still here; with them removed, an empty map afterwards shows that the
  // pass fetched nothing.
  b_->cachedPRs.clear();
  b_->checkPullRequests(ctx_);
  EXPECT_TRUE(b_->cachedPRs.empty());
}

}  // namespace
}  // namespace vannabot
