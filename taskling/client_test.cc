#include "taskling/client.h"

#include <atomic>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "runtime/testing_clock.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"
#include "taskling/internal.h"
#include "taskling/testing_server.h"

namespace taskling {
namespace {

using rt::http::Request;
using rt::http::ResponseWriter;
using testing::TestServer;

// Shortens the client's time limits for one test.
class FastTiming {
 public:
  FastTiming() {
    t_.heartbeat = absl::Milliseconds(40);
    t_.status_head = absl::Milliseconds(500);
    t_.exec_head = absl::Milliseconds(500);
    t_.halt_head = absl::Milliseconds(200);
    t_.destroy = absl::Milliseconds(500);
  }
  // The limits for the clients of the test.
  const Timing& timing() const { return t_; }

 private:
  Timing t_;
};

// The heartbeat on a fake clock. The time limits are long, so the only
// callback due within one heartbeat is the heartbeat's own.
class FakeHeartbeat {
 public:
  FakeHeartbeat() : clock_(rt::testutil::NewLastingFakeClock()) {  // heartbeat tasks may outlive the test
    t_.status_head = t_.exec_head = t_.halt_head = t_.destroy = absl::Hours(1);
    t_.clock = clock_;
  }
  // The limits for the clients of the test.
  const Timing& timing() const { return t_; }
  // True once the client waits for its next heartbeat (every answer before
  // has been taken in).
  bool Waiting() { return clock_->WaitForPendingWithin(1, kPeriod); }
  // Waits for that, then lets the heartbeat come.
  bool Beat() {
    if (!Waiting()) return false;
    clock_->Advance(kPeriod);
    return true;
  }
  rt::FakeClock& clock() { return *clock_; }

 private:
  static constexpr absl::Duration kPeriod = absl::Seconds(10);
  rt::FakeClock* clock_;
  Timing t_;
};

TEST(Client, URLNameAndString) {
  KeyPair kp{"cert", "key"};
  struct Case {
    std::string ip_port;
    bool tls;
    std::string url;
  } cases[] = {
      {"10.0.0.5:80", false, "http://10.0.0.5"},
      {"10.0.0.5:8080", false, "http://10.0.0.5:8080"},
      {"1.2.3.4:443", true, "https://1.2.3.4"},
      {"1.2.3.4:8080", true, "https://1.2.3.4:8080"},
      {"1.2.3.4:80", true, "https://1.2.3.4:80"},
  };
  for (const auto& c : cases) {
    auto cl = NewClient(c.ip_port, c.tls ? kp : NoKeyPair());
    EXPECT_EQ(cl->URL(), c.url) << c.ip_port;
    EXPECT_EQ(cl->Name(), c.ip_port);
  }
  auto lease = Client::NewLeaseClient({"https://farmer.zu.example:443//", "", "pw", "user-bob-linux-amd64-0", nullptr});
  EXPECT_EQ(lease->URL(), "https://farmer.zu.example:443");
  EXPECT_EQ(lease->Name(), "user-bob-linux-amd64-0");
  lease->SetName("shown");
  EXPECT_EQ(lease->Name(), "shown");
  EXPECT_EQ(Client::NewLeaseClient({})->Name(), "(unnamed-taskling)");

  auto cl = NewClient("10.0.0.5:80", NoKeyPair());
  EXPECT_EQ(cl->String(), "http://10.0.0.5");
  cl->SetDescription("  VM linux-amd64 ");
  EXPECT_EQ(cl->String(), "http://10.0.0.5   VM linux-amd64");
  EXPECT_EQ(Describe(cl.get()), cl->String());
  EXPECT_EQ(Describe(nullptr), "(nil *taskling.Client)");
}

TEST(KeyPair, Password) {
  EXPECT_EQ(NoKeyPair().Password(), "");
  EXPECT_TRUE(NoKeyPair().IsZero());
  // SHA-1 of the key text exactly as held.
  EXPECT_EQ((KeyPair{"", "abc"}).Password(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_NE((KeyPair{"", "abc\n"}).Password(), (KeyPair{"", "abc"}).Password());
  EXPECT_FALSE((KeyPair{"c", ""}).IsZero());
}

TEST(Client, PlainClientSendsNoAuthorization) {
  absl::Mutex mu;
  std::vector<std::string> auth;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    absl::MutexLock l(&mu);
    auth.push_back(r.header.Get("Authorization") + "|" + r.header.Get("X-Taskling-Proxy"));
    w.Write("{\"Version\":25}").IgnoreError();
  });
  auto c = NewClient(srv.addr(), NoKeyPair());
  auto st = c->GetStatus(rt::Background());
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->Version, 25);
  absl::MutexLock l(&mu);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0], "|");
}

