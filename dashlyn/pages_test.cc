// The release and reviews pages built from the fixture corpus that corpexd
// mirrors from the review-server and GitHub stand-ins: the sections,
// groups, counts and burndown of "/release", the rows, flags and search
// terms of "/reviews", the owner filter, an empty corpus, and a vote posted
// on the review server that shows after the next pass of the update loop.
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "corpex/corpus.h"
#include "corpex/zudata/zudata.h"
#include "dashlyn/release.h"
#include "dashlyn/reviews.h"
#include "dashlyn/server.h"
#include "dashlyn/testing_corpus.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/task.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_poll.h"
#include "runtime/testing_tempdir.h"

namespace dashlyn {
namespace {

namespace fx = dashlyn::testutil;
using Strings = std::vector<std::string>;

std::string templates() { return rt::testutil::SourceDir() + "/dashlyn/templates"; }

// One fixture for the suite: starting corpexd and mirroring takes seconds.
class DashlynPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new rt::testutil::TempDir;
    corpus_ = new fx::Corpus;
    started_ = new absl::Status(corpus_->Start(tmp_->path()));
    if (started_->ok()) {
      auto c = zudata::Get(rt::Background());
      if (c.ok()) loaded_ = new std::shared_ptr<corpex::Corpus>(*c);
    }
  }
  static void TearDownTestSuite() {
    delete loaded_;
    delete started_;
    delete corpus_;
    delete tmp_;
    loaded_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(started_->ok()) << *started_ << "\n" << corpus_->CorpexdLog().substr(0, 3000);
    ASSERT_NE(loaded_, nullptr);
  }
  const corpex::Corpus& corpus() { return **loaded_; }
  const corpex::GitHubRepo* repo() { return corpus().GitHub()->Repo("zuorg", "zu"); }

  static rt::testutil::TempDir* tmp_;
  static fx::Corpus* corpus_;
  static absl::Status* started_;
  static std::shared_ptr<corpex::Corpus>* loaded_;
};
rt::testutil::TempDir* DashlynPages::tmp_ = nullptr;
fx::Corpus* DashlynPages::corpus_ = nullptr;
absl::Status* DashlynPages::started_ = nullptr;
std::shared_ptr<corpex::Corpus>* DashlynPages::loaded_ = nullptr;

const section* find(const releaseData& d, const std::string& title) {
  for (const section& s : d.Sections) {
    if (s.Title == title) return &s;
  }
  return nullptr;
}

// "dir: #1 #2 CL3" for each group of a section.
Strings groups(const section& s) {
  Strings out;
  for (const group& g : s.Groups) {
    Strings items;
    for (const item& it : g.Items) {
      std::string one = it.HasIssue ? absl::StrCat("#", it.Issue.Number) : "";
      if (it.FirstPerformance) one += "(perf)";
      for (const gerritCL& c : it.CLs) absl::StrAppend(&one, one.empty() ? "" : "+", "CL", c.Number);
      items.push_back(one);
    }
    out.push_back(absl::StrCat(g.Dir, ": ", absl::StrJoin(items, " ")));
  }
  return out;
}

