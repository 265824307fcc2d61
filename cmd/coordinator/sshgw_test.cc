// The SSH gateway with the real ssh client, a real agent, and a test sshd
// on loopback behind the agent's "/connect-ssh".
#include "cmd/coordinator/sshgw.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "cmd/coordinator/remote.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_poll.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "runtime/testing_threads.h"
#include "settings/settings.h"
#include "taskling/agentproc.h"
#include "taskling/client.h"
#include "taskling/testing_server.h"

namespace coordinator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SSHGatewayNames, UserFromLorrinInstanceName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user-dev1-linux-amd64-0", "dev1"},
      {"mutable-user-dev1-linux-amd64-0", "dev1"},
      {"user-dev1-x-linux-amd64-0", "dev1"},  // cut at the first dash
      {"user-dev1", ""},                       // no further dash
      {"root", ""},
      {"mutable-root", ""},
      {"mutable-mutable-user-a-b-0", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(userFromLorrinInstanceName(in), want) << in;
}

constexpr char kEd25519[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOuXOzVaVeLnhUnMfVfwrqqUtTcakvjE5jlCfNNIZZqV";

TEST(SSHGatewayNames, ParseAuthorizedKeys) {
  rt::testutil::LogCapture logs;
  auto keys = parseAuthorizedKeys("kai", absl::StrCat("not a key\n", "  ", kEd25519, " kai@laptop \n\n",
                                                      "ssh-ed25519 AAAAnotbase64!\n"));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].AuthorizedLine, absl::StrCat(kEd25519, " kai@laptop"));
  EXPECT_EQ(keys[0].PublicKey, kEd25519);
  EXPECT_TRUE(logs.Has("parsing github user \"kai\" key \"not a key\""));
  // Options before the key are allowed; a line over 64 KiB empties the result.
  EXPECT_EQ(parseAuthorizedKeys("kai", absl::StrCat("no-pty ", kEd25519)).size(), 1u);
  EXPECT_TRUE(parseAuthorizedKeys("kai", absl::StrCat(kEd25519, "\n", std::string(65 << 10, 'a'), "\n")).empty());
}

// The published keys: "/<handle>.keys" from a directory of key files, with
// the requests counted.
class KeyServer {
 public:
  explicit KeyServer(std::string dir)
      : dir_(std::move(dir)), srv_([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
          requests_++;
          const std::string name = r.url.path.substr(1);
          auto body = rt::ReadFile(dir_ + "/" + name);
          if (name.find('/') != std::string::npos || !body.ok()) {
            rt::http::Error(w, "Not Found", 404);
            return;
          }
          w.Write(*body).IgnoreError();
        }) {}
  std::string URL() const { return "http://" + srv_.addr(); }
  int requests() const { return requests_; }

 private:
  std::string dir_;
  std::atomic<int> requests_{0};
  taskling::testing::TestServer srv_;
};

// A listing is read from the web host or from a directory; any failure
// gives no keys.
TEST(SSHGatewayNames, GitHubPublicKeys) {
  rt::testutil::TempDir d;
  ASSERT_TRUE(rt::WriteFile(d / "kai.keys", absl::StrCat(kEd25519, "\nbad line\n")).ok());
  ASSERT_TRUE(rt::WriteFile(d / "big.keys", std::string(2 << 20, 'a')).ok());
  KeyServer srv(d.path());
  rt::http::Client http;
  for (const std::string& base : {srv.URL(), "file://" + d.path()}) {
    SCOPED_TRACE(base);
    auto keys = githubPublicKeys(http, base, "kai");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].PublicKey, kEd25519);
    EXPECT_TRUE(githubPublicKeys(http, base, "nobody").empty());
    EXPECT_TRUE(githubPublicKeys(http, base, "big").empty());
  }
  EXPECT_TRUE(githubPublicKeys(http, "file://" + d.path(), "../" + d.path().substr(d.path().rfind('/') + 1) + "/kai")
                  .empty());
  EXPECT_EQ(srv.requests(), 3);
  EXPECT_TRUE(githubPublicKeys(http, "http://127.0.0.1:1", "kai").empty());  // nothing listens
}

