// The post-submit loop with the real programs: the results dashboard program
// (its own port and embedded store) shows two commits of the fixture
// toolchain that the corpus test server lists; the coordinator program, in
// prod mode on the staging environment of the local cloud, finds both in
// one discovery pass, builds them on local VMs and posts the results; a
// cell cleared through the coordinator's HTTPS port (grpc++ and Python
// clients) is built again, after a copy into the warehouse has taught the
// coordinator the test durations that group the next build's tests.
//
// The test paces discovery: the coordinator reads the grid through a gate
// in front of the dashboard, which answers one read per pass the test
// grants and 503 to the others.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "app/key/key.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/build.h"
#include "cmd/coordinator/protos/coordinator.grpc.pb.h"
#include "coordinator_instance.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "dashboard/builders.h"
#include "gtest/gtest.h"
#include "internal/runtally/runtally.h"
#include "platform/builderkey/builderkey.h"
#include "platform/docdb/docdb.h"
#include "platform/objstore/objstore.h"
#include "platform/secretstore/secretstore.h"
#include "platform/vmservice/vmservice.h"
#include "platform/warehouse/warehouse.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_output.h"
#include "runtime/testing_tempdir.h"
#include "runtime/testing_env.h"
#include "settings/settings.h"
#include "taskling/testing_localcloud.h"
#include "testdata/toolchain/fixture.h"
#include "types/status.h"

namespace coordinator {
namespace {

const std::string kMaster = "8d1c0f3e5b7a29466e0d2c4b6a8f1e3d5c7b9a01";

std::string Bin() { return rt::testutil::BinaryDir() + "/bin/"; }
std::string Src() { return rt::testutil::SourceDir(); }

std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// A program run for the test's length.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& settings,
        std::vector<std::string> extraEnv) {
    // The test's own settings and variables replace the inherited ones
    // (a program reads the first of two).
    std::set<std::string> own;
    for (const auto& e : extraEnv) own.insert(e.substr(0, e.find('=')));
    std::vector<std::string> env;
    for (const auto& e : rt::Environ()) {
      if (!absl::StartsWith(e, "ZU_SETTING_") && !absl::StartsWith(e, "QCLOUD_") &&
          !own.count(e.substr(0, e.find('=')))) {
        env.push_back(e);
      }
    }
    for (const auto& [k, v] : settings) env.push_back(settings::EnvName(k) + "=" + v);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    cmd_ = std::make_unique<rt::Command>(std::move(argv));
    cmd_->env = std::move(env);
    cmd_->dir = Src();
    cmd_->stdout_writer = &out_;
    cmd_->stderr_writer = &out_;
    started_ = cmd_->Start().ok();
  }
  ~Child() {
    if (started_) {
      cmd_->Kill().IgnoreError();
      cmd_->Wait().IgnoreError();
    }
  }
  bool started() const { return started_; }
  rt::testutil::OutputRecorder& out() { return out_; }

 private:
  rt::testutil::OutputRecorder out_;
  std::unique_ptr<rt::Command> cmd_;
  bool started_ = false;
};

// At the end (after the coordinator), deletes every machine left in the
// coordinator's VM service (helpers it was still making when it was
// stopped), then ends the process group of any machine that booted too
// late to be recorded: a process working in a machine's directory.
class LeftMachines {
 public:
  explicit LeftMachines(std::string dir) : dir_(std::move(dir)) {}
  ~LeftMachines() {
    platform::vmservice::LocalVMService svc(dir_);
    const buildenv::Environment* env = buildenv::Staging();
    for (const auto& zone : env->VMZones) {
      auto list = svc.ListInstances(rt::Background(), env->ProjectName, zone);
      if (!list.ok()) continue;
      for (const auto& i : *list) svc.DeleteInstance(rt::Background(), env->ProjectName, zone, i.Name).IgnoreError();
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      int pid = 0;
      if (!absl::SimpleAtoi(e.path().filename().string(), &pid) || pid <= 1) continue;
      auto cwd = std::filesystem::read_symlink(e.path() / "cwd", ec);
      if (ec || !absl::StartsWith(cwd.string(), dir_ + "/")) continue;
      pid_t group = ::getpgid(pid);
      if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
    }
  }

 private:
  std::string dir_;
};

// One result posted through the gate.
struct Posted {
  std::string builder, hash;
  bool ok = false;
};

