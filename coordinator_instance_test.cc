#include "coordinator_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "runtime/io.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/tls.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace zuinfra {
namespace {

TEST(CoordinatorInstance, TLSHostPort) {
  settings::ScopedOverride hosts(
      {{"coordinator_instance.prod_host", "farmer.zu.example"}, {"coordinator_instance.staging_addr", "192.0.2.10"}});
  struct Case {
    std::string name, want;
  } cases[] = {
      {"prod", "farmer.zu.example:443"},
      {"staging", "192.0.2.10:443"},
      {"localhost", "localhost:443"},
      {"localhost:8119", "localhost:8119"},
      {"farmer.zu.example", "farmer.zu.example:443"},
      {"farmer.zu.example:8443", "farmer.zu.example:8443"},
      {"farmer.zu.example:", "farmer.zu.example:"},  // empty port
      {"10.0.0.1", "10.0.0.1:443"},
      {"::1", "[::1]:443"},
      {"2001:db8::1", "[2001:db8::1]:443"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"[::1]:", "[::1]:"},
      {"a[b:1", "[a[b:1]:443"},  // brackets where none may be: not an address with a port
  };
  for (const auto& c : cases) {
    auto got = CoordinatorInstance(c.name).TLSHostPort();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A production coordinator on another port (the farm on one machine).
  {
    settings::ScopedOverride port("coordinator_instance.prod_host", "localhost:8154");
    EXPECT_EQ(CoordinatorInstance("prod").TLSHostPort().value_or(""), "localhost:8154");
    EXPECT_EQ(ProdCoordinatorHost(), "localhost:8154");
  }
  auto empty = CoordinatorInstance("").TLSHostPort();
  EXPECT_EQ(empty.status().message(), "build: coordinator instance is empty");
}

TEST(CoordinatorInstance, CACertAndDialers) {
  const std::string staging = CoordinatorInstance("staging").CACert();
  const std::string dev = CoordinatorInstance("localhost").CACert();
  EXPECT_TRUE(absl::StartsWith(staging, "-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(absl::StartsWith(dev, "-----BEGIN CERTIFICATE-----"));
  EXPECT_NE(staging, dev);
  EXPECT_EQ(dev, DevCertPEM());
  // The built-in certificates are valid for "zu"; the key pair matches.
  for (const auto& pem : {staging, dev}) {
    auto names = rt::tls::CertificateNames(pem);
    ASSERT_TRUE(names.ok()) << names.status();
    EXPECT_NE(std::find(names->begin(), names->end(), "zu"), names->end());
  }
  EXPECT_TRUE(rt::tls::LoadX509KeyPair(DevCertPEM(), DevKeyPEM()).ok());

  struct Case {
    std::string name;
    bool dialer;     // a dial function at all
    std::string ca;  // what it trusts
  } cases[] = {
      {"prod", false, ""},
      {"staging", true, staging},
      {"localhost", true, dev},
      {"localhost:8119", true, dev},
      // Only "localhost" itself, with or without a port, is a development
      // coordinator: the development key is public.
      {"localhost.attacker.example", true, ""},
      {"localhostfoo:1", true, ""},
      {"farmer.zu.example", true, ""},
  };
  for (const auto& c : cases) {
    CoordinatorInstance inst(c.name);
    EXPECT_EQ(inst.TLSDialer() != nullptr, c.dialer) << c.name;
    if (c.name != "prod") { EXPECT_EQ(inst.CACert(), c.ca) << c.name; }
  }
}

TEST(CoordinatorInstance, DialerRefusals) {
  // An instance without a built-in certificate fails every dial at once;
  // nothing is dialled (the address would not even resolve).
  auto dial = CoordinatorInstance("farmer.zu.example").TLSDialer();
  for (int i = 0; i < 2; i++) {
    auto c = dial(rt::Background(), "tcp", "unresolvable.invalid:443");
    EXPECT_EQ(c.status().message(), "Failed to load client's TLS cert for instance \"farmer.zu.example\"");
  }
  auto dev = CoordinatorInstance("localhost:8119").TLSDialer();
  for (std::string net : {"tcp4", "tcp6", "udp"}) {
    auto c = dev(rt::Background(), net, "127.0.0.1:1");
    EXPECT_EQ(c.status().message(), "unsupported network \"" + net + "\"");
  }
}

// A TLS server on loopback that records the server name each client asked
// for and answers "ok".
class TLSServer {
 public:
  explicit TLSServer(rt::tls::Certificate cert) {
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(std::move(cert));
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.status();
    addr_ = (*l)->Addr();
    l_ = rt::tls::NewListener(*std::move(l), cfg);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        auto* tc = dynamic_cast<rt::tls::TLSConn*>(c->get());
        if (tc != nullptr && tc->Handshake(rt::Background()).ok()) {
          absl::MutexLock l(&mu_);
          sni_ = tc->ServerName();
          (void)tc->Write("ok");
        }
        (void)(*c)->Close();
      }
    });
  }
  ~TLSServer() {
    (void)l_->Close();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  std::string sni() const {
    absl::MutexLock l(&mu_);
    return sni_;
  }

 private:
  std::string addr_;
  std::unique_ptr<rt::net::Listener> l_;
  std::thread thread_;
  mutable absl::Mutex mu_;
  std::string sni_ ABSL_GUARDED_BY(mu_);
};

// Dials with f and reads the server's "ok".
absl::Status DialAndRead(const rt::net::DialFunc& f, const std::string& addr) {
  auto c = f(rt::Background(), "tcp", addr);
  if (!c.ok()) return c.status();
  char buf[2];
  absl::Status s = rt::ReadFull(**c, buf, 2);
  (void)(*c)->Close();
  if (s.ok() && std::string(buf, 2) != "ok") return absl::InternalError("unexpected answer");
  return s;
}

TEST(CoordinatorInstance, DialsDevelopmentCoordinator) {
  // A development coordinator serves the built-in key pair; the address is
  // an IP, but the name checked and sent is "zu".
  auto pair = rt::tls::LoadX509KeyPair(DevCertPEM(), DevKeyPEM());
  ASSERT_TRUE(pair.ok()) << pair.status();
  TLSServer srv(*pair);
  ASSERT_TRUE(DialAndRead(CoordinatorInstance("localhost:8119").TLSDialer(), srv.addr()).ok());
  EXPECT_EQ(srv.sni(), "zu");

  // Neither a name without a built-in certificate nor the empty name
  // trusts it.
  auto other = DialAndRead(CoordinatorInstance("localhost.attacker.example").TLSDialer(), srv.addr());
  EXPECT_TRUE(absl::StartsWith(other.message(), "Failed to load client's TLS cert")) << other;
  auto empty = DialAndRead(CoordinatorInstance("").TLSDialer(), srv.addr());
  EXPECT_TRUE(absl::StartsWith(empty.message(), "failed to handshake with coordinator: ")) << empty;
  // Staging trusts its own authority only.
  auto staging = DialAndRead(CoordinatorInstance("staging").TLSDialer(), srv.addr());
  EXPECT_TRUE(absl::StartsWith(staging.message(), "failed to handshake with coordinator: ")) << staging;
}

// Runs openssl with args in dir.
bool OpenSSL(const std::string& dir, const std::vector<std::string>& args) {
  std::string cmd = "cd '" + dir + "' && openssl";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  bool ok = std::system(cmd.c_str()) == 0;
  EXPECT_TRUE(ok) << cmd;
  return ok;
}

TEST(CoordinatorInstance, DialsStagingCoordinator) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
  rt::testutil::TempDir tmp("coordinst");
  const std::string& dir = tmp.path();
  // A staging authority and two leaves it signs: one for "zu", one for
  // another name.
  ASSERT_TRUE(OpenSSL(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                            "-days", "2", "-subj", "/CN=zu test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                            "-addext", "keyUsage=critical,keyCertSign"}));
  for (std::string name : {"zu", "other.zu.example"}) {
    ASSERT_TRUE(OpenSSL(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                              name + ".csr", "-subj", "/CN=" + name}));
    ASSERT_TRUE(rt::WriteFile(dir + "/" + name + ".ext", "subjectAltName=DNS:" + name + "\n").ok());
    ASSERT_TRUE(OpenSSL(dir, {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                              "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"}));
  }
  auto read = [&](const std::string& f) { return rt::ReadFile(dir + "/" + f).value_or(""); };
  settings::ScopedOverride ca("coordinator_instance.staging_ca_cert", read("ca.pem"));

  auto good = rt::tls::LoadX509KeyPair(read("zu.pem"), read("zu.key"));
  ASSERT_TRUE(good.ok()) << good.status();
  {
    TLSServer srv(*good);
    EXPECT_TRUE(DialAndRead(CoordinatorInstance("staging").TLSDialer(), srv.addr()).ok());
    EXPECT_EQ(srv.sni(), "zu");
    // The development name does not trust the staging authority.
    auto dev = DialAndRead(CoordinatorInstance("localhost").TLSDialer(), srv.addr());
    EXPECT_TRUE(absl::StartsWith(dev.message(), "failed to handshake with coordinator: ")) << dev;
  }
  auto wrong_name = rt::tls::LoadX509KeyPair(read("other.zu.example.pem"), read("other.zu.example.key"));
  ASSERT_TRUE(wrong_name.ok()) << wrong_name.status();
  {
    TLSServer srv(*wrong_name);
    auto s = DialAndRead(CoordinatorInstance("staging").TLSDialer(), srv.addr());
    EXPECT_TRUE(absl::StartsWith(s.message(), "failed to handshake with coordinator: ")) << s;
  }
  // A refused connection comes back unchanged, without the handshake text.
  std::string closed = rt::testutil::FreeLoopbackAddr();  // nobody listens there
  auto refused = DialAndRead(CoordinatorInstance("staging").TLSDialer(), closed);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(absl::StartsWith(refused.message(), "failed to handshake")) << refused;
}

}  // namespace
}  // namespace zuinfra
