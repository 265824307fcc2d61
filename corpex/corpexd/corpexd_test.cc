// corpexd end to end: a leader synchronises the fixture repository, served
// by the stand-in review server with a change that asks for a trybot run,
// into its object-store log and stops; started again without its git
// repository it answers from the stored log; a reader loads that log
// through the network source, and a development server from a copy of it,
// and both answer the same; corpexq asks them. With -autocert it obtains its certificate from
// a local ACME test authority and serves HTTPS and the RPC service with it.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/client.h"
#include "corpex/testing_review_repo.h"
#include "gerrit/standin/standin.h"
#include "gerrit/records.h"
#include "gtest/gtest.h"
#include "platform/acme/testing_pebble.h"
#include "platform/objstore/objstore.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "testdata/toolchain/fixture.h"

namespace {

std::string Binary(const std::string& name) {
  return rt::testutil::BinaryPath(name);
}

// A process's output, with a wait for a line.
class Output : public rt::Writer {
 public:
  absl::Status Write(std::string_view b) override {
    absl::MutexLock l(&mu_);
    text_.append(b.data(), b.size());
    return absl::OkStatus();
  }
  // The text that follows needle once it has appeared, up to the line end.
  std::optional<std::string> WaitFor(const std::string& needle, absl::Duration limit = absl::Seconds(60)) {
    absl::MutexLock l(&mu_);
    auto has = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      size_t i = text_.find(needle);
      return i != std::string::npos && text_.find('\n', i) != std::string::npos;
    };
    if (!mu_.AwaitWithTimeout(absl::Condition(&has), limit)) return std::nullopt;
    size_t i = text_.find(needle) + needle.size();
    return text_.substr(i, text_.find('\n', i) - i);
  }
  std::string str() {
    absl::MutexLock l(&mu_);
    return text_;
  }

 private:
  absl::Mutex mu_;
  std::string text_ ABSL_GUARDED_BY(mu_);
};

class Process {
 public:
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> e;
    for (const std::string& v : rt::Environ()) {
      if (!absl::StartsWith(v, "ZU_SETTING_") && !absl::StartsWith(v, "HOME=") &&
          !absl::StartsWith(v, "XDG_CACHE_HOME=") && !absl::StartsWith(v, "GIT_CONFIG")) {
        e.push_back(v);
      }
    }
    for (const auto& [k, v] : env) e.push_back(k + "=" + v);
    cmd_ = std::make_unique<rt::Command>(std::move(argv));
    cmd_->env = std::move(e);
    cmd_->stdout_writer = &out;
    cmd_->stderr_writer = &out;
    started_ = cmd_->Start().ok();
  }
  ~Process() {
    if (started_ && !waited_) {
      cmd_->Kill().IgnoreError();
      cmd_->Wait().IgnoreError();
    }
  }
  bool started() const { return started_; }
  std::string Wait() {
    waited_ = true;
    auto st = cmd_->Wait();
    return st.ok() ? st->String() : std::string(st.status().message());
  }
  void Stop() { cmd_->Signal(SIGTERM).IgnoreError(); }

  Output out;

 private:
  std::unique_ptr<rt::Command> cmd_;
  bool started_ = false, waited_ = false;
};

std::string FreePort() { return std::to_string(rt::testutil::FreeLoopbackPort()); }

class CorpexdProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pki_.Init()) GTEST_SKIP() << "no openssl tool";
    rt::tls::Certificate leaf = pki_.Issue("corpexd", {"DNS:localhost"});
    ASSERT_TRUE(rt::WriteFile(t_.path() + "/cert.pem", leaf.cert_pem).ok());
    ASSERT_TRUE(rt::WriteFile(t_.path() + "/key.pem", leaf.key_pem, 0600).ok());
    std::filesystem::create_directories(t_.path() + "/home");
    ASSERT_TRUE(rt::WriteFile(t_.path() + "/home/.github-issue-token", "bot:t-bot\n", 0600).ok());
    std::filesystem::create_directories(t_.path() + "/srv");
    auto rev = toolchainfixture::MakeRepo(t_.path() + "/srv/zu");
    ASSERT_TRUE(rev.ok()) << rev.status();
    first_ = *rev;
    auto next = toolchainfixture::Commit(t_.path() + "/srv/zu", "fixture/note", "second\n");
    ASSERT_TRUE(next.ok()) << next.status();
    head_ = *next;
    // Two release lines, each a branch and a tag.
    for (const auto& [ver, at] : std::vector<std::pair<std::string, std::string>>{{"1.21", first_}, {"1.22", head_}}) {
      for (std::vector<std::string> args : {std::vector<std::string>{"branch", "release-branch.zu" + ver, at},
                                            std::vector<std::string>{"tag", "zu" + ver + ".1", at}}) {
        args.insert(args.begin(), {"git", "-C", t_.path() + "/srv/zu"});
        std::string out;
        ASSERT_TRUE(rt::Command(args).CombinedOutput(&out).ok()) << out;
      }
    }
    // A change on master that asks for a trybot run: its patch set, the
    // meta commit of the upload and that of the vote with its request.
    corpex::testutil::ReviewRepo repo(t_.path() + "/srv/zu");
    change_ = repo.PatchSet(7, 1, "try me\n");
    repo.Meta(7, "Update patch set 1\n\nPatch Set 1: Run-TryBot+1\n\nTRY=linux-amd64\n\nPatch-set: 1\n"
                 "Label: Run-TryBot=+1");

    // The stand-in review server: the project's git host, and the server
    // that the trybot query asks, which knows the change and its vote.
    auto gs = gerrit::gerrittest::Server::Start();
    ASSERT_TRUE(gs.ok()) << gs.status();
    review_ = std::move(*gs);
    review_->SetGitRepo("zu", t_.path() + "/srv/zu");
    gerrit::ChangeInfo ci;
    ci.ID = "zu~master~" + changeID_;
    ci.ChangeNumber = 7;
    ci.ChangeID = changeID_;
    ci.Project = "zu";
    ci.Branch = "master";
    ci.Status = "NEW";
    ci.CurrentRevision = change_;
    ci.Revisions[change_].PatchSetNumber = 1;
    gerrit::ApprovalInfo vote;
    vote.NumericID = 5;
    vote.Value = 1;
    ci.Labels["Run-TryBot"].All.push_back(vote);
    gerrit::ChangeMessageInfo msg;
    msg.Author = std::make_shared<gerrit::AccountInfo>();
    msg.Author->NumericID = 5;
    msg.Message = "Patch Set 1: Run-TryBot+1\n\nTRY=linux-amd64";
    msg.RevisionNumber = 1;
    ci.Messages.push_back(msg);
    review_->AddChange(ci);
    ASSERT_TRUE(rt::WriteFile(t_.path() + "/gitconfig",
                              absl::StrCat("[url \"", review_->URL(), "/\"]\n\tinsteadOf = https://git.test/\n"))
                    .ok());
  }

  std::map<std::string, std::string> Env(const std::string& name) {
    return {
        {"HOME", t_.path() + "/home"},
        {"XDG_CACHE_HOME", t_.path() + "/" + name + "-cache"},
        {"GIT_CONFIG_GLOBAL", t_.path() + "/gitconfig"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {settings::EnvName("objstore.dir"), t_.path() + "/store"},
        {settings::EnvName("corpex.zu_git_host"), "git.test"},
        // The main configuration's other hosts stay on this machine too.
        {settings::EnvName("corpexd.second_git_host"), "git.test"},
        {settings::EnvName("corpexd.public_event_relay"), "http://127.0.0.1:" + relayPort_},
        {settings::EnvName("corpexd.dev_tls_cert"), t_.path() + "/cert.pem"},
        {settings::EnvName("corpexd.dev_tls_key"), t_.path() + "/key.pem"},
        {settings::EnvName("corpexd.trybot_gerrit_url"), review_->URL()},
        // The main configuration's GitHub repositories: polled at a port
        // where nothing listens.
        {settings::EnvName("corpex.github_api_url"), "http://127.0.0.1:" + closedPort_},
    };
  }

  // Starts a server; its plain address once it listens.
  std::string Serve(Process& p) {
    std::optional<std::string> addr = p.out.WaitFor("Listening on ");
    EXPECT_TRUE(addr.has_value()) << p.out.str();
    return addr.value_or("");
  }

  // corpexq's answer over the development TLS port.
  std::string Ask(const std::string& tlsPort, std::vector<std::string> args) {
    args.insert(args.begin(), {Binary("corpexq"), "-server", "localhost:" + tlsPort});
    Process q(args, Env("corpexq"));
    EXPECT_TRUE(q.started());
    std::string st = q.Wait();
    EXPECT_EQ(st, "exit status 0") << q.out.str();
    return q.out.str();
  }

  rt::testutil::TempDir t_;
  rt::tls::testing::TestPKI pki_;
  std::unique_ptr<gerrit::gerrittest::Server> review_;
  std::string first_, head_, change_;
  const std::string changeID_ = "I" + std::string(40, 'b');
  std::string relayPort_ = FreePort();  // nobody listens there
  std::string closedPort_ = FreePort();  // nor here
};