TEST(Client, LeaseClientSendsCredentialsAndProxyHeader) {
  absl::Mutex mu;
  std::optional<std::pair<std::string, std::string>> creds;
  std::string proxy;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    absl::MutexLock l(&mu);
    creds = r.BasicAuth();
    proxy = r.header.Get("X-Taskling-Proxy");
    w.Write("{\"Version\":25}").IgnoreError();
  });
  auto c = Client::NewLeaseClient({"http://" + srv.addr() + "/", "", "secret", "user-bob-linux-amd64-0", nullptr});
  ASSERT_TRUE(c->GetStatus(rt::Background()).ok());
  absl::MutexLock l(&mu);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->first, "lorrin");
  EXPECT_EQ(creds->second, "secret");
  EXPECT_EQ(proxy, "user-bob-linux-amd64-0");
}

TEST(Client, StatusErrors) {
  std::atomic<int> mode{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    if (mode == 0) return rt::http::Error(w, "boom", 500);
    w.Write("not json").IgnoreError();
  });
  auto c = NewClient(srv.addr(), NoKeyPair());
  auto st = c->GetStatus(rt::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.status().message(), "500 Internal Server Error");
  mode = 1;
  EXPECT_FALSE(c->GetStatus(rt::Background()).ok());
}

// Answers "/status" from a script of codes (the last one repeats) and counts
// the requests of each path.
struct ScriptedAgent {
  absl::Mutex mu;
  std::vector<int> script;
  size_t next = 0;
  int status_requests = 0, halt_requests = 0;
  absl::Duration halt_delay = absl::ZeroDuration();
  rt::Event halt_release;  // ends a delayed halt early, when the test is done
  std::unique_ptr<TestServer> srv;

  explicit ScriptedAgent(std::vector<int> s) : script(std::move(s)) {
    srv = std::make_unique<TestServer>([this](ResponseWriter& w, Request& r) {
      if (r.url.path == "/halt") {
        absl::Duration d;
        {
          absl::MutexLock l(&mu);
          halt_requests++;
          d = halt_delay;
        }
        if (d > absl::ZeroDuration()) halt_release.WaitFor(d);  // an agent slow to answer
        return;
      }
      if (r.url.path != "/status") {
        w.Write("/workdir").IgnoreError();
        return;
      }
      int code;
      {
        absl::MutexLock l(&mu);
        status_requests++;
        code = script[std::min(next, script.size() - 1)];
        next++;
      }
      if (code != 200) return rt::http::Error(w, "sick", code);
      w.Write("{\"Version\":25}").IgnoreError();
    });
  }
  int Status() {
    absl::MutexLock l(&mu);
    return status_requests;
  }
  int Halts() {
    absl::MutexLock l(&mu);
    return halt_requests;
  }
  ~ScriptedAgent() {
    halt_release.Fire();
    srv.reset();
  }
};

TEST(Heartbeat, FailuresMustBeConsecutive) {
  FakeHeartbeat hb;
  ScriptedAgent agent({500, 500, 200, 500, 500, 200});
  auto c = NewClient(agent.srv->addr(), NoKeyPair(), hb.timing());
  ASSERT_TRUE(c->WorkDir(rt::Background()).ok());  // the first request starts the heartbeat
  for (int i = 0; i < 9; i++) ASSERT_TRUE(hb.Beat()) << i;
  ASSERT_TRUE(hb.Waiting());
  EXPECT_EQ(agent.Status(), 9);
  EXPECT_FALSE(c->PeerDead().Fired());
  EXPECT_FALSE(c->IsBroken());
}

