// Test helper of tip's tests: git run in a directory as a fixed committer,
// its output without trailing newlines; a failure fails the test.
#ifndef ZU_CMD_TIP_TESTING_GIT_H_
#define ZU_CMD_TIP_TESTING_GIT_H_

#include <string>
#include <utility>
#include <vector>

#include "runtime/testing_git.h"

namespace tip::testing {

inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::string out = rt::testutil::Git(dir, std::move(args));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tip::testing

#endif  // ZU_CMD_TIP_TESTING_GIT_H_
