// The reverse pool against agents that register over TLS on loopback. The
// agents here are the agent's own reverse mode (DialCoordinator) run in this
// process with handlers the tests control; reverse_agent_test.cc uses the
// agent program itself.
#include "internal/coordinator/pool/reverse.h"


#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "cmd/taskling/reverse.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/reverse_impl.h"
#include "internal/spanlog/testing_recorder.h"
#include "platform/builderkey/builderkey.h"
#include "revdial/v2/revdial.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/task.h"
#include "runtime/testing_threads.h"
#include "runtime/testing_log.h"
#include "settings/settings.h"
#include "taskling/agentproc.h"
#include "taskling/client.h"
#include "taskling/internal.h"

namespace pool {
namespace {

constexpr char kMasterKey[] = "reverse-pool-test-master-key";

// Records what a pool reports: spans as spanlog's recording logger writes
// them, events as "name" or "name text".
class RecordingLogger : public Logger {
 public:
  std::unique_ptr<spanlog::Span> CreateSpan(const std::string& event, const std::string& text) override {
    return spans_.CreateSpan(event, text);
  }
  void LogEventTime(const std::string& event, const std::string& text) override {
    absl::MutexLock l(&mu_);
    events_.push_back(text.empty() ? event : absl::StrCat(event, " ", text));
  }
  std::vector<std::string> Spans() { return spans_.Events(); }
  std::vector<std::string> Events() {
    absl::MutexLock l(&mu_);
    return events_;
  }

 private:
  spanlog::testing::RecordingLogger spans_;
  absl::Mutex mu_;
  std::vector<std::string> events_ ABSL_GUARDED_BY(mu_);
};

// An agent's routes as far as the pool uses them, with knobs.
struct FakeAgent {
  std::atomic<int> version{25};
  std::atomic<int> statusHits{0};
  std::atomic<int> removeAllHits{0};
  std::atomic<bool> failRemoveAll{false};
  // After the first, "/status" answers only once released.
  std::atomic<bool> holdStatus{false};
  rt::Event release;
  rt::Event halted;

  rt::http::Handler Handler() {
    return [this](rt::http::ResponseWriter& w, rt::http::Request& r) {
      if (r.url.path == "/status") {
        if (statusHits.fetch_add(1) > 0 && holdStatus) rt::Select().On(release, [] {}).Done(r.ctx, [] {}).Wait();
        w.header().Set("Content-Type", "application/json");
        w.Write(absl::StrCat("{\"Version\":", version.load(), "}\n")).IgnoreError();
      } else if (r.url.path == "/removeall") {
        ++removeAllHits;
        if (failRemoveAll) {
          rt::http::Error(w, "disk on fire", 500);
          return;
        }
        w.WriteHeader(200);
      } else if (r.url.path == "/halt") {
        halted.Fire();
        w.WriteHeader(200);
      } else {
        rt::http::Error(w, "not found", 404);
      }
    };
  }
};

struct Answer {
  int status = 0;
  std::string body;
};

class ReversePoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new rt::tls::testing::TestPKI;
    if (pki_->Init()) cert_ = new rt::tls::Certificate(pki_->Issue("coord", {"DNS:localhost", "IP:127.0.0.1"}));
  }

  void SetUp() override {
    if (!cert_) GTEST_SKIP() << "openssl tool missing";
    settings_.emplace(settings::ScopedOverride::Values{{"taskling.dev_coordinator_ca_file", pki_->dir + "/ca.pem"},
                                                       {"builderkey.dev_master_key", kMasterKey}});
    shared_.builderMasterKey = kMasterKey;
    hosts_["host-a"] = std::make_shared<dashboard::HostConfig>(dashboard::HostConfig{.HostType = "host-a"});
    hosts_["host-a"]->IsReverse = true;
    hosts_["host-a"]->ExpectNum = 2;
    hosts_["host-b"] = std::make_shared<dashboard::HostConfig>(dashboard::HostConfig{.HostType = "host-b"});
    hosts_["host-b"]->IsReverse = true;
  }

  void TearDown() override {
    for (auto& f : fakes_) f.release.Fire();
    StopCoordinator();
    agents_.Wait();
    settings_.reset();
  }

  // The pool served on TLS (and plain HTTP) on loopback, as the
  // coordinator routes it.
  void StartCoordinator() {
    ReverseTasklingPool::Options o;
    o.clock = &clock_;
    o.hosts = &hosts_;
    o.shared = &shared_;
    // The clients' own heartbeats stay out of the way of these tests.
    o.clientTiming.heartbeat = absl::Hours(1);
    o.descriptor_limit = descriptor_limit_;
    o.max_checking = max_checking_;
    pool_ = std::make_unique<ReverseTasklingPool>(o);
    ReverseTasklingPool* p = pool_.get();
    mux_.Handle("/reverse", [p](rt::http::ResponseWriter& w, rt::http::Request& r) { p->HandleReverse(w, r); });
    mux_.Handle("/revdial", revdial::ConnHandler());
    mux_.Handle("/status/reverse.json",
                [p](rt::http::ResponseWriter& w, rt::http::Request& r) { p->ServeReverseStatusJSON(w, r); });
    srv_ = std::make_unique<rt::http::Server>([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
      mux_.ServeHTTP(w, r);
    });
    auto tcp = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(tcp.ok());
    addr_ = (*tcp)->Addr();
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(*cert_);
    std::shared_ptr<rt::net::Listener> tl = rt::tls::NewListener(std::move(*tcp), cfg);
    auto plain = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(plain.ok());
    plain_addr_ = (*plain)->Addr();
    std::shared_ptr<rt::net::Listener> pl = std::move(*plain);
    rt::http::Server* srv = srv_.get();
    ASSERT_TRUE(serving_.Spawn([srv, tl] { srv->ServeShared(tl).IgnoreError(); }).ok());
    ASSERT_TRUE(serving_.Spawn([srv, pl] { srv->ServeShared(pl).IgnoreError(); }).ok());
  }

  void StopCoordinator() {
    if (srv_) srv_->Close();
    serving_.Wait();
    pool_.reset();  // closes the control connections: the agents' dials return
  }

