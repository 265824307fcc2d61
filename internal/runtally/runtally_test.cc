/*
 * Exercises the copying of builds and spans, and the statistics read back from the copy, against
 * local stores. The fixture opens a warehouse and a document store in a temporary directory of its
 * own; its helpers put records into the document store and read row counts and newest end times
 * from the warehouse. The tests store records, sync, and check the tables or the returned status.
 * Build syncs get a fake clock set later than the stored builds, so the stepping over empty
 * windows ends at a fixed time. The last test also queries medians from the copied spans.
 */
#include "internal/runtally/runtally.h"

#include <gtest/gtest.h>

#include "platform/docdb/docdb.h"
#include "platform/warehouse/warehouse.h"
#include "absl/strings/match.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/testing_tempdir.h"
#include "types/records.h"

namespace runtally {
namespace {

namespace wh = platform::warehouse;
namespace docdb = platform::docdb;

// Midnight UTC, so that the window arithmetic in the tests does not depend on the time zone of the
// machine.
absl::Time Day(int y, int m, int d) { return absl::FromCivil(absl::CivilDay(y, m, d), absl::UTCTimeZone()); }

class SyncTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can use both clients without
  // a null check.
  void SetUp() override {
    auto w = wh::OpenLocal(dir_.path() + "/wh.sqlite", "proj");
    ASSERT_TRUE(w.ok()) << w.status();
    wh_ = std::move(*w);
    auto d = docdb::OpenLocal(dir_.path() + "/db.sqlite", "proj");
    ASSERT_TRUE(d.ok()) << d.status();
    db_ = std::move(*d);
  }

  // Start and Seconds both follow from end (one minute, 60), so the record agrees with itself. A
  // failed ASSERT in this helper leaves only the helper, and the calling test goes on.
  void PutBuild(const std::string& id, absl::Time end, const std::string& builder = "linux-amd64") {
    types::BuildRecord r;
    r.ID = id;
    r.Builder = builder;
    r.Repo = "zu";
    r.StartTime = end - absl::Minutes(1);
    r.EndTime = end;
    r.Seconds = 60;
    ASSERT_TRUE(db_->Put(ctx_, types::ToEntity(r)).ok());
  }
  // The start is computed back from end, so spans with the same end but different sec have
  // different start times. An empty err stands for a successful run.
  void PutSpan(const std::string& build, const std::string& event, absl::Time end, double sec,
               const std::string& err = "", const std::string& repo = "zu", const std::string& builder = "linux-amd64") {
    types::SpanRecord r;
    r.BuildID = build;
    r.Builder = builder;
    r.Repo = repo;
    r.Event = event;
    r.Error = err;
    r.StartTime = end - absl::Seconds(sec);
    r.EndTime = end;
    r.Seconds = sec;
    ASSERT_TRUE(db_->Put(ctx_, types::ToEntity(r)).ok());
  }
  // Returns -1 when the query fails or gives no row, which no expected count equals. EXPECT is
  // used because gtest's ASSERT macros need a function returning void.
  int64_t Count(const std::string& table) {
    auto it = wh_->Query(ctx_, "SELECT COUNT(*) FROM builds." + table);
    EXPECT_TRUE(it.ok()) << it.status();
    if (!it.ok()) return -1;
    std::vector<wh::Value> row;
    auto more = (*it)->Next(&row);
    EXPECT_TRUE(more.ok() && *more);
    return row.empty() ? -1 : row[0].i;
  }
  // A failed query or an empty row gives InfinitePast, which differs from the dates the tests
  // compare with.
  absl::Time MaxEnd(const std::string& table) {
    auto it = wh_->Query(ctx_, "SELECT MAX(EndTime) FROM builds." + table);
    std::vector<wh::Value> row;
    if (!it.ok() || !(*it)->Next(&row).ok() || row.empty()) return absl::InfinitePast();
    return row[0].t;
  }

  // Declared before the clients so that it is destroyed after them: members go in reverse order,
  // and the clients have their files in this directory.
  rt::testutil::TempDir dir_{"runtally-test-"};
  rt::Context ctx_ = rt::Background();
  std::unique_ptr<wh::Client> wh_;
  std::unique_ptr<docdb::Client> db_;
};

// Neither table exists at the start, so the first run has to create them and also copy the rows.
// The schema check pins the created table to the columns of BuildRecord.
TEST_F(SyncTest, MissingTablesAreCreatedAndFilledInOneRun) {
  PutBuild("B1", Day(2026, 1, 1));
  PutBuild("B2", Day(2026, 1, 2));
  PutSpan("B1", "run_test:api", Day(2026, 1, 1), 5);
  rt::FakeClock clock(Day(2026, 2, 1));
  ASSERT_TRUE(SyncBuildsWith(ctx_, *wh_, *db_, &clock).ok());
  ASSERT_TRUE(SyncSpansWith(ctx_, *wh_, *db_).ok());
  auto md = wh_->Metadata(ctx_, "builds", "Builds");
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->schema, types::BuildRecordSchema());
  EXPECT_EQ(Count("Builds"), 2);
  EXPECT_EQ(Count("Spans"), 1);
  EXPECT_EQ(MaxEnd("Builds"), Day(2026, 1, 2));

