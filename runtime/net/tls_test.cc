#include "runtime/net/tls.h"

#include <thread>

#include "gtest/gtest.h"
#include "runtime/context.h"
#include "runtime/net/testing_certs.h"
#include "runtime/testing_blocked.h"

namespace rt::tls {
namespace {

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPKI;
    if (!pki_->Init()) return;
    local_ = new Certificate(pki_->Issue("local", {"DNS:localhost", "IP:127.0.0.1"}));
    a_ = new Certificate(pki_->Issue("a", {"DNS:a.example"}));
    b_ = new Certificate(pki_->Issue("b", {"DNS:b.example", "DNS:*.b.example"}));
    acme_ = new Certificate(pki_->Issue("acme", {"DNS:a.example"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    if (!pki_->ok || local_->cert_pem.empty()) GTEST_SKIP() << "openssl tool not available";
  }

  // Runs a server handshake on one end of a pipe and a client on the other.
  struct Result {
    absl::Status client, server;
    std::shared_ptr<TLSConn> c, s;
  };
  Result Handshake(std::shared_ptr<Config> scfg, const Config& ccfg) {
    auto [a, b] = net::PipeConns();
    Result res;
    auto s = Server(b, scfg);
    EXPECT_TRUE(s.ok()) << s.status();
    res.s = *s;
    std::thread t([&] { res.server = res.s->Handshake(Context()); });
    auto c = Client(Context(), a, ccfg);
    res.client = c.status();
    if (c.ok()) res.c = *c;
    t.join();
    return res;
  }
  // A TLS server over one end of a loopback TCP connection (a socket, so
  // that it can park), and the raw other end for the client.
  struct TCPPair {
    net::ConnPtr raw_cli;
    std::shared_ptr<TLSConn> srv;
  };
  TCPPair ServerOverTCP() {
    TCPPair p;
    auto l = net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) {
      ADD_FAILURE() << l.status();
      return p;
    }
    net::ConnPtr raw_srv;
    std::thread acc([&] {
      auto c = (*l)->Accept();
      if (c.ok()) raw_srv = *c;
    });
    auto raw_cli = net::Dial(Context(), "tcp", (*l)->Addr());
    acc.join();
    if (!raw_cli.ok() || raw_srv == nullptr) {
      ADD_FAILURE() << "no loopback connection: " << raw_cli.status();
      return p;
    }
    auto scfg = std::make_shared<Config>();
    scfg->certificates = {*local_};
    auto s = Server(raw_srv, scfg);
    if (!s.ok()) {
      ADD_FAILURE() << s.status();
      return p;
    }
    p.raw_cli = *raw_cli;
    p.srv = *s;
    return p;
  }
  Config ClientFor(const std::string& name) {
    Config c;
    c.root_cas_pem = pki_->ca_pem;
    c.server_name = name;
    return c;
  }

  static testing::TestPKI* pki_;
  static Certificate *local_, *a_, *b_, *acme_;
};
testing::TestPKI* TLSTest::pki_;
Certificate *TLSTest::local_, *TLSTest::a_, *TLSTest::b_, *TLSTest::acme_;

TEST_F(TLSTest, DialOverTCPVerifiesAndCarriesData) {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*local_};
  auto tl = NewListener(*std::move(l), scfg);
  std::thread srv([&] {
    auto c = tl->Accept();
    ASSERT_TRUE(c.ok()) << c.status();
    char buf[64];
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.status();
    (*c)->Write(absl::StrCat("echo:", std::string(buf, *n))).IgnoreError();
    (*c)->Close().IgnoreError();
  });
  Config cfg;
  cfg.root_cas_pem = pki_->ca_pem;
  // server_name defaults to the dialled host: both the IP and the name are in the certificate.
  auto c = Dial(Context(), "tcp", tl->Addr(), cfg);
  ASSERT_TRUE(c.ok()) << c.status();
  ASSERT_TRUE((*c)->Write("ping").ok());
  std::string got;
  char buf[64];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.status();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "echo:ping");
  ASSERT_EQ((*c)->PeerCertificates().size(), 1u);
  srv.join();
  tl->Close().IgnoreError();
}