  // The agent program in reverse mode against this coordinator, with the
  // build key of master.
  std::unique_ptr<taskling::testing::AgentProcess> StartRealAgent(const std::string& hostType,
                                                                  const std::string& hostname,
                                                                  const std::string& master = kMasterKey) {
    taskling::testing::AgentProcess::Options o;
    o.args = {"-reverse-type", hostType, "-coordinator", "localhost:" + Port(), "-hostname", hostname};
    o.env = {settings::EnvName("taskling.dev_coordinator_ca_file") + "=" + pki_->dir + "/ca.pem",
             settings::EnvName("builderkey.dev_master_key") + "=" + master};
    return taskling::testing::AgentProcess::Start(o);
  }

  // An agent's routes that live until the agents have stopped.
  FakeAgent& Fake() { return fakes_.emplace_back(); }

  std::string Port() const { return addr_.substr(addr_.rfind(':') + 1); }

  // Runs the agent's reverse mode with a's routes until its connection ends.
  // The result lands in *result when given.
  void StartAgent(const std::string& hostType, const std::string& hostname, FakeAgent* a,
                  std::shared_ptr<rt::Chan<absl::Status>> result = nullptr) {
    taskling_agent::ReverseOptions o;
    o.coordinator = "localhost:" + Port();
    o.reverse_type = hostType;
    o.hostname = hostname;
    o.handler = a->Handler();
    ASSERT_TRUE(agents_.Spawn([o, result] {
      absl::Status s = taskling_agent::DialCoordinator(o);
      if (result) result->TrySend(s);
    }).ok());
  }

  // Waits (in real time) until cond holds under the pool's lock.
  bool Await(std::function<bool(ReverseTasklingPool::Impl&)> cond, absl::Duration limit = absl::Seconds(20)) {
    ReverseTasklingPool::Impl& i = pool_->impl();
    absl::MutexLock l(&i.mu);
    auto f = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return cond(i); };
    return i.mu.AwaitWithTimeout(absl::Condition(&f), limit);
  }
  bool AwaitCount(size_t n) {
    return Await([n](ReverseTasklingPool::Impl& i) ABSL_NO_THREAD_SAFETY_ANALYSIS { return i.tasklings.size() == n; });
  }
  // Registers one in-process agent and waits until it is in the table.
  void Register(const std::string& hostType, const std::string& hostname, FakeAgent* a) {
    size_t before = pool_->TasklingHostnames().size();
    StartAgent(hostType, hostname, a);
    ASSERT_TRUE(AwaitCount(before + 1)) << hostname << " did not register";
  }

  // GetTaskling in a task of its own; its result arrives on the channel.
  std::shared_ptr<rt::Chan<absl::StatusOr<std::shared_ptr<taskling::Client>>>> GetAsync(
      const rt::Context& ctx, const std::string& hostType, RecordingLogger* lg) {
    auto ch = std::make_shared<rt::Chan<absl::StatusOr<std::shared_ptr<taskling::Client>>>>(1);
    ReverseTasklingPool* p = pool_.get();
    EXPECT_TRUE(waiting_.Spawn([p, ctx, hostType, lg, ch] { ch->TrySend(p->GetTaskling(ctx, hostType, *lg)); }).ok());
    return ch;
  }
  template <typename T>
  static std::optional<T> RecvWithin(rt::Chan<T>& ch, absl::Duration limit = absl::Seconds(20)) {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), limit);
    auto v = ch.Recv(ctx);
    cancel();
    return v;
  }

  // One raw request for "/reverse"; over TLS unless plain.
  Answer RawRegister(const std::vector<std::pair<std::string, std::string>>& headers, bool plain = false) {
    auto c = rt::net::Dial(rt::Background(), "tcp", plain ? plain_addr_ : addr_);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return {};
    rt::net::ConnPtr conn = *c;
    if (!plain) {
      rt::tls::Config cfg;
      cfg.root_cas_pem = pki_->ca_pem;
      cfg.server_name = "localhost";
      auto tc = rt::tls::Client(rt::Background(), conn, cfg);
      EXPECT_TRUE(tc.ok()) << tc.status();
      if (!tc.ok()) return {};
      conn = *tc;
    }
    std::string req = "GET /reverse HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [k, v] : headers) absl::StrAppend(&req, k, ": ", v, "\r\n");
    req += "\r\n";
    EXPECT_TRUE(conn->Write(req).ok());
    auto resp = rt::http::ReadResponse(rt::Background(), conn, "GET");
    EXPECT_TRUE(resp.ok()) << resp.status();
    if (!resp.ok()) return {};
    Answer a{(*resp)->status_code, rt::ReadAll(*(*resp)->body).value_or("")};
    conn->Close().IgnoreError();
    return a;
  }

  // The status document, as the record gives it; the page the pool serves
  // (written without the record) must be the same text.
  std::string JSON() {
    std::string record = rt::json::MarshalIndent(pool_->BuildReverseStatusJSON(), "", "\t");
    rt::http::Client hc;
    auto resp = hc.Do(rt::http::NewRequest(rt::Background(), "GET", "http://" + plain_addr_ + "/status/reverse.json"));
    EXPECT_TRUE(resp.ok()) << resp.status();
    if (resp.ok()) {
      EXPECT_EQ(rt::ReadAll(*(*resp)->body).value_or(""), record);
    }
    return record;
  }
  std::string HTML() {
    rt::StringWriter w;
    EXPECT_TRUE(pool_->WriteHTMLStatus(w).ok());
    return w.str();
  }

  static rt::tls::testing::TestPKI* pki_;
  static rt::tls::Certificate* cert_;
  rt::FakeClock clock_;
  dashboard::HostMap hosts_;
  std::optional<settings::ScopedOverride> settings_;
  SharedState shared_;
  std::unique_ptr<ReverseTasklingPool> pool_;
  int64_t descriptor_limit_ = 0;  // the pool's, when set before StartCoordinator
  int max_checking_ = 128;        // likewise
  rt::http::ServeMux mux_;
  std::unique_ptr<rt::http::Server> srv_;
  std::string addr_, plain_addr_;
  rt::TaskGroup serving_;
  std::deque<FakeAgent> fakes_;
  rt::TaskGroup agents_;
  rt::TaskGroup waiting_;
};

