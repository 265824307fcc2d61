// Reverse mode: key sources, addresses, proxies, and registration with a
// stand-in coordinator over TLS on loopback, in-process and with the program.
#include "cmd/taskling/reverse.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/taskling/agent.h"
#include "cmd/taskling/ssh.h"
#include "cmd/taskling/testing_agent.h"
#include "envutil/envutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/builderkey/builderkey.h"
#include "revdial/v2/testing_registration.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_env.h"
#include "runtime/testing_program.h"
#include "settings/settings.h"

namespace taskling_agent {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

using rt::testutil::ScopedEnv;
using EnvMap = ScopedEnv::Vars;

// A nullopt entry unsets its variable, so a key path, delete flag or builder kind in the
// environment of the test run cannot choose the key source. Tests install this first and put a
// second ScopedEnv on top; the inner one is destroyed first, so the values unwind in the right
// order.
const std::map<std::string, std::optional<std::string>> kNoKeyEnv = {
    {"ZU_BUILD_KEY_PATH", std::nullopt},
    {"ZU_BUILD_KEY_DELETE_AFTER_READ", std::nullopt},
    {"ZU_BUILDER_ENV", std::nullopt},
};

TEST(ReverseAddressTest, ModesAndPorts) {
  struct Case {
    std::string coordinator;
    bool dev;
    std::string addr;
  };
  const std::string prod = ProdCoordinatorHost();
  // The host decides the mode, not the port: "staging.example:443" is still development. A port is
  // added only when none is given, so the bare production host gains ":443" while the one with
  // ":8443" keeps it.
  for (const auto& c : std::vector<Case>{
           {"localhost:8119", true, "localhost:8119"},
           {prod, false, prod + ":443"},
           {prod + ":8443", false, prod + ":8443"},
           {"staging.example:443", true, "staging.example:443"},
       }) {
    SCOPED_TRACE(c.coordinator);
    EXPECT_EQ(IsDevMode(c.coordinator), c.dev);
    EXPECT_EQ(CoordinatorAddr(c.coordinator), c.addr);
  }
  {
    // A production host that carries its port is dialled as it is.
    settings::ScopedOverride o("coordinator_instance.prod_host", "localhost:8443");
    // The configured production value is compared with its port included, so even a localhost
    // address counts as production here. Adding the default port without looking would give
    // "localhost:8443:443".
    EXPECT_FALSE(IsDevMode("localhost:8443"));
    EXPECT_EQ(CoordinatorAddr("localhost:8443"), "localhost:8443");
  }
  {
    ScopedEnv env(EnvMap{{"HOSTNAME", "from-env"}});
    // The flag wins over HOSTNAME, and an empty flag counts as not given.
    EXPECT_EQ(AdvertisedHostname("flag"), "flag");
    EXPECT_EQ(AdvertisedHostname(""), "from-env");
  }
  // With neither flag nor variable the name comes from the machine, so the test can only require
  // that it is not empty.
  ScopedEnv env(EnvMap{{"HOSTNAME", std::nullopt}});
  EXPECT_FALSE(AdvertisedHostname("").empty());
}

TEST(ReverseKeyTest, Sources) {
  TempDir dir;
  // Stands in for the guest info lookup wherever it must not be used. ADD_FAILURE does not stop
  // the test, so an empty string is returned to let the case run on.
  auto no_vmware = [](const std::string& k) -> std::string {
    ADD_FAILURE() << "guest info asked for " << k;
    return "";
  };
  ScopedEnv base(kNoKeyEnv);

  // Development mode: the key of the development master key, no file read.
  {
    // The path names a file that does not exist, so any attempt to read it in development mode
    // would surface as an error at the ASSERT below.
    ScopedEnv env(EnvMap{{"ZU_BUILD_KEY_PATH", dir / "absent"}});
    auto k = KeyForMode("host-x", /*dev_mode=*/true, no_vmware);
    ASSERT_TRUE(k.ok());
    // The key depends on the master key and the host type together. The coordinator tests rely on
    // this: an agent is accepted only by a coordinator started with the same master key.
    EXPECT_EQ(*k, platform::builderkey::Key(settings::Get("builderkey.dev_master_key"), "host-x"));
    EXPECT_EQ(settings::Get("builderkey.dev_master_key").size(), 12u);
    EXPECT_THAT(*k, ::testing::MatchesRegex("[0-9a-f]{32}"));
  }
  // The key file: white space around the key is dropped.
  {
    ASSERT_TRUE(rt::WriteFile(dir / "key", "  0123abcd\n").ok());
    ScopedEnv env(EnvMap{{"ZU_BUILD_KEY_PATH", dir / "key"}});
    auto k = KeyForMode("host-x", false, no_vmware);
    ASSERT_TRUE(k.ok()) << k.status();
    EXPECT_EQ(*k, "0123abcd");
    // The outer ScopedEnv leaves the delete flag unset, so the file must survive the read.
    struct stat st;
    EXPECT_EQ(::stat((dir / "key").c_str(), &st), 0) << "kept without the delete flag";
  }
  // Deleted after reading when asked.
  for (const char* flag : {"1", "true", "T"}) {
    // Written anew in each round, because the round before has deleted it.
    ASSERT_TRUE(rt::WriteFile(dir / "key", "k\n").ok());
    ScopedEnv env(EnvMap{{"ZU_BUILD_KEY_PATH", dir / "key"}, {"ZU_BUILD_KEY_DELETE_AFTER_READ", flag}});
    EXPECT_EQ(*KeyForMode("host-x", false, no_vmware), "k");
    struct stat st;
    EXPECT_NE(::stat((dir / "key").c_str(), &st), 0) << flag;
  }
  // A missing file.
  {
    // The delete flag is set too, so this checks that the failed read is what gets reported, not a
    // failed removal.
    ScopedEnv env(EnvMap{{"ZU_BUILD_KEY_PATH", dir / "nokey"}, {"ZU_BUILD_KEY_DELETE_AFTER_READ", "1"}});
    auto k = KeyForMode("host-x", false, no_vmware);
    ASSERT_FALSE(k.ok());
    // Only the start is compared, since the text after the colon is the system's own description
    // of the error.
    EXPECT_THAT(std::string(k.status().message()),
                ::testing::StartsWith(absl::StrCat("cannot read key file \"", dir / "nokey", "\": ")));
  }
  // The default path under the home directory.
  {
    // Without HOME the directory follows from the user id: "/root" for uid 0 and "/" for others.
    // The full key path is therefore compared only when the test runs as root.
    ScopedEnv env(EnvMap{{"HOME", std::nullopt}});
    EXPECT_EQ(HomeDir(), getuid() == 0 ? "/root" : "/");
    if (getuid() == 0) { EXPECT_EQ(BuildKeyPath("host-x"), "/root/.zubuildkey-host-x"); }
  }
  {
    ScopedEnv env(EnvMap{{"HOME", dir.path()}});
    EXPECT_EQ(BuildKeyPath("host-x"), dir / ".zubuildkey-host-x");
  }
  // macOS VMs: only the guest info.
  {
    // A key path is set as well, to show that it is ignored on these machines. The loop above left
    // that file deleted, so reading it would give an error instead of "guestkey".
    ScopedEnv env(EnvMap{{"ZU_BUILDER_ENV", "macstadium_vm"}, {"ZU_BUILD_KEY_PATH", dir / "key"}});
    std::string asked;
    auto k = KeyForMode("host-darwin-10_15", false, [&](const std::string& key) {
      asked = key;
      return "guestkey";
    });
    EXPECT_EQ(asked, "guestinfo.key-host-darwin-10_15");
    EXPECT_EQ(k.value_or(""), "guestkey");
    // An empty answer means there is no key. It becomes an error that names the guest info entry,
    // with no fall back to the key file.
    k = KeyForMode("host-darwin-10_15", false, [](const std::string&) { return ""; });
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.status().message(), "no build key found for VMWare info-get key \"guestinfo.key-host-darwin-10_15\"");
  }
}

