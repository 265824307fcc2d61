// "/stats" and "/_/activities" over the pages' fixture: corpexd following
// the review-server and GitHub stand-ins, dashlyn loading its log.
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "corpex/zudata/zudata.h"
#include "dashlyn/activities.h"
#include "dashlyn/server.h"
#include "dashlyn/testing_corpus.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/json/json.h"
#include "runtime/task.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"

namespace dashlyn {
namespace {

// Fetches url and returns the body. The checks are EXPECTs because gtest's fatal ASSERTs work only
// in functions returning void. A failed request therefore gives "", and a status other than 200 is
// reported while its body is still returned.
std::string get(const std::string& url) {
  auto resp = rt::http::DefaultClient().Get(rt::Background(), url);
  EXPECT_TRUE(resp.ok()) << url;
  if (!resp.ok()) return "";
  EXPECT_EQ((*resp)->status_code, 200) << url;
  auto body = (*resp)->ReadBody();
  return body.ok() ? *body : "";
}

TEST(StatsAndActivitiesOnTheFixture, DoneMeans) {
  rt::testutil::TempDir tmp;
  rt::testutil::LogCapture logs;
  testutil::Corpus fx;
  absl::Status started = fx.Start(tmp.path());
  ASSERT_TRUE(started.ok()) << started << "\n" << fx.CorpexdLog().substr(0, 4000);
  server s(fx.ServerOptions(rt::testutil::SourceDir() + "/dashlyn/templates"));
  ASSERT_TRUE(s.initCorpus(rt::Background()).ok());
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::TaskGroup loop;
  // The init-capture copies ctx because it is a structured binding, which lambdas cannot capture
  // by default before C++20. The server is captured by reference, so the loop has to end before s
  // goes out of scope.
  ASSERT_TRUE(loop.Spawn([&, ctx = ctx] { s.corpusUpdateLoop(ctx); }).ok());
  // The first pass has scored the feed and marked the pages once the
  // corpus waits for the log to grow.
  ASSERT_TRUE(logs.WaitFor("Updating data from log"));
  rt::testutil::LoopbackServer web(s.AsHandler());

  // "/stats": 365 days from a year before "now", and the 30- and 7-day tails.
  std::string page = get(web.base() + "/stats");
  const std::string start = "const data = ";
  size_t i = page.find(start);
  ASSERT_NE(i, std::string::npos) << page;
  i += start.size();
  // The JSON runs up to the first ";\n" after the marker. A JSON string cannot hold a raw newline,
  // so no label can end the cut early.
  auto data = rt::json::Parse(page.substr(i, page.find(";\n", i) - i));
  ASSERT_TRUE(data.ok()) << data.status();
  const rt::json::Value* charts = data->find("Charts");
  ASSERT_NE(charts, nullptr);
  ASSERT_EQ(charts->elems().size(), 3u);
  const auto& year = charts->elems()[0].find("data")->elems();
  ASSERT_EQ(year.size(), 365u);
  // Now is 2020-03-10 12:00 UTC. The span contains 29 February 2020, so 365 days earlier is 11
  // March 2019, not 10 March. Row 364 starts 364 days after that, on 2020-03-09 at noon.
  EXPECT_EQ(year[0].elems()[0].str(), "2019-03-11T12:00:00+00:00");
  EXPECT_EQ(year[364].elems()[0].str(), "2020-03-09T12:00:00+00:00");
  const size_t tails[] = {30, 7};
  for (size_t k = 0; k < 2; ++k) {
    const auto& tail = charts->elems()[k + 1].find("data")->elems();
    ASSERT_EQ(tail.size(), tails[k]);
    for (size_t d = 0; d < tail.size(); ++d) {
      // A tail repeats the last rows of the year: the 30-day chart matches rows 335 to 364 and the
      // 7-day chart rows 358 to 364. Comparing the marshalled text covers the date and both counts
      // at once.
      EXPECT_EQ(rt::json::Marshal(tail[d]), rt::json::Marshal(year[365 - tails[k] + d])) << k << " " << d;
    }
  }
  EXPECT_GT(year[364].elems()[1].get<int64_t>(), 0);

  // "/_/activities": the three-patch-set merged change scores 7 points, and
  // the total is the whole feed's whatever "since" selects.
  auto c = zudata::Get(rt::Background());
  ASSERT_TRUE(c.ok()) << c.status();
  const corpex::GerritCL* merged = (*c)->Gerrit()->Project(corpex::ZuGitHost(), "zu")->CL(testutil::kCLMerged);
  ASSERT_NE(merged, nullptr);
  // The expected times are read from the loaded corpus and formatted with the same function as the
  // feed's, so the strings below can be compared directly.
  const std::string created = rt::json::FormatTime(merged->Created);
  const std::string committed = rt::json::FormatTime(merged->Commit->CommitTime.Time);
  activitiesReply all;
  ASSERT_TRUE(rt::json::Unmarshal(get(web.base() + "/_/activities"), &all).ok());
  std::map<std::string, int64_t> mergedPoints;
  std::vector<std::string> registered;
  int64_t sum = 0;
  for (const activity& a : all.activities) {
    sum += a.Points;
    const std::string at = rt::json::FormatTime(a.Created.time);
    if (a.Type == "REGISTER") registered.push_back(a.User);
    // annauthor owns other changes too, so the type and user alone would not single out this one;
    // the time must match as well.
    if (a.User == "annauthor" && ((a.Type == "CREATE_CHANGE" && at == created) ||
                                  ((a.Type == "AMEND_CHANGE" || a.Type == "MERGE_CHANGE") && at == committed))) {
      mergedPoints[a.Type] += a.Points;
    }
  }
  EXPECT_EQ(mergedPoints, (std::map<std::string, int64_t>{{"AMEND_CHANGE", 2}, {"CREATE_CHANGE", 2}, {"MERGE_CHANGE", 3}}));
  // 'hello' ends the walk before '1003'.
  EXPECT_EQ(registered, (std::vector<std::string>{"annauthor", "robrev"}));
  // The unfiltered reply lists the whole feed, so its points must add up to the total.
  EXPECT_EQ(all.totalPoints, sum);
  for (const std::string q : {"", "?since=abc", "?since=0", "?since=1582329600999", "?since=99999999999999"}) {
    activitiesReply r;
    ASSERT_TRUE(rt::json::Unmarshal(get(web.base() + "/_/activities" + q), &r).ok()) << q;
    EXPECT_EQ(r.totalPoints, all.totalPoints) << q;
  }
  activitiesReply none;
  ASSERT_TRUE(rt::json::Unmarshal(get(web.base() + "/_/activities?since=99999999999999"), &none).ok());
  // The loop above showed that this same query still reports the full total, so an empty list here
  // means that only the activities are filtered.
  EXPECT_TRUE(none.activities.empty());

  cancel();
  // The pass waiting on the log ends with its next record.
  ASSERT_TRUE(fx.Vote(testutil::kRob, "zu", testutil::kCLLowerDoNotReview, "Code-Review", 1, "wake").ok());
  // Waiting here keeps s, which the loop uses by reference, alive until the loop has returned.
  loop.Wait();
}

}  // namespace
}  // namespace dashlyn
