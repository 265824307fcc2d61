// The owners page as headless Chromium renders it from the built-in table.
#include <string>

#include "absl/strings/str_cat.h"
#include "dashlyn/owners/owners.h"
#include "gtest/gtest.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_tempdir.h"

namespace owners {
namespace {

int count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t i = s.find(part); i != std::string::npos; i = s.find(part, i + 1)) ++n;
  return n;
}

TEST(OwnersBrowser, RendersTheWholeTable) {
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  rt::testutil::TempDir tmp;
  rt::testutil::LoopbackServer srv(Handler);
  std::string dom;
  ASSERT_TRUE(rt::testutil::Chromium(tmp.path() + "/profile", {"--dump-dom", srv.base() + "/owners"}, &dom).ok());
  EXPECT_NE(dom.find("<title>Zu Code Owners</title>"), std::string::npos);
  EXPECT_EQ(count(dom, "<tr>"), 231);  // the header row and one per key
  EXPECT_NE(dom.find(">@zuorg/release-team</a>"), std::string::npos);
  EXPECT_NE(dom.find(R"(href="https://github.com/zuorg/release-team")"), std::string::npos);
  std::string shot = tmp.path() + "/owners.png";
  std::string out;
  ASSERT_TRUE(rt::testutil::Chromium(tmp.path() + "/profile",
                                     {"--screenshot=" + shot, "--window-size=1200,900", srv.base() + "/owners"}, &out)
                  .ok());
  auto png = rt::ReadFile(shot);
  ASSERT_TRUE(png.ok());
  EXPECT_GT(png->size(), 10000u);
  // Kept for a look when asked for.
  if (const std::string keep = rt::Getenv("DASHLYN_SCREENSHOT_DIR"); !keep.empty()) {
    ASSERT_TRUE(rt::WriteFile(keep + "/owners.png", *png).ok());
  }
}

}  // namespace
}  // namespace owners
