// zubberbot as a program: its credentials, its start-up failures, one run
// after another against the seeded GitHub stand-in whose state a log
// server carries to the program's corpus, -dry-run and -only-run, and the
// daemon's passes on log growth and its reload after a split.
#include "cmd/zubberbot/program.h"

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cmd/zubberbot/testing_mirror.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "corpex/corpexd/qcslog/testing_server.h"
#include "corpex/testing_source.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "platform/secretstore/secretstore.h"
#include "runtime/io.h"
#include "runtime/task.h"
#include "runtime/testing_log.h"
#include "runtime/net/testing_ports.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace zubberbot {
namespace {

using rt::testutil::TempDir;

// ---- Credentials ----

TEST(ZubberbotCredentials, TokenFiles) {
  TempDir t;
  Flags f;
  f.github_token_file = t.path() + "/gh";
  f.gerrit_token_file = t.path() + "/gerrit";
  struct {
    std::string content;
    std::string token;  // empty: an error
  } github[] = {
      {"zubot:SECRET-a\n", "SECRET-a"}, {"  zubot:SECRET-b  \n\n", "SECRET-b"}, {"u:SECRET-c:more", "SECRET-c:more"},
      {"SECRET-only", ""},              {":SECRET-d", ""},                      {"zubot:", ""},
      {"", ""},
  };
  for (const auto& c : github) {
    ASSERT_TRUE(rt::WriteFile(f.github_token_file, c.content, 0600).ok());
    auto tok = getGithubToken(rt::Background(), nullptr, f);
    if (!c.token.empty()) {
      EXPECT_EQ(tok.value_or("<error>"), c.token) << c.content;
      continue;
    }
    ASSERT_FALSE(tok.ok()) << c.content;
    EXPECT_EQ(tok.status().message(),
              absl::StrCat("expected token file \"", f.github_token_file, "\" to be of form <username>:<token>"));
  }
  struct {
    std::string content;
    std::string user, password;  // empty: an error
  } review[] = {
      {"SECRET-e\n", "zubot.zu.example", "SECRET-e"},
      {"bot@zu.example:SECRET-f", "bot@zu.example", "SECRET-f"},
      {":SECRET-g", "", ""},
      {"bot@zu.example:", "", ""},
      {" \n", "", ""},
  };
  for (const auto& c : review) {
    ASSERT_TRUE(rt::WriteFile(f.gerrit_token_file, c.content, 0600).ok());
    auto auth = getGerritAuth(rt::Background(), nullptr, f);
    if (!c.user.empty()) {
      ASSERT_TRUE(auth.ok()) << c.content << ": " << auth.status();
      EXPECT_EQ(auth->first, c.user);
      EXPECT_EQ(auth->second, c.password);
      continue;
    }
    ASSERT_FALSE(auth.ok()) << c.content;
    EXPECT_EQ(auth.status().message(), absl::StrCat("expected Gerrit token file \"", f.gerrit_token_file,
                                                    "\" to be of form <git-email>:<token>"));
  }
  std::filesystem::remove(f.github_token_file);
  EXPECT_FALSE(getGithubToken(rt::Background(), nullptr, f).ok());
}

// On the cloud the secrets come first: an empty or missing GitHub token
// secret falls back to the file, a missing review password is an error.
TEST(ZubberbotCredentials, SecretsOnTheCloud) {
  TempDir t;
  auto store = std::make_unique<platform::secretstore::LocalStore>(t.path() + "/secrets");
  platform::secretstore::LocalStore* s = store.get();
  std::filesystem::create_directories(t.path() + "/secrets");
  std::unique_ptr<secret::Client> sc = secret::Client::NewWith(std::move(store), "proj");
  Flags f;
  f.on_cloud = true;
  f.github_token_file = t.path() + "/gh";
  f.gerrit_token_file = t.path() + "/gerrit";
  ASSERT_TRUE(rt::WriteFile(f.github_token_file, "zubot:from-file", 0600).ok());
  ASSERT_TRUE(rt::WriteFile(f.gerrit_token_file, "from-file", 0600).ok());
  EXPECT_EQ(getGithubToken(rt::Background(), sc.get(), f).value_or(""), "from-file");  // no secret
  ASSERT_TRUE(s->Put("corpex-github-token", "").ok());
  EXPECT_EQ(getGithubToken(rt::Background(), sc.get(), f).value_or(""), "from-file");  // empty secret
  ASSERT_TRUE(s->Put("corpex-github-token", "from-secret").ok());
  EXPECT_EQ(getGithubToken(rt::Background(), sc.get(), f).value_or(""), "from-secret");
  EXPECT_FALSE(getGerritAuth(rt::Background(), sc.get(), f).ok());  // no fall-back to the file
  ASSERT_TRUE(s->Put("lwulh-bwqhzckm", "pw-secret").ok());
  auto auth = getGerritAuth(rt::Background(), sc.get(), f);
  ASSERT_TRUE(auth.ok()) << auth.status();
  EXPECT_EQ(*auth, std::make_pair(std::string("zubot.zu.example"), std::string("pw-secret")));
}

// ---- The passes ----

// Collects what a mirror appends.
class Collect : public corpex::MutationLogger {
 public:
  absl::Status Log(const corpexpb::Mutation& m) override {
    got.push_back(corpex::testutil::Ev(m));
    return absl::OkStatus();
  }
  std::vector<corpex::MutationStreamEvent> got;
};

// The daemon's loop on a fake clock: a failed update waits 15 s, a pass
// with errors 30 s, a split loads a new corpus; each update is followed by
// a pass that prints its headers again.
TEST(ZubberbotPasses, DaemonWaitsRetriesAndReloads) {
  rt::testutil::LogCapture log;
  rt::FakeClock clock(absl::FromUnixSeconds(1795000000));
  platform::github::StandIn::Options o;
  o.fixture.users = {{8566911, "zubot"}};
  o.fixture.tokens["t-bot"] = {"zubot", 100000};
  platform::github::Repo zu;
  zu.owner = "zuorg";
  zu.name = "zu";
  zu.labels = {{15, "Documentation"}};
  for (int n : {1, 2}) {
    platform::github::Issue i;
    i.id = 100 + n;
    i.number = n;
    i.title = n == 1 ? "doc: one" : "doc: two";
    i.user = "zubot";
    i.created = i.updated = clock.Now() - absl::Hours(n == 1 ? 2 : 1);
    zu.issues.push_back(i);
  }
  o.fixture.repos = {zu};
  auto gh = platform::github::StandIn::Start(std::move(o));
  ASSERT_TRUE(gh.ok()) << gh.status();
  const std::string url = (*gh)->URL();

  // The log as the source hands it out: issue 1; then a failed update;
  // then issue 2; then a split.
  corpex::Corpus first, all;
  Collect one, both;
  ASSERT_TRUE(testutil::Mirror(rt::Background(), url, "t-bot", {{"zuorg", "zu"}}, all, &both).ok());
  for (const auto& e : both.got) {
    if (!e.Mutation->has_github_issue() || e.Mutation->github_issue().number() != 2) one.got.push_back(e);
  }
  corpex::testutil::TestSource src, reloaded;
  std::vector<corpex::MutationStreamEvent> pass = one.got;
  pass.push_back(corpex::testutil::EndEv());
  src.AddPass(pass);
  src.AddPass({corpex::testutil::ErrEv(absl::UnavailableError("log server gone"))});
  std::vector<corpex::MutationStreamEvent> two;
  for (const auto& e : both.got) {
    if (e.Mutation->has_github_issue() && e.Mutation->github_issue().number() == 2) two.push_back(e);
  }
  two.push_back(corpex::testutil::EndEv());
  src.AddPass(two);
  src.AddPass({corpex::testutil::ErrEv(corpex::ErrSplit())});
  pass = both.got;
  pass.push_back(corpex::testutil::EndEv());
  reloaded.AddPass(pass);
  reloaded.AddPass({});  // the log does not grow again
  auto c1 = std::make_shared<corpex::Corpus>();
  ASSERT_TRUE(c1->Initialize(rt::Background(), &src).ok());

  std::string out;
  Bot b({.dry_run = false, .only_run = "label documentation issues", .clock = &clock,
         .out = [&out](const std::string& s) { out += s; }, .people = nullptr});
  b.ghc = std::make_shared<platform::github::Client>(
      platform::github::Client::Options{.base_url = url, .token = "t-bot", .transport = nullptr});
  b.is = NewIssuesService(b.ghc.get());
  ASSERT_TRUE(b.SetCorpus(c1).ok());
  int reloads = 0;
  auto c2 = std::make_shared<corpex::Corpus>();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  (*gh)->FailNext("POST", "/repos/zuorg/zu/issues/2/labels", 500);
  int status = -1;
  rt::TaskGroup loop;
  ASSERT_TRUE(loop.Spawn([&] {
                    status = RunPasses(b, {.daemon = true,
                                           .clock = &clock,
                                           .initCorpus =
                                               [&] {
                                                 reloads++;
                                                 ASSERT_TRUE(c2->Initialize(rt::Background(), &reloaded).ok());
                                                 ASSERT_TRUE(b.SetCorpus(c2).ok());
                                               },
                                           .ctx = ctx});
                  })
                  .ok());
  ASSERT_TRUE(log.WaitFor("corpus.Update: log server gone; sleeping 15s"));
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(log.Has("got corpus update after"));
  clock.Advance(absl::Seconds(15));
  ASSERT_TRUE(log.WaitFor("sleeping 30s after previous error."));
  EXPECT_TRUE(log.Has("label documentation issues: POST "));
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(log.Has("Corpus out of sync."));
  clock.Advance(absl::Seconds(30));
  ASSERT_TRUE(log.WaitFor("Corpus out of sync. Re-fetching corpus."));
  ASSERT_TRUE(log.WaitForCount("zubberbot ran in ", 3));
  cancel();
  loop.Wait();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(log.Count("got corpus update after "), 2);
  EXPECT_EQ((*gh)->Writes(), (std::vector<std::string>{R"(POST /repos/zuorg/zu/issues/1/labels ["Documentation"])",
                                                      R"(POST /repos/zuorg/zu/issues/2/labels ["Documentation"])"}));
  // Each pass after an update printed its header again (the log this
  // test hands out never shows the label on issue 1).
  const std::string both2 = "label-Documentation\n\tzu.example/issue/1  doc: one\n\tzu.example/issue/2  doc: two\n";
  EXPECT_EQ(out, "label-Documentation\n\tzu.example/issue/1  doc: one\n" + both2 + both2);
}

// ---- The program ----

class ZubberbotProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_.ok());
    StartLog("log1");
    std::filesystem::create_directories(t_.path() + "/home/keys");
    ASSERT_TRUE(rt::WriteFile(t_.path() + "/home/keys/github-zubot", "zubot:t-bot\n", 0600).ok());
    ASSERT_TRUE(rt::WriteFile(t_.path() + "/home/keys/gerrit-zubot", "zubot.zu.example:pw\n", 0600).ok());
    ASSERT_TRUE(rt::WriteFile(t_.path() + "/people.tsv",
                            zubberbot::testutil::PeopleFile("Alice Example\talice@example.com\t@alice\n"))
                  .ok());
  }

  // A log server (on listen) whose log carries the stand-in's state and
  // the seeded review changes, read by a model of its own.
  void StartLog(const std::string& dir, const std::string& listen = "127.0.0.1:0") {
    log_ = std::make_unique<qcslog::testing::LogServer>(t_.path() + "/" + dir, qcslog::Options{}, listen);
    ASSERT_TRUE(log_->ok());
    ASSERT_TRUE(rt::WriteFile(t_.path() + "/ca.pem", log_->CAPem()).ok());
    model_ = std::make_unique<corpex::Corpus>();
    Follow();
    for (const auto& c : testutil::SeedChanges(now_)) {
      ASSERT_TRUE(testutil::AddChange(*model_, &log_->log(), c).ok());
    }
  }
  // The log takes what changed on the stand-in.
  void Follow() {
    ASSERT_TRUE(testutil::Mirror(rt::Background(), gh_->URL(), "t-bot", testutil::SeedRepos(), *model_, &log_->log())
                    .ok());
  }

  std::vector<std::string> Env(const std::string& corpexURL = "") {
    return {
        "HOME=" + t_.path() + "/home",
        "XDG_CACHE_HOME=" + t_.path() + "/cache",
        "SSL_CERT_FILE=" + t_.path() + "/ca.pem",
        settings::EnvName("zubbers.people_file") + "=" + t_.path() + "/people.tsv",
        settings::EnvName("zudata.public_log_url") + "=" + log_->LogsURL(),
        settings::EnvName("qcslog.objstore_public_host") + "=" + settings::Get("qcslog.objstore_public_host"),
        settings::EnvName("corpex.github_api_url") + "=" + gh_->URL(),
        settings::EnvName("zubberbot.gerrit_url") + "=" + review_->URL(),
        settings::EnvName("zubberbot.corpex_url") + "=" + (corpexURL.empty() ? "http://" + rpc_.addr() : corpexURL),
    };
  }
  std::map<std::string, std::string> EnvMap() {
    std::map<std::string, std::string> m;
    for (const std::string& kv : Env()) m[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    return m;
  }
  rt::testutil::RunResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), rt::testutil::BinaryPath("zubberbot"));
    if (env.empty()) env = Env();
    return rt::testutil::RunProgram(args, env);
  }
  std::vector<std::string> NewWrites() {
    std::vector<std::string> all = gh_->Writes();
    std::vector<std::string> fresh(all.begin() + seen_, all.end());
    seen_ = all.size();
    return fresh;
  }

  // The next n writes: a bounded poll of the stand-in's record (the
  // program tells nobody when its request is answered).
  std::vector<std::string> WaitWrites(size_t n) {
    for (absl::Time end = absl::Now() + absl::Seconds(20); gh_->Writes().size() < seen_ + n && absl::Now() < end;) {
      absl::SleepFor(absl::Milliseconds(10));
    }
    return NewWrites();
  }

  TempDir t_;
  absl::Time now_ = absl::Now();
  testutil::SeedPeers peers_{now_, nullptr};
  std::unique_ptr<platform::github::StandIn>& gh_ = peers_.gh;
  std::unique_ptr<gerrit::gerrittest::Server>& review_ = peers_.review;
  apipb::testing::TestServer& rpc_ = peers_.rpc;
  std::unique_ptr<qcslog::testing::LogServer> log_;
  std::unique_ptr<corpex::Corpus> model_;
  size_t seen_ = 0;
};

