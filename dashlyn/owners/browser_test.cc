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

using rt::testutil::Occurrences;

TEST(OwnersBrowser, RendersTheWholeTable) {
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  rt::testutil::TempDir tmp;
  rt::testutil::LoopbackServer srv(Handler);
  std::string dom;
  ASSERT_TRUE(rt::testutil::Chromium(tmp.path() + "/profile", {"--dump-dom", srv.base() + "/owners"}, &dom).ok());
  EXPECT_NE(dom.find("<title>Zu Code Owners</title>"), std::string::npos);
  EXPECT_EQ(Occurrences(dom, "<tr>"), 231);  // the header row and one per key
  EXPECT_NE(dom.find(">@zuorg/release-team</a>"), std::string::npos);
  EXPECT_NE(dom.find(R"(href="https://github.com/zuorg/release-team")"), std::string::npos);
  // Kept for a look when asked for.
  auto png = rt::testutil::Screenshot(tmp.path() + "/profile", srv.base() + "/owners", "1200,900",
                                      rt::Getenv("DASHLYN_SCREENSHOT_DIR"), "owners.png");
  ASSERT_TRUE(png.ok()) << png.status();
  EXPECT_GT(png->size(), 10000u);
}

}  // namespace
}  // namespace owners