// The guest tools themselves: "No value found" is no key; any other failure
// ends the agent.
TEST(ReverseKeyTest, VMwareToolsFailures) {
  TempDir dir;
  ScopedEnv base(kNoKeyEnv);
  ScopedEnv env(EnvMap{{"ZU_BUILDER_ENV", "macstadium_vm"}});
  const std::string tools = dir / "vmware-tools-daemon";
  // KeyForMode gets nullptr as its lookup function in this test, which makes it run the program
  // named by this setting. Pointing the setting at a script lets each step choose output and exit
  // status.
  settings::ScopedOverride daemon("taskling.vmware_tools_daemon", tools);
  // Replaces the script, so each call sets the behaviour for the KeyForMode calls that follow it.
  // The ASSERTs in here leave only the lambda, not the test.
  auto use = [&](const std::string& body) {
    ASSERT_TRUE(rt::WriteFile(tools, "#!/bin/sh\n" + body + "\n").ok());
    ASSERT_EQ(chmod(tools.c_str(), 0755), 0);
  };
  // The script prints its second argument, which then comes back as the key. This proves that
  // "info-get" and the entry name travel as one argument after "--cmd", and that the newline from
  // echo is trimmed.
  use("echo \"$2\"");
  EXPECT_EQ(KeyForMode("host-darwin-10_15", false, nullptr).value_or(""), "info-get guestinfo.key-host-darwin-10_15");
  use("echo 'No value found' >&2; exit 1");
  auto k = KeyForMode("host-darwin-10_15", false, nullptr);
  EXPECT_EQ(k.status().message(), "no build key found for VMWare info-get key \"guestinfo.key-host-darwin-10_15\"");
  // Output goes to both streams with status 3, to pin how the final message is put together: the
  // status, then stderr, then stdout.
  use("echo partial; echo 'tools broken' >&2; exit 3");
  // The threadsafe style runs the test program afresh for the death test instead of continuing in
  // a plain fork, so the child repeats this test from its start with a temporary directory of its
  // own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The agent ends with its own status 1, whatever the tool returned. The tool is named without
  // its directory, so the random temporary path does not appear in the expected text.
  EXPECT_EXIT(KeyForMode("host-darwin-10_15", false, nullptr), ::testing::ExitedWithCode(1),
              "Error running vmware-tools-daemon --cmd 'info-get guestinfo.key-host-darwin-10_15': exit status 3, "
              "tools broken\n\npartial");
}

