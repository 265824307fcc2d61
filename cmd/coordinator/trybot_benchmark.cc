// Trybot latency: a coordinator with its discovery loop, three trybot
// builders on real local agents, the corpus server's test server and the
// review-server stand-in. For RUNS new patch sets of a fixture change
// (argument 1, default 5) it prints the time from the corpus server first
// listing the patch set to the start notice on the review server, and to
// the final vote.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/coordinator.h"
#include "cmd/coordinator/testing_trybot.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/client.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "dashboard/trysets.h"
#include "gerrit/auth.h"
#include "gerrit/client.h"
#include "gerrit/standin/standin.h"
#include "internal/coordinator/pool/testing_pool.h"
#include "internal/runtally/runtally.h"
#include "platform/objstore/objstore.h"
#include "runtime/flag.h"
#include "runtime/log.h"
#include "runtime/testing_tempdir.h"
#include "testdata/toolchain/fixture.h"

namespace {

// The builder table and the host table refer to the three builders' machine type by this key, so
// one fixture host serves all of them.
constexpr char kHost[] = "host-trybot-bench";
const char* const kBuilders[] = {"linux-amd64-bencha", "linux-amd64-benchb", "linux-amd64-benchc"};
// The measured patch sets share this Change-Id and differ by commit. The commit is part of a set's
// key, so every new listing makes a new set and ends the one before it.
const std::string kChangeID = "I2222222222222222222222222222222222222222";

double Ms(absl::Duration d) { return absl::ToDoubleMilliseconds(d); }

// Returns 0 after a full series and 1 as soon as set-up or one patch set fails, so medians are
// printed only for complete series.
int Run(int runs) {
  using namespace coordinator;
  // Drops log lines, which leaves the measurements on stdout and the error texts that this
  // function writes to stderr itself.
  rt::log::SetOutput([](std::string_view) {});
  toolchainfixture::Served fixture;
  if (auto s = fixture.Start(); !s.ok()) {
    std::fprintf(stderr, "fixture: %s\n", s.ToString().c_str());
    return 1;
  }
  auto host = testing::FixtureHost(kHost);
  dashboard::Hosts()[kHost] = host;
  dashboard::BuilderMap table;
  // The last argument puts the builder in the default trybot set, so a change that asks for
  // nothing still gets three builds.
  for (const char* name : kBuilders) table[name] = testing::FixtureBuilder(name, host, true);
  dashboard::Builders() = table;

  auto review = gerrit::gerrittest::Server::Start({.username = "bot", .password = "pw", .record_requests = false});
  if (!review.ok()) return 1;
  apipb::testing::TestServer corpus;
  if (!corpus.ok()) return 1;
  auto corpusClient = apipb::NewCorpexServiceClient(corpus.InsecureChannel());
  rt::testutil::TempDir tmp;
  auto store = platform::objstore::OpenLocal(tmp.path() + "/store");
  if (!store.ok()) return 1;
  buildenv::Environment env;
  env.ProjectName = "proj-trybot-bench";
  env.LogBucket = "logs";
  // The coordinator is given plain pointers to machines, env and the corpus client. They are
  // declared before it and must outlive it.
  pool::testing::AgentPool machines;
  Coordinator::Options o;
  o.vmPool = &machines;
  o.corpex = corpusClient.get();
  auto c = std::make_unique<Coordinator>(o);
  c->shared().buildEnv = &env;
  c->shared().storageClient = *store;
  c->shared().builderMasterKey = "master";
  c->shared().kubeErr = absl::UnavailableError("no cluster");
  c->shared().gerritClient = gerrit::NewClient((*review)->URL(), gerrit::BasicAuth("bot", "pw"));
  c->SetMode("prod");
  c->builds().services.queryTestStats = [](const rt::Context&) -> absl::StatusOr<runtally::TestStats> {
    return absl::UnavailableError("no test statistics");
  };
  (*review)->AddChange(testing::FixtureChange("zu", "release-branch.zu1.30", kChangeID));
  // Discovery runs before anything is listed and passes once a second, so a measured time includes
  // the wait for the next pass.
  if (!c->startFindTryWorkLoop().ok()) return 1;

  std::vector<double> toStart, toVote;
  for (int i = 0; i < runs; ++i) {
    // The text differs in each round (patch set 1, patch set 2, ...), which gives a new commit.
    // Committing before the clock is read keeps its cost out of the result.
    auto rev = toolchainfixture::Commit(fixture.repo, "README", absl::StrCat("patch set ", i + 1, "\n"));
    if (!rev.ok()) return 1;
    // A passing set posts two reviews, so in the third round before is 4, the start notice is
    // review 4 and the vote review 5.
    const size_t before = (*review)->Reviews().size();
    apipb::testing::Fixture f;
    auto* w = f.try_work.add_waiting();
    w->set_project("zu");
    w->set_branch("release-branch.zu1.30");
    w->set_change_id(kChangeID);
    w->set_commit(*rev);
    w->set_version(i + 1);
    auto* v = w->add_zu_version();
    v->set_major(1);
    v->set_minor(30);
    // Read before Set, because a discovery pass may see the new listing before Set returns.
    const absl::Time listed = absl::Now();
    corpus.Set(f);
    // The set's two reviews, the start notice and the final vote, as the
    // stand-in takes them.
    absl::Time started = absl::InfinitePast(), voted = absl::InfinitePast();
    if ((*review)->AwaitReviews(before + 1, absl::Minutes(2))) started = absl::Now();
    // Both waits share one limit of two minutes from the listing: after a start notice at 30
    // seconds, 90 seconds are left for the vote.
    if ((*review)->AwaitReviews(before + 2, absl::Minutes(2) - (absl::Now() - listed))) voted = absl::Now();
    // The times mean something only if the two reviews are the expected ones: a notice without
    // labels on this commit, then a review that carries the vote.
    if (voted != absl::InfinitePast()) {
      auto r = (*review)->Reviews();
      if (r[before].revision != *rev || !r[before].review.Labels.empty() ||
          !r[before + 1].review.Labels.count("TryBot-Result")) {
        std::fprintf(stderr, "patch set %d: reviews out of order\n", i + 1);
        return 1;
      }
    }
    if (started == absl::InfinitePast() || voted == absl::InfinitePast()) {
      std::fprintf(stderr, "patch set %d: no start notice or vote within 2 minutes\n", i + 1);
      return 1;
    }
    toStart.push_back(Ms(started - listed));
    toVote.push_back(Ms(voted - listed));
    std::printf("patch set %d: start notice after %.0f ms, vote after %.0f ms\n", i + 1, toStart.back(),
                toVote.back());
  }
  // The lists are sorted apart, so the two medians may come from different patch sets. With an
  // even count the upper middle value is taken: of 4 values, index 2.
  std::sort(toStart.begin(), toStart.end());
  std::sort(toVote.begin(), toVote.end());
  std::printf("median over %d patch sets on 3 builders: start notice %.0f ms, final vote %.0f ms\n", runs,
              toStart[toStart.size() / 2], toVote[toVote.size() / 2]);
  // Ends the coordinator while the servers, the agent pool and the environment it uses still
  // exist.
  c.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rt::FlagSet flags("coordinator_trybot_benchmark");
  int runs = 5;
  flags.Int(&runs, "runs", 5, "try runs to measure (at least 1)");
  flags.Parse(argc, argv);
  // With no runs the median would index an empty list.
  if (runs <= 0) {
    std::fprintf(stderr, "coordinator_trybot_benchmark: -runs must be at least 1\n");
    return 2;
  }
  return Run(runs);
}
