// The build dashboard rendered by headless Chromium: the OS groups, the
// cells from hostdeck's store, and hostile commit texts that stay text.
// Skipped when Chromium is not installed.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "app/hostdeck/store.h"
#include "app/hostdeck/testing_env.h"
#include "cmd/coordinator/internal/dashboard/dashboard.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "gtest/gtest.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"

namespace coorddash {
namespace {

using rt::testutil::Chromium;

TEST(DashboardBrowser, RendersResultsWithHostileTextsAsText) {
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  rt::testutil::TempDir dir("dashboard-browser-");
  // The screenshot goes under the build's output directory, not the temporary one, so it is still
  // there to look at after the test ends.
  const std::string shots = rt::testutil::BinaryDir() + "/coordinator_browser";
  std::filesystem::create_directories(shots);

  hostdeck::testing::Env hd;
  ASSERT_TRUE(hd.ok());
  apipb::testing::TestServer corpex;
  ASSERT_TRUE(corpex.ok());
  // An image whose source fails to load runs its error handler. If the page ever emits this as
  // markup, the handler marks the body and the dumped DOM shows it.
  const std::string evil = "<img src=x onerror=\"document.body.setAttribute('data-owned','1')\">";
  apipb::testing::Fixture f;
  std::vector<std::string> hashes;
  for (int i = 0; i < 6; ++i) {
    apipb::DashCommit* c = f.dashboard.add_commits();
    hashes.push_back(std::string(40, "abcdef"[i]));
    c->set_commit(hashes.back());
    c->set_title(i == 0 ? "cmd/zu: " + evil : absl::StrCat("runtime: change number ", 6 - i));
    c->set_author_name(i == 1 ? evil : "Ann Author");
    c->set_author_email("ann@zu.example");
    // Each commit is one hour older than the one before, so the fixture is in newest-first order.
    c->set_commit_time_sec(1741183620 - i * 3600);
  }
  corpex.Set(f);

  std::vector<std::string> cols;
  for (const builder& b : getBuilders(dashboard::Builders())) {
    for (const arch& a : b.Archs) cols.push_back(a.Name);
  }
  ASSERT_FALSE(cols.empty());
  for (size_t i = 0; i < cols.size(); ++i) {
    // Starts at 1, so commit 0, the one with the hostile title, has no stored results.
    for (size_t row = 1; row < hashes.size(); ++row) {
      hostdeck::Result r;
      r.Builder = cols[i];
      r.Hash = hashes[row];
      // A cell fails when column plus row is a multiple of 4. Column 3 fails in row 1 (3 + 1 = 4),
      // which yields the log hash of forty "1"s that the link check below looks for, so the table
      // must have at least four columns.
      r.OK = (i + row) % 4 != 0;
      if (!r.OK) r.LogHash = std::string(40, '0' + static_cast<char>(row));
      ASSERT_TRUE(hd.AddResult(r).ok());
    }
  }

  auto t = Template::Parse(rt::testutil::SourceDir() + "/cmd/coordinator/internal/dashboard/dashboard.html",
                           "https://build.zu.example/");
  ASSERT_TRUE(t.ok()) << t.status();
  auto rpc = apipb::NewCorpexServiceClient(corpex.InsecureChannel());
  // The wrapper does not own rpc, and the handler owns none of its three pointers, so all of them
  // are declared before the server that uses them.
  auto cc = FromCorpexService(rpc.get());
  Handler h;
  h.Ledgerwell = hd.db.get();
  h.Corpex = cc.get();
  h.templ = t->get();
  rt::testutil::LoopbackServer srv([&h](rt::http::ResponseWriter& w, rt::http::Request& r) { h.ServeHTTP(w, r); });

  std::string dom;
  // The dump is the DOM as the browser built it after parsing, so it shows what became an element
  // and what stayed text.
  ASSERT_TRUE(Chromium(dir.path() + "/profile", {"--dump-dom", srv.base() + "/dashboard"}, &dom).ok());
  EXPECT_TRUE(absl::StrContains(dom, "<h2>Dashboard</h2>")) << dom.substr(0, 2000);
  EXPECT_TRUE(absl::StrContains(dom, "cmd/zu: &lt;img src=x")) << dom.substr(0, 4000);
  // The hostile text itself spells the name and value as script arguments, in single quotes, so
  // only an attribute that was really set can match this.
  EXPECT_FALSE(absl::StrContains(dom, "data-owned=\"1\"")) << dom.substr(0, 4000);
  EXPECT_FALSE(absl::StrContains(dom, "<img"));
  EXPECT_TRUE(absl::StrContains(dom, ">linux</th>")) << dom.substr(0, 4000);
  EXPECT_TRUE(absl::StrContains(dom, "href=\"https://build.zu.example/log/" + std::string(40, '1') + "\""));
  size_t rows = 0;
  for (size_t p = dom.find("<tr class=\"commit\">"); p != std::string::npos; p = dom.find("<tr class=\"commit\">", p + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, hashes.size());

  std::string ignored;
  EXPECT_TRUE(Chromium(dir.path() + "/profile",
                       {"--window-size=1400,600", "--screenshot=" + shots + "/dashboard.png", srv.base() + "/dashboard"},
                       &ignored)
                  .ok());
  // A size floor, not a comparison of images: it catches a nearly empty screenshot without
  // depending on fonts or rendering details.
  EXPECT_GT(std::filesystem::file_size(shots + "/dashboard.png"), 1000u);
}

}  // namespace
}  // namespace coorddash