TEST(ReverseProxyTest, ProxyChoice) {
  struct Case {
    // An empty string in a proxy column stands for an unset variable. A want of nullopt means a
    // direct connection.
    std::string https_proxy, lower_proxy, no_proxy, addr;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://proxy.example:3128", "", "", "coord.example:443", "http://proxy.example:3128"},
           {"", "proxy.example", "", "coord.example:443", "proxy.example"},
           {"http://proxy.example", "", "", "127.0.0.1:443", std::nullopt},
           {"http://proxy.example", "", "", "localhost:8119", std::nullopt},
           {"http://proxy.example", "", "", "[::1]:443", std::nullopt},
           {"http://proxy.example", "", "example.com", "coord.example.com:443", std::nullopt},
           {"http://proxy.example", "", ".example.com", "example.com:443", "http://proxy.example"},
           {"http://proxy.example", "", "*", "coord.example:443", std::nullopt},
           {"http://proxy.example", "", "coord.example:8443", "coord.example:443", "http://proxy.example"},
           {"http://proxy.example", "", "10.0.0.0/8", "10.1.2.3:443", std::nullopt},
           {"", "", "", "coord.example:443", std::nullopt},
       }) {
    SCOPED_TRACE(absl::StrCat(c.https_proxy, "|", c.lower_proxy, "|", c.no_proxy, "|", c.addr));
    // The lower-case no_proxy is unset in each round, so an exemption from the surrounding
    // environment cannot alter a row.
    ScopedEnv env(EnvMap{{"HTTPS_PROXY", c.https_proxy.empty() ? std::nullopt : std::optional(c.https_proxy)},
                   {"https_proxy", c.lower_proxy.empty() ? std::nullopt : std::optional(c.lower_proxy)},
                   {"NO_PROXY", c.no_proxy.empty() ? std::nullopt : std::optional(c.no_proxy)},
                   {"no_proxy", std::nullopt}});
    EXPECT_EQ(HTTPSProxyFor(c.addr), c.want);
  }
}

