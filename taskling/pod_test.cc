/*
 * Tests the image name join, the exact JSON of a pod record, and StartPod against a local cluster.
 * The StartPod tests either let the cluster run the real agent or move a pod to Running by hand.
 * In the second case OnPodCreating spawns a task that waits for the pod and gives it a loopback
 * address, where the test holds port 80 with a server that answers or a listener that stays
 * silent.
 */
#include "taskling/pod.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "buildenv/buildenv.h"
#include "dashboard/hosts.h"
#include "gmock/gmock.h"
#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "kubernetes/client.h"
#include "platform/kubeapi/localcluster.h"
#include "kubernetes/testing_cluster.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/testing_server.h"

namespace taskling {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPodHost[] = "host-linux-pod-test";

// Hosts() is shared by the whole process. Assigning by key replaces the entry, so each test may
// call this again. The image's leading "/" exercises the trimming in imageID, and $BUCKET is
// replaced by the environment's bucket in the record.
void AddHost() {
  dashboard::HostConfig c;
  c.HostType = kPodHost;
  c.ContainerImage = "/linux-x86-std:latest";
  c.tasklingURLTmpl = "https://objstore.example/$BUCKET/taskling.linux-amd64";
  dashboard::Hosts()[kPodHost] = std::make_shared<dashboard::HostConfig>(c);
}

std::string BinDir() {
  return rt::testutil::BinaryDir() + "/bin";
}

// The cases have one, two and no slashes on each side of the joint. The slash inside
// "reg.example/zu-staging" must survive, as only the ends are trimmed.
TEST(PodImage, JoinedWithOneSlash) {
  EXPECT_EQ(imageID("reg.example/zu-staging/", "/linux-x86-std:latest"), "reg.example/zu-staging/linux-x86-std:latest");
  EXPECT_EQ(imageID("reg.example//", "//img"), "reg.example/img");
  EXPECT_EQ(imageID("reg.example", "img"), "reg.example/img");
}

// Compares the whole marshalled text, so an added, dropped or reordered field fails the test. The
// same options object is then changed step by step, and each change carries over to the checks
// below it.
TEST(PodRecordTest, FieldForField) {
  AddHost();
  PodOpts o;
  o.ProjectID = buildenv::Staging()->ProjectName;
  o.ImageRegistry = "reg.example/p/";
  o.DeleteIn = absl::Minutes(45);
  // A fixed time makes "delete-at" exact: 45 minutes are 2700 seconds, giving 1700002700.
  const absl::Time now = absl::FromUnixSeconds(1700000000);
  auto pod = PodRecord("taskling-pod-test-rnabc1234", kPodHost, o, now);
  ASSERT_TRUE(pod.ok()) << pod.status();
  std::string j = rt::json::Marshal(*pod);
  EXPECT_EQ(j, absl::StrCat(
                   R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"taskling-pod-test-rnabc1234",)",
                   R"("creationTimestamp":null,"labels":{"name":"taskling-pod-test-rnabc1234","role":"taskling",)",
                   R"("type":"host-linux-pod-test"},"annotations":{"delete-at":"1700002700"}},"spec":{"containers":)",
                   R"([{"name":"taskling","image":"reg.example/p/linux-x86-std:latest","command":)",
                   R"(["/usr/local/bin/bootstub"],"ports":[{"containerPort":80}],"env":[{"name":)",
                   R"("META_TASKLING_BINARY_URL","value":"https://objstore.example/)",
                   buildenv::Staging()->TasklingBucket,
                   R"(/taskling.linux-amd64"},{"name":"META_TASKLING_HOST_TYPE","value":"host-linux-pod-test"}],)",
                   R"("resources":{"limits":{"cpu":"8","memory":"4000000Ki"},"requests":{"cpu":"2",)",
                   R"("memory":"4000000Ki"}},"imagePullPolicy":"Always"}],"restartPolicy":"Never"},"status":{}})"));

  o.DeleteIn = absl::ZeroDuration();
  EXPECT_TRUE(PodRecord("p", kPodHost, o, now)->ObjectMeta.Annotations.empty());
  // Only zero leaves the annotation out; minus 60 seconds still writes one.
  o.DeleteIn = -absl::Minutes(1);
  EXPECT_EQ(PodRecord("p", kPodHost, o, now)->ObjectMeta.Annotations["delete-at"], "1699999940");

  auto kp = testing::SelfSigned();
  o.TLS = {kp.cert, kp.key};
  auto tls = PodRecord("p", kPodHost, o, now);
  // Two fixed variables plus certificate, key and password, in that order; the indexes below
  // depend on it.
  ASSERT_EQ(tls->Spec.Containers[0].Env.size(), 5u);
  EXPECT_EQ(tls->Spec.Containers[0].Env[2].Name, "META_TLS_CERT");
  EXPECT_EQ(tls->Spec.Containers[0].Env[3].Value, kp.key);
  EXPECT_EQ(tls->Spec.Containers[0].Env[4].Value, o.TLS.Password());

  // PodRecord gives one message both for a type it does not find and for one that is not a
  // container.
  EXPECT_EQ(PodRecord("p", "host-linux-amd64-bookworm", o, now).status().message(),
            "invalid builder type \"host-linux-amd64-bookworm\"");
  EXPECT_EQ(PodRecord("p", "nope", o, now).status().message(), "invalid builder type \"nope\"");
  // The host type is checked before the project, so it has to be valid here for the project's
  // error to show.
  o.ProjectID = "elsewhere";
  EXPECT_EQ(PodRecord("p", kPodHost, o, now).status().message(), "unknown project \"elsewhere\"");
}

