// The GitHub lookups against the GitHub stand-in, with their disk cache.
#include "cmd/creditsync/github.h"

#include <filesystem>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/http/http.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"

namespace creditsync {
namespace {

namespace gh = platform::github;

const std::string kLinked = "1111111" + std::string(33, '1');
const std::string kUnlinked = "2222222" + std::string(33, '2');

class GitHubTest : public ::testing::Test {
 protected:
  // The fixture decides what the tests can observe: one user with id 42, a token "tok" with 100
  // requests to spend, and a repository whose first commit has a login while the second has none.
  void SetUp() override {
    gh::Fixture f;
    f.users = {{42, "gopher", "Gopher Person"}};
    f.tokens["tok"] = {"gopher", 100};
    gh::Repo net{.owner = "zuorg", .name = "net", .issues = {}, .labels = {}, .milestones = {}};
    net.commits = {{.sha = kLinked, .login = "gopher"}, {.sha = kUnlinked}};
    f.repos.push_back(net);
    gh::StandIn::Options o;
    o.fixture = f;
    auto s = gh::StandIn::Start(o);
    ASSERT_TRUE(s.ok()) << s.status();
    srv_ = std::move(*s);
  }
  // The last element of firstRepo is "net", so these lookups go to
  // /repos/zuorg/net/commits/<commit>, the repository set up above.
  acLine Person(const std::string& commit) {
    return acLine{.name = "gopher", .email = {"g@x"}, .repos = {}, .firstRepo = "zu.example/x/net", .firstCommit = commit};
  }
  rt::testutil::TempDir t_;
  // Declared after t_ because its initialiser reads t_.path(), and members are initialised in
  // declaration order. With both variables inside the fresh directory, each test starts with an
  // empty cache and no token file.
  rt::testutil::ScopedEnv env_{{{"HOME", t_.path()}, {"XDG_CACHE_HOME", t_.path() + "/cache"}}};
  std::unique_ptr<gh::StandIn> srv_;
};

TEST_F(GitHubTest, LinkedAccountsAreCachedAndAskedOnce) {
  GitHub g({.api = srv_->URL()});
  auto info = g.FetchGitHubInfo(rt::Background(), Person(kLinked.substr(0, 7)));
  ASSERT_TRUE(info.ok()) << info.status();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->ID, 42);
  EXPECT_EQ((*info)->Name, "Gopher Person");
  EXPECT_EQ((*info)->Login, "gopher");
  const std::string dir = t_.path() + "/cache/creditsync-github";
  // The file name carries the commit as the caller gave it, the seven-digit form rather than the
  // full id.
  EXPECT_EQ(rt::ReadFile(dir + "/zuorg-net-1111111-id").value_or(""), "42");
  EXPECT_TRUE(std::filesystem::exists(dir + "/user-id-42"));
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  const int asked = srv_->Requests();
  // One request turns the commit into an id and a second turns the id into the account's details.
  EXPECT_EQ(asked, 2);
  info = g.FetchGitHubInfo(rt::Background(), Person(kLinked.substr(0, 7)));
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->Name, "Gopher Person");
  EXPECT_EQ(srv_->Requests(), asked) << "both answers come from the cache";
  // 58 is the anonymous allowance of 60 less the two requests above; the cached round took nothing
  // from it.
  EXPECT_EQ(srv_->Remaining(""), 58) << "no token file: anonymous";

  // A cached user file is trusted as it stands, even with id 0.
  ASSERT_TRUE(rt::WriteFile(dir + "/user-id-42", R"({"ID":0,"NAME":"Cached"})").ok());
  // The details come from the rewritten file, so Name changes without a request; the key NAME
  // fills Name despite its capitals.
  info = g.FetchGitHubInfo(rt::Background(), Person(kLinked.substr(0, 7)));
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->Name, "Cached");
  // A cut-off cache file is an error that starts with the file's path. The lookup does not fall
  // back to asking GitHub again.
  ASSERT_TRUE(rt::WriteFile(dir + "/user-id-42", "{").ok());
  info = g.FetchGitHubInfo(rt::Background(), Person(kLinked.substr(0, 7)));
  EXPECT_FALSE(info.ok());
  EXPECT_EQ(std::string(info.status().message()).substr(0, dir.size()), dir);
}