// A one-shot CONNECT proxy on loopback that answers with a given text.
class FakeProxy {
 public:
  // Port 0 lets the system pick a free port, and addr_ holds the one chosen. The thread starts
  // last, in the constructor body, when the listener, the address and the mutex declared after it
  // are all ready for use.
  explicit FakeProxy(std::string answer) {
    ln_ = *rt::net::Listen("tcp", "127.0.0.1:0");
    addr_ = ln_->Addr();
    t_ = std::thread([this, answer] {
      // Serves one connection. The error branch is the way out when the object is destroyed before
      // a client has connected.
      auto c = ln_->Accept();
      if (!c.ok()) return;
      std::string req = rt::testutil::ReadHead(**c);
      {
        // Stored before the answer is written, so a client that has seen the answer can call
        // request() and find the complete text.
        absl::MutexLock l(&mu_);
        request_ = req;
      }
      (*c)->Write(answer).IgnoreError();
      // Stays until the client is done with the connection, so that nothing
      // it sends after the answer resets it (bounded, for a client that stays).
      (*c)->SetReadDeadline(absl::Now() + absl::Seconds(20)).IgnoreError();
      // What the client sends is thrown away; the loop ends at end of stream, on an error, or when
      // the read deadline passes.
      for (char ch;;) {
        auto n = (*c)->Read(&ch, 1);
        if (!n.ok() || *n == 0) break;
      }
      (*c)->Close().IgnoreError();
    });
  }
  // Closing the listener first releases an Accept that is still waiting; a join alone would then
  // hang. If a client did connect, the join lasts until that client hangs up or the read deadline
  // expires.
  ~FakeProxy() {
    ln_->Close().IgnoreError();
    t_.join();
  }
  const std::string& addr() const { return addr_; }
  // Returns a copy made under the lock, because the serving thread writes the string.
  std::string request() {
    absl::MutexLock l(&mu_);
    return request_;
  }

 private:
  std::unique_ptr<rt::net::Listener> ln_;
  std::string addr_;
  std::thread t_;
  absl::Mutex mu_;
  std::string request_;
};

