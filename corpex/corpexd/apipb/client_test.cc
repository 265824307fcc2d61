/*
 * Runs the client against an in-process TestServer, over a real loopback connection. A test fills
 * a Fixture, hands it to the server with Set, makes calls, and then checks both what came back and
 * what the server recorded. The last two tests do without the server: one dials a port where no
 * server is expected, the other looks at the generated messages alone.
 */
#include "corpex/corpexd/apipb/client.h"

#include <grpcpp/grpcpp.h>

#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "gtest/gtest.h"

namespace apipb {
namespace {

// Members are destroyed in reverse order, so client_ lets go of its channel before srv_ shuts
// down.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that failed to start has port 0; the assertion stops the test before a client is
    // made for that address.
    ASSERT_TRUE(srv_.ok());
    client_ = NewCorpexServiceClient(srv_.InsecureChannel());
  }
  testing::TestServer srv_;
  std::unique_ptr<CorpexServiceClient> client_;
  rt::Context ctx_;
};

// One call of each operation, with a field or two of each answer compared to the fixture.
TEST_F(ClientTest, FiveCallsAnswerFromTheFixture) {
  testing::Fixture f;
  f.has_ancestor.set_has_ancestor(true);
  f.ref.set_value("feedfacefeedfacefeedfacefeedfacefeedface");
  auto* item = f.try_work.add_waiting();
  item->set_project("net");
  item->set_version(3);
  item->add_zu_commit("c1");
  auto* rel = f.releases.add_releases();
  rel->set_major(1);
  rel->set_minor(21);
  rel->set_branch_name("release-branch.zu1.21");
  auto* c = f.dashboard.add_commits();
  c->set_commit("abc");
  c->set_commit_time_sec(1700000000);
  f.dashboard.set_commits_truncated(true);
  f.dashboard.add_branches("master");
  // Set copies the fixture, so it has to come after the filling; f stays usable below as the
  // expected value.
  srv_.Set(f);

  HasAncestorRequest ha;
  ha.set_commit(std::string(40, 'a'));
  ha.set_ancestor(std::string(40, 'b'));
  auto a = client_->HasAncestor(ctx_, ha);
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_TRUE((*a)->has_ancestor());
  // The fixture leaves this field unset, so it arrives as the default, false.
  EXPECT_FALSE((*a)->unknown_commit());

  auto r = client_->GetRef(ctx_, GetRefRequest());
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->value(), f.ref.value());

  auto t = client_->ZuFindTryWork(ctx_, ZuFindTryWorkRequest());
  ASSERT_TRUE(t.ok()) << t.status();
  // Checked with ASSERT because the next lines read element 0.
  ASSERT_EQ((*t)->waiting_size(), 1);
  EXPECT_EQ((*t)->waiting(0).version(), 3);
  EXPECT_EQ((*t)->waiting(0).zu_commit(0), "c1");

  // A request without fields is a valid request.
  auto l = client_->ListZuReleases(ctx_, ListZuReleasesRequest());
  ASSERT_TRUE(l.ok()) << l.status();
  EXPECT_EQ((*l)->releases(0).branch_name(), "release-branch.zu1.21");

  DashboardRequest dr;
  dr.set_page(2);
  dr.set_branch("master");
  dr.set_max_commits(30);
  auto d = client_->GetDashboard(ctx_, dr);
  ASSERT_TRUE(d.ok()) << d.status();
  EXPECT_TRUE((*d)->commits_truncated());
  EXPECT_EQ((*d)->commits(0).commit_time_sec(), 1700000000);
  ASSERT_EQ(srv_.DashboardRequests().size(), 1u);
  // The values set in dr come back from the server's record, which shows that the request's fields
  // crossed the wire and not just the answer.
  EXPECT_EQ(srv_.DashboardRequests()[0].page(), 2);
  EXPECT_EQ(srv_.DashboardRequests()[0].max_commits(), 30);

  // Exact equality also rules out repeated calls: a retry would add a second entry for its method.
  EXPECT_EQ(srv_.Calls(), (std::vector<std::string>{
                              "/apipb.CorpexService/HasAncestor", "/apipb.CorpexService/GetRef",
                              "/apipb.CorpexService/ZuFindTryWork", "/apipb.CorpexService/ListZuReleases",
                              "/apipb.CorpexService/GetDashboard"}));
}

TEST_F(ClientTest, ErrorStatusesArriveWithTheirCodes) {
  testing::Fixture f;
  // The response is filled as well as the error, to show that the error wins and the response is
  // dropped.
  f.dashboard.add_commits()->set_commit("never seen");
  f.dashboard_err = absl::NotFoundError("unknown branch \"nope\"");
  f.ref_err = absl::InvalidArgumentError("invalid page");
  f.has_ancestor_err = absl::UnknownError("invalid Commit");
  srv_.Set(f);
  auto d = client_->GetDashboard(ctx_, DashboardRequest());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(d.status().message(), "unknown branch \"nope\"");
  auto r = client_->GetRef(ctx_, GetRefRequest());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
  auto a = client_->HasAncestor(ctx_, HasAncestorRequest());
  // Unknown is also what an unclassified failure gives, so the message is compared too, to tell
  // that this is the fixture's error.
  EXPECT_EQ(a.status().code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(a.status().message(), "invalid Commit");
}

// The context is canceled before the call, so the client's first check returns the context's own
// error and the server's call list stays empty.
TEST_F(ClientTest, EndedContextMakesNoCall) {
  auto [ctx, cancel] = rt::WithCancel(ctx_);
  cancel();
  auto d = client_->GetDashboard(ctx, DashboardRequest());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().message(), "context canceled");
  EXPECT_TRUE(srv_.Calls().empty());
}

// The option captures a local by reference, which works because options run on the calling task
// before the RPC starts.
TEST_F(ClientTest, CallOptionsReachTheContext) {
  bool called = false;
  auto d = client_->GetDashboard(ctx_, DashboardRequest(), {[&](grpc::ClientContext& cc) {
                                   called = true;
                                   cc.AddMetadata("x-test", "1");
                                 }});
  EXPECT_TRUE(d.ok()) << d.status();
  EXPECT_TRUE(called);
}

TEST(ClientNoServer, UnreachableServerIsAnError) {
  // Creating a channel does not connect, so the failure shows only at the first call.
  auto client = NewCorpexServiceClient(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
  // The timeout only keeps the test from hanging. A refused connection gives Unavailable well
  // before it; a call cut by the timeout would report the context's error instead.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(10));
  auto d = client->GetDashboard(ctx, DashboardRequest());
  cancel();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().code(), absl::StatusCode::kUnavailable) << d.status();
}

// Reading a submessage that was never set yields its default instance, so chained accessors need
// no presence check.
TEST(Messages, AccessorsOfAbsentMessages) {
  DashRepoHead h;
  EXPECT_EQ(h.gerrit_project(), "");
  EXPECT_FALSE(h.has_commit());
  EXPECT_EQ(h.commit().commit(), "");
  EXPECT_EQ(DashboardResponse::descriptor()->full_name(), "apipb.DashboardResponse");
  // A descriptor's index is its zero-based position among the file's top-level messages: 15 means
  // the sixteenth. These checks pin the order of declaration in the proto file.
  EXPECT_EQ(DashRepoHead::descriptor()->index(), 15);
  EXPECT_EQ(HasAncestorRequest::descriptor()->index(), 0);
}

}  // namespace
}  // namespace apipb
