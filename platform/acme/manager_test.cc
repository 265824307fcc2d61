// End-to-end: the manager against a local ACME test authority.
#include "platform/acme/manager.h"

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "platform/acme/cache.h"
#include "platform/acme/testing_pebble.h"
#include "runtime/clock.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/tls.h"
#include "runtime/sync.h"
#include "runtime/testing_tempdir.h"

namespace platform::acme {
namespace {

// Counts the cache's traffic, to tell a cached certificate from a new order.
class CountingCache : public Cache {
 public:
  // The wrapped cache is shared, so one counter can be handed to two managers in turn and keep
  // counting over a restart.
  explicit CountingCache(std::shared_ptr<Cache> inner) : inner_(std::move(inner)) {}
  absl::StatusOr<std::string> Get(const rt::Context& ctx, const std::string& key) override {
    return inner_->Get(ctx, key);
  }
  // The store runs first, so whoever waits on second_cert_put finds the entry already written.
  // Puts of the account key are left out: a first order for one host puts both the key and the
  // certificate, but cert_puts reads 1. A store that fails is counted as well. The event fires at
  // exactly the second certificate; a third does not fire it again.
  absl::Status Put(const rt::Context& ctx, const std::string& key, const std::string& data) override {
    absl::Status s = inner_->Put(ctx, key, data);
    if (key != kAccountKeyName && ++cert_puts == 2) second_cert_put.Fire();
    return s;
  }
  absl::Status Delete(const rt::Context& ctx, const std::string& key) override { return inner_->Delete(ctx, key); }
  std::atomic<int> cert_puts{0};
  rt::Event second_cert_put;

 private:
  std::shared_ptr<Cache> inner_;
};

int PortOf(const std::string& addr) {
  std::string host, port;
  if (!rt::net::SplitHostPort(addr, &host, &port).ok()) return 0;
  return std::stoi(port);
}

// A TLS server and a plain server on loopback, with the authority pointed
// at them for validation.
class ManagerTest : public ::testing::Test {
 protected:
  // The listeners open before the authority starts, because the authority is told its validation
  // ports at start. Port 0 lets the system choose a free one, and the open listener then holds it
  // until Serve takes it over.
  void SetUp() override {
    if (auto s = testing::PebbleAvailable(); !s.ok()) GTEST_SKIP() << "needs the ACME test authority: " << s;
    dir_ = tmp_.path();
    auto tl = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(tl.ok()) << tl.status();
    auto hl = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(hl.ok()) << hl.status();
    tls_port_ = PortOf((*tl)->Addr());
    http_port_ = PortOf((*hl)->Addr());
    tls_listener_ = std::move(*tl);
    http_listener_ = std::move(*hl);
  }

  // With tls_alpn_reachable false, tls-alpn-01 validation is aimed at another free port instead of
  // the test's TLS listener, so it fails, while http-01 still reaches http_port_. Options needs
  // ca_ and Fetch needs root_, so a test calls this before them.
  void StartAuthority(bool tls_alpn_reachable = true) {
    int tls_port = tls_alpn_reachable ? tls_port_ : rt::testutil::FreeLoopbackPort();
    auto ca = testing::Pebble::Start({.http_port = http_port_, .tls_port = tls_port}, dir_);
    ASSERT_TRUE(ca.ok()) << ca.status();
    ca_ = std::move(*ca);
    auto root = ca_->IssuerRootPEM();
    ASSERT_TRUE(root.ok()) << root.status();
    root_ = *root;
  }

  ManagerOptions Options(std::shared_ptr<Cache> cache) {
    ManagerOptions o;
    o.cache = std::move(cache);
    o.accept_tos = true;
    o.host_policy = HostWhitelist({"a.test.example", "b.test.example"});
    o.client.directory_url = ca_->DirectoryURL();
    o.client.root_cas_pem = ca_->ServerCertPEM();
    // Short polling keeps an order quick against the local authority, and the 60 second limit
    // below ends one that hangs.
    o.client.poll_interval = absl::Milliseconds(50);
    o.obtain_timeout = absl::Seconds(60);
    return o;
  }