TEST_F(TLSTest, VerificationFailures) {
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*local_};
  struct Case {
    const char* what;
    Config cfg;
  };
  Config wrong_name = ClientFor("other.example");
  Config system_roots;
  system_roots.server_name = "localhost";
  Config rejected = ClientFor("localhost");
  rejected.verify_peer_certificate = [](const std::vector<std::string>& chain) {
    return chain.empty() ? absl::OkStatus() : absl::PermissionDeniedError("pinned key mismatch");
  };
  for (const auto& c : {Case{"wrong host", wrong_name}, Case{"unknown CA", system_roots},
                        Case{"callback", rejected}}) {
    auto r = Handshake(scfg, c.cfg);
    EXPECT_FALSE(r.client.ok()) << c.what;
    if (std::string(c.what) == "callback") {
      EXPECT_NE(r.client.message().find("pinned key mismatch"), std::string::npos) << r.client;
    }
  }
  // Skipping verification accepts the wrong name; the callback still runs.
  Config skip = wrong_name;
  skip.insecure_skip_verify = true;
  int calls = 0;
  skip.verify_peer_certificate = [&](const std::vector<std::string>& chain) {
    ++calls;
    EXPECT_EQ(chain.size(), 1u);
    return absl::OkStatus();
  };
  auto r = Handshake(scfg, skip);
  EXPECT_TRUE(r.client.ok()) << r.client;
  EXPECT_EQ(calls, 1);
}

TEST_F(TLSTest, SNIChoosesCertificate) {
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*a_, *b_};
  for (const std::string name : {"a.example", "b.example", "x.b.example"}) {
    auto r = Handshake(scfg, ClientFor(name));
    ASSERT_TRUE(r.client.ok()) << name << ": " << r.client;
    EXPECT_EQ(r.s->ServerName(), name);
  }
  // No match: the first certificate is served (and fails verification for that name).
  auto r = Handshake(scfg, ClientFor("c.example"));
  EXPECT_FALSE(r.client.ok());
}

