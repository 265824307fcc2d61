// The program's credentials, cookie file and greeting page.
#include "cmd/vannabot/program.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "runtime/testing_tempdir.h"

namespace vannabot {
namespace {

// The null store sends gerritAuth straight to the token file, so the cases cover its trimming and
// splitting.
TEST(GerritAuth, TokenFileForms) {
  rt::testutil::TempDir t;
  Flags f;
  f.gerrit_token_file = t.path() + "/gerrit-token";
  struct Case {
    std::string content;
    bool ok;
    std::string user, password;
  };
  // An empty file is accepted as an empty password for the default user; only a colon with nothing
  // on one side is refused. The case "a:b" pins the split at the first colon.
  const std::vector<Case> cases = {
      {"secret\n", true, gerritUser(), "secret"},
      {"", true, gerritUser(), ""},
      {"  me@example.com:tok  \n", true, "me@example.com", "tok"},
      {"me@example.com:a:b", true, "me@example.com", "a:b"},
      {"user:", false, "", ""},
      {":tok", false, "", ""},
  };
  // Each round overwrites the same file, so the path in the flags stays valid throughout.
  for (const Case& c : cases) {
    ASSERT_TRUE(rt::WriteFile(f.gerrit_token_file, c.content, 0600).ok());
    auto got = gerritAuth(rt::Background(), nullptr, f);
    ASSERT_EQ(got.ok(), c.ok) << c.content << ": " << got.status();
    if (!c.ok) {
      EXPECT_EQ(got.status().message(), "expected Gerrit token to be of form <git-email>:<token>");
      continue;
    }
    EXPECT_EQ(got->first, c.user) << c.content;
    EXPECT_EQ(got->second, c.password) << c.content;
  }
  // With no store and no file there is nothing left to fall back to, so the read error is
  // returned.
  f.gerrit_token_file = t.path() + "/missing";
  EXPECT_FALSE(gerritAuth(rt::Background(), nullptr, f).ok());
}

TEST(GithubToken, TrimmedFileContentNeverEmpty) {
  rt::testutil::TempDir t;
  Flags f;
  f.github_token_file = t.path() + "/github-token";
  ASSERT_TRUE(rt::WriteFile(f.github_token_file, "  ghp_abc \n", 0600).ok());
  auto tok = githubToken(rt::Background(), nullptr, f);
  ASSERT_TRUE(tok.ok()) << tok.status();
  EXPECT_EQ(*tok, "ghp_abc");
  // Whitespace alone trims to nothing, which must be an error and not an empty token.
  ASSERT_TRUE(rt::WriteFile(f.github_token_file, " \n", 0600).ok());
  EXPECT_EQ(githubToken(rt::Background(), nullptr, f).status().message(),
            "token from file \"" + f.github_token_file + "\" cannot be empty");
}

TEST(WriteCookiesFile, NothingWithoutTheFlagAndAnErrorOffTheCloud) {
  rt::testutil::TempDir t;
  Flags f;
  // The flag is empty here, so the missing store does not matter.
  EXPECT_TRUE(writeCookiesFile(rt::Background(), nullptr, f).ok());
  f.gitcookies_file = t.path() + "/cookies";
  EXPECT_EQ(writeCookiesFile(rt::Background(), nullptr, f).message(),
            "cannot write git http cookies file \"" + f.gitcookies_file + "\" from secret manager: not on QCE");
  struct stat st;
  // The refusal has to come before anything is written: not even an empty file may be left behind.
  EXPECT_NE(::stat(f.gitcookies_file.c_str(), &st), 0);
}

TEST(HandleIndex, EveryPathGreets) {
  rt::http::Server srv(handleIndex);
  // Port 0 picks a free port; the URL is then built from the listener's real address.
  auto ln = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const std::string url = "http://" + (*ln)->Addr();
  std::shared_ptr<rt::net::Listener> shared(std::move(*ln));
  rt::TaskGroup g;
  // Serving blocks until the server is closed, so it runs in a task while the test sends requests.
  ASSERT_TRUE(g.Spawn([&] { srv.ServeShared(shared).IgnoreError(); }).ok());
  for (const char* path : {"/", "/favicon.ico", "/some/deep/path?q=1"}) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", url + path);
    auto res = rt::http::DefaultClient().Do(req);
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ((*res)->status_code, 200);
    EXPECT_EQ((*res)->header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ((*res)->ReadBody().value_or(""), "Hello, VannaBot! 🤖\n");
  }
  // Close must come before Wait: it makes the serving task return, and without it Wait would block
  // for ever.
  srv.Close();
  g.Wait();
}

}  // namespace
}  // namespace vannabot
