/*
 * Drives the client against a LocalCluster, which doubles as the probe: it records the requests it
 * gets, gives canned answers and sets pod phases on demand. The fixture starts with pods that run
 * and a 20 ms poll on the real clock. Tests that step through the wait call Start(false), which
 * swaps in a cluster of pending pods and a client on the fake clock. There RunLongLivedPod blocks
 * in a spawned task, and the test body must see that task waiting on the clock before it advances
 * time or cancels. Errors are checked by message text, mostly by prefix.
 */
#include "kubernetes/client.h"

#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/kubeapi/localcluster.h"
#include "runtime/clock.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "runtime/testing_file.h"
#include "runtime/testing_tempdir.h"

namespace kubernetes {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Without withCert the cluster's CA is still set, so the server verifies as before and a failure
// can be put down to the missing client certificate.
std::shared_ptr<rt::http::Client> HTTPFor(const platform::kubeapi::LocalCluster& c, bool withCert = true) {
  rt::http::ClientOptions o;
  o.tls.root_cas_pem = c.authority().ca.cert_pem;
  if (withCert) o.tls.certificates = {c.clientCert()};
  return std::make_shared<rt::http::Client>(o);
}

api::Pod CommandPod(const std::string& name, std::vector<std::string> cmd) {
  api::Pod p;
  p.Kind = "Pod";
  p.APIVersion = "v1";
  p.ObjectMeta.Name = name;
  api::Container c;
  c.Name = "main";
  c.Command = std::move(cmd);
  p.Spec.Containers = {c};
  p.Spec.RestartPolicy = "Never";
  return p;
}

// Matches the whole "METHOD path" text against the requests recorded so far and does not wait. A
// false result therefore means something only once the call that might have sent the request has
// returned.
bool Served(const platform::kubeapi::LocalCluster& c, const std::string& req) {
  for (const auto& r : c.Requests()) {
    if (r == req) return true;
  }
  return false;
}

class KubeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(true); }
  void Start(bool run) {
    // The earlier cluster goes away before its replacement starts; kc_ keeps pointing at the old
    // one until the last line of this method.
    cluster_.reset();
    platform::kubeapi::LocalCluster::Options o;
    // A cluster keeps state such as its CA in its directory, so each mode gets a directory of its
    // own and the pending cluster starts fresh.
    o.dir = tmp_.path() + (run ? "/run" : "/pending");
    o.run_pods = run;
    o.nodes = {{{"cpu", api::MustParse("4")}, {"memory", api::MustParse("15Gi")}},
               {{"cpu", api::MustParse("2")}}};
    auto c = platform::kubeapi::LocalCluster::Start(o);
    ASSERT_TRUE(c.ok()) << c.status();
    cluster_ = std::move(*c);
    // Pods that run are polled on the real clock, briefly; pending ones on
    // the test's clock.
    Client::Options co;
    if (run) {
      co.poll = absl::Milliseconds(20);
    } else {
      // The poll stays at its default of 5 s, which is the step by which the pending tests advance
      // the clock.
      co.clock = &clock_;
    }
    // The extra "/" is dropped by NewClient; the request paths and URLs compared below would not
    // match if it were kept.
    auto kc = NewClient(cluster_->URL() + "/", HTTPFor(*cluster_), co);
    ASSERT_TRUE(kc.ok());
    kc_ = *kc;
  }
  // Members are destroyed in reverse order, so the directory outlives the cluster that uses it,
  // and the clock outlives the fixture's reference to the client that holds a raw pointer to it.
  rt::testutil::TempDir tmp_;
  rt::FakeClock clock_;
  std::unique_ptr<platform::kubeapi::LocalCluster> cluster_;
  std::shared_ptr<Client> kc_;
};

TEST(KubeNewClient, APIRoot) {
  // A null HTTP client will do, because creation only parses the URL and sends nothing.
  auto a = NewClient("https://10.0.0.2", nullptr);
  auto b = NewClient("https://10.0.0.2/", nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->endpointURL(), "https://10.0.0.2/api/v1");
  EXPECT_EQ((*b)->endpointURL(), "https://10.0.0.2/api/v1");
  EXPECT_EQ((*a)->ns(), "default");
  // The bracket of the IPv6 host is never closed, so the URL does not parse.
  EXPECT_THAT(std::string(NewClient("https://[::1", nullptr).status().message()),
              StartsWith("failed to parse URL \"https://[::1\": "));
}

