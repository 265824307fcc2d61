// The stand-in's changes under review, driven with real git: pushes to
// refs/for/<branch> (refused without a Change-Id, new changes, new patch
// sets), the refs and meta commits they write, reviews posted through the
// REST interface written to the meta history, and a stand-in started again
// on the repository reading the same changes back.
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "gerrit/auth.h"
#include "gerrit/client.h"
#include "gerrit/json_codec.h"
#include "gerrit/standin/review.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_git.h"
#include "runtime/testing_tempdir.h"

namespace gerrit::gerrittest {
namespace {

using rt::testutil::Git;

// Git prints a hash with a newline behind it; cutting trailing blanks lets the output be compared
// with other hashes and joined into ref names, URLs and JSON paths.
std::string Line(std::string s) { return std::string(absl::StripTrailingAsciiWhitespace(s)); }

// A Change-Id is "I" and 40 hexadecimal digits. Repeated digits make the two ids easy to tell
// apart in a failure, and both pass the check that refuses "I123" in FootersAndVotes.
const std::string kID1 = "I" + std::string(40, '1');
const std::string kID2 = "I" + std::string(40, '2');

// The fixture gives each test a work tree to commit in and a bare clone that the server serves.
// Tests write through Push or the REST clients and then read the bare repository directly with Ref
// and Git, so what the server answers and what it stored are checked apart from each other.
class StandInReview : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = t_.path() + "/work";
    bare_ = t_.path() + "/zu.git";
    Git(t_.path(), {"init", "-q", "-b", "master", "work"});
    // The empty commit gives master a first commit. Without it the clone would have no
    // refs/heads/master, and a push to refs/for/master would be refused because its branch is not
    // found.
    Git(work_, {"commit", "-q", "--allow-empty", "-m", "base"});
    Git(t_.path(), {"clone", "-q", "--bare", "work", "zu.git"});
    Start();
  }

  // Tests call this a second time to start a server on the same repository. What was only in the
  // old server's memory is gone then, so whatever is still there came from git. The events
  // collected so far stay in events_.
  void Start() {
    // The old server is shut down and its thread joined before the new one reads the repository,
    // so the two never serve it at once.
    srv_.reset();
    // review_host appears in the URLs of events only. The lines a push prints use the server's own
    // address, which is why the tests expect r.example in one and srv_->URL() in the other.
    Options o{.username = "bot", .password = "botpw", .record_requests = false, .review_host = "r.example"};
    AccountInfo dev;
    dev.NumericID = 1000001;
    dev.Name = "Dev Eloper";
    dev.Username = "dev";
    // An entry in users is both a login and a listed account, so dev needs no AddAccount, unlike
    // bot, whose login comes from username and password above.
    o.users.push_back({"devpw", dev});
    // The callback runs on a thread of the server, not the test's, so it appends under mu_. The
    // change number is dropped because the URL already ends with it.
    o.on_event = [this](const std::string&, const std::string& commit, const std::string& url, int64_t) {
      absl::MutexLock l(&mu_);
      events_.push_back(url + " " + commit);
    };
    auto srv = Server::Start(o);
    ASSERT_TRUE(srv.ok()) << srv.status();
    srv_ = std::move(*srv);
    AccountInfo bot;
    bot.NumericID = 5;
    bot.Name = "Trybot";
    bot.Username = "bot";
    // The account has to be listed before SetGitRepo: that call replays the meta history, and an
    // author whose id is not listed yet would be recorded with id and name only, without the user
    // name.
    srv_->AddAccount(bot);
    // Taking pushes is also what makes the server read back the changes the repository holds.
    srv_->SetGitRepo("zu", bare_, /*push=*/true);
    // The clients are bound to one server's URL, so each start makes new ones.
    dev_ = NewClient(srv_->URL(), BasicAuth("dev", "devpw"));
    bot_ = NewClient(srv_->URL(), BasicAuth("bot", "botpw"));
  }

  // Commits a file change in the work tree with message; its hash.
  std::string Commit(const std::string& file, const std::string& message, bool amend = false) {
    // The message doubles as the file's content, so a new message also means a changed file and
    // "git commit" has something to record.
    EXPECT_TRUE(rt::WriteFile(work_ + "/" + file, message + "\n").ok());
    Git(work_, {"add", file});
    std::vector<std::string> args = {"commit", "-q", "-m", message};
    if (amend) args.push_back("--amend");
    Git(work_, args);
    return Line(Git(work_, {"rev-parse", "HEAD"}));
  }

  // Pushes HEAD to ref; git's output, *ok whether it succeeded.
  std::string Push(const std::string& ref, bool* ok) {
    // The status is taken into st rather than left to the helper, since several tests push
    // something that must be refused and then look at the output.
    absl::Status st;
    std::string out = Git(work_, {"push", srv_->URL() + "/zu", "HEAD:" + ref}, &st);
    *ok = st.ok();
    return out;
  }

  // An absent ref gives "" instead of a failure, so a test can state that something was not
  // written. Revision suffixes work too: "refs/changes/01/1/meta^" is the parent of the newest
  // meta commit.
  std::string Ref(const std::string& ref) {
    absl::Status st;
    std::string out = Git(bare_, {"rev-parse", "--verify", "--quiet", ref}, &st);
    return st.ok() ? Line(out) : "";
  }