// The coordinator's way to the dashboard. Grid reads ("mode=json") pass
// only as far as the test has granted them; everything else is forwarded
// as it comes, the posted results noted.
class Gate {
 public:
  explicit Gate(std::string target) : target_(std::move(target)) {}
  ~Gate() {
    if (srv_) srv_->Close();
    serving_.Wait();
  }
  bool Start() {
    srv_ = std::make_unique<rt::http::Server>([this](rt::http::ResponseWriter& w, rt::http::Request& r) { Serve(w, r); });
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) return false;
    base_ = "http://" + (*l)->Addr() + "/";
    return serving_.Spawn([s = srv_.get(), lp = std::shared_ptr<rt::net::Listener>(std::move(*l))] {
      s->ServeShared(lp).IgnoreError();
    }).ok();
  }
  const std::string& base() const { return base_; }

  // Lets one more grid read through and waits until the coordinator has
  // read it and come back for the next: that pass is over.
  bool Pass(absl::Duration limit = absl::Seconds(30)) {
    absl::MutexLock l(&mu_);
    const int target = served_ + 1;
    ++granted_;
    auto done = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return served_ >= target && asked_ > askedAtServe_; };
    return mu_.AwaitWithTimeout(absl::Condition(&done), limit);
  }
  // Waits until n results have been posted.
  bool WaitResults(size_t n, absl::Duration limit) {
    absl::MutexLock l(&mu_);
    auto done = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return posted_.size() >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&done), limit);
  }
  std::vector<Posted> posted() {
    absl::MutexLock l(&mu_);
    return posted_;
  }

 private:
  void Serve(rt::http::ResponseWriter& w, rt::http::Request& r) {
    const bool grid = r.method == "GET" && r.url.Query().Get("mode") == "json";
    if (grid) {
      absl::MutexLock l(&mu_);
      ++asked_;
      if (granted_ == 0) {
        rt::http::Error(w, "not now", 503);
        return;
      }
      --granted_;
    }
    std::string body;
    if (r.body) body = rt::ReadAll(*r.body).value_or("");
    rt::http::Request out = rt::http::NewRequest(r.ctx, r.method, target_ + r.url.RequestURI(), body);
    if (!r.header.Get("Content-Type").empty()) out.header.Set("Content-Type", r.header.Get("Content-Type"));
    auto resp = client_.Do(std::move(out));
    std::string answer;
    if (resp.ok()) answer = (*resp)->ReadBody().value_or("");
    if (r.method == "POST" && r.url.path == "/result" && resp.ok() && absl::StrContains(answer, "\"Error\":\"\"")) {
      auto doc = rt::json::Parse(body);
      if (doc.ok()) {
        Posted p;
        if (const auto* v = doc->find("Builder")) p.builder = v->str();
        if (const auto* v = doc->find("Hash")) p.hash = v->str();
        if (const auto* v = doc->find("OK")) p.ok = v->get<bool>();
        absl::MutexLock l(&mu_);
        posted_.push_back(p);
      }
    }
    bool delivered = false;
    if (!resp.ok()) {
      rt::http::Error(w, std::string(resp.status().message()), 502);
    } else {
      w.header().Set("Content-Type", (*resp)->header.Get("Content-Type"));
      w.WriteHeader((*resp)->status_code);
      delivered = (*resp)->status_code == 200 && w.Write(answer).ok() && r.ctx.Err().ok();
    }
    if (grid) {
      absl::MutexLock l(&mu_);
      if (delivered) {
        ++served_;
        askedAtServe_ = asked_;
      } else {
        ++granted_;  // that pass saw no grid: the next one gets it
      }
    }
  }

  std::string target_, base_;
  rt::http::Client client_;
  std::unique_ptr<rt::http::Server> srv_;
  rt::TaskGroup serving_;
  absl::Mutex mu_;
  int granted_ ABSL_GUARDED_BY(mu_) = 0;
  int asked_ ABSL_GUARDED_BY(mu_) = 0;
  int served_ ABSL_GUARDED_BY(mu_) = 0;
  int askedAtServe_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<Posted> posted_ ABSL_GUARDED_BY(mu_);
};

// The cells of the grid's JSON view, by builder and commit.
using Cells = std::map<std::pair<std::string, std::string>, std::string>;