rt::tls::testing::TestPKI* ReversePoolTest::pki_;
rt::tls::Certificate* ReversePoolTest::cert_;

TEST_F(ReversePoolTest, RefusedRegistrationsGetTheirAnswerAndLeaveTheTableAlone) {
  StartCoordinator();
  FakeAgent& live = Fake();
  Register("host-a", "live-1", &live);
  const std::string key = platform::builderkey::Key(kMasterKey, "host-a");
  using H = std::vector<std::pair<std::string, std::string>>;
  const H good = {{"X-Zu-Host-Type", "host-a"},
                  {"X-Zu-Builder-Key", key},
                  {"X-Zu-Builder-Hostname", "intruder"},
                  {"X-Zu-Builder-Version", "25"},
                  {"X-Revdial-Version", "2"}};
  auto without = [&](const std::string& name) {
    H h;
    for (const auto& kv : good) {
      if (kv.first != name) h.push_back(kv);
    }
    return h;
  };
  auto with = [&](const std::string& name, const std::string& value) {
    H h = without(name);
    h.emplace_back(name, value);
    return h;
  };
  struct Case {
    const char* name;
    H headers;
    bool plain;
    int status;
    const char* body;
  } cases[] = {
      {"plain HTTP", good, true, 500, "taskling registration requires SSL\n"},
      {"no revdial version, nor host name or type", {{"X-Zu-Builder-Key", key}}, false, 400, "taskling binary is too old\n"},
      {"empty revdial version", with("X-Revdial-Version", ""), false, 400, "taskling binary is too old\n"},
      {"revdial version 1", with("X-Revdial-Version", "1"), false, 400, "unknown revdial version\n"},
      {"no host name", without("X-Zu-Builder-Hostname"), false, 400, "missing X-Zu-Builder-Hostname header\n"},
      {"no host type", without("X-Zu-Host-Type"), false, 400, "missing X-Zu-Host-Type; old taskling binary?\n"},
      {"wrong key", with("X-Zu-Builder-Key", platform::builderkey::Key("other-master", "host-a")), false, 412,
       "invalid build key\n"},
      {"key of another host type", with("X-Zu-Host-Type", "host-b"), false, 412, "invalid build key\n"},
      {"key upper-cased", with("X-Zu-Builder-Key", absl::AsciiStrToUpper(key)), false, 412, "invalid build key\n"},
      {"no key", without("X-Zu-Builder-Key"), false, 412, "invalid build key\n"},
  };
  for (const Case& c : cases) {
    Answer a = RawRegister(c.headers, c.plain);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
  // Without a master key no key is right, not even the empty master's.
  shared_.builderMasterKey.clear();
  Answer a = RawRegister(with("X-Zu-Builder-Key", platform::builderkey::Key("", "host-a")));
  EXPECT_EQ(a.status, 412);
  EXPECT_EQ(pool_->TasklingHostnames(), std::vector<std::string>{"live-1"});
  EXPECT_EQ(pool_->HostTypeCount(), (std::map<std::string, int>{{"host-a", 1}}));
}

TEST_F(ReversePoolTest, AnswersExactly101AndHandsTheConnectionToTheDialer) {
  StartCoordinator();
  rt::testutil::LogCapture log;
  // A key of a host type the host table does not know is still good.
  const std::string key = platform::builderkey::Key(kMasterKey, "host-unlisted");
  auto c = rt::net::Dial(rt::Background(), "tcp", addr_);
  ASSERT_TRUE(c.ok());
  rt::tls::Config cfg;
  cfg.root_cas_pem = pki_->ca_pem;
  cfg.server_name = "localhost";
  auto tc = rt::tls::Client(rt::Background(), *c, cfg);
  ASSERT_TRUE(tc.ok());
  rt::net::ConnPtr conn = *tc;
  ASSERT_TRUE(conn->Write(absl::StrCat("POST /reverse HTTP/1.1\r\nHost: x\r\nX-Zu-Host-Type: host-unlisted\r\n"
                                       "X-Zu-Builder-Key: ", key, "\r\nX-Zu-Builder-Hostname: raw-1\r\n"
                                       "X-Zu-Builder-Version: 25\r\nX-Revdial-Version: 2\r\n\r\n"))
                  .ok());
  // The head alone, then the Dialer's control lines.
  std::string got;
  char buf[512];
  while (got.find('\n', sizeof "HTTP/1.1 101 Switching Protocols\r\n\r\n") == std::string::npos) {
    auto n = conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0) << got;
    got.append(buf, *n);
  }
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n\r\n{\"command\":"));
  // This peer never picks up: when it hangs up the probe fails and the
  // machine never enters the table.
  conn->Close().IgnoreError();
  ASSERT_TRUE(log.WaitFor("did not answer status")) << absl::StrJoin(log.Lines(), "");
  EXPECT_TRUE(log.Has("Reverse connection raw-1/127.0.0.1:"));
  EXPECT_TRUE(log.Has("Registering reverse taskling \"raw-1\" (127.0.0.1:"));
  EXPECT_TRUE(pool_->TasklingHostnames().empty());
}


TEST_F(ReversePoolTest, StatusProbeDecidesWhetherAndHowAMachineEnters) {
  StartCoordinator();
  rt::testutil::LogCapture log;
  FakeAgent& zero = Fake();
  FakeAgent& old = Fake();
  FakeAgent& current = Fake();
  zero.version = 0;
  old.version = 22;
  current.version = 23;
  auto zeroDone = std::make_shared<rt::Chan<absl::Status>>(1);
  StartAgent("host-a", "v0", &zero, zeroDone);
  // Turned away after the 101 answer: the agent's dial just ends.
  auto r = RecvWithin(*zeroDone);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(log.Has("Taskling too old: 127.0.0.1:")) << absl::StrJoin(log.Lines(), "");
  EXPECT_TRUE(log.Has(", {Version:0}"));
  Register("host-a", "v22", &old);
  Register("host-a", "v23", &current);
  EXPECT_EQ(pool_->TasklingHostnames(), (std::vector<std::string>{"v22", "v23"}));
  EXPECT_TRUE(Await([](ReverseTasklingPool::Impl& i) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return i.tasklings[0]->isOldRevDial && !i.tasklings[1]->isOldRevDial;
  }));
  EXPECT_TRUE(log.Has("Taskling v23/127.0.0.1:"));
  EXPECT_TRUE(log.Has(": {Version:23} for host-a"));
}

