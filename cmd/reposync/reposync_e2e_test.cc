// reposync against its real peers: the stand-in review server (the project
// listing with master heads, the projects served by git http-backend), a
// corpexd that follows it into its log, OpenSSH's sshd on loopback holding
// the "GitHub" copies, git, tar and the coordinator's source cache.
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "cmd/eventrelay/testing_relay.h"
#include "gerrit/records.h"
#include "gerrit/standin/standin.h"
#include "cmd/reposync/testing_sh.h"
#include "gtest/gtest.h"
#include "internal/sourcecache/sourcecache.h"
#include "internal/spanlog/testing_recorder.h"
#include "repos/repos.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_poll.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

using reposync::testutil::Sh;
using rt::testutil::Program;

// A bounded poll of another program that tells nobody of the change.
bool Eventually(const std::function<bool()>& f, absl::Duration limit = absl::Seconds(60)) {
  return rt::testutil::PollUntil(f, limit, absl::Milliseconds(100));
}

// A failed request and an unreadable body both give an empty string, so a caller can poll a server
// that is not listening yet.
std::string Get(const std::string& url) {
  auto r = rt::http::DefaultClient().Get(rt::Context(), url);
  if (!r.ok()) return "";
  return (*r)->ReadBody().value_or("");
}

// Starts the peers in the order they depend on one another: the bare repositories, the review
// server over them, sshd for the pushes, and last corpexd, which needs the addresses of the relay
// and the review server. reposync itself is started by the test, with the environment from
// ReposyncEnv.
class ReposyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string t = t_.path();
    // Two projects, each a bare repository behind the review server.
    for (const char* p : {"zu", "net"}) {
      const std::string bare = t + "/srv/" + p, work = t + "/work/" + p;
      Sh({"git", "init", "-q", "--bare", "-b", "master", bare});
      Sh({"git", "init", "-q", "-b", "master", work});
      ASSERT_TRUE(rt::WriteFile(work + "/README", std::string(p) + "\n").ok());
      Sh({"git", "add", "-A"}, work);
      Sh({"git", "commit", "-q", "-m", "first"}, work);
      Sh({"git", "push", "-q", bare, "master"}, work);
    }
    // The hook passes events on to relay_, whose URL corpexd gets as -pubsub. That is how a push
    // reaches the corpus log.
    auto review = gerrit::gerrittest::Server::Start({.on_event = relay_.GerritHook()});
    ASSERT_TRUE(review.ok()) << review.status();
    review_ = std::move(*review);
    for (const char* p : {"zu", "net"}) {
      // Pushing is enabled because the test later pushes to net through the review server's URL.
      review_->SetGitRepo(p, t + "/srv/" + p, /*push=*/true);
      gerrit::ProjectInfo pi;
      pi.Name = p;
      review_->AddProject(pi);
      gerrit::BranchInfo b;
      b.Ref = "refs/heads/master";
      // The head is read from the bare repository, so the project listing agrees with what git
      // serves.
      b.Revision = Sh({"git", "--git-dir", t + "/srv/" + p, "rev-parse", "master"});
      review_->AddBranch(p, b);
      // The project's copy on "GitHub".
      gh_[p] = t + "/gh/" + repos::FindByGerritProject(p)->GitHubRepo() + ".git";
      // The path uses the repository table's GitHub name plus ".git", because reposync builds its
      // push URL from the same name. Both projects therefore need a row in that table.
      Sh({"git", "init", "-q", "--bare", gh_[p]});
    }
    ASSERT_TRUE(rt::WriteFile(t + "/gitconfig", absl::StrCat("[url \"", review_->URL(),
                                                              "/\"]\n\tinsteadOf = https://zu.source.zu.example/\n"))
                    .ok());

    // sshd on loopback, taking the push key for this user.
    std::filesystem::create_directories(t + "/home/.ssh");
    std::filesystem::create_directories(t + "/tmp");
    std::filesystem::create_directories(t + "/sshd");
    // This is the path under HOME where reposync looks for its push key first, so it finds the key
    // without asking the secret store.
    Sh({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", t + "/home/.ssh/id_ed25519"});
    Sh({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", t + "/sshd/host"});
    // The public half of the push key becomes the list of keys that sshd accepts.
    std::filesystem::copy_file(t + "/home/.ssh/id_ed25519.pub", t + "/sshd/authorized_keys");
    // The port is picked beforehand because the sshd config, the wait for its message and
    // reposync's push prefix all have to name it.
    sshPort_ = rt::testutil::FreeLoopbackPort();
    // StrictModes is off because sshd would otherwise check the owner and mode of the key file and
    // its directories, which here lie in a temporary directory.
    ASSERT_TRUE(rt::WriteFile(t + "/sshd/config",
                              absl::StrCat("Port ", sshPort_, "\nListenAddress 127.0.0.1\nHostKey ", t,
                                           "/sshd/host\nAuthorizedKeysFile ", t,
                                           "/sshd/authorized_keys\nStrictModes no\nPasswordAuthentication no\n"
                                           "PermitRootLogin prohibit-password\nUsePAM no\nPidFile none\n"))
                    .ok());
    // sshd wants its privilege-separation directory under /run: it gets one
    // in a mount namespace of its own, so the host's /run is not touched.
    sshd_ = std::make_unique<Program>(
        std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec /usr/sbin/sshd -D -e -f " + t +
                                     "/sshd/config"},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(sshd_->started());
    // sshd says so once it listens.
    ASSERT_TRUE(sshd_->err.WaitForText(absl::StrCat("Server listening on 127.0.0.1 port ", sshPort_, "."), absl::Seconds(60)))
        << sshd_->err.Text();

    // corpexd, following both projects.
    std::map<std::string, std::string> env = {
        {"HOME", t + "/corpexd-home"},
        {"GIT_CONFIG_GLOBAL", t + "/gitconfig"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"TMPDIR", t + "/tmp"},
        {settings::EnvName("objstore.dir"), t + "/store"},
    };
    std::filesystem::create_directories(t + "/corpexd-home");
    // Port 0 lets the system choose a port, so the address has to be read from the program's own
    // output below.
    corpexd_ = std::make_unique<Program>(
        std::vector<std::string>{rt::testutil::BinaryPath("corpexd"), "-bucket", "corpus-log/test", "-data-dir",
                                 t + "/corpexd", "-watch-gerrit", "zu.source.zu.example/zu,zu.source.zu.example/net",
                                 "-pubsub", relay_.URL(), "-listen", "127.0.0.1:0"},
        env);
    ASSERT_TRUE(corpexd_->started());
    size_t at = 0;
    ASSERT_TRUE(corpexd_->err.WaitForText("Listening on ", absl::Seconds(60), 0, &at)) << corpexd_->err.Text();
    // The address begins at offset "at". Waiting for the newline after it makes sure that the
    // address is complete even if the line arrives in pieces.
    ASSERT_TRUE(corpexd_->err.WaitForText("\n", absl::Seconds(5), at));
    std::string text = corpexd_->err.Text();
    logs_ = "http://" + text.substr(at, text.find('\n', at) - at) + "/logs";
  }

  // Points reposync's settings at the local peers. The git host prefix keeps its default, which
  // matches the project names that corpexd is told to watch. The push prefix ends in the gh
  // directory, so adding the repository name and ".git" gives the paths in gh_.
  std::map<std::string, std::string> ReposyncEnv() {
    const std::string t = t_.path();
    return {
        {"HOME", t + "/home"},
        {"GIT_SSH_COMMAND", absl::StrCat("ssh -i ", t, "/home/.ssh/id_ed25519 -o StrictHostKeyChecking=no "
                                         "-o UserKnownHostsFile=/dev/null -o BatchMode=yes")},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {settings::EnvName("metadata.on_cloud"), "true"},
        {settings::EnvName("metadata.project_id"), "zu-test"},
        {settings::EnvName("secretstore.dir"), t + "/secrets"},
        {settings::EnvName("reposync.gerrit_url"), review_->URL()},
        {settings::EnvName("reposync.git_base_url"), review_->URL() + "/"},
        {settings::EnvName("reposync.github_push_prefix"), absl::StrCat("ssh://root@127.0.0.1:", sshPort_, t, "/gh/")},
        {settings::EnvName("zudata.public_log_url"), logs_},
    };
  }

  rt::testutil::TempDir t_;
  // Declared before review_, whose hook refers to it, so that it is destroyed after it. In the
  // same way the programs below go before the servers they talk to.
  eventrelay::testing::LoopbackRelay relay_;  // told of each push by review_
  std::unique_ptr<gerrit::gerrittest::Server> review_;
  std::map<std::string, std::string> gh_;
  int sshPort_ = 0;
  std::unique_ptr<Program> sshd_, corpexd_;
  std::string logs_;
};

// One long run in which each stage builds on the one before: the first mirroring, a push that
// travels through the log, the archive, the source cache, and a restart on the same directory.
TEST_F(ReposyncE2E, MirrorsPushesServesArchivesAndReusesItsDirectory) {
  const std::string t = t_.path();
  const std::string addr = rt::testutil::FreeLoopbackAddr();
  // With an hour between polls of the review server, and five minutes between the loop's own
  // cycles, a push that shows up within the one-minute wait is expected to come by way of the log.
  const std::vector<std::string> argv = {rt::testutil::BinaryPath("reposync"), "-http", addr, "-cachedir", t + "/cache",
                                         "-mirror", "-poll", "1h"};
  auto rs = std::make_unique<Program>(argv, ReposyncEnv());
  ASSERT_TRUE(rs->started());
  const std::string base = "http://" + addr;
  std::string list;
  // The newline right after "ok" matters. A repository without a finished cycle reads "ok;
  // starting up, no report yet" and does not match.
  ASSERT_TRUE(Eventually([&] {
    list = Get(base + "/");
    return absl::StrContains(list, "net</a> - ok\n") && absl::StrContains(list, "zu</a> - ok\n");
  })) << list << rs->err.Text();
  // The list is sorted by name, so net comes first although zu was set up first.
  EXPECT_EQ(list,
            "<html><body><pre><a href='/debug/watcher/net'>net</a> - ok\n<a href='/debug/watcher/zu'>zu</a> - ok\n"
            "</pre></body></html>");
  // A plain "ok" means that a whole cycle has ended, so the copies must already hold master.
  for (const char* p : {"zu", "net"}) {
    EXPECT_EQ(Sh({"git", "--git-dir", gh_[p], "rev-parse", "master"}),
              Sh({"git", "--git-dir", t + "/srv/" + p, "rev-parse", "master"}))
        << p;
  }

  // A push to the review server: corpexd logs it, reposync's log tail wakes
  // the repository, which fetches it and pushes it to its copy.
  const std::string work = t + "/work/net";
  std::filesystem::create_directories(work + "/http");
  ASSERT_TRUE(rt::WriteFile(work + "/http/server.zu", "package http\n").ok());
  Sh({"git", "add", "-A"}, work);
  Sh({"git", "commit", "-q", "-m", "http: a server"}, work);
  const std::string rev = Sh({"git", "rev-parse", "HEAD"}, work);
  // This goes through the review server's URL so that its event hook learns of the push. The
  // pushes during set-up went straight to the bare directories.
  Sh({"git", "push", "-q", review_->URL() + "/net", "master"}, work);
  ASSERT_TRUE(Eventually([&] {
    std::string out;
    rt::Command c({"git", "--git-dir", gh_["net"], "rev-parse", "master"});
    // The output of rev-parse ends in a newline, hence a comparison of the start only.
    return c.Output(&out).ok() && absl::StartsWith(out, rev);
  })) << rs->err.Text();
  // This line is logged by the log tail, so it shows which way the wake-up came.
  EXPECT_TRUE(absl::StrContains(rs->err.Text(), "corpex refs for zu.source.zu.example/net changed")) << rs->err.Text();
  std::string page = Get(base + "/debug/watcher/net");
  EXPECT_TRUE(absl::StrContains(page, "got update tickle")) << page;
  // The page as a browser shows it.
  std::string dom;
  absl::Status shown = rt::testutil::Chromium(t + "/profile", {"--dump-dom", base + "/debug/watcher/net"}, &dom);
  EXPECT_TRUE(shown.ok()) << shown;
  // The page is sent with its quotes escaped as &#34;. The browser's DOM has them as plain
  // characters again.
  EXPECT_TRUE(absl::StrContains(dom, "<h1>watcher status for repo: \"net\"</h1>")) << dom;
  EXPECT_TRUE(absl::StrContains(dom, "did sync to github")) << dom;
  shown = rt::testutil::Chromium(t + "/profile", {"--dump-dom", base + "/"}, &dom);
  EXPECT_TRUE(absl::StrContains(dom, "<a href=\"/debug/watcher/net\">net</a> - ok")) << dom;

  // Its archive, long before the next poll, through curl and tar.
  Sh({"curl", "-sf", "-o", t + "/net.tgz", base + "/net.tar.gz?rev=" + rev});
  EXPECT_EQ(Sh({"tar", "tzf", t + "/net.tgz"}), "README\nhttp/\nhttp/server.zu");

  // The coordinator's source cache, its mirror dial pointed at reposync.
  sourcecache::RegisterReposyncDial(
      [addr](const rt::Context& ctx) { return rt::net::Dial(ctx, "tcp", addr); });
  spanlog::testing::RecordingLogger sl;
  // The cache's connection to its mirror goes through the dial function registered above, which
  // ignores the usual address and always connects to this reposync.
  auto src = sourcecache::GetSourceTgz(sl, "net", rev);
  // Taken back before the first assertion, so that a failure there does not leave the dial
  // registered for later tests in the process.
  sourcecache::UnregisterReposyncForTest();
  ASSERT_TRUE(src.ok()) << src.status();
  // The same revision must come out byte for byte as the archive that curl fetched.
  EXPECT_EQ(*rt::ReadAll(**src), *rt::ReadFile(t + "/net.tgz"));
  EXPECT_TRUE(sl.Has("finish_get_source_from_reposync")) << absl::StrJoin(sl.Events(), "\n");

  // Started again on the same directory: the mirrors are reused.
  rs.reset();
  // The first process has to be gone by now, since the new one takes the same address and the same
  // cache directory.
  rs = std::make_unique<Program>(argv, ReposyncEnv());
  ASSERT_TRUE(rs->err.WaitForText("net: running git fetch", absl::Seconds(60))) << rs->err.Text();
  ASSERT_TRUE(Eventually([&] { return absl::StrContains(Get(base + "/debug/watcher/net"), "reusing git dir; running git fetch"); }))
      << rs->err.Text();
  std::string config = *rt::ReadFile(t + "/cache/net/config");
  // If the first and the last occurrence are at the same offset, the section was not added a
  // second time.
  EXPECT_EQ(config.find("[remote \"dest\"]"), config.rfind("[remote \"dest\"]")) << config;
  // However it ends, it leaves nothing in the temporary directory (the log
  // follower's copies live in the cache directory).
  rs.reset();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(t + "/tmp")) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << (left.empty() ? "" : left[0]);
}

// Runs the program with settings it cannot start with, and checks both the exit status and the
// message on standard error.
TEST(ReposyncProgram, StartUpFailures) {
  rt::testutil::TempDir tmp;
  const std::string t = tmp.path();
  // The environment shared by the cases. A case replaces single entries of it and keeps the rest.
  auto ReposyncEnv = [&] {
    return std::map<std::string, std::string>{
        {"HOME", t + "/home"},
        {settings::EnvName("metadata.on_cloud"), "true"},
        {settings::EnvName("metadata.project_id"), "zu-test"},
        {settings::EnvName("secretstore.dir"), t + "/secrets"},
    };
  };
  ASSERT_TRUE(rt::WriteFile(t + "/file", "x").ok());
  // A home directory without .ssh, for the case that has no push key.
  std::filesystem::create_directories(t + "/nokey");
  std::filesystem::create_directories(t + "/home");
  // The errors come from three steps of runReposync: a -cachedir that is a regular file, -mirror
  // with neither a stored secret nor a key file, and a review server address on which nothing
  // listens.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{"-cachedir", t + "/file"}, {}, "reposync exiting after failure: invalid -cachedir=\"" + t + "/file\"; not a directory"},
      {{"-mirror"}, {{"HOME", t + "/nokey"}}, "Can't mirror to github without \"github-ssh-private-key\" QCP secret manager or file " + t + "/nokey/.ssh/id_ed25519"},
      {{}, {{settings::EnvName("reposync.gerrit_url"), "http://" + rt::testutil::FreeLoopbackAddr()}}, "gerritMetaMap: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> argv = {rt::testutil::BinaryPath("reposync")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = ReposyncEnv();
    // Entries of the case win over the shared ones, as with HOME in the missing-key case.
    for (const auto& [k, v] : c.env) env[k] = v;
    Program p(argv, env);
    EXPECT_EQ(p.Wait(), "exit status 1");
    EXPECT_TRUE(absl::StrContains(p.err.Text(), c.want)) << p.err.Text();
  }
  Program bad({rt::testutil::BinaryPath("reposync"), "-poll", "soon"}, ReposyncEnv());
  // A flag that does not parse gives status 2, which tells it apart from the status 1 of a failure
  // after the flags were read.
  EXPECT_EQ(bad.Wait(), "exit status 2");
}

}  // namespace
