// End-to-end: ListenAndServe with a cache bucket against a local ACME test
// authority, checked with curl.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "internal/https/https.h"
#include "platform/acme/testing_pebble.h"
#include "platform/objstore/objstore.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace https {
namespace {

using rt::testutil::FreeLoopbackPort;
using platform::acme::testing::Pebble;

std::string Loop(int port) { return absl::StrCat("127.0.0.1:", port); }

// Runs the server on its own thread. result_ needs no lock because it is read only after the join.
// Stop may be called again, as the destructor does after a test's own call: the thread is no
// longer joinable and the same result comes back.
class Serving {
 public:
  explicit Serving(Options opt) : opt_(std::move(opt)) {
    auto [c, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, c = c] {
      // Answering with the request's Host lets the test see which name and port reached the
      // handler.
      result_ = internal::ListenAndServe(
          c, [](rt::http::ResponseWriter& w, rt::http::Request& r) { w.Write("hello " + r.host).IgnoreError(); },
          &opt_);
    });
  }
  absl::Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  ~Serving() { Stop().IgnoreError(); }

 private:
  // The thread is given a pointer to this copy, so it has to last until the join.
  Options opt_;
  rt::CancelFunc cancel_;
  std::thread thread_;
  absl::Status result_;
};

// The server runs on a thread of the test and says nothing when it listens.
// The limit outlasts a loaded host's stalls; the wait ends once it listens.
bool WaitListening(const std::string& addr) { return rt::testutil::WaitUntilAccepting(addr, absl::Seconds(60)); }

class ListenAndServeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto s = platform::acme::testing::PebbleAvailable(); !s.ok()) GTEST_SKIP() << "needs the ACME test authority: " << s;
    if (!rt::LookPath("curl").ok()) GTEST_SKIP() << "curl is not installed";
    dir_ = tmp_.path();
    // The ports are chosen before anything listens, because the test authority, the settings and
    // the server's options must all agree on them.
    plain_port_ = FreeLoopbackPort();
    tls_port_ = FreeLoopbackPort();
    auto ca = Pebble::Start({.http_port = plain_port_, .tls_port = tls_port_}, dir_);
    ASSERT_TRUE(ca.ok()) << ca.status();
    ca_ = std::move(*ca);
    auto root = ca_->IssuerRootPEM();
    ASSERT_TRUE(root.ok()) << root.status();
    // This root is what curl trusts for the certificates issued to the server; wfe-cert.pem below
    // is set as the roots file for talking to the authority itself. The temporary stream closes at
    // the end of the statement, so the file is complete before curl reads it.
    std::ofstream(dir_ + "/root.pem") << *root;
    // Comes after the authority has started, since the directory URL is known only then.
    settings_.emplace(settings::ScopedOverride::Values{{"https.tls_addr", Loop(tls_port_)},
                                                       {"https.hosts", "a.zu.example"},
                                                       {"objstore.dir", dir_ + "/objstore"},
                                                       {"acme.directory_url", ca_->DirectoryURL()},
                                                       {"acme.ca_roots_file", dir_ + "/wfe-cert.pem"}});
  }
  void TearDown() override {
    // Servers are locals of the test body, so they have stopped by the time the settings are
    // restored and the authority goes away.
    settings_.reset();
    ca_.reset();
  }

  // Runs curl; returns its exit status and stdout.
  std::pair<bool, std::string> Curl(std::vector<std::string> args) {
    // The only root curl accepts is the test authority's, so a successful run also proves that the
    // certificate chain and host name are right.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "--cacert", dir_ + "/root.pem"};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::Command c(argv);
    std::string out;
    bool ok = c.Output(&out).ok();
    return {ok, out};
  }
  std::pair<bool, std::string> CurlHTTPS(const std::string& host) {
    // --resolve sends the name to the loopback address without DNS, while the handshake and the
    // Host header still carry the real name.
    return Curl({"--resolve", absl::StrCat(host, ":", tls_port_, ":127.0.0.1"),
                 absl::StrCat("https://", host, ":", tls_port_, "/")});
  }

  // Returns the server's certificate as bytes for comparison, or "" on failure. Verification is
  // off because only the identity of the certificate matters here; server_name still tells the
  // server which one to present.
  std::string Leaf(const std::string& host) {
    rt::tls::Config cfg;
    cfg.insecure_skip_verify = true;
    cfg.server_name = host;
    auto c = rt::tls::Dial(rt::Background(), "tcp", Loop(tls_port_), cfg);
    if (!c.ok() || (*c)->PeerCertificates().empty()) return "";
    // A TLS peer sends its own certificate first, ahead of the issuers.
    std::string leaf = (*c)->PeerCertificates()[0];
    (*c)->Close().IgnoreError();
    return leaf;
  }

  rt::testutil::TempDir tmp_{"https-e2e-"};
  std::string dir_;
  int plain_port_ = 0, tls_port_ = 0;
  std::unique_ptr<Pebble> ca_;
  std::optional<settings::ScopedOverride> settings_;
};