TEST_F(ReversePoolTest, WaitingRequestGetsANewMachineAtOnceAndClosingRemovesIt) {
  StartCoordinator();
  RecordingLogger lg;
  auto got = GetAsync(rt::Background(), "host-a", &lg);
  ASSERT_TRUE(clock_.WaitForPending(1));  // the waiter's 10 s repeat
  FakeAgent& a = Fake();
  StartAgent("host-a", "m1", &a);
  // Handed over on the wake-up, with no time passing on the pool's clock.
  auto c = RecvWithin(*got);
  ASSERT_TRUE(c.has_value() && c->ok()) << (c ? c->status() : absl::UnknownError("no answer"));
  EXPECT_EQ(a.removeAllHits.load(), 1);
  EXPECT_THAT((**c)->String(), ::testing::HasSubstr("reverse peer m1/127.0.0.1:"));
  EXPECT_THAT((**c)->String(), ::testing::EndsWith(" for host type host-a"));
  EXPECT_THAT(lg.Spans(), ::testing::ElementsAre("wait_static_builder host-a", "finish_wait_static_builder",
                                                  ::testing::StartsWith("clean_taskling http://m1 reverse peer m1/"),
                                                  "finish_clean_taskling"));
  EXPECT_TRUE(lg.Events().empty());
  EXPECT_TRUE(pool_->CanBuild("host-a"));
  EXPECT_FALSE(pool_->CanBuild("host-b"));
  const absl::Time registered = clock_.Now();

  // The holder's Close halts the agent and the machine leaves for good.
  ASSERT_TRUE((**c)->Close().ok());
  EXPECT_TRUE(a.halted.Fired());
  ASSERT_TRUE(AwaitCount(0));
  EXPECT_FALSE(pool_->CanBuild("host-a"));
  EXPECT_EQ(pool_->TasklingLastSeen("m1"), registered);
  EXPECT_EQ(pool_->TasklingLastSeen("host-a:m1"), registered);
  EXPECT_EQ(pool_->TasklingLastSeen("host-b:m1"), std::nullopt);
}

TEST_F(ReversePoolTest, WaitsUntilItsContextEndsAndLogsBusyMachinesOnce) {
  StartCoordinator();
  RecordingLogger lg;
  // No machine of the type at all.
  {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    auto got = GetAsync(ctx, "host-b", &lg);
    ASSERT_TRUE(clock_.WaitForPending(1));
    EXPECT_EQ(pool_->BuildReverseStatusJSON().HostTypes["host-b"].Waiters, 1);
    cancel();
    auto r = RecvWithin(*got);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(absl::IsCancelled(r->status())) << r->status();
    EXPECT_THAT(lg.Spans(), ::testing::ElementsAre("wait_static_builder host-b",
                                                    "finish_wait_static_builder: " + std::string(r->status().message())));
    // The entry stays, at 0.
    EXPECT_EQ(pool_->BuildReverseStatusJSON().HostTypes.count("host-b"), 1u);
    EXPECT_EQ(pool_->BuildReverseStatusJSON().HostTypes["host-b"].Waiters, 0);
  }
  // Every machine of the type taken: the event once, however often it looks.
  FakeAgent& a = Fake();
  Register("host-a", "m1", &a);
  RecordingLogger first;
  auto held = RecvWithin(*GetAsync(rt::Background(), "host-a", &first));
  ASSERT_TRUE(held.has_value() && held->ok());
  RecordingLogger waiting;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto got = GetAsync(ctx, "host-a", &waiting);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(clock_.WaitForPending(2));  // the waiter's repeat and the machine's health check
    clock_.Advance(absl::Seconds(10));
  }
  ASSERT_TRUE(clock_.WaitForPending(2));
  cancel();
  ASSERT_TRUE(RecvWithin(*got).has_value());
  EXPECT_EQ(waiting.Events(), std::vector<std::string>{"waiting_machine_in_use"});
  EXPECT_EQ(a.statusHits.load(), 1) << "a machine at work was probed";
}

TEST_F(ReversePoolTest, AtMostTenOldProtocolMachinesAreOut) {
  StartCoordinator();
  std::vector<FakeAgent*> olds;
  for (int i = 0; i < 11; ++i) {
    olds.push_back(&Fake());
    olds.back()->version = 22;
    Register("host-a", absl::StrCat("old-", i), olds.back());
  }
  FakeAgent& current = Fake();
  Register("host-a", "current", &current);
  RecordingLogger lg;
  std::vector<std::shared_ptr<taskling::Client>> out;
  for (int i = 0; i < 11; ++i) {
    auto c = RecvWithin(*GetAsync(rt::Background(), "host-a", &lg));
    ASSERT_TRUE(c.has_value() && c->ok());
    out.push_back(**c);
  }
  // Ten old ones in registration order, then the current one, not the eleventh old one.
  for (int i = 0; i < 10; ++i) EXPECT_THAT(out[i]->String(), ::testing::HasSubstr(absl::StrCat("peer old-", i, "/")));
  EXPECT_THAT(out[10]->String(), ::testing::HasSubstr("peer current/"));
  auto next = GetAsync(rt::Background(), "host-a", &lg);
  ASSERT_TRUE(clock_.WaitForPendingWithin(1, absl::Seconds(10)));  // waiting
  EXPECT_EQ(olds[10]->removeAllHits.load(), 0);
  // One old one back (closed and gone): the next look finds room.
  ASSERT_TRUE(out[0]->Close().ok());
  ASSERT_TRUE(Await([](ReverseTasklingPool::Impl& i) ABSL_NO_THREAD_SAFETY_ANALYSIS { return i.oldInUse.size() == 9; }));
  clock_.Advance(absl::Seconds(10));
  auto c = RecvWithin(*next);
  ASSERT_TRUE(c.has_value() && c->ok());
  EXPECT_THAT((**c)->String(), ::testing::HasSubstr("peer old-10/"));
}