TEST(ReverseProxyTest, ConnectAnswers) {
  {
    FakeProxy p("HTTP/1.1 200 Connection established\r\n\r\n");
    // Declared after p and so released before it. That order matters in each block here, since p's
    // destructor waits for the client's end of the connection to go away.
    auto c = DialCoordinatorViaCONNECT(rt::Background(), "coord.example:443", "http://" + p.addr());
    ASSERT_TRUE(c.ok()) << c.status();
    // The request line names the coordinator, while the Host header names the proxy, without its
    // port.
    EXPECT_EQ(p.request(), "CONNECT coord.example:443 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  {
    // The text after the blank line, "SSH-2.0-extra", is 13 bytes long. Bytes already taken into
    // the response reader's buffer would be missing from the tunnel, so the dial has to fail
    // rather than return a connection that starts midway.
    FakeProxy p("HTTP/1.1 200 OK\r\n\r\nSSH-2.0-extra");
    auto c = DialCoordinatorViaCONNECT(rt::Background(), "coord.example:443", "http://" + p.addr());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.status().message(), absl::StrCat("unexpected 13 bytes of buffered data from CONNECT proxy \"",
                                                 p.addr(), "\""));
  }
  {
    FakeProxy p("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    auto c = DialCoordinatorViaCONNECT(rt::Background(), "coord.example:443", p.addr());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.status().message(),
              absl::StrCat("proxy error from ", p.addr(), " while dialing coord.example:443: 403 Forbidden"));
  }
  {
    FakeProxy p("garbage\r\n\r\n");
    auto c = DialCoordinatorViaCONNECT(rt::Background(), "coord.example:443", "http://" + p.addr());
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(std::string(c.status().message()),
                ::testing::StartsWith(absl::StrCat("reading HTTP response from CONNECT to coord.example:443 via proxy ",
                                                   p.addr(), " failed: ")));
  }
  // A proxy without a port is reached on port 80.
  auto c = DialCoordinatorViaCONNECT(rt::Background(), "coord.example:443", "http://127.0.0.3");
  // The case expects port 80 on this loopback address to have no listener; the port appears in the
  // message though the URL gave none.
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(std::string(c.status().message()), ::testing::StartsWith("dialing proxy \"127.0.0.3:80\" failed: "));

  // When the direct connection fails, the tunnel is used.
  FakeProxy p("HTTP/1.1 200 OK\r\n\r\n");
  // Names under ".invalid" are reserved and do not resolve, so the direct attempt is sure to fail.
  // Both NO_PROXY spellings are unset so that nothing exempts the address from the proxy.
  ScopedEnv env(EnvMap{{"HTTPS_PROXY", "http://" + p.addr()}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
  auto t = DialCoordinatorTCP(rt::Background(), "coordinator.invalid:443");
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ(p.request(), "CONNECT coordinator.invalid:443 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// --- registration with the stand-in coordinator ---

class ReverseModeTest : public ::testing::Test {
 protected:
  // One certificate authority and one server certificate serve the whole suite. If Init fails,
  // cert_ stays null; SetUp then skips each test, so StartCoordinator never dereferences it.
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir;
    pki_ = new rt::tls::testing::TestPKI;
    if (!pki_->Init(pki_dir_->path())) return;
    // The tests dial "localhost:port", so the certificate has to carry that name for the agent's
    // check to pass.
    cert_ = new rt::tls::Certificate(pki_->Issue("coord", {"DNS:localhost", "IP:127.0.0.1"}));
  }
  static void TearDownTestSuite() { delete pki_dir_; }

  void SetUp() override {
    if (!pki_->ok) GTEST_SKIP() << "openssl tool missing";
    // Makes the agent trust the suite's own authority in development mode. The override must
    // outlive SetUp, hence the optional member that TearDown clears.
    ca_.emplace("taskling.dev_coordinator_ca_file", pki_dir_->path() + "/ca.pem");
  }
  void TearDown() override { ca_.reset(); }
  std::optional<settings::ScopedOverride> ca_;

  // The master key decides who may register: the development master key admits the agent, any
  // other gives it a 412. On failure a test failure is recorded and null returned, so callers must
  // check before use.
  std::unique_ptr<revdialtest::Server> StartCoordinator(const std::string& master_key) {
    revdialtest::Server::Options o;
    o.cert = *cert_;
    o.master_key = master_key;
    auto s = revdialtest::Server::Start(o);
    EXPECT_TRUE(s.ok()) << s.status();
    return s.ok() ? *std::move(s) : nullptr;
  }
  static std::string Port(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

  static TempDir* pki_dir_;
  static rt::tls::testing::TestPKI* pki_;
  static rt::tls::Certificate* cert_;
};

TempDir* ReverseModeTest::pki_dir_;
rt::tls::testing::TestPKI* ReverseModeTest::pki_;
rt::tls::Certificate* ReverseModeTest::cert_;

TEST_F(ReverseModeTest, RegistersAndServesStatusAndExec) {
  auto co = StartCoordinator(settings::Get("builderkey.dev_master_key"));
  ASSERT_NE(co, nullptr);
  TempDir wd;
  Config cfg;
  cfg.work_dir = wd.path();
  cfg.base_env = {"PATH=/usr/bin:/bin"};
  auto agent = std::make_shared<Agent>(cfg);

  ReverseOptions o;
  // The coordinator's own address is replaced by "localhost" with its port, which selects
  // development mode and matches a name in the certificate.
  o.coordinator = "localhost:" + Port(co->Addr());
  o.reverse_type = "host-linux-reverse";
  o.hostname = "rev-host-1";
  o.handler = WithSSHBridge(agent->Handler(), "");
  // Starts as an error so that only a value assigned by DialCoordinator can satisfy the final
  // check. The thread writes it and the test reads it only after the join, so no lock is needed.
  absl::Status result = absl::UnknownError("still running");
  // DialCoordinator returns only when registration fails or the reverse connection ends, so it
  // needs a thread of its own while the test plays the coordinator's side.
  std::thread agent_task([&] { result = DialCoordinator(o); });

  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(30));
  auto m = co->NextMachine(ctx);
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ((*m)->hostname, "rev-host-1");
  EXPECT_EQ((*m)->host_type, "host-linux-reverse");
  EXPECT_EQ((*m)->version, "25");
  ASSERT_TRUE((*m)->first_status.ok()) << (*m)->first_status.status();
  EXPECT_THAT(*(*m)->first_status, ::testing::StartsWith("200 OK\n"));

  // "/exec" with its trailer, and several requests at once, each over its
  // own reverse-dialled connection.
  auto resp = (*m)->client->Post(ctx, (*m)->URL("/exec"), "application/x-www-form-urlencoded",
                                 "mode=sys&cmd=/bin/echo&cmdArg=over+revdial");
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ((*resp)->status_code, 200);
  EXPECT_EQ((*resp)->ReadBody().value_or("?"), "over revdial\n");
  // A trailer follows the body on the wire, so it is read only after ReadBody has consumed
  // everything.
  EXPECT_EQ((*resp)->trailer.Get("Process-State"), "ok");

  rt::TaskGroup g;
  // Each task writes its own slot, so the vector needs no lock. A failed request leaves 0 there,
  // which fails the comparison with 200.
  std::vector<int> codes(8);
  for (int i = 0; i < 8; ++i) {
    // The init-capture gives the task its own copy of ctx, a structured binding, which a plain
    // capture cannot name portably before C++20.
    EXPECT_TRUE(g.Spawn([&, i, ctx = ctx] {
      rt::http::ClientOptions co2;
      auto d = (*m)->dialer;
      // Ignores the network and address it is given and dials back through the registered machine.
      // With a new Client per task, no connection can be reused between the requests.
      co2.dial = [d](const rt::Context& c, const std::string&, const std::string&) { return d->Dial(c); };
      rt::http::Client fresh(co2);
      auto r = fresh.Get(ctx, (*m)->URL("/status"));
      if (r.ok()) {
        codes[i] = (*r)->status_code;
        (*r)->ReadBody().IgnoreError();
      }
    }).ok());
  }
  g.Wait();
  for (int c : codes) EXPECT_EQ(c, 200);

  // The SSH bridge over a reverse-dialled connection: the answer 101 hands
  // the connection to the coordinator's side, which then speaks to the
  // machine's SSH server (here a stand-in that greets and echoes).
  {
    auto sshl = *rt::net::Listen("tcp", "127.0.0.1:0");
    settings::ScopedOverride port("taskling.ssh_port", Port(sshl->Addr()));
    // Takes one connection, greets, echoes a single read and returns. Leaving the lambda drops its
    // end of the connection, which the last read below depends on.
    std::thread ssh_server([&] {
      auto c = sshl->Accept();
      if (!c.ok()) return;
      (*c)->Write("SSH-2.0-standin\r\n").IgnoreError();
      char buf[64];
      auto n = (*c)->Read(buf, sizeof buf);
      if (n.ok() && *n > 0) (*c)->Write(std::string_view(buf, *n)).IgnoreError();
    });
    auto r = (*m)->client->Post(ctx, (*m)->URL("/connect-ssh"), "", "");
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ((*r)->status_code, 101);
    EXPECT_EQ((*r)->header.Get("Upgrade"), "ssh");
    // After the 101 the connection no longer carries HTTP, so it is taken out of the response and
    // used as a raw byte stream.
    auto tc = (*r)->TakeConn();
    ASSERT_TRUE(tc.ok()) << tc.status();
    // "SSH-2.0-standin" has 15 characters and the line end 2, so exactly 17 bytes are read; asking
    // for more would block, as the server then waits for input.
    std::string greet(17, '\0');
    ASSERT_TRUE(rt::ReadFull(*tc->conn, greet.data(), greet.size()).ok());
    EXPECT_EQ(greet, "SSH-2.0-standin\r\n");
    ASSERT_TRUE(tc->conn->Write("ping").ok());
    char echo[4];
    ASSERT_TRUE(rt::ReadFull(*tc->conn, echo, 4).ok());
    EXPECT_EQ(std::string(echo, 4), "ping");
    // The stand-in hangs up; the bridge closes the coordinator's side too.
    ssh_server.join();
    sshl->Close().IgnoreError();
    char b;
    // A closed peer may show up as an error or as a read of zero bytes, and either is accepted.
    auto end = tc->conn->Read(&b, 1);
    EXPECT_TRUE(!end.ok() || *end == 0);
  }

  // The coordinator drops the machine: reverse mode ends without an error.
  (*m)->dialer->Close().IgnoreError();
  // Joining is possible only after the dialer is closed, because DialCoordinator would otherwise
  // keep serving.
  agent_task.join();
  EXPECT_TRUE(result.ok()) << result;
  cancel();
}

TEST_F(ReverseModeTest, RefusedRegistration) {
  // The agent derives its key from the development master key, so a coordinator with a different
  // one computes another key and refuses it.
  auto co = StartCoordinator("another master key");
  ASSERT_NE(co, nullptr);
  ReverseOptions o;
  o.coordinator = "localhost:" + Port(co->Addr());
  o.reverse_type = "host-linux-reverse";
  o.hostname = "h";
  o.handler = [](rt::http::ResponseWriter& w, rt::http::Request&) { w.WriteHeader(200); };
  absl::Status s = DialCoordinator(o);
  EXPECT_EQ(s.message(),
            "coordinator registration failed; want HTTP status 101; got 412 Precondition Failed:\n\tinvalid build key\n");

  // A certificate the agent does not trust fails the handshake.
  settings::ScopedOverride untrusted("taskling.dev_coordinator_ca_file", "");
  // The TLS handshake comes before the registration request, so this error appears although the
  // build key is still wrong for this coordinator.
  s = DialCoordinator(o);
  EXPECT_THAT(std::string(s.message()), ::testing::StartsWith("failed to handshake with coordinator: "));

  // Nothing listening.
  o.coordinator = rt::testutil::FreeLoopbackAddr();
  s = DialCoordinator(o);
  EXPECT_FALSE(s.ok());
}

// Tunnelled through a real HTTP proxy (tinyproxy) on loopback.
TEST_F(ReverseModeTest, ThroughTinyproxy) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy missing";
  auto co = StartCoordinator("k");
  ASSERT_NE(co, nullptr);
  TempDir dir;
  // The port has to be known before the proxy starts, because it is written into the configuration
  // file.
  std::string proxy_addr = rt::testutil::FreeLoopbackAddr();
  ASSERT_TRUE(rt::WriteFile(dir / "tinyproxy.conf",
                            absl::StrCat("Port ", Port(proxy_addr), "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n",
                                         "MaxClients 10\nLogLevel Info\nPidFile \"", dir / "tp.pid", "\"\n"))
                  .ok());
  // With "-d" tinyproxy stays in the foreground, so the started process is the proxy itself and
  // Kill at the end reaches it.
  rt::Command proxy({"/usr/bin/tinyproxy", "-d", "-c", dir / "tinyproxy.conf"});
  rt::StringWriter plog;
  proxy.stderr_writer = &plog;
  proxy.stdout_writer = &plog;
  ASSERT_TRUE(proxy.Start().ok());
  ASSERT_TRUE(rt::testutil::WaitUntilAccepting(proxy_addr, absl::Seconds(5))) << "tinyproxy did not come up";

  // TLS is set up by hand on top of the tunnel, so the proxy passes on encrypted bytes without
  // seeing the request inside.
  auto c = DialCoordinatorViaCONNECT(rt::Background(), co->Addr(), "http://" + proxy_addr);
  ASSERT_TRUE(c.ok()) << c.status();
  rt::tls::Config cfg;
  cfg.root_cas_pem = pki_->ca_pem;
  // The name to verify is given separately, since the connection was made through the proxy and
  // does not supply it.
  cfg.server_name = "localhost";
  auto tc = rt::tls::Client(rt::Background(), *c, cfg);
  ASSERT_TRUE(tc.ok()) << tc.status();
  // A bare request without the registration headers is enough: the 400 and its text can come only
  // from the coordinator, which proves that bytes pass both ways. "Connection: close" lets ReadAll
  // reach an end.
  ASSERT_TRUE((*tc)->Write("GET /reverse HTTP/1.1\r\nHost: \r\nConnection: close\r\n\r\n").ok());
  auto all = rt::ReadAll(**tc);
  EXPECT_THAT(all.value_or(""), HasSubstr("400 Bad Request"));
  EXPECT_THAT(all.value_or(""), HasSubstr("taskling binary is too old"));
  proxy.Kill().IgnoreError();
  proxy.Wait().IgnoreError();
}

// The program itself in reverse mode: registers, serves, and notices either
// side going away.
std::string Binary() {
  return rt::testutil::BinaryPath("taskling");
}

TEST_F(ReverseModeTest, ProgramInReverseMode) {
  if (access(Binary().c_str(), X_OK) != 0) GTEST_SKIP() << "taskling program not built: " << Binary();
  auto co = StartCoordinator(settings::Get("builderkey.dev_master_key"));
  ASSERT_NE(co, nullptr);
  TempDir tmp;
  // A TMPDIR of the test's own environment is not the one the program gets.
  TempDir outer;
  ScopedEnv outer_env(EnvMap{{"TMPDIR", outer.path()}});
  // Builds the command without starting it; an empty coord_addr selects the coordinator co. Output
  // and errors share one log, which must outlive the process.
  auto run = [&](rt::Writer* log, const std::string& coord_addr = "") {
    auto cmd = std::make_unique<rt::Command>(std::vector<std::string>{
        Binary(), "-reverse-type", "host-linux-reverse", "-coordinator",
        "localhost:" + Port(coord_addr.empty() ? co->Addr() : coord_addr),
        "-hostname", "prog-host"});
    // The copied environment already has the TMPDIR of outer, so the one pushed here is a
    // duplicate and the later entry must win. The check for the work directory under tmp confirms
    // it. The authority file goes through a variable too, because a ScopedOverride acts only
    // inside this process.
    std::vector<std::string> env = rt::Environ();
    env.push_back("TMPDIR=" + tmp.path());
    env.push_back("ZU_SETTING_TASKLING_DEV_COORDINATOR_CA_FILE=" + pki_dir_->path() + "/ca.pem");
    cmd->env = envutil::Dedup(false, env);
    cmd->stdout_writer = log;
    cmd->stderr_writer = log;
    return cmd;
  };
  // The coordinator closes the registered connection: exit status 0.
  {
    rt::StringWriter log;
    auto cmd = run(&log);
    ASSERT_TRUE(cmd->Start().ok());
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(30));
    auto m = co->NextMachine(ctx);
    // The context only limits the wait for registration, so it can be cancelled at once; the
    // machine is still used afterwards.
    cancel();
    ASSERT_TRUE(m.ok()) << m.status();
    EXPECT_EQ((*m)->hostname, "prog-host");
    ASSERT_TRUE((*m)->first_status.ok()) << (*m)->first_status.status();
    (*m)->dialer->Close().IgnoreError();
    auto st = cmd->Wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->String(), "exit status 0");
    EXPECT_THAT(log.str(), HasSubstr("Connected to coordinator; reverse dialing active"));
    EXPECT_THAT(log.str(), HasSubstr("taskling reverse mode exiting."));
    struct stat wd;
    EXPECT_EQ(stat((tmp / "workdir-host-linux-reverse").c_str(), &wd), 0) << "work directory not under TMPDIR";
  }
  // SIGTERM and SIGINT keep their default effect in reverse mode.
  for (int sig : {SIGTERM, SIGINT}) {
    rt::StringWriter log;
    auto cmd = run(&log);
    ASSERT_TRUE(cmd->Start().ok());
    // Waiting for registration makes sure the signal reaches a program already in reverse mode,
    // not one still starting.
    auto m = co->NextMachine(rt::Background());
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(cmd->Signal(sig).ok());
    // A program that ignores the signal is killed after a while, and fails.
    auto [guard, stop_guard] = rt::WithCancel(rt::Background());
    std::thread killer([&cmd, guard = guard] {
      // A watchdog, not an ordering: only a program that never ends meets it.
      if (rt::SleepFor(guard, absl::Seconds(20)).ok()) cmd->Kill().IgnoreError();
    });
    auto st = cmd->Wait();
    // Cancelling the guard cuts the watchdog's sleep short, so the join returns at once when the
    // program ended by itself.
    stop_guard();
    killer.join();
    ASSERT_TRUE(st.ok());
    // A program ended by the watchdog would report "signal: killed" and match neither text.
    EXPECT_EQ(st->String(), sig == SIGTERM ? "signal: terminated" : "signal: interrupt") << log.str();
  }
  // The agent is killed: the coordinator's Dialer closes.
  {
    rt::StringWriter log;
    auto cmd = run(&log);
    ASSERT_TRUE(cmd->Start().ok());
    auto m = co->NextMachine(rt::Background());
    ASSERT_TRUE(m.ok());
    cmd->Kill().IgnoreError();
    cmd->Wait().IgnoreError();
    // A killed process cannot say goodbye, so the coordinator has to notice from the connection
    // closing. The wait is bounded because that news arrives some time after the process is gone.
    EXPECT_TRUE((*m)->dialer->Done().WaitFor(absl::Seconds(10)));
  }
  // A refused registration ends the program with status 1 and the answer.
  {
    auto other = StartCoordinator("not the development key");
    ASSERT_NE(other, nullptr);
    rt::StringWriter log;
    // Points the program at the second coordinator, whose master key differs; co stays up but
    // takes no part in this case.
    auto cmd = run(&log, other->Addr());
    ASSERT_TRUE(cmd->Start().ok());
    auto st = cmd->Wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->String(), "exit status 1");
    EXPECT_THAT(log.str(), HasSubstr("Error dialing coordinator: coordinator registration failed; want HTTP status "
                                     "101; got 412 Precondition Failed:\n\tinvalid build key"));
  }
}

}  // namespace
}  // namespace taskling_agent
