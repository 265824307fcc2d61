// The SSH bridge: authorized keys, refusals, and a real SSH session through
// "/connect-ssh" to a test sshd on loopback.
#include "cmd/taskling/ssh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/taskling/testing_agent.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/process.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/testing_threads.h"
#include "runtime/testing_clock.h"
#include "settings/settings.h"

namespace taskling_agent {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Keeps the permission bits only. A failed stat gives -1, which equals no real mode, so a
// comparison with an expected mode fails.
int ModeOf(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Uses lstat, so a dangling symbolic link counts as existing too.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Points both home bases into a temporary directory, so that keys added by these tests stay out of
// the machine's real home directories. The directory is declared first because the overrides are
// built from its path.
class SSHBridgeTest : public ::testing::Test {
 protected:
  TempDir dir_;
  settings::ScopedOverride bases_{{{"taskling.ssh_root_base", dir_ / "rootbase"}, {"taskling.ssh_home_base", dir_ / "home"}}};
};

// Covers the path choice, repeated and further keys, the modes, and the refused names and keys, by
// calling the functions directly without a server.
TEST_F(SSHBridgeTest, AuthorizedKeys) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeKeyForTests test@example";
  EXPECT_EQ(AuthorizedKeysPath("root"), dir_ / "rootbase/root/.ssh/authorized_keys");
  EXPECT_EQ(AuthorizedKeysPath("builder"), dir_ / "home/builder/.ssh/authorized_keys");

  ASSERT_TRUE(AppendSSHAuthorizedKey("builder", key).ok());
  // The second call finds the key in the file and succeeds without writing, hence the single line
  // expected below.
  ASSERT_TRUE(AppendSSHAuthorizedKey("builder", key).ok());
  EXPECT_EQ(*rt::ReadFile(AuthorizedKeysPath("builder")), key + "\n");
  EXPECT_EQ(ModeOf(dir_ / "home/builder/.ssh"), 0700);
  EXPECT_EQ(ModeOf(AuthorizedKeysPath("builder")), 0600);
  // A different key goes after the first one, which must survive unchanged.
  ASSERT_TRUE(AppendSSHAuthorizedKey("builder", "ssh-rsa AAAAother").ok());
  EXPECT_EQ(*rt::ReadFile(AuthorizedKeysPath("builder")), key + "\nssh-rsa AAAAother\n");

  // An existing directory gets mode 0700 too.
  ASSERT_TRUE(rt::WriteFile(dir_ / "x", "").ok());
  ::mkdir((dir_ / "rootbase").c_str(), 0755);
  ::mkdir((dir_ / "rootbase/root").c_str(), 0755);
  ::mkdir((dir_ / "rootbase/root/.ssh").c_str(), 0755);
  // The directories made above have mode 0755, so the 0700 expected next can come only from the
  // explicit chmod, not from mkdir.
  ASSERT_TRUE(AppendSSHAuthorizedKey("root", key).ok());
  EXPECT_EQ(ModeOf(dir_ / "rootbase/root/.ssh"), 0700);
  EXPECT_TRUE(Exists(dir_ / "rootbase/root/.ssh/authorized_keys"));

  // Each name would leave the single path element that a user is allowed: two climb or branch
  // through a slash, and the dots name existing directories.
  for (const std::string user : {"../x", "a/b", ".", ".."}) {
    SCOPED_TRACE(user);
    auto s = AppendSSHAuthorizedKey(user, key);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), absl::StrCat("invalid user name \"", user, "\""));
  }
  EXPECT_FALSE(Exists(dir_ / "x/.ssh"));
  // Accepting "a/b" would have created home/a on the way, so its absence shows that the name is
  // checked before any directory is made.
  EXPECT_FALSE(Exists(dir_ / "home/a"));
  // One line only.
  EXPECT_FALSE(AppendSSHAuthorizedKey("builder", key + "\nssh-rsa AAAAsmuggled").ok());
  // The refusal must also leave the file alone: not even the valid first line of the rejected text
  // is a reason to write.
  EXPECT_THAT(*rt::ReadFile(AuthorizedKeysPath("builder")), ::testing::Not(HasSubstr("smuggled")));
}

