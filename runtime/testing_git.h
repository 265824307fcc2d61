// Test helper: git run in a directory as a fixed committer ("t",
// "t@t.example"), its standard output and error together. Without st, a
// failure fails the test; with it, the failure is given there.
#ifndef ZU_RUNTIME_TESTING_GIT_H_
#define ZU_RUNTIME_TESTING_GIT_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "runtime/process.h"

namespace rt::testutil {

inline std::string Git(const std::string& dir, std::vector<std::string> args, absl::Status* st = nullptr) {
  args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@t.example"});
  rt::Command c(args);
  c.dir = dir;
  std::string out;
  absl::Status s = c.CombinedOutput(&out);
  if (st != nullptr) {
    *st = s;
  } else {
    EXPECT_TRUE(s.ok()) << absl::StrJoin(args, " ") << ": " << out;
  }
  return out;
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_GIT_H_
