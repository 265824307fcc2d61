// Test-only: the fixture's bootstrap toolchain archive published under
// every object name the host types' bootstrap URLs give, on the object
// store's public host over TLS, with the authority that signs it trusted by
// agents started afterwards (SSL_CERT_FILE).
//
// The host table's URLs name the object store's host when the table is
// built, so the host is set up before anything reads the table: once, as a
// global test environment.
//
//   static auto* const kHost = ::testing::AddGlobalTestEnvironment(new toolchainfixture::BootstrapHost);
//   if (!toolchainfixture::BootstrapHost::ready()) GTEST_SKIP();
//   toolchainfixture::BootstrapHost::addr();   // for a child's buildenv.objstore_public_host
#ifndef ZU_TESTDATA_TOOLCHAIN_TESTING_BOOTSTRAP_H_
#define ZU_TESTDATA_TOOLCHAIN_TESTING_BOOTSTRAP_H_

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "buildenv/buildenv.h"
#include "dashboard/hosts.h"
#include "gtest/gtest.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "runtime/net/testing_certs.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/testing_server.h"
#include "testdata/toolchain/fixture.h"

namespace toolchainfixture {

class BootstrapHost : public ::testing::Environment {
 public:
  void SetUp() override {
    pki_ = std::make_unique<rt::tls::testing::TestPKI>();
    if (!pki_->Init()) return;
    self_ = this;
    setenv("SSL_CERT_FILE", (pki_->dir + "/ca.pem").c_str(), 1);
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(pki_->Issue("store", {"DNS:localhost", "IP:127.0.0.1"}));
    auto st = platform::objstore::OpenLocal(tmp_.path() + "/store");
    if (!st.ok()) return;
    srv_ = std::make_unique<taskling::testing::TestServer>(platform::objstore::PublicHandler(*st), cfg);
    host_.emplace("buildenv.objstore_public_host", srv_->addr());
    addr_ = srv_->addr();
    auto tgz = BootstrapArchive();
    if (!tgz.ok()) return;
    std::set<std::string> names;
    for (const auto& [type, hc] : dashboard::Hosts()) {
      const std::string& t = hc->zuBootstrapURLTmpl;
      if (!t.empty()) names.insert(t.substr(t.rfind('/') + 1));
    }
    for (const auto& n : names) {
      platform::objstore::WriterOptions o;
      o.public_read = true;
      auto w = (*st)->NewWriter(rt::Background(), buildenv::Production()->TasklingBucket, n, o);
      if (!w.ok() || !(*w)->Write(*tgz).ok() || !(*w)->Close().ok()) return;
    }
    ready_ = true;
  }
  static bool ready() { return ready_; }
  // The public host's "127.0.0.1:PORT".
  static const std::string& addr() { return addr_; }
  // The file of the authority trusted through SSL_CERT_FILE, and a
  // certificate it signs (for a server that programs reach as a public one).
  static std::string caFile() { return self_->pki_->dir + "/ca.pem"; }
  static rt::tls::Certificate Issue(const std::string& name, const std::vector<std::string>& sans) {
    return self_->pki_->Issue(name, sans);
  }

 private:
  rt::testutil::TempDir tmp_;
  std::unique_ptr<rt::tls::testing::TestPKI> pki_;
  std::unique_ptr<taskling::testing::TestServer> srv_;
  std::optional<settings::ScopedOverride> host_;
  static inline bool ready_ = false;
  static inline std::string addr_;
  static inline BootstrapHost* self_ = nullptr;
};

}  // namespace toolchainfixture

#endif  // ZU_TESTDATA_TOOLCHAIN_TESTING_BOOTSTRAP_H_