TEST_F(DashlynPages, ReleaseSectionsGroupsAndBurndown) {
  releaseData d;
  d.dirty = true;
  updateReleaseData(&d, corpus(), repo(), fx::Now());
  EXPECT_FALSE(d.dirty);
  EXPECT_EQ(d.LastUpdated, "Tue Mar 10 12:00:00 UTC 2020");

  // Open release milestones in version order (Zu1.13 is closed; Zu2 and
  // Unplanned are no release milestones), then the three fixed sections.
  Strings titles;
  std::vector<int> counts;
  for (const section& s : d.Sections) {
    titles.push_back(s.Title);
    counts.push_back(s.Count);
  }
  EXPECT_EQ(titles, (Strings{"Zu1.14", "Zu1.14.3", "Zu1.15", "Zu1.16", "Pending CLs", "Pending Proposals",
                             "Closed Last Week"}));
  // Zu1.15: issue 1 under cmd/vet and net/mail counts twice; closed ones
  // are left out; Zu1.16 has no issue and no group; "Pending CLs" counts
  // the changes of every project once per directory ("[dev." left out).
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 8, 0, 14, 2, 1}));

  const section* cur = find(d, "Zu1.15");
  ASSERT_NE(cur, nullptr);
  // The empty directory first (no colon; a colon only on the second line);
  // blockers first, then without Performance, then by title; the first
  // Performance item that is no blocker marked; issue 13 carries the two
  // open changes that name it.
  EXPECT_EQ(groups(*cur), (Strings{": #3 #14(perf)", "cmd/link: #12", "cmd/vet: #1 #15", "net/http: #2(perf)",
                                   "net/mail: #1 #13+CL102+CL103"}));
  EXPECT_TRUE(find(d, "Zu1.16")->Groups.empty());
  EXPECT_EQ(groups(*find(d, "Zu1.14")), (Strings{"os: #6"}));
  EXPECT_EQ(groups(*find(d, "Zu1.14.3")), (Strings{"cmd/compile: #5"}));
  const item& blocker = cur->Groups[2].Items[0];
  EXPECT_TRUE(blocker.ReleaseBlocker());
  EXPECT_TRUE(blocker.CurrentBlocker());
  EXPECT_FALSE(blocker.EarlyInCycle());
  const item& early = find(d, "Zu1.14")->Groups[0].Items[0];
  EXPECT_TRUE(early.EarlyInCycle());
  EXPECT_FALSE(early.CurrentBlocker());

  const section* pending = find(d, "Pending CLs");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(groups(*pending),
            (Strings{": CL105", "cmd/compile: CL114", "cmd/go: CL108+CL109", "cmd/vet: CL103", "net/http: CL106",
                     "net/mail: CL101+CL102+CL113", "os: CL107", "sync: CL112", "x/skyclient/storage: CL7",
                     "x/tools/cmd/deleted: CL95201", "x/tools/cmd/guru: CL5"}));
  // The annotations: "R=close" on patch set 2 holds; a patch set 3 message
  // clears it; "R=Zu1.15." names Zu1.15; "R=someone" nothing, "R=closed"
  // closes.
  struct Want {
    int32_t cl;
    bool closed;
    std::string milestone, title;
  } wants[] = {{fx::kCLClosed, true, "", "fix parsing"},
               {fx::kCLClosedThenOpen, false, "", "handle groups"},
               {fx::kCLMilestone, false, "Zu1.15", "check printf wrappers"},
               {fx::kCLRSomeone, true, "", "annotated"},
               {fx::kCLNoPrefix, false, "", "a:b"},
               {fx::kCLTools, false, "", "fix"}};
  for (const Want& w : wants) {
    const gerritCL* got = nullptr;
    for (const group& g : pending->Groups) {
      for (const gerritCL& c : g.Items[0].CLs) {
        if (c.Number == w.cl) got = &c;
      }
    }
    ASSERT_NE(got, nullptr) << w.cl;
    EXPECT_EQ(got->Closed, w.closed) << w.cl;
    EXPECT_EQ(got->Milestone, w.milestone) << w.cl;
    EXPECT_EQ(got->NoPrefixTitle, w.title) << w.cl;
    EXPECT_EQ(got->ReviewURL, absl::StrCat("https://zu.example/cl/", w.cl)) << w.cl;
  }
  EXPECT_EQ(groups(*find(d, "Pending Proposals")), (Strings{": #7 #8"}));
  // Updated 5 days ago: in; 8 days ago: out.
  EXPECT_EQ(groups(*find(d, "Closed Last Week")), (Strings{": #4"}));

  // One entry a day from 21 February to the last day start before now;
  // issue 4, closed at noon on 1 March, is open that day and not the next.
  burndownData bd;
  ASSERT_TRUE(rt::json::Unmarshal(d.BurndownJSON, &bd).ok()) << d.BurndownJSON;
  EXPECT_TRUE(absl::EndsWith(d.BurndownJSON, "}\n"));
  EXPECT_EQ(bd.Milestone, "Zu1.15");
  ASSERT_EQ(bd.Entries.size(), 19u);
  auto entry = [&](size_t i) {
    return absl::StrCat(bd.Entries[i].DateStr, " ", bd.Entries[i].Open, "/", bd.Entries[i].Blockers);
  };
  EXPECT_EQ(entry(0), "02-21 6/1");
  EXPECT_EQ(entry(8), "02-29 7/1");   // issue 14 (created 21 Feb, 06:00) and 2 in; 9 closed on the 28th
  EXPECT_EQ(entry(9), "03-01 7/1");   // issue 4 still open at midnight
  EXPECT_EQ(entry(10), "03-02 6/1");  // and gone the next day
  EXPECT_EQ(entry(18), "03-10 7/2");  // issue 15, a blocker, since 5 March
}