// A beat less than a period after another status answer asks nothing; the
// next one, a period after that answer, asks again.
TEST(Heartbeat, BeatAfterARecentStatusAnswerAsksNothing) {
  FakeHeartbeat hb;
  ScriptedAgent agent({200});
  auto c = NewClient(agent.srv->addr(), NoKeyPair(), hb.timing());
  ASSERT_TRUE(c->WorkDir(rt::Background()).ok());  // t=0: the heartbeat starts
  ASSERT_TRUE(hb.Beat());                           // t=10: asks
  ASSERT_TRUE(hb.Waiting());
  EXPECT_EQ(agent.Status(), 1);
  hb.clock().Advance(absl::Seconds(5));
  ASSERT_TRUE(c->GetStatus(rt::Background()).ok());  // t=15: another caller's answer
  ASSERT_TRUE(hb.Waiting());
  hb.clock().Advance(absl::Seconds(5));  // t=20: the beat asks nothing
  ASSERT_TRUE(hb.Waiting());
  EXPECT_EQ(agent.Status(), 2);
  ASSERT_TRUE(hb.Beat());  // t=30: 15 s after that answer, the beat asks
  ASSERT_TRUE(hb.Waiting());
  EXPECT_EQ(agent.Status(), 3);
  EXPECT_FALSE(c->PeerDead().Fired());
}

TEST(Heartbeat, ThreeFailuresInARowDeclareDeath) {
  FakeHeartbeat hb;
  ScriptedAgent agent({200, 500});
  auto c = NewClient(agent.srv->addr(), NoKeyPair(), hb.timing());
  std::atomic<int> failures{0};
  rt::Event failed;
  c->SetOnHeartbeatFailure([&] {
    failures++;
    failed.Fire();
  });
  ASSERT_TRUE(c->WorkDir(rt::Background()).ok());
  for (int i = 0; i < 4; i++) ASSERT_TRUE(hb.Beat()) << i;
  ASSERT_TRUE(c->PeerDead().WaitFor(absl::Seconds(10)));
  EXPECT_EQ(agent.Status(), 4);
  std::string why(c->DeadErr().message());
  EXPECT_TRUE(absl::StartsWith(why, "Taskling " + c->String() + " failed heartbeat after ")) << why;
  EXPECT_TRUE(absl::EndsWith(why, "; marking dead; err=500 Internal Server Error")) << why;
  EXPECT_TRUE(c->IsBroken());
  ASSERT_TRUE(failed.WaitFor(absl::Seconds(10)));
  // Dead: status fails at once with the reason, without a request.
  auto st = c->GetStatus(rt::Background());
  EXPECT_EQ(st.status().message(), why);
  // The heartbeat has ended: however much time passes, it asks no more.
  EXPECT_EQ(hb.clock().Pending(), 0u);
  hb.clock().Advance(absl::Hours(2));
  EXPECT_EQ(agent.Status(), 4);
  EXPECT_EQ(failures.load(), 1);
}

TEST(Close, HaltsOnceAndCallsTheFailureFunctionOnce) {
  FakeHeartbeat hb;
  ScriptedAgent agent({200});
  auto c = NewClient(agent.srv->addr(), NoKeyPair(), hb.timing());
  std::atomic<int> failures{0};
  rt::Event failed;
  c->SetOnHeartbeatFailure([&] {
    failures++;
    failed.Fire();
  });
  // No request before Close: its halt request starts the heartbeat.
  std::thread other([&] { EXPECT_TRUE(c->Close().ok()); });
  EXPECT_TRUE(c->Close().ok());
  other.join();
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(agent.Halts(), 1);
  ASSERT_TRUE(c->PeerDead().Fired());
  EXPECT_TRUE(IsErrClosed(c->DeadErr())) << c->DeadErr();
  ASSERT_TRUE(failed.WaitFor(absl::Seconds(10)));
  // However much time passes, no heartbeat follows the close.
  hb.clock().Advance(absl::Hours(2));
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(agent.Status(), 0);
}

TEST(Close, SilentHaltGivesUpAfterItsLimit) {
  // The halt's limit is on the client's clock: it passes when the test moves
  // the clock, while the agent stays silent in real time.
  auto clock = rt::testutil::NewLastingFakeClock();
  Timing t;
  t.heartbeat = t.status_head = t.exec_head = t.destroy = absl::Hours(1);
  t.halt_head = absl::Milliseconds(200);
  t.clock = clock;
  ScriptedAgent agent({200});
  agent.halt_delay = absl::Seconds(2);
  auto c = NewClient(agent.srv->addr(), NoKeyPair(), t);
  absl::Status closed;
  rt::Event done;
  std::thread closer([&] {
    closed = c->Close();
    done.Fire();
  });
  // The halt's limit, armed once the halt request is out.
  EXPECT_TRUE(clock->WaitForPendingWithin(1, absl::Seconds(20)));
  clock->Advance(absl::Milliseconds(200));
  EXPECT_TRUE(done.WaitFor(absl::Seconds(20)));
  closer.join();
  EXPECT_TRUE(closed.ok()) << closed;
  EXPECT_TRUE(IsHeaderTimeout(c->DeadErr())) << c->DeadErr();
  EXPECT_EQ(c->DeadErr().message(), "timeout waiting for headers");
}

