/*
 * Tests the cluster and metric steps at two levels. The library tests call the functions directly,
 * with directory-backed local services and, for clusters, a fake clock, so that a two-second poll
 * costs no real time. The program tests run the built binary as a child process, point it at local
 * directories through environment variables, and then open those directories to see what was sent.
 * Both levels judge by what the local services stored and by the log text, so rewording a log or
 * error message in the steps breaks checks here.
 */
#include "cmd/qcpinit/qcpinit.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "buildenv/buildenv.h"
#include "buildenv/credentials.h"
#include "gtest/gtest.h"
#include "platform/monitoring/monitoring.h"
#include "platform/stackloom/stackloom.h"
#include "runtime/clock.h"
#include "runtime/hex.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_log.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace qcpinit {
namespace {

// An empty flag counts as one empty entry rather than none, so it wants "" but not "zu"; the
// trailing comma in "zu," adds an empty entry in the same way.
TEST(QCPInit, WantClusterCreateMatchesWholeEntries) {
  struct Case {
    std::string flag, name;
    bool want;
  } cases[] = {
      {"zu,tasklings", "zu", true},        {"zu,tasklings", "tasklings", true},
      {"zu", "tasklings", false},          {"zu, tasklings", "zu", true},
      {"zu, tasklings", "tasklings", false},  // blanks are part of the name
      {"", "zu", false},                   {"", "", true},
      {"zu,", "", true},                   {"ZU", "zu", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wantClusterCreate(c.flag, c.name), c.want) << c.flag << " / " << c.name;
}

// Ten random bytes have 2^80 possible values, so two equal passwords would mean a source that
// repeats, not bad luck.
TEST(QCPInit, PasswordsAreTwentyFreshHexDigits) {
  std::string a = randomPassword(), b = randomPassword();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_TRUE(rt::IsLowerHex(a, 20)) << a;
  EXPECT_NE(a, b);
}

TEST(QCPInit, KubeTemplate) {
  // The template takes logging_service from this setting, not from the environment passed in; the
  // override lasts until the end of the test.
  settings::ScopedOverride logging("qcpinit.logging_service", "logging.test.example");
  const buildenv::Environment& env = *buildenv::Staging();
  // Cuts the first scope after its last slash, keeping the slash, so that the expected text can
  // append "cloud-platform" and "userinfo.email" to the same prefix.
  const std::string scopes = buildenv::CredentialScopes()[0].substr(0, buildenv::CredentialScopes()[0].rfind('/') + 1);
  ASSERT_EQ(scopes, "https://www.qcloudapis.example/auth/");
  // The whole text is compared, so indentation, key order and the final newline count too; a
  // change to the template has to be made here as well.
  EXPECT_EQ(KubeConfigYAML(env, env.KubeTools, "0123456789abcdef0123"),
            absl::StrCat(R"(resources:
- name: "zu"
  type: container.v1.cluster
  properties:
    zone: ")", env.ControlZone, R"("
    cluster:
      initial_node_count: 3
      network: "default"
      logging_service: logging.test.example
      monitoring_service: none
      node_config:
        machine_type: "n1-standard-4"
        oauth_scopes:
          - )", scopes, R"(cloud-platform
          - )", scopes, R"(userinfo.email
      master_auth:
        username: admin
        password: "0123456789abcdef0123"
)"));
}

// Runs createCluster against a local service that keeps its deployments under tmp_. o_ points at
// clock_, so waits inside createCluster end only when Create moves that clock.
class ClusterTest : public ::testing::Test {
 protected:
  ClusterTest() : bc_(buildenv::Staging(), {}) {
    svc_ = std::make_shared<platform::stackloom::LocalStackloom>(tmp_.path());
    o_.stackloom = svc_;
    o_.clock = &clock_;
  }
  // Runs createCluster in a task, moving the clock one poll at a time until
  // it returns.
  absl::Status Create(const buildenv::KubeConfig& kube, int* polls) {
    absl::Status result;
    rt::Event done;
    rt::TaskGroup g;
    // createCluster blocks on the fake clock, so it needs a task of its own while this one
    // advances the time.
    EXPECT_TRUE(g.Spawn([&] {
                   result = createCluster(bc_, kube, o_);
                   done.Fire();
                 }).ok());
    *polls = 0;
    // WaitForPending gives up after 50 ms of real time, so the loop notices a call that returns
    // without sleeping. A poll is counted only when something was waiting on the clock; the
    // two-second step equals the default Options::poll.
    while (!done.Fired()) {
      if (clock_.WaitForPending(1, absl::Milliseconds(50))) {
        clock_.Advance(absl::Seconds(2));
        ++*polls;
      }
    }
    // The task holds references to result, done and the arguments, so it has to end before this
    // function returns.
    g.Wait();
    return result;
  }

  // Declared first and so destroyed last, after the service that works in this directory.
  rt::testutil::TempDir tmp_{"qcpinit-"};
  buildzu::Client bc_;
  // Kept under its concrete type for ReadDeployment; o_ shares the same object through the client
  // interface.
  std::shared_ptr<platform::stackloom::LocalStackloom> svc_;
  rt::FakeClock clock_;
  Options o_;
  rt::testutil::LogCapture log_;
};

TEST_F(ClusterTest, CreatesTheDeploymentAndPollsEveryTwoSecondsUntilDone) {
  const std::string project = buildenv::Staging()->ProjectName;
  int polls = 0;
  ASSERT_TRUE(Create(buildenv::Staging()->KubeBuild, &polls).ok());
  EXPECT_EQ(polls, 2);  // RUNNING, then DONE
  EXPECT_TRUE(log_.Has("Creating Kubernetes cluster: tasklings"));
  EXPECT_TRUE(log_.Has("Created. Waiting on operation operation-"));
  // The "Created." line contains this text too, so a count of 2 is that line plus one for the read
  // that found the operation still running.
  EXPECT_EQ(log_.Count("Waiting on operation operation-"), 2);
  EXPECT_TRUE(log_.Has("Success."));
  auto yaml = svc_->ReadDeployment(project, "tasklings");
  ASSERT_TRUE(yaml.ok());
  EXPECT_TRUE(absl::StrContains(*yaml, "initial_node_count: 1\n")) << *yaml;
  // The password goes to the service only.
  size_t at = yaml->find("password: \"");
  ASSERT_NE(at, std::string::npos);
  // The searched text, password: ", is 11 characters long, so the 20 digits start at at + 11.
  const std::string pw = yaml->substr(at + 11, 20);
  EXPECT_TRUE(rt::IsLowerHex(pw, 20));
  for (const auto& l : log_.Lines()) EXPECT_FALSE(absl::StrContains(l, pw)) << l;

  // The same cluster again: the service's refusal, after the wait.
  ASSERT_EQ(Create(buildenv::Staging()->KubeBuild, &polls).message(), "Failed to create.");
  EXPECT_TRUE(log_.Has("Error: deployment tasklings already exists in project " + project));
  // Equality with the first text, password included, shows that the refused attempt overwrote
  // nothing.
  EXPECT_EQ(svc_->ReadDeployment(project, "tasklings").value_or(""), *yaml);
}

TEST_F(ClusterTest, SkippedAndEmptyClustersSendNothing) {
  int polls = 0;
  o_.makeClusters = "zu";
  ASSERT_TRUE(Create(buildenv::Staging()->KubeBuild, &polls).ok());
  EXPECT_TRUE(log_.Has("skipping kubernetes cluster \"tasklings\" per flag"));
  EXPECT_FALSE(log_.Has("Creating Kubernetes cluster"));
  // Either count being zero is enough for the error. Both configurations are named "zu", which the
  // flag above wants, so the skip cannot hide the check.
  for (auto kube : {buildenv::KubeConfig{0, 3, "n1-standard-4", "zu"}, buildenv::KubeConfig{3, 0, "n1-standard-4", "zu"}}) {
    EXPECT_EQ(Create(kube, &polls).message(), "MaxNodes/MinNodes values cannot be 0");
  }
  EXPECT_EQ(polls, 0);
  // The local service stores a deployment as deployments/<name>.yaml under the project's
  // directory; no file means nothing was sent.
  EXPECT_FALSE(rt::ReadFile(tmp_.path() + "/" + buildenv::Staging()->ProjectName + "/deployments/zu.yaml").ok());
}

TEST(QCPInitMetrics, CreatesTheReverseCountDescriptorOrReturnsTheRefusal) {
  rt::testutil::TempDir tmp("qcpinit-metrics-");
  auto mc = platform::monitoring::OpenLocalMetrics(tmp.path());
  ASSERT_TRUE(mc.ok());
  Options o;
  o.metrics = std::move(*mc);
  buildzu::Client bc(buildenv::Staging(), {});
  ASSERT_TRUE(createMetrics(bc, o).ok());
  auto ds = platform::monitoring::ReadDescriptors(tmp.path());
  ASSERT_TRUE(ds.ok());
  // The coordinator's table holds one metric. Adding another changes this count, the one at the
  // end of this test and those in the program test.
  ASSERT_EQ(ds->size(), 1u);
  const auto& d = (*ds)[0];
  EXPECT_TRUE(absl::EndsWith(d.type, "/reverse/count")) << d.type;
  EXPECT_EQ(d.name, "projects/" + buildenv::Staging()->ProjectName + "/metricDescriptors/" + d.type);
  EXPECT_EQ(d.metric_kind, platform::monitoring::MetricKind::kGauge);
  EXPECT_EQ(d.value_type, platform::monitoring::ValueType::kInt64);
  ASSERT_EQ(d.labels.size(), 1u);
  EXPECT_EQ(d.labels[0].key, "hosttype");

  // A project the service refuses: the error, and nothing more written.
  buildenv::Environment noProject = *buildenv::Staging();
  noProject.ProjectName = "";
  buildzu::Client bad(&noProject, {});
  EXPECT_TRUE(absl::IsInvalidArgument(createMetrics(bad, o)));
  EXPECT_EQ(platform::monitoring::ReadDescriptors(tmp.path())->size(), 1u);
}

struct Result {
  std::string exit, out;
};

// Runs the program with its services under dir. With creds false, the credentials variable names a
// file that is not there.
Result QCPInit(const std::string& dir, std::vector<std::string> args, bool creds = true) {
  std::vector<std::string> argv = {rt::testutil::BinaryPath("qcpinit")};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command cmd(argv);
  // The program runs on the real clock, so the poll setting of 1ms keeps it from pausing two
  // seconds per read.
  cmd.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "HOME=" + dir,
      "QCLOUD_APPLICATION_CREDENTIALS=" + dir + (creds ? "/credentials.json" : "/none.json"),
      settings::EnvName("stackloom.dir") + "=" + dir + "/stackloom",
      settings::EnvName("monitoring.dir") + "=" + dir + "/monitoring",
      settings::EnvName("qcpinit.op_poll") + "=1ms"};
  rt::StringWriter w;
  cmd.stdout_writer = &w;
  cmd.stderr_writer = &w;
  auto st = cmd.Run();
  // A Run that fails still yields a Result, with the error's text in exit, so callers compare one
  // string in either case.
  return {st.ok() ? st->String() : std::string(st.status().message()), w.str()};
}

TEST(QCPInitProgram, StagingClustersAndMetricsThenTheRefusalOfASecondRun) {
  rt::testutil::TempDir tmp("qcpinit-prog-");
  ASSERT_TRUE(rt::WriteFile(tmp.path() + "/credentials.json", R"({"project_id":"p","access_token":"t"})", 0600).ok());
  const std::string project = buildenv::Staging()->ProjectName;

  Result r = QCPInit(tmp.path(), {"-staging", "-make-metrics"});
  ASSERT_EQ(r.exit, "exit status 0") << r.out;
  EXPECT_EQ(absl::StrContains(r.out, "Success."), true) << r.out;
  // A second service object on the child's directory: the two processes share nothing but the
  // files.
  platform::stackloom::LocalStackloom svc(tmp.path() + "/stackloom");
  std::string pws;
  for (auto [name, nodes] : {std::pair<std::string, int>{"tasklings", 1}, {"zu", 3}}) {
    auto yaml = svc.ReadDeployment(project, name);
    ASSERT_TRUE(yaml.ok()) << name;
    EXPECT_TRUE(absl::StrContains(*yaml, absl::StrCat("- name: \"", name, "\"\n"))) << *yaml;
    EXPECT_TRUE(absl::StrContains(*yaml, absl::StrCat("initial_node_count: ", nodes, "\n"))) << *yaml;
    EXPECT_TRUE(absl::StrContains(*yaml, "zone: \"" + buildenv::Staging()->ControlZone + "\"")) << *yaml;
    EXPECT_TRUE(absl::StrContains(*yaml, "machine_type: \"n1-standard-4\"")) << *yaml;
    EXPECT_TRUE(absl::StrContains(*yaml, "username: admin\n")) << *yaml;
    size_t at = yaml->find("password: \"");
    ASSERT_NE(at, std::string::npos);
    std::string pw = yaml->substr(at + 11, 20);
    // 31 is 11 for the search text plus 20 digits; the quote and newline there prove the password
    // is no longer than that.
    EXPECT_TRUE(rt::IsLowerHex(pw, 20) && yaml->substr(at + 31, 2) == "\"\n") << *yaml;
    EXPECT_FALSE(absl::StrContains(r.out, pw));
    EXPECT_NE(pw, pws);  // one password per cluster
    pws = pw;
  }
  // The build cluster first.
  EXPECT_LT(r.out.find("Creating Kubernetes cluster: tasklings"), r.out.find("Creating Kubernetes cluster: zu"));
  auto ds = platform::monitoring::ReadDescriptors(tmp.path() + "/monitoring");
  ASSERT_TRUE(ds.ok());
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_EQ((*ds)[0].labels.at(0).key, "hosttype");

  // Again: the first cluster exists; the second is not tried.
  r = QCPInit(tmp.path(), {"-staging", "-make-metrics"});
  EXPECT_EQ(r.exit, "exit status 1") << r.out;
  EXPECT_TRUE(absl::StrContains(r.out, "Error: deployment tasklings already exists in project " + project)) << r.out;
  EXPECT_TRUE(absl::StrContains(r.out, "Error creating Kubernetes cluster \"tasklings\": Failed to create.")) << r.out;
  EXPECT_FALSE(absl::StrContains(r.out, "Creating Kubernetes cluster: zu")) << r.out;
  EXPECT_EQ(platform::monitoring::ReadDescriptors(tmp.path() + "/monitoring")->size(), 1u);
}

TEST(QCPInitProgram, NothingToDoAndNoCredentials) {
  rt::testutil::TempDir tmp("qcpinit-prog-");
  ASSERT_TRUE(rt::WriteFile(tmp.path() + "/credentials.json", R"({"project_id":"p","access_token":"t"})", 0600).ok());
  // An empty flag wants only the empty name, so both clusters are skipped, and without
  // -make-metrics no descriptor file appears.
  Result r = QCPInit(tmp.path(), {"-make-clusters="});
  ASSERT_EQ(r.exit, "exit status 0") << r.out;
  EXPECT_TRUE(absl::StrContains(r.out, "skipping kubernetes cluster \"tasklings\" per flag")) << r.out;
  EXPECT_TRUE(absl::StrContains(r.out, "skipping kubernetes cluster \"zu\" per flag")) << r.out;
  EXPECT_FALSE(rt::ReadFile(tmp.path() + "/monitoring/descriptors.jsonl").ok());

  // The client is made before any cluster work, so missing credentials stop the run before a
  // "Creating" line.
  r = QCPInit(tmp.path(), {"-make-clusters=zu"}, /*creds=*/false);
  EXPECT_EQ(r.exit, "exit status 1") << r.out;
  EXPECT_TRUE(absl::StrContains(r.out, "could not create client: ")) << r.out;
  EXPECT_FALSE(absl::StrContains(r.out, "Creating")) << r.out;
}

}  // namespace
}  // namespace qcpinit