  // A second run adds nothing (the re-read margin is put under the same ids).
  ASSERT_TRUE(SyncBuildsWith(ctx_, *wh_, *db_, &clock).ok());
  ASSERT_TRUE(SyncSpansWith(ctx_, *wh_, *db_).ok());
  EXPECT_EQ(Count("Builds"), 2);
  EXPECT_EQ(Count("Spans"), 1);
}

// The window is counted from the newest copied build, not from the clock, so a long backlog takes
// several runs.
TEST_F(SyncTest, BuildsCopyOneWindowPerRun) {
  PutBuild("B0", Day(2026, 1, 1));
  rt::FakeClock clock(Day(2026, 7, 1));
  // Copies B0 alone, which makes January 1 the starting point of the next window.
  ASSERT_TRUE(SyncBuildsWith(ctx_, *wh_, *db_, &clock).ok());
  PutBuild("Bfeb", Day(2026, 2, 15));
  PutBuild("Bmar", Day(2026, 3, 31));
  PutBuild("Bjun", Day(2026, 6, 1));
  ASSERT_TRUE(SyncBuildsWith(ctx_, *wh_, *db_, &clock).ok());
  // 90 days after January 1 is April 1, so February 15 and March 31 fall inside the window and
  // June 1 does not.
  EXPECT_EQ(Count("Builds"), 3);
  EXPECT_EQ(MaxEnd("Builds"), Day(2026, 3, 31));
  ASSERT_TRUE(SyncBuildsWith(ctx_, *wh_, *db_, &clock).ok());
  // The newest copied build is now March 31; 90 days later is June 29, so this run reaches June 1.
  EXPECT_EQ(Count("Builds"), 4);
}

// The gap from January 1, 2025 to May 1, 2026 is 485 days, more than five windows of 90 days. One
// run has to step over the empty ones, or the sync would stay at B0 for good.
TEST_F(SyncTest, BuildsAfterAGapLongerThanTheWindowAreCopied) {
  PutBuild("B0", Day(2025, 1, 1));
  rt::FakeClock clock(Day(2026, 7, 1));
  ASSERT_TRUE(SyncBuildsWith(ctx_, *wh_, *db_, &clock).ok());
  PutBuild("B1", Day(2026, 5, 1));  // more than a year later
  ASSERT_TRUE(SyncBuildsWith(ctx_, *wh_, *db_, &clock).ok());
  EXPECT_EQ(Count("Builds"), 2);
  // Nothing new and nothing beyond: the run ends.
  ASSERT_TRUE(SyncBuildsWith(ctx_, *wh_, *db_, &clock).ok());
  EXPECT_EQ(Count("Builds"), 2);
}

// The late records end 20 seconds before the newest copied ones, well within the 30 minutes of
// kLateWriteMargin. A sync that read only records ending after the newest copied one would miss
// them.
TEST_F(SyncTest, ARecordStoredAfterALaterOneWasCopiedIsCopied) {
  absl::Time t = Day(2026, 3, 1);
  rt::FakeClock clock(t + absl::Hours(1));
  PutBuild("late-one-later", t);
  PutSpan("b", "make", t, 1);
  ASSERT_TRUE(SyncBuildsWith(ctx_, *wh_, *db_, &clock).ok());
  ASSERT_TRUE(SyncSpansWith(ctx_, *wh_, *db_).ok());
  // A build that ended a little earlier but whose record was written late.
  PutBuild("late-one", t - absl::Seconds(20));
  PutSpan("b", "run_test:os", t - absl::Seconds(20), 1);
  ASSERT_TRUE(SyncBuildsWith(ctx_, *wh_, *db_, &clock).ok());
  ASSERT_TRUE(SyncSpansWith(ctx_, *wh_, *db_).ok());
  EXPECT_EQ(Count("Builds"), 2);
  EXPECT_EQ(Count("Spans"), 2);
}

