// The whole fleet on this machine: the coordinator program (development
// mode, on loopback), hostwarden -auto with the stand-in virtualisation
// client, and "VMs" that boot by running the first-stage script hostwarden
// serves: curl fetches the real agent through hostwarden, the script checks
// it, and the agent, in its Mac VM mode, learns its builder key and slot
// from the guest settings and registers in reverse mode.
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/digest.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_output.h"
#include "runtime/testing_poll.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "types/status.h"

namespace {

std::string Bin(const std::string& name) {
  return rt::testutil::BinaryPath(name);
}

// Our environment without settings, cloud credentials, trust roots or HOME.
std::vector<std::string> CleanEnv() {
  std::vector<std::string> env;
  for (const auto& e : rt::Environ()) {
    if (!absl::StartsWith(e, "ZU_SETTING") && !absl::StartsWith(e, "QCLOUD_") && !absl::StartsWith(e, "HOME=") &&
        !absl::StartsWith(e, "FAKEGOVC_") && !absl::StartsWith(e, "SSL_CERT_")) {
      env.push_back(e);
    }
  }
  return env;
}

std::string Setting(const std::string& name, const std::string& value) { return settings::EnvName(name) + "=" + value; }

// The agent bucket's object and its digest, as the object store serves them.
class AgentObject {
 public:
  explicit AgentObject(std::string bytes) : bytes_(std::move(bytes)) {
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    addr_ = (*l)->Addr();
    std::string digest = rt::DigestHex(rt::DigestKind::kSHA256, bytes_);
    srv_ = std::make_unique<rt::http::Server>([this, digest](rt::http::ResponseWriter& w, rt::http::Request& r) {
      if (r.url.path == "/zu-builder/taskling.darwin-amd64") {
        {
          absl::MutexLock lock(&mu_);
          if (r.method == "GET") gets_++;
        }
        w.header().Set("ETag", "\"a1\"");
        w.header().Set("Content-Length", std::to_string(bytes_.size()));
        if (r.method != "HEAD") w.Write(bytes_).IgnoreError();
      } else if (r.url.path == "/zu-builder/taskling.darwin-amd64.sha256") {
        w.Write(digest).IgnoreError();
      } else {
        rt::http::NotFound(w, r);
      }
    });
    auto* srv = srv_.get();
    std::shared_ptr<rt::net::Listener> ln = std::move(*l);
    t_ = std::thread([srv, ln] { srv->ServeShared(ln).IgnoreError(); });
  }
  ~AgentObject() {
    srv_->Close();
    t_.join();
  }
  std::string URL() const { return "http://" + addr_ + "/zu-builder/taskling.darwin-amd64"; }
  int Gets() {
    absl::MutexLock l(&mu_);
    return gets_;
  }

 private:
  std::string bytes_, addr_;
  std::unique_ptr<rt::http::Server> srv_;
  std::thread t_;
  absl::Mutex mu_;
  int gets_ ABSL_GUARDED_BY(mu_) = 0;
};

class FleetE2ETest : public ::testing::Test {
 protected:
  void TearDown() override {
    hostwarden_.reset();
    std::error_code ec;
    if (HasFailure()) {
      for (const auto& d : std::filesystem::directory_iterator(dir_.path() + "/vms", ec)) {
        if (d.path().extension() == ".log") {
          std::cerr << "--- " << d.path().filename().string() << "\n" << rt::ReadFile(d.path().string()).value_or("");
        }
      }
    }
    // The VMs' sessions.
    for (const auto& d : std::filesystem::directory_iterator(dir_.path() + "/vms", ec)) {
      auto pid = rt::ReadFile(d.path().string() + "/pid");
      int n = 0;
      if (pid.ok() && absl::SimpleAtoi(absl::StripAsciiWhitespace(*pid), &n) && n > 1) ::kill(-n, SIGKILL);
    }
    if (coordinator_) {
      coordinator_->Kill().IgnoreError();
      coordinator_->Wait().IgnoreError();
    }
  }

