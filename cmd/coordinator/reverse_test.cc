// Reverse machines registering with the coordinator program itself: the
// agent program in reverse mode against the coordinator's "/reverse" and
// "/revdial" routes, and the machines in "/status/reverse.json".
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "dashboard/hosts.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/agentproc.h"
#include "types/status.h"

namespace {

// Resolved through the test runtime's binary lookup, so the tests drive the real coordinator
// executable as a separate process.
std::string CoordinatorBinary() {
  return rt::testutil::BinaryPath("coordinator");
}


// A process's output, with a wait for a text to appear in it.
class WatchedLog : public rt::Writer {
 public:
  // Appends under the lock. Releasing an absl mutex re-evaluates the conditions of its waiters, so
  // WaitFor wakes up without any explicit signal.
  absl::Status Write(std::string_view d) override {
    absl::MutexLock l(&mu_);
    s_.append(d);
    return absl::OkStatus();
  }
  // Searches everything written so far, so a text that arrived before the call matches at once.
  // Returns false if the text is still absent after the limit.
  bool WaitFor(const std::string& part, absl::Duration limit = absl::Seconds(30)) {
    absl::MutexLock l(&mu_);
    auto has = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return absl::StrContains(s_, part); };
    return mu_.AwaitWithTimeout(absl::Condition(&has), limit);
  }
  // Returns a copy taken under the lock, since the process may still be writing while a failure
  // message is built.
  std::string str() {
    absl::MutexLock l(&mu_);
    return s_;
  }

 private:
  absl::Mutex mu_;
  std::string s_ ABSL_GUARDED_BY(mu_);
};

// Gives each test its own coordinator process, with a fresh certificate authority, data directory
// and ports. Agents are then started against it with StartAgent, and its status is read with Get.
class CoordinatorReverseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp with started_ still false, which keeps TearDown away from the
    // null cmd_.
    if (!pki_.Init()) GTEST_SKIP() << "openssl tool missing";
    // The agents dial localhost by name and Get verifies against that name too, so the certificate
    // has to cover it.
    rt::tls::Certificate cert = pki_.Issue("coord", {"DNS:localhost", "IP:127.0.0.1"});
    https_ = rt::testutil::FreeLoopbackAddr();
    std::vector<std::string> env;
    for (const auto& e : rt::Environ()) {
      // Inherited settings are dropped so that the surrounding environment can't change the
      // outcome; HOME is dropped because it is set again below.
      if (!absl::StartsWith(e, "ZU_SETTING_") && !absl::StartsWith(e, "QCLOUD_") && !absl::StartsWith(e, "HOME=")) {
        env.push_back(e);
      }
    }
    // Development mode on this machine, serving a certificate for localhost.
    for (const auto& [k, v] : std::map<std::string, std::string>{{"platform.data_dir", dir_.path()},
                                                                 {"coordinator.https_addr", https_},
                                                                 {"coordinator.http_addr", rt::testutil::FreeLoopbackAddr()},
                                                                 {"coordinator_instance.dev_cert", cert.cert_pem},
                                                                 {"coordinator_instance.dev_key", cert.key_pem}}) {
      env.push_back(settings::EnvName(k) + "=" + v);
    }
    env.push_back("HOME=" + dir_.path());
    cmd_ = std::make_unique<rt::Command>(std::vector<std::string>{CoordinatorBinary(), "-mode=dev"});
    cmd_->env = env;
    cmd_->stdout_writer = &log_;
    cmd_->stderr_writer = &log_;
    ASSERT_TRUE(cmd_->Start().ok());
    // Set before the wait for the serving line, so that TearDown still kills a coordinator that
    // started but never got ready.
    started_ = true;
    ASSERT_TRUE(log_.WaitFor("Coordinator serving on: ")) << log_.str();
    for (const auto& [name, hc] : dashboard::Hosts()) {
      if (hc->IsReverse) reverseTypes_.push_back(name);
    }
    // Sorting makes the choice of host types independent of the table's iteration order.
    std::sort(reverseTypes_.begin(), reverseTypes_.end());
    // The tests index the first two entries directly.
    ASSERT_GE(reverseTypes_.size(), 2u);
  }
  void TearDown() override {
    agents_.clear();
    if (started_) {
      cmd_->Kill().IgnoreError();
      cmd_->Wait().IgnoreError();
    }
  }

  // The returned pointer stays owned by agents_ and is valid until TearDown clears it; starting
  // further agents doesn't move the process object.
  taskling::testing::AgentProcess* StartAgent(const std::string& hostType, const std::string& hostname,
                                              std::vector<std::string> env = {}) {
    taskling::testing::AgentProcess::Options o;
    o.args = {"-reverse-type", hostType, "-coordinator", "localhost:" + https_.substr(https_.rfind(':') + 1),
              "-hostname", hostname};
    o.env = std::move(env);
    // Lets the agent verify a certificate that only the test's own authority has signed.
    o.env.push_back(settings::EnvName("taskling.dev_coordinator_ca_file") + "=" + pki_.dir + "/ca.pem");
    agents_.push_back(taskling::testing::AgentProcess::Start(o));
    return agents_.back().get();
  }

  absl::StatusOr<std::unique_ptr<rt::http::Response>> Get(const std::string& path) {
    rt::http::ClientOptions o;
    o.tls.root_cas_pem = pki_.ca_pem;
    // The URL holds the numeric address, so the name to verify is given separately.
    o.tls.server_name = "localhost";
    rt::http::Client c(o);
    return c.Do(rt::http::NewRequest(rt::Background(), "GET", "https://" + https_ + path));
  }

  rt::tls::testing::TestPKI pki_;
  rt::testutil::TempDir dir_;
  std::string https_;
  // Declared before cmd_, which holds raw pointers to it, so it is destroyed after the command.
  WatchedLog log_;
  std::unique_ptr<rt::Command> cmd_;
  bool started_ = false;
  std::vector<std::string> reverseTypes_;
  std::vector<std::unique_ptr<taskling::testing::AgentProcess>> agents_;
};