TEST_F(ZubberbotProgram, RunsThenWritesNothingOnceTheCorpusShowsIt) {
  // -dry-run first: the progress and "[dry-run]" lines, nothing written.
  auto dry = Run({"-dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_TRUE(absl::StrContains(dry.out, "label-Builders [dry-run]\n\tzu.example/issue/1  ")) << dry.out;
  EXPECT_TRUE(absl::StrContains(dry.err, "[dry-run] would create issue with title net: timeout [1.13 backport]"))
      << dry.err;
  EXPECT_TRUE(absl::StrContains(dry.err, "zubberbot ran in ")) << dry.err;
  EXPECT_EQ(NewWrites(), std::vector<std::string>());
  // The kicktrain report.
  auto kick = Run({"-only-run", "kicktrain", "-dry-run"});
  EXPECT_EQ(kick.code, 0) << kick.err;
  EXPECT_EQ(kick.out, absl::StrFormat("1 issues:\n%-30s - %s\n", "zu.example/issue/23",
                                      "runtime: slow - [Zu1.10 Zu1.11 Zu1.12]"));
  EXPECT_EQ(NewWrites(), std::vector<std::string>());

  auto first = Run({});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(NewWrites(), testutil::SeedFirstRunWrites()) << first.err;
  EXPECT_TRUE(absl::StrContains(first.out, "close-cherry-pick\n\tzu.example/issue/34  cmd/zu: fix [1.14 backport]\n"))
      << first.out;
  // The secrets are in no line the program wrote.
  EXPECT_FALSE(absl::StrContains(first.err, "t-bot")) << first.err;

  Follow();
  auto second = Run({});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(NewWrites(), testutil::SeedSecondRunWrites()) << second.err;
  Follow();
  auto third = Run({});
  EXPECT_EQ(third.code, 0) << third.err;
  EXPECT_EQ(NewWrites(), std::vector<std::string>()) << third.err;
  EXPECT_EQ(third.out, "");
}

TEST_F(ZubberbotProgram, StartUpAndBadInput) {
  const std::string gh = t_.path() + "/home/keys/github-zubot", review = t_.path() + "/home/keys/gerrit-zubot";
  struct {
    std::string name;
    std::string github, gerrit;  // token file contents ("-": no file)
    std::vector<std::string> args;
    int code;
    std::string want;  // in standard error
  } cases[] = {
      {"token without user", "SECRET-1", "u:pw", {}, 1,
       "expected token file \"" + gh + "\" to be of form <username>:<token>"},
      {"review token without password", "zubot:t-bot", "u@zu.example:", {}, 1,
       "expected Gerrit token file \"" + review + "\" to be of form <git-email>:<token>"},
      {"no token file", "-", "u:pw", {}, 1, gh},
      {"bad flag", "zubot:t-bot", "u:pw", {"-nope"}, 2, "flag provided but not defined: -nope"},
      {"stray argument", "zubot:t-bot", "u:pw", {"now"}, 2, "zubberbot: unexpected argument \"now\""},
      {"help", "zubot:t-bot", "u:pw", {"-help"}, 0,
       "zubberbot runs Zu's zubberbot role account on GitHub and Gerrit.\n\n  -daemon\n"},
      // Without credentials -dry-run reads anonymously.
      {"dry run without credentials", "-", "-", {"-dry-run", "-only-run", "label build issues"}, 0,
       "label-Builders [dry-run]\n"},
      {"no task of that name", "zubot:t-bot", "u:pw", {"-only-run", "nothing"}, 0, "zubberbot ran in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(gh);
    std::filesystem::remove(review);
    if (c.github != "-") {
      ASSERT_TRUE(rt::WriteFile(gh, c.github, 0600).ok());
    }
    if (c.gerrit != "-") {
      ASSERT_TRUE(rt::WriteFile(review, c.gerrit, 0600).ok());
    }
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(absl::StrContains(r.err, c.want) || absl::StrContains(r.out, c.want)) << r.out << r.err;
    EXPECT_FALSE(absl::StrContains(r.err, "SECRET")) << r.err;
  }
  EXPECT_EQ(NewWrites(), std::vector<std::string>());
  ASSERT_TRUE(rt::WriteFile(gh, "zubot:t-bot", 0600).ok());
  ASSERT_TRUE(rt::WriteFile(review, "pw", 0600).ok());

  // A corpus server that does not answer fails the two tasks that need the
  // releases; the others still write.
  auto down = Run({}, Env("http://" + rt::testutil::FreeLoopbackAddr()));
  EXPECT_EQ(down.code, 1) << down.err;
  EXPECT_TRUE(absl::StrContains(down.err, "open cherry pick issues: ")) << down.err;
  EXPECT_TRUE(absl::StrContains(down.err, "apply minor release milestones: ")) << down.err;
  std::vector<std::string> w = NewWrites();
  EXPECT_NE(std::find(w.begin(), w.end(), R"(POST /repos/zuorg/zu/issues/6/labels ["Documentation"])"), w.end());

  // A contributor directory that lacks an owner of the code-owners table
  // stops the program before it acts.
  ASSERT_TRUE(rt::WriteFile(t_.path() + "/few.tsv", "Alice Example\talice@example.com\t@alice\n").ok());
  std::vector<std::string> few;
  for (const std::string& kv : Env()) {
    few.push_back(absl::StartsWith(kv, settings::EnvName("zubbers.people_file") + "=")
                      ? settings::EnvName("zubbers.people_file") + "=" + t_.path() + "/few.tsv"
                      : kv);
  }
  auto lacking = Run({}, few);
  EXPECT_NE(lacking.code, 0) << lacking.err;
  EXPECT_TRUE(absl::StrContains(lacking.err, "person with GitHub username ")) << lacking.err;
  EXPECT_EQ(NewWrites(), std::vector<std::string>());

  // A corpus without zuorg/zu.
  qcslog::testing::LogServer bare(t_.path() + "/bare");
  ASSERT_TRUE(bare.ok());
  bare.Project("git.test/zu");
  std::vector<std::string> env = Env();
  env.push_back(settings::EnvName("zudata.public_log_url") + "=" + bare.LogsURL());
  env.push_back("XDG_CACHE_HOME=" + t_.path() + "/bare-cache");
  std::vector<std::string> last;  // a later entry of a name wins: keep one of each
  std::map<std::string, std::string> m;
  for (const std::string& kv : env) m[kv.substr(0, kv.find('='))] = kv;
  for (const auto& [k, kv] : m) last.push_back(kv);
  auto noRepo = Run({}, last);
  EXPECT_EQ(noRepo.code, 1) << noRepo.err;
  EXPECT_TRUE(absl::StrContains(noRepo.err, "Failed to find Zu repo in Corpus.")) << noRepo.err;

  // A release-wait query the review server fails fails the explicit run.
  review_->SetAnswer("GET", "/changes/", 500, "down");
  auto unwait = Run({"-only-run", "unwait-release"});
  EXPECT_EQ(unwait.code, 1) << unwait.err;
  EXPECT_TRUE(absl::StrContains(unwait.err, "unwait-release: ")) << unwait.err;
}

// -daemon: a pass after each growth of the log; a rewritten log reloads
// the corpus.
TEST_F(ZubberbotProgram, DaemonPassesOnGrowthAndReloadsOnSplit) {
  const std::string addr = log_->Addr();
  rt::testutil::Program p({rt::testutil::BinaryPath("zubberbot"), "-daemon", "-only-run", "label documentation issues"},
                          EnvMap());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.err.WaitForText("zubberbot ran in ", absl::Seconds(30))) << p.err.Text();
  EXPECT_EQ(NewWrites(), (std::vector<std::string>{
                             R"(POST /repos/zuorg/vscode-zu/issues/1/labels ["Documentation"])",
                             R"(POST /repos/zuorg/zu/issues/6/labels ["Documentation"])",
                         }));

  // The log grows: the labels written, and a new documentation issue. A
  // pass may see only part of what the log gains at once; the pass after
  // the issue arrives labels it, printing the task's header again.
  platform::github::Client alice({.base_url = gh_->URL(), .token = "t-alice", .transport = nullptr});
  ASSERT_TRUE(alice.CreateIssue(rt::Background(), "zuorg", "zu", {.title = "ref: document the rule", .body = ""}).ok());
  NewWrites();
  size_t at = p.err.Size();
  Follow();
  ASSERT_TRUE(p.err.WaitForText("got corpus update after ", absl::Seconds(30), at)) << p.err.Text();
  ASSERT_TRUE(p.out.WaitForText("\tzu.example/issue/38  ref: document the rule\n", absl::Seconds(30)))
      << p.out.Text() << p.err.Text();
  {
    const std::string out = p.out.Text();
    size_t first = out.find("label-Documentation\n"), again = out.rfind("label-Documentation\n");
    EXPECT_NE(first, again) << out;
  }
  EXPECT_EQ(WaitWrites(1), std::vector<std::string>{R"(POST /repos/zuorg/zu/issues/38/labels ["Documentation"])"});

  // The log server goes away (the update fails and is retried after 15
  // seconds) and comes back where the program knows it with another log:
  // out of sync, a new corpus, and a pass over it.
  ASSERT_TRUE(alice.CreateIssue(rt::Background(), "zuorg", "zu", {.title = "doc: after the split", .body = ""}).ok());
  NewWrites();
  at = p.err.Size();
  log_.reset();
  ASSERT_TRUE(p.err.WaitForText("; sleeping 15s", absl::Seconds(30), at)) << p.err.Text();
  EXPECT_TRUE(p.err.WaitForText("corpus.Update: ", absl::Seconds(1), at)) << p.err.Text();
  StartLog("log2", addr);
  ASSERT_TRUE(p.err.WaitForText("Corpus out of sync. Re-fetching corpus.", absl::Seconds(60), at)) << p.err.Text();
  ASSERT_TRUE(p.out.WaitForText("zu.example/issue/39  doc: after the split\n", absl::Seconds(30)))
      << p.out.Text() << p.err.Text();
  EXPECT_EQ(WaitWrites(1), std::vector<std::string>{R"(POST /repos/zuorg/zu/issues/39/labels ["Documentation"])"});
  ASSERT_TRUE(p.Signal(SIGTERM).ok());
  p.Wait();
}

}  // namespace
}  // namespace zubberbot