TEST_F(DashlynPages, ReviewsRowsFlagsAndTerms) {
  reviewsData d;
  d.dirty = true;
  updateReviewsData(&d, corpus(), corpus_->people());
  EXPECT_FALSE(d.dirty);
  // skyclient is excluded; the tools change in the deleted set, work in
  // progress, "wait-release" and "DO NOT REVIEW" are not listed; oldest
  // update first.
  Strings listed;
  for (const project& p : d.Projects) {
    std::string row = p.Project + ":";
    for (const change& c : p.Changes) absl::StrAppend(&row, " ", c.Number);
    listed.push_back(row);
  }
  EXPECT_EQ(listed, (Strings{"tools: 5", "zu: 101 102 104 105 103 109 112 113 114"}));
  EXPECT_EQ(d.TotalChanges, 10);
  EXPECT_EQ(d.Projects[1].ReviewServer, "zu-review.source.zu.example");
  auto get = [&](int32_t n) -> const change& {
    for (const project& p : d.Projects) {
      for (const change& c : p.Changes) {
        if (c.Number == n) return c;
      }
    }
    static const change none;
    ADD_FAILURE() << "no change " << n;
    return none;
  };
  const change& voted = get(fx::kCLMilestone);
  EXPECT_EQ(voted.SearchTerms,
            "repo:zu ann author owner:ann@zu.example involves:ann@zu.example 103 cmd/vet: check printf wrappers "
            "release:1.15 t:+2 trybot:-1 2020-02-27");
  EXPECT_TRUE(voted.HasPlusTwo);
  EXPECT_TRUE(voted.TryBotMinusOne);
  EXPECT_FALSE(voted.HasPlusOne || voted.HasMinusOne || voted.HasMinusTwo || voted.TryBotPlusOne);
  EXPECT_EQ(voted.ReleaseMilestone, "1.15");
  EXPECT_EQ(voted.FormattedLastUpdate, "2020-02-27");
  EXPECT_FALSE(voted.NoHumanComments);
  // Only the bots spoke: attention needed.
  const change& bots = get(fx::kCLBotsOnly);
  EXPECT_TRUE(bots.NoHumanComments);
  EXPECT_EQ(bots.SearchTerms,
            "repo:zu gh person owner:gh@person.example involves:gh@person.example 112 sync: from a pull request "
            "t:attn 2020-03-01");
  // Rob reviews; Cat was moved to CC; Ben was removed; the owner and a line
  // without an address give nothing. (An upload is no review message: no
  // one has commented yet.)
  EXPECT_EQ(get(fx::kCLReviewers).SearchTerms,
            "repo:zu ann author owner:ann@zu.example involves:ann@zu.example 113 net/mail: reviewers t:attn "
            "involves:rob@zu.example reviewer:rob@zu.example involves:cat@zu.example cc:cat@zu.example 2020-03-02");
  const change& against = get(fx::kCLRSomeone);
  EXPECT_TRUE(absl::StrContains(against.SearchTerms, " t:-1 ")) << against.SearchTerms;
  EXPECT_TRUE(absl::StrContains(against.SearchTerms, " t:-2 ")) << against.SearchTerms;
  EXPECT_TRUE(absl::EndsWith(against.SearchTerms, " trybot:+1 2020-03-05")) << against.SearchTerms;
  EXPECT_TRUE(against.HasMinusOne && against.HasMinusTwo && against.TryBotPlusOne);
  EXPECT_FALSE(against.HasPlusOne || against.HasPlusTwo || against.TryBotMinusOne);
  // "do not review" in lower case is listed.
  EXPECT_EQ(get(fx::kCLLowerDoNotReview).Subject, "cmd/go: tidy the cache");

  // The owner filter: the exact name only.
  auto view = reviewsValue(d, "Ben Builder");
  EXPECT_EQ(view.Obj() != nullptr, true);
  rt::tmpl::Value projects, total;
  ASSERT_TRUE(view.Obj()->Field("Projects", &projects));
  ASSERT_TRUE(view.Obj()->Field("TotalChanges", &total));
  EXPECT_EQ(projects.Items().size(), 1u);
  EXPECT_EQ(total.Int(), 1);
  auto other = reviewsValue(d, "ben builder");
  ASSERT_TRUE(other.Obj()->Field("Projects", &projects));
  ASSERT_TRUE(other.Obj()->Field("TotalChanges", &total));
  EXPECT_TRUE(projects.Items().empty());
  EXPECT_EQ(total.Int(), 0);
}

