// The remote-machine API: the login check, create and list, the lease
// proxy and its tunnel, naming and expiry on the coordinator's clock, with
// the remote-machine client and real agents from a local pool.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "cmd/coordinator/remote.h"
#include "cmd/coordinator/testing_remote.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "taskling/client.h"
#include "taskling/testing_server.h"

namespace coordinator {
namespace {

constexpr char kBuilder[] = "linux-amd64";  // a container host type, served by the VM pool here
// Host types for hand-made leases. TCPProxy needs one whose tunnel is served and one that is
// refused as non-VM. The second is also the HostType that leases of kBuilder report.
constexpr char kVMHost[] = "host-openbsd-amd64-62";
constexpr char kContainerHost[] = "host-linux-stretch";

// The outcome of one request, read to its end. A status of 0 means that no response came, and body
// then holds the error text in place of an answer.
struct Answer {
  int status = 0;
  std::string body;
  rt::http::Header header;
};

// Each test gets a fixture of its own, and so a fresh farm and an empty lease table; that is why
// expected names can start at "-0". Do speaks plain HTTP to the coordinator, while AddLease puts a
// lease straight into the table without the create endpoint or a pool machine.
class RemoteAPITest : public ::testing::Test {
 protected:
  // A request to the farm's coordinator; user "" sends no credentials.
  Answer Do(const std::string& method, const std::string& path, const std::string& user, const std::string& pass,
            const std::string& body = "", const std::string& lease = "") {
    // The client of "x" only lends its HTTP transport. The credentials are the ones set below, so
    // an empty user really goes out without any.
    rt::http::Request req = rt::http::NewRequest(rt::Background(), method, Base() + path, body);
    if (!body.empty()) req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!user.empty()) req.SetBasicAuth(user, pass);
    if (!lease.empty()) req.header.Set("X-Taskling-Proxy", lease);
    auto resp = farm_.Client("x").client()->Do(std::move(req));
    // A transport failure becomes status 0, so a caller's status check fails and can print the
    // error as the body.
    if (!resp.ok()) return {0, std::string(resp.status().message()), {}};
    Answer a{(*resp)->status_code, (*resp)->ReadBody().value_or(""), (*resp)->header};
    return a;
  }
  std::string Base() { return "https://" + farm_.Instance(); }
  // Takes the name without its prefix: Pass("dev1") is the password that goes with the user
  // "user-dev1".
  std::string Pass(const std::string& u) { return farm_.Token(u); }

  // A lease whose machine is the server at addr (a stand-in agent).
  std::shared_ptr<remoteTaskling> AddLease(const std::string& user, const std::string& hostType,
                                           const std::string& addr) {
    // User and BuilderType must be filled in before addRemoteTaskling, which builds the name from
    // them: user "dev1" gives "user-dev1-b-0", then "user-dev1-b-1" for a second lease. The table
    // returns the name but does not write it into the lease, so it is stored here.
    auto l = std::make_shared<remoteTaskling>();
    l->User = "user-" + user;
    l->BuilderType = "b";
    l->HostType = hostType;
    l->tc = taskling::NewClient(addr, taskling::NoKeyPair());
    // Both times come from the farm's clock, the one the expiry sweep goes by, so Advance ages
    // these leases like created ones.
    l->Created = farm_.clock.Now();
    l->Expires = l->Created + kLeaseLife;
    l->Name = farm_.c.remote().addRemoteTaskling(l);
    return l;
  }