TEST_F(KubeClientTest, ClientCertificateRequired) {
  auto anon = NewClient(cluster_->URL(), HTTPFor(*cluster_, false));
  ASSERT_TRUE(anon.ok());
  EXPECT_FALSE((*anon)->GetNodes(rt::Background()).ok());
  // The same call with the certificate succeeds, which rules out a server that is down as the
  // cause of the failure above.
  auto nodes = kc_->GetNodes(rt::Background());
  ASSERT_TRUE(nodes.ok()) << nodes.status();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].Status.Capacity["memory"].String(), "15Gi");
  EXPECT_TRUE(Served(*cluster_, "GET /api/v1/nodes"));
}

TEST_F(KubeClientTest, PodLifecycle) {
  // The container leaves a marker once it has written its line.
  const std::string said = tmp_.path() + "/p1-said";
  // With sh -c, the first argument after the script becomes $0, so the marker's path needs no
  // quoting inside the script. The redirect creates the file only after echo has written, and exec
  // turns the shell itself into sleep, leaving one process for the pod.
  auto st = kc_->RunLongLivedPod(
      rt::Background(), CommandPod("p1", {"/bin/sh", "-c", "echo hello; : >\"$0\"; exec sleep 600", said}));
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->Phase, "Running");
  EXPECT_THAT(st->PodIP, StartsWith("127.0.0."));
  EXPECT_TRUE(Served(*cluster_, "POST /api/v1/namespaces/default/pods"));
  EXPECT_TRUE(Served(*cluster_, "GET /api/v1/namespaces/default/pods/p1"));

  auto pods = kc_->GetPods(rt::Background());
  ASSERT_TRUE(pods.ok()) << pods.status();
  ASSERT_EQ(pods->size(), 1u);
  EXPECT_EQ((*pods)[0].ObjectMeta.Name, "p1");
  EXPECT_FALSE((*pods)[0].ObjectMeta.CreationTimestamp.IsZero());

  // The log is the container's output.
  ASSERT_TRUE(rt::testutil::WaitForFile(said));
  EXPECT_EQ(kc_->PodLog(rt::Background(), "p1").value_or(""), "hello\n");

  // Read before the deletion as a baseline: the 0 expected afterwards, checked without any wait,
  // shows that the process is gone by the time DeletePod returns.
  const int pid = cluster_->PodPid("p1");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(kc_->DeletePod(rt::Background(), "p1").ok());
  EXPECT_EQ(cluster_->PodPid("p1"), 0);
  absl::Status again = kc_->DeletePod(rt::Background(), "p1");
  EXPECT_THAT(std::string(again.message()),
              StartsWith("http error: 404 DELETE \"" + kc_->endpointURL() + "/namespaces/default/pods/p1\": "));
  // A failed status read says "http error 404", without the colon that creation and deletion put
  // after "error". Both spellings are pinned here.
  EXPECT_THAT(std::string(kc_->PodStatus(rt::Background(), "p1").status().message()), StartsWith("http error 404 GET"));
  EXPECT_TRUE(kc_->GetPods(rt::Background())->empty());
}