// An empty corpus: no milestone sections, the fixed ones empty, the
// burndown still one entry a day; no project on the reviews page.
TEST(DashlynPagesEmpty, EmptyCorpus) {
  corpex::Corpus c;
  releaseData d;
  updateReleaseData(&d, c, nullptr, fx::Now());
  Strings titles;
  for (const section& s : d.Sections) titles.push_back(absl::StrCat(s.Title, " ", s.Count));
  EXPECT_EQ(titles, (Strings{"Pending CLs 0", "Pending Proposals 0", "Closed Last Week 0"}));
  EXPECT_TRUE(absl::StartsWith(d.BurndownJSON, R"({"milestone":"Zu1.15","entries":[{"dateStr":"02-21","open":0,"blockers":0},)"))
      << d.BurndownJSON;
  reviewsData r;
  zubbers::Directory people({});
  updateReviewsData(&r, c, people);
  EXPECT_TRUE(r.Projects.empty());
  EXPECT_EQ(r.TotalChanges, 0);
  // Before the milestone started: no entry.
  updateReleaseData(&d, c, nullptr, curMilestoneStart());
  EXPECT_EQ(d.BurndownJSON, "{\"milestone\":\"Zu1.15\",\"entries\":[]}\n");
}

TEST(DashlynPagesUnits, ReviewURLsDatesAndServers) {
  EXPECT_EQ(unixDate(absl::FromCivil(absl::CivilSecond(2020, 3, 1, 17, 0, 0), absl::UTCTimeZone())),
            "Sun Mar  1 17:00:00 UTC 2020");
  EXPECT_EQ(unixDate(absl::FromCivil(absl::CivilSecond(2020, 5, 21, 9, 5, 3), absl::UTCTimeZone())),
            "Thu May 21 09:05:03 UTC 2020");
  EXPECT_EQ(ReviewServer("zu.source.zu.example"), "zu-review.source.zu.example");
  EXPECT_EQ(ReviewServer("elsewhere.example"), "");
  EXPECT_TRUE(excludedProject("skyclient"));
  EXPECT_TRUE(excludedProject("quarvel-api-zu-client"));
  EXPECT_FALSE(excludedProject("zu"));
  EXPECT_TRUE(deletedChange("scratch", 95103));
  EXPECT_FALSE(deletedChange("zu", 95103));
}

std::string rowOf(const std::string& page, int32_t cl) {
  const std::string start = absl::StrCat("<tr class=\"change\" data-cl=\"", cl, "\"");
  size_t at = page.find(start);
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</tr>", at) - at);
}

