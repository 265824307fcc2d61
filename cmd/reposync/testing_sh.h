// Tests only: runs git (with the fixed identities of the review fixtures)
// and other commands for the reposync tests; a command that fails fails
// the test.
//
//   reposync::testutil::Sh({"git", "init", "-q", "--bare", bare});
//   const std::string head = reposync::testutil::Sh({"git", "rev-parse", "HEAD"}, work);
#ifndef ZU_CMD_REPOSYNC_TESTING_SH_H_
#define ZU_CMD_REPOSYNC_TESTING_SH_H_

#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "corpex/testing_review_repo.h"
#include "gtest/gtest.h"
#include "runtime/process.h"

namespace reposync::testutil {

// Runs argv in dir (empty: here) and returns its combined output without
// trailing white space. git's commit dates advance a minute with each git
// command; one thread of a test at a time.
inline std::string Sh(const std::vector<std::string>& argv, const std::string& dir = "") {
  static corpex::testutil::Git git;
  if (argv[0] == "git") return git.Run(dir, std::vector<std::string>(argv.begin() + 1, argv.end()));
  rt::Command c(argv);
  c.dir = dir;
  std::string out;
  absl::Status st = c.CombinedOutput(&out);
  EXPECT_TRUE(st.ok()) << absl::StrJoin(argv, " ") << ": " << out;
  return std::string(absl::StripTrailingAsciiWhitespace(out));
}

}  // namespace reposync::testutil

#endif  // ZU_CMD_REPOSYNC_TESTING_SH_H_
