// Trybots through the coordinator: its discovery loop (started as its
// start-up starts it) reads the corpus server's trybot work over gRPC, builds
// each change of the fixture toolchain on real local agents, stores the logs
// in the object store and posts the notices and the TryBot-Result vote to
// the review-server stand-in through the review client; "/try.json" shows
// the set.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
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
#include "gtest/gtest.h"
#include "internal/coordinator/pool/testing_pool.h"
#include "internal/runtally/runtally.h"
#include "platform/objstore/objstore.h"
#include "runtime/http/testing_server.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/testing_tempdir.h"
#include "testdata/toolchain/fixture.h"

namespace coordinator {
namespace {

constexpr char kHost[] = "host-trybot-fixture";
// These three form the default set. kSlowBot is in the builder table too, but runs only when a
// trybot request names it.
const std::vector<std::string> kTryBuilders = {"linux-amd64-trya", "linux-amd64-tryb", "linux-amd64-tryc"};
constexpr char kSlowBot[] = "linux-amd64-tryslow";
const std::string kChangeID = "I1111111111111111111111111111111111111111";

class TrybotE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.Start().ok());
    // The builder table is shared by the whole process, so it is kept here and put back in
    // TearDown.
    saved_ = dashboard::Builders();
    auto host = testing::FixtureHost(kHost);
    dashboard::Hosts()[kHost] = host;
    dashboard::BuilderMap table;
    for (const auto& name : kTryBuilders) table[name] = testing::FixtureBuilder(name, host, true);
    // False keeps this builder out of the default set.
    table[kSlowBot] = testing::FixtureBuilder(kSlowBot, host, false);
    dashboard::Builders() = table;

    auto srv = gerrit::gerrittest::Server::Start({.username = "bot", .password = "pw"});
    ASSERT_TRUE(srv.ok()) << srv.status();
    review_ = std::move(*srv);
    ASSERT_TRUE(corpus_.ok());
    corpusClient_ = apipb::NewCorpexServiceClient(corpus_.InsecureChannel());

    env_.ProjectName = "proj-trybot";
    env_.LogBucket = "trybot-logs";
    auto store = platform::objstore::OpenLocal(tmp_.path() + "/store");
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *store;
    Coordinator::Options o;
    o.vmPool = &machines_;
    o.corpex = corpusClient_.get();
    c_ = std::make_unique<Coordinator>(o);
    pool::SharedState& sh = c_->shared();
    sh.buildEnv = &env_;
    sh.storageClient = store_;
    sh.builderMasterKey = "master";
    // Marks the cluster as unavailable, which leaves the agent pool in machines_ to run the
    // builds.
    sh.kubeErr = absl::UnavailableError("no cluster");
    sh.gerritClient = gerrit::NewClient(review_->URL(), gerrit::BasicAuth("bot", "pw"));
    c_->SetMode("prod");
    // Answers with an error, so the builds go on without test statistics and need no statistics
    // service.
    c_->builds().services.queryTestStats = [](const rt::Context&) -> absl::StatusOr<runtally::TestStats> {
      return absl::UnavailableError("no test statistics");
    };
  }
  void TearDown() override {
    // The coordinator goes first: its builds and its discovery loop use the tables that the next
    // lines change.
    c_.reset();
    dashboard::Builders() = saved_;
    dashboard::Hosts().erase(kHost);
  }

  // The change under review, listed by the corpus server.
  void List(const std::vector<std::pair<std::string, std::string>>& commitsAndMessages) {
    // The new listing replaces the last one, so a commit that is not passed again loses its set at
    // the next discovery pass.
    apipb::testing::Fixture f;
    for (const auto& [commit, msg] : commitsAndMessages) {
      auto* w = f.try_work.add_waiting();
      w->set_project("zu");
      w->set_branch("release-branch.zu1.30");
      w->set_change_id(kChangeID);
      w->set_commit(commit);
      w->set_version(1);
      auto* v = w->add_zu_version();
      v->set_major(1);
      v->set_minor(30);
      // An empty message adds no request at all. The set then has no slow bots and its notices say
      // TryBots instead of SlowBots.
      if (!msg.empty()) {
        auto* m = w->add_try_message();
        m->set_message(msg);
        // Equals the version of the item, which makes this a message of the current patch set.
        m->set_version(1);
      }
    }
    corpus_.Set(f);
    review_->AddChange(testing::FixtureChange("zu", "release-branch.zu1.30", kChangeID));
  }

  // Waits until n reviews are posted (discovery runs every second of the
  // real clock).
  bool AwaitReviews(size_t n, absl::Duration limit = absl::Seconds(120)) { return review_->AwaitReviews(n, limit); }

  toolchainfixture::Served fixture_;
  rt::testutil::TempDir tmp_;
  dashboard::BuilderMap saved_;
  pool::testing::AgentPool machines_;
  buildenv::Environment env_;
  std::shared_ptr<platform::objstore::Client> store_;
  std::unique_ptr<gerrit::gerrittest::Server> review_;
  apipb::testing::TestServer corpus_;
  std::unique_ptr<apipb::CorpexServiceClient> corpusClient_;
  // Declared last because it holds plain pointers to machines_, env_ and the corpus client, which
  // must outlive it.
  std::unique_ptr<Coordinator> c_;
};