// The pages over HTTP from a server following corpexd's log: sections in
// order, the owner filter, and a vote posted afterwards.
TEST_F(DashlynPages, ServedPagesAndANewVote) {
  server s(corpus_->ServerOptions(templates()));
  ASSERT_TRUE(s.initCorpus(rt::Background()).ok());
  rt::testutil::LoopbackServer web(s.AsHandler());
  rt::http::Client client;
  auto get = [&](const std::string& path) -> std::string {
    auto res = client.Get(rt::Background(), web.base() + path);
    EXPECT_TRUE(res.ok()) << res.status();
    if (!res.ok()) return "";
    EXPECT_EQ((*res)->status_code, 200) << path;
    EXPECT_EQ((*res)->header.Get("Content-Type"), "text/html; charset=utf-8") << path;
    auto body = (*res)->ReadBody();
    return body.ok() ? *body : "";
  };
  // Before the first mark the pages are empty.
  std::string empty = get("/release");
  EXPECT_TRUE(absl::StrContains(empty, "const data = null;")) << empty;

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::TaskGroup loop;
  ASSERT_TRUE(loop.Spawn([&, c = ctx] { s.corpusUpdateLoop(c); }).ok());
  // The loop's first pass marks the pages (a page that changes).
  std::string release;
  rt::testutil::PollUntil(
      [&] {
        release = get("/release");
        return absl::StrContains(release, "Zu1.14.3");
      },
      absl::Seconds(10));
  size_t a = release.find("id=\"Zu1.14\""), b = release.find("id=\"Zu1.14.3\""), c = release.find("id=\"Zu1.15\""),
         p = release.find("id=\"Pending CLs\""), q = release.find("id=\"Pending Proposals\""),
         w = release.find("id=\"Closed Last Week\"");
  ASSERT_NE(a, std::string::npos) << release;
  EXPECT_TRUE(a < b && b < c && c < p && p < q && q < w) << release;
  EXPECT_TRUE(absl::StrContains(release, "Last updated: <span id=\"updated\">Tue Mar 10 12:00:00 UTC 2020</span>"));
  EXPECT_TRUE(absl::StrContains(release, "const data = {\"milestone\":\"Zu1.15\",\"entries\":[{\"dateStr\":\"02-21\""));
  EXPECT_TRUE(absl::StrContains(release, "<section class=\"section\" id=\"Zu1.15\" data-count=\"8\">"));

  std::string reviews = get("/reviews");
  EXPECT_TRUE(absl::StrContains(reviews, "<span id=\"total\">10</span>")) << reviews;
  EXPECT_EQ(rowOf(reviews, fx::kCLWIP), "");
  EXPECT_EQ(rowOf(reviews, fx::kCLWaitRelease), "");
  EXPECT_EQ(rowOf(reviews, fx::kCLDoNotReview), "");
  EXPECT_FALSE(absl::StrContains(reviews, "data-project=\"skyclient\""));
  const std::string before = rowOf(reviews, fx::kCLLowerDoNotReview);
  ASSERT_NE(before, "");
  EXPECT_FALSE(absl::StrContains(before, "t:+1")) << before;

  std::string ben = get("/reviews?owner=Ben%20Builder");
  EXPECT_TRUE(absl::StrContains(ben, "<span id=\"total\">1</span>")) << ben;
  EXPECT_NE(rowOf(ben, fx::kCLTools), "");
  EXPECT_FALSE(absl::StrContains(ben, "data-project=\"zu\""));
  EXPECT_TRUE(absl::StrContains(get("/reviews?owner=ben%20builder"), "<span id=\"total\">0</span>"));

  // A vote on the review server: after the pass that brings it, the row
  // carries the vote (a page that changes).
  ASSERT_TRUE(corpus_->Vote(fx::kRob, "zu", fx::kCLLowerDoNotReview, "Code-Review", 1, "LGTM").ok())
      << corpus_->CorpexdLog().substr(0, 2000);
  std::string after;
  rt::testutil::PollUntil(
      [&] {
        after = rowOf(get("/reviews"), fx::kCLLowerDoNotReview);
        return absl::StrContains(after, "t:+1");
      },
      absl::Seconds(20));
  EXPECT_TRUE(absl::StrContains(after, " t:+1 ")) << after;
  EXPECT_TRUE(absl::StrContains(after, "<span class=\"v p1\">+1</span>")) << after;
  cancel();
  loop.Wait();
}

// Templates that fail while rendering: "/reviews" answers 500 with the
// error and nothing of the page; "/release" has sent its status and logs
// the failure (the engine writes in pieces: what it had not sent yet is
// dropped).
TEST_F(DashlynPages, RenderingFailures) {
  const std::string dir = tmp_->path() + "/broken";
  ASSERT_TRUE(rt::MkdirAll(dir).ok());
  ASSERT_TRUE(rt::WriteFile(dir + "/release.tmpl", "<p>{{.LastUpdated}}</p>{{.Nope}}").ok());
  ASSERT_TRUE(rt::WriteFile(dir + "/reviews.tmpl", "<p>{{.TotalChanges}}</p>{{.Nope}}").ok());
  ASSERT_TRUE(rt::WriteFile(dir + "/stats.tmpl", "<p>{{.DataJSON}}</p>").ok());  // parsed by the server too
  server s(corpus_->ServerOptions(dir));
  ASSERT_TRUE(s.initCorpus(rt::Background()).ok());
  s.markPagesDirty();
  rt::testutil::LoopbackServer web(s.AsHandler());
  rt::http::Client client;
  auto res = client.Get(rt::Background(), web.base() + "/reviews");
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ((*res)->status_code, 500);
  std::string body = *(*res)->ReadBody();
  EXPECT_TRUE(absl::StrContains(body, "Nope")) << body;
  EXPECT_FALSE(absl::StrContains(body, "<p>")) << body;
  rt::testutil::LogCapture logs;
  res = client.Get(rt::Background(), web.base() + "/release");
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ((*res)->status_code, 200);
  body = *(*res)->ReadBody();
  EXPECT_FALSE(absl::StrContains(body, "Nope")) << body;
  EXPECT_TRUE(logs.Has("rendering /release: template: release.tmpl:1:24: executing"));
}

}  // namespace
}  // namespace dashlyn
