// "/release" and "/reviews" as headless Chromium renders them from the
// fixture corpus: the burndown drawn by the page's script, the sections in
// order, and the reviews search filtering rows as a user types.
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "dashlyn/server.h"
#include "dashlyn/testing_corpus.h"
#include "gtest/gtest.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_devtools.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"

namespace dashlyn {
namespace {

namespace fx = dashlyn::testutil;

std::string text(const absl::StatusOr<rt::json::Value>& v) {
  if (!v.ok()) return std::string(v.status().message());
  return v->is_string() ? v->str() : rt::json::Marshal(*v);
}

// Kept for a look when asked for.
void keep(const std::string& name, const std::string& png) {
  if (const std::string dir = rt::Getenv("DASHLYN_SCREENSHOT_DIR"); !dir.empty()) {
    EXPECT_TRUE(rt::WriteFile(dir + "/" + name, png).ok());
  }
}

TEST(DashlynPagesBrowser, ReleaseAndReviewsFromTheFixture) {
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  rt::testutil::TempDir tmp;
  fx::Corpus corpus;
  absl::Status started = corpus.Start(tmp.path() + "/fixture");
  ASSERT_TRUE(started.ok()) << started;
  server s(corpus.ServerOptions(rt::testutil::SourceDir() + "/dashlyn/templates"));
  ASSERT_TRUE(s.initCorpus(rt::Background()).ok());
  s.markPagesDirty();
  rt::testutil::LoopbackServer web(s.AsHandler());

  rt::testutil::DevToolsPage page;
  ASSERT_TRUE(page.Start(tmp.path() + "/browser", 1200, 1400).ok()) << page.Log();

  // The release page: the sections in order, the burndown drawn with one
  // point a day since 21 February for both lines.
  ASSERT_TRUE(page.Navigate(web.base() + "/release").ok()) << page.Log();
  EXPECT_EQ(text(page.Evaluate("[...document.querySelectorAll('section.section')].map(s => s.id + ' ' + "
                               "s.dataset.count).join(', ')")),
            "Zu1.14 1, Zu1.14.3 1, Zu1.15 8, Zu1.16 0, Pending CLs 14, Pending Proposals 2, Closed Last Week 1");
  EXPECT_EQ(text(page.Evaluate("[...document.querySelectorAll('#burndown polyline')].map(p => p.getAttribute('class') "
                               "+ ':' + p.getAttribute('points').split(' ').length).join(' ')")),
            "open:19 blockers:19");
  EXPECT_EQ(text(page.Evaluate("[...document.querySelectorAll('#burndown text.day')].map(t => t.textContent)[0]")),
            "02-21");
  EXPECT_EQ(text(page.Evaluate("[...document.querySelectorAll('#Zu1\\\\.15 .group')].map(g => g.dataset.dir + '=' + "
                               "g.querySelectorAll('.item').length).join(' ')")),
            "=2 cmd/link=1 cmd/vet=2 net/http=1 net/mail=2");
  auto shot = page.Screenshot();
  ASSERT_TRUE(shot.ok()) << shot.status();
  EXPECT_GT(shot->size(), 20000u);
  keep("release.png", *shot);

  // The reviews page: every waiting change, then the rows that hold what is
  // typed, and the count shown.
  ASSERT_TRUE(page.Navigate(web.base() + "/reviews").ok()) << page.Log();
  const std::string visible =
      "[...document.querySelectorAll('tr.change')].filter(r => r.offsetParent !== null).map(r => r.dataset.cl)"
      ".join(' ')";
  EXPECT_EQ(text(page.Evaluate(visible)), "5 101 102 104 105 103 109 112 113 114");
  shot = page.Screenshot();
  ASSERT_TRUE(shot.ok()) << shot.status();
  keep("reviews.png", *shot);
  ASSERT_TRUE(page.Evaluate("document.getElementById('search').focus()").ok());
  ASSERT_TRUE(page.InsertText("t:+2").ok());
  EXPECT_EQ(text(page.Evaluate(visible)), "103");
  EXPECT_EQ(text(page.Evaluate("document.getElementById('shown').textContent")), "1");
  ASSERT_TRUE(page.InsertText(" trybot:-1").ok());
  EXPECT_EQ(text(page.Evaluate(visible)), "103");
  shot = page.Screenshot();
  ASSERT_TRUE(shot.ok()) << shot.status();
  keep("reviews-filtered.png", *shot);
  // Another search: the project without a match is hidden too.
  ASSERT_TRUE(page.Evaluate("(() => { const i = document.getElementById('search'); i.select(); })()").ok());
  ASSERT_TRUE(page.InsertText("cc:cat@zu.example").ok());
  EXPECT_EQ(text(page.Evaluate(visible)), "113");
  EXPECT_EQ(text(page.Evaluate("[...document.querySelectorAll('section.project')].filter(s => s.offsetParent !== "
                               "null).map(s => s.dataset.project).join(' ')")),
            "zu");
}

}  // namespace
}  // namespace dashlyn