TEST_F(KubeClientTest, CreationRefused) {
  // 200 instead of 201: an error, and the status is never read.
  cluster_->SetAnswer("POST", "/api/v1/namespaces/default/pods", 200, "{}");
  // The body "{}" is valid JSON, so the refusal comes from the status code alone.
  auto st = kc_->RunLongLivedPod(rt::Background(), CommandPod("p2", {"/bin/true"}));
  EXPECT_THAT(std::string(st.status().message()), StartsWith("http error: 200 POST \""));
  EXPECT_FALSE(Served(*cluster_, "GET /api/v1/namespaces/default/pods/p2"));
  // Otherwise the canned 200 would meet the next creation too. It also stood in for the real
  // handler, so the name p2 is still free: the first creation below succeeds and the second gets
  // 409.
  cluster_->ClearAnswers();

  ASSERT_TRUE(kc_->RunLongLivedPod(rt::Background(), CommandPod("p2", {"/bin/sleep", "600"})).ok());
  st = kc_->RunLongLivedPod(rt::Background(), CommandPod("p2", {"/bin/sleep", "600"}));
  EXPECT_THAT(std::string(st.status().message()), StartsWith("http error: 409 POST \""));
  EXPECT_THAT(std::string(st.status().message()), HasSubstr("already exists"));

  // Here the status is the required 201 and only the body is bad, which reaches the decoding step.
  cluster_->SetAnswer("POST", "/api/v1/namespaces/default/pods", 201, "not json");
  st = kc_->RunLongLivedPod(rt::Background(), CommandPod("p3", {"/bin/true"}));
  EXPECT_THAT(std::string(st.status().message()), StartsWith("failed to decode pod resources: "));
}

TEST_F(KubeClientTest, DoErrorsAndGarbage) {
  cluster_->SetAnswer("GET", "/api/v1/nodes", 500, "oops");
  auto nodes = kc_->GetNodes(rt::Background());
  EXPECT_EQ(nodes.status().message(),
            absl::StrCat("GET ", kc_->endpointURL(), "/nodes: 500 Internal Server Error, oops"));
  cluster_->SetAnswer("GET", "/api/v1/namespaces/default/pods", 200, "{\"items\":[");
  EXPECT_FALSE(kc_->GetPods(rt::Background()).ok());
  // A JSON null decodes without error and leaves the status at its defaults, hence the empty
  // phase; the array below has the wrong type and is an error.
  cluster_->SetAnswer("GET", "/api/v1/namespaces/default/pods/x", 200, "null");
  auto st = kc_->PodStatus(rt::Background(), "x");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Phase, "");
  cluster_->SetAnswer("GET", "/api/v1/namespaces/default/pods/y", 200, "[1]");
  EXPECT_THAT(std::string(kc_->PodStatus(rt::Background(), "y").status().message()),
              StartsWith("failed to decode pod resources: "));
  EXPECT_THAT(std::string(kc_->GetServiceEndpoints(rt::Background(), "none", "").status().message()),
              HasSubstr(": 404 Not Found, "));
}

TEST_F(KubeClientTest, PendingPodPolledEveryPeriod) {
  Start(false);
  // Written by the spawned task and read here only after done has fired.
  absl::StatusOr<api::PodStatus> st;
  rt::Event done;
  ASSERT_TRUE(rt::Spawn([&] {
                st = kc_->RunLongLivedPod(rt::Background(), CommandPod("slow", {"/bin/true"}));
                done.Fire();
              }).ok());
  // Counts exact matches, so the POST that creates the pod is left out.
  auto reads = [&] {
    int n = 0;
    for (const auto& r : cluster_->Requests()) n += r == "GET /api/v1/namespaces/default/pods/slow";
    return n;
  };
  // A read at once, then one every 5 s; the pod runs after 15 s and is
  // returned by the fourth read.
  for (int want = 1; want <= 3; ++want) {
    // Once a timer is pending, the read before it has finished and the count is settled. Advancing
    // earlier would move the clock with nobody waiting on it. Reads 1, 2 and 3 fall at 0, 5 and 10
    // s; the phase changes after the third, and the last advance, to 15 s, brings the fourth.
    ASSERT_TRUE(clock_.WaitForPending(1));
    EXPECT_EQ(reads(), want);
    if (want == 3) {
      ASSERT_TRUE(cluster_->SetPodPhase("slow", "Running").ok());
    }
    clock_.Advance(absl::Seconds(5));
  }
  done.Wait();
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->Phase, "Running");
  EXPECT_EQ(reads(), 4);
}

