#include "runtime/http/fileserver.h"

#include <string>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_tempdir.h"

namespace rt::http {
namespace {

// A directory's listing: names are text, links are paths, and a name that
// reads as a scheme ("javascript:...") links to the file, not to a script.
TEST(FileServerListing, NamesAreTextAndLinksArePaths) {
  rt::testutil::TempDir dir("fileserver-test-");
  for (const char* n : {"javascript:alert(1)", "<b>&.txt", "plain.txt"}) ASSERT_TRUE(rt::WriteFile(dir / n, "x").ok());
  ASSERT_TRUE(rt::MkdirAll(dir / "sub dir").ok());
  rt::testutil::LoopbackServer srv(FileServer(dir.path()));
  auto r = DefaultClient().Get(rt::Background(), srv.base() + "/");
  ASSERT_TRUE(r.ok()) << r.status();
  std::string body = (*r)->ReadBody().value_or("");
  EXPECT_EQ((*r)->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(body,
            "<pre>\n"
            "<a href=\"%3Cb%3E&amp;.txt\">&lt;b&gt;&amp;.txt</a>\n"
            "<a href=\"./javascript:alert%281%29\">javascript:alert(1)</a>\n"
            "<a href=\"plain.txt\">plain.txt</a>\n"
            "<a href=\"sub%20dir/\">sub dir/</a>\n"
            "</pre>\n");

  // In the browser: the names are text and the colon name links to the file.
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  std::string dom;
  ASSERT_TRUE(rt::testutil::Chromium(dir / "profile", {"--dump-dom", srv.base() + "/"}, &dom).ok());
  EXPECT_TRUE(absl::StrContains(dom, "&lt;b&gt;&amp;.txt</a>")) << dom;
  EXPECT_TRUE(absl::StrContains(dom, "<a href=\"./javascript:alert%281%29\">")) << dom;
  EXPECT_FALSE(absl::StrContains(dom, "<b>")) << dom;
}

}  // namespace
}  // namespace rt::http
