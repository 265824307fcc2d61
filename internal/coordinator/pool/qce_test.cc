/*
 * Drives InitQCE through dev mode, production and staging, with metadata settings and a stubbed
 * credential discovery standing in for the cloud, then inspects the shared state, the captured log
 * and the files or stores it produced. A test sets its overrides and credentials first and calls
 * Init last, because start-up reads them during that call. The shared state and the build
 * environments are process-wide, so the fixture resets the former before and after a test and puts
 * back the production fields that tests change.
 */
#include "internal/coordinator/pool/qce.h"

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "buildenv/buildenv.h"
#include "buildenv/credentials.h"
#include "gtest/gtest.h"
#include "internal/secret/secret.h"
#include "platform/docdb/docdb.h"
#include "platform/objstore/objstore.h"
#include "platform/secretstore/secretstore.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace pool {
namespace {

class StaticToken : public buildenv::TokenSource {
 public:
  absl::StatusOr<buildenv::OAuthToken> Token() override { return buildenv::OAuthToken{"tok"}; }
};

// Each test runs against fresh local backends in its own directory; the
// cloud is a matter of settings.
class QCETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSharedForTest();
    dir_ = std::make_unique<rt::testutil::TempDir>();
    Set("platform.data_dir", dir_->path());
    // The sink appends under mu_ because log lines may come from other threads. It holds a pointer
    // to this fixture, so TearDown has to remove it before the fixture is destroyed.
    rt::log::SetOutput([this](std::string_view l) {
      absl::MutexLock lock(&mu_);
      log_.append(l);
    });
    // Production() hands out one mutable object that lasts beyond the test. InitQCE writes the
    // metadata zone into it and a test assigns StaticIP, so both values are saved before the test
    // body runs.
    saved_zone_ = buildenv::Production()->ControlZone;
    saved_ip_ = buildenv::Production()->StaticIP;
  }
  void TearDown() override {
    rt::log::SetOutput(nullptr);
    while (!set_.empty()) set_.pop_back();
    buildenv::SetCredentialDiscovery(nullptr);
    buildenv::Production()->ControlZone = saved_zone_;
    buildenv::Production()->StaticIP = saved_ip_;
    ResetSharedForTest();
  }
  // An override stays in force until TearDown. A later Set of the same name wins over an earlier
  // one, which lets a test call OnCloud and then spoil a single setting.
  void Set(const std::string& n, const std::string& v) {
    set_.emplace_back(n, v);
  }
  void WithCredentials() {
    buildenv::SetCredentialDiscovery([](const rt::Context&, const std::vector<std::string>&) {
      return absl::StatusOr<buildenv::CloudCredentials>(
          buildenv::CloudCredentials{"p", std::make_shared<StaticToken>()});
    });
  }
  // Discovery fails with NotFound here. In dev mode InitQCE accepts that and leaves the compute
  // and storage clients null.
  void WithoutCredentials() {
    buildenv::SetCredentialDiscovery([](const rt::Context&, const std::vector<std::string>&) {
      return absl::StatusOr<buildenv::CloudCredentials>(absl::NotFoundError("no credentials file"));
    });
  }
  // A machine of the production project on the "cloud".
  void OnCloud(const std::string& zone = "projects/123/zones/us-central1-f") {
    Set("metadata.on_cloud", "true");
    Set("metadata.project_id", buildenv::Production()->ProjectName);
    Set("metadata.zone", zone);
    Set("metadata.internal_ip", "10.0.0.2");
    Set("metadata.external_ip", "203.0.113.7");
    Set("metadata.scopes", absl::StrJoin({ScopeURL("/auth/cloud-platform")}, ","));
  }
  // The returned client owns the store, and the caller owns the client. The store lives below the
  // test's own directory, so secrets do not leak from one test into the next.
  std::unique_ptr<secret::Client> Secrets(const std::map<std::string, std::string>& values) {
    auto store = std::make_unique<platform::secretstore::LocalStore>(dir_->path() + "/secrets");
    for (const auto& [k, v] : values) EXPECT_TRUE(store->Put(k, v).ok());
    return secret::Client::NewWith(std::move(store), "proj");
  }
  // With env and mode both empty, the metadata settings decide between production and staging. The
  // predicate answers false for every name, so no VM counts as a remote taskling in these tests.
  absl::Status Init(secret::Client* sc, const std::string& env, const std::string& mode) {
    return InitQCE(sc, absl::Minutes(45), {{"graner-cert.pem", "CERT"}, {"graner-key.pem", "KEY"}},
                   std::make_shared<TextCell>(), [](const std::string&) { return false; }, env, mode);
  }
  std::string log() {
    absl::MutexLock lock(&mu_);
    return log_;
  }

  std::unique_ptr<rt::testutil::TempDir> dir_;
  // Overrides are destroyed newest first, so two overrides of one name unwind like a stack. A list
  // never relocates its elements, so an override stays where it was constructed.
  std::list<settings::ScopedOverride> set_;
  absl::Mutex mu_;
  std::string log_;
  std::string saved_zone_, saved_ip_;
};