TEST_F(KubeClientTest, FailedPhaseAndCancelledWait) {
  Start(false);
  absl::StatusOr<api::PodStatus> st;
  rt::Event done;
  ASSERT_TRUE(rt::Spawn([&] {
                st = kc_->RunLongLivedPod(rt::Background(), CommandPod("bad", {"/bin/true"}));
                done.Fire();
              }).ok());
  ASSERT_TRUE(clock_.WaitForPending(1));
  ASSERT_TRUE(cluster_->SetPodPhase("bad", "Failed").ok());
  clock_.Advance(absl::Seconds(5));
  done.Wait();
  EXPECT_EQ(st.status().message(), "pod entered phase \"Failed\"");
  // A pod that failed is left to the caller; only an ended context makes the client delete it.
  EXPECT_FALSE(Served(*cluster_, "DELETE /api/v1/namespaces/default/pods/bad"));

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::Event done2;
  // Before C++20 a lambda cannot capture a structured binding by default, so ctx gets an
  // init-capture, which also gives the task its own copy.
  ASSERT_TRUE(rt::Spawn([&, ctx = ctx] {
                st = kc_->RunLongLivedPod(ctx, CommandPod("stuck", {"/bin/true"}));
                done2.Fire();
              }).ok());
  ASSERT_TRUE(clock_.WaitForPending(1));
  // The fake clock is not advanced, so only the cancellation can end the wait.
  cancel();
  done2.Wait();
  EXPECT_EQ(st.status().message(), "context canceled");
  // The deletion runs in a task of its own.
  EXPECT_TRUE(cluster_->WaitForRequest("DELETE /api/v1/namespaces/default/pods/stuck"));
}

TEST_F(KubeClientTest, ServiceEndpointsAndDial) {
  auto ln = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // Cutting after the last colon also works for a bracketed IPv6 address, as used further down.
  const std::string port = (*ln)->Addr().substr((*ln)->Addr().rfind(':') + 1);
  api::Endpoints ep;
  api::EndpointSubset ss;
  ss.Addresses = {{"127.0.0.1", std::nullopt}};
  // The first port leads to the listener and has no protocol, to be read back as "TCP"; the second
  // is only listed, never dialled. One address with two ports makes two endpoints.
  ss.Ports = {{"http", std::stoi(port), ""}, {"https", 1, "TCP"}};
  ep.Subsets = {ss};
  cluster_->SetEndpoints("mirror", ep);

  auto all = kc_->GetServiceEndpoints(rt::Background(), "mirror", "");
  ASSERT_TRUE(all.ok()) << all.status();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Protocol, "TCP");
  EXPECT_EQ((*all)[1].PortName, "https");
  // An empty name matches both ports, and since they are named differently the call refuses
  // instead of picking one.
  EXPECT_EQ(kc_->DialServicePort(rt::Background(), "mirror", "").status().message(),
            "unspecified port name for DialServicePort is ambiguous for service \"mirror\" (mix of \"http\", "
            "\"https\", ...)");
  auto conn = kc_->DialServicePort(rt::Background(), "mirror", "http");
  ASSERT_TRUE(conn.ok()) << conn.status();
  (*conn)->Close().IgnoreError();
  EXPECT_EQ(kc_->DialServicePort(rt::Background(), "mirror", "ssh").status().message(),
            "no endpoints found for service \"mirror\"");

  // An IPv6 address is bracketed.
  auto ln6 = rt::net::Listen("tcp", "[::1]:0");
  // On a host without IPv6 the listener fails and this part is skipped.
  if (ln6.ok()) {
    const std::string p6 = (*ln6)->Addr().substr((*ln6)->Addr().rfind(':') + 1);
    api::Endpoints e6;
    // The single port is unnamed, so the empty port name is not ambiguous here.
    e6.Subsets = {api::EndpointSubset{{{"::1", std::nullopt}}, {{"", std::stoi(p6), ""}}}};
    cluster_->SetEndpoints("v6", e6);
    auto c6 = kc_->DialServicePort(rt::Background(), "v6", "");
    EXPECT_TRUE(c6.ok()) << c6.status();
    if (c6.ok()) (*c6)->Close().IgnoreError();
  }
}

}  // namespace
}  // namespace kubernetes