TEST_F(ReversePoolTest, FailedCleaningFailsTheRequestAndDropsTheMachine) {
  StartCoordinator();
  FakeAgent& a = Fake();
  a.failRemoveAll = true;
  Register("host-a", "m1", &a);
  RecordingLogger lg;
  auto c = RecvWithin(*GetAsync(rt::Background(), "host-a", &lg));
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->ok());
  EXPECT_THAT(c->status().message(), ::testing::HasSubstr("disk on fire"));
  ASSERT_EQ(lg.Spans().size(), 4u);
  EXPECT_EQ(lg.Spans()[3], "finish_clean_taskling: " + std::string(c->status().message()));
  EXPECT_TRUE(a.halted.WaitFor(absl::Seconds(20)));
  ASSERT_TRUE(AwaitCount(0));
  EXPECT_FALSE(pool_->CanBuild("host-a"));
}

TEST_F(ReversePoolTest, HealthChecksProbeFreeMachinesAndRemoveTheSilentOnes) {
  StartCoordinator();
  rt::testutil::LogCapture log;
  FakeAgent& a = Fake();
  Register("host-a", "m1", &a);
  ASSERT_TRUE(clock_.WaitForPending(1));
  // A passing check: probed, free again, last seen now.
  const absl::Time t0 = clock_.Now();
  clock_.Advance(absl::Seconds(14));
  ASSERT_TRUE(Await([&](ReverseTasklingPool::Impl& i) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return i.hostLastGood["m1"] > t0 && !i.tasklings[0]->inUse;
  }));
  const absl::Time t1 = *pool_->TasklingLastSeen("m1");
  EXPECT_EQ(a.statusHits.load(), 2);
  EXPECT_EQ(pool_->TasklingLastSeen("host-a:m1"), t1);

  // A check that gets no answer in 5 s removes the machine.
  a.holdStatus = true;
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(absl::Seconds(14));
  ASSERT_TRUE(clock_.WaitForPending(1));  // the check's 5 s
  // While it runs the machine counts as idle in the summary, but as
  // working in the HTML detail and the in-use total.
  types::ReverseHostStatus hs = pool_->BuildReverseStatusJSON().HostTypes["host-a"];
  EXPECT_EQ(hs.Idle, 1);
  EXPECT_EQ(hs.Busy, 0);
  std::string html = HTML();
  EXPECT_THAT(html, ::testing::HasSubstr("<li>Tasklings in use: 1</li>"));
  EXPECT_THAT(html, ::testing::HasSubstr("<li>host-a: 0/1 (1 missing)</li>"));
  EXPECT_THAT(html, ::testing::MatchesRegex(".*: connected 28s, working for [0-4]s</li>.*"));
  clock_.Advance(absl::Seconds(5));
  ASSERT_TRUE(AwaitCount(0));
  EXPECT_TRUE(log.Has("Health check fail; removing reverse taskling m1 (type host-a): health check timeout"));
  a.release.Fire();
  EXPECT_EQ(pool_->TasklingLastSeen("m1"), t1);
}

TEST_F(ReversePoolTest, MachineAtWorkIsNotProbedButCountsAsHealthy) {
  StartCoordinator();
  FakeAgent& a = Fake();
  Register("host-a", "m1", &a);
  RecordingLogger lg;
  auto c = RecvWithin(*GetAsync(rt::Background(), "host-a", &lg));
  ASSERT_TRUE(c.has_value() && c->ok());
  for (int round = 0; round < 3; ++round) {
    const absl::Time before = *pool_->TasklingLastSeen("host-a:m1");
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(absl::Seconds(14));
    ASSERT_TRUE(Await([&](ReverseTasklingPool::Impl& i) ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return i.hostLastGood["host-a:m1"] > before;
    }));
    // 10 to 14 s after the previous check.
    EXPECT_GE(*pool_->TasklingLastSeen("m1") - before, absl::Seconds(10));
  }
  EXPECT_EQ(a.statusHits.load(), 1);
  EXPECT_TRUE(pool_->BuildReverseStatusJSON().HostTypes["host-a"].Machines["m1"].Busy);
}

