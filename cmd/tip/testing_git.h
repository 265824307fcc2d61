// Test helper of tip's tests: git run in a directory as a fixed committer,
// its output without trailing newlines; a failure fails the test.
#ifndef ZU_CMD_TIP_TESTING_GIT_H_
#define ZU_CMD_TIP_TESTING_GIT_H_

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/process.h"

namespace tip::testing {

inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@t.example"});
  rt::Command c(args);
  c.dir = dir;
  std::string out;
  absl::Status s = c.CombinedOutput(&out);
  EXPECT_TRUE(s.ok()) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tip::testing

#endif  // ZU_CMD_TIP_TESTING_GIT_H_