  rt::testutil::TempDir dir_;
  rt::tls::testing::TestPKI pki_;
  rt::testutil::OutputRecorder coordLog_, wardenLog_;
  std::unique_ptr<rt::Command> coordinator_, hostwarden_;
};

TEST_F(FleetE2ETest, TheFleetFillsAndItsAgentsRegisterUnderTheirSlots) {
  if (!pki_.Init()) GTEST_SKIP() << "openssl tool missing";
  for (const char* tool : {"curl", "shasum", "setsid", "bash"}) {
    if (!rt::LookPath(tool).ok()) GTEST_SKIP() << tool << " missing";
  }
  const std::string home = dir_.path() + "/home";
  std::filesystem::create_directories(home + "/keys");
  std::filesystem::create_directories(dir_.path() + "/bin");
  std::filesystem::create_symlink(Bin("fakegovc"), dir_.path() + "/bin/sw_vers");
  ASSERT_TRUE(rt::WriteFile(dir_.path() + "/ca.pem", pki_.ca_pem).ok());

  // The coordinator, serving a certificate for localhost.
  rt::tls::Certificate cert = pki_.Issue("coord", {"DNS:localhost", "IP:127.0.0.1"});
  const std::string https = rt::testutil::FreeLoopbackAddr();
  const std::string port = https.substr(https.rfind(':') + 1);
  {
    std::vector<std::string> env = CleanEnv();
    env.push_back(Setting("platform.data_dir", dir_.path() + "/coord"));
    env.push_back(Setting("coordinator.https_addr", https));
    env.push_back(Setting("coordinator.http_addr", rt::testutil::FreeLoopbackAddr()));
    env.push_back(Setting("coordinator_instance.dev_cert", cert.cert_pem));
    env.push_back(Setting("coordinator_instance.dev_key", cert.key_pem));
    env.push_back("HOME=" + dir_.path() + "/coord");
    coordinator_ = std::make_unique<rt::Command>(std::vector<std::string>{Bin("coordinator"), "-mode=dev"});
    coordinator_->env = env;
    // Where its page templates are.
    coordinator_->dir = rt::testutil::SourceDir();
    coordinator_->stdout_writer = &coordLog_;
    coordinator_->stderr_writer = &coordLog_;
    ASSERT_TRUE(coordinator_->Start().ok());
    ASSERT_TRUE(coordLog_.WaitForText("Coordinator serving on: ", absl::Seconds(120))) << coordLog_.Text();
  }

  auto agent = rt::ReadFile(Bin("taskling"));
  ASSERT_TRUE(agent.ok());
  AgentObject object(*agent);

  // Two hosts, base VMs of the four Mac versions the coordinator expects,
  // and a VM of a slot no agent holds, booted ten minutes ago.
  const std::vector<int> minors = {11, 12, 14, 15};
  rt::json::Value inv = *rt::json::Parse(R"({"hosts": [{"name": "10.88.203.11", "id": "host-11"},
                                                       {"name": "10.88.203.12", "id": "host-12"}], "vms": []})");
  for (int m : minors) {
    std::string type = absl::StrCat("host-darwin-10_", m);
    ASSERT_TRUE(rt::WriteFile(home + "/keys/" + type,
                              platform::builderkey::Key(platform::builderkey::DevMasterKey(), type) + "\n")
                    .ok());
    rt::json::Value files = rt::json::Value::array();
    files.push_back(rt::json::Value(absl::StrCat("[KORVEN-A-001-STV1] osx_", m, "/disk.vmdk")));
    rt::json::Value snaps = rt::json::Value::array();
    snaps.push_back(std::move(files));
    inv["base_vms"][absl::StrCat("osx_", m, "_frozen_nfs")]["snapshots"] = std::move(snaps);
  }
  rt::json::Value stale;
  stale["name"] = rt::json::Value("mac_10_14_host02b");
  stale["host"] = rt::json::Value("host-12");
  stale["boot_time"] = rt::json::Value(rt::json::FormatTime(absl::Now() - absl::Minutes(10)));
  inv["vms"].push_back(std::move(stale));

  const std::string warden = rt::testutil::FreeLoopbackAddr();
  for (const char* a : {"bash", "-c"}) inv["boot"].push_back(rt::json::Value(a));
  // Each VM has a disk of its own: its agent's work directory goes in the VM's directory. Like the
  // machine's start-up job, the VM runs the first-stage script again when its agent ends (a
  // registration the coordinator refuses under load).
  inv["boot"].push_back(rt::json::Value(
      absl::StrCat("export TMPDIR=$PWD; until curl -fsS http://", warden, "/bootstub/ | bash; do sleep 1; done")));
  for (const std::string& e : std::vector<std::string>{
           Setting("taskling.vmware_tools_daemon", Bin("fakegovc")),
           Setting("taskling.sw_vers", dir_.path() + "/bin/sw_vers"),
           Setting("taskling.sudo", "/bin/true"),
           Setting("taskling.macos_defaults", "/bin/true"),
           Setting("taskling.halt_command", "/bin/true"),
           Setting("coordinator_instance.prod_host", "localhost:" + port),
           "SSL_CERT_FILE=" + dir_.path() + "/ca.pem",
       }) {
    inv["boot_env"].push_back(rt::json::Value(e));
  }
  const std::string invPath = dir_.path() + "/inventory.json";
  ASSERT_TRUE(rt::WriteFile(invPath, rt::json::Marshal(inv)).ok());

  {
    std::vector<std::string> env = CleanEnv();
    env.push_back("HOME=" + home);
    env.push_back("FAKEGOVC_INVENTORY=" + invPath);
    env.push_back("SSL_CERT_FILE=" + dir_.path() + "/ca.pem");
    env.push_back(Setting("hostwarden.govc", Bin("fakegovc")));
    env.push_back(Setting("hostwarden.private_addr", warden));
    env.push_back(Setting("hostwarden.taskling_url", object.URL()));
    env.push_back(Setting("coordinator_instance.prod_host", "localhost:" + port));
    hostwarden_ = std::make_unique<rt::Command>(std::vector<std::string>{Bin("hostwarden"), "-auto", "-listen", warden});
    hostwarden_->env = env;
    hostwarden_->stdout_writer = &wardenLog_;
    hostwarden_->stderr_writer = &wardenLog_;
    ASSERT_TRUE(hostwarden_->Start().ok());
  }
  ASSERT_TRUE(wardenLog_.WaitForText(R"(Destroying VM "mac_10_14_host02b" unknown to coordinator...)", absl::Seconds(120)))
      << wardenLog_.Text();
  // Four places on two hosts: all filled, each VM's agent registered under
  // its slot name.
  ASSERT_TRUE(wardenLog_.WaitForText("All Mac VMs running.", absl::Seconds(120))) << wardenLog_.Text();
  for (const char* slot : {"macstadium_host01a", "macstadium_host01b", "macstadium_host02a", "macstadium_host02b"}) {
    EXPECT_TRUE(coordLog_.WaitForText(absl::StrCat("Taskling ", slot, "/"), absl::Seconds(120)))
        << slot << "\n" << coordLog_.Text() << "\n" << wardenLog_.Text();
  }
  rt::http::ClientOptions co;
  co.tls.root_cas_pem = pki_.ca_pem;
  rt::http::Client client(co);
  // The coordinator logs a registration just before it lists the machine;
  // its list is read again until the last one is in.
  std::vector<std::string> machines;
  std::string answer;
  rt::testutil::PollUntil(
      [&] {
        machines.clear();
        auto r = client.Get(rt::Background(), "https://localhost:" + port + "/status/reverse.json");
        if (!r.ok()) return false;
        answer = (*r)->ReadBody().value_or("");
        types::ReverseBuilderStatus rs;
        if (!types::FromJSON(answer, &rs).ok()) return false;
        for (int m : minors) {
          for (const auto& [name, b] : rs.HostTypes[absl::StrCat("host-darwin-10_", m)].Machines) {
            machines.push_back(name);
          }
        }
        return machines.size() >= 4;
      },
      absl::Seconds(30));
  ASSERT_EQ(machines.size(), 4u) << answer;
  for (const std::string& name : machines) EXPECT_TRUE(absl::StartsWith(name, "macstadium_host0")) << name;
  // Downloads that overlap may each fetch the object; never more than one each.
  EXPECT_GE(object.Gets(), 1);
  EXPECT_LE(object.Gets(), 4);
  // The status page of the last pass, as the coordinator's check reads it.
  auto st = rt::http::DefaultClient().Get(rt::Background(), "http://" + warden + "/status");
  ASSERT_TRUE(st.ok()) << st.status();
  std::string body = (*st)->ReadBody().value_or("");
  EXPECT_TRUE(absl::StrContains(body, "\"Errors\": null")) << body;
  EXPECT_TRUE(absl::StrContains(body, "\"LastLog\": \"All Mac VMs running.\"")) << body;
}

}  // namespace