  // Serves "hello" over TLS with the manager's certificates, and the
  // manager's http-01 answers on the plain listener.
  void Serve(Manager& m, bool with_http01) {
    rt::http::ServerOptions so;
    // The default protocols include "acme-tls/1", so the authority's tls-alpn-01 connection
    // arrives at this same listener and is answered in the handshake.
    so.tls = m.TLSConfig();
    tls_server_ = std::make_unique<rt::http::Server>(
        [](rt::http::ResponseWriter& w, rt::http::Request& r) { w.Write("hello " + r.tls_server_name).IgnoreError(); },
        so);
    // Without http-01, a challenge request gets this 418 like any other request, so that kind of
    // validation cannot succeed.
    rt::http::Handler plain = [](rt::http::ResponseWriter& w, rt::http::Request&) {
      rt::http::Error(w, "plain", 418);
    };
    if (with_http01) plain = m.HTTPHandler(plain);
    http_server_ = std::make_unique<rt::http::Server>(plain);
    // The threads use plain pointers to the servers, which stay valid because StopServing joins
    // the threads before it resets the owners. The listeners move into the threads, so serving
    // again needs Relisten first.
    auto* ts = tls_server_.get();
    auto* hs = http_server_.get();
    tls_thread_ = std::thread([ts, l = std::move(tls_listener_)]() mutable { ts->Serve(std::move(l)).IgnoreError(); });
    http_thread_ = std::thread([hs, l = std::move(http_listener_)]() mutable { hs->Serve(std::move(l)).IgnoreError(); });
  }

  // Closing makes the Serve calls return, which lets the joins finish; only then are the servers
  // destroyed. A second call finds null pointers and no joinable threads and does nothing, so
  // TearDown can call it after a test already has.
  void StopServing() {
    if (tls_server_) tls_server_->Close();
    if (http_server_) http_server_->Close();
    if (tls_thread_.joinable()) tls_thread_.join();
    if (http_thread_.joinable()) http_thread_.join();
    tls_server_.reset();
    http_server_.reset();
  }

  void TearDown() override {
    StopServing();
    ca_.reset();
  }

  // Listens again on the same ports, after StopServing.
  void Relisten() {
    // The ports must be the old ones: the running authority still validates against them, and
    // Fetch and ServedLeaf dial tls_port_.
    auto tl = rt::net::Listen("tcp", "127.0.0.1:" + std::to_string(tls_port_));
    ASSERT_TRUE(tl.ok()) << tl.status();
    tls_listener_ = std::move(*tl);
    auto hl = rt::net::Listen("tcp", "127.0.0.1:" + std::to_string(http_port_));
    ASSERT_TRUE(hl.ok()) << hl.status();
    http_listener_ = std::move(*hl);
  }

  // GET https://<host>/ through the TLS listener, trusting the authority's root.
  absl::StatusOr<std::string> Fetch(const std::string& host) {
    rt::http::ClientOptions co;
    co.tls.root_cas_pem = root_;
    // The first request for a name blocks in its handshake while the certificate is ordered, so
    // the client has to wait as long as an order may take.
    co.timeout = absl::Seconds(60);
    int port = tls_port_;
    co.dial = [port](const rt::Context& ctx, const std::string&, const std::string&) {
      return rt::net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
    };
    rt::http::Client c(co);
    auto r = c.Get(rt::Background(), "https://" + host + "/");
    if (!r.ok()) return r.status();
    return (*r)->ReadBody();
  }

  // Does only the handshake and returns the first certificate of the chain, the server's own.
  // Comparing two results tells whether the same certificate was served. Like Fetch, it can set
  // off an order when the name has no certificate yet.
  absl::StatusOr<std::string> ServedLeaf(const std::string& host) {
    rt::tls::Config cfg;
    cfg.root_cas_pem = root_;
    cfg.server_name = host;
    auto c = rt::tls::Dial(rt::Background(), "tcp", "127.0.0.1:" + std::to_string(tls_port_), cfg);
    if (!c.ok()) return c.status();
    auto chain = (*c)->PeerCertificates();
    (*c)->Close().IgnoreError();
    if (chain.empty()) return absl::InternalError("no peer certificate");
    return chain[0];
  }

