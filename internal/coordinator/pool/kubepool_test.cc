/*
 * Exercises the container pool against a local cluster that serves as both the build and the tools
 * cluster and records the requests it receives, so deletions are checked by counting DELETE lines.
 * SetUp fills the environment, credentials and host type that the pool reads, and NewPool builds a
 * pool with short waits. StartCluster has to come before InitKube wherever InitKube is to succeed,
 * because it records the cluster that the look-up finds. The capacity and status tests move a fake
 * clock by hand; the others run in real time. Poll and sweep are mostly called directly instead of
 * through their loops.
 */
#include "internal/coordinator/pool/kubepool.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "buildenv/buildenv.h"
#include "buildenv/credentials.h"
#include "dashboard/hosts.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/qce.h"
#include "kubernetes/client.h"
#include "platform/kubeapi/clusters.h"
#include "platform/kubeapi/localcluster.h"
#include "kubernetes/testing_cluster.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/client.h"

namespace pool {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The pool drops "host-" from this name, so its pods start with "taskling-linux-kubepool-test-rn".
constexpr char kPodHost[] = "host-linux-kubepool-test";

std::string BinDir() {
  return rt::testutil::BinaryDir() + "/bin";
}

// Gives the same token at once, so the credentials need no network.
class StaticToken : public buildenv::TokenSource {
 public:
  absl::StatusOr<buildenv::OAuthToken> Token() override { return buildenv::OAuthToken{"t"}; }
};

// Keeps the events in the order they were logged. The lock allows logging and reading from
// different threads.
class EventLog : public Logger {
 public:
  // The span keeps a plain pointer to this log and writes its "finish_" event through it, so the
  // log must outlive the span.
  std::unique_ptr<spanlog::Span> CreateSpan(const std::string& event, const std::string& text) override {
    return NewLoggedSpan(this, event, text);
  }
  void LogEventTime(const std::string& event, const std::string& text) override {
    absl::MutexLock l(&mu_);
    // An event without text is stored without a trailing space; PodLeasedAndReleasedOnClose
    // compares such entries exactly, for example "pod_creating".
    events_.push_back(text.empty() ? event : event + " " + text);
  }
  std::vector<std::string> events() const {
    absl::MutexLock l(&mu_);
    return events_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> events_;
};

// The pod has no containers and so requests no resources; CapacityPoll adds containers where it
// needs figures.
api::Pod Annotated(const std::string& name, std::map<std::string, std::string> ann, const std::string& phase = "Running") {
  api::Pod p;
  p.ObjectMeta.Name = name;
  p.ObjectMeta.Annotations = std::move(ann);
  p.Status.Phase = phase;
  return p;
}

class KubePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dashboard::HostConfig c;
    c.HostType = kPodHost;
    c.ContainerImage = "linux-x86-std:latest";
    c.tasklingURLTmpl = "https://objstore.example/$BUCKET/taskling.linux-amd64";
    // The entry is not removed after a test; the next SetUp writes an equal one over it.
    dashboard::Hosts()[kPodHost] = std::make_shared<dashboard::HostConfig>(c);
    env_ = *buildenv::Staging();
    // Must not be 0, which InitKube refuses.
    env_.KubeBuild.MaxNodes = 2;
    env_.PreferContainersOnPodnix = false;
    // sh_ holds a pointer, so a change that a test makes to env_ is seen through the shared state.
    sh_.buildEnv = &env_;
    sh_.qcpCreds = std::make_shared<buildenv::CloudCredentials>(
        buildenv::CloudCredentials{env_.ProjectName, std::make_shared<StaticToken>()});
    // InitKube demands this scope. The override is optional so that InitRefusals can drop it and
    // set it again.
    scopes_.emplace("metadata.scopes", ScopeURL("/auth/cloud-platform"));
    clusters_ = std::make_shared<platform::kubeapi::DirClusterService>(tmp_.path() + "/qke");
  }
  // Tests that start agents leave run true; those that only add ready-made pods with a phase of
  // their own pass false.
  void StartCluster(bool run = true) {
    auto c = kubernetes::testing::StartCluster(tmp_.path() + "/cluster", run);
    ASSERT_TRUE(c.ok()) << c.status();
    cluster_ = std::move(*c);
    // One local cluster serves as both the build and the tools cluster.
    ASSERT_TRUE(kubernetes::testing::RecordAs(*cluster_, *clusters_, env_).ok());
  }
  // A null clock means the real one. The 20 ms waits replace longer ones, such as the 5 s
  // kubePoll, so that a pod's start is noticed quickly. The pool refers to sh_ and therefore has
  // to go before the fixture does.
  std::unique_ptr<KubeTasklingPool> NewPool(rt::Clock* clock = nullptr) {
    KubeTasklingPool::Options o;
    o.clock = clock;
    o.clusters = clusters_;
    o.podTiming.probe_pause = absl::Milliseconds(20);
    o.kubePoll = absl::Milliseconds(20);
    return std::make_unique<KubeTasklingPool>(sh_, o);
  }
  bool Deleted(const std::string& name) {
    for (const auto& r : cluster_->Requests()) {
      if (r == "DELETE /api/v1/namespaces/default/pods/" + name) return true;
    }
    return false;
  }
  // Compares the whole request line, so a longer pod name with the same beginning does not count.
  // A number, not a yes or no, lets the tests notice a second DELETE for one pod.
  int Deletes(const std::string& name) {
    int n = 0;
    for (const auto& r : cluster_->Requests()) n += r == "DELETE /api/v1/namespaces/default/pods/" + name;
    return n;
  }