TEST_F(TLSTest, ALPNPicksServerPreference) {
  struct Case {
    std::vector<std::string> server, client;
    std::string want;
  } cases[] = {
      {{"h2x", "http/1.1"}, {"http/1.1", "h2x"}, "h2x"},
      {{"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
      {{"http/1.1"}, {"acme-tls/1"}, ""},
      {{}, {"http/1.1"}, ""},
      {{"http/1.1"}, {}, ""},
  };
  for (const auto& c : cases) {
    auto scfg = std::make_shared<Config>();
    scfg->certificates = {*local_};
    scfg->next_protos = c.server;
    Config ccfg = ClientFor("localhost");
    ccfg.next_protos = c.client;
    auto r = Handshake(scfg, ccfg);
    ASSERT_TRUE(r.client.ok()) << r.client;
    EXPECT_EQ(r.c->NegotiatedProtocol(), c.want);
    EXPECT_EQ(r.s->NegotiatedProtocol(), c.want);
  }
}

TEST_F(TLSTest, GetCertificateSeesHelloAndCanAnswerACME) {
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*a_};
  scfg->next_protos = {"http/1.1", "acme-tls/1"};
  std::vector<ClientHelloInfo> seen;
  scfg->get_certificate = [&](const ClientHelloInfo& h) -> absl::StatusOr<Certificate> {
    seen.push_back(h);
    if (h.server_name == "deny.example") return absl::PermissionDeniedError("not served here");
    for (const auto& p : h.supported_protos) {
      if (p == "acme-tls/1") return *acme_;
    }
    return Certificate{};  // fall back to the configured list
  };
  Config acme = ClientFor("a.example");
  acme.next_protos = {"acme-tls/1"};
  auto r = Handshake(scfg, acme);
  ASSERT_TRUE(r.client.ok()) << r.client;
  EXPECT_EQ(r.c->NegotiatedProtocol(), "acme-tls/1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].server_name, "a.example");
  EXPECT_EQ(seen[0].supported_protos, std::vector<std::string>{"acme-tls/1"});
  auto acme_der = r.c->PeerCertificates();

  auto plain = Handshake(scfg, ClientFor("a.example"));
  ASSERT_TRUE(plain.client.ok()) << plain.client;
  EXPECT_NE(plain.c->PeerCertificates(), acme_der);

  auto denied = Handshake(scfg, ClientFor("deny.example"));
  EXPECT_FALSE(denied.client.ok());
  EXPECT_NE(denied.server.message().find("not served here"), std::string::npos) << denied.server;
}

TEST_F(TLSTest, FullDuplexOverPipeAndCloseUnblocksRead) {
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*local_};
  auto r = Handshake(scfg, ClientFor("localhost"));
  ASSERT_TRUE(r.client.ok()) << r.client;
  ASSERT_TRUE(r.server.ok()) << r.server;
  // Both ends write 8 MB while reading the other's: needs Read and Write to run at once.
  const size_t kSize = 8 << 20;
  auto pump = [&](std::shared_ptr<TLSConn> c, char fill, std::string* got) {
    std::thread w([c, fill, kSize] {
      std::string chunk(100000, fill);
      for (size_t sent = 0; sent < kSize; sent += chunk.size()) {
        ASSERT_TRUE(c->Write(std::string_view(chunk).substr(0, std::min(chunk.size(), kSize - sent))).ok());
      }
    });
    std::vector<char> buf(1 << 16);
    while (got->size() < kSize) {
      auto n = c->Read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.status();
      ASSERT_GT(*n, 0u);
      got->append(buf.data(), *n);
    }
    w.join();
  };
  std::string at_client, at_server;
  std::thread ts([&] { pump(r.s, 's', &at_server); });
  pump(r.c, 'c', &at_client);
  ts.join();
  EXPECT_EQ(at_client, std::string(kSize, 's'));
  EXPECT_EQ(at_server, std::string(kSize, 'c'));

  absl::Status st;
  testutil::BlockProbe reading;
  std::thread reader([&] {
    char c;
    reading.Arrive();
    st = r.c->Read(&c, 1).status();
  });
  ASSERT_TRUE(reading.WaitBlocked());
  r.c->Close().IgnoreError();
  reader.join();
  EXPECT_FALSE(st.ok());
  // The server sees the end of the stream.
  char c;
  auto n = r.s->Read(&c, 1);
  EXPECT_TRUE(!n.ok() || *n == 0);
}

TEST_F(TLSTest, HandshakeContextEndsTheWait) {
  auto [a, b] = net::PipeConns();  // nobody answers on b
  auto [ctx, cancel] = WithTimeout(Context(), absl::Milliseconds(100));
  auto c = Client(ctx, a, ClientFor("localhost"));
  cancel();
  EXPECT_FALSE(c.ok());
}

TEST_F(TLSTest, CertificateHelpers) {
  auto names = CertificateNames(b_->cert_pem);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"b.example", "*.b.example"}));
  auto cn_only = pki_->Issue("cnonly", {});
  if (!cn_only.cert_pem.empty()) {
    EXPECT_EQ(*CertificateNames(cn_only.cert_pem), std::vector<std::string>{"cnonly"});
  }
  auto na = CertificateNotAfter(a_->cert_pem);
  ASSERT_TRUE(na.ok());
  EXPECT_GT(*na, absl::Now() + absl::Hours(47));
  EXPECT_LT(*na, absl::Now() + absl::Hours(49));

  EXPECT_TRUE(LoadX509KeyPair(a_->cert_pem, a_->key_pem).ok());
  auto mismatch = LoadX509KeyPair(a_->cert_pem, b_->key_pem);
  EXPECT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.status().message().find("does not match"), std::string::npos);
  EXPECT_FALSE(LoadX509KeyPair("junk", a_->key_pem).ok());
  EXPECT_FALSE(CertificateNames("junk").ok());

  // A server config with a bad certificate fails up front.
  auto bad = std::make_shared<Config>();
  bad->certificates = {{a_->cert_pem, b_->key_pem}};
  auto [x, y] = net::PipeConns();
  EXPECT_FALSE(Server(y, bad).ok());
}

}  // namespace
}  // namespace rt::tls

