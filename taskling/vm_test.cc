/*
 * Runs StartNewVM against a local cloud whose machines are processes on this host, and checks its
 * helper functions on their own. The LocalCloud tests follow a VM from the insert request through
 * its callbacks to an answering agent and its deletion, then the refusals, then an agent that
 * stays silent. The remaining tests need no booted machine: they compare metadata and the
 * container declaration with exact expected values, and drive the image lookup through its cache.
 * Hosts, settings and that cache are shared by the process, so tests set up or reset what they
 * rely on.
 */
#include "taskling/vm.h"

#include <unistd.h>

#include <optional>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "dashboard/hosts.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "runtime/hex.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/task.h"
#include "runtime/testing_process.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/machineconf.h"
#include "taskling/testing_localcloud.h"
#include "taskling/vmservice.h"

namespace taskling {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::kLocalContainerHost;
using testing::kLocalVMHost;
constexpr const char* kHost = kLocalVMHost;
constexpr const char* kContainerHost = kLocalContainerHost;

class LocalCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so svc_ is set whenever
    // a body uses it.
    if (!cloud_.Init()) GTEST_SKIP() << cloud_.skip_reason();
    svc_ = cloud_.svc();
  }
  void Set(const std::string& k, const std::string& v) { cloud_.Set(k, v); }
  static std::string Project() { return testing::LocalCloud::Project(); }

  testing::LocalCloud cloud_;
  std::shared_ptr<platform::vmservice::LocalVMService> svc_;
};

// Follows one VM through its whole life: callbacks in order, the instance as the service recorded
// it, a live agent, then deletion with its processes gone.
TEST_F(LocalCloud, BootsAnAgentThroughBootstub) {
  std::vector<std::string> steps;
  std::string probe_url;
  VMOpts o;
  o.Timing = cloud_.Timing();
  o.Zone = "us-central1-b";
  // An extra attribute, expected after delete-at in the key list below.
  o.Meta = {{"extra", "1"}};
  o.OnInstanceRequested = [&] { steps.push_back("requested"); };
  o.OnInstanceCreated = [&] { steps.push_back("created"); };
  o.OnGotInstanceInfo = [&](const platform::vmservice::Instance&) { steps.push_back("info"); };
  o.OnBeginTasklingProbe = [&](const std::string& url) { probe_url = url; };
  // Taken before the call to give delete-at a lower bound. DeleteIn is left at zero, which means
  // 30 minutes.
  const absl::Time before = absl::Now();
  auto c = StartNewVM({}, buildenv::Staging(), "taskling-localvm-rn0000001", kHost, o);
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_THAT(steps, ElementsAre("requested", "created", "info"));

  auto inst = svc_->GetInstance(rt::Background(), Project(), "us-central1-b", "taskling-localvm-rn0000001");
  ASSERT_TRUE(inst.ok());
  const std::string ip = inst->NetworkInterfaces[0].NetworkIP;
  EXPECT_EQ(probe_url, "http://" + ip + ":" + settings::Get("qce.local.agent_port"));
  EXPECT_EQ(inst->Description, "Zu Builder for host-linux-localvm-test");
  EXPECT_THAT(inst->MachineType, HasSubstr("/zones/us-central1-b/machineTypes/n1-highcpu-2"));
  EXPECT_THAT(inst->Disks[0].SourceImage, HasSubstr("/global/images/debian-local"));
  EXPECT_THAT(inst->Disks[0].DiskType, HasSubstr("/diskTypes/pd-ssd"));
  std::vector<std::string> keys;
  int64_t delete_at = 0;
  for (const auto& it : inst->Metadata->Items) {
    keys.push_back(it.Key);
    if (it.Key == "delete-at") { ASSERT_TRUE(absl::SimpleAtoi(it.Value.value_or(""), &delete_at)); }
  }
  EXPECT_THAT(keys, ElementsAre("taskling-binary-url", "taskling-host-type", "delete-at", "extra"));
  // The service keeps whole seconds, so the value is held between two bounds: a call begun at
  // second 1000 and finished by 1003 must have written 2800 to 2803.
  EXPECT_GE(delete_at, absl::ToUnixSeconds(before + absl::Minutes(30)));
  EXPECT_LE(delete_at, absl::ToUnixSeconds(absl::Now() + absl::Minutes(30)));

  // The agent answers at the machine's own address only.
  auto st = (*c)->GetStatus(rt::Background());
  EXPECT_TRUE(st.ok()) << st.status();
  EXPECT_FALSE(rt::net::Dial(rt::Background(), "tcp", "127.0.0.1:" + settings::Get("qce.local.agent_port")).ok());

  // The pid has to be read while the instance exists; after DestroyVM the service no longer finds
  // it.
  const int pid = svc_->BootPid(Project(), "us-central1-b", "taskling-localvm-rn0000001");
  EXPECT_GT(pid, 0);
  // The machine's processes: the boot program and the agent it started.
  rt::testutil::ExitWatch machine;
  // The group is watched before the deletion, so that Wait below can tell that these very
  // processes ended. Two is the least expected: boot program and agent.
  EXPECT_GE(machine.AddGroup(rt::testutil::ExitWatch::GroupOf(pid)), 2);
  EXPECT_TRUE(DestroyVM(*c, svc_, Project(), "us-central1-b", "taskling-localvm-rn0000001").ok());
  EXPECT_TRUE(absl::IsNotFound(
      svc_->GetInstance(rt::Background(), Project(), "us-central1-b", "taskling-localvm-rn0000001").status()));
  EXPECT_TRUE(machine.Wait());
  auto s = rt::ReadFile(absl::StrCat("/proc/", pid, "/stat"));
  // An exited process either has no stat file or shows state Z until its parent reaps it; both
  // count as gone. The message reads *s when the expectation fails, and then s is ok.
  EXPECT_TRUE(!s.ok() || absl::StrContains(*s, ") Z ")) << *s;
  // The agent went with its machine.
  EXPECT_FALSE(rt::net::Dial(rt::Background(), "tcp", ip + ":" + settings::Get("qce.local.agent_port")).ok());
}