  rt::testutil::TempDir tmp_{"acme-test-"};
  std::string dir_;
  // Kept apart from the listeners, which are moved away when serving starts.
  int tls_port_ = 0, http_port_ = 0;
  std::unique_ptr<rt::net::Listener> tls_listener_, http_listener_;
  std::unique_ptr<testing::Pebble> ca_;
  std::string root_;
  std::unique_ptr<rt::http::Server> tls_server_, http_server_;
  std::thread tls_thread_, http_thread_;
};

// Tells apart the three sources of a certificate by counting. Two names cost two stores and two
// orders; lookups from memory, and a second manager on the same cache, must leave both counts at
// 2.
TEST_F(ManagerTest, ObtainsWithTLSALPNServesFromMemoryThenFromCacheAfterRestart) {
  StartAuthority();
  auto cache = std::make_shared<CountingCache>(std::make_shared<DirCache>(dir_ + "/certs"));
  std::string first_leaf;
  {
    Manager m(Options(cache));
    Serve(m, /*with_http01=*/false);
    auto body = Fetch("a.test.example");
    ASSERT_TRUE(body.ok()) << body.status();
    EXPECT_EQ(*body, "hello a.test.example");
    EXPECT_EQ(cache->cert_puts.load(), 1);
    // Names are folded: the same certificate for another spelling.
    auto leaf = ServedLeaf("A.Test.Example");
    ASSERT_TRUE(leaf.ok()) << leaf.status();
    first_leaf = *leaf;
    EXPECT_EQ(cache->cert_puts.load(), 1);
    // Each name has its own certificate, chosen by the name the client sends.
    body = Fetch("b.test.example");
    ASSERT_TRUE(body.ok()) << body.status();
    EXPECT_EQ(*body, "hello b.test.example");
    auto b_leaf = ServedLeaf("b.test.example");
    ASSERT_TRUE(b_leaf.ok());
    EXPECT_TRUE(*b_leaf != first_leaf);
    // The first name is asked for again after the second was obtained, to show that the new
    // certificate did not displace it.
    EXPECT_EQ(ServedLeaf("a.test.example").value(), first_leaf);
    EXPECT_EQ(cache->cert_puts.load(), 2);
    // The servers take certificates from m, so they stop before it leaves scope. This also frees
    // the ports for Relisten.
    StopServing();
  }
  // Stored with the key; the account key too.
  DirCache raw(dir_ + "/certs");
  // Read through a separate DirCache, so the entry must come from the directory and not from the
  // first manager's memory.
  auto entry = raw.Get(rt::Background(), "a.test.example");
  ASSERT_TRUE(entry.ok()) << entry.status();
  EXPECT_TRUE(absl::StrContains(*entry, "PRIVATE KEY"));
  EXPECT_TRUE(absl::StrContains(*entry, "BEGIN CERTIFICATE"));
  EXPECT_TRUE(raw.Get(rt::Background(), kAccountKeyName).ok());

  // A new manager on the same cache serves the stored certificate.
  Relisten();
  Manager m2(Options(cache));
  Serve(m2, false);
  auto leaf = ServedLeaf("a.test.example");
  ASSERT_TRUE(leaf.ok()) << leaf.status();
  EXPECT_EQ(*leaf, first_leaf);
  EXPECT_EQ(cache->cert_puts.load(), 2);
  // One order for each of the two names from the first manager, and none from the second.
  EXPECT_EQ(ca_->OrdersPlaced(), 2);
}

// The authority's TLS port leads nowhere, so only http-01 can succeed. A single Fetch covers both
// attempts, because the handshake stays blocked until the manager has moved on to the second
// challenge type.
TEST_F(ManagerTest, FallsBackToHTTP01WhenTLSALPNFails) {
  StartAuthority(/*tls_alpn_reachable=*/false);
  Manager m(Options(std::make_shared<DirCache>(dir_ + "/certs")));
  Serve(m, /*with_http01=*/true);
  auto body = Fetch("b.test.example");
  ASSERT_TRUE(body.ok()) << body.status();
  EXPECT_EQ(body.value(), "hello b.test.example");
}

// HTTPHandler is not called here, so the manager has no other challenge to turn to. The second
// request calls GetCertificate directly, since a failed handshake would not show the manager's own
// error text.
TEST_F(ManagerTest, WithoutHTTP01AFailedTLSALPNFailsTheHandshake) {
  StartAuthority(/*tls_alpn_reachable=*/false);
  Manager m(Options(std::make_shared<DirCache>(dir_ + "/certs")));
  Serve(m, /*with_http01=*/false);
  EXPECT_FALSE(Fetch("a.test.example").ok());
  // The failure is repeated for a while rather than ordered again.
  rt::tls::ClientHelloInfo hello;
  hello.server_name = "a.test.example";
  int orders = ca_->OrdersPlaced();
  // Pins the count to a real number: OrdersPlaced returns -1 for an unreadable log, and two such
  // answers would satisfy the equality check at the end.
  EXPECT_EQ(orders, 1);
  auto again = m.GetCertificate(hello);
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(absl::StrContains(again.status().message(), "tls-alpn-01")) << again.status();
  EXPECT_EQ(ca_->OrdersPlaced(), orders);
}

TEST_F(ManagerTest, RefusedAndMalformedNamesOrderNothing) {
  StartAuthority();
  auto cache = std::make_shared<CountingCache>(std::make_shared<DirCache>(dir_ + "/certs"));
  Manager m(Options(cache));
  Serve(m, false);
  // An unlisted sibling, the parent domain, and a name that merely begins with a listed one: the
  // policy matches whole names, not prefixes or suffixes.
  for (const char* host : {"c.test.example", "test.example", "a.test.example.evil.example"}) {
    EXPECT_FALSE(Fetch(host).ok()) << host;
  }
  rt::tls::ClientHelloInfo hello;
  // An empty name, a label with an underscore, and an empty label between two dots. They go
  // straight to GetCertificate, so no TLS client can reject them first.
  for (const char* name : {"", "bad_name.test.example", "a..test.example"}) {
    hello.server_name = name;
    EXPECT_FALSE(m.GetCertificate(hello).ok()) << name;
  }
  // A challenge hello for a name with no challenge in flight gets nothing.
  hello.server_name = "a.test.example";
  // Offering only "acme-tls/1" marks a challenge hello. The name is on the whitelist, so the error
  // has to come from the absent challenge and not from the policy.
  hello.supported_protos = {kALPNProto};
  EXPECT_FALSE(m.GetCertificate(hello).ok());
  EXPECT_EQ(cache->cert_puts.load(), 0);
  EXPECT_EQ(ca_->OrdersPlaced(), 0);
  // No account was even needed.
  DirCache raw(dir_ + "/certs");
  // cert_puts ignores the account key, so its absence is checked in the directory itself.
  EXPECT_TRUE(IsCacheMiss(raw.Get(rt::Background(), kAccountKeyName).status()));
}

// A first manager on the real clock obtains a certificate and shows when it expires. A second one
// on a fake clock then loads it from the cache, with its renewal window placed just ahead, so the
// test need not wait for weeks.
TEST_F(ManagerTest, RenewsBeforeExpiry) {
  StartAuthority();
  auto cache = std::make_shared<CountingCache>(std::make_shared<DirCache>(dir_ + "/certs"));
  std::string first_leaf;
  absl::Time not_after;
  {
    Manager m(Options(cache));
    // The servers must run although the test calls GetCertificate itself, because the authority
    // connects to the TLS listener to validate the name.
    Serve(m, false);
    rt::tls::ClientHelloInfo hello;
    hello.server_name = "a.test.example";
    auto cert = m.GetCertificate(hello);
    ASSERT_TRUE(cert.ok()) << cert.status();
    auto na = rt::tls::CertificateNotAfter(cert->cert_pem);
    ASSERT_TRUE(na.ok());
    not_after = *na;
    first_leaf = cert->cert_pem;
    StopServing();
  }
  Relisten();
  // A manager whose renewal window opens in two seconds of its clock.
  auto clock = std::make_unique<rt::FakeClock>(absl::Now());  // outlives the manager
  auto opts = Options(cache);
  opts.clock = clock.get();
  // Renewal falls due at not_after - renew_before, which this makes the clock's present time plus
  // 2 seconds. For a certificate with 90 days left, renew_before is 90 days less 2 seconds.
  opts.renew_before = (not_after - clock->Now()) - absl::Seconds(2);
  Manager m(opts);
  Serve(m, false);
  rt::tls::ClientHelloInfo hello;
  hello.server_name = "a.test.example";
  auto cert = m.GetCertificate(hello);
  ASSERT_TRUE(cert.ok()) << cert.status();
  EXPECT_EQ(cert->cert_pem, first_leaf);  // from the cache
  ASSERT_TRUE(clock->WaitForPendingWithin(1, absl::Seconds(2)));  // the renewal is armed
  // Stops 100 ms short of the window, where the count must still be the 1 left by the first
  // manager. The next step brings the total to exactly 2000 ms and opens it.
  clock->Advance(absl::Milliseconds(1900));
  EXPECT_EQ(cache->cert_puts.load(), 1) << "renewed before the window opened";
  clock->Advance(absl::Milliseconds(100));
  // The renewal itself is a real exchange with the authority in the background, so this waits in
  // real time, not on the fake clock. The second certificate store marks its end.
  ASSERT_TRUE(cache->second_cert_put.WaitFor(absl::Seconds(60)));
  ASSERT_EQ(cache->cert_puts.load(), 2);
  auto renewed = m.GetCertificate(hello);
  ASSERT_TRUE(renewed.ok());
  EXPECT_TRUE(renewed->cert_pem != first_leaf) << "still the old certificate";
}

}  // namespace
}  // namespace platform::acme