TEST_F(CorpexdProgram, LeaderRestartReaderAndDevServerAnswerFromTheLog) {
  const std::vector<std::string> leaderArgs = {Binary("corpexd"), "-bucket", "corpus-log/prod", "-data-dir",
                                               t_.path() + "/data", "-watch-gerrit", "git.test/zu"};
  std::string syncOut;
  {
    // One pass over the git server, flushed to the store on the way out.
    std::vector<std::string> args = leaderArgs;
    args.push_back("-sync-and-quit");
    Process sync(args, Env("leader"));
    ASSERT_TRUE(sync.started());
    EXPECT_EQ(sync.Wait(), "exit status 0") << sync.out.str();
    syncOut = sync.out.str();
  }
  std::vector<std::string> stored;
  {
    auto store = platform::objstore::OpenLocal(t_.path() + "/store");
    ASSERT_TRUE(store.ok()) << store.status();
    auto objs = (*store)->List(rt::Context(), "corpus-log");
    ASSERT_TRUE(objs.ok()) << objs.status();
    for (const auto& o : *objs) stored.push_back(o.name);
  }
  ASSERT_EQ(stored.size(), 1u) << "the log was not flushed at exit\n" << syncOut;

  // Started again with the repository gone: the corpus comes from the store.
  std::filesystem::rename(t_.path() + "/srv", t_.path() + "/srv-gone");
  const std::string leaderTLS = FreePort();
  std::vector<std::string> args = leaderArgs;
  args.insert(args.end(), {"-listen", "127.0.0.1:0", "-dev-tls-port", leaderTLS});
  Process leader(args, Env("leader"));
  ASSERT_TRUE(leader.started());
  const std::string leaderAddr = Serve(leader);
  ASSERT_FALSE(leaderAddr.empty());
  ASSERT_TRUE(leader.out.WaitFor("Loaded data in ").has_value()) << leader.out.str();

  // The log's index, as a reader lists it.
  auto index = rt::http::DefaultClient().Get(rt::Context(), "http://" + leaderAddr + "/logs");
  ASSERT_TRUE(index.ok()) << index.status();
  std::string body = *(*index)->ReadBody();
  EXPECT_TRUE(absl::StrContains(body, "\"url\": \"/logs/0\"")) << body;

  // The task dump: a redirect to the profiling page's text form, which lists
  // the stacks of the server's tasks.
  {
    rt::http::ClientOptions o;
    o.max_redirects = 0;
    rt::http::Client noFollow(o);
    auto moved = noFollow.Get(rt::Context(), "http://" + leaderAddr + "/debug/zuroutines");
    ASSERT_TRUE(moved.ok()) << moved.status();
    EXPECT_EQ((*moved)->status_code, 302);
    EXPECT_EQ((*moved)->header.Get("Location"), "/debug/prof/tasks?text=1");
    auto dump = rt::http::DefaultClient().Get(rt::Context(), "http://" + leaderAddr + "/debug/zuroutines");
    ASSERT_TRUE(dump.ok()) << dump.status();
    EXPECT_EQ((*dump)->status_code, 200);
    EXPECT_EQ((*dump)->header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(absl::StrContains(*(*dump)->ReadBody(), "main")) << "no stacks";
  }

  // A reader of that log.
  std::map<std::string, std::string> readerEnv = Env("reader");
  readerEnv[settings::EnvName("zudata.public_log_url")] = "http://" + leaderAddr + "/logs";
  const std::string readerTLS = FreePort();
  Process reader({Binary("corpexd"), "-config", "zudata", "-listen", "127.0.0.1:0", "-dev-tls-port", readerTLS},
                 readerEnv);
  ASSERT_TRUE(reader.started());
  ASSERT_FALSE(Serve(reader).empty());
  ASSERT_TRUE(reader.out.WaitFor("Serving self-signed TLS at ").has_value()) << reader.out.str();
  ASSERT_TRUE(leader.out.WaitFor("Serving self-signed TLS at ").has_value()) << leader.out.str();
  EXPECT_TRUE(std::filesystem::exists(t_.path() + "/reader-cache/zuorg-corpex/0000.growing.mutlog"));

  const std::vector<std::vector<std::string>> questions = {
      {"get-ref", "zu", "refs/heads/master"},
      {"has-ancestor", head_, first_},
      {"list-releases"},
      {"get-dashboard"},
      {"try-work"},
      {"try-work", "staging"},
  };
  for (const auto& q : questions) {
    SCOPED_TRACE(absl::StrJoin(q, " "));
    std::string a = Ask(leaderTLS, q);
    EXPECT_EQ(Ask(readerTLS, q), a);
    if (q[0] == "get-ref") { EXPECT_EQ(a, head_ + "\n"); }
    if (q[0] == "has-ancestor") { EXPECT_TRUE(absl::StrContains(a, "has_ancestor: true")) << a; }
    if (q[0] == "get-dashboard") { EXPECT_TRUE(absl::StrContains(a, head_)) << a; }
    if (q[0] == "list-releases") { EXPECT_TRUE(absl::StrContains(a, "zu1.22.1")) << a; }
    // The change from the corpus and the review server's record, tested
    // against the newest release line.
    if (q[0] == "try-work") {
      EXPECT_EQ(a, absl::StrCat("waiting <\n  project: \"zu\"\n  branch: \"master\"\n  change_id: \"", changeID_,
                                "\"\n  commit: \"", change_, "\"\n  zu_version <\n    major: 1\n    minor: 22\n  >\n",
                                "  try_message <\n    message: \"linux-amd64\"\n    author_id: 5\n    version: 1\n  >\n",
                                "  version: 1\n>\n"));
    }
  }

  // A development server starts from a copy of that log in its data
  // directory, and watches the main configuration's projects itself.
  std::map<std::string, std::string> devEnv = Env("dev");
  devEnv[settings::EnvName("zudata.public_log_url")] = "http://" + leaderAddr + "/logs";
  std::filesystem::create_directories(t_.path() + "/dev");
  ASSERT_TRUE(rt::WriteFile(t_.path() + "/dev/corpex-2026-01-01.mutlog", "stale").ok());
  const std::string devTLS = FreePort();
  Process dev({Binary("corpexd"), "-config", "devzu", "-data-dir", t_.path() + "/dev", "-listen", "127.0.0.1:0",
               "-dev-tls-port", devTLS},
              devEnv);
  ASSERT_TRUE(dev.started());
  ASSERT_TRUE(dev.out.WaitFor("Mirrored the public log ").has_value()) << dev.out.str();
  ASSERT_TRUE(dev.out.WaitFor("Serving self-signed TLS at ").has_value()) << dev.out.str();
  EXPECT_TRUE(std::filesystem::exists(t_.path() + "/dev/corpex-0000.growing.mutlog"));
  EXPECT_FALSE(std::filesystem::exists(t_.path() + "/dev/corpex-2026-01-01.mutlog"));
  EXPECT_EQ(Ask(devTLS, {"get-ref", "zu", "refs/heads/master"}), head_ + "\n");

  // An orderly stop.
  leader.Stop();
  EXPECT_EQ(leader.Wait(), "exit status 0") << leader.out.str();
}

}  // namespace