// Three cases fail before any insert request. The last is accepted and then fails in its
// operation, so OnInstanceRequested fires but OnInstanceCreated does not.
TEST_F(LocalCloud, RefusalsBeforeAndAtCreation) {
  // The test host's machine type is n1-highcpu-2, so a limit of one CPU makes its insert exceed
  // the quota. The optional lets the override end before the test does.
  std::optional<settings::ScopedOverride> cpus(std::in_place, "qce.local.cpus", "1");
  struct Case {
    std::string host;
    buildenv::Environment* env;
    std::string want;
    bool requested;
  } cases[] = {
      {"host-nope", buildenv::Staging(), "invalid host type \"host-nope\"", false},
      {"host-linux-amd64-localdev", buildenv::Staging(),
       "host \"host-linux-amd64-localdev\" is type \"Reverse (dedicated machine/VM)\"; want either a VM or container "
       "type",
       false},
      {kHost, buildenv::Development(), "taskling: missing required ProjectID option", false},
      {kHost, buildenv::Staging(),
       "Error creating instance: &{Code:QUOTA_EXCEEDED Location: Message:Quota 'CPUS' exceeded.  Limit: 1 in region "
       "us-central1.}",
       true},
  };
  for (const auto& c : cases) {
    bool requested = false, created = false;
    VMOpts o;
    o.Timing = cloud_.Timing();
    o.Zone = "us-central1-a";
    o.OnInstanceRequested = [&] { requested = true; };
    o.OnInstanceCreated = [&] { created = true; };
    auto got = StartNewVM({}, c.env, "taskling-refused-rn0000002", c.host, o);
    EXPECT_EQ(got.status().message(), c.want) << c.host;
    EXPECT_EQ(requested, c.requested) << c.host;
    EXPECT_FALSE(created) << c.host;
  }
  cpus.reset();
  auto list = svc_->ListInstances(rt::Background(), Project(), "us-central1-a");
  // No refused case may leave an instance behind; a failed listing is accepted as well as an empty
  // one.
  EXPECT_TRUE(!list.ok() || list->empty());
}

// StartNewVM blocks on a fake clock in a second thread while this thread moves the time, so the
// five-minute probe limit passes without a real wait.
TEST_F(LocalCloud, AgentThatNeverAnswers) {
  // A machine whose boot program fails: the probe gives up after its limit.
  Set("qce.local.bootstub", "/bin/false");
  rt::FakeClock clock;
  int probes = 0;
  VMOpts o;
  // Just the clock is replaced. The default limit and pause stay, and the count of 300 below
  // depends on them.
  o.Timing.clock = &clock;
  o.Zone = "us-central1-c";
  o.OnEndTasklingProbe = [&](const rt::http::Response* res, const absl::Status& err) {
    EXPECT_EQ(res, nullptr);
    EXPECT_FALSE(err.ok());
    ++probes;
  };
  absl::StatusOr<std::shared_ptr<Client>> got;
  rt::Event done;
  std::thread th([&] {
    // Both got and probes are written on this thread; the main thread reads them after join.
    got = StartNewVM({}, buildenv::Staging(), "taskling-silent-rn0000003", kHost, o);
    done.Fire();
  });
  while (!done.WaitFor(absl::ZeroDuration())) {
    // Time moves once the other thread is waiting on the clock. The 50 ms bound returns to the
    // check of done, as no new wait comes after StartNewVM has ended.
    if (clock.WaitForPending(1, absl::Milliseconds(50))) clock.Advance(absl::Seconds(1));
  }
  th.join();
  EXPECT_THAT(got.status().message(), HasSubstr("unable to probe taskilng at http://127.0.0."));
  // The message counts one attempt more than the callback saw: 301 for 300 failed probes.
  EXPECT_THAT(got.status().message(), HasSubstr(absl::StrCat(" after ", probes + 1, " attempts")));
  // Five minutes with a one-second pause after each failure gives 300 probes.
  EXPECT_EQ(probes, 300);
  // The machine is left for the caller to delete.
  EXPECT_TRUE(svc_->GetInstance(rt::Background(), Project(), "us-central1-c", "taskling-silent-rn0000003").ok());
}