// An agent serving only the bridge, on loopback.
class BridgeServer {
 public:
  // Port 0 lets the system pick a free port, so the address is read back from the listener.
  // Listening starts before the thread does, which means a client can connect as soon as the
  // constructor returns.
  explicit BridgeServer(std::string password = "", rt::Clock* clock = nullptr) {
    srv_ = std::make_unique<rt::http::Server>(
        WithSSHBridge([](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("other route").IgnoreError(); },
                      std::move(password), clock));
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    addr_ = (*l)->Addr();
    rt::http::Server* s = srv_.get();
    // The thread's lambda holds its own reference to the listener, while the server is passed as a
    // plain pointer and stays valid because the destructor joins the thread first.
    auto lp = std::shared_ptr<rt::net::Listener>(*std::move(l));
    t_ = std::thread([s, lp] {
      s->ServeShared(lp).IgnoreError();
    });
  }
  // Closing comes first because it ends the serving call that the join waits for.
  ~BridgeServer() {
    srv_->Close();
    t_.join();
  }
  const std::string& addr() const { return addr_; }

 private:
  std::unique_ptr<rt::http::Server> srv_;
  std::string addr_;
  std::thread t_;
};

// Walks the refusals in the order the handler makes them: method, body, user name, then an
// unreachable SSH server. A second server checks the password. The key file is looked for after
// several steps to show that a refused request has no side effect.
TEST_F(SSHBridgeTest, Refusals) {
  std::mutex mu;
  std::string logs;
  // Log lines can come from the server's threads, so the string is guarded by the mutex here and
  // where it is read.
  rt::log::SetOutput([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    logs += l;
  });
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();  // the bridge's handler may outlive the test
  ResetSSHServerDecisionForTest();  // whichever bridge ran before, this one decides and logs
  BridgeServer srv("", clock);
  // User and key are both valid, so a request carrying them would add a key if the checks ran too
  // late.
  const std::string key_headers = "X-Zu-Ssh-User: builder\r\nX-Zu-Authorized-Key: ssh-rsa AAAAkey\r\n";

  auto r = testing::Do(srv.addr(), "GET", "/connect-ssh");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "requires POST method\n");
  EXPECT_THAT(r.head, HasSubstr("Content-Type: text/plain; charset=utf-8"));

  r = testing::Do(srv.addr(), "POST", "/connect-ssh", "x", key_headers);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "requires zero Content-Length\n");
  // A chunked body has no declared length of zero, so it is refused as well, even though nothing
  // is in it.
  r = testing::Do(srv.addr(), "POST", "/connect-ssh", "", key_headers + "Transfer-Encoding: chunked\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(Exists(dir_ / "home/builder")) << "no key added before the checks pass";

  // The error of AppendSSHAuthorizedKey passes through to the client behind a prefix, with status
  // 400.
  r = testing::Do(srv.addr(), "POST", "/connect-ssh", "",
                  "X-Zu-Ssh-User: ../x\r\nX-Zu-Authorized-Key: ssh-rsa AAAAkey\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "adding ssh authorized key: invalid user name \"../x\"\n");

  // No SSH server: five attempts a second apart, then 502 with the error.
  // One key header alone adds nothing.
  settings::ScopedOverride port("taskling.ssh_port", std::to_string(rt::testutil::FreeLoopbackPort()));
  // Lets the loop below see whether the answer came before all the waits were used up.
  rt::Event answered;
  {
    // The request runs in a task because it blocks on the fake clock, which this thread has to
    // move forward.
    rt::TaskGroup g;
    ASSERT_TRUE(g.Spawn([&] {
                   r = testing::Do(srv.addr(), "POST", "/connect-ssh", "", "X-Zu-Ssh-User: builder\r\n");
                   answered.Fire();
                 }).ok());
    // Each round waits until the handler sleeps on the clock, then releases it by one second.
    // Dials 1 to 4 are each followed by such a wait; the fifth leads straight to the 502.
    for (int wait = 1; wait <= 4; wait++) {
      ASSERT_TRUE(clock->WaitForPending(1)) << "wait " << wait;  // after a refused dial
      EXPECT_FALSE(answered.Fired()) << "answered before wait " << wait;
      clock->Advance(absl::Seconds(1));
    }
  }
  EXPECT_EQ(clock->Pending(), 0u) << "a sixth dial";
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(r.body, HasSubstr("refused"));
  // The request named a user but carried no key, and the handler needs both before it touches the
  // file.
  EXPECT_FALSE(Exists(dir_ / "home/builder"));
  {
    std::lock_guard<std::mutex> g(mu);
    // This machine runs more than 3 processes: no server is started.
    EXPECT_THAT(logs, HasSubstr("start ssh server: don't know how to start SSH server on this host type"));
  }
  // The callback refers to locals of this test, so it is taken out before they go away.
  rt::log::SetOutput(nullptr);
  // Confirms on this machine the process count that the expected log line depends on.
  EXPECT_GE(NumProcs(), 4);
  EXPECT_FALSE(InLinuxContainer());

  // The password wrapper guards the route.
  BridgeServer locked("secret");
  // The request is otherwise complete and includes a key, so the missing file shows that the
  // password check runs before the bridge's handler.
  r = testing::Do(locked.addr(), "POST", "/connect-ssh", "", key_headers);
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(Exists(dir_ / "home/builder"));
  // The same server answers another path without a password, since the check wraps the bridge
  // alone.
  EXPECT_EQ(testing::Do(locked.addr(), "GET", "/status").body, "other route");
}