namespace rt::tls {
namespace {

// A Conn that can hold back the last byte of each write until Release, so
// that the peer has a record all but its end.
class HoldLastByte : public net::Conn {
 public:
  explicit HoldLastByte(net::ConnPtr in) : in_(std::move(in)) {}
  absl::StatusOr<size_t> Read(char* b, size_t n) override { return in_->Read(b, n); }
  absl::Status Write(std::string_view d) override {
    if (!hold_ || d.empty()) return in_->Write(d);
    held_.push_back(d.back());
    return in_->Write(d.substr(0, d.size() - 1));
  }
  absl::Status Release() {
    hold_ = false;
    std::string h;
    h.swap(held_);
    return in_->Write(h);
  }
  void Hold() { hold_ = true; }
  absl::Status Close() override { return in_->Close(); }
  absl::Status SetReadDeadline(absl::Time t) override { return in_->SetReadDeadline(t); }
  absl::Status SetWriteDeadline(absl::Time t) override { return in_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return in_->LocalAddr(); }
  std::string RemoteAddr() const override { return in_->RemoteAddr(); }

 private:
  net::ConnPtr in_;
  bool hold_ = false;
  std::string held_;
};

// A parked TLS connection runs its handshake on pooled tasks and fires only
// once plain text is there: not for the handshake alone, not for a record
// that has partly arrived, and at once for plain text OpenSSL already holds.
TEST_F(TLSTest, ReadableNoticeWaitsForWholeRecords) {
  TCPPair pair = ServerOverTCP();
  ASSERT_NE(pair.srv, nullptr);
  net::ConnPtr raw_cli = pair.raw_cli;
  std::shared_ptr<TLSConn> srv = pair.srv;

  absl::Mutex mu;
  std::string got;
  Event ran;
  auto read3 = [&] {
    char b[3];
    auto r = srv->Read(b, sizeof b);
    absl::MutexLock lk(&mu);
    got = r.ok() ? std::string(b, *r) : std::string(r.status().message());
    ran.Fire();
  };
  ASSERT_TRUE(srv->NotifyReadable(read3));  // before the handshake
  auto hold = std::make_shared<HoldLastByte>(raw_cli);
  auto cli = Client(Context(), hold, ClientFor("localhost"));
  ASSERT_TRUE(cli.ok()) << cli.status();
  EXPECT_FALSE(ran.WaitFor(absl::Milliseconds(50)));  // handshake done, no plain text
  hold->Hold();
  ASSERT_TRUE((*cli)->Write("hello").ok());
  EXPECT_FALSE(ran.WaitFor(absl::Milliseconds(50)));  // all of the record but its last byte
  ASSERT_TRUE(hold->Release().ok());
  ASSERT_TRUE(ran.WaitFor(absl::Seconds(10)));
  {
    absl::MutexLock lk(&mu);
    EXPECT_EQ(got, "hel");
  }
  EXPECT_TRUE(srv->ServerName() == "localhost");
  Event again;
  ASSERT_TRUE(srv->NotifyReadable([&] {
    char b[8];
    auto r = srv->Read(b, sizeof b);
    absl::MutexLock lk(&mu);
    got = r.ok() ? std::string(b, *r) : "error";
    again.Fire();
  }));
  ASSERT_TRUE(again.WaitFor(absl::Seconds(10)));  // "lo" was held by OpenSSL
  absl::MutexLock lk(&mu);
  EXPECT_EQ(got, "lo");
}

// A connection parked between reads lets its buffers go (OpenSSL's
// record buffers, the memory BIOs) and takes up new ones: a stream of many
// records, each read on the readable notice, both ways, comes through
// whole and in order.
TEST_F(TLSTest, ParkedReadsCarryAStreamWhole) {
  TCPPair pair = ServerOverTCP();
  ASSERT_NE(pair.srv, nullptr);
  net::ConnPtr raw_cli = pair.raw_cli;
  std::shared_ptr<TLSConn> srv = pair.srv;
  std::string sent;
  for (int i = 0; sent.size() < (300 << 10); ++i) sent += std::to_string(i) + ",";

  absl::Mutex mu;
  std::string got;
  Event done;
  std::function<void()> on_readable = [&] {
    char b[5000];  // less than a record: some reads find it buffered, some park
    auto r = srv->Read(b, sizeof b);
    bool more;
    {
      absl::MutexLock lk(&mu);
      if (r.ok()) got.append(b, *r);
      more = r.ok() && *r > 0 && got.size() < sent.size();
    }
    if (!more) {
      done.Fire();
      return;
    }
    // An answer to each, so that the write side too goes idle and wakes.
    srv->Write("k").IgnoreError();
    ASSERT_TRUE(srv->NotifyReadable(on_readable));
  };
  ASSERT_TRUE(srv->NotifyReadable(on_readable));
  auto cli = Client(Context(), raw_cli, ClientFor("localhost"));
  ASSERT_TRUE(cli.ok()) << cli.status();
  for (size_t off = 0; off < sent.size(); off += 40000) {
    ASSERT_TRUE((*cli)->Write(std::string_view(sent).substr(off, 40000)).ok());
  }
  ASSERT_TRUE(done.WaitFor(absl::Seconds(20)));
  absl::MutexLock lk(&mu);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace rt::tls

namespace rt::tls {
namespace {

// One hello as openssl s_client sends it with extra flags, and the server
// side's view of it.
struct SeenHello {
  ClientHelloInfo hello;
  net::ConnPtr raw;
  uint16_t version = 0, suite = 0;
  std::string server_name;
  int hooks = 0;
};

SeenHello HelloFromSClient(std::shared_ptr<Config> scfg, const std::vector<std::string>& flags) {
  SeenHello seen;
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) return seen;
  scfg->get_certificate = [&](const ClientHelloInfo& h) -> absl::StatusOr<Certificate> {
    seen.hello = h;
    ++seen.hooks;
    return Certificate{};
  };
  std::thread t([&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    seen.raw = *c;
    auto s = Server(*c, scfg);
    if (!s.ok() || !(*s)->Handshake(Context()).ok()) return;
    seen.version = (*s)->Version();
    seen.suite = (*s)->CipherSuite();
    seen.server_name = (*s)->ServerName();
    char b[1];
    (*s)->Read(b, 1).IgnoreError();  // until the client closes
  });
  std::string cmd = "openssl s_client -connect " + (*l)->Addr();
  for (const auto& f : flags) cmd += " " + f;
  cmd += " </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  t.join();
  return seen;
}

}  // namespace

// The hello's offers as the client sent them, the raw connection it came on,
// and the version and suite the handshake settled on.
TEST_F(TLSTest, HelloRecordsOffersAndConnectionState) {
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*local_, *a_};
  scfg->next_protos = {"h2", "http/1.1"};
  SeenHello t13 = HelloFromSClient(
      scfg, {"-servername", "a.example", "-groups", "X25519:P-256", "-sigalgs",
             "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-alpn",
             "h2,http/1.1"});
  EXPECT_EQ(t13.hooks, 1);
  EXPECT_EQ(t13.hello.server_name, "a.example");
  EXPECT_EQ(t13.hello.supported_curves, (std::vector<uint16_t>{29, 23}));
  EXPECT_EQ(t13.hello.signature_schemes, (std::vector<uint16_t>{0x0403, 0x0804}));
  ASSERT_FALSE(t13.hello.cipher_suites.empty());
  EXPECT_EQ(t13.hello.cipher_suites[0], 0x1301);
  EXPECT_EQ(t13.hello.supported_versions[0], 0x0304);
  EXPECT_EQ(t13.hello.supported_protos, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(t13.hello.conn, t13.raw);
  EXPECT_EQ(t13.version, 0x0304);
  EXPECT_EQ(t13.suite, 0x1301);

  SeenHello t12 =
      HelloFromSClient(scfg, {"-noservername", "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"});
  EXPECT_EQ(t12.hello.server_name, "");
  EXPECT_EQ(t12.server_name, "");
  // No supported_versions: the legacy version and those below it.
  EXPECT_EQ(t12.hello.supported_versions, (std::vector<uint16_t>{0x0303, 0x0302, 0x0301}));
  EXPECT_EQ(t12.hello.supported_points, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(t12.hello.cipher_suites[0], 0xC02B);
  EXPECT_EQ(t12.version, 0x0303);
  EXPECT_EQ(t12.suite, 0xC02B);
}

}  // namespace rt::tls