absl::StatusOr<Cells> GridCells(const std::string& hostdeck) {
  rt::http::Client c;
  auto r = c.Do(rt::http::NewRequest(rt::Background(), "GET", hostdeck + "/?mode=json&branch=mixed&version=1"));
  if (!r.ok()) return r.status();
  auto body = (*r)->ReadBody();
  if (!body.ok()) return body.status();
  if ((*r)->status_code != 200) return absl::UnavailableError(absl::StrCat((*r)->status_code, ": ", *body));
  types::BuildStatus st;
  if (auto s = rt::json::Unmarshal(*body, &st); !s.ok()) return s;
  Cells out;
  for (const auto& rev : st.Revisions) {
    if (rev.Results.size() != st.Builders.size()) return absl::InternalError("ragged grid row");
    for (size_t i = 0; i < st.Builders.size(); i++) out[{st.Builders[i], rev.Revision}] = rev.Results[i];
  }
  return out;
}

std::string At(const Cells& c, const std::string& builder, const std::string& rev) {
  auto it = c.find({builder, rev});
  return it == c.end() ? "(no cell)" : it->second;
}

// The builds of builder at rev copied into the warehouse, and how their
// test step ran the test: "alone" (a span of its own), "grouped" (in a
// span of several tests) or "" when neither was seen yet.
std::map<std::string, std::string> HowTestRan(platform::warehouse::Client& wh, const std::string& builder,
                                              const std::string& rev, const std::string& test) {
  std::map<std::string, std::string> out;
  auto it = wh.Query(rt::Background(),
                     "SELECT BuildID, Event, Detail FROM builds.Spans WHERE Builder = @b AND Rev = @r",
                     {{"b", platform::warehouse::Value::String(builder)}, {"r", platform::warehouse::Value::String(rev)}});
  if (!it.ok()) return out;
  std::vector<platform::warehouse::Value> row;
  while ((*it)->Next(&row).value_or(false)) {
    const std::string id = row[0].s, event = row[1].s, detail = row[2].s;
    std::string& how = out[id];
    if (event == "run_test:" + test) how = "alone";
    if (event == "run_tests_multi" && absl::StrContains(detail, test + " ")) how = "grouped";
    if (event == "run_tests_multi" && absl::StrContains(detail, test + "]")) how = "grouped";
  }
  return out;
}

// Whether build id of builder at rev read the test durations without an
// error.
bool StatsLoaded(platform::warehouse::Client& wh, const std::string& builder, const std::string& rev,
                 const std::string& id) {
  auto it = wh.Query(rt::Background(),
                     "SELECT Error FROM builds.Spans WHERE Builder = @b AND Rev = @r AND BuildID = @i AND "
                     "Event = 'get_test_stats'",
                     {{"b", platform::warehouse::Value::String(builder)},
                      {"r", platform::warehouse::Value::String(rev)},
                      {"i", platform::warehouse::Value::String(id)}});
  if (!it.ok()) return false;
  std::vector<platform::warehouse::Value> row;
  bool seen = false;
  while ((*it)->Next(&row).value_or(false)) {
    if (!row[0].s.empty()) return false;
    seen = true;
  }
  return seen;
}

grpc::Status ClearResults(protos::Coordinator::Stub& stub, const std::string& builder, const std::string& hash,
                          const std::string* auth) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  if (auth) ctx.AddMetadata("authorization", *auth);
  protos::ClearResultsRequest req;
  req.set_builder(builder);
  req.set_hash(hash);
  protos::ClearResultsResponse resp;
  return stub.ClearResults(&ctx, req, &resp);
}