  // Members are destroyed in reverse order, so the cluster goes before the directory it was
  // started in.
  rt::testutil::TempDir tmp_;
  buildenv::Environment env_;
  SharedState sh_;
  std::optional<settings::ScopedOverride> scopes_;
  std::shared_ptr<platform::kubeapi::DirClusterService> clusters_;
  std::unique_ptr<platform::kubeapi::LocalCluster> cluster_;
};

// Clears one obstacle at a time, which shows the order of InitKube's checks: MaxNodes, then the
// scope, then the cluster look-up.
TEST_F(KubePoolTest, InitRefusals) {
  env_.KubeBuild.MaxNodes = 0;
  auto p = NewPool();
  const std::string prefix = p->registryPrefix();
  EXPECT_EQ(p->InitKube({}).message(), "Kubernetes builders disabled due to KubeBuild.MaxNodes == 0");
  // A refusal for MaxNodes leaves the prefix alone, while the scope refusal below comes after the
  // project name was appended to it.
  EXPECT_EQ(p->registryPrefix(), prefix);

  env_.KubeBuild.MaxNodes = 2;
  scopes_.reset();
  settings::ScopedOverride cloud("metadata.on_cloud", "true");
  settings::ScopedOverride none("metadata.scopes", ScopeURL("/auth/compute"));
  auto q = NewPool();
  EXPECT_EQ(q->InitKube({}).message(), "coordinator not running with access to the Cloud Platform scope.");
  EXPECT_EQ(q->registryPrefix(), prefix + "/" + env_.ProjectName);

  // No cluster of that name: the look-up's error.
  scopes_.emplace("metadata.scopes", ScopeURL("/auth/cloud-platform"));
  // A new pool starts with a prefix that no earlier InitKube extended. The scope check now passes,
  // and the look-up fails because StartCluster was not called and no cluster is recorded.
  auto r = NewPool();
  EXPECT_THAT(std::string(r->InitKube({}).message()), StartsWith("cluster \"tasklings\" could not be found"));
}

// InitKube is never called here, so both errors have to come before GetTaskling needs a cluster
// client.
TEST_F(KubePoolTest, HostTypesAndStoredError) {
  auto p = NewPool();
  EventLog log;
  sh_.kubeErr = absl::UnavailableError("no cluster");
  // kubeErr is already set, yet the host type is what gets reported: it is checked first.
  EXPECT_EQ(p->GetTaskling(rt::Background(), "host-linux-amd64-bookworm", log).status().message(),
            "kubepool: invalid host type \"host-linux-amd64-bookworm\"");
  EXPECT_EQ(p->GetTaskling(rt::Background(), kPodHost, log).status().message(), "no cluster");

  EXPECT_THAT(KubeTasklingPool::podName("host-linux-x86-alpine"), StartsWith("taskling-linux-x86-alpine-rn"));
  // The seven digits are random, so only the length is compared.
  EXPECT_EQ(KubeTasklingPool::podName("host-linux-x86-alpine").size(), std::string("taskling-linux-x86-alpine-rn").size() + 7);
  // A host type without "host-" is used whole.
  EXPECT_THAT(KubeTasklingPool::podName("linux-odd"), StartsWith("taskling-linux-odd-rn"));
}