  testutil::RemoteFarm farm_;
};

TEST_F(RemoteAPITest, RefusesBadRequestsWithTheirAnswers) {
  // A form that would be accepted, so the cases that use it can fail only on their credentials.
  const std::string ok = "version=20191119&builderType=linux-amd64";
  // Each case breaks one rule and fixes the exact answer. "not a user name" sends the correct key
  // for "dev1", so only the missing "user-" prefix can refuse it. "old version" lies one below the
  // minimum and also names an unknown builder; the version answer it expects shows that the
  // version is checked first. The last case is no refusal: a user without leases gets an empty
  // list, not an error.
  struct Case {
    std::string name, method, path, user, pass, body;
    int status;
    std::string text;
    // Whether the answer carries "X-Supported-Version". It is false throughout this table;
    // PlainFormAndStreamForm checks the header on a successful create.
    bool supportedHeader;
  } cases[] = {
      {"no credentials", "POST", "/taskling/create", "", "", ok, 400, "missing required authentication\n", false},
      {"wrong key", "POST", "/taskling/create", "user-dev1", "0123", ok, 401, "bad username or password\n", false},
      {"key of another user", "POST", "/taskling/create", "user-dev1", Pass("dev2"), ok, 401,
       "bad username or password\n", false},
      {"not a user name", "GET", "/taskling/list", "dev1", platform::builderkey::Key(testutil::RemoteFarm::kMasterKey, "dev1"), "", 401,
       "bad username or password\n", false},
      {"create by GET", "GET", "/taskling/create", "user-dev1", Pass("dev1"), "", 400, "POST required\n", false},
      {"no version", "POST", "/taskling/create", "user-dev1", Pass("dev1"), "builderType=linux-amd64", 400,
       "lorrin client version \"\" is too old; predates server minimum version \"20160922\"\n", false},
      {"old version", "POST", "/taskling/create", "user-dev1", Pass("dev1"), "version=20160921&builderType=x", 400,
       "lorrin client version \"20160921\" is too old; predates server minimum version \"20160922\"\n", false},
      {"no builder", "POST", "/taskling/create", "user-dev1", Pass("dev1"), "version=20191119", 400,
       "missing 'builderType' parameter\n", false},
      {"unknown builder", "POST", "/taskling/create", "user-dev1", Pass("dev1"),
       "version=20191119&builderType=nosuch-builder", 400, "unknown builder type in 'builderType' parameter\n", false},
      {"list by POST", "POST", "/taskling/list", "user-dev1", Pass("dev1"), "a=b", 400, "GET required\n", false},
      {"list of a user without leases", "GET", "/taskling/list", "user-dev1", Pass("dev1"), "", 200, "[]\n", false},
  };
  for (const auto& c : cases) {
    Answer a = Do(c.method, c.path, c.user, c.pass, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, c.text) << c.name;
    EXPECT_EQ(a.header.Has("X-Supported-Version"), c.supportedHeader) << c.name;
  }
  // The pool was never asked for a machine.
  EXPECT_EQ(farm_.machines.Started(), 0);
}

TEST_F(RemoteAPITest, LeasesAreNamedListedUsedAndHalted) {
  auto cc = farm_.Client("dev1");
  // Two at once get -0 and -1.
  absl::StatusOr<std::shared_ptr<taskling::Client>> a, b;
  // The thread writes only a and the test only b, so no lock is needed as long as neither is read
  // before the join.
  std::thread t([&] { a = cc.CreateTaskling(kBuilder); });
  b = cc.CreateTaskling(kBuilder);
  t.join();
  ASSERT_TRUE(a.ok()) << a.status();
  ASSERT_TRUE(b.ok()) << b.status();
  std::vector<std::string> names = {(*a)->RemoteName(), (*b)->RemoteName()};
  // Either create may win "-0", so the names are compared in sorted order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"user-dev1-linux-amd64-0", "user-dev1-linux-amd64-1"}));

  auto leases = cc.RemoteTasklings();
  ASSERT_TRUE(leases.ok()) << leases.status();
  // Stops the test here if the count is off, since the elements are indexed next.
  ASSERT_EQ(leases->size(), 2u);
  EXPECT_EQ((*leases)[0].Name, "user-dev1-linux-amd64-0");
  EXPECT_EQ((*leases)[0].HostType, "host-linux-stretch");
  EXPECT_EQ((*leases)[0].Expires - (*leases)[0].Created, kLeaseLife);
  // The list holds only the caller's own leases: dev2 sees nothing while dev1 has two.
  auto other = farm_.Client("dev2").RemoteTasklings();
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
  const std::string html = farm_.c.remote().remoteTasklingStatus();
  EXPECT_LT(html.find("user-dev1-linux-amd64-0"), html.find("user-dev1-linux-amd64-1")) << html;

  // Through the lease: a command and its exit state.
  auto tc = cc.NamedTaskling("user-dev1-linux-amd64-0");
  ASSERT_TRUE(tc.ok());
  rt::StringWriter out;
  taskling::ExecOpts o;
  o.Output = &out;
  o.SystemLevel = true;
  o.Args = {"-c", "echo hello; exit 3"};
  // Two results come back: execErr says whether the command could be run at all, remoteErr how it
  // ended. An exit code of 3 is therefore no execErr.
  auto [remoteErr, execErr] = (*tc)->Exec(rt::Background(), "/bin/sh", o);
  ASSERT_TRUE(execErr.ok()) << execErr;
  EXPECT_EQ(remoteErr.message(), "exit status 3");
  EXPECT_EQ(out.str(), "hello\n");

  // Another user's request is refused and does not keep the lease alive.
  farm_.clock.Advance(absl::Minutes(10));
  Answer refused = Do("GET", "/workdir", "user-dev2", Pass("dev2"), "", "user-dev1-linux-amd64-0");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "you don't own that taskling\n");
  auto lease = farm_.c.remote().lookup("user-dev1-linux-amd64-0");
  ASSERT_NE(lease, nullptr);
  // Ten minutes have passed, so a renewal by the refused request would have moved Expires to
  // Created + 40 minutes.
  EXPECT_EQ(lease->Expires, lease->Created + kLeaseLife);

