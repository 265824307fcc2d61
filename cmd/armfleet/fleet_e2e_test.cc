// armfleet against the stand-in provider and the coordinator program: each
// running server plays a machine whose reverse agent registers under the
// server's name, and the coordinator's "/status/reverse.json" tells
// armfleet which are connected.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "cmd/armfleet/armfleet.h"
#include "gtest/gtest.h"
#include "platform/baremetal/baremetal.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/testing_output.h"
#include "runtime/testing_poll.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/agentproc.h"
#include "types/status.h"

namespace armfleet {
namespace {

constexpr char kMaster[] = "e2e-master-key";

std::string Binary(const std::string& name) { return rt::testutil::BinaryPath(name); }

class FleetE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pki_.Init()) GTEST_SKIP() << "openssl tool missing";
    rt::tls::Certificate cert = pki_.Issue("coord", {"DNS:localhost", "IP:127.0.0.1"});
    ASSERT_TRUE(rt::WriteFile(dir_ / "ca.pem", pki_.ca_pem).ok());
    https_ = rt::testutil::FreeLoopbackAddr();
    port_ = https_.substr(https_.rfind(':') + 1);
    std::vector<std::string> env;
    for (const auto& e : rt::Environ()) {
      if (!absl::StartsWith(e, "ZU_SETTING_") && !absl::StartsWith(e, "HOME=")) env.push_back(e);
    }
    for (const auto& [k, v] : std::map<std::string, std::string>{{"platform.data_dir", dir_.path()},
                                                                 {"coordinator.https_addr", https_},
                                                                 {"coordinator.http_addr", rt::testutil::FreeLoopbackAddr()},
                                                                 {"coordinator_instance.dev_cert", cert.cert_pem},
                                                                 {"coordinator_instance.dev_key", cert.key_pem},
                                                                 {"builderkey.dev_master_key", kMaster}}) {
      env.push_back(settings::EnvName(k) + "=" + v);
    }
    env.push_back("HOME=" + dir_.path());
    coord_ = std::make_unique<rt::Command>(std::vector<std::string>{Binary("coordinator"), "-mode=dev"});
    coord_->env = env;
    // Where the coordinator finds its page templates, as its own tests run it.
    coord_->dir = rt::testutil::BinaryDir() + "/cmd/coordinator";
    coord_->stdout_writer = &log_;
    coord_->stderr_writer = &log_;
    coord_->new_process_group = true;
    ASSERT_TRUE(coord_->Start().ok());
    ASSERT_TRUE(log_.WaitForText("Coordinator serving on: ", absl::Seconds(60))) << log_.Text();

