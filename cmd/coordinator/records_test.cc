/*
 * Tests the record writer and the heartbeat against a local database in a temporary directory, and
 * against a fake store whose writes hang. The time-dependent tests run the code on a second task
 * and move a fake clock by hand. They first wait until that task has armed its timer, because an
 * earlier advance would be lost to a timer that starts afterwards.
 */
#include "cmd/coordinator/records.h"

#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/testing_log.h"
#include "runtime/task.h"
#include "runtime/testing_tempdir.h"

namespace {

namespace docdb = platform::docdb;
using ::testing::HasSubstr;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = docdb::OpenLocal(tmp_.path() + "/docdb.sqlite", "coord-test");
    ASSERT_TRUE(db.ok()) << db.status();
    db_ = std::move(*db);
  }
  // Declared before db_, so it is destroyed after it: the database is gone before its directory
  // is.
  rt::testutil::TempDir tmp_;
  std::unique_ptr<docdb::Client> db_;
};

types::BuildRecord Build() {
  types::BuildRecord b;
  b.ID = "B0123456789";
  b.ProcessID = "Pabcdef012";
  b.StartTime = absl::FromUnixSeconds(1700000000);
  b.ZuRev = b.Rev = "0123456789abcdef0123456789abcdef01234567";
  b.Repo = "zu";
  b.Builder = "linux-amd64";
  b.OS = "linux";
  b.Arch = "amd64";
  return b;
}

// Writes each record twice and expects one row per key holding the second version, which shows
// that a put replaces and does not append.
TEST_F(RecordsTest, BuildAndSpanRowsUnderTheirKeys) {
  coordinator::RecordWriter rw(db_.get());
  types::BuildRecord b = Build();
  rw.putBuildRecord(b);
  b.Result = "ok";
  b.EndTime = b.StartTime + absl::Seconds(90);
  b.Seconds = 90;
  rw.putBuildRecord(b);  // replaces the first

  // The odd nanoseconds show that the span's key keeps the full precision of the start time:
  // 1700000001123456789 appears digit for digit in the expected name.
  absl::Time start = absl::FromUnixNanos(1700000001123456789);
  auto sp = coordinator::spanRecordOf(b, "make", "src/make.bash", start, start + absl::Milliseconds(1500),
                                      absl::UnknownError("boom"));
  rw.putSpanRecord(sp);
  sp.Detail = "again";
  rw.putSpanRecord(sp);  // same build, event and start: the same row

  auto builds = db_->GetAll(rt::Background(), docdb::Query("Build"));
  ASSERT_TRUE(builds.ok());
  ASSERT_EQ(builds->size(), 1u);
  EXPECT_EQ((*builds)[0].key.name, "B0123456789");
  types::BuildRecord got;
  ASSERT_TRUE(types::FromEntity((*builds)[0], &got).ok());
  EXPECT_EQ(got.Result, "ok");
  EXPECT_EQ(got.Seconds, 90);

  auto spans = db_->GetAll(rt::Background(), docdb::Query("Span"));
  ASSERT_TRUE(spans.ok());
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ((*spans)[0].key.name, "B0123456789-1700000001123456789-make");
  types::SpanRecord gs;
  ASSERT_TRUE(types::FromEntity((*spans)[0], &gs).ok());
  EXPECT_EQ(gs.Detail, "again");
  EXPECT_EQ(gs.Error, "boom");
  EXPECT_EQ(gs.Builder, "linux-amd64");
  // 1500 ms between start and end, as computed by spanRecordOf and carried through the store.
  EXPECT_DOUBLE_EQ(gs.Seconds, 1.5);
}

