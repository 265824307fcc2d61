#include "runtime/testing_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"

namespace rt::testutil {
namespace {

// The file is found however it comes to be there, made while the wait runs
// or before it; a file that never comes ends the wait at its limit, and a
// directory that does not exist ends it at once.
TEST(WaitForFile, FindsTheFileOrGivesUp) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;  // on another thread; null: nothing
    bool before;                                        // made before the wait starts
    bool want;
  } cases[] = {
      {"there already", [](const std::string& d) { ASSERT_TRUE(WriteFile(d + "/f", "").ok()); }, true, true},
      {"created", [](const std::string& d) { ASSERT_TRUE(WriteFile(d + "/f", "").ok()); }, false, true},
      {"renamed into place",
       [](const std::string& d) {
         ASSERT_TRUE(WriteFile(d + "/tmp", "x").ok());
         ASSERT_EQ(std::rename((d + "/tmp").c_str(), (d + "/f").c_str()), 0);
       },
       false, true},
      {"a directory", [](const std::string& d) { ASSERT_EQ(::mkdir((d + "/f").c_str(), 0755), 0); }, false, true},
      {"another file only", [](const std::string& d) { ASSERT_TRUE(WriteFile(d + "/g", "").ok()); }, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.before) c.make(dir.path());
    std::thread t;
    if (!c.before) t = std::thread([&] { c.make(dir.path()); });
    // A wait that should fail takes its whole limit: keep that short.
    EXPECT_EQ(WaitForFile(dir.path() + "/f", c.want ? absl::Seconds(30) : absl::Milliseconds(200)), c.want)
        << c.name;
    if (t.joinable()) t.join();
  }
  absl::Time start = absl::Now();
  EXPECT_FALSE(WaitForFile("/nonexistent-dir/f", absl::Seconds(30)));
  EXPECT_LT(absl::Now() - start, absl::Seconds(5)) << "a missing directory is not waited for";
}

}  // namespace
}  // namespace rt::testutil