  // A GET of /halt is forwarded; a POST ends the lease, and then its name is unknown.
  EXPECT_NE(Do("GET", "/halt", "user-dev1", Pass("dev1"), "", "user-dev1-linux-amd64-1").status, 200);
  ASSERT_NE(farm_.c.remote().lookup("user-dev1-linux-amd64-1"), nullptr);
  ASSERT_TRUE((*b)->Close().ok());  // POST /halt through the client of the lease
  // b may hold either name, so the one that equals its RemoteName is picked from the sorted pair.
  EXPECT_EQ(farm_.c.remote().lookup(names[1] == (*b)->RemoteName() ? names[1] : names[0]), nullptr);
  Answer gone = Do("GET", "/workdir", "user-dev1", Pass("dev1"), "", (*b)->RemoteName());
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "unknown or expired taskling\n");

  // The freed name is taken again.
  auto c = cc.CreateTaskling(kBuilder);
  ASSERT_TRUE(c.ok());
  // The smallest free number is taken, and a still holds its own. If b had "-0", 0 is free again;
  // if b had "-1", 0 is in use and 1 comes next. Either way it is the name b gave up.
  EXPECT_EQ((*c)->RemoteName(), (*b)->RemoteName());
}

TEST_F(RemoteAPITest, PlainFormAndStreamForm) {
  // The plain form: one lease object.
  Answer plain = Do("POST", "/taskling/create", "user-dev1", Pass("dev1"), "version=20160922&builderType=linux-amd64");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header.Get("X-Supported-Version"), "20191119");
  EXPECT_EQ(plain.header.Get("Content-Type"), "application/json; charset=utf-8");
  // Compared only up to "Created", whose value depends on the clock. The prefix also pins the
  // order of the fields.
  EXPECT_TRUE(absl::StartsWith(plain.body, "{\"User\":\"user-dev1\",\"Name\":\"user-dev1-linux-amd64-0\","
                                           "\"HostType\":\"host-linux-stretch\",\"BuilderType\":\"linux-amd64\","
                                           "\"Created\":"))
      << plain.body;
  EXPECT_TRUE(absl::EndsWith(plain.body, "}\n"));

  // The stream form, waiting for its machine: a status line per tick.
  farm_.machines.Hold();
  std::vector<types::TasklingWaitStatus> seen;
  absl::Mutex mu;
  absl::StatusOr<std::shared_ptr<taskling::Client>> got;
  // The create call blocks until its machine is there, so it runs on a thread while the test moves
  // the clock.
  std::thread t([&] {
    got = farm_.Client("dev1").CreateTasklingWithStatus(kBuilder, [&](const types::TasklingWaitStatus& st) {
      absl::MutexLock l(&mu);
      seen.push_back(st);
    });
  });
  // The count includes the machine of the plain create above.
  ASSERT_TRUE(farm_.machines.WaitStarted(2));
  for (int i = 1; i <= 2; ++i) {
    // Wait for the status tick to be armed before moving the clock. A tick armed after the jump
    // would count from the later time, and this round's line would not come.
    ASSERT_TRUE(farm_.clock.WaitForPendingWithin(1, absl::Seconds(5)));
    farm_.clock.Advance(absl::Seconds(5));
    absl::MutexLock l(&mu);
    // Evaluated with mu held. The wait releases mu in between, which lets the status callback
    // append.
    auto n = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return static_cast<int>(seen.size()) >= i; };
    ASSERT_TRUE(mu.AwaitWithTimeout(absl::Condition(&n), absl::Seconds(30)));
  }
  farm_.machines.Release(1);
  // After the join nothing else writes got or seen, so both are read without the lock below.
  t.join();
  ASSERT_TRUE(got.ok()) << got.status();
  // The lease of the plain form is still in the table and holds "-0".
  EXPECT_EQ((*got)->RemoteName(), "user-dev1-linux-amd64-1");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].Message, "");
  EXPECT_EQ(seen[0].Ahead, 0);
}