TEST_F(ListenAndServeE2ETest, ObtainsServesRedirectsAndServesFromTheBucketAfterRestart) {
  Options opt{Loop(plain_port_), "zu-autocert"};
  // Kept outside the block so that they can be compared with what the second server presents.
  std::string leaf;
  int64_t generation = 0;
  {
    Serving s(opt);
    ASSERT_TRUE(WaitListening(Loop(tls_port_)));
    auto [ok, body] = CurlHTTPS("a.zu.example");
    ASSERT_TRUE(ok) << body;
    // curl adds the port to the Host header because it is not 443.
    EXPECT_EQ(body, absl::StrCat("hello a.zu.example:", tls_port_));

    // The Host header names no port, so the one in the expected URL must come from the HTTPS
    // setting; path and query are carried over. curl does not follow the redirect and prints just
    // the status and the target.
    auto [rok, redirect] =
        Curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-H", "Host: a.zu.example",
              absl::StrCat("http://127.0.0.1:", plain_port_, "/x/y?z=1")});
    ASSERT_TRUE(rok);
    EXPECT_EQ(redirect, absl::StrCat("302 https://a.zu.example:", tls_port_, "/x/y?z=1"));

    // Outside the suffix, or under it but not a configured host: no handshake.
    EXPECT_FALSE(CurlHTTPS("evil.example").first);
    EXPECT_FALSE(CurlHTTPS("b.zu.example").first);

    leaf = Leaf("a.zu.example");
    ASSERT_FALSE(leaf.empty());
    // Stopping here frees both ports for the second server. The prefix shows that the redirect
    // side's result came first.
    absl::Status st = s.Stop();
    EXPECT_TRUE(absl::StartsWith(st.message(), "https: serving HTTP redirect: ")) << st;
  }
  // The bucket holds the certificate and the account key under their names.
  auto store = platform::objstore::OpenLocal(dir_ + "/objstore");
  ASSERT_TRUE(store.ok());
  auto list = (*store)->List(rt::Background(), "zu-autocert");
  ASSERT_TRUE(list.ok()) << list.status();
  std::vector<std::string> names;
  for (const auto& a : *list) {
    names.push_back(a.name);
    if (a.name == "a.zu.example") generation = a.generation;
    // The account key is among these objects, so none may be publicly readable.
    EXPECT_FALSE(a.public_read) << a.name;
  }
  // The comparison depends on order: "a.zu.example" precedes "acme_account+key" because "." sorts
  // before "c".
  EXPECT_EQ(names, (std::vector<std::string>{"a.zu.example", "acme_account+key"}));

  // After a restart: the same certificate, and no new one stored.
  Serving again(opt);
  ASSERT_TRUE(WaitListening(Loop(tls_port_)));
  auto [ok, body] = CurlHTTPS("a.zu.example");
  ASSERT_TRUE(ok) << body;
  EXPECT_EQ(Leaf("a.zu.example"), leaf);
  auto attrs = (*store)->Attrs(rt::Background(), "zu-autocert", "a.zu.example");
  ASSERT_TRUE(attrs.ok());
  // An equal generation shows that the stored object was not written again.
  EXPECT_EQ(attrs->generation, generation);
  // One order for the whole test: neither the two refused names nor the restart led to another.
  EXPECT_EQ(ca_->OrdersPlaced(), 1);
}

}  // namespace
}  // namespace https
