/*
 * Drives Run through a real client channel to a test RPC server. A test loads canned answers with
 * Set, runs commands through Do and compares status, output and error text. The requests that the
 * server recorded show what was sent, or that nothing was.
 */
#include "corpex/corpexq/corpexq.h"

#include <string>
#include <vector>

#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "gtest/gtest.h"

namespace corpexq {
namespace {

struct Result {
  int code;
  std::string out, err;
};

class CorpexqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise use a
    // null client_.
    ASSERT_TRUE(srv_.ok());
    client_ = apipb::NewCorpexServiceClient(srv_.InsecureChannel());
  }
  Result Do(const std::vector<std::string>& args) {
    Result r;
    r.code = corpexq::Run(args, *client_, r.out, r.err);
    return r;
  }
  // Declared before client_, so the client is destroyed first, while its server still exists.
  apipb::testing::TestServer srv_;
  std::unique_ptr<apipb::CorpexServiceClient> client_;
};

TEST_F(CorpexqTest, UsageErrors) {
  // Spells out the sorted names, so adding or renaming a command changes this line too.
  const std::string usage = "Usage: corpexq [get-dashboard get-ref has-ancestor list-releases try-work] ...\n";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"help"}, usage},
      {{"has-ancestor", "a"}, "Usage: corpexq has-ancestor <commit> <ancestor>\n"},
      {{"get-ref", "zu"}, "Usage: corpexq get-ref <project> <ref>\n"},
      {{"try-work", "prod"}, "Usage: corpexq try-work [\"staging\"]  # prod is default\n"},
      {{"list-releases", "x"}, "Usage: corpexq list-releases\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    Result r = Do(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The usage errors above must be caught before any call reaches the server.
  EXPECT_TRUE(srv_.Calls().empty());
  // An argument left over after the flags gives 2, unlike the 1 of the other usage errors.
  EXPECT_EQ(Do({"get-dashboard", "-page", "1", "extra"}).code, 2);
}

TEST_F(CorpexqTest, AnswersInTextForm) {
  apipb::testing::Fixture f;
  f.has_ancestor.set_has_ancestor(true);
  // An empty value without an error is how this fixture presents a missing ref.
  f.ref.set_value("");
  auto* rel = f.releases.add_releases();
  rel->set_major(1);
  rel->set_minor(14);
  rel->set_tag_name("zu1.14");
  f.try_work.add_waiting()->set_project("net");
  srv_.Set(f);

  Result r = Do({"has-ancestor", "c", "a"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "has_ancestor: true\n");

  r = Do({"get-ref", "zu", "refs/heads/nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ref not found\n");
  // The project is asked for under the default repository host, the corpus's key.
  ASSERT_EQ(srv_.RefRequests().size(), 1u);
  EXPECT_EQ(srv_.RefRequests()[0].gerrit_server(), "zu.source.zu.example");
  EXPECT_EQ(srv_.RefRequests()[0].gerrit_project(), "zu");

  r = Do({"list-releases"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "releases <\n  major: 1\n  minor: 14\n  tag_name: \"zu1.14\"\n>\n");

  Result prod = Do({"try-work"});
  Result staging = Do({"try-work", "staging"});
  EXPECT_EQ(prod.code, 0);
  EXPECT_EQ(prod.out, "waiting <\n  project: \"net\"\n>\n");
  EXPECT_EQ(staging.out, prod.out);

  r = Do({"get-dashboard", "-page", "2", "-repo", "zu.example/net"});
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(srv_.DashboardRequests().size(), 1u);
  EXPECT_EQ(srv_.DashboardRequests()[0].page(), 2);
  EXPECT_EQ(srv_.DashboardRequests()[0].repo(), "zu.example/net");
  // No flag sets max_commits, so it arrives as the default 0.
  EXPECT_EQ(srv_.DashboardRequests()[0].max_commits(), 0);
}

TEST_F(CorpexqTest, CallErrorsFailTheRun) {
  apipb::testing::Fixture f;
  f.has_ancestor_err = absl::UnknownError("invalid Commit");
  srv_.Set(f);
  Result r = Do({"has-ancestor", "c", "a"});
  EXPECT_EQ(r.code, 1);
  // Searched for rather than compared whole, because rt::ErrorText decides what surrounds the
  // message.
  EXPECT_NE(r.err.find("invalid Commit"), std::string::npos);
}

}  // namespace
}  // namespace corpexq