    // Running servers start their agent; stopped ones lose it.
    provider_.OnRunning([this](const platform::baremetal::Server& s, bool running) {
      absl::MutexLock lock(&mu_);
      if (!running) {
        agents_.erase(s.Name);
        return;
      }
      agents_[s.Name] = StartAgent(s);
    });
    rt::http::ClientOptions co;
    co.tls.root_cas_pem = pki_.ca_pem;
    co.tls.server_name = "localhost";
    http_ = std::make_unique<rt::http::Client>(co);
    opts_.org = "org-e2e";
    opts_.image = "img-1";
    opts_.n = 3;
    opts_.staging = true;
    opts_.status_url = "https://" + https_;
    opts_.coordinator_host = "localhost";
    opts_.http = http_.get();
  }
  void TearDown() override {
    {
      absl::MutexLock lock(&mu_);
      agents_.clear();
    }
    if (coord_) {
      coord_->Kill().IgnoreError();
      coord_->Wait().IgnoreError();
    }
  }

  // The agent of a server: reverse mode under the server's name. Against a
  // development coordinator the agent derives its key from the
  // development master key itself; it is given the master key under which
  // the server's tag key was made, or another one when the tag carries a
  // key that is not the host type's (so it presents a wrong key, as an
  // agent reading such a tag would).
  std::unique_ptr<taskling::testing::AgentProcess> StartAgent(const platform::baremetal::Server& s) {
    const std::string prefix = absl::StrCat("buildkey_", kHostType, "_");
    std::string key;
    for (const std::string& t : s.Tags) {
      if (absl::StartsWith(t, prefix)) key = t.substr(prefix.size());
    }
    const bool right = platform::builderkey::Valid(kMaster, kHostType, key);
    taskling::testing::AgentProcess::Options o;
    o.args = {"-reverse-type", kHostType, "-coordinator", "localhost:" + port_, "-hostname", s.Name};
    o.env = {settings::EnvName("taskling.dev_coordinator_ca_file") + "=" + dir_ / "ca.pem",
             settings::EnvName("builderkey.dev_master_key") + "=" + (right ? kMaster : "not-the-master-key")};
    return taskling::testing::AgentProcess::Start(o);
  }

  std::map<std::string, types::ReverseBuilder> Connected() {
    auto m = getConnectedMachines(rt::Background(), opts_);
    return m.ok() ? *m : std::map<std::string, types::ReverseBuilder>{};
  }
  // Waits (a bounded poll of the coordinator, which tells nobody when an
  // agent registers) until n machines are listed.
  bool WaitConnected(size_t n) {
    return rt::testutil::PollUntil([&] { return Connected().size() == n; }, absl::Seconds(30), absl::Milliseconds(100));
  }
  std::string AgentLogs() {
    absl::MutexLock lock(&mu_);
    std::string out;
    for (auto& [name, a] : agents_) absl::StrAppend(&out, "--- agent ", name, ":\n", a ? a->log() : "(not started)");
    return out;
  }
  std::vector<platform::baremetal::Call> Changes() {
    std::vector<platform::baremetal::Call> v;
    for (auto& c : provider_.Calls()) {
      if (c.method != "GET") v.push_back(c);
    }
    return v;
  }

  rt::tls::testing::TestPKI pki_;
  rt::testutil::TempDir dir_{"armfleet-e2e-"};
  std::string https_, port_;
  rt::testutil::OutputRecorder log_;
  std::unique_ptr<rt::Command> coord_;
  platform::baremetal::LocalProvider provider_{{.token = "tok"}};
  rt::testutil::LoopbackServer api_{provider_.Handler()};
  Client client_{api_.base(), "tok"};
  std::unique_ptr<rt::http::Client> http_;
  Options opts_;
  absl::Mutex mu_;
  std::map<std::string, std::unique_ptr<taskling::testing::AgentProcess>> agents_ ABSL_GUARDED_BY(mu_);
};

TEST_F(FleetE2ETest, StagingFleetRegistersWithKeyforgesKey) {
  // The staging secret's tag list, made from keyforge's key of the host type.
  std::filesystem::create_directories(dir_ / "home/keys");
  ASSERT_TRUE(rt::WriteFile(dir_ / "home/keys/zubuilder-master.key", std::string(kMaster) + "\n", 0600).ok());
  rt::Command kf({Binary("keyforge"), kHostType});
  kf.env = std::vector<std::string>{"HOME=" + dir_ / "home", "PATH=/usr/bin:/bin"};
  std::string key;
  ASSERT_TRUE(kf.Output(&key).ok());
  ASSERT_EQ(key, platform::builderkey::Key(kMaster, kHostType) + "\n");
  key.pop_back();
  opts_.tags = absl::StrCat("buildkey_", kHostType, "_", key);

  ASSERT_TRUE(checkServers(rt::Background(), opts_, client_).ok());
  for (int i = 1; i <= 3; i++) {
    auto s = provider_.ByName(ServerName(i, true));
    ASSERT_TRUE(s.has_value()) << i;
    EXPECT_EQ(s->Tags, (std::vector<std::string>{opts_.tags, "staging"}));
  }
  provider_.Settle();  // running: the agents start
  ASSERT_TRUE(WaitConnected(3)) << log_.Text() << AgentLogs();
  provider_.ClearCalls();
  ASSERT_TRUE(checkServers(rt::Background(), opts_, client_).ok());
  EXPECT_TRUE(Changes().empty());

  // A machine whose tag carries another name's key is refused (412) and
  // never listed.
  platform::baremetal::Server other;
  other.Name = "armfleet-staging-09";
  other.State = "running";
  other.Tags = {absl::StrCat("buildkey_", kHostType, "_", platform::builderkey::Key(kMaster, "host-linux-amd64"))};
  provider_.Add(other);
  std::string agentLog;
  {
    absl::MutexLock lock(&mu_);
    ASSERT_TRUE(agents_.count(other.Name));
    EXPECT_NE(agents_[other.Name]->WaitExit(absl::Seconds(30)), "still running");
    agentLog = agents_[other.Name]->log();
  }
  EXPECT_TRUE(absl::StrContains(agentLog, "412 Precondition Failed")) << agentLog;
  EXPECT_EQ(Connected().count(other.Name), 0u);
}

}  // namespace
}  // namespace armfleet
