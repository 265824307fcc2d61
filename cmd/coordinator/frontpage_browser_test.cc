// The status page rendered by headless Chromium: its sections, its style
// sheet, and hostile texts from checks and builds that stay text. Skipped
// when Chromium is not installed.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/coordinator/buildstate.h"
#include "cmd/coordinator/health.h"
#include "cmd/coordinator/buildtable.h"
#include "cmd/coordinator/frontpage.h"
#include "dashboard/builders.h"
#include "gtest/gtest.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_tempdir.h"
#include "runtime/testing_env.h"

namespace coordinator {
namespace {

using rt::testutil::Chromium;

std::string Src() { return rt::testutil::SourceDir(); }
std::string Bin() { return rt::testutil::BinaryDir(); }

TEST(StatusPageBrowser, RendersWithHostileTextsAsText) {
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  rt::testutil::TempDir dir("status-browser-");
  // The screenshot goes to the build directory and not to dir, so that it can still be looked at
  // after the test.
  std::string shots = Bin() + "/coordinator_browser";
  std::filesystem::create_directories(shots);

  // The style sheet from the source tree.
  std::string cwd = std::filesystem::current_path();
  // loadStatic looks for the file relative to the working directory, which belongs to the whole
  // process. It is put back before loaded is checked, so a failed load does not leave later tests
  // in the source tree.
  ASSERT_EQ(chdir(Src().c_str()), 0);
  StyleSheet css;
  absl::Status loaded = css.loadStatic();
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(loaded.ok()) << loaded;

  HealthCheckers checkers;
  // Script that would mark the page if any of these texts became markup.
  const std::string evil = "<img src=x onerror=\"document.body.setAttribute('data-owned','1')\">";
  auto hc = std::make_shared<healthChecker>();
  hc->ID = "fleet";
  hc->Title = "Fleet " + evil;
  // The check writes the hostile text through both warn and error, since each has its own markup
  // around the message.
  hc->Check = [evil](checkWriter* cw) {
    cw->warn("machine " + evil + " missing");
    cw->error("hostwarden daemon: " + evil);
  };
  checkers.addHealthChecker(hc);
  // The builder's name must be a real one for the lookup in Builders(), so the revision carries
  // the hostile text.
  buildzu::BuilderRev br{"linux-amd64", evil};
  auto bs = std::make_shared<buildStatus>(br, dashboard::Builders().at("linux-amd64"));
  StatusTable table;
  table.setStatus(br, bs);

  auto mux = std::make_shared<rt::http::ServeMux>();
  mux->Handle("/", statusHandler({.status = &table, .health = &checkers}));
  // css is captured by reference; it is declared before srv and so outlives the server that calls
  // this handler.
  mux->Handle("/style.css", [&css](rt::http::ResponseWriter& w, rt::http::Request& r) { css.handleStyleCSS(w, r); });
  rt::testutil::LoopbackServer srv([mux](rt::http::ResponseWriter& w, rt::http::Request& r) { mux->ServeHTTP(w, r); });

  std::string dom;
  // --dump-dom prints the document after parsing and script execution, so an onerror that ran
  // would show in it as an attribute.
  ASSERT_TRUE(Chromium(dir.path() + "/profile", {"--dump-dom", srv.base() + "/"}, &dom).ok());
  EXPECT_TRUE(absl::StrContains(dom, "<h1>Zu Build Coordinator</h1>")) << dom.substr(0, 2000);
  EXPECT_TRUE(absl::StrContains(dom, "Fleet &lt;img src=x")) << dom.substr(0, 2000);
  EXPECT_TRUE(absl::StrContains(dom, "color: red")) << dom.substr(0, 2000);
  // The build was given no machine, so it is listed with this state.
  EXPECT_TRUE(absl::StrContains(dom, "waiting_for_machine"));
  // The double quotes matter: the harmless text itself contains 'data-owned','1' in single quotes,
  // and only an attribute really set on the body is written as data-owned="1".
  EXPECT_FALSE(absl::StrContains(dom, "data-owned=\"1\"")) << dom.substr(0, 4000);
  EXPECT_FALSE(absl::StrContains(dom, "<img"));
  for (const char* h :
       {"Health", "Remote tasklings", "Active Trybot Runs", "Scheduler State", "Taskling pools", "Active builds",
        "Pending builds", "Recently completed", "Disk Space", "File Descriptors", "Zuroutines"}) {
    EXPECT_TRUE(absl::StrContains(dom, h)) << h;
  }

  std::string ignored;
  EXPECT_TRUE(Chromium(dir.path() + "/profile",
                       {"--window-size=1200,1400", "--screenshot=" + shots + "/status.png", srv.base() + "/"}, &ignored)
                  .ok());
  // A size above 1000 bytes only shows that an image was written; its look is not compared.
  EXPECT_GT(std::filesystem::file_size(shots + "/status.png"), 1000u);

  bs->cancelBuild();
}

}  // namespace
}  // namespace coordinator