// 1001 is kBatchSize plus one, the smallest number that needs a second insert, so both a full
// batch and the remainder are covered.
TEST_F(SyncTest, BatchesOfAThousand) {
  std::vector<docdb::Entity> es;
  for (int i = 0; i < 1001; i++) {
    types::SpanRecord r;
    r.BuildID = "B";
    // Build, builder and start time are the same in each record; the event and the end time tell
    // them apart.
    r.Event = "e" + std::to_string(i);
    r.StartTime = Day(2026, 1, 1);
    r.EndTime = Day(2026, 1, 1) + absl::Seconds(i + 1);
    es.push_back(types::ToEntity(r));
  }
  ASSERT_TRUE(db_->PutMulti(ctx_, es).ok());
  std::vector<std::string> lines;
  // The batch sizes show only in the log, so the lines are captured during the sync.
  rt::log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  absl::Status s = SyncSpansWith(ctx_, *wh_, *db_);
  // Reset before the first ASSERT after the sync: the callback refers to the local lines, and an
  // early return would leave it installed with that vector gone.
  rt::log::SetOutput(nullptr);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(Count("Spans"), 1001);
  std::vector<std::string> puts;
  for (const auto& l : lines) {
    // Drops whatever precedes "put " in the line, so the checks below do not depend on the log
    // prefix.
    if (l.find("sync put") != std::string::npos) puts.push_back(l.substr(l.find("put ")));
  }
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(absl::StartsWith(puts[0], "put 1000 rows")) << puts[0];
  EXPECT_TRUE(absl::StartsWith(puts[1], "put 1 rows")) << puts[1];
}

TEST_F(SyncTest, ErrorsAreReturnedNotFatal) {
  // A Spans table whose schema lacks a column the rows carry: the insert
  // fails and the error comes back.
  ASSERT_TRUE(wh_->CreateTable(ctx_, "builds", "Spans", {{"Event", wh::FieldType::kInteger}}).ok());
  PutSpan("B", "make", Day(2026, 1, 1), 1);
  absl::Status s = SyncSpansWith(ctx_, *wh_, *db_);
  EXPECT_FALSE(s.ok());

  // A closed document store: the read error is returned.
  ASSERT_TRUE(db_->Close().ok());
  s = SyncSpansWith(ctx_, *wh_, *db_);
  EXPECT_FALSE(s.ok());
}

// Three good runs are mixed with spans the query has to leave out. Each of those lasts 100
// seconds, so one let in would change the run count and move the median away from 2 seconds.
TEST_F(SyncTest, QueryTestStatsMediansPerBuilderAndTest) {
  absl::Time now = absl::Now();
  // The median of 1, 2 and 9 is 2 while their mean is 4, so the check below tells the two apart.
  for (double sec : {1.0, 2.0, 9.0}) PutSpan("B", "run_test:api", now - absl::Hours(1), sec);
  PutSpan("B", "run_test:api", now - absl::Hours(1), 100, "failed");               // failed run
  PutSpan("B", "run_test:api", now - absl::Hours(600), 100);                        // too old
  PutSpan("B", "run_test:api", now - absl::Hours(1), 100, "", "net");               // another repository
  PutSpan("B", "make", now - absl::Hours(1), 100);                                  // not a test
  // Only the leading "run_test:" is removed, so the test name becomes "go_test:os". The quarter
  // second checks that fractions survive the copy and the query.
  PutSpan("C", "run_test:go_test:os", now - absl::Hours(1), 0.25, "", "zu", "linux-386");
  ASSERT_TRUE(SyncSpansWith(ctx_, *wh_, *db_).ok());

  // Set to the time the spans are based on, so that AsOf can be compared exactly.
  rt::FakeClock clock(now);
  auto ts = QueryTestStatsWith(ctx_, *wh_, &clock);
  ASSERT_TRUE(ts.ok()) << ts.status();
  EXPECT_EQ(ts->AsOf, now);
  EXPECT_EQ(ts->Builders(), (std::vector<std::string>{"linux-386", "linux-amd64"}));
  const auto& amd = ts->BuilderTestStats.at("linux-amd64");
  EXPECT_EQ(amd.Tests(), std::vector<std::string>{"api"});
  EXPECT_EQ(amd.Runs.at("api"), 3);
  EXPECT_EQ(Duration(&*ts, "linux-amd64", "api"), absl::Seconds(2));
  EXPECT_EQ(Duration(&*ts, "linux-386", "go_test:os"), absl::Milliseconds(250));
  // Unknown builder, unknown test, no statistics at all.
  EXPECT_EQ(Duration(&*ts, "plan9-arm", "api"), absl::Seconds(3));
  EXPECT_EQ(Duration(&*ts, "linux-amd64", "os"), absl::Seconds(3));
  EXPECT_EQ(Duration(nullptr, "linux-amd64", "api"), absl::Seconds(3));
}

}  // namespace
}  // namespace runtally