// A pod built for a request: its agent answers, the table holds it, and
// closing the client deletes it.
TEST_F(KubePoolTest, PodLeasedAndReleasedOnClose) {
  if (::access((BinDir() + "/taskling").c_str(), X_OK) != 0) GTEST_SKIP() << "taskling not built";
  settings::ScopedOverride prog("kube.local.bootstub", BinDir() + "/taskling");
  StartCluster();
  auto p = NewPool();
  std::shared_ptr<kubernetes::Client> tools;
  // The hook runs in a task of the pool, so the test may read tools only after this event, which
  // fires once tools is written.
  rt::Event monitored;
  KubeTasklingPool::Hooks hooks;
  hooks.monitorReposync = [&](std::shared_ptr<kubernetes::Client> c) {
    tools = c;
    monitored.Fire();
  };
  ASSERT_TRUE(p->InitKube(hooks).ok());
  monitored.Wait();
  EXPECT_EQ(tools, p->zuKubeClient());

  EventLog log;
  const absl::Time before = absl::Now();
  auto c = p->GetTaskling(rt::Background(), kPodHost, log);
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_TRUE((*c)->GetStatus(rt::Background()).ok());
  EXPECT_THAT((*c)->String(), HasSubstr("Kube Pod: taskling-linux-kubepool-test-rn"));
  auto pods = p->tasklingsKubeClient()->GetPods(rt::Background());
  ASSERT_TRUE(pods.ok());
  // With exactly one pod in the cluster, the first entry must be the leased one; its random name
  // can only be learned from there.
  ASSERT_EQ(pods->size(), 1u);
  const api::Pod& pod = (*pods)[0];
  const std::string name = pod.ObjectMeta.Name;
  EXPECT_TRUE(p->podUsed(name));
  int64_t at = 0;
  ASSERT_TRUE(absl::SimpleAtoi(pod.ObjectMeta.Annotations.at("delete-at"), &at));
  // The pod may live 45 minutes from its creation: requested at second 1000, it would carry 1000 +
  // 2700 = 3700. The tolerance of 5 s covers the time between taking before and creating the pod.
  EXPECT_NEAR(static_cast<double>(at), static_cast<double>(absl::ToUnixSeconds(before + absl::Minutes(45))), 5);
  EXPECT_EQ(pod.Spec.Containers[0].Image, "registry.zu.example/" + env_.ProjectName + "/linux-x86-std:latest");
  EXPECT_EQ(log.events(), (std::vector<std::string>{"creating_kube_pod " + name, "pod_creating", "pod_created",
                                                   "got_pod_info waiting_for_taskling..."}));
  // The 1 counts table entries. The CPU total after the slash depends on the capacity poll, so it
  // is not compared.
  EXPECT_THAT(p->String(), StartsWith("Kubernetes pool capacity: 1/"));

  (*c)->Close().IgnoreError();
  // The deletion runs in a task of the pool.
  EXPECT_TRUE(p->awaitPodUnused(name));
  // Counted only after the wait, since Close may return before the deletion task has sent its
  // request.
  EXPECT_EQ(Deletes(name), 1);
  EXPECT_TRUE(p->tasklingsKubeClient()->GetPods(rt::Background())->empty());
}

TEST_F(KubePoolTest, FailedStartDeletesThePod) {
  // This program exits at once and never answers as an agent, so the start fails after the pod was
  // created, unlike the 409 case below.
  settings::ScopedOverride prog("kube.local.bootstub", "/bin/false");
  StartCluster();
  auto p = NewPool();
  ASSERT_TRUE(p->InitKube({}).ok());
  EventLog log;
  rt::testutil::LogCapture logs;
  auto c = p->GetTaskling(rt::Background(), kPodHost, log);
  ASSERT_FALSE(c.ok());
  auto ev = log.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_THAT(ev.back(), StartsWith("kube_taskling_create_failure taskling-linux-kubepool-test-rn"));
  EXPECT_EQ(logs.Count("Deleting failed pod \"taskling-linux-kubepool-test-rn"), 1);
  // Checked without waiting: a failed pod is deleted and leaves the table before GetTaskling
  // returns.
  EXPECT_TRUE(p->podsActive().empty());
  EXPECT_TRUE(p->tasklingsKubeClient()->GetPods(rt::Background())->empty());

  // Refused before submission: nothing to delete, nothing in the table.
  cluster_->SetAnswer("POST", "/api/v1/namespaces/default/pods", 409, "");
  c = p->GetTaskling(rt::Background(), kPodHost, log);
  EXPECT_THAT(std::string(c.status().message()), StartsWith("http error: 409 POST"));
  EXPECT_TRUE(p->podsActive().empty());
}