// The key file goes to the temporary directory, private, and leaves with
// its holder; with TMPDIR unset or empty that is /tmp, never "/".
TEST(SSHGatewayKeyFile, PrivateInTheTemporaryDirectoryAndRemoved) {
  rt::testutil::TempDir tmp;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {tmp.path(), tmp.path() + "/"}, {std::nullopt, "/tmp/"}, {"", "/tmp/"}};
  for (const auto& [tmpdir, under] : cases) {
    SCOPED_TRACE(tmpdir.value_or("(unset)"));
    rt::testutil::ScopedEnv env({{"TMPDIR", tmpdir}});
    auto f = SSHKeyFile::Write("-----BEGIN OPENSSH PRIVATE KEY-----\n");
    ASSERT_TRUE(f.ok()) << f.status();
    const std::string path = (*f)->path(), dir = path.substr(0, path.rfind('/'));
    EXPECT_TRUE(absl::StartsWith(path, under + "ssh-priv-key-")) << path;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(rt::ReadFile(path).value_or(""), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    f->reset();
    EXPECT_NE(::stat(dir.c_str(), &st), 0) << dir << " left behind";
  }
}

struct SSHResult {
  int code = -1;
  std::string out;
};

// The shared fixture: keys, the key server, a test sshd, one agent, the
// lease table and the gateway.
class SSHGatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new Env(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!env_->skip.empty()) GTEST_SKIP() << env_->skip;
  }

  struct Env {
    Env();
    ~Env();
    std::string skip;
    rt::testutil::TempDir d;
    rt::FakeClock clock;
    std::unique_ptr<KeyServer> keys;
    std::unique_ptr<rt::Command> sshd;
    rt::StringWriter sshdLog;
    std::unique_ptr<taskling::testing::AgentProcess> agent;
    std::shared_ptr<RemoteTasklings> table;
    SSHGateway::Options opts;  // the gateway's
    std::unique_ptr<SSHGateway> gw;
    std::string port;
    std::thread serve;
  };
  static Env* env_;

  static std::shared_ptr<remoteTaskling> AddLease(const std::string& user, const std::string& builder,
                                                  const std::string& host) {
    auto l = std::make_shared<remoteTaskling>();
    l->User = user;
    l->BuilderType = builder;
    l->HostType = host;
    l->Created = env_->clock.Now();
    l->Expires = env_->clock.Now() + kLeaseLife;
    // A client of its own (a lease's end closes it), of the one agent.
    l->tc = taskling::NewClient(env_->agent->addr(), taskling::NoKeyPair());
    l->Name = env_->table->addRemoteTaskling(l);
    return l;
  }

  static SSHResult RunSSH(const std::string& user, const std::string& key, const std::string& input,
                          const std::vector<std::string>& extra = {"-tt"}) {
    std::vector<std::string> argv = {"/usr/bin/ssh", "-F", "/dev/null", "-o",
                                     "UserKnownHostsFile=" + env_->d / "known_hosts", "-o",
                                     "StrictHostKeyChecking=no", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                     "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20", "-i", env_->d / key, "-p",
                                     env_->port};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(user + "@127.0.0.1");
    rt::Command c(argv);
    c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + env_->d.path(), "TERM=xterm-test"};
    rt::StringReader in(input);
    rt::StringWriter out;
    c.stdin_reader = &in;
    c.stdout_writer = &out;
    c.stderr_writer = &out;
    SSHResult r;
    auto st = c.Run();
    if (st.ok() && st->exited) r.code = st->exit_code;
    r.out = out.str();
    return r;
  }
};

SSHGatewayTest::Env* SSHGatewayTest::env_ = nullptr;

