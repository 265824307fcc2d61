// The coordinator program itself, started on loopback ports the test picks,
// on the platform's local backends in a private directory.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/startup.h"
#include "coordinator_instance.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/qce.h"
#include "platform/builderkey/builderkey.h"
#include "platform/objstore/objstore.h"
#include "platform/secretstore/secretstore.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/agentproc.h"

namespace coordinator {
namespace {

std::string Binary() {
  return rt::testutil::BinaryPath("coordinator");
}

// The process's output, with a wait for a line to appear.
class LockedLog : public taskling::testing::LockedLog {
 public:
  bool WaitFor(const std::string& needle, absl::Duration limit = absl::Seconds(30)) {
    return WaitForText(needle, limit);
  }
};

// One coordinator process.
class Coordinator {
 public:
  // cwd: the working directory; empty: the test's.
  Coordinator(const std::string& dir, std::vector<std::string> args, std::map<std::string, std::string> settings,
              const std::string& cwd = "")
      : https_(rt::testutil::FreeLoopbackAddr()), http_(rt::testutil::FreeLoopbackAddr()) {
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& e : rt::Environ()) {
      if (!absl::StartsWith(e, "ZU_SETTING_") && !absl::StartsWith(e, "QCLOUD_") && !absl::StartsWith(e, "HOME=") &&
          !absl::StartsWith(e, "TMPDIR=")) {
        env.push_back(e);
      }
    }
    settings["platform.data_dir"] = dir;
    settings["coordinator.https_addr"] = https_;
    settings["coordinator.http_addr"] = http_;
    settings.emplace("coordinator.module_proxy_addr", "127.0.0.1:0");
    for (const auto& [k, v] : settings) env.push_back(settings::EnvName(k) + "=" + v);
    env.push_back("HOME=" + dir);
    env.push_back("TMPDIR=" + dir);  // what the program leaves there goes with the test's directory
    env.push_back("QCLOUD_APPLICATION_CREDENTIALS=" + dir + "/credentials.json");
    cmd_ = std::make_unique<rt::Command>(argv);
    cmd_->env = env;
    cmd_->dir = cwd;
    cmd_->stdout_writer = &log_;
    cmd_->stderr_writer = &log_;
    started_ = cmd_->Start().ok();
  }
  ~Coordinator() {
    if (started_ && !waited_) {
      cmd_->Kill().IgnoreError();
      cmd_->Wait().IgnoreError();
    }
  }
  // The exit state text once it ends by itself within limit.
  std::string WaitExit() {
    waited_ = true;
    auto st = cmd_->Wait();
    return st.ok() ? st->String() : std::string(st.status().message());
  }
  LockedLog& log() { return log_; }
  const std::string& https() const { return https_; }
  const std::string& http() const { return http_; }

  // A GET over HTTPS, trusting the development certificate.
  absl::StatusOr<std::unique_ptr<rt::http::Response>> Get(const std::string& path) {
    rt::http::ClientOptions o;
    o.tls.root_cas_pem = zuinfra::DevCertPEM();
    o.tls.server_name = zuinfra::kCoordinatorServerName;
    rt::http::Client c(o);
    return c.Do(rt::http::NewRequest(rt::Background(), "GET", "https://" + https_ + path));
  }

 private:
  std::string https_, http_;
  LockedLog log_;
  std::unique_ptr<rt::Command> cmd_;
  bool started_ = false, waited_ = false;
};

// A credentials file for the local cloud.
void WriteCredentials(const std::string& dir) {
  ASSERT_TRUE(rt::WriteFile(dir + "/credentials.json", R"({"project_id":"p","access_token":"t"})", 0600).ok());
}

std::set<std::string> Keys(const rt::json::Value* obj) {
  std::set<std::string> out;
  if (obj) {
    for (const auto& [k, _] : obj->items()) out.insert(k);
  }
  return out;
}

TEST(CoordinatorProgram, DevModeOffTheCloud) {
  rt::testutil::TempDir dir;
  Coordinator co(dir.path(), {"-mode=dev"}, {});
  ASSERT_TRUE(co.log().WaitFor("Coordinator serving on: " + co.https())) << co.log().str();
  std::string log = co.log().str();
  // The start-up's lines, in order.
  size_t at = 0;
  // The version is the tree's revision when the build stamped one, else "dev".
  for (const char* line : {"coordinator version \"", "Loaded configuration \"dev\"",
                           "Kube support disabled due to error initializing Kubernetes: ", "Running in dev mode",
                           "Coordinator serving on: "}) {
    size_t i = log.find(line, at);
    ASSERT_NE(i, std::string::npos) << line << "\n" << log;
    at = i;
  }
  EXPECT_FALSE(absl::StrContains(log, platform::builderkey::DevMasterKey()));

  auto r = co.Get("/builders?mode=json");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->status_code, 200);
  EXPECT_EQ((*r)->header.Get("Content-Type"), "application/json");
  auto body = (*r)->ReadBody();
  ASSERT_TRUE(body.ok());
  auto doc = rt::json::Parse(*body);
  ASSERT_TRUE(doc.ok()) << doc.status();
  std::set<std::string> builders, hosts;
  for (const auto& [k, _] : dashboard::Builders()) builders.insert(k);
  for (const auto& [k, _] : dashboard::Hosts()) hosts.insert(k);
  EXPECT_EQ(Keys(doc->find("Builders")), builders);
  EXPECT_EQ(Keys(doc->find("Hosts")), hosts);
  EXPECT_TRUE(absl::StartsWith(*body, "{\n\t\"Builders\": {\n\t\t"));