class StartPodTest : public ::testing::Test {
 protected:
  // Call this first in each test: it registers the host type and fills cluster_, kube_ and opts_.
  // TLS stays empty, so the agent is expected on port 80 unless a test sets a key pair. The 20 ms
  // pause replaces the default second between probe tries.
  void Start(bool run) {
    AddHost();
    auto c = kubernetes::testing::StartCluster(tmp_.path() + "/cluster", run);
    ASSERT_TRUE(c.ok()) << c.status();
    cluster_ = std::move(*c);
    kube_ = kubernetes::testing::ClientOf(*cluster_, absl::Milliseconds(20));
    opts_.ProjectID = buildenv::Staging()->ProjectName;
    opts_.ImageRegistry = "reg.example/p";
    opts_.Timing.probe_pause = absl::Milliseconds(20);
  }
  // Members are destroyed in reverse order, so the cluster goes before the directory that holds
  // its files.
  rt::testutil::TempDir tmp_;
  std::unique_ptr<platform::kubeapi::LocalCluster> cluster_;
  std::shared_ptr<kubernetes::Client> kube_;
  PodOpts opts_;
};

// The pod's container is the real agent, reached over TLS with its key
// pair and password; closing the client halts it and the pod ends.
TEST_F(StartPodTest, AgentAnswersOverTLS) {
  // The test needs the built agent as an executable file and is skipped without it.
  if (::access((BinDir() + "/taskling").c_str(), X_OK) != 0) GTEST_SKIP() << "taskling not built";
  // Both overrides are set before the cluster starts and stay for the whole test. The first makes
  // the pod run the built agent, and the second moves the agent and StartPod to the same port.
  settings::ScopedOverride prog("kube.local.bootstub", BinDir() + "/taskling");
  // Connections to port 443 may be refused on a build machine.
  settings::ScopedOverride port("taskling.pod_tls_port", "18443");
  Start(true);
  auto kp = testing::SelfSigned();
  opts_.TLS = {kp.cert, kp.key};
  std::vector<std::string> calls;
  // The callbacks run on this task, inside StartPod, so the vector needs no lock.
  opts_.OnPodCreating = [&] { calls.push_back("creating"); };
  opts_.OnPodCreated = [&] { calls.push_back("created"); };
  opts_.OnGotPodInfo = [&] { calls.push_back("info"); };
    auto c = StartPod(rt::Background(), *kube_, "taskling-tls", kPodHost, opts_);
  ASSERT_TRUE(c.ok()) << c.status() << "\n" << kube_->PodLog(rt::Background(), "taskling-tls").value_or("(no log)");
  EXPECT_EQ(calls, (std::vector<std::string>{"creating", "created", "info"}));
  EXPECT_THAT((*c)->URL(), StartsWith("https://127.0.0."));
  EXPECT_THAT((*c)->IPPort(), ::testing::EndsWith(":18443"));
  auto st = (*c)->WorkDir(rt::Background());  // a protected route: the password is checked
  EXPECT_TRUE(st.ok()) << st.status();
  // Without the password the agent refuses.
  auto anon = NewClient((*c)->IPPort(), KeyPair{kp.cert, ""});
  // This client keeps the certificate and lacks only the key, so it differs in one point from the
  // client that succeeded above.
  EXPECT_FALSE(anon->WorkDir(rt::Background()).ok());
  (*c)->Close().IgnoreError();
  // The halted agent ends its pod.
  EXPECT_TRUE(cluster_->WaitForPod("taskling-tls", {"Failed", "Succeeded"}));
  // A failed lookup falls back to a default PodStatus, which makes the check below fail with a
  // message rather than abort.
  std::string phase = kube_->PodStatus(rt::Background(), "taskling-tls").value_or(api::PodStatus{}).Phase;
  EXPECT_TRUE(phase == "Failed" || phase == "Succeeded") << phase;
}

// A loopback address whose port 80 this test holds and never answers (a
// listener that accepts nothing: a connection is made, no answer comes), so
// that no other test's server can take it meanwhile.
struct QuietAddr {
  std::string ip = "127.0.0.1";
  std::unique_ptr<rt::net::Listener> held;
};
// Searches downward from 200 while FakeAgent searches upward from 2, which keeps the two apart. If
// no address can be bound, the default address is returned and held stays null.
QuietAddr QuietIP() {
  QuietAddr q;
  for (int n = 200; n > 2; --n) {
    std::string ip = absl::StrCat("127.0.0.", n);
    auto l = rt::net::Listen("tcp", ip + ":80");
    if (l.ok()) {
      q.ip = ip;
      q.held = std::move(*l);
      break;
    }
  }
  return q;
}