TEST_F(ReversePoolTest, StatusDocumentAndHTMLSection) {
  StartCoordinator();
  // Nothing connected: the expected host type alone.
  EXPECT_EQ(JSON(),
            "{\n\t\"HostTypes\": {\n\t\t\"host-a\": {\n\t\t\t\"HostType\": \"host-a\",\n\t\t\t\"Connected\": 0,\n"
            "\t\t\t\"Expect\": 2,\n\t\t\t\"Idle\": 0,\n\t\t\t\"Busy\": 0,\n\t\t\t\"Waiters\": 0,\n"
            "\t\t\t\"Machines\": null\n\t\t}\n\t}\n}");
  EXPECT_EQ(HTML(),
            "<b>Reverse pool stats</b><ul>\n<li>Tasklings connected: 0</li>\n<li>Tasklings in use: 0</li>\n"
            "<li>Old revdial tasklings in use: 0</li>\n</ul><b>Reverse pool by host type</b> (in use / total)<ul>\n"
            "<li>host-a: 0/0 (2 missing)</li>\n</ul>\n<b>Reverse pool machine detail</b><ul></ul>");

  FakeAgent& a1 = Fake();
  FakeAgent& b1 = Fake();
  FakeAgent& x1 = Fake();
  FakeAgent& x2 = Fake();
  Register("host-a", "a1", &a1);
  Register("host-b", "b&1", &b1);
  Register("host-unlisted", "x", &x1);
  Register("host-unlisted", "x", &x2);
  // Just registered: no time connected or idle yet, and no idle time is
  // written.
  EXPECT_THAT(JSON(), ::testing::AllOf(::testing::HasSubstr("\"ConnectedSec\": 0,"),
                                       ::testing::Not(::testing::HasSubstr("IdleSec"))));
  clock_.Advance(absl::Milliseconds(1500));
  RecordingLogger lg;
  auto held = RecvWithin(*GetAsync(rt::Background(), "host-b", &lg));
  ASSERT_TRUE(held.has_value() && held->ok());
  clock_.Advance(absl::Milliseconds(250));
  EXPECT_EQ(JSON(),
            "{\n\t\"HostTypes\": {\n"
            "\t\t\"host-a\": {\n\t\t\t\"HostType\": \"host-a\",\n\t\t\t\"Connected\": 1,\n\t\t\t\"Expect\": 2,\n"
            "\t\t\t\"Idle\": 1,\n\t\t\t\"Busy\": 0,\n\t\t\t\"Waiters\": 0,\n\t\t\t\"Machines\": {\n"
            "\t\t\t\t\"a1\": {\n\t\t\t\t\t\"Name\": \"a1\",\n\t\t\t\t\t\"HostType\": \"host-a\",\n"
            "\t\t\t\t\t\"ConnectedSec\": 1.75,\n\t\t\t\t\t\"IdleSec\": 1.75,\n\t\t\t\t\t\"Version\": \"25\",\n"
            "\t\t\t\t\t\"Busy\": false\n\t\t\t\t}\n\t\t\t}\n\t\t},\n"
            "\t\t\"host-b\": {\n\t\t\t\"HostType\": \"host-b\",\n\t\t\t\"Connected\": 1,\n\t\t\t\"Expect\": 0,\n"
            "\t\t\t\"Idle\": 0,\n\t\t\t\"Busy\": 1,\n\t\t\t\"Waiters\": 0,\n\t\t\t\"Machines\": {\n"
            "\t\t\t\t\"b\\u00261\": {\n"
            "\t\t\t\t\t\"Name\": \"b\\u00261\",\n\t\t\t\t\t\"HostType\": \"host-b\",\n"
            "\t\t\t\t\t\"ConnectedSec\": 1.75,\n\t\t\t\t\t\"BusySec\": 0.25,\n\t\t\t\t\t\"Version\": \"25\",\n"
            "\t\t\t\t\t\"Busy\": true\n\t\t\t\t}\n\t\t\t}\n\t\t},\n"
            "\t\t\"host-unlisted\": {\n\t\t\t\"HostType\": \"host-unlisted\",\n\t\t\t\"Connected\": 2,\n"
            "\t\t\t\"Expect\": 0,\n\t\t\t\"Idle\": 2,\n\t\t\t\"Busy\": 0,\n\t\t\t\"Waiters\": 0,\n"
            "\t\t\t\"Machines\": {\n\t\t\t\t\"x\": {\n\t\t\t\t\t\"Name\": \"x\",\n"
            "\t\t\t\t\t\"HostType\": \"host-unlisted\",\n\t\t\t\t\t\"ConnectedSec\": 1.75,\n"
            "\t\t\t\t\t\"IdleSec\": 1.75,\n\t\t\t\t\t\"Version\": \"25\",\n\t\t\t\t\t\"Busy\": false\n"
            "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}");
  EXPECT_EQ(pool_->HostTypeCount(), (std::map<std::string, int>{{"host-a", 1}, {"host-b", 1}, {"host-unlisted", 2}}));
  EXPECT_EQ(pool_->SingleHostTypeCount("host-unlisted"), 2);
  EXPECT_EQ(pool_->HostTypes(), (std::vector<std::string>{"host-a", "host-b", "host-unlisted"}));
  EXPECT_EQ(pool_->TasklingHostnames(), (std::vector<std::string>{"a1", "b&1", "x", "x"}));
  EXPECT_EQ(pool_->TasklingHostKeys(),
            (std::vector<std::string>{"host-a:a1", "host-b:b&1", "host-unlisted:x", "host-unlisted:x"}));

  // The HTML: agents' texts escaped; machines by host type, then name.
  std::string html = HTML();
  EXPECT_THAT(html, ::testing::StartsWith("<b>Reverse pool stats</b><ul>\n<li>Tasklings connected: 4</li>\n"
                                          "<li>Tasklings in use: 1</li>\n<li>Old revdial tasklings in use: 0</li>\n"
                                          "</ul><b>Reverse pool by host type</b> (in use / total)<ul>\n"
                                          "<li>host-a: 0/1 (1 missing)</li>\n<li>host-b: 1/1</li>\n"
                                          "<li>host-unlisted: 0/2</li>\n</ul>\n<b>Reverse pool machine detail</b><ul>"));
  EXPECT_THAT(html, ::testing::MatchesRegex(
                        ".*<ul><li>a1 \\(127\\.0\\.0\\.1:[0-9]+\\) version 25, host-a: connected 1\\.75s, "
                        "<i>idle</i> for 1\\.75s</li>\n"
                        "<li>b&amp;1 \\(127\\.0\\.0\\.1:[0-9]+\\) version 25, host-b: connected 1\\.75s, "
                        "working for 250ms</li>\n"
                        "<li>x \\(127\\.0\\.0\\.1:[0-9]+\\) version 25, host-unlisted: connected 1\\.75s, <i>idle</i> "
                        "for 1\\.75s</li>\n"
                        "<li>x \\(127\\.0\\.0\\.1:[0-9]+\\) version 25, host-unlisted: connected 1\\.75s, <i>idle</i> "
                        "for 1\\.75s</li>\n</ul>"));
}

TEST_F(ReversePoolTest, NoExpectationsAndNoMachines) {
  hosts_.clear();
  StartCoordinator();
  EXPECT_EQ(JSON(), "{\n\t\"HostTypes\": null\n}");
  EXPECT_THAT(HTML(), ::testing::HasSubstr("(in use / total)<ul>\n<li>no connections</li>\n</ul>\n"));
  // Served as the document, whatever the method and query.
  rt::http::Client hc;
  auto resp = hc.Do(rt::http::NewRequest(rt::Background(), "DELETE",
                                         "http://" + plain_addr_ + "/status/reverse.json?x=1"));
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ((*resp)->status_code, 200);
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(rt::ReadAll(*(*resp)->body).value_or(""), "{\n\t\"HostTypes\": null\n}");
}