namespace {

constexpr char kCertHost[] = "corpex.zu.example";

class CorpexdAutocert : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env(const std::string& dir) {
    return {{"HOME", dir + "/home"}, {settings::EnvName("objstore.dir"), dir + "/store"}};
  }
  rt::testutil::TempDir t_;
};

// Start-up refuses -autocert without a bucket, and stops when the cache's
// object-store client cannot be made.
TEST_F(CorpexdAutocert, StartUpFailures) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{"-autocert", kCertHost}, {}, "using --autocert requires --autocert-bucket.\n"},
      {{"-autocert", kCertHost, "-autocert-bucket", "corpex-autocert"},
       {{settings::EnvName("objstore.backend"), "elsewhere"}},
       "creating the object-store client of the certificate cache: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    std::vector<std::string> argv = {Binary("corpexd"), "-data-dir", t_.path() + "/data", "-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = Env(t_.path());
    env.insert(c.env.begin(), c.env.end());
    Process p(argv, env);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(), "exit status 1");
    EXPECT_TRUE(absl::StrContains(p.out.str(), c.want)) << p.out.str();
    EXPECT_FALSE(absl::StrContains(p.out.str(), "Listening on")) << p.out.str();
  }
}

// The authority validates through one of corpexd's two ports, nothing
// listening at its other one: through the TLS port ("acme-tls/1" beside the
// served protocols), or through the plain listener's challenge handler once
// that first try has failed. Either way the certificate for the one name
// lands in the bucket and HTTPS and the RPC service work with it.
TEST_F(CorpexdAutocert, ObtainsItsCertificateAndServesHTTPSAndRPCWithIt) {
  if (absl::Status s = platform::acme::testing::PebbleAvailable(); !s.ok()) {
    GTEST_SKIP() << "needs the ACME test authority: " << s;
  }
  struct Case {
    const char* name;
    bool tls_challenge;
    int orders;  // placed with the authority
  } cases[] = {
      {"tls-alpn-01", true, 1},
      {"http-01", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = t_.path() + "/" + c.name;
    std::filesystem::create_directories(dir + "/home");
    const int plainPort = rt::testutil::FreeLoopbackPort(), tlsPort = rt::testutil::FreeLoopbackPort(),
              nobody = rt::testutil::FreeLoopbackPort();
    auto ca = platform::acme::testing::Pebble::Start(
        {.http_port = c.tls_challenge ? nobody : plainPort, .tls_port = c.tls_challenge ? tlsPort : nobody}, dir);
    ASSERT_TRUE(ca.ok()) << ca.status();
    auto root = (*ca)->IssuerRootPEM();
    ASSERT_TRUE(root.ok()) << root.status();

    const std::string tlsAddr = absl::StrCat("127.0.0.1:", tlsPort);
    std::map<std::string, std::string> env = Env(dir);
    env[settings::EnvName("acme.directory_url")] = (*ca)->DirectoryURL();
    env[settings::EnvName("acme.ca_roots_file")] = dir + "/wfe-cert.pem";
    env[settings::EnvName("corpexd.autocert_addr")] = tlsAddr;
    Process p({Binary("corpexd"), "-generate-mutations=false", "-data-dir", dir + "/data", "-listen",
               absl::StrCat("127.0.0.1:", plainPort), "-autocert", kCertHost, "-autocert-bucket", "corpex-autocert"},
              env);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.out.WaitFor("Listening on ").has_value()) << p.out.str();
    ASSERT_TRUE(rt::testutil::WaitUntilAccepting(tlsAddr, absl::Seconds(60))) << p.out.str();

    // The first handshake waits for the certificate.
    rt::http::ClientOptions co;
    co.tls.root_cas_pem = *root;
    co.dial = [tlsAddr](const rt::Context& ctx, const std::string& network, const std::string&) {
      return rt::net::Dial(ctx, network, tlsAddr);
    };
    rt::http::Client hc(co);
    auto [ctx, cancel] = rt::WithTimeout(rt::Context(), absl::Minutes(2));
    auto page = hc.Get(ctx, absl::StrCat("https://", kCertHost, ":", tlsPort, "/"));
    ASSERT_TRUE(page.ok()) << page.status() << "\n" << p.out.str();
    EXPECT_EQ((*page)->status_code, 200);
    std::string body = (*page)->ReadBody().value_or("");
    cancel();
    EXPECT_TRUE(absl::StrContains(body, "<b>corpexd</b>")) << body;

    // HTTP/2 on the same port reaches the RPC service.
    grpc::SslCredentialsOptions so;
    so.pem_root_certs = *root;
    grpc::ChannelArguments ca_args;
    ca_args.SetSslTargetNameOverride(kCertHost);
    auto rpc = apipb::NewCorpexServiceClient(grpc::CreateCustomChannel(tlsAddr, grpc::SslCredentials(so), ca_args));
    apipb::HasAncestorRequest req;
    req.set_commit(std::string(40, 'a'));
    req.set_ancestor(std::string(40, 'b'));
    auto [rctx, rcancel] = rt::WithTimeout(rt::Context(), absl::Seconds(30));
    auto res = rpc->HasAncestor(rctx, req);
    rcancel();
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_TRUE((*res)->unknown_commit());

    // The cache: the certificate under its name, and the account key.
    auto store = platform::objstore::OpenLocal(dir + "/store");
    ASSERT_TRUE(store.ok()) << store.status();
    auto objs = (*store)->List(rt::Context(), "corpex-autocert");
    ASSERT_TRUE(objs.ok()) << objs.status();
    std::vector<std::string> names;
    for (const auto& o : *objs) names.push_back(o.name);
    EXPECT_EQ(names, (std::vector<std::string>{"acme_account+key", kCertHost}));
    EXPECT_EQ((*ca)->OrdersPlaced(), c.orders);

    p.Stop();
    EXPECT_EQ(p.Wait(), "exit status 0") << p.out.str();
  }
}

}  // namespace
