// Test support: the world of vannabot's tests. Git runs with a private
// configuration (branch master, a committer) under dir; one repository with
// one commit is cloned bare as the review server's project (dir/srv/zu) and
// as GitHub's git side (dir/gh/zu.git); the GitHub fixture has zuorg/zu with
// that git side and the label "cla: yes", the bot "vannabot" (token
// "t-bot"), the contributor "carol" ("t-carol") and "dave" ("t-dave").
//
//   vannabot::testutil::SeedGit(t.path());
//   platform::github::StandIn::Options o;
//   o.fixture = vannabot::testutil::Fixture(t.path());
#ifndef ZU_CMD_VANNABOT_TESTING_WORLD_H_
#define ZU_CMD_VANNABOT_TESTING_WORLD_H_

#include <stdlib.h>

#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/io.h"
#include "runtime/process.h"

namespace vannabot::testutil {

// Runs git with args; its trimmed output (a failure is a test failure).
inline std::string Git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command c(argv);
  std::string out;
  absl::Status s = c.CombinedOutput(&out);
  EXPECT_TRUE(s.ok()) << absl::StrJoin(args, " ") << ": " << out;
  return std::string(absl::StripAsciiWhitespace(out));
}

// The git configuration (extra appended to it) and the two bare clones.
inline void SeedGit(const std::string& dir, const std::string& extra = "") {
  ASSERT_TRUE(rt::WriteFile(dir + "/gitconfig",
                            "[init]\n\tdefaultBranch = master\n[user]\n\tname = Test Person\n\temail = "
                            "test@example.com\n" + extra)
                  .ok());
  setenv("GIT_CONFIG_GLOBAL", (dir + "/gitconfig").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  Git({"init", "-q", dir + "/seed"});
  ASSERT_TRUE(rt::WriteFile(dir + "/seed/README", "zu\n").ok());
  Git({"-C", dir + "/seed", "add", "README"});
  Git({"-C", dir + "/seed", "commit", "-q", "-m", "initial"});
  Git({"clone", "-q", "--bare", dir + "/seed", dir + "/srv/zu"});
  Git({"clone", "-q", "--bare", dir + "/seed", dir + "/gh/zu.git"});
}

inline platform::github::Fixture Fixture(const std::string& dir) {
  platform::github::Fixture f;
  f.users = {{1, "vannabot"}, {2, "carol"}, {3, "dave"}};
  f.tokens["t-bot"] = {"vannabot", 100000};
  f.tokens["t-carol"] = {"carol", 100000};
  f.tokens["t-dave"] = {"dave", 100000};
  platform::github::Repo zu;
  zu.owner = "zuorg";
  zu.name = "zu";
  zu.labels = {{10, "cla: yes"}};
  zu.git_dir = dir + "/gh/zu.git";
  f.repos = {zu};
  return f;
}

}  // namespace vannabot::testutil

#endif  // ZU_CMD_VANNABOT_TESTING_WORLD_H_