TEST_F(KubePoolTest, CapacityPoll) {
  StartCluster(false);
  // The pool's own poll runs once at start-up and then waits on this clock.
  rt::FakeClock clock;
  auto p = NewPool(&clock);
  EXPECT_EQ(p->capacityString(),
            "<ul><li>0 CPUs running, 0 CPUs pending, 0 total CPUs in cluster</li><li>0 memory running, 0 memory "
            "pending, 0 total memory in cluster</li></ul>");
  ASSERT_TRUE(p->InitKube({}).ok());
  // A pending wait means that the loop's first poll is over. Otherwise it could run while the pods
  // below are being added and log about them too.
  ASSERT_TRUE(clock.WaitForPending(1));
  api::Pod pending = Annotated("a", {}, "Pending");
  api::Container c;
  c.Resources.Requests = {{"cpu", api::MustParse("2")}, {"memory", api::MustParse("4000000Ki")}};
  // Set well above the request of 2 to show that limits do not enter the figures.
  c.Resources.Limits = {{"cpu", api::MustParse("8")}};
  pending.Spec.Containers = {c};
  cluster_->AddPod(pending);
  api::Pod running = Annotated("b", {});
  c.Resources.Requests = {{"cpu", api::MustParse("500m")}, {"memory", api::MustParse("4G")}};
  running.Spec.Containers = {c, c};
  cluster_->AddPod(running);
  api::Pod unknown = Annotated("c", {}, "Unknown");
  // Has a container so that its 500m would show up if a pod in this phase were counted.
  unknown.Spec.Containers = {c};
  cluster_->AddPod(unknown);
  cluster_->AddPod(Annotated("d", {}, "Succeeded"));
  rt::testutil::LogCapture logs;
  p->pollCapacity(rt::Background());
  // CPUs by phase: pod b runs two containers of 500m, which makes 1, and pod a is pending with its
  // request of 2. The 8 comes from the cluster's nodes.
  EXPECT_EQ(p->capacityString(),
            "<ul><li>1 CPUs running, 2 CPUs pending, 8 total CPUs in cluster</li><li>0 memory running, "
            "4000000Ki memory pending, 32Gi total memory in cluster</li></ul>");
  EXPECT_EQ(logs.Count("Pod c in unknown state (\"Unknown\"); ignoring"), 1);

  // A failed poll keeps the figures.
  cluster_->SetAnswer("GET", "/api/v1/nodes", 500, "down");
  p->pollCapacity(rt::Background());
  EXPECT_THAT(p->capacityString(), HasSubstr("8 total CPUs"));
  EXPECT_EQ(logs.Count("failed to retrieve nodes to calculate cluster capacity for " + env_.ProjectName + "/us-central1"), 1);

  // The next poll 15 s after the last one ended.
  cluster_->ClearAnswers();
  // The copy requests 2 CPUs as well, so the next poll finds 2 + 2 = 4 pending.
  api::Pod more = pending;
  more.ObjectMeta.Name = "e";
  cluster_->AddPod(more);
  clock.Advance(absl::Seconds(15));
  // The loop waits on the clock again only when its poll has ended, so the figures can be read
  // from here on.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_THAT(p->capacityString(), HasSubstr("4 CPUs pending"));
}