// An agent address the test serves itself, on a loopback address of its own.
class FakeAgent {
 public:
  // Takes the first loopback address whose port 80 can be bound. The status function runs for
  // every request. If none can be bound, nothing is served and ok() is false, which the caller
  // must check.
  explicit FakeAgent(std::function<int()> status) {
    for (int n = 2; n < 250 && !ln_; ++n) {
      auto l = rt::net::Listen("tcp", absl::StrCat("127.0.0.", n, ":80"));
      if (l.ok()) {
        ip_ = absl::StrCat("127.0.0.", n);
        ln_ = std::shared_ptr<rt::net::Listener>(std::move(*l));
      }
    }
    srv_ = std::make_unique<rt::http::Server>([status](rt::http::ResponseWriter& w, rt::http::Request&) {
      w.WriteHeader(status());
    });
    if (ln_) (void)tasks_.Spawn([this] { srv_->ServeShared(ln_).IgnoreError(); });
  }
  ~FakeAgent() {
    // Close has to come before Wait, because the serving task ends only when the server is closed.
    // Wait then keeps the members alive until that task is done with them.
    srv_->Close();
    tasks_.Wait();
  }
  bool ok() const { return ln_ != nullptr; }
  const std::string& ip() const { return ip_; }

 private:
  std::string ip_;
  std::shared_ptr<rt::net::Listener> ln_;
  std::unique_ptr<rt::http::Server> srv_;
  rt::TaskGroup tasks_;
};

TEST_F(StartPodTest, ProbeAnswers) {
  Start(false);
  // The pod is made to run by hand, with the fake agent's address.
  auto runWhenCreated = [&](const std::string& name, const std::string& ip) {
    // The callback must return before StartPod submits the pod, so waiting here directly would
    // never see it. The spawned task waits instead, with its own copies of the name and address.
    opts_.OnPodCreating = [this, name, ip] {
      // Called before the pod is made: it runs once the cluster has it.
      (void)rt::Spawn([this, name, ip] {
        if (cluster_->WaitForPod(name)) cluster_->SetPodPhase(name, "Running", "", ip).IgnoreError();
      });
    };
  };
  {
    FakeAgent agent([] { return 500; });
    if (!agent.ok()) GTEST_SKIP() << "no loopback port 80";
    runWhenCreated("p500", agent.ip());
    auto c = StartPod(rt::Background(), *kube_, "p500", kPodHost, opts_);
    // The listener is bound before the pod runs, so the first request already gets an answer, and
    // any answer ends the probe.
    EXPECT_EQ(c.status().message(), "taskling returned HTTP status code 500 on try number 1");
  }
  {
    // No agent listens: the probe retries until the pod leaves Running.
    rt::testutil::LogCapture logs;
    QuietAddr quiet = QuietIP();
    runWhenCreated("gone", quiet.ip);
    // Runs after StartPod has seen Running and before it spawns the probe, so the first status
    // poll can already find Failed. Any earlier, the phase check would report an invalid state
    // instead.
    opts_.OnGotPodInfo = [this] { (void)cluster_->SetPodPhase("gone", "Failed"); };
    auto c = StartPod(rt::Background(), *kube_, "gone", kPodHost, opts_);
    EXPECT_EQ(c.status().message(), "taskling pod left the Running phase and entered phase \"Failed\"");
    // StartPod tries to fetch the log before it returns; here that fails, and the error above is
    // unaffected.
    EXPECT_GE(logs.Count("failed to retrieve log for pod \"gone\""), 1);
    // The options are shared by all blocks, so the callback would otherwise touch this pod again
    // in the next one.
    opts_.OnGotPodInfo = nullptr;
  }
  {
    // The probe's time limit.
    QuietAddr quiet = QuietIP();
    runWhenCreated("silent", quiet.ip);
    // Far below the 5 second request timeout, so an unanswered request is ended by this limit.
    opts_.Timing.probe_limit = absl::Milliseconds(100);
    auto c = StartPod(rt::Background(), *kube_, "silent", kPodHost, opts_);
    // On a loaded machine the limit may already end the wait for Running.
    EXPECT_TRUE(absl::EndsWith(c.status().message(), "context deadline exceeded")) << c.status();
  }
  {
    // A pod that is refused never reaches the probe.
    cluster_->SetAnswer("POST", "/api/v1/namespaces/default/pods", 500, "full");
    // No pod will appear under this name, so there is nothing for a spawned task to wait for.
    opts_.OnPodCreating = nullptr;
    auto c = StartPod(rt::Background(), *kube_, "refused", kPodHost, opts_);
    EXPECT_THAT(std::string(c.status().message()), StartsWith("http error: 500 POST"));
  }
}

}  // namespace
}  // namespace taskling