// A store whose writes hang until their context ends.
class HungDB : public docdb::Client {
 public:
  absl::StatusOr<docdb::Entity> Get(const rt::Context&, const docdb::Key&) override { return docdb::NoSuchEntityError(); }
  absl::StatusOr<std::vector<absl::StatusOr<docdb::Entity>>> GetMulti(const rt::Context&,
                                                                      const std::vector<docdb::Key>&) override {
    return absl::UnimplementedError("x");
  }
  // The one method that matters here: it blocks until the writer's own timeout ends ctx, then
  // returns that context's error, which putSpanRecord logs. The other overrides only satisfy the
  // interface.
  absl::StatusOr<docdb::Key> Put(const rt::Context& ctx, const docdb::Entity&) override {
    ctx.Wait();
    return ctx.Err();
  }
  absl::StatusOr<std::vector<docdb::Key>> PutMulti(const rt::Context&, const std::vector<docdb::Entity>&) override {
    return absl::UnimplementedError("x");
  }
  absl::Status Delete(const rt::Context&, const docdb::Key&) override { return absl::OkStatus(); }
  absl::Status Run(const rt::Context&, const docdb::Query&,
                   const std::function<absl::Status(const docdb::Entity&)>&) override {
    return absl::OkStatus();
  }
  absl::Status RunInTransaction(const rt::Context&, const std::function<absl::Status(docdb::Transaction&)>&,
                                int) override {
    return absl::UnimplementedError("x");
  }
  absl::Status Close() override { return absl::OkStatus(); }
};

// Checks both sides of the limit: with 30 s, the write is still waiting after 29 s and returns
// once the last second has passed.
TEST(RecordWriterTest, AHungStoreDelaysAWriteByTheTimeLimitOnly) {
  rt::testutil::LogCapture log;
  HungDB db;
  rt::FakeClock clock;
  coordinator::RecordWriter rw(&db, &clock);
  rt::Event returned;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] {
    rw.putSpanRecord(types::SpanRecord{.BuildID = "B1", .Event = "make"});
    returned.Fire();
  }).ok());
  // Returns once the write's timeout is pending on the fake clock, so the advances below count
  // from the moment the write began.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(coordinator::kRecordWriteTimeout - absl::Seconds(1));
  EXPECT_FALSE(returned.Fired());
  clock.Advance(absl::Seconds(1));
  // Joins the writer before the log is read; the message is printed on the other task.
  g.Wait();
  EXPECT_TRUE(log.Has("ledgerwell Span Put: "));
}

// The heartbeat is called on this task with a context that does not end, so the test would hang
// here if the missing database did not make it return.
TEST(RecordWriterTest, WithoutADatabaseNothingHappens) {
  rt::testutil::LogCapture log;
  coordinator::RecordWriter rw(nullptr);
  rw.putBuildRecord(Build());
  rw.putSpanRecord(types::SpanRecord{});
  coordinator::updateInstanceRecord(rt::Background(), rw, "P000000001", absl::Now());  // returns at once
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(RecordsTest, HeartbeatMovesEvery30Seconds) {
  rt::FakeClock clock(absl::FromUnixSeconds(1800000000));
  // The writer keeps the real clock, so its write timeouts do not show up on the fake one. The
  // single pending timer awaited below can then only be the heartbeat's sleep.
  coordinator::RecordWriter rw(db_.get());
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  absl::Time start = clock.Now() - absl::Minutes(5);
  rt::TaskGroup g;
  // ctx is a structured binding, so it is copied into the lambda by an init capture; the other
  // names are captured by reference and outlive the task, which is joined below.
  ASSERT_TRUE(g.Spawn([&, ctx = ctx] { coordinator::updateInstanceRecord(ctx, rw, "Pabcdef012", start, &clock); }).ok());
  auto beat = [&]() {
    auto e = db_->Get(rt::Background(), coordinator::ProcessKey("Pabcdef012"));
    coordinator::ProcessRecord r;
    EXPECT_TRUE(e.ok()) << e.status();
    if (e.ok()) { EXPECT_TRUE(coordinator::FromEntity(*e, &r).ok()); }
    EXPECT_EQ(r.ID, "Pabcdef012");
    EXPECT_EQ(r.Start, start);
    return r.LastHeartbeat;
  };
  for (int i = 0; i < 3; i++) {
    // The write comes first, then the wait is armed.
    ASSERT_TRUE(clock.WaitForPending(1));
    // The three rounds expect 1800000000, then 30 s and 60 s later, while Start stays five minutes
    // before the first.
    EXPECT_EQ(beat(), absl::FromUnixSeconds(1800000000) + i * coordinator::kHeartbeatPeriod);
    clock.Advance(coordinator::kHeartbeatPeriod);
  }
  // Wakes the heartbeat from its sleep; without this the loop would not end and Wait would block.
  cancel();
  g.Wait();
}

}  // namespace