SSHGatewayTest::Env::Env() {
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/unshare"}) {
    if (access(tool, X_OK) != 0) {
      skip = absl::StrCat(tool, " missing");
      return;
    }
  }
  if (getuid() != 0) {
    skip = "needs root for the test sshd's private mount namespace";
    return;
  }
  std::string out;
  for (const char* k : {"gw_key", "host_key", "kai_key", "priya_key", "stranger_key"}) {
    rt::Command kg({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", k, "-f", d / k});
    if (!kg.CombinedOutput(&out).ok()) {
      skip = "ssh-keygen: " + out;
      return;
    }
  }
  // A key file per user, under the users' handles in the directory.
  rt::MkdirAll(d / "keys").IgnoreError();
  rt::WriteFile(d / "keys/kailindqvist.keys", "# kai's keys\n" + *rt::ReadFile(d / "kai_key.pub")).IgnoreError();
  rt::WriteFile(d / "keys/PriyaR.keys", *rt::ReadFile(d / "priya_key.pub")).IgnoreError();
  keys = std::make_unique<KeyServer>(d / "keys");

  // The machine's SSH server; the agent installs the gateway's key for root.
  const std::string sshPort = std::to_string(rt::testutil::FreeLoopbackPort());
  const std::string authorized = d / "rootbase/root/.ssh/authorized_keys";
  rt::WriteFile(d / "sshd_config",
                absl::StrCat("Port ", sshPort, "\nListenAddress 127.0.0.1\nHostKey ", d / "host_key", "\nPidFile ",
                             d / "sshd.pid", "\nAuthorizedKeysFile ", authorized,
                             "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"))
      .IgnoreError();
  sshd = std::make_unique<rt::Command>(std::vector<std::string>{
      "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
      "mount -t tmpfs none /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f " + d / "sshd_config"});
  sshd->stderr_writer = &sshdLog;
  sshd->new_process_group = true;
  if (!sshd->Start().ok() || !rt::testutil::WaitUntilAccepting("127.0.0.1:" + sshPort, absl::Seconds(10))) {
    skip = "test sshd did not start: " + sshdLog.str();
    return;
  }

  taskling::testing::AgentProcess::Options ao;
  ao.env = {settings::EnvName("taskling.ssh_port") + "=" + sshPort,
            settings::EnvName("taskling.ssh_root_base") + "=" + d / "rootbase",
            settings::EnvName("taskling.ssh_home_base") + "=" + d / "home"};
  agent = taskling::testing::AgentProcess::Start(ao);
  if (!agent) {
    skip = "no agent";
    return;
  }

  RemoteTasklings::Options ro;
  ro.clock = &clock;
  ro.masterKey = [] { return std::string("sshgw-test-master"); };
  table = RemoteTasklings::New(ro);

  // A stand-in for drawterm that shows what it was given.
  rt::WriteFile(d / "drawterm", "#!/bin/sh\necho \"drawterm $*\"\n/usr/bin/env\n", 0755).IgnoreError();

  SSHGateway::Options o;
  o.clock = &clock;
  o.remote = table.get();
  o.hostKeyPEM = *rt::ReadFile(d / "gw_key");
  o.hostKeyFile = d / "gw_key";
  o.lorrinPublicKey = std::string(absl::StripTrailingAsciiWhitespace(*rt::ReadFile(d / "gw_key.pub")));
  o.keysURL = keys->URL();
  o.fdpassProgram = rt::testutil::BinaryPath("sshfdpass");
  o.drawtermProgram = d / "drawterm";
  o.plan9Password = "test-pass";
  opts = o;
  auto g = SSHGateway::New(o);
  if (!g.ok()) {
    skip = std::string(g.status().message());
    return;
  }
  gw = std::move(*g);
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  const std::string addr = (*l)->Addr();
  port = addr.substr(addr.rfind(':') + 1);
  serve = std::thread([this, l = std::move(*l)]() mutable { gw->Serve(std::move(l)).IgnoreError(); });
}

SSHGatewayTest::Env::~Env() {
  if (gw) gw->Close();
  if (serve.joinable()) serve.join();
  gw.reset();
  if (sshd) {
    sshd->Kill().IgnoreError();
    sshd->Wait().IgnoreError();
  }
}

// A command typed into the terminal runs on the machine, and its exit status
// comes back; the session renews the lease.
TEST_F(SSHGatewayTest, CommandRunsOnTheMachine) {
  auto lease = AddLease("user-kai", "linux-amd64", "host-linux-stretch");
  env_->clock.Advance(absl::Minutes(20));
  SSHResult r = RunSSH(lease->Name, "kai_key", "echo marker-$((40+2)); id -u; exit 3\n");
  EXPECT_EQ(r.code, 3) << r.out << "\nsshd:\n" << env_->sshdLog.str() << "\nagent:\n" << env_->agent->log();
  EXPECT_THAT(r.out, HasSubstr("# Welcome to the lorrin ssh proxy, kai.\n"));
  EXPECT_THAT(r.out, HasSubstr("# - ZUROOT: "));
  EXPECT_THAT(r.out, HasSubstr("marker-42"));
  EXPECT_THAT(r.out, HasSubstr("\n0\r"));  // root on the machine
  // The gateway's key was installed for the machine's SSH user.
  EXPECT_THAT(rt::ReadFile(env_->d / "rootbase/root/.ssh/authorized_keys").value_or(""),
              HasSubstr(std::string(absl::StripTrailingAsciiWhitespace(*rt::ReadFile(env_->d / "gw_key.pub")))));
  // Renewed at the session's start: 30 minutes from then.
  EXPECT_EQ(env_->table->lookup(lease->Name)->Expires, lease->Created + absl::Minutes(20) + kLeaseLife);
}

// Who is refused, and what each is told; nothing is left behind.
TEST_F(SSHGatewayTest, Refusals) {
  auto kai = AddLease("user-kai", "linux-amd64", "host-linux-stretch");
  // The name says kai, but the lease is of "kai-x", whom the directory does
  // not know.
  auto ambiguous = AddLease("user-kai-x", "linux-amd64", "host-linux-stretch");
  auto reverse = AddLease("user-kai", "dragonfly-amd64-5_8", "host-dragonfly-amd64-5_8");
  const size_t leases = env_->table->leases().size();
  struct Case {
    std::string what, user, key;
    std::vector<std::string> extra;
    int code;
    std::string says;
  };
  const std::string denied = "Permission denied (publickey)";
  const std::vector<Case> cases = {
      {"wrong key", kai->Name, "stranger_key", {"-tt"}, 255, denied},
      {"another user's lease", kai->Name, "priya_key", {"-tt"}, 255, denied},
      {"owner unknown to the directory", ambiguous->Name, "kai_key", {"-tt"}, 255, denied},
      {"unknown lease", "user-kai-linux-amd64-9", "kai_key", {"-tt"}, 1,
       "unknown instance \"user-kai-linux-amd64-9\""},
      {"no terminal", kai->Name, "kai_key", {"-T"}, 1, "scp etc not yet supported; https://zu.example/issue/21140\n"},
      {"not hermetic", reverse->Name, "kai_key", {"-tt"}, 1,
       absl::StrCat("WARNING: instance \"", reverse->Name, "\" host type \"host-dragonfly-amd64-5_8\" is not "
                    "currently\nconfigured to have a hermetic filesystem per boot.\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SSHResult r = RunSSH(c.user, c.key, "echo marker-$((40+2)); exit\n", c.extra);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.says));
    EXPECT_THAT(r.out, Not(HasSubstr("marker-42")));
    EXPECT_THAT(r.out, Not(HasSubstr("# Welcome")));
  }
  // A user name that is no lease name costs no key request.
  const int before = env_->keys->requests();
  EXPECT_EQ(RunSSH("root", "kai_key", "").code, 255);
  EXPECT_EQ(env_->keys->requests(), before);
  EXPECT_EQ(env_->table->leases().size(), leases);
  EXPECT_EQ(env_->table->lookup(ambiguous->Name)->Expires, ambiguous->Created + kLeaseLife);  // not renewed

  // With "mutable-" the non-hermetic machine is entered after all.
  SSHResult r = RunSSH("mutable-" + reverse->Name, "kai_key", "echo marker-$((40+2)); exit\n");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("marker-42"));
  EXPECT_THAT(r.out, Not(HasSubstr("WARNING")));
}

// Plan 9 machines get drawterm with the machine's address, with no SSH
// connection of the agent, and an environment of TERM alone.
TEST_F(SSHGatewayTest, Plan9GetsDrawterm) {
  rt::testutil::LogCapture logs;
  auto lease = AddLease("user-priya", "plan9-386", "host-plan9-386-qce");
  SSHResult r = RunSSH(lease->Name, "priya_key", "");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("# Plan9 user/pass: glenda/test-pass\n"));
  EXPECT_THAT(r.out, HasSubstr("drawterm -a 127.0.0.1 -c 127.0.0.1 -u glenda -k user=glenda\r\n"));
  EXPECT_THAT(r.out, HasSubstr("TERM=xterm-test\r\n"));  // the client's terminal type
  EXPECT_THAT(r.out, Not(HasSubstr("HOME=")));
  EXPECT_THAT(r.out, Not(HasSubstr("PATH=")));
  EXPECT_THAT(r.out, Not(HasSubstr("ZU_SETTING")));
  EXPECT_TRUE(logs.WaitFor(absl::StrCat("ssh to ", lease->Name, ": starting ssh -p 0"), absl::Seconds(5)));
  EXPECT_FALSE(logs.Has("ConnectSSH"));
}

// Open sessions that are quiet hold no thread of the gateway's: the SSH
// connection, the terminal, the client's error stream and the agent's
// connection all wait in the poller.
TEST_F(SSHGatewayTest, QuietSessionsHoldNoThread) {
  rt::testutil::LogCapture logs;
  auto lease = AddLease("user-kai", "linux-amd64-staticlockranking", "host-linux-stretch");
  std::vector<std::unique_ptr<rt::Command>> clients;
  auto open = [&] {
    auto c = std::make_unique<rt::Command>(std::vector<std::string>{
        "/usr/bin/ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + env_->d / "known_hosts", "-o",
        "StrictHostKeyChecking=no", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-tt", "-i",
        env_->d / "kai_key", "-p", env_->port, lease->Name + "@127.0.0.1"});
    c->env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + env_->d.path(), "TERM=xterm"};
    ASSERT_TRUE(c->Start().ok());  // no input, output to /dev/null: no copying threads here
    clients.push_back(std::move(c));
  };
  const std::string started = "ssh connection for " + lease->Name + ": handed to ssh";
  auto waitSessions = [&](int n) {
    ASSERT_TRUE(logs.WaitForCount(started, n, absl::Seconds(10)));
    ASSERT_EQ(logs.Count(started), n);
  };
  open();
  waitSessions(1);
  const int base = rt::testutil::AwaitThreadsAtMost(0, absl::Milliseconds(500));
  for (int i = 0; i < 4; i++) open();
  waitSessions(5);
  EXPECT_LE(rt::testutil::AwaitThreadsAtMost(base + 1, absl::Seconds(15)), base + 1) << "with one session: " << base;
  EXPECT_EQ(env_->gw->numConns(), 5);
  clients.clear();  // kills the clients: the gateway lets their connections go
  // The gateway's count tells nobody: a bounded poll.
  rt::testutil::PollUntil([&] { return env_->gw->numConns() == 0; }, absl::Seconds(5), absl::Milliseconds(20));
  EXPECT_EQ(env_->gw->numConns(), 0);
}