TEST_F(QCETest, DevModeOffTheCloudWithoutCredentials) {
  WithoutCredentials();
  ASSERT_TRUE(Init(nullptr, "", "dev").ok());
  const SharedState& sh = Shared();
  EXPECT_EQ(sh.qceMode, "dev");
  EXPECT_EQ(sh.buildEnv, buildenv::Development());
  EXPECT_EQ(sh.computeService, nullptr);
  EXPECT_EQ(sh.storageClient, nullptr);
  // In dev mode the file comes from the map passed to InitQCE, and a name that is not in the map
  // gives NotFound.
  EXPECT_EQ(ReadQCSFile("graner-cert.pem").value_or(""), "CERT");
  auto missing = ReadQCSFile("other.pem");
  EXPECT_TRUE(absl::IsNotFound(missing.status())) << missing.status();
  EXPECT_FALSE(absl::StrContains(log(), "TryBot builders"));  // returned before the check
}

TEST_F(QCETest, DevModeWithCredentialsDisablesTrybots) {
  WithCredentials();
  ASSERT_TRUE(Init(nullptr, "", "dev").ok());
  EXPECT_NE(Shared().computeService, nullptr);
  // Start-up still succeeds: the reason trybots are off is kept in errTryDeps instead of being
  // returned as InitQCE's error.
  EXPECT_EQ(Shared().errTryDeps.message(), "running in dev mode");
  EXPECT_TRUE(absl::StrContains(log(), "TryBot builders disabled due to error: running in dev mode"));
}

// The "prod" path on the local backends: the project, zone and addresses
// come from the metadata settings, every client is made, the trybot checks
// write their test object and read the bot password.
TEST_F(QCETest, ProductionOnTheLocalCloud) {
  OnCloud();
  WithCredentials();
  auto sc = Secrets({{"lwulh-bwqhzckm", "s3cret\n"}});
  absl::Status s = Init(sc.get(), "", "");
  ASSERT_TRUE(s.ok()) << s;
  const SharedState& sh = Shared();
  EXPECT_EQ(sh.buildEnv, buildenv::Production());
  EXPECT_FALSE(sh.inStaging);
  // The metadata zone is a full path. Only its last part is kept, so
  // projects/123/zones/us-central1-f becomes us-central1-f.
  EXPECT_EQ(sh.buildEnv->ControlZone, "us-central1-f");
  EXPECT_EQ(sh.qkeNodeIP, "10.0.0.2");
  EXPECT_NE(sh.storageClient, nullptr);
  EXPECT_NE(sh.metricsClient, nullptr);
  EXPECT_NE(sh.dsClient, nullptr);
  EXPECT_NE(sh.zuDSClient, nullptr);
  EXPECT_NE(sh.computeService, nullptr);
  EXPECT_TRUE(sh.errTryDeps.ok()) << sh.errTryDeps;
  EXPECT_NE(sh.gerritClient, nullptr);
  EXPECT_TRUE(absl::StrContains(log(), "TryBot builders enabled."));
  // The bot password must not reach the log, even though start-up reads it.
  EXPECT_FALSE(absl::StrContains(log(), "s3cret"));
  auto r = sh.storageClient->NewReader(rt::Background(), sh.buildEnv->LogBucket, "hello.txt");
  ASSERT_TRUE(r.ok()) << r.status();
  // The object's text ends with the start-up time, so only the fixed beginning can be compared.
  EXPECT_TRUE(absl::StartsWith(rt::ReadAll(**r).value_or(""), "Hello, world! Coordinator start-up at "));
  (*r)->Close().IgnoreError();
  // Outside dev mode the files come from the agent bucket.
  EXPECT_FALSE(ReadQCSFile("graner-cert.pem").ok());
}