TEST_F(CoordinatorReverseTest, AgentsOfTwoHostTypesRegisterAndAreListed) {
  const std::string& t1 = reverseTypes_[0];
  const std::string& t2 = reverseTypes_[1];
  ASSERT_NE(StartAgent(t1, "rev-one"), nullptr);
  ASSERT_NE(StartAgent(t2, "rev-two"), nullptr);
  // Registration runs asynchronously to StartAgent, so both log lines are awaited before the
  // status is fetched.
  ASSERT_TRUE(log_.WaitFor("Taskling rev-one/127.0.0.1:")) << log_.str();
  ASSERT_TRUE(log_.WaitFor(": {Version:25} for " + t2)) << log_.str();

  auto r = Get("/status/reverse.json");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->status_code, 200);
  EXPECT_EQ((*r)->header.Get("Content-Type"), "application/json");
  std::string body = (*r)->ReadBody().value_or("");
  // Parsing would accept any layout, so the tab indentation and the missing final newline are
  // checked on the raw text.
  EXPECT_TRUE(absl::StartsWith(body, "{\n\t\"HostTypes\": {\n\t\t\"")) << body;
  EXPECT_TRUE(absl::EndsWith(body, "\n}")) << body;
  types::ReverseBuilderStatus st;
  ASSERT_TRUE(types::FromJSON(body, &st).ok()) << body;
  for (auto [hostType, name] : {std::pair{t1, "rev-one"}, std::pair{t2, "rev-two"}}) {
    const types::ReverseHostStatus& hs = st.HostTypes[hostType];
    EXPECT_EQ(hs.HostType, hostType);
    // One agent was started per type and no build was given out, so the single connected machine
    // must be idle.
    EXPECT_EQ(hs.Connected, 1) << hostType;
    EXPECT_EQ(hs.Idle, 1) << hostType;
    EXPECT_EQ(hs.Busy, 0) << hostType;
    // Fatal on purpose: the lookups with at() below need the entry to exist.
    ASSERT_EQ(hs.Machines.count(name), 1u) << body;
    EXPECT_EQ(hs.Machines.at(name).Version, "25");
    EXPECT_FALSE(hs.Machines.at(name).Busy);
  }
}

TEST_F(CoordinatorReverseTest, WrongKeyIsRefusedAndTheAgentExits) {
  // The key goes into this agent's environment only, so its key and the coordinator's differ.
  auto* a = StartAgent(reverseTypes_[0], "rev-wrong", {settings::EnvName("builderkey.dev_master_key") + "=wrong"});
  ASSERT_NE(a, nullptr);
  // Any outcome except still running passes; the exit status itself is not examined.
  EXPECT_NE(a->WaitExit(absl::Seconds(30)), "still running");
  // The refusal arrives as an ordinary HTTP reply in place of the 101 protocol switch, and the
  // agent logs its status and body.
  EXPECT_TRUE(absl::StrContains(a->log(), "coordinator registration failed; want HTTP status 101; got 412 "
                                          "Precondition Failed:\n\tinvalid build key\n"))
      << a->log();
  auto r = Get("/status/reverse.json");
  ASSERT_TRUE(r.ok()) << r.status();
  std::string body = (*r)->ReadBody().value_or("");
  // Searching the raw body covers every host type at once, not just the one the agent asked for.
  EXPECT_FALSE(absl::StrContains(body, "rev-wrong")) << body;
}

}  // namespace
