#include "runtime/init.h"

#include <sys/resource.h>

#include "gtest/gtest.h"

namespace rt {
namespace {

// Test mains start like program mains: the open-file limit is already up.
TEST(InitProcess, OpenFileSoftLimitIsTheHardLimit) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
  // Later calls change nothing and report the first call's result.
  InitProcess();
  EXPECT_TRUE(RaiseOpenFileLimit().ok());
  rlimit again{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &again), 0);
  EXPECT_EQ(again.rlim_cur, rl.rlim_cur);
}

// Room within the limit is there; room past what the kernel allows any
// process is an error, not a silent shortfall.
TEST(InitProcess, AllowOpenFiles) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_TRUE(AllowOpenFiles(64).ok());
  absl::Status s = AllowOpenFiles(uint64_t{1} << 40);
  EXPECT_EQ(s.code(), absl::StatusCode::kResourceExhausted) << s;
}

}  // namespace
}  // namespace rt