TEST(Client, DeathEndsAWaitForHeaders) {
  rt::Event release, arrived;
  TestServer srv([&](ResponseWriter& w, Request&) {
    arrived.Fire();
    release.WaitFor(absl::Seconds(10));
    w.Write("late").IgnoreError();
  });
  auto c = NewClient(srv.addr(), NoKeyPair());
  std::thread killer([&] {
    arrived.WaitFor(absl::Seconds(10));  // the request waits for its answer's head
    c->SetPeerDead(absl::OkStatus());
  });
  absl::Time t0 = absl::Now();
  auto wd = c->WorkDir(rt::Background());
  killer.join();
  EXPECT_LT(absl::Now() - t0, absl::Seconds(5));
  ASSERT_FALSE(wd.ok());
  EXPECT_EQ(wd.status().message(), "peer dead (no specific error)");
  EXPECT_TRUE(c->IsBroken());
  release.Fire();
}

// TLS with the agent's own key pinned.
TEST(PinnedTLS, AcceptsTheAgentsKeyWhateverTheCertificate) {
  // Expired and self-signed, but holding the right key.
  auto pem = testing::SelfSigned(false, absl::Now() - absl::Hours(48), absl::Hours(1));
  absl::Mutex mu;
  std::optional<std::pair<std::string, std::string>> creds;
  bool tls = false;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        absl::MutexLock l(&mu);
        creds = r.BasicAuth();
        tls = r.tls;
        w.Write("{\"Version\":25}").IgnoreError();
      },
      testing::ServerTLS(pem));
  KeyPair kp{pem.cert, pem.key};
  auto c = NewClient(srv.addr(), kp);
  EXPECT_TRUE(absl::StartsWith(c->URL(), "https://"));
  auto st = c->GetStatus(rt::Background());
  ASSERT_TRUE(st.ok()) << st.status();
  absl::MutexLock l(&mu);
  EXPECT_TRUE(tls);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->first, "lorrin");
  EXPECT_EQ(creds->second, kp.Password());
}

TEST(PinnedTLS, RefusesAnotherKey) {
  auto served = testing::SelfSigned();
  auto other = testing::SelfSigned();
  auto ec = testing::SelfSigned(/*ec=*/true);
  std::atomic<int> requests{0};
  auto handler = [&](ResponseWriter& w, Request&) {
    requests++;
    w.Write("{\"Version\":25}").IgnoreError();
  };
  TestServer rsa_srv(handler, testing::ServerTLS(served));
  TestServer ec_srv(handler, testing::ServerTLS(ec));

  auto c = NewClient(rsa_srv.addr(), KeyPair{other.cert, other.key});
  auto st = c->GetStatus(rt::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(absl::EndsWith(st.status().message(), ": unexpected TLS certificate")) << st.status();
  auto wd = c->WorkDir(rt::Background());
  EXPECT_TRUE(absl::EndsWith(wd.status().message(), ": unexpected TLS certificate")) << wd.status();

  auto c2 = NewClient(ec_srv.addr(), KeyPair{other.cert, other.key});
  auto st2 = c2->GetStatus(rt::Background());
  EXPECT_TRUE(absl::EndsWith(st2.status().message(), ": peer cert was a ECDSA public key; expected RSA"))
      << st2.status();

  // A pair whose key is not RSA cannot pin anything: every request fails.
  auto c3 = NewClient(ec_srv.addr(), KeyPair{ec.cert, ec.key});
  auto st3 = c3->GetStatus(rt::Background());
  EXPECT_TRUE(absl::EndsWith(st3.status().message(), ": taskling: key pair: private key is not RSA")) << st3.status();
  auto c4 = NewClient(rsa_srv.addr(), KeyPair{"junk", "junk"});
  EXPECT_FALSE(c4->GetStatus(rt::Background()).ok());
  EXPECT_EQ(requests.load(), 0);
}

}  // namespace
}  // namespace taskling