TEST_F(QCETest, StagingReadsNoSecret) {
  OnCloud();
  // This replaces the production project that OnCloud has just set, and the project is what makes
  // InitQCE choose staging.
  Set("metadata.project_id", buildenv::Staging()->ProjectName);
  WithCredentials();
  // The fixture saves only production's fields, so the staging zone that start-up overwrites is
  // kept and restored by this test.
  std::string saved = buildenv::Staging()->ControlZone;
  ASSERT_TRUE(Init(nullptr, "", "").ok());
  EXPECT_TRUE(Shared().inStaging);
  EXPECT_TRUE(Shared().errTryDeps.ok()) << Shared().errTryDeps;
  EXPECT_NE(Shared().gerritClient, nullptr);
  buildenv::Staging()->ControlZone = saved;
}

TEST_F(QCETest, CloudFailuresDisableVMSupport) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* want_prefix;
  } cases[] = {
      {"no zone", [&] { Set("metadata.zone", ""); }, "failed to get current QCE zone: "},
      {"no internal IP", [&] { Set("metadata.internal_ip", ""); }, "failed to get current instance IP: "},
      {"no compute scope", [&] { Set("metadata.scopes", ScopeURL("/auth/userinfo.email")); },
       "coordinator is not running with access to read and write Compute resources. VM support disabled"},
  };
  // SetUp runs once for the whole test, so the shared state is reset by hand for each case.
  // OnCloud comes before c.setup() so that the case's bad value is the newest override and takes
  // effect.
  for (const auto& c : cases) {
    ResetSharedForTest();
    OnCloud();
    WithCredentials();
    c.setup();
    absl::Status s = Init(nullptr, "", "");
    EXPECT_TRUE(absl::StartsWith(s.message(), c.want_prefix)) << c.name << ": " << s;
    // A null computeService is how the rest of the pool learns that VMs are unavailable: the quota
    // loop and the poll return at once when they see it.
    EXPECT_EQ(Shared().computeService, nullptr) << c.name;
  }
}

TEST_F(QCETest, ConfiguredStaticIPIsKept) {
  OnCloud();
  WithCredentials();
  buildenv::Production()->StaticIP = "198.51.100.1";
  Set("metadata.external_ip", "");  // would fail if read
  // The temporary secret client lives until the end of the full expression, so it is still valid
  // throughout Init.
  ASSERT_TRUE(Init(Secrets({{"lwulh-bwqhzckm", "pw"}}).get(), "", "").ok());
  EXPECT_EQ(buildenv::Production()->StaticIP, "198.51.100.1");
}

// The results store can be another program's file (hostdeck's): the client
// of the results project reads it.
TEST_F(QCETest, ResultsStoreFromItsOwnFile) {
  const std::string other = dir_->path() + "/hostdeck/db.sqlite";
  {
    // The inner block drops this handle before InitQCE opens the same file. The project must be
    // Development's ZuProjectName, since dev mode selects that environment and a store opened for
    // another project could miss the entity.
    auto db = platform::docdb::OpenLocal(other, buildenv::Development()->ZuProjectName);
    ASSERT_TRUE(db.ok()) << db.status();
    platform::docdb::Entity e;
    e.key = platform::docdb::Key::Named("Log", "abc").InNamespace("Git");
    e.Set("CompressedLog", platform::docdb::Value::Bytes("x"));
    ASSERT_TRUE((*db)->Put(rt::Background(), e).ok());
  }
  Set("pool.results_docdb_path", other);
  WithCredentials();
  ASSERT_TRUE(Init(nullptr, "", "dev").ok());
  const SharedState& sh = Shared();
  ASSERT_NE(sh.zuDSClient, nullptr);
  auto got = sh.zuDSClient->Get(rt::Background(), platform::docdb::Key::Named("Log", "abc").InNamespace("Git"));
  EXPECT_TRUE(got.ok()) << got.status();
}

}  // namespace
}  // namespace pool