TEST_F(TrybotE2ETest, PassingAndFailingChangesAreBuiltAndVotedOn) {
  // The first patch set passes; the reviewer asks for one more builder.
  List({{fixture_.rev, std::string(kSlowBot) + ", no-such-builder"}});
  ASSERT_TRUE(c_->startFindTryWorkLoop().ok());
  // A passing set posts exactly a start notice and a vote; a first-failure notice would take the
  // second place and break the checks below.
  ASSERT_TRUE(AwaitReviews(2)) << review_->Reviews().size();
  auto r = review_->Reviews();
  EXPECT_EQ(r[0].review.Message,
            "SlowBots beginning. Status page: https://farmer.zu.example/try?commit=" + fixture_.rev.substr(0, 8));
  // The request splits into two terms at the comma and the space. The unknown one names no
  // builder, so one slow bot is listed.
  EXPECT_EQ(r[1].review.Message, absl::StrCat("SlowBots are happy.\n\nSlowBot builds that ran:\n* ", kSlowBot, "\n"));
  EXPECT_EQ(r[1].review.Labels, (std::map<std::string, int64_t>{{"TryBot-Result", 1}}));
  // One agent for each of the three default builders and one for the slow bot.
  EXPECT_EQ(machines_.Started(), 4);

  // "/try.json" shows the set while the corpus server lists it.
  {
    rt::testutil::LoopbackServer srv(c_->tryBots().handler(true));
    rt::http::Client hc;
    // The page takes any leading part of the commit: 6 digits here, 8 in the link of the notice.
    auto resp = hc.Get(rt::Background(), srv.base() + "/try.json?commit=" + fixture_.rev.substr(0, 6));
    ASSERT_TRUE(resp.ok()) << resp.status();
    EXPECT_EQ((*resp)->status_code, 200);
    std::string body = (*resp)->ReadBody().value_or("");
    EXPECT_TRUE(absl::StrContains(body, "\"changeId\":\"" + kChangeID + "\"")) << body;
    for (const auto& b : kTryBuilders) {
      EXPECT_TRUE(absl::StrContains(body, "{\"name\":\"" + b + "\"")) << body;
    }
    // The vote has been posted, so every build has ended and none may be shown as unsuccessful.
    EXPECT_EQ(absl::StrContains(body, "\"succeeded\":false"), false) << body;
  }
  // A new patch set whose tests fail replaces it: one first-failure notice,
  // then the -1 vote naming each failed build.
  auto failRev = toolchainfixture::Commit(fixture_.repo, "fixture/tests",
                                         "zu_test:bytes 0.1\nzu_test:strings 0.1 fail\nzu_test:cmd/zu 0.2\napi 0.1\n");
  // One of the four tests in the new list is marked as failing. All three builders run the list,
  // so all three builds fail.
  ASSERT_TRUE(failRev.ok()) << failRev.status();
  List({{*failRev, ""}});
  // Two reviews from the first set and three from this one: start notice, first failure and vote.
  ASSERT_TRUE(AwaitReviews(5)) << review_->Reviews().back().review.Message;
  r = review_->Reviews();
  EXPECT_EQ(r[2].review.Message, "TryBots beginning. Status page: https://farmer.zu.example/try?commit=" +
                                     failRev->substr(0, 8));
  // The builds run side by side and any of them may fail first, so the check stops at the part
  // that the three names share.
  EXPECT_TRUE(absl::StartsWith(r[3].review.Message, "Build is still in progress...\nThis change failed on linux-amd64-try"))
      << r[3].review.Message;
  EXPECT_TRUE(absl::StartsWith(r[4].review.Message, "3 of 3 TryBots failed:\nFailed on linux-amd64-try"))
      << r[4].review.Message;
  // The report links to the stored log, whose object name begins with the first 8 digits of the
  // commit.
  EXPECT_TRUE(absl::StrContains(r[4].review.Message, buildenv::PublicObjectURL(env_.LogBucket, failRev->substr(0, 8) + "/")))
      << r[4].review.Message;
  EXPECT_EQ(r[4].review.Labels, (std::map<std::string, int64_t>{{"TryBot-Result", -1}}));
  // The vote must land on the new patch set, not on the one that passed.
  EXPECT_EQ(r[4].revision, *failRev);
  EXPECT_EQ(r[4].change, "zu~release-branch.zu1.30~" + kChangeID);
}

}  // namespace
}  // namespace coordinator