  // Returns a copy, so the caller can index it while the server's thread appends further events.
  std::vector<std::string> Events() {
    absl::MutexLock l(&mu_);
    return events_;
  }

  rt::testutil::TempDir t_;
  std::string work_, bare_;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<Client> dev_, bot_;
  absl::Mutex mu_;
  std::vector<std::string> events_ ABSL_GUARDED_BY(mu_);
};

// The steps build on one another in a single work tree: change 1 gets its patch sets, changes 2
// and 3 are stacked on it, and only then is the branch itself pushed. Numbers and the event count
// below depend on this order.
TEST_F(StandInReview, PushesMakeChangesAndPatchSets) {
  // Noted before the first push, to show later that a push for review leaves the branch where it
  // was.
  const std::string master = Ref("refs/heads/master");
  bool ok;
  // Without a Change-Id: refused, with a message that says what to add.
  Commit("a", "a change without an id");
  std::string out = Push("refs/for/master", &ok);
  EXPECT_FALSE(ok) << out;
  EXPECT_TRUE(absl::StrContains(out, "remote: ERROR: commit ")) << out;
  EXPECT_TRUE(absl::StrContains(out, "missing Change-Id in message footer")) << out;
  EXPECT_TRUE(absl::StrContains(out, "[remote rejected] HEAD -> refs/for/master")) << out;
  // A refused push must leave nothing behind, not even a used number: the next push is expected to
  // make change 1.
  EXPECT_EQ(Ref("refs/changes/01/1/meta"), "");

  // With one: change 1, patch set 1, and its URL in the answer.
  const std::string ps1 = Commit("a", "zu: a change\n\nChange-Id: " + kID1, /*amend=*/true);
  // The commit was amended rather than followed by a second one. The push takes in every commit
  // that master lacks, so the one without an id would have had it refused again.
  out = Push("refs/for/master", &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_TRUE(absl::StrContains(out, "remote:   " + srv_->URL() + "/c/zu/+/1 zu: a change [NEW]")) << out;
  // The ref reads as change 1, patch set 1; "01" holds the last two digits of the change number.
  EXPECT_EQ(Ref("refs/changes/01/1/1"), ps1);
  EXPECT_EQ(Ref("refs/heads/master"), master) << "a push for review moved the branch";
  // refs/for/master is only a way to address the push and must not turn up as a ref in the
  // repository.
  EXPECT_EQ(Ref("refs/for/master"), "");
  // Kept for later: the meta commit of patch set 2 must have this one as its parent.
  const std::string meta1 = Ref("refs/changes/01/1/meta");
  ASSERT_FALSE(meta1.empty());
  // The push URL carries no credentials, so the author is the anonymous uploader with id 0. The
  // expected text ends in two newlines because git log adds one of its own after the message body.
  EXPECT_EQ(Git(bare_, {"log", "-1", "--format=%an <%ae>%n%B", meta1}),
            absl::StrCat("Anonymous Uploader <0@gerrittest>\nCreate change\n\nUploaded patch set 1.\n\nPatch-set: 1\n"
                         "Change-id: ", kID1, "\nSubject: zu: a change\nBranch: refs/heads/master\nStatus: new\n"
                         "Commit: ", ps1, "\nTag: autogenerated:gerrit:newPatchSet\n\n"));

  // The same commit again: nothing new. An amended one: patch set 2.
  out = Push("refs/for/master", &ok);
  // The commit is already a patch set of change 1, so it is skipped, and a push that makes nothing
  // at all is reported as a failure.
  EXPECT_FALSE(ok) << out;
  EXPECT_TRUE(absl::StrContains(out, "(no new changes)")) << out;
  const std::string ps2 = Commit("a", "zu: a change, again\n\nChange-Id: " + kID1, /*amend=*/true);
  // What follows "%" is cut off before the branch is looked up, so this still goes to master;
  // without that the push would fail with a branch not found.
  out = Push("refs/for/master%topic=x", &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_TRUE(absl::StrContains(out, "/c/zu/+/1 zu: a change, again ")) << out;
  EXPECT_FALSE(absl::StrContains(out, "[NEW]")) << out;
  EXPECT_EQ(Ref("refs/changes/01/1/2"), ps2);
  // A new patch set adds a ref and leaves the earlier one in place.
  EXPECT_EQ(Ref("refs/changes/01/1/1"), ps1);
  // The meta ref grows by one commit for the update, with the old tip as its parent, so the
  // history can be replayed from the start.
  EXPECT_EQ(Ref("refs/changes/01/1/meta^"), meta1);

  // Two new commits on top: a change each, the first's parent the patch set.
  Commit("b", "zu: second\n\nChange-Id: " + kID2);
  Commit("c", "zu: third\n\nChange-Id: I" + std::string(40, '3'));
  // Master has not moved, so the push covers three commits: change 1's current patch set, which is
  // passed over, and the two new ones, numbered 2 and 3 from the oldest on.
  out = Push("refs/for/master", &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_FALSE(absl::StrContains(out, "/c/zu/+/1 ")) << "unchanged, so not named:\n" << out;
  EXPECT_TRUE(absl::StrContains(out, "/c/zu/+/2 zu: second [NEW]")) << out;
  EXPECT_TRUE(absl::StrContains(out, "/c/zu/+/3 zu: third [NEW]")) << out;

  // Change returns a copy of the record, so indexing Revisions below cannot alter the server's
  // own.
  auto c = srv_->Change("1");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ID, "zu~master~" + kID1);
  EXPECT_EQ(c->ChangeID, kID1);
  EXPECT_EQ(c->Project, "zu");
  EXPECT_EQ(c->Branch, "master");
  EXPECT_EQ(c->Status, "NEW");
  EXPECT_EQ(c->Subject, "zu: a change, again");
  EXPECT_EQ(c->CurrentRevision, ps2);
  ASSERT_EQ(c->Revisions.size(), 2u);
  EXPECT_EQ(c->Revisions[ps2].PatchSetNumber, 2);
  EXPECT_EQ(c->Revisions[ps2].Ref, "refs/changes/01/1/2");
  ASSERT_NE(c->Revisions[ps2].Commit, nullptr);
  EXPECT_EQ(c->Revisions[ps2].Commit->Subject, "zu: a change, again");
  // Each new change and patch set published an event naming the change.
  auto ev = Events();
  // Two events are for the patch sets of change 1 and one each for changes 2 and 3; the two
  // refused pushes gave none. The count is taken before the direct push to master below, which
  // publishes an event too.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0], "https://r.example/c/zu/+/1 " + meta1);
  EXPECT_TRUE(absl::StartsWith(ev[3], "https://r.example/c/zu/+/3 ")) << ev[3];

  // A push straight to a branch still moves it; refs/changes/ are the
  // server's own.
  out = Push("refs/heads/master", &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ(Ref("refs/heads/master"), Line(Git(work_, {"rev-parse", "HEAD"})));
  // The ref named here would be a plausible patch set 3, which shows that the refusal goes by the
  // prefix and not by whether the ref exists.
  out = Push("refs/changes/01/1/3", &ok);
  EXPECT_FALSE(ok) << out;
  EXPECT_TRUE(absl::StrContains(out, "prohibited")) << out;
  EXPECT_EQ(Ref("refs/changes/01/1/3"), "");
  // A branch that does not exist.
  Commit("d", "zu: elsewhere\n\nChange-Id: I" + std::string(40, '4'));
  out = Push("refs/for/nosuch", &ok);
  EXPECT_FALSE(ok) << out;
  EXPECT_TRUE(absl::StrContains(out, "branch refs/heads/nosuch not found")) << out;
}

TEST_F(StandInReview, ReviewsAreWrittenToTheMetaRefAndReadBack) {
  bool ok;
  const std::string ps1 = Commit("a", "zu: try me\n\nChange-Id: " + kID1);
  // The order of the operands matters: Push sets ok while the left side is evaluated, and only
  // then is ok read on the right.
  ASSERT_TRUE(Push("refs/for/master", &ok).size() > 0 && ok);
  const std::string triple = "zu~master~" + kID1;
  // This holds while somebody's Run-TryBot vote is 1 and nobody has a TryBot-Result vote other
  // than 0, which includes a change with no such label at all.
  const std::string query = "label:Run-TryBot=1 label:TryBot-Result=0 status:open";

  // The developer asks for trybots with one more builder.
  ASSERT_TRUE(dev_->SetReview(rt::Background(), "1", "current",
                              ReviewInput{.Message = "TRY=linux-arm64", .Labels = {{"Run-TryBot", 1}}})
                  .ok());
  const std::string meta = Ref("refs/changes/01/1/meta");
  // The Reviewer line is there because this is dev's first vote on the change; a later vote by the
  // same account goes without it.
  EXPECT_EQ(Git(bare_, {"log", "-1", "--format=%an <%ae>%n%B", meta}),
            "Dev Eloper <1000001@gerrittest>\nUpdate patch set 1\n\nPatch Set 1: Run-TryBot+1\n\nTRY=linux-arm64\n\n"
            "Patch-set: 1\nLabel: Run-TryBot=+1\nReviewer: Dev Eloper <1000001@gerrittest>\n\n");
  auto listed = bot_->QueryChanges(rt::Background(), query);
  ASSERT_TRUE(listed.ok()) << listed.status();
  ASSERT_EQ(listed->size(), 1u);
  const ChangeInfo& ci = *(*listed)[0];
  EXPECT_EQ(ci.CurrentRevision, ps1);
  // One message is from the upload and one from the review; the second holds the "Patch Set 1:"
  // line with the votes, not just the text that was posted.
  ASSERT_EQ(ci.Messages.size(), 2u);
  EXPECT_EQ(ci.Messages[0].Message, "Uploaded patch set 1.");
  EXPECT_EQ(ci.Messages[1].Message, "Patch Set 1: Run-TryBot+1\n\nTRY=linux-arm64");
  ASSERT_NE(ci.Messages[1].Author, nullptr);
  EXPECT_EQ(ci.Messages[1].Author->NumericID, 1000001);
  EXPECT_EQ(ci.Messages[1].RevisionNumber, 1);
  ASSERT_EQ(ci.Labels.at("Run-TryBot").All.size(), 1u);
  EXPECT_EQ(ci.Labels.at("Run-TryBot").All[0].NumericID, 1000001);

  // The bot's notice (no vote) and its result, on the commit under the
  // change triple as trybots post them; the change leaves the query.
  ASSERT_TRUE(bot_->SetReview(rt::Background(), triple, ps1, ReviewInput{.Message = "TryBots beginning."}).ok());
  // The result is a vote, so after it label:TryBot-Result=0 no longer holds and the change drops
  // out of the query.
  ASSERT_TRUE(bot_->SetReview(rt::Background(), triple, ps1,
                              ReviewInput{.Message = "TryBots are happy.", .Labels = {{"TryBot-Result", 1}}})
                  .ok());
  // All three count: dev's request and the bot's two. Reviews written to git are also entered in
  // the list that AwaitReviews watches.
  EXPECT_TRUE(srv_->AwaitReviews(3, absl::Seconds(1)));
  EXPECT_EQ(Git(bare_, {"log", "-1", "--format=%ae%n%B", "refs/changes/01/1/meta"}),
            "5@gerrittest\nUpdate patch set 1\n\nPatch Set 1: TryBot-Result+1\n\nTryBots are happy.\n\n"
            "Patch-set: 1\nLabel: TryBot-Result=+1\nReviewer: Trybot <5@gerrittest>\n\n");
  // The notice is one commit back from the result. It has no votes, so there is nothing after
  // "Patch Set 1:" and neither a Label nor a Reviewer line.
  EXPECT_EQ(Git(bare_, {"log", "-1", "--format=%B", "refs/changes/01/1/meta^"}),
            "Update patch set 1\n\nPatch Set 1:\n\nTryBots beginning.\n\nPatch-set: 1\n\n");
  listed = bot_->QueryChanges(rt::Background(), query);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  // Each review published an event with its meta commit.
  EXPECT_EQ(Events().back(), "https://r.example/c/zu/+/1 " + Ref("refs/changes/01/1/meta"));

  // Refused: a label name that could write a footer line, an unknown
  // revision, no credentials. Nothing is written.
  const std::string before = Ref("refs/changes/01/1/meta");
  // A plain HTTP client sends these, so that the path, the JSON and the credentials can each be
  // wrong in their own way.
  rt::http::Client hc;
  struct Bad {
    std::string path, body, user;
    int status;
  } bad[] = {
      {"/a/changes/1/revisions/current/review", R"({"labels":{"Run-TryBot\nStatus: merged":1}})", "dev", 400},
      {"/a/changes/1/revisions/current/review", R"({"labels":{"Code-Review":1000}})", "dev", 400},
      {"/a/changes/1/revisions/" + std::string(40, 'f') + "/review", R"({"message":"hi"})", "dev", 404},
      {"/a/changes/1/revisions/current/review", R"({"message":"hi"})", "", 401},
      {"/changes/1/revisions/current/review", R"({"message":"hi"})", "", 401},
  };
  // In the raw strings \n is JSON's escape, so the server decodes a real newline in the first
  // label. The 1000 lies outside the accepted -127 to 127. The last two lack credentials, once
  // under /a/ and once outside it, where a POST is refused whoever sends it.
  for (const auto& b : bad) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), "POST", srv_->URL() + b.path, b.body);
    req.header.Set("Content-Type", "application/json");
    if (!b.user.empty()) req.SetBasicAuth(b.user, "devpw");
    auto r = hc.Do(req);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ((*r)->status_code, b.status) << b.path << " " << b.body;
  }
  // Comparing the tip covers all five requests at once, as a single write would have moved it.
  EXPECT_EQ(Ref("refs/changes/01/1/meta"), before);

  // A new patch set starts without votes; a stand-in started again on the
  // repository reads the same change back.
  const std::string ps2 = Commit("a", "zu: try me again\n\nChange-Id: " + kID1, /*amend=*/true);
  ASSERT_TRUE(Push("refs/for/master", &ok).size() > 0 && ok);
  auto now = srv_->Change(triple);
  ASSERT_TRUE(now.has_value());
  // Dev's Run-TryBot vote was given on patch set 1 and does not carry over to patch set 2.
  EXPECT_TRUE(now->Labels.empty());
  EXPECT_EQ(now->CurrentRevision, ps2);
  // The revision is named by its patch set number here, where other calls use "current" or the
  // commit hash.
  ASSERT_TRUE(dev_->SetReview(rt::Background(), "1", "2", ReviewInput{.Message = "", .Labels = {{"Run-TryBot", 1}}}).ok());
  // The check for an earlier Reviewer line covers the change's whole meta history, not the current
  // patch set alone, and dev was named on patch set 1.
  EXPECT_FALSE(absl::StrContains(Git(bare_, {"log", "-1", "--format=%B", "refs/changes/01/1/meta"}), "Reviewer:"))
      << "named once";
  // Reviewers the input names (not as CC) are named too.
  ASSERT_TRUE(bot_->SetReview(rt::Background(), "1", "current",
                              ReviewInput{.Message = "have a look",
                                          .Reviewers = {{.Reviewer = "dev"}, {.Reviewer = "5", .State = "CC"}}})
                  .ok());
  // Neither person gives a Reviewer line: dev has one from before, and account 5 is asked for as
  // CC, which is written under its own key.
  EXPECT_FALSE(absl::StrContains(Git(bare_, {"log", "-1", "--format=%B", "refs/changes/01/1/meta"}), "Reviewer:"))
      << "dev was named on its first vote";
  srv_->AddAccount(AccountInfo{.NumericID = 77, .Name = "Rev Iewer", .Email = "rev@zu.example"});
  // Accounts can be named by id or by email address. Account 5 already got its Reviewer line when
  // it voted TryBot-Result, so only the second person is new.
  ASSERT_TRUE(dev_->SetReview(rt::Background(), "1", "current",
                              ReviewInput{.Message = "you two", .Reviewers = {{.Reviewer = "5"}, {.Reviewer = "rev@zu.example"}}})
                  .ok());
  EXPECT_EQ(Git(bare_, {"log", "-1", "--format=%B", "refs/changes/01/1/meta"}),
            "Update patch set 2\n\nPatch Set 2:\n\nyou two\n\nPatch-set: 2\nReviewer: Rev Iewer <77@gerrittest>\n\n");
  now = srv_->Change(triple);
  // The whole record is compared as JSON, so each field it shows must survive the way through the
  // meta commits and back.
  const std::string was = internal::MarshalIndent(internal::ToJSON(*now));
  Start();
  auto again = srv_->Change("1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(internal::MarshalIndent(internal::ToJSON(*again)), was);
  // Numbering goes on after the changes read back.
  Commit("b", "zu: next\n\nChange-Id: " + kID2);
  std::string out = Push("refs/for/master", &ok);
  // The push also covers change 1's current commit, which is unchanged; the new change gets 2
  // because the highest number was learned from the repository.
  EXPECT_TRUE(ok && absl::StrContains(out, "/c/zu/+/2 zu: next [NEW]")) << out;
}

// Hashtag edits, copies and abandonment of a change kept in git go to its
// meta ref as the review server writes them, each with an event, and are
// read back by a stand-in started again; "project~number" names a change.
TEST_F(StandInReview, HashtagsCopiesAndAbandonmentAreWrittenToTheMetaRef) {
  bool ok;
  Commit("a", "zu: tag me\n\nChange-Id: " + kID1);
  ASSERT_TRUE(Push("refs/for/master", &ok).size() > 0 && ok);
  const rt::Context ctx = rt::Background();
  // Reads the newest meta commit afresh at each call, so the same helper serves after each step.
  auto meta = [&] { return Git(bare_, {"log", "-1", "--format=%ae%n%B", "refs/changes/01/1/meta"}); };

  auto tags = bot_->AddHashtags(ctx, "zu~1", "wait-author", "later");
  ASSERT_TRUE(tags.ok()) << tags.status();
  // The answer is sorted, while the meta commit below keeps the order in which the tags were
  // added.
  EXPECT_EQ(*tags, (std::vector<std::string>{"later", "wait-author"}));
  EXPECT_EQ(meta(), "5@gerrittest\nUpdate patch set 1\n\nHashtag added: wait-author, later\n\nPatch-set: 1\n"
                    "Hashtags: wait-author, later\nTag: autogenerated:gerrit:setHashtag\n\n");
  EXPECT_EQ(Events().back(), "https://r.example/c/zu/+/1 " + Ref("refs/changes/01/1/meta"));
  const std::string before = Ref("refs/changes/01/1/meta");
  ASSERT_TRUE(bot_->AddHashtags(ctx, "1", "later").ok());  // no change: nothing written
  // "later" is set already, so the edit changes nothing and must not leave an empty commit in the
  // history.
  EXPECT_EQ(Ref("refs/changes/01/1/meta"), before);
  // Adding and removing in one request makes one meta commit that carries both lines.
  tags = bot_->SetHashtags(ctx, "1", {.Add = {"ex-wait"}, .Remove = {"wait-author", "later"}});
  ASSERT_TRUE(tags.ok()) << tags.status();
  EXPECT_EQ(*tags, std::vector<std::string>{"ex-wait"});
  EXPECT_TRUE(absl::StrContains(meta(), "Hashtag added: ex-wait\nHashtag removed: wait-author, later\n"));
  auto listed = bot_->QueryChanges(ctx, "hashtag:ex-wait status:open");
  ASSERT_TRUE(listed.ok()) << listed.status();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->Messages.size(), 1u);  // hashtag edits are no messages

  srv_->AddAccount(AccountInfo{.NumericID = 77, .Name = "Rev Iewer", .Email = "rev@zu.example"});
  ReviewInput copy;
  // The review has neither text nor votes, only people. That is still worth a meta commit, with
  // Reviewer for the one and CC for the other.
  copy.Reviewers = {{.Reviewer = "dev"}, {.Reviewer = "rev@zu.example", .State = "CC"}};
  ASSERT_TRUE(bot_->SetReview(ctx, "zu~1", "current", copy).ok());
  EXPECT_EQ(meta(), "5@gerrittest\nUpdate patch set 1\n\nPatch Set 1:\n\nPatch-set: 1\n"
                    "Reviewer: Dev Eloper <1000001@gerrittest>\nCC: Rev Iewer <77@gerrittest>\n\n");

  ASSERT_TRUE(bot_->AbandonChange(ctx, "1", "Old.").ok());
  EXPECT_EQ(meta(), "5@gerrittest\nUpdate patch set 1\n\nAbandoned\n\nOld.\n\nPatch-set: 1\nStatus: abandoned\n"
                    "Tag: autogenerated:gerrit:abandon\n\n");
  absl::Status again = bot_->AbandonChange(ctx, "1");
  // If the status holds no HTTP error, value_or supplies an empty one, so the comparison fails
  // with a message instead of dereferencing nothing.
  EXPECT_EQ(AsHTTPError(again).value_or(HTTPError{}).Res.status_code, 409) << again;
  // The new server has only the repository to go by, so the status, the tags and the closing
  // message below must have come from the meta ref.
  Start();
  auto back = srv_->Change("zu~1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Status, "ABANDONED");
  EXPECT_EQ(back->Hashtags, std::vector<std::string>{"ex-wait"});
  ASSERT_FALSE(back->Messages.empty());
  EXPECT_EQ(back->Messages.back().Message, "Abandoned\n\nOld.");
}

// "git push -o": the options are taken, and "%m=" (query-escaped) is the
// new patch set's message.
TEST_F(StandInReview, PushOptionsAndThePatchSetMessage) {
  // The option travels with the push because the server advertises push options; git refuses "-o"
  // against a server that does not. In the ref, "+" stands for a blank and %0A for a newline, and
  // a comma in the text would need %2C, since commas separate the options.
  Commit("a", "zu: with a message\n\nChange-Id: " + kID1);
  absl::Status st;
  std::string out = Git(work_, {"push", "-o", "nokeycheck", srv_->URL() + "/zu",
                                "HEAD:refs/for/master%m=Imported+from+zuorg%2Fzu%231.%0A%0AAuthor%3A+A+%3Ca%40b%3E"},
                        &st);
  ASSERT_TRUE(st.ok()) << out;
  EXPECT_TRUE(absl::StrContains(out, "/c/zu/+/1 zu: with a message [NEW]")) << out;
  auto c = dev_->GetChangeDetail(rt::Background(), "1", std::vector<QueryChangesOpt>{});
  ASSERT_TRUE(c.ok()) << c.status();
  ASSERT_FALSE((*c)->Messages.empty());
  // The given text comes after the standard first line, set off by a blank line.
  EXPECT_EQ((*c)->Messages[0].Message, "Uploaded patch set 1.\n\nImported from zuorg/zu#1.\n\nAuthor: A <a@b>");
  // A quoted phrase matches the current commit message.
  auto hit = dev_->QueryChanges(rt::Background(), "\"with a message\" status:open", std::vector<QueryChangesOpt>{});
  ASSERT_TRUE(hit.ok()) << hit.status();
  EXPECT_EQ(hit->size(), 1u);
  // Inside quotes the colon is ordinary text, so this is a phrase that matches nothing and not an
  // unknown query term. The answer is an empty list, not an error.
  auto miss = dev_->QueryChanges(rt::Background(), "\"Change-Id: Inone\"", std::vector<QueryChangesOpt>{});
  ASSERT_TRUE(miss.ok()) << miss.status();
  EXPECT_TRUE(miss->empty());
  // An unclosed quote, in contrast, is a bad query and fails the request.
  EXPECT_FALSE(dev_->QueryChanges(rt::Background(), "\"open", std::vector<QueryChangesOpt>{}).ok());
}

TEST(StandInReviewProtocol, PushRequestsAndAnswers) {
  // An old id of 40 zeros is git's way to say that the ref is to be created.
  const std::string zero(40, '0'), one(40, 'a');
  // Frames a string as a pkt-line: four hexadecimal digits that count themselves as well, then the
  // text. "nokeycheck\n" has 11 bytes, so its line begins with 000f.
  auto pkt = [](const std::string& s) { return absl::StrFormat("%04x", s.size() + 4) + s; };
  // Only the first command carries capabilities, after a NUL. The NUL is added as a one-character
  // string because it would end a C string literal early. "0000" closes the commands, and the pack
  // follows directly.
  auto req = review::ParsePushRequest(pkt(zero + " " + one + " refs/for/master" + std::string(1, '\0') +
                                          "report-status side-band-64k agent=git/2\n") +
                                      pkt(zero + " " + one + " refs/for/dev\n") + "0000PACKdata");
  ASSERT_TRUE(req.ok()) << req.status();
  ASSERT_EQ(req->commands.size(), 2u);
  EXPECT_EQ(req->commands[0].ref, "refs/for/master");
  EXPECT_EQ(req->commands[1].new_oid, one);
  EXPECT_EQ(req->caps, (std::set<std::string>{"report-status", "side-band-64k", "agent=git/2"}));
  EXPECT_EQ(req->pack, "PACKdata");
  // Push options follow the commands when asked for.
  req = review::ParsePushRequest(pkt(zero + " " + one + " refs/for/master" + std::string(1, '\0') +
                                     "report-status push-options\n") +
                                 "0000" + pkt("nokeycheck\n") + pkt("topic=x\n") + "0000PACKdata");
  // When push-options is among the capabilities, a second group of lines closed by its own "0000"
  // stands between the commands and the pack.
  ASSERT_TRUE(req.ok()) << req.status();
  EXPECT_EQ(req->push_options, (std::vector<std::string>{"nokeycheck", "topic=x"}));
  EXPECT_EQ(req->pack, "PACKdata");
  // In order: no input, no commands, a length cut short, a length that is not hexadecimal, a
  // command too short to hold two ids, and commands without the closing "0000".
  for (const std::string& bad : {std::string(""), std::string("0000"), std::string("00"), std::string("zzzz"),
                                 pkt("short line\n") + "0000", pkt(zero + " " + one + " ref\n")}) {
    EXPECT_FALSE(review::ParsePushRequest(bad).ok()) << bad;
  }

  // Without a side band: the report only; with one: messages on band 2,
  // the report on band 1.
  EXPECT_EQ(review::PushResponse({"report-status"}, {"hello"}, "ok", {{"refs/for/master", ""}, {"refs/x", "no"}}),
            pkt("unpack ok\n") + pkt("ok refs/for/master\n") + pkt("ng refs/x no\n") + "0000");
  // The lengths nest: the report with its own "0000" is the payload of one band 1 line, and a
  // second "0000" ends the stream. The message comes first and gets a newline, which the
  // report-only answer above leaves out along with the message.
  EXPECT_EQ(review::PushResponse({"report-status", "side-band-64k"}, {"hello"}, "ok", {{"refs/for/master", ""}}),
            pkt("\x02hello\n") + pkt("\x01" + pkt("unpack ok\n") + pkt("ok refs/for/master\n") + "0000") + "0000");
}

TEST(StandInReviewMeta, FootersAndVotes) {
  EXPECT_EQ(review::ChangeIDOf("s\n\nbody\n\nChange-Id: " + kID1 + "\n"), kID1);
  // Only the last paragraph counts as footer; the Signed-off-by paragraph pushes the id out of it.
  EXPECT_EQ(review::ChangeIDOf("s\n\nChange-Id: " + kID1 + "\n\nSigned-off-by: x"), "") << "not in the footer";
  EXPECT_EQ(review::ChangeIDOf("s\n\nChange-Id: I123"), "");
  EXPECT_EQ(review::ChangeIDOf("Change-Id: " + kID1), "") << "a subject is no footer";
  for (const char* good : {"Code-Review", "TryBot-Result", "V2"}) EXPECT_TRUE(review::ValidLabelName(good)) << good;
  // These names would be misread in a meta commit: a leading "-" means a vote taken back, "="
  // separates name and value, and a newline would begin a footer line of its own.
  for (const char* bad : {"", "-Code-Review", "A B", "A=1", "A\nB", "A:"}) EXPECT_FALSE(review::ValidLabelName(bad)) << bad;
  // Blank text without votes gives "", which tells the caller that there is nothing to write.
  EXPECT_EQ(review::ReviewMeta(3, {}, "  \n"), "");
  // A vote of 0 is written as "-Run-TryBot" in both the summary and the Label line, so that a
  // reader can tell a vote taken back from a negative one such as Code-Review=-2.
  EXPECT_EQ(review::ReviewMeta(3, {{"Code-Review", -2}, {"Run-TryBot", 0}}, ""),
            "Update patch set 3\n\nPatch Set 3: Code-Review-2 -Run-TryBot\n\nPatch-set: 3\nLabel: Code-Review=-2\n"
            "Label: -Run-TryBot\n");

  // Votes are the author's: a later one replaces it, "-NAME" takes it
  // back, another author's stays.
  ChangeInfo c;
  // Project and number are filled in first, as the server does before it replays a history:
  // ApplyMeta needs the project to build the ID.
  c.Project = "zu";
  c.ChangeNumber = 7;
  // Takes the place of the server's account lookup, so that ApplyMeta can be tested without a
  // server.
  auto who = [](int64_t id, const std::string& name) {
    AccountInfo a;
    a.NumericID = id;
    a.Name = name;
    return a;
  };
  const std::string rev(40, 'c');
  review::ApplyMeta({"m1", "A", "1@gerrittest", absl::FromUnixSeconds(1),
                     review::PatchSetMeta(1, rev, "subject", "master", kID1)},
                    who, &c);
  EXPECT_EQ(c.ID, "zu~master~" + kID1);
  // The author of the first meta commit becomes the owner.
  EXPECT_EQ(c.Owner->NumericID, 1);
  review::ApplyMeta({"m2", "A", "1@gerrittest", absl::FromUnixSeconds(2), review::ReviewMeta(1, {{"CR", 1}}, "")},
                    who, &c);
  review::ApplyMeta({"m3", "B", "2@gerrittest", absl::FromUnixSeconds(3), review::ReviewMeta(1, {{"CR", 2}}, "")},
                    who, &c);
  review::ApplyMeta({"m4", "A", "1@gerrittest", absl::FromUnixSeconds(4), review::ReviewMeta(1, {{"CR", -1}}, "")},
                    who, &c);
  // After m4 there are two votes, not three: A's +1 from m2 was dropped and its -1 added at the
  // end, so B's vote from m3 now comes first.
  ASSERT_EQ(c.Labels["CR"].All.size(), 2u);
  EXPECT_EQ(c.Labels["CR"].All[0].NumericID, 2);
  EXPECT_EQ(c.Labels["CR"].All[1].Value, -1);
  review::ApplyMeta({"m5", "B", "2@gerrittest", absl::FromUnixSeconds(5), review::ReviewMeta(1, {{"CR", 0}}, "")},
                    who, &c);
  // The 0 in m5 removes B's entry altogether rather than keeping it with value 0.
  ASSERT_EQ(c.Labels["CR"].All.size(), 1u);
  EXPECT_EQ(c.Labels["CR"].All[0].NumericID, 1);
  // Each of the five meta commits left a message, the one that took back a vote included.
  EXPECT_EQ(c.Messages.size(), 5u);
  EXPECT_EQ(c.Messages[4].Message, "Patch Set 1: -CR");
  EXPECT_EQ(c.Updated.Time(), absl::FromUnixSeconds(5));
}

}  // namespace
}  // namespace gerrit::gerrittest