  auto a = co.Get("/status/post-submit-active.json");
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ((*a)->header.Get("Content-Type"), "application/json");
  EXPECT_EQ((*a)->ReadBody().value_or(""), "null\n");

  auto page = co.Get("/builders");
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(absl::StrContains((*page)->ReadBody().value_or(""), "<h2 id='hosts'>Defined Host Types (pools)</h2>"));

  // The status page with the health checkers, and a checker's own page.
  auto front = co.Get("/");
  ASSERT_TRUE(front.ok());
  EXPECT_TRUE(absl::StrContains((*front)->ReadBody().value_or(""), "<a href=\"/status/reposync\">Git mirroring</a>"));
  auto reposync = co.Get("/status/reposync");
  ASSERT_TRUE(reposync.ok());
  EXPECT_EQ((*reposync)->ReadBody().value_or(""), "# \"reposync\" status: Git mirroring\n"
                                                 "# Notes: https://zu.example/source/reposync\nWarn: still checking\n");
  // No base-disk run comes off the cloud: the check says so, not "still
  // running".
  auto basepin = co.Get("/status/basepin");
  ASSERT_TRUE(basepin.ok());
  std::string bp = (*basepin)->ReadBody().value_or("");
  EXPECT_FALSE(absl::StrContains(bp, "still running")) << bp;
  EXPECT_TRUE(absl::StrContains(co.log().str(), "basepin: not creating basepin disks: ")) << co.log().str();

  // The build dashboard renders its builder columns with no corpus server.
  auto dash = co.Get("/dashboard");
  ASSERT_TRUE(dash.ok()) << dash.status();
  EXPECT_EQ((*dash)->status_code, 200);
  EXPECT_TRUE(absl::StrContains((*dash)->ReadBody().value_or(""), "<table class=\"build\">"));
  EXPECT_TRUE(co.log().WaitFor("handleDashboard: error fetching from corpex: ")) << co.log().str();

  // In dev mode nothing listens on the port-80 address.
  EXPECT_FALSE(rt::net::Dial(rt::Background(), "tcp", co.http()).ok());
}

TEST(CoordinatorProgram, UnknownModeStops) {
  rt::testutil::TempDir dir;
  WriteCredentials(dir.path());
  ASSERT_TRUE(rt::WriteFile(dir.path() + "/key", "k3y\n", 0600).ok());
  Coordinator co(dir.path(),
                 {"-mode=bogus", "-env=" + buildenv::Production()->ProjectName, "-masterkey=" + dir.path() + "/key"}, {});
  EXPECT_EQ(co.WaitExit(), "exit status 1");
  EXPECT_TRUE(absl::StrContains(co.log().str(), "Unknown mode: \"bogus\"")) << co.log().str();
  EXPECT_FALSE(absl::StrContains(co.log().str(), "k3y"));
}

// Started where no "dashboard.html" can be found, it stops at start-up.
TEST(CoordinatorProgram, MissingDashboardTemplateStops) {
  rt::testutil::TempDir dir;
  Coordinator co(dir.path(), {"-mode=dev"}, {}, dir.path());
  EXPECT_EQ(co.WaitExit(), "exit status 1");
  EXPECT_TRUE(absl::StrContains(co.log().str(), "dashboard template: reading the template: ")) << co.log().str();
  EXPECT_FALSE(absl::StrContains(co.log().str(), "Coordinator serving on: "));
}

TEST(CoordinatorProgram, NoKeyOffTheCloudStops) {
  rt::testutil::TempDir dir;
  Coordinator co(dir.path(), {}, {});
  EXPECT_EQ(co.WaitExit(), "exit status 1");
  EXPECT_TRUE(absl::StrContains(co.log().str(), "No builder master key provided")) << co.log().str();
}