TEST(PostSubmitLoop, FindBuildReportClearAndLearnDurations) {
  taskling::testing::LocalCloud cloud;
  if (!cloud.Init()) GTEST_SKIP() << cloud.skip_reason();
  rt::testutil::TempDir dir("postsubmit-");
  const std::string tmp = dir.path();
  buildenv::Environment* env = buildenv::Staging();

  // The toolchain: the fixture's first commit, and a second one with one
  // more test of the groupable kind. Its test step runs bytes, strings and
  // sync (3 s each while unknown) in one group and cmd/zu alone after
  // them; once cmd/zu is known to take 0.2 s the four make one group.
  toolchainfixture::Served fixture;
  ASSERT_TRUE(fixture.Start().ok());
  const std::string rev1 = fixture.rev;
  auto rev2 = toolchainfixture::Commit(fixture.repo, "fixture/tests",
                                       "zu_test:bytes 0.1\nzu_test:strings 0.1\nzu_test:sync 0.1\n"
                                       "zu_test:cmd/zu 0.2\napi 0.1\n");
  ASSERT_TRUE(rev2.ok()) << rev2.status();

  // The corpus server over TLS, verified against the test's CA.
  rt::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.Init(tmp)) << "openssl";
  auto leaf = pki.Issue("corpex", {"DNS:localhost", "IP:127.0.0.1"});
  apipb::testing::TestServer::TLS tls{leaf.cert_pem, leaf.key_pem};
  apipb::testing::TestServer corpus(&tls);
  ASSERT_TRUE(corpus.ok());
  {
    apipb::testing::Fixture f;
    const int64_t now = absl::ToUnixSeconds(absl::Now());
    for (auto [rev, age] : {std::pair{*rev2, 600}, std::pair{rev1, 1200}}) {
      auto* c = f.dashboard.add_commits();
      c->set_commit(rev);
      c->set_author_name("Fixture");
      c->set_author_email("fixture@zu.example");
      c->set_commit_time_sec(now - age);
      c->set_title("fixture: commit");
      c->set_branch("master");
    }
    f.dashboard.add_branches("master");
    auto* m = f.dashboard.add_releases();
    m->set_branch_name("master");
    m->set_branch_commit(*rev2);
    corpus.Set(f);
  }
  const std::string corpusHost = "localhost:" + PortOf(corpus.addr());

  // The dashboard program, its store holding the master key.
  const std::string hdDB = tmp + "/hostdeck.sqlite";
  {
    auto db = platform::docdb::OpenLocal(hdDB, "postsubmit");
    ASSERT_TRUE(db.ok()) << db.status();
    platform::docdb::Entity e;
    e.key = key::MasterKeyRecord();
    e.Set("Secret", platform::docdb::Value::String(kMaster));
    ASSERT_TRUE((*db)->Put(rt::Background(), e).ok());
  }
  const std::string hdAddr = rt::testutil::FreeLoopbackAddr();
  const std::string hostdeck = "http://" + hdAddr;
  Child hd({Bin() + "hostdeck"},
           {{"docdb.path", hdDB},
            {"hostdeck.corpex_ca_file", pki.dir + "/ca.pem"},
            {"hostdeck.public_url", hostdeck},
            {"hostdeck.coordinator_url", "http://" + rt::testutil::FreeLoopbackAddr()}},
           {"PORT=" + hdAddr, "CORPEX_ADDR=" + corpusHost, "LEDGERWELL_PROJECT_ID=postsubmit", "HOME=" + tmp});
  ASSERT_TRUE(hd.started());
  ASSERT_TRUE(hd.out().WaitForText("Serving dashboard on " + hdAddr, absl::Seconds(30))) << hd.out().Text();

  // The grid: both commits, every cell empty. The coordinator of the
  // staging environment builds its four fixed builders.
  auto before = GridCells(hostdeck);
  ASSERT_TRUE(before.ok()) << before.status() << "\n" << hd.out().Text();
  std::vector<std::string> builders;
  for (const char* b : {"linux-amd64", "linux-amd64-sid", "linux-amd64-clang", "sealbox-amd64p32"}) {
    if (before->count({b, rev1}) && before->count({b, *rev2})) builders.push_back(b);
  }
  ASSERT_FALSE(builders.empty()) << "no staging builder in the grid";
  for (const auto& [cell, v] : *before) EXPECT_EQ(v, "") << cell.first << " " << cell.second;

  Gate gate(hostdeck);
  ASSERT_TRUE(gate.Start());

  // The coordinator's cloud: the staging project's storage (its TLS pair
  // in the agent bucket), secrets and machines, all local.
  const std::string store = cloud.dir() + "/store";
  {
    platform::secretstore::LocalStore secrets(tmp + "/secrets");
    ASSERT_TRUE(secrets.Put("builder-master-key", kMaster + "\n").ok());
    auto os = platform::objstore::OpenLocal(store);
    ASSERT_TRUE(os.ok());
    for (auto [name, text] : {std::pair{"graner-cert.pem", zuinfra::DevCertPEM()},
                              std::pair{"graner-key.pem", zuinfra::DevKeyPEM()}}) {
      auto w = (*os)->NewWriter(rt::Background(), env->TasklingBucket, name);
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE((*w)->Write(text).ok());
      ASSERT_TRUE((*w)->Close().ok());
    }
  }
  {
    // The image the container hosts' machines boot.
    std::filesystem::create_directories(tmp + "/coordinator/qce");
    platform::vmservice::LocalVMService qce(tmp + "/coordinator/qce");
    absl::Status s = qce.AddImage("podnix-local", {"podnix-1", "podnix-1", "podnix-local", "2020-01-01T00:00:00Z", ""});
    ASSERT_TRUE(s.ok()) << s;
  }
  ASSERT_TRUE(rt::WriteFile(tmp + "/credentials.json", R"({"project_id":"p","access_token":"t"})", 0600).ok());
  const std::string https = rt::testutil::FreeLoopbackAddr();
  std::map<std::string, std::string> cs = {
      {"platform.data_dir", tmp + "/coordinator"},
      {"coordinator.https_addr", https},
      {"coordinator.http_addr", rt::testutil::FreeLoopbackAddr()},
      {"coordinator.corpex_url", "https://" + corpusHost},
      {"coordinator.corpex_ca_file", pki.dir + "/ca.pem"},
      {"coordinator.module_proxy_addr", "127.0.0.1:0"},
      {"coordinator.find_work_period", "1s"},  // a pass may take 4 s
      {"coordinator.test_stats_max_age", "0s"},
      {"pool.runtally_sync_period", "200ms"},
      {"metadata.on_cloud", "true"},
      {"metadata.project_id", env->ProjectName},
      {"metadata.zone", "projects/1/zones/" + env->VMZones.front()},
      {"metadata.internal_ip", "10.0.0.2"},
      {"metadata.external_ip", "203.0.113.7"},
      {"metadata.scopes", "https://auth.cloud.example/auth/cloud-platform"},
      {"buildenv.staging.dash_url", gate.base()},
      {"objstore.dir", store},
      {"secretstore.dir", tmp + "/secrets"},
      {"sourcecache.gerrit_url", fixture.srv->URL()},
      {"qce.podnix_project", "podnix-local"},
      {"qce.podnix_family", "podnix-local"},
      {"qce.local.cpus", "256"},
      {"qce.local.instances", "64"},
      {"qce.local.addresses", "64"},
  };
  for (const char* k : {"buildenv.objstore_public_host", "qce.local.netcheck_host", "qce.local.ca_file",
                        "qce.local.bootstub", "qce.local.agent_port", "bootstub.retry_pause"}) {
    cs[k] = settings::Get(k);
  }
  LeftMachines machines(tmp + "/coordinator/qce");
  Child co({Bin() + "coordinator"}, cs,
           {"HOME=" + tmp, "QCLOUD_APPLICATION_CREDENTIALS=" + tmp + "/credentials.json",
            "SSL_CERT_FILE=" + settings::Get("qce.local.ca_file")});
  ASSERT_TRUE(co.started());
  ASSERT_TRUE(co.out().WaitForText("Coordinator serving on: " + https, absl::Seconds(30))) << co.out().Text();
  ASSERT_TRUE(co.out().WaitForText("Running in prod mode", absl::Seconds(30))) << co.out().Text();
  EXPECT_TRUE(co.out().WaitForText("internal module proxy serving on 127.0.0.1:", absl::Seconds(30))) << co.out().Text();

  // One pass finds both commits; each cell is built once and filled with
  // the result and its log.
  ASSERT_TRUE(gate.Pass()) << co.out().Text();
  const size_t want = 2 * builders.size();
  ASSERT_TRUE(gate.WaitResults(want, absl::Seconds(90))) << gate.posted().size() << "/" << want << "\n" << co.out().Text();
  std::set<std::pair<std::string, std::string>> built;
  for (const auto& p : gate.posted()) {
    EXPECT_TRUE(built.insert({p.builder, p.hash}).second) << "built twice: " << p.builder << " " << p.hash;
    EXPECT_TRUE(p.ok) << p.builder << " " << p.hash << "\n" << co.out().Text();
  }
  auto after = GridCells(hostdeck);
  ASSERT_TRUE(after.ok()) << after.status();
  for (const auto& b : builders) {
    for (const auto& rev : {rev1, *rev2}) {
      EXPECT_TRUE(built.count({b, rev})) << b << " " << rev;
      EXPECT_NE(At(*after, b, rev), "") << b << " " << rev;
    }
  }

  // A second pass builds nothing: no build runs once it is over.
  ASSERT_TRUE(gate.Pass()) << co.out().Text();
  {
    rt::http::ClientOptions o;
    o.tls.root_cas_pem = zuinfra::DevCertPEM();
    o.tls.server_name = zuinfra::kCoordinatorServerName;
    rt::http::Client c(o);
    auto r = c.Do(rt::http::NewRequest(rt::Background(), "GET", "https://" + https + "/status/post-submit-active.json"));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ((*r)->ReadBody().value_or(""), "null\n");
  }
  EXPECT_EQ(gate.posted().size(), want);

  // The copy into the warehouse: the test durations of those builds.
  const std::string builder = builders.back();
  auto wh = platform::warehouse::OpenLocal(tmp + "/coordinator/warehouse.sqlite", env->ProjectName);
  ASSERT_TRUE(wh.ok()) << wh.status();
  // A whole copy that began after this point: a copy of the builds logged
  // after it, the copy of the spans that follows, and the next round's.
  auto synced = [&] {
    size_t at = co.out().Size();
    for (const char* line : {"runtally: Build sync put", "runtally: Spans sync put", "runtally: Build sync put"}) {
      if (!co.out().WaitForText(line, absl::Seconds(30), at, &at)) return false;
    }
    return true;
  };
  ASSERT_TRUE(synced()) << co.out().Text();
  absl::StatusOr<runtally::TestStats> stats = runtally::QueryTestStatsWith(rt::Background(), **wh);
  ASSERT_TRUE(stats.ok()) << stats.status();
  ASSERT_TRUE(stats->BuilderTestStats.count(builder)) << co.out().Text();
  const auto& bts = stats->BuilderTestStats.at(builder);
  ASSERT_TRUE(bts.MedianDuration.count("zu_test:cmd/zu"));
  EXPECT_TRUE(bts.MedianDuration.count("api"));
  auto how = HowTestRan(**wh, builder, *rev2, "zu_test:cmd/zu");
  ASSERT_EQ(how.size(), 1u);
  EXPECT_EQ(how.begin()->second, "alone");
  const std::string firstBuild = how.begin()->first;

  // ClearResults on the coordinator's HTTPS port.
  grpc::SslCredentialsOptions so;
  so.pem_root_certs = zuinfra::DevCertPEM();
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(zuinfra::kCoordinatorServerName);
  auto stub = protos::Coordinator::NewStub(grpc::CreateCustomChannel(https, grpc::SslCredentials(so), args));
  const std::string good = "builder " + platform::builderkey::Key(kMaster, builder);
  const std::string wrong = "builder " + platform::builderkey::Key("another-master", builder);
  const std::string shortKey = "builder ";
  const std::string prefix = "Bearer " + platform::builderkey::Key(kMaster, builder);
  const struct {
    const std::string* auth;
    grpc::StatusCode code;
  } refused[] = {{nullptr, grpc::StatusCode::UNAUTHENTICATED},
                 {&shortKey, grpc::StatusCode::UNAUTHENTICATED},
                 {&prefix, grpc::StatusCode::UNAUTHENTICATED},
                 {&wrong, grpc::StatusCode::FAILED_PRECONDITION}};
  for (const auto& c : refused) {
    grpc::Status s = ClearResults(*stub, builder, *rev2, c.auth);
    EXPECT_EQ(s.error_code(), c.code) << (c.auth ? *c.auth : "(none)") << ": " << s.error_message();
  }
  EXPECT_NE(At(GridCells(hostdeck).value_or(Cells()), builder, *rev2), "");
  grpc::Status s = ClearResults(*stub, builder, *rev2, &good);
  ASSERT_TRUE(s.ok()) << s.error_code() << ": " << s.error_message() << "\n" << co.out().Text();
  EXPECT_EQ(At(GridCells(hostdeck).value_or(Cells()), builder, *rev2), "");
  size_t rebuilt = 1;

  // The same from Debian's Python gRPC, on another cell, the message
  // encoded by hand.
  const std::string other = builders.front();
  bool python = std::system("/usr/bin/python3 -c 'import grpc' 2>/dev/null") == 0;
  if (python) {
    ASSERT_TRUE(rt::WriteFile(tmp + "/dev.pem", zuinfra::DevCertPEM(), 0644).ok());
    const std::string py = absl::StrCat(
        "import grpc, sys\n"
        "def f(n, s):\n"
        "    b = s.encode()\n"
        "    return bytes([n << 3 | 2, len(b)]) + b\n"
        "creds = grpc.ssl_channel_credentials(root_certificates=open(sys.argv[1], 'rb').read())\n"
        "ch = grpc.secure_channel('", https, "', creds, options=[('grpc.ssl_target_name_override', '",
        zuinfra::kCoordinatorServerName, "')])\n"
        "call = ch.unary_unary('/protos.Coordinator/ClearResults')\n"
        "def go(md):\n"
        "    try:\n"
        "        call(f(1, '", other, "') + f(2, '", rev1, "'), metadata=md, timeout=20)\n"
        "        return 'OK'\n"
        "    except grpc.RpcError as e:\n"
        "        return e.code().name\n"
        "print(go([]))\n"
        "print(go([('authorization', 'builder')]))\n"
        "print(go([('authorization', 'builder ' + sys.argv[2])]))\n");
    ASSERT_TRUE(rt::WriteFile(tmp + "/clear.py", py, 0644).ok());
    rt::Command cmd({"/usr/bin/python3", tmp + "/clear.py", tmp + "/dev.pem", platform::builderkey::Key(kMaster, other)});
    std::string out;
    ASSERT_TRUE(cmd.CombinedOutput(&out).ok()) << out;
    EXPECT_EQ(out, "UNAUTHENTICATED\nUNAUTHENTICATED\nOK\n");
    EXPECT_EQ(At(GridCells(hostdeck).value_or(Cells()), other, rev1), "");
    ++rebuilt;
  }

  // The next pass builds the cleared cells again; the rebuild of builder
  // at rev2 knows cmd/zu's duration and runs it in the group.
  ASSERT_TRUE(gate.Pass()) << co.out().Text();
  ASSERT_TRUE(gate.WaitResults(want + rebuilt, absl::Seconds(90))) << co.out().Text();
  auto again = GridCells(hostdeck);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(At(*again, builder, *rev2), "");
  if (python) { EXPECT_NE(At(*again, other, rev1), ""); }
  EXPECT_TRUE(absl::StrContains(co.out().Text(), "getTestStats: reloading from Tallyvast..."));
  ASSERT_TRUE(synced()) << co.out().Text();
  how = HowTestRan(**wh, builder, *rev2, "zu_test:cmd/zu");
  ASSERT_EQ(how.size(), 2u) << co.out().Text();
  // The rebuild grouped its tests by the durations the warehouse holds
  // (cmd/zu joins the others when it is known to be short enough).
  auto placement = [](const std::vector<std::vector<std::string>>& groups) {
    for (const auto& g : groups) {
      if (std::find(g.begin(), g.end(), "zu_test:cmd/zu") != g.end()) return g.size() > 1 ? "grouped" : "alone";
    }
    return "missing";
  };
  const std::vector<std::string> zuTests = {"zu_test:bytes", "zu_test:strings", "zu_test:sync", "zu_test:cmd/zu"};
  const std::string planned = placement(partitionZuTests(
      [&](const std::string& n) { return runtally::Duration(&*stats, builder, n); }, zuTests));
  ASSERT_EQ(placement(partitionZuTests([](const std::string& n) { return runtally::Duration(nullptr, "", n); },
                                       zuTests)),
            std::string("alone"));
  for (const auto& [id, h] : how) {
    EXPECT_EQ(h, id == firstBuild ? "alone" : planned)
        << id << ": " << builder << " knew zu_test:cmd/zu to take " << bts.MedianDuration.at("zu_test:cmd/zu");
  }
  for (const auto& [id, h] : how) {
    if (id != firstBuild) { EXPECT_TRUE(StatsLoaded(**wh, builder, *rev2, id)) << id; }
  }

  // The master key never reaches a log.
  EXPECT_FALSE(absl::StrContains(co.out().Text(), kMaster));
  EXPECT_FALSE(absl::StrContains(co.out().Text(), "error reporting \"reverse/count\" metrics")) << co.out().Text();
  EXPECT_FALSE(absl::StrContains(co.out().Text(), platform::builderkey::Key(kMaster, builder)));
  EXPECT_FALSE(absl::StrContains(hd.out().Text(), platform::builderkey::Key(kMaster, builder)));
  if (!python) GTEST_SKIP() << "python3-grpcio is not installed for /usr/bin/python3: the Python half did not run";
}

}  // namespace
}  // namespace coordinator