TEST(VMMetadata, AttributesInOrder) {
  // The test hosts must be registered before they are looked up; at() throws for a missing key.
  testing::LocalCloud::AddHosts();
  const auto& vm = *dashboard::Hosts().at(kHost);
  const auto& ct = *dashboard::Hosts().at(kContainerHost);
  // A fixed time makes delete-at exact: 30 minutes gives 1700001800 and 10 minutes gives
  // 1700000600. The negative case must have no such key.
  const absl::Time now = absl::FromUnixSeconds(1700000000);
  KeyPair kp{"CERT", "KEY"};
  struct Case {
    const dashboard::HostConfig* host;
    KeyPair tls;
    absl::Duration del;
    std::vector<std::string> keys;
  } cases[] = {
      {&vm, {}, absl::Minutes(30), {"taskling-binary-url", "taskling-host-type", "delete-at", "z"}},
      {&vm, {}, -absl::Seconds(1), {"taskling-binary-url", "taskling-host-type", "z"}},
      {&ct, kp, absl::Minutes(10),
       {"taskling-binary-url", "taskling-host-type", "tls-cert", "tls-key", "password", "qce-container-declaration",
        "delete-at", "z"}},
  };
  for (const auto& c : cases) {
    VMOpts o;
    o.ProjectID = "proj";
    o.TLS = c.tls;
    o.DeleteIn = c.del;
    o.Meta = {{"z", "last"}};
    auto md = VMMetadata(*c.host, *buildenv::Staging(), o, now);
    std::vector<std::string> keys;
    for (const auto& it : md) {
      keys.push_back(it.Key);
      if (it.Key == "delete-at") { EXPECT_EQ(*it.Value, absl::StrCat(1700000000 + absl::ToInt64Seconds(c.del))); }
      // The password is derived from the key pair, so it appears together with the TLS attributes.
      if (it.Key == "password") { EXPECT_EQ(*it.Value, kp.Password()); }
    }
    EXPECT_EQ(keys, c.keys);
  }
  // Compared as one string because indentation carries meaning in YAML. The memory-backed volume
  // tmpfs-0 is what gets mounted at /workdir.
  EXPECT_EQ(ContainerDeclaration("proj", "img:1"),
            "spec:\n"
            "  containers:\n"
            "  - name: taskling\n"
            "    image: '" + settings::Get("qce.container_registry") + "/proj/img:1'\n"
            "    volumeMounts:\n"
            "    - name: tmpfs-0\n"
            "      mountPath: /workdir\n"
            "    securityContext:\n"
            "      privileged: true\n"
            "    stdin: false\n"
            "    tty: false\n"
            "  restartPolicy: Always\n"
            "  volumes:\n"
            "  - name: tmpfs-0\n"
            "    emptyDir:\n"
            "      medium: Memory\n");
}

TEST(PodnixImage, NewestNotDeprecatedAndCached) {
  rt::testutil::TempDir tmp("podnix-");
  platform::vmservice::LocalVMService svc(tmp / "qce");
  // The cache outlives a single test, so an image found earlier in this process could otherwise
  // answer the first lookup.
  internal::ResetPodnixCache();
  // This failure must not be cached: the lookup after the images are added succeeds without a
  // reset in between.
  EXPECT_EQ(PodnixImage(svc).status().message(), "no image found");
  const std::string proj = settings::Get("qce.podnix_project");
  const std::string fam = settings::Get("qce.podnix_family");
  ASSERT_FALSE(proj.empty());
  {
    auto s = svc.AddImage(proj, {"a", "link-a", fam, "2020-01-01T00:00:00Z", ""});
    ASSERT_TRUE(s.ok()) << s;
  }
  // Newer than the expected image but deprecated, so it must be passed over; "d" below is newer
  // still but belongs to another family.
  ASSERT_TRUE(svc.AddImage(proj, {"b", "link-b", fam, "2022-01-01T00:00:00Z", "DEPRECATED"}).ok());
  ASSERT_TRUE(svc.AddImage(proj, {"c", "link-c", fam, "2021-01-01T00:00:00Z", ""}).ok());
  ASSERT_TRUE(svc.AddImage(proj, {"d", "link-d", "other", "2023-01-01T00:00:00Z", ""}).ok());
  EXPECT_EQ(PodnixImage(svc).value_or(""), "link-c");
  // Now the newest match, yet the next lookup must still return link-c from the cache; link-e
  // appears after the reset.
  ASSERT_TRUE(svc.AddImage(proj, {"e", "link-e", fam, "2024-01-01T00:00:00Z", ""}).ok());
  EXPECT_EQ(PodnixImage(svc).value_or(""), "link-c");  // cached
  internal::ResetPodnixCache();
  EXPECT_EQ(PodnixImage(svc).value_or(""), "link-e");
  // Keeps link-e from reaching later tests in the same process.
  internal::ResetPodnixCache();
}

}  // namespace
}  // namespace taskling