// A connection that sent its banner and nothing more.
rt::net::ConnPtr BannerOnly(const std::string& port) {
  auto c = rt::net::Dial(rt::Background(), "tcp", "127.0.0.1:" + port);
  EXPECT_TRUE(c.ok()) << c.status();
  if (!c.ok()) return nullptr;
  EXPECT_TRUE((*c)->Write("SSH-2.0-quiet\r\n").ok());
  std::string banner;
  char ch;
  while (!absl::EndsWith(banner, "\n")) {
    auto n = (*c)->Read(&ch, 1);
    if (!n.ok() || *n == 0) break;
    banner += ch;
  }
  EXPECT_TRUE(absl::StartsWith(banner, "SSH-2.0-")) << banner;
  return *c;
}

// Whether the gateway closes c within a few seconds (its end of file).
bool ClosedByGateway(const rt::net::ConnPtr& c) {
  (void)c->SetDeadline(absl::Now() + absl::Seconds(5));
  return rt::ReadAll(*c).ok();
}

// Cheap connections that never log in take no room from logins and
// logged-in sessions: they hold no thread, a peer's budget drops its oldest
// one, a real login passes while they hold the budget, and they are closed
// after the short login time while the session stays.
TEST_F(SSHGatewayTest, ConnectionsNotLoggedInHaveABudgetOfTheirOwn) {
  rt::testutil::LogCapture logs;
  const int perPeer = SSHGateway::Options().maxPreAuthPerPeer;
  auto lease = AddLease("user-kai", "linux-amd64", "host-linux-stretch");
  std::vector<rt::net::ConnPtr> conns = {BannerOnly(env_->port)};
  const int base = rt::testutil::AwaitThreadsAtMost(0, absl::Milliseconds(300));
  while (static_cast<int>(conns.size()) < perPeer) conns.push_back(BannerOnly(env_->port));
  EXPECT_LE(rt::testutil::AwaitThreadsAtMost(base + 1, absl::Seconds(15)), base + 1);
  EXPECT_EQ(env_->gw->numPreAuth(), perPeer);

  // One more drops the oldest.
  conns.push_back(BannerOnly(env_->port));
  EXPECT_TRUE(ClosedByGateway(conns[0])) << "the oldest connection not logged in stays";
  EXPECT_EQ(env_->gw->numPreAuth(), perPeer);

  // A login while the budget is full, and a session that stays open while
  // more cheap connections come.
  SSHResult r = RunSSH(lease->Name, "kai_key", "echo login-$((40+2)); exit 0\n");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("login-42"));
  auto session = std::make_unique<rt::Command>(std::vector<std::string>{
      "/usr/bin/ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + env_->d / "known_hosts", "-o",
      "StrictHostKeyChecking=no", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-tt", "-i",
      env_->d / "kai_key", "-p", env_->port, lease->Name + "@127.0.0.1"});
  session->env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + env_->d.path(), "TERM=xterm"};
  ASSERT_TRUE(session->Start().ok());
  ASSERT_TRUE(logs.WaitForCount("ssh connection for " + lease->Name + ": handed to ssh", 2, absl::Seconds(20)));
  for (int i = 0; i < 2 * perPeer; i++) conns.push_back(BannerOnly(env_->port));
  EXPECT_EQ(env_->gw->numPreAuth(), perPeer);
  // The ended login's connection may still be leaving: a bounded poll.
  rt::testutil::PollUntil([&] { return env_->gw->numConns() == perPeer + 1; }, absl::Seconds(5),
                          absl::Milliseconds(20));
  EXPECT_EQ(env_->gw->numConns(), perPeer + 1);

  // The login time passes: the cheap ones go, the session stays.
  env_->clock.Advance(SSHGateway::Options().loginTimeout + absl::Seconds(1));
  for (size_t i = conns.size() - perPeer; i < conns.size(); i++) EXPECT_TRUE(ClosedByGateway(conns[i])) << i;
  // The gateway's count tells nobody: a bounded poll.
  rt::testutil::PollUntil([&] { return env_->gw->numConns() == 1; }, absl::Seconds(5), absl::Milliseconds(20));
  EXPECT_EQ(env_->gw->numConns(), 1);
  EXPECT_EQ(env_->gw->numPreAuth(), 0);
  session.reset();  // kills the client
  rt::testutil::PollUntil([&] { return env_->gw->numConns() == 0; }, absl::Seconds(5), absl::Milliseconds(20));
  EXPECT_EQ(env_->gw->numConns(), 0);
}

