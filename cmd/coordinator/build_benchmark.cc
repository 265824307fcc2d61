// A whole post-submit build of the fixture toolchain on local agents: make,
// snapshot, and tests whose durations add up to SUM seconds (argument 1,
// default 20; N tests of one second each), on the main machine plus 0, 1,
// 3 and 7 helpers. Each run prints its wall time against the ideal (the
// test sum over the machines, plus make), and the farm's overhead against
// the same make and tests run directly in a shell.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/build.h"
#include "cmd/coordinator/sched.h"
#include "cmd/coordinator/buildtable.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "internal/coordinator/pool/pool.h"
#include "internal/coordinator/pool/testing_pool.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "runtime/flag.h"
#include "runtime/net/testing_certs.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"
#include "internal/runtally/runtally.h"
#include "settings/settings.h"
#include "taskling/testing_server.h"
#include "testdata/toolchain/fixture.h"

namespace {

constexpr char kBuilder[] = "linux-amd64-fixture";

double Seconds(absl::Duration d) { return absl::ToDoubleSeconds(d); }

int Run(int sum) {
  using namespace coordinator;
  toolchainfixture::Served f;
  if (auto s = f.Start(); !s.ok()) {
    std::fprintf(stderr, "fixture: %s\n", s.ToString().c_str());
    return 1;
  }
  rt::tls::testing::TestPKI pki;
  if (!pki.Init()) {
    std::fprintf(stderr, "openssl tool missing\n");
    return 1;
  }
  setenv("SSL_CERT_FILE", (pki.dir + "/ca.pem").c_str(), 1);
  auto cfg = std::make_shared<rt::tls::Config>();
  cfg->certificates.push_back(pki.Issue("store", {"DNS:localhost", "IP:127.0.0.1"}));
  rt::testutil::TempDir tmp;
  auto store = platform::objstore::OpenLocal(tmp.path() + "/store");
  if (!store.ok()) return 1;
  taskling::testing::TestServer pub(platform::objstore::PublicHandler(*store), cfg);
  settings::Set("buildenv.objstore_public_host", pub.addr());
  buildenv::Environment env;
  env.SnapBucket = "snaps";
  pool::SharedState shared;
  shared.buildEnv = &env;
  shared.storageClient = *store;
  auto host = std::make_shared<dashboard::HostConfig>(
      dashboard::HostConfig{.HostType = "host-fixture", .VMImage = "fixture-image"});
  pool::testing::AgentPool agents;
  Scheduler::Options o;
  o.lookupHost = [&](const std::string&) { return host.get(); };
  o.poolFor = [&](const dashboard::HostConfig&) { return &agents; };
  Scheduler sched(o);
  StatusTable table;
  BuildRunner runner;
  runner.sched = &sched;
  runner.status = &table;
  runner.shared = &shared;
  runner.services.idlePause = absl::Milliseconds(50);
  // No warehouse here: every test weighs 3 s unless a test says otherwise.
  runner.services.queryTestStats = [](const rt::Context&) -> absl::StatusOr<runtally::TestStats> {
    return absl::UnavailableError("no test statistics");
  };

  std::string tests;
  for (int i = 0; i < sum; ++i) absl::StrAppendFormat(&tests, "t%02d 1\n", i);
  auto rev = toolchainfixture::Commit(f.repo, "fixture/tests", tests);
  if (!rev.ok()) return 1;

  // The same make and tests straight in a shell.
  std::string shell = tmp.path() + "/shell";
  absl::Time t0 = absl::Now();
  rt::Command mk({"bash", "-c",
                  absl::StrCat("git clone -q ", f.repo, " ", shell, " && cd ", shell,
                               "/src && ./make.bash >/dev/null")});
  if (!mk.Run().ok()) return 1;
  absl::Duration makeTime = absl::Now() - t0;
  rt::Command tst({"bash", "-c", absl::StrCat(shell, "/bin/zu tool dist test --no-rebuild >/dev/null")});
  if (!tst.Run().ok()) return 1;
  absl::Duration direct = absl::Now() - t0;
  std::printf("direct shell: make %.2fs, make and tests %.2fs\n", Seconds(makeTime), Seconds(direct));

  for (int helpers : {0, 1, 3, 7}) {
    // A new revision each time, so every run makes and stores its snapshot.
    auto r = toolchainfixture::Commit(f.repo, "fixture/make", absl::StrCat("print run ", helpers, "\n"));
    if (!r.ok()) return 1;
    auto c = std::make_shared<dashboard::BuildConfig>(dashboard::BuildConfig{
        .Name = kBuilder, .HostType = "host-fixture", .InstallRacePackages = std::vector<std::string>{}});
    c->numTestHelpers = helpers;
    c->testHostConf = host;
    dashboard::Builders()[kBuilder] = c;
    auto bs = newBuild(runner, {kBuilder, *r}, nullptr);
    if (!bs.ok()) return 1;
    absl::Time start = absl::Now();
    absl::Status err = runBuild(**bs);
    absl::Duration wall = absl::Now() - start;
    if (!err.ok()) {
      std::fprintf(stderr, "build with %d helpers: %s\n%s\n", helpers, err.ToString().c_str(),
                   (*bs)->logs().c_str());
      return 1;
    }
    double ideal = sum / double(helpers + 1) + Seconds(makeTime);
    std::printf("main + %d helpers: wall %.2fs, ideal %.2fs (%.2fx), shell %.2fs (%.2fx)\n", helpers, Seconds(wall),
                ideal, Seconds(wall) / ideal, Seconds(direct), Seconds(wall) / Seconds(direct));
    std::fflush(stdout);
  }
  dashboard::Builders().erase(kBuilder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rt::FlagSet flags("coordinator_build_benchmark");
  int runs = 20;
  flags.Int(&runs, "runs", 20, "builds to run");
  flags.Parse(argc, argv);
  return Run(runs);
}