TEST_F(GitHubTest, UnlinkedAndUnknownCommits) {
  // The blanks and the newline around the token must be trimmed before sending, or the requests
  // would not be counted against "tok" below.
  ASSERT_TRUE(rt::WriteFile(t_.path() + "/.github-creditsync-token", "  tok\n").ok());
  GitHub g({.api = srv_->URL()});
  for (int i = 0; i < 2; i++) {
    auto info = g.FetchGitHubInfo(rt::Background(), Person(kUnlinked.substr(0, 7)));
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_FALSE(info->has_value());
  }
  // Two rounds cost two requests: the answer "no account" is not written to disk, so a link made
  // later can still be found.
  EXPECT_EQ(srv_->Requests(), 2) << "an unlinked commit is asked again";
  EXPECT_FALSE(std::filesystem::exists(t_.path() + "/cache/creditsync-github/zuorg-net-2222222-id"));
  // 100 less the two requests of the loop.
  EXPECT_EQ(srv_->Remaining("tok"), 98) << "the token file's token is sent";

  auto missing = g.FetchGitHubInfo(rt::Background(), Person("9999999"));
  EXPECT_EQ(missing.status().message(), srv_->URL() + "/repos/zuorg/net/commits/9999999: 404 Not Found");
}

TEST_F(GitHubTest, MalformedAnswers) {
  // Commit aaaaaaa leads to user 5, whose answer lacks an id; bbbbbbb is not JSON; ccccccc is well
  // formed but has a null author. Other paths get a 500.
  rt::testutil::LoopbackServer bad([](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.url.path == "/repos/zuorg/net/commits/aaaaaaa") return (void)w.Write(R"({"author":{"id":5}})");
    if (r.url.path == "/repos/zuorg/net/commits/bbbbbbb") return (void)w.Write("not json");
    if (r.url.path == "/repos/zuorg/net/commits/ccccccc") return (void)w.Write(R"({"author":null})");
    if (r.url.path == "/user/5") return (void)w.Write(R"({"login":"x","name":"X Y"})");
    w.WriteHeader(500);
  });
  GitHub g({.api = bad.base()});
  auto noID = g.FetchGitHubInfo(rt::Background(), Person("aaaaaaa"));
  EXPECT_EQ(noID.status().message(), bad.base() + "/user/5: malformed response");
  // A refused answer must leave no file, since later runs would take a cached one as it stands.
  EXPECT_FALSE(std::filesystem::exists(t_.path() + "/cache/creditsync-github/user-id-5"));
  auto notJSON = g.FetchGitHubInfo(rt::Background(), Person("bbbbbbb"));
  EXPECT_FALSE(notJSON.ok());
  // 34 is the length of "/repos/zuorg/net/commits/bbbbbbb: ", so only the part before the parser's
  // own words is compared.
  EXPECT_EQ(std::string(notJSON.status().message()).substr(0, bad.base().size() + 34),
            bad.base() + "/repos/zuorg/net/commits/bbbbbbb: ");
  // A null author counts as an unlinked commit, not as a malformed answer.
  auto nullAuthor = g.FetchGitHubInfo(rt::Background(), Person("ccccccc"));
  ASSERT_TRUE(nullAuthor.ok());
  EXPECT_FALSE(nullAuthor->has_value());
}

TEST(GitHubCache, DirectoryAndRepository) {
  {
    // nullopt removes the variable for the scope, which forces the fallback to HOME.
    rt::testutil::ScopedEnv env({{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/h"}});
    EXPECT_EQ(githubCacheDir().value_or(""), "/h/.cache/creditsync-github");
  }
  {
    rt::testutil::ScopedEnv env({{"XDG_CACHE_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_FALSE(githubCacheDir().ok());
  }
  // Without a slash the whole string is the last element.
  EXPECT_EQ(githubOrgRepo(acLine{.name = "", .firstRepo = "zu"}).second, "zu");
  EXPECT_EQ(githubOrgRepo(acLine{.name = "", .firstRepo = "zu.source.zu.example/proposal.git"}),
            std::make_pair(std::string("zuorg"), std::string("proposal")));
}

}  // namespace
}  // namespace creditsync