// The budget in all (peers together) and the cap on all connections drop
// the oldest connection not logged in too.
TEST_F(SSHGatewayTest, TheBudgetInAllAndTheConnectionCapDropTheOldest) {
  struct Case {
    int maxPreAuth, maxConns;
  } cases[] = {{3, 256}, {64, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("maxPreAuth ", c.maxPreAuth, " maxConns ", c.maxConns));
    SSHGateway::Options o = env_->opts;
    o.maxPreAuth = c.maxPreAuth;
    o.maxConns = c.maxConns;
    auto gw = SSHGateway::New(o);
    ASSERT_TRUE(gw.ok()) << gw.status();
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    const std::string addr = (*l)->Addr(), port = addr.substr(addr.rfind(':') + 1);
    std::thread serve([&gw, l = std::move(*l)]() mutable { (*gw)->Serve(std::move(l)).IgnoreError(); });
    std::vector<rt::net::ConnPtr> conns;
    for (int i = 0; i < 3; i++) conns.push_back(BannerOnly(port));
    EXPECT_EQ((*gw)->numConns(), 3);
    conns.push_back(BannerOnly(port));
    EXPECT_TRUE(ClosedByGateway(conns[0]));
    rt::testutil::PollUntil([&] { return (*gw)->numConns() == 3; }, absl::Seconds(5), absl::Milliseconds(20));
    EXPECT_EQ((*gw)->numConns(), 3);
    (*gw)->Close();
    serve.join();
  }
}

}  // namespace
}  // namespace coordinator