namespace gerrit::gerrittest {
namespace {

// The pages a person opens: the front page lists the change and finds it by
// a "#/q/" query of its commit (read by the page's script, as a browser runs
// it), and the change's address shows its patch sets, votes and messages,
// every text of outside origin escaped.
TEST_F(StandInReview, PagesShowTheChangesInABrowser) {
  // The pages filter with a script, so a real browser is needed; on a machine without one the test
  // is skipped and does not fail.
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  bool ok;
  const std::string ps1 = Commit("a", "zu: <script>alert(1)</script> \"quoted\"\n\nChange-Id: " + kID1);
  ASSERT_TRUE(Push("refs/for/master", &ok).size() > 0 && ok);
  ASSERT_TRUE(dev_->SetReview(rt::Background(), "1", "current",
                              ReviewInput{.Message = "<b>looks</b> good", .Labels = {{"Run-TryBot", 1}}})
                  .ok());
  // The output is the document after its scripts have run, written out again by the browser.
  // EXPECT is used since ASSERT cannot return from a function that has a result.
  auto dom = [&](const std::string& url) {
    std::string out;
    absl::Status s = rt::testutil::Chromium(t_.path() + "/profile", {"--dump-dom", url}, &out);
    EXPECT_TRUE(s.ok()) << s;
    return out;
  };
  // The part after "#" stays in the browser, so the server sends the same front page for each
  // query and the script hides what does not match.
  const std::string home = dom(srv_->URL() + "/#/q/" + ps1);
  EXPECT_TRUE(absl::StrContains(home, "Changes matching " + ps1 + ":")) << home;
  EXPECT_TRUE(absl::StrContains(home, "<a href=\"/c/zu/+/1\">1</a>")) << home;
  // The angle brackets remain escaped, but the quotes are plain, because the browser writes them
  // so inside text.
  EXPECT_TRUE(absl::StrContains(home, "zu: &lt;script&gt;alert(1)&lt;/script&gt; \"quoted\"")) << home;
  EXPECT_TRUE(absl::StrContains(home, "<p id=\"none\" class=\"hidden\">")) << "the query found the change\n" << home;
  const std::string other = dom(srv_->URL() + "/#/q/" + std::string(40, 'e'));
  // The row is still in the document and merely hidden, while the "none" paragraph has lost its
  // hidden class.
  EXPECT_TRUE(absl::StrContains(other, "<tr class=\"change hidden\"")) << other;
  EXPECT_TRUE(absl::StrContains(other, "<p id=\"none\" class=\"\">")) << other;

  const std::string change = dom(srv_->URL() + "/c/zu/+/1");
  EXPECT_TRUE(absl::StrContains(change, "<h1>Change 1: zu: &lt;script&gt;alert(1)&lt;/script&gt;")) << change;
  EXPECT_TRUE(absl::StrContains(change, "<code>" + ps1 + "</code>")) << change;
  EXPECT_TRUE(absl::StrContains(change, "Dev Eloper: +1")) << change;
  EXPECT_TRUE(absl::StrContains(change, "&lt;b&gt;looks&lt;/b&gt; good")) << change;
  EXPECT_TRUE(absl::StrContains(change, "<a href=\"/changes/1/detail\">")) << change;
  // Checks the same escaping from the other side: no script tag from the subject may have become
  // part of the page.
  EXPECT_FALSE(absl::StrContains(change, "<script>alert")) << change;

  // An unknown change is a plain 404.
  auto r = rt::http::DefaultClient().Get(rt::Background(), srv_->URL() + "/c/zu/+/99");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->status_code, 404);
}

}  // namespace
}  // namespace gerrit::gerrittest