// A real sshd on loopback, reached with the OpenSSH client through the bridge.
TEST_F(SSHBridgeTest, SSHSessionThroughTheBridge) {
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/unshare"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " missing";
  }
  if (getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir d;
  std::string out;
  // One key pair identifies the server, the other the client. The empty passphrase keeps both
  // usable without a prompt.
  for (const char* k : {"host_key", "client_key"}) {
    rt::Command kg({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d / k});
    ASSERT_TRUE(kg.CombinedOutput(&out).ok()) << out;
  }
  std::string port = std::to_string(rt::testutil::FreeLoopbackPort());
  settings::ScopedOverride port_setting("taskling.ssh_port", port);
  // This is the path AuthorizedKeysPath("root") gives under the fixture's base, so sshd reads the
  // file that the bridge writes.
  const std::string authorized = dir_ / "rootbase/root/.ssh/authorized_keys";
  // Password logins are off, so a successful session proves that the key was accepted. StrictModes
  // is off because the key file lies in a temporary directory, not in a regular home.
  ASSERT_TRUE(rt::WriteFile(d / "sshd_config",
                            absl::StrCat("Port ", port, "\nListenAddress 127.0.0.1\nHostKey ", d / "host_key",
                                         "\nPidFile ", d / "sshd.pid", "\nAuthorizedKeysFile ", authorized,
                                         "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"))
                  .ok());
  // sshd wants its privilege-separation directory under /run: give it one in
  // a mount namespace of its own.
  rt::Command sshd({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs none /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f " +
                        d / "sshd_config"});
  rt::StringWriter sshd_log;
  sshd.stderr_writer = &sshd_log;
  sshd.new_process_group = true;
  ASSERT_TRUE(sshd.Start().ok());
  // The client must not start before the port accepts. On a timeout the process is killed and then
  // waited for, so that none is left behind.
  if (!rt::testutil::WaitUntilAccepting("127.0.0.1:" + port, absl::Seconds(5))) {
    sshd.Kill().IgnoreError();
    sshd.Wait().IgnoreError();
    GTEST_SKIP() << "test sshd did not start: " << sshd_log.str();
  }

  BridgeServer srv;
  // The key file ends in a newline, which would break the header line that the key is placed in.
  std::string pub = *rt::ReadFile(d / "client_key.pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  // The proxy command speaks the bridge's upgrade and then splices.
  const std::string agent_port = srv.addr().substr(srv.addr().rfind(':') + 1);
  // The script checks for status 101, then skips headers up to the line holding only a carriage
  // return, because read removes just the newline. The shell's read takes no bytes beyond a line
  // from a socket, so the SSH bytes after the head remain for cat. One cat runs in the background
  // for each direction to flow independently.
  ASSERT_TRUE(rt::WriteFile(d / "bridge.sh",
                            absl::StrCat("exec 3<>/dev/tcp/127.0.0.1/", agent_port, "\n",
                                         "printf 'POST /connect-ssh HTTP/1.1\\r\\nHost: t\\r\\nContent-Length: 0\\r\\n"
                                         "X-Zu-Ssh-User: root\\r\\nX-Zu-Authorized-Key: ",
                                         pub, "\\r\\n\\r\\n' >&3\n",
                                         "IFS= read -r status <&3\n"
                                         "case \"$status\" in 'HTTP/1.1 101 '*) ;; *) echo \"$status\" >&2; exit 1;; esac\n"
                                         "while IFS= read -r line <&3; do [ \"$line\" = $'\\r' ] && break; done\n"
                                         "cat <&3 & cat >&3\n"),
                            0755)
                  .ok());
  // The client runs with a private, empty /root so that it leaves nothing in
  // the real home directory.
  rt::Command ssh({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                   absl::StrCat("mount -t tmpfs none /root && exec /usr/bin/ssh -F /dev/null -i ", d / "client_key",
                                " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no",
                                " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=20",
                                " -o ProxyCommand='/bin/bash ", d / "bridge.sh", "' root@bridged",
                                " 'echo through-the-bridge; id -u'")});
  absl::Status s = ssh.CombinedOutput(&out);
  EXPECT_TRUE(s.ok()) << s << "\n" << out << "\nsshd:\n" << sshd_log.str();
  // The 0 is the output of id -u, showing that the remote command ran as root.
  EXPECT_THAT(out, HasSubstr("through-the-bridge\n0\n"));
  // The bridge installed the client's key for root, once.
  EXPECT_EQ(rt::ReadFile(authorized).value_or(""), pub + "\n");

  sshd.Kill().IgnoreError();
  sshd.Wait().IgnoreError();
}

// Bridged sessions pass bytes both ways, hold no thread while quiet, and
// end together: when the SSH server's side closes, the client's does too.
TEST_F(SSHBridgeTest, QuietSessionsHoldNoThreadAndEndTogether) {
  auto backend = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(backend.ok());
  const std::string addr = (*backend)->Addr();
  settings::Set("taskling.ssh_port", addr.substr(addr.rfind(':') + 1));
  // An earlier test may already have used up the decision; resetting makes this test independent
  // of the order.
  ResetSSHServerDecisionForTest();
  BridgeServer srv;
  // One session first, so that what the runtime starts once per process
  // (its poller, the task pool's first tasks) counts in the base.
  auto open = [&](rt::net::ConnPtr* client, rt::net::ConnPtr* server) {
    auto c = rt::net::Dial(rt::Background(), "tcp", srv.addr());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write("POST /connect-ssh HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n").ok());
    // The bridge dials the SSH server before it answers the client, so the backend's connection is
    // accepted first and the 101 head is read after it.
    auto s = (*backend)->Accept();
    ASSERT_TRUE(s.ok());
    std::string head = rt::testutil::ReadHead(**c);
    ASSERT_THAT(head, ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ssh\r\n"));
    *client = *c;
    *server = *s;
  };
  // Reads exactly as many bytes as were sent, so the check does not depend on how the bridge
  // splits them.
  auto exchange = [](rt::net::Conn& from, rt::net::Conn& to, const std::string& what) {
    ASSERT_TRUE(from.Write(what).ok());
    std::string got(what.size(), '\0');
    ASSERT_TRUE(rt::ReadFull(to, got.data(), got.size()).ok());
    EXPECT_EQ(got, what);
  };
  rt::net::ConnPtr c0, s0;
  open(&c0, &s0);
  exchange(*c0, *s0, "SSH-2.0-client\r\n");
  // The test's own thread makes a limit of 0 unreachable, so this gives the threads 300 ms to
  // settle and takes the count as the base.
  const int base = rt::testutil::AwaitThreadsAtMost(0, absl::Milliseconds(300));

  constexpr int kSessions = 4;
  std::vector<rt::net::ConnPtr> clients, servers;
  for (int i = 0; i < kSessions; ++i) {
    rt::net::ConnPtr c, sv;
    open(&c, &sv);
    // An assertion inside the lambda leaves only the lambda, so a failed open shows here as a null
    // connection and ends the test.
    ASSERT_NE(c, nullptr);
    exchange(*c, *sv, absl::StrCat("SSH-2.0-client-", i, "\r\n"));
    // Each session sends its own letter, 'a' to 'd', so bytes crossing between sessions would be
    // noticed.
    exchange(*sv, *c, std::string(100000, 'a' + i));  // more than one chunk
    // The connections are kept in the vectors so that all four sessions stay open during the
    // count.
    clients.push_back(c);
    servers.push_back(sv);
  }
  // Quiet: two copying tasks (and the request's) per session would be 12.
  const int n = rt::testutil::AwaitThreadsAtMost(base + 1, absl::Seconds(15));
  // One thread of slack is allowed for four sessions, so even a single held thread per session
  // would exceed it.
  EXPECT_LE(n, base + 1) << "threads with one session: " << base;

  ASSERT_TRUE(servers[0]->Close().ok());
  auto rest = rt::ReadAll(*clients[0]);
  // The closing may reach the client as a plain end or as an error; either is fine as long as no
  // data arrives.
  EXPECT_TRUE(!rest.ok() || rest->empty());
  // Ending the first session must not disturb its neighbours.
  exchange(*clients[1], *servers[1], "still here\n");
}

}  // namespace
}  // namespace taskling_agent