// The production path on the local backends "on the cloud": the mode is
// detected as "prod", HTTPS serves the agent bucket's certificate and port
// 80 redirects.
TEST(CoordinatorProgram, ProdOnTheLocalCloud) {
  rt::testutil::TempDir dir;
  WriteCredentials(dir.path());
  buildenv::Environment* prod = buildenv::Production();
  // The SSH gateway's key pair: its private key in the agent bucket, the
  // public half in the secret store.
  std::string out;
  rt::Command kg({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.path() + "/gw_key"});
  ASSERT_TRUE(kg.CombinedOutput(&out).ok()) << out;
  const std::string sshAddr = rt::testutil::FreeLoopbackAddr();
  {
    platform::secretstore::LocalStore secrets(dir.path() + "/secrets");
    ASSERT_TRUE(secrets.Put("builder-master-key", "m4ster\n").ok());
    ASSERT_TRUE(secrets.Put("lwulh-bwqhzckm", "bot-pw").ok());
    ASSERT_TRUE(secrets.Put("lorrin-ssh-public-key", *rt::ReadFile(dir.path() + "/gw_key.pub")).ok());
    auto os = platform::objstore::OpenLocal(dir.path() + "/objstore");
    ASSERT_TRUE(os.ok());
    for (auto [name, text] : {std::pair{"graner-cert.pem", zuinfra::DevCertPEM()},
                              std::pair{"graner-key.pem", zuinfra::DevKeyPEM()},
                              std::pair{"coordinator-lorrin-ssh.key", *rt::ReadFile(dir.path() + "/gw_key")}}) {
      auto w = (*os)->NewWriter(rt::Background(), prod->TasklingBucket, name);
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE((*w)->Write(text).ok());
      ASSERT_TRUE((*w)->Close().ok());
    }
  }
  Coordinator co(dir.path(), {},
                 {{"metadata.on_cloud", "true"},
                  {"metadata.project_id", prod->ProjectName},
                  {"metadata.zone", "projects/1/zones/us-central1-f"},
                  {"metadata.internal_ip", "10.0.0.2"},
                  {"metadata.external_ip", "203.0.113.7"},
                  {"metadata.scopes", pool::ScopeURL("/auth/cloud-platform")},
                  {"buildenv.prod.autocert_bucket", ""},
                  {"objstore.dir", dir.path() + "/objstore"},
                  {"secretstore.dir", dir.path() + "/secrets"},
                  {"coordinator.ssh_addr", sshAddr}});
  ASSERT_TRUE(co.log().WaitFor("Coordinator serving on: " + co.https())) << co.log().str();
  // The SSH gateway serves with the key pair (written to a private file).
  EXPECT_TRUE(co.log().WaitFor("running SSH server on " + sshAddr)) << co.log().str();
  EXPECT_TRUE(co.log().WaitFor("ssh: writeSSHPrivateKeyToTempFile = ")) << co.log().str();
  {
    auto c = rt::net::Dial(rt::Background(), "tcp", sshAddr);
    ASSERT_TRUE(c.ok()) << c.status();
    char banner[8];
    ASSERT_TRUE(rt::ReadFull(**c, banner, sizeof banner).ok());
    EXPECT_EQ(std::string(banner, sizeof banner), "SSH-2.0-");
  }
  std::string log = co.log().str();
  EXPECT_TRUE(absl::StrContains(log, "TryBot builders enabled.")) << log;
  EXPECT_TRUE(absl::StrContains(log, "Running in prod mode")) << log;
  // The module proxy on the address of its setting; the metrics reporter runs.
  EXPECT_TRUE(co.log().WaitFor("internal module proxy serving on 127.0.0.1:")) << co.log().str();
  EXPECT_FALSE(absl::StrContains(co.log().str(), "the metrics reporter: not part of this build yet"));
  EXPECT_FALSE(absl::StrContains(co.log().str(), "the internal module proxy: not part of this build yet"));
  // Trybot discovery runs (the corpus server of the default setting does
  // not answer here); the base disks are made in the local VM service.
  EXPECT_TRUE(co.log().WaitFor("failed to find trybot work: ")) << co.log().str();
  EXPECT_FALSE(absl::StrContains(co.log().str(), "trybot work discovery: not part of this build yet"));
  EXPECT_TRUE(co.log().WaitFor("basepin: created basepin disks after")) << co.log().str();
  EXPECT_FALSE(absl::StrContains(log, "m4ster"));
  EXPECT_FALSE(absl::StrContains(log, "bot-pw"));

  auto r = co.Get("/status/post-submit-active.json");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->ReadBody().value_or(""), "null\n");

  // Port 80.
  rt::http::ClientOptions o;
  o.max_redirects = 0;
  rt::http::Client c(o);
  auto req = rt::http::NewRequest(rt::Background(), "GET", "http://" + co.http() + "/builders?mode=json&x=1");
  req.host = "farmer.zu.example";
  auto red = c.Do(std::move(req));
  ASSERT_TRUE(red.ok()) << red.status();
  EXPECT_EQ((*red)->status_code, 301);
  EXPECT_EQ((*red)->header.Get("Location"), "https://farmer.zu.example/builders?mode=json&x=1");
  EXPECT_EQ((*red)->header.Get("Connection"), "close");
}

TEST(CoordinatorProgram, DebugStacksNeedALocalPeerOrTheKey) {
  rt::testutil::TempDir dir;
  Coordinator co(dir.path(), {"-mode=dev"}, {});
  ASSERT_TRUE(co.log().WaitFor("Coordinator serving on: " + co.https())) << co.log().str();
  auto r = co.Get("/debug/zuroutines");  // from loopback
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->status_code, 200);
  std::string body = (*r)->ReadBody().value_or("");
  EXPECT_TRUE(absl::StrContains(body, "thread ")) << body.substr(0, 400);
}

}  // namespace
}  // namespace coordinator