// A reverse host type none of whose machines is connected: the explanation comes
// first, even to a plain-form client; a client that goes away leaves no
// request behind.
TEST_F(RemoteAPITest, ReverseHostTypeExplainsAndWithdrawsWhenTheClientLeaves) {
  // Cancelling this context is how the test plays a client that goes away in mid-request.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::http::Request req = rt::http::NewRequest(ctx, "POST", Base() + "/taskling/create",
                                               "version=20160922&builderType=linux-arm64-packet");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.SetBasicAuth("user-dev1", Pass("dev1"));
  auto resp = farm_.Client("x").client()->Do(std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.status();
  // The 200 goes out with the first status line, while the request is still waiting; it does not
  // mean that a machine was leased.
  EXPECT_EQ((*resp)->status_code, 200);
  // Read by line, because the body stays open as long as the request waits and reading it to the
  // end would block.
  rt::BufReader br(*(*resp)->body);
  bool eof = false;
  auto line = br.ReadLine(&eof);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line,
            "{\"status\":{\"message\":\"host type \\\"host-linux-arm64-packet\\\" is not elastic; 0 of 8 machines "
            "connected, 0 busy\",\"ahead\":0}}\n");
  // The request must be seen waiting before the cancel. Otherwise the wait for 0 below could
  // succeed before it was ever queued.
  EXPECT_TRUE(farm_.c.sched().awaitWaiting("host-linux-arm64-packet", 1, absl::Seconds(30)));
  cancel();
  (*resp)->body->Close().IgnoreError();
  EXPECT_TRUE(farm_.c.sched().awaitWaiting("host-linux-arm64-packet", 0, absl::Seconds(30)));
  EXPECT_TRUE(farm_.c.remote().leases().empty());
}

TEST_F(RemoteAPITest, ALeaseExpiresThirtyMinutesAfterItsLastUse) {
  auto cc = farm_.Client("dev1");
  auto tc = cc.CreateTaskling(kBuilder);
  ASSERT_TRUE(tc.ok()) << tc.status();
  const std::string name = (*tc)->RemoteName();
  auto lease = farm_.c.remote().lookup(name);
  ASSERT_NE(lease, nullptr);
  // Keeps the machine's client reachable after the lease has left the table. The sweep closes it
  // on another task, hence the timed wait for PeerDead at the end.
  std::shared_ptr<taskling::Client> machine = lease->tc;

  // Used after 20 minutes: alive 30 minutes from then. (A request of its
  // own: the lease's client would start a heartbeat on the real clock,
  // whose requests through the proxy renew the lease between the jumps of
  // the test's clock.)
  farm_.clock.Advance(absl::Minutes(20));
  // Use at minute 20 moves the expiry from minute 30 to minute 50. The lease must then be there at
  // minute 49 and gone at minute 51; the last step is two minutes long so that a sweep, which runs
  // every 60 s, falls after the expiry.
  Answer used = Do("GET", "/workdir", "user-dev1", Pass("dev1"), "", name);
  ASSERT_EQ(used.status, 200) << used.body;
  farm_.clock.Advance(absl::Minutes(29));
  EXPECT_NE(farm_.c.remote().lookup(name), nullptr);
  farm_.clock.Advance(absl::Minutes(2));
  EXPECT_EQ(farm_.c.remote().lookup(name), nullptr);
  // Its machine's client is closed, which halts the agent.
  EXPECT_TRUE(machine->PeerDead().WaitFor(absl::Seconds(30)));
  auto after = cc.RemoteTasklings();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
}