TEST_F(ReversePoolTest, RealAgentsOfTwoHostTypesRegisterServeAndLeave) {
  StartCoordinator();
  auto a = StartRealAgent("host-a", "real-a");
  auto b = StartRealAgent("host-b", "real-b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(AwaitCount(2)) << a->log() << b->log();
  EXPECT_TRUE(absl::StrContains(a->log(), "Connected to coordinator; reverse dialing active"));
  types::ReverseBuilderStatus st = pool_->BuildReverseStatusJSON();
  for (auto [hostType, name] : {std::pair{"host-a", "real-a"}, std::pair{"host-b", "real-b"}}) {
    const types::ReverseHostStatus& hs = st.HostTypes[hostType];
    EXPECT_EQ(hs.Connected, 1) << hostType;
    EXPECT_EQ(hs.Idle, 1) << hostType;
    ASSERT_EQ(hs.Machines.count(name), 1u) << hostType;
    EXPECT_EQ(hs.Machines.at(name).Version, "25");
    EXPECT_EQ(hs.Machines.at(name).HostType, hostType);
  }
  EXPECT_EQ(st.HostTypes["host-a"].Expect, 2);

  // A request for each host type gets that type's machine at once.
  RecordingLogger lg;
  for (auto [hostType, agent] : {std::pair{"host-a", a.get()}, std::pair{"host-b", b.get()}}) {
    auto c = RecvWithin(*GetAsync(rt::Background(), hostType, &lg));
    ASSERT_TRUE(c.has_value() && c->ok()) << hostType << (c ? c->status() : absl::UnknownError(""));
    auto wd = (**c)->WorkDir(rt::Background());
    ASSERT_TRUE(wd.ok()) << wd.status();
    EXPECT_EQ(*wd, absl::StrCat(agent->tmp(), "/workdir-", hostType));
  }
  EXPECT_EQ(pool_->BuildReverseStatusJSON().HostTypes["host-b"].Busy, 1);

  // A killed agent's connection ends and its machine is gone well within
  // a health check's period.
  a->Kill();
  ASSERT_TRUE(Await([](ReverseTasklingPool::Impl& i) ABSL_NO_THREAD_SAFETY_ANALYSIS { return i.tasklings.size() == 1; },
                    absl::Seconds(14)));
  EXPECT_FALSE(pool_->CanBuild("host-a"));
  EXPECT_TRUE(pool_->CanBuild("host-b"));
  EXPECT_EQ(pool_->BuildReverseStatusJSON().HostTypes["host-a"].Connected, 0);
}

TEST_F(ReversePoolTest, RealAgentWithAWrongKeyLogsTheRefusalAndExits) {
  StartCoordinator();
  auto a = StartRealAgent("host-a", "wrong-key", "not-the-master-key");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a->WaitExit(absl::Seconds(30)), "still running");
  EXPECT_TRUE(absl::StrContains(a->log(), "Error dialing coordinator: coordinator registration failed; want HTTP "
                                          "status 101; got 412 Precondition Failed:\n\tinvalid build key\n"))
      << a->log();
  EXPECT_TRUE(pool_->TasklingHostnames().empty());
}

// Idle registered machines (control connection, keep-alives, heartbeat,
// pending health check) hold at most one coordinator thread each: the
// control connection's reader where it cannot be parked, none where it can.
TEST_F(ReversePoolTest, IdleMachinesHoldAtMostOneThreadEach) {
  StartCoordinator();
  const int base = rt::testutil::AwaitThreadsAtMost(0, absl::Milliseconds(200));
  constexpr int kAgents = 4;
  std::vector<std::unique_ptr<taskling::testing::AgentProcess>> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(StartRealAgent("host-a", absl::StrCat("idle-", i)));
    ASSERT_NE(agents.back(), nullptr);
  }
  ASSERT_TRUE(AwaitCount(kAgents));
  // Each machine has answered its probe; its health check waits on the clock.
  ASSERT_TRUE(clock_.WaitForPending(kAgents));
  // Besides: the test's reader of each agent program's output, and two
  // threads the runtime starts once per process (the timer queue and the
  // peer-close watcher).
  const int allowed = base + kAgents + 2 + kAgents;
  const int n = rt::testutil::AwaitThreadsAtMost(allowed, absl::Seconds(10));
  EXPECT_LE(n, allowed) << "threads before the machines: " << base;
  // They still serve: a request reaches one of them.
  RecordingLogger lg;
  auto c = RecvWithin(*GetAsync(rt::Background(), "host-a", &lg));
  ASSERT_TRUE(c.has_value() && c->ok());
  EXPECT_TRUE((**c)->WorkDir(rt::Background()).ok());
}

