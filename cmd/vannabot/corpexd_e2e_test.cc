// vannabot end to end: the corpus server mirrors the GitHub stand-in (its
// writes reach it as webhooks through the event relay) and the review
// stand-in (its pushes and reviews through the relay too); the bot reads
// that log. A labelled pull request becomes a change with the notice once,
// a new commit a new patch set with a new notice, and a reviewer's message
// is copied once.
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "cmd/eventrelay/testing_relay.h"
#include "cmd/vannabot/bot.h"
#include "cmd/vannabot/testing_world.h"
#include "corpex/zudata/zudata.h"
#include "gerrit/client.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/testing_certs.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

constexpr char kSecret[] = "hook-secret";

using vannabot::testutil::Git;

TEST(VannabotWithCorpexd, PullRequestToChangeAndBack) {
  rt::tls::testing::TestPKI pki;
  if (!pki.Init()) GTEST_SKIP() << "no openssl tool";
  rt::testutil::TempDir t;
  const std::string d = t.path();
  vannabot::testutil::SeedGit(d);
  // A fatal failure inside SeedGit ends only that function, so the test has to ask for it here to
  // stop.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Set for this process only, ahead of the bot and zudata::Get; the child gets its own directory,
  // leader-cache, so the two caches never mix.
  setenv("XDG_CACHE_HOME", (d + "/bot-cache").c_str(), 1);

  eventrelay::testing::TLSRelay relay(kSecret, pki.Issue("servers", {"IP:127.0.0.1", "DNS:localhost"}));
  ASSERT_TRUE(relay.ok());

  gerrit::gerrittest::Options ro;
  ro.username = "git-vannabot.zu.example";
  ro.password = "pw";
  gerrit::AccountInfo reviewer;
  reviewer.NumericID = 7;
  reviewer.Name = "Rita Reviewer";
  reviewer.Username = "rita";
  // The key is the password: Rita later signs in as "rita" with "rpw".
  ro.users = {{"rpw", reviewer}};
  ro.review_host = "git.test";
  ro.on_event = [&relay](const std::string& project, const std::string& commit, const std::string& url,
                         int64_t change) {
    pubsubtypes::Event e;
    e.Gerrit = std::make_shared<pubsubtypes::GerritEvent>();
    e.Gerrit->URL = url;
    e.Gerrit->Project = project;
    e.Gerrit->CommitHash = commit;
    e.Gerrit->ChangeNumber = change;
    relay.relay().Publish(e);
  };
  auto review = gerrit::gerrittest::Server::Start(ro);
  ASSERT_TRUE(review.ok()) << review.status();
  (*review)->SetGitRepo("zu", d + "/srv/zu", true);

  platform::github::StandIn::Options o;
  o.fixture = vannabot::testutil::Fixture(d);
  o.webhook_url = relay.URL() + "/github-webhook";
  o.webhook_secret = kSecret;
  o.webhook_roots_pem = pki.ca_pem;
  auto gh = platform::github::StandIn::Start(std::move(o));
  ASSERT_TRUE(gh.ok()) << gh.status();

  // Returns 0 when the request itself fails, so a comparison with the expected status fails too
  // and no missing response is read.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), method, (*gh)->URL() + path, body);
    req.header.Set("Authorization", "token " + token);
    auto res = rt::http::DefaultClient().Do(req);
    return res.ok() ? (*res)->status_code : 0;
  };
  // The first call clones; later calls reuse the clone. "checkout -B feature" puts the branch at
  // the current HEAD, so the second push adds its commit on top of the first instead of replacing
  // it. The file name also serves as content and commit message.
  auto push = [&](const std::string& file) {
    const std::string w = d + "/contrib";
    if (!std::filesystem::exists(w)) Git({"clone", "-q", (*gh)->URL() + "/zuorg/zu.git", w});
    Git({"-C", w, "checkout", "-q", "-B", "feature"});
    ASSERT_TRUE(rt::WriteFile(w + "/" + file, file + "\n").ok());
    Git({"-C", w, "add", file});
    Git({"-C", w, "-c", "user.name=Carol", "-c", "user.email=carol@example.com", "commit", "-q", "-m", file});
    Git({"-C", w, "push", "-q", "origin", "HEAD:refs/heads/feature"});
  };
  push("a.txt");
  // The author opens the pull request with one token and the bot's token adds the label. This is
  // the repository's first pull request, and the steps below rely on it having number 1.
  ASSERT_EQ(call("POST", "/repos/zuorg/zu/pulls",
                 R"({"title":"x/abc/def: fix it","body":"Because.","head":"feature","base":"master"})", "t-carol"),
            201);
  ASSERT_EQ(call("POST", "/repos/zuorg/zu/issues/1/labels", R"(["cla: yes"])", "t-bot"), 200);

  // The corpus server: one sync, then serving and following the relay.
  // The corpus server's git reaches the review stand-in as git.test.
  ASSERT_TRUE(rt::WriteFile(d + "/leader-gitconfig",
                            absl::StrCat("[url \"", (*review)->URL(), "/\"]\n\tinsteadOf = https://git.test/\n"))
                  .ok());
  std::filesystem::create_directories(d + "/home");
  ASSERT_TRUE(rt::WriteFile(d + "/home/.github-issue-token", "vannabot:t-bot\n", 0600).ok());
  // GIT_CONFIG_GLOBAL puts the rewrite file above in place of the user's own git configuration,
  // and GIT_CONFIG_NOSYSTEM keeps the machine's out, so the child's git depends on nothing outside
  // the temporary directory.
  std::map<std::string, std::string> env = {
      {"HOME", d + "/home"},
      {"XDG_CACHE_HOME", d + "/leader-cache"},
      {"SSL_CERT_FILE", pki.dir + "/ca.pem"},
      {"GIT_CONFIG_GLOBAL", d + "/leader-gitconfig"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {settings::EnvName("objstore.dir"), d + "/store"},
      {settings::EnvName("corpex.zu_git_host"), "git.test"},
      {settings::EnvName("corpex.github_api_url"), (*gh)->URL()},
  };
  // Both runs of corpexd share these arguments and env, so the second starts from the data
  // directory and store that the first one filled.
  std::vector<std::string> args = {rt::testutil::BinaryPath("corpexd"), "-bucket", "corpus-log/prod", "-data-dir",
                                   d + "/data", "-watch-github", "zuorg/zu", "-watch-gerrit", "git.test/zu"};
  {
    // A copy, so that -sync-and-quit does not reach the leader below.
    std::vector<std::string> once = args;
    once.push_back("-sync-and-quit");
    rt::testutil::Program sync(once, env);
    ASSERT_TRUE(sync.started());
    ASSERT_EQ(sync.Wait(), "exit status 0") << sync.err.Text();
  }
  // Port 0 lets the system pick a free port, which is why the address has to be read back from the
  // program's output.
  args.insert(args.end(), {"-listen", "127.0.0.1:0", "-pubsub", relay.URL()});
  rt::testutil::Program leader(args, env);
  ASSERT_TRUE(leader.started());
  ASSERT_TRUE(leader.err.WaitForText("Listening on ", absl::Seconds(60))) << leader.err.Text();
  ASSERT_TRUE(leader.err.WaitForText("Loaded data in ", absl::Seconds(60))) << leader.err.Text();
  std::string text = leader.err.Text();
  size_t at = text.find("Listening on ") + strlen("Listening on ");
  const std::string logs = "http://" + text.substr(at, text.find('\n', at) - at) + "/logs";
  // Waits until a client is waiting on the relay, so that the events set off below find the leader
  // listening.
  ASSERT_TRUE(relay.relay().AwaitWaiting(1, absl::Seconds(30)));

  // The overrides must be in place before the bot is set up and the corpus loaded, and they last
  // as long as this object.
  settings::ScopedOverride so({{"vannabot.gerrit_url", (*review)->URL()},
                               {"vannabot.gerrit_git_url", (*review)->URL() + "/"},
                               {"zudata.public_log_url", logs},
                               {"corpex.zu_git_host", "git.test"}});
  vannabot::Bot b({.workdir = d + "/work", .command_timeout = absl::Seconds(60)});
  b.githubClient = std::make_shared<platform::github::Client>(
      platform::github::Client::Options{.base_url = (*gh)->URL(), .token = "t-bot"});
  b.gerritClient = gerrit::NewClient((*review)->URL(), gerrit::BasicAuth("git-vannabot.zu.example", "pw"));
  b.gerritProjectWhitelist = vannabot::mirroredProjects();
  ASSERT_TRUE(b.gerritProjectWhitelist.count("zu"));
  auto c = zudata::Get(rt::Background());
  ASSERT_TRUE(c.ok()) << c.status();
  b.corpus = *c;
  const rt::Context ctx = rt::Background();
  // Brings the corpus up to date until ready() holds.
  auto until = [&](const std::function<bool()>& ready) {
    // At most 12 rounds with up to 10 seconds for each update, so a condition that never comes
    // true fails after about two minutes.
    for (int k = 0; k < 12; k++) {
      // ready() reads the corpus, so it runs under the bot's lock. The lock is released before
      // UpdateWithLocker, which is handed the bot in order to take it itself.
      b.Lock();
      bool ok = ready();
      b.Unlock();
      if (ok) return true;
      auto [uctx, cancel] = rt::WithTimeout(ctx, absl::Seconds(10));
      // An update that times out is no failure here: the next round simply tests the condition
      // again.
      b.corpus->UpdateWithLocker(uctx, b).IgnoreError();
      cancel();
    }
    return false;
  };
  // Lists the comments from GitHub and not from the corpus, so a count holds right after a pass. A
  // failed request gives an empty list, which the size checks then reject.
  auto comments = [&] {
    auto page = b.githubClient->ListComments(ctx, "zuorg", "zu", 1, rt::http::Values());
    std::vector<std::string> out;
    if (page.ok()) {
      for (const auto& cm : page->items) out.push_back(cm.Body.value_or(""));
    }
    return out;
  };
  // Null until the corpus has both the project and change 1, so the first wait checks the pointer
  // before using it.
  auto cl = [&]() -> corpex::GerritCL* {
    corpex::GerritProject* p = b.corpus->Gerrit() ? b.corpus->Gerrit()->Project("git.test", "zu") : nullptr;
    return p != nullptr ? p->CL(1) : nullptr;
  };

  // The pass picks up the pull request through the corpus, so the label must have arrived there
  // first.
  ASSERT_TRUE(until([&] {
    const corpex::GitHubRepo* r = b.corpus->GitHub() ? b.corpus->GitHub()->Repo("zuorg", "zu") : nullptr;
    return r != nullptr && r->Issue(1) != nullptr && r->Issue(1)->HasLabel("cla: yes");
  }));
  b.checkPullRequests(ctx);
  ASSERT_EQ(comments().size(), 1u);
  // The change has been sent but is not in the corpus yet; the entry remains until a later pass
  // finds it there.
  ASSERT_TRUE(b.pendingCLs.count("zuorg/zu#1"));
  ASSERT_TRUE(until([&] { return cl() != nullptr && cl()->Commit != nullptr; })) << leader.err.Text();
  const std::string msg(cl()->Commit->Msg);
  // The title "x/abc/def: fix it" arrives as "def: fix it", followed by the body and the footers.
  EXPECT_TRUE(absl::StartsWith(msg, "def: fix it\n\nBecause.\n\nChange-Id: I")) << msg;
  EXPECT_TRUE(absl::StrContains(msg, "\nGitHub-Pull-Request: zuorg/zu#1\n")) << msg;
  b.checkPullRequests(ctx);  // up to date
  EXPECT_FALSE(b.pendingCLs.count("zuorg/zu#1"));
  EXPECT_EQ(comments().size(), 1u);

  // A reviewer's message is copied once.
  auto rita = gerrit::NewClient((*review)->URL(), gerrit::BasicAuth("rita", "rpw"));
  gerrit::ReviewInput in;
  in.Message = "Please add a test.";
  ASSERT_TRUE(rita->SetReview(ctx, "1", "current", in).ok());
  // Messages are copied from the corpus, so the pass has to wait until the review has come through
  // the log.
  ASSERT_TRUE(until([&] {
    for (const auto& m : cl()->Messages) {
      if (absl::StrContains(m->Message, "Please add a test.")) return true;
    }
    return false;
  }));
  // The first pass copies the message and the second must recognise it as copied: the notice and
  // one copy make 2 comments.
  b.checkPullRequests(ctx);
  b.checkPullRequests(ctx);
  std::vector<std::string> got = comments();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(absl::StartsWith(got[1], "Message from Rita Reviewer:\n\n")) << got[1];
  EXPECT_TRUE(absl::StrContains(got[1], "Please add a test.")) << got[1];

  // A new commit: a new patch set and a new notice.
  push("b.txt");
  // There is no until() between the push and this pass, so the new head has to be found without a
  // corpus update.
  b.checkPullRequests(ctx);
  got = comments();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(absl::StartsWith(got[2], "This PR (HEAD: ")) << got[2];
  // Two revisions on change 1 show that the new commit amended the same change.
  auto ch = (*review)->Change("1");
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->Revisions.size(), 2u);

  ASSERT_TRUE(leader.Signal(SIGTERM).ok());
  EXPECT_EQ(leader.Wait(), "exit status 0") << leader.err.Text();
}

}  // namespace