TEST_F(RemoteAPITest, ProxyForwardsWithoutTheCallersCredentials) {
  // Guards seen and target, which the agent's handler writes while serving and the test reads at
  // the end.
  absl::Mutex mu;
  rt::http::Header seen;
  std::string target;
  taskling::testing::TestServer agent([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    {
      absl::MutexLock l(&mu);
      seen = r.header;
      target = r.request_uri;
    }
    // The trailer is announced before the body starts. Its value, set after the write, then
    // travels behind the body, as an exit state must.
    w.header().Set("Trailer", "Process-State");
    w.Write("out").IgnoreError();
    w.header().Set("Process-State", "exit status 7");
  });
  auto lease = AddLease("dev1", "host-linux-stretch", agent.addr());

  rt::http::Request req = rt::http::NewRequest(rt::Background(), "POST", Base() + "/exec", "cmd=x");
  req.SetBasicAuth("user-dev1", Pass("dev1"));
  req.header.Set("X-Taskling-Proxy", lease->Name);
  // Connection names X-Private as a header for this hop only, so the proxy has to drop it. X-Kept
  // is not named there and must reach the agent.
  req.header.Set("Connection", "X-Private");
  req.header.Set("X-Private", "hop");
  req.header.Set("X-Kept", "1");
  auto resp = farm_.Client("x").client()->Do(std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.status();
  // The body is read to its end first, since trailers arrive only after it.
  EXPECT_EQ((*resp)->ReadBody().value_or(""), "out");
  EXPECT_EQ((*resp)->trailer.Get("Process-State"), "exit status 7");
  absl::MutexLock l(&mu);
  // The request had no query, yet the forwarded target ends in "?".
  EXPECT_EQ(target, "/exec?");
  // The header carries the caller's builder key, which the leased machine must not get to see.
  EXPECT_FALSE(seen.Has("Authorization"));
  EXPECT_FALSE(seen.Has("X-Private"));
  EXPECT_EQ(seen.Get("X-Kept"), "1");
  EXPECT_EQ(seen.Get("X-Taskling-Proxy"), lease->Name);
  EXPECT_EQ(seen.Get("X-Forwarded-For"), "127.0.0.1");
}

TEST_F(RemoteAPITest, ProxyAnswersForAnUnreachableAgent) {
  // Nothing is expected to listen on this port, so the lease is valid but connecting to its agent
  // fails.
  auto lease = AddLease("dev1", "host-linux-stretch", "127.0.0.1:1");
  Answer a = Do("GET", "/status", "user-dev1", Pass("dev1"), "", lease->Name);
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(absl::StartsWith(a.body, "(https://")) << a.body;
  // An unknown lease also gets 502; this text tells the two apart. The error after it varies and
  // is not compared.
  EXPECT_TRUE(absl::StrContains(a.body, "28365): lorrin proxy error: ")) << a.body;
}

TEST_F(RemoteAPITest, TCPProxy) {
  // A port that echoes what it gets.
  auto ln = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::shared_ptr<rt::net::Listener> l(std::move(*ln));
  // Serves a single connection and then ends. The refused cases must not connect to it, or the
  // real tunnel at the end would find no echo.
  std::thread echo([l] {
    auto c = l->Accept();
    if (!c.ok()) return;
    char buf[64];
    auto n = (*c)->Read(buf, sizeof buf);
    if (n.ok()) (*c)->Write(std::string_view(buf, *n)).IgnoreError();
    (*c)->Close().IgnoreError();
  });
  std::string host, port;
  ASSERT_TRUE(rt::net::SplitHostPort(l->Addr(), &host, &port).ok());
  // The tunnel's port comes from X-Target-Port, so the 80 in these addresses plays no part; only
  // the host matters.
  auto vm = AddLease("dev1", kVMHost, "127.0.0.1:80");
  auto container = AddLease("dev1", kContainerHost, "127.0.0.1:80");

  auto tunnel = [&](const std::string& lease, const std::string& targetPort) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), "POST", Base() + "/tcpproxy");
    req.SetBasicAuth("user-dev1", Pass("dev1"));
    req.header.Set("X-Taskling-Proxy", lease);
    // An empty port leaves the header out altogether, which is the "missing" case.
    if (!targetPort.empty()) req.header.Set("X-Target-Port", targetPort);
    return farm_.Client("x").client()->Do(std::move(req));
  };
  // Valid ports run from 1 to 65535, so 0 and 65536 are the nearest values outside. Port 1 passes
  // that check and fails only at the connect, hence 500 and not 400. The container case names the
  // listener's real port, so only its host type can be the reason for the refusal.
  struct Case {
    std::string lease, port;
    int status;
    std::string prefix;
  } cases[] = {
      {vm->Name, "", 400, "invalid or missing X-Target-Port"},
      {vm->Name, "x", 400, "invalid or missing X-Target-Port"},
      {vm->Name, "0", 400, "invalid or missing X-Target-Port"},
      {vm->Name, "65536", 400, "invalid or missing X-Target-Port"},
      {container->Name, port, 400, "unsupported non-VM host type \"host-linux-stretch\""},
      {vm->Name, "1", 500, "failed to connect to port 1: "},
  };
  for (const auto& c : cases) {
    auto r = tunnel(c.lease, c.port);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ((*r)->status_code, c.status) << c.port;
    EXPECT_TRUE(absl::StartsWith((*r)->ReadBody().value_or(""), c.prefix)) << c.port;
  }
  auto r = tunnel(vm->Name, port);
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ((*r)->status_code, 101);
  EXPECT_EQ((*r)->header.Get("Upgrade"), "tcpproxy");
  EXPECT_EQ((*r)->header.Get("Connection"), "upgrade");  // the tunnel's bytes, lower case
  // After the 101 the connection no longer speaks HTTP. It is taken out of the response and used
  // as a raw byte stream.
  auto conn = (*r)->TakeConn();
  ASSERT_TRUE(conn.ok()) << conn.status();
  ASSERT_TRUE(conn->conn->Write("ping").ok());
  // Returns only at end of stream, so it also shows that the echo side's close comes through the
  // tunnel.
  auto back = rt::ReadAll(*conn->conn);
  EXPECT_EQ(back.value_or(""), "ping");
  echo.join();
}

TEST_F(RemoteAPITest, StatusListEscapesAndSorts) {
  EXPECT_EQ(farm_.c.remote().remoteTasklingStatus(), "<i>(none)</i>");
  // Added in reverse order of name, so the expected list shows sorting and not order of insertion.
  AddLease("b", "host-linux-stretch", "127.0.0.1:1");
  AddLease("a<x", "host-linux-stretch", "127.0.0.1:1");
  // 30 minutes less 1m30s leaves the 28m30s expected below. A sweep falls due within this jump and
  // must leave both leases alone.
  farm_.clock.Advance(absl::Seconds(90));
  EXPECT_EQ(farm_.c.remote().remoteTasklingStatus(),
            "<ul><li><b>user-a&lt;x-b-0</b>, created 1m30s ago, expires in 28m30s</li>\n"
            "<li><b>user-b-b-0</b>, created 1m30s ago, expires in 28m30s</li>\n</ul>");
}

}  // namespace
}  // namespace coordinator