TEST_F(KubePoolTest, Sweep) {
  StartCluster(false);
  auto p = NewPool();
  ASSERT_TRUE(p->InitKube({}).ok());
  // One hour to either side of the real time, which this pool uses, keeps the test's own running
  // time from mattering.
  const std::string later = absl::StrCat(absl::ToUnixSeconds(absl::Now() + absl::Hours(1)));
  const std::string past = absl::StrCat(absl::ToUnixSeconds(absl::Now() - absl::Hours(1)));
  cluster_->AddPod(Annotated("taskling-old-gen", {{"delete-at", later}}));
  cluster_->AddPod(Annotated("taskling-mine", {{"delete-at", later}}));
  // Enters the pod in the table as if this pool had created it, which is what protects it from the
  // sweep.
  p->setPodUsed("taskling-mine", true);
  cluster_->AddPod(Annotated("other-expired", {{"delete-at", past}}));
  cluster_->AddPod(Annotated("taskling-expired", {{"delete-at", past}}));
  // An unreadable time does not count as expired. The pod is still deleted, because it is named
  // like a taskling pod and is not in the table.
  cluster_->AddPod(Annotated("taskling-bad", {{"delete-at", "abc"}}));
  cluster_->AddPod(Annotated("taskling-empty", {{"delete-at", ""}}));
  cluster_->AddPod(Annotated("taskling-plain", {}));
  cluster_->AddPod(Annotated("reposync-x", {{"app", "reposync"}}));
  rt::testutil::LogCapture logs;
  p->cleanUpOldPods(rt::Background());
  EXPECT_EQ(Deletes("taskling-old-gen"), 1);
  EXPECT_EQ(Deletes("taskling-mine"), 0);
  EXPECT_EQ(Deletes("other-expired"), 1);
  EXPECT_EQ(Deletes("taskling-expired"), 1);  // expired and of an earlier generation: one request
  EXPECT_EQ(Deletes("taskling-bad"), 1);
  EXPECT_EQ(Deletes("taskling-empty"), 1);
  EXPECT_EQ(Deletes("taskling-plain"), 0);
  EXPECT_EQ(Deletes("reposync-x"), 0);
  EXPECT_EQ(logs.Count("cleanUpOldPods: invalid delete-at value \"abc\" seen; ignoring"), 1);
  EXPECT_EQ(logs.Count("cleanUpOldPods: missing delete-at value; ignoring"), 1);
  // Eight pods were added, but taskling-plain has no annotations and is not counted, leaving 7.
  // All of these except reposync-x have delete-at, which makes 6: two expired, one still in use,
  // and three of an earlier generation (old-gen, bad and empty).
  EXPECT_EQ(logs.Count("cleanUpOldPods: loop stats: {Pods:7 WithAttr:7 WithDelete:6 DeletedOld:2 StillUsed:1 "
                       "DeletedOldGen:3}"),
            1);

  // No pod with annotations: no stats line.
  rt::testutil::LogCapture quiet;
  p->cleanUpOldPods(rt::Background());
  EXPECT_EQ(quiet.Count("loop stats"), 1);  // taskling-mine and reposync-x remain
}

TEST_F(KubePoolTest, StatusFragment) {
  rt::FakeClock clock;
  auto p = NewPool(&clock);
  rt::StringWriter w;
  p->WriteHTMLStatus(w);
  // With an empty table the fragment ends after the capacity figures, without a pod list.
  EXPECT_EQ(w.str(), "<b>Kubernetes pool</b> capacity: " + p->capacityString());
  for (int i = 1; i <= 7; ++i) {
    p->setPodUsed(absl::StrCat("taskling-p", i), true);
    clock.Advance(absl::Seconds(1));  // distinct request times, oldest first
  }
  rt::StringWriter seven;
  p->WriteHTMLStatus(seven);
  // Of seven pods the first three and last three are listed; index 3, taskling-p4, gives way to
  // the line for the 7 - 6 = 1 omitted.
  EXPECT_THAT(seven.str(), HasSubstr("<li>... 1 of 7 total omitted ...</li>\n"));
  EXPECT_THAT(seven.str(), HasSubstr("<li>taskling-p3, "));
  EXPECT_THAT(seven.str(), ::testing::Not(HasSubstr("<li>taskling-p4, ")));
  EXPECT_THAT(seven.str(), HasSubstr("<li>taskling-p7, "));
  p->setPodUsed("taskling-p7", false);
  rt::StringWriter six;
  p->WriteHTMLStatus(six);
  // With six left, the two groups of three meet and nothing is omitted.
  EXPECT_THAT(six.str(), HasSubstr("<li>taskling-p4, "));
  EXPECT_THAT(six.str(), ::testing::Not(HasSubstr("omitted")));
  // Updating an unknown name is an error and does not create an entry; setPodUsed does that.
  EXPECT_EQ(p->updatePodHistory("nope", absl::Now(), absl::InfinitePast(), absl::InfinitePast()).message(),
            "pod \"nope\" does not exist");
}

}  // namespace
}  // namespace pool