// A registration with a good key whose agent never answers its status probe
// holds no task while the probe waits (the bound below leaves room for the
// server's pooled ones) and is turned away 5 s later on the pool's clock;
// past max_registering such probes a registration is refused before the 101
// answer.
TEST_F(ReversePoolTest, SilentRegistrationIsBoundedInThreadsAndTime) {
  rt::testutil::LogCapture log;
  StartCoordinator();
  // A second pool, allowing one probe at a time, on its own server route.
  ReverseTasklingPool::Options one;
  one.clock = &clock_;
  one.hosts = &hosts_;
  one.shared = &shared_;
  one.max_registering = 1;
  auto small = std::make_shared<ReverseTasklingPool>(one);  // the route holds it
  mux_.Handle("/reverse-small", [small](rt::http::ResponseWriter& w, rt::http::Request& r) { small->HandleReverse(w, r); });

  const int base = rt::testutil::AwaitThreadsAtMost(0, absl::Milliseconds(200));
  const std::string key = platform::builderkey::Key(kMasterKey, "host-a");
  auto open = [&](const std::string& path) -> rt::net::ConnPtr {
    auto c = rt::net::Dial(rt::Background(), "tcp", addr_);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    rt::tls::Config cfg;
    cfg.root_cas_pem = pki_->ca_pem;
    cfg.server_name = "localhost";
    auto tc = rt::tls::Client(rt::Background(), *c, cfg);
    EXPECT_TRUE(tc.ok());
    if (!tc.ok()) return nullptr;
    rt::net::ConnPtr conn = *tc;
    EXPECT_TRUE(conn->Write(absl::StrCat("GET ", path, " HTTP/1.1\r\nHost: x\r\nX-Zu-Host-Type: host-a\r\n",
                                         "X-Zu-Builder-Key: ", key, "\r\nX-Zu-Builder-Hostname: silent\r\n",
                                         "X-Zu-Builder-Version: 25\r\nX-Revdial-Version: 2\r\n\r\n"))
                    .ok());
    return conn;
  };
  // Reads until the probe's "conn-ready" arrives (which this peer ignores).
  auto awaitConnReady = [](rt::net::Conn& c) {
    std::string got;
    char buf[512];
    while (got.find("conn-ready") == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return got;
      got.append(buf, *n);
    }
    return got;
  };
  rt::net::ConnPtr silent = open("/reverse-small");
  ASSERT_NE(silent, nullptr);
  EXPECT_THAT(awaitConnReady(*silent), ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n\r\n"));
  const int n = rt::testutil::AwaitThreadsAtMost(base + 3, absl::Seconds(10));
  EXPECT_LE(n, base + 3) << "threads before the registration: " << base;

  // While it waits, the next registration of this pool is refused at once.
  rt::net::ConnPtr second = open("/reverse-small");
  ASSERT_NE(second, nullptr);
  auto resp = rt::http::ReadResponse(rt::Background(), second, "GET");
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ((*resp)->status_code, 503);
  EXPECT_EQ(rt::ReadAll(*(*resp)->body).value_or(""), "too many registrations in progress; try again later\n");

  // 5 s on the pool's clock end the probe: the control connection closes.
  ASSERT_TRUE(clock_.WaitForPendingWithin(1, absl::Seconds(5)));
  clock_.Advance(absl::Seconds(5));
  ASSERT_TRUE(log.WaitFor("did not answer status after 5s")) << absl::StrJoin(log.Lines(), "");
  EXPECT_EQ(rt::ReadAll(*silent).value_or("?").find("conn-ready"), std::string::npos);
  EXPECT_TRUE(small->TasklingHostnames().empty());
  // The slot is free again: a registration gets its 101 answer.
  rt::net::ConnPtr third = open("/reverse-small");
  ASSERT_NE(third, nullptr);
  EXPECT_THAT(awaitConnReady(*third), ::testing::StartsWith("HTTP/1.1 101 "));
  third->Close().IgnoreError();
}

// Past what the descriptor limit allows, registrations are refused at once
// and noted once a minute with their count, while the registered machine
// keeps its health checks.
TEST_F(ReversePoolTest, RegistrationsPastTheDescriptorLimitAreRefusedAndNotedOnceAMinute) {
  descriptor_limit_ = 1;  // one machine, none of the tenth kept for the rest
  StartCoordinator();
  rt::testutil::LogCapture log;
  FakeAgent& a = Fake();
  Register("host-a", "m1", &a);
  const std::vector<std::pair<std::string, std::string>> reg = {
      {"X-Revdial-Version", "2"},
      {"X-Zu-Host-Type", "host-a"},
      {"X-Zu-Builder-Hostname", "m2"},
      {"X-Zu-Builder-Key", platform::builderkey::Key(kMasterKey, "host-a")}};
  constexpr char kFull[] = "too many reverse tasklings for this coordinator's descriptors; try again later\n";
  auto notes = [&] { return log.Count("as many as the descriptors allow"); };
  for (int i = 0; i < 3; ++i) {
    Answer got = RawRegister(reg);
    EXPECT_EQ(got.status, 503) << i;
    EXPECT_EQ(got.body, kFull) << i;
  }
  EXPECT_EQ(notes(), 1);
  EXPECT_TRUE(log.Has("Reverse taskling \"m2\" (host-a) at "));

  // The registered machine is checked on time, and a minute later the next
  // refusal is noted with the ones in between.
  const absl::Time t0 = clock_.Now();
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(absl::Seconds(14));
    ASSERT_TRUE(Await([&](ReverseTasklingPool::Impl& i) ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return i.hostLastGood["m1"] > clock_.Now() - absl::Seconds(14) && !i.tasklings[0]->inUse;
    }));
  }
  EXPECT_GE(clock_.Now() - t0, absl::Minutes(1));
  EXPECT_EQ(RawRegister(reg).status, 503);
  EXPECT_EQ(notes(), 2);
  EXPECT_TRUE(log.Has("as many as the descriptors allow (2 more such since the last note)"));
  EXPECT_EQ(pool_->TasklingHostnames(), std::vector<std::string>{"m1"});
}

// Past max_checking, a check that falls due waits (holding no task) until
// one under way ends.
TEST_F(ReversePoolTest, ChecksPastTheLimitWaitTheirTurn) {
  max_checking_ = 1;
  StartCoordinator();
  FakeAgent& a = Fake();
  FakeAgent& b = Fake();
  a.holdStatus = true;
  b.holdStatus = true;
  Register("host-a", "m1", &a);
  Register("host-a", "m2", &b);
  ASSERT_TRUE(clock_.WaitForPending(2));
  const absl::Time t0 = clock_.Now();
  clock_.Advance(absl::Seconds(14));  // both fall due
  ASSERT_TRUE(Await([](ReverseTasklingPool::Impl& i) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return i.checking == 1 && i.checkQueue.size() == 1;
  }));
  a.release.Fire();
  b.release.Fire();
  ASSERT_TRUE(Await([&](ReverseTasklingPool::Impl& i) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return i.hostLastGood["m1"] > t0 && i.hostLastGood["m2"] > t0 && i.checking == 0;
  }));
  EXPECT_EQ(a.statusHits.load() + b.statusHits.load(), 4);
  EXPECT_EQ(pool_->TasklingHostnames().size(), 2u);
}

}  // namespace
}  // namespace pool
