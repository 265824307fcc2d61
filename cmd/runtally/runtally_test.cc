// The runtally program against the embedded document store and warehouse.
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "gtest/gtest.h"
#include "platform/docdb/docdb.h"
#include "platform/warehouse/warehouse.h"
#include "runtime/context.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "types/records.h"

namespace {

namespace wh = platform::warehouse;
namespace docdb = platform::docdb;
using rt::testutil::BinaryPath;
using rt::testutil::RunProgram;
using rt::testutil::RunResult;

// Runs the built program as a child process on two database files in a scratch directory. Seed and
// Rows open the same files from the test's side, to put records in and to count what arrived.
class RuntallyTest : public ::testing::Test {
 protected:
  std::string DB() const { return dir_.path() + "/db.sqlite"; }
  std::string WH() const { return dir_.path() + "/wh.sqlite"; }
  // Has to agree with the -staging flag that the tests pass, so that the test and the program work
  // on the same project.
  std::string Project() const { return buildenv::Staging()->ProjectName; }

  // An empty whPath selects the usual warehouse file; a test passes its own to make opening it
  // fail.
  RunResult Run(std::vector<std::string> args, std::string whPath = "") {
    args.insert(args.begin(), BinaryPath("runtally"));
    return RunProgram(args, {"ZU_SETTING_DOCDB_PATH=" + DB(),
                             "ZU_SETTING_WAREHOUSE_PATH=" + (whPath.empty() ? WH() : whPath),
                             "HOME=" + dir_.path()});
  }

  // Stores one build and six spans, the input behind the counts and medians expected below.
  void Seed() {
    auto db = docdb::OpenLocal(DB(), Project());
    ASSERT_TRUE(db.ok()) << db.status();
    const absl::Time end = absl::Now() - absl::Hours(1);
    types::BuildRecord b;
    b.ID = "B000000001";
    b.Builder = "linux-amd64";
    b.Repo = "zu";
    b.StartTime = end - absl::Minutes(5);
    b.EndTime = end;
    b.Seconds = 300;
    ASSERT_TRUE((*db)->Put(ctx_, types::ToEntity(b)).ok());
    struct S {
      const char* builder;
      const char* event;
      double sec;
      const char* err;
    };
    // Two builders given out of order; the error span is not counted.
    const S spans[] = {
        {"windows-386", "run_test:zu_test:api", 2.0, ""},
        {"linux-amd64", "run_test:zu_test:runtime", 40.0, ""},
        {"linux-amd64", "run_test:zu_test:runtime", 44.0, ""},
        {"linux-amd64", "run_test:zu_test:api", 1.25, ""},
        {"linux-amd64", "run_test:zu_test:api", 9.0, "exit status 1"},
        {"linux-amd64", "make", 100.0, ""},
    };
    int n = 0;
    for (const S& s : spans) {
      types::SpanRecord r;
      // The spans get the build IDs B000000001 to B000000006, so just the first belongs to the
      // stored build.
      r.BuildID = "B00000000" + std::to_string(++n);
      r.Builder = s.builder;
      r.Repo = "zu";
      r.Event = s.event;
      r.Error = s.err;
      // The start is derived from the duration, so that Seconds agrees with the interval between
      // the two times.
      r.StartTime = end - absl::Seconds(s.sec);
      r.EndTime = end;
      r.Seconds = s.sec;
      ASSERT_TRUE((*db)->Put(ctx_, types::ToEntity(r)).ok());
    }
  }

  // Gives -1 on failure, which cannot be mistaken for the count of an empty table. It uses EXPECT
  // with an early return because ASSERT macros need a function that returns void.
  int64_t Rows(const std::string& table) {
    auto w = wh::OpenLocal(WH(), Project());
    EXPECT_TRUE(w.ok()) << w.status();
    if (!w.ok()) return -1;
    auto it = (*w)->Query(ctx_, "SELECT COUNT(*) FROM builds." + table);
    EXPECT_TRUE(it.ok()) << it.status();
    if (!it.ok()) return -1;
    std::vector<wh::Value> row;
    auto more = (*it)->Next(&row);
    EXPECT_TRUE(more.ok() && *more);
    return row.empty() ? -1 : row[0].i;
  }

  rt::Context ctx_ = rt::Background();
  rt::testutil::TempDir dir_{"runtally-test-"};
};

TEST_F(RuntallyTest, SyncThenTestSpeed) {
  Seed();
  RunResult r = Run({"-staging", "-mode", "sync"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Rows("Builds"), 1);
  // Sync copies all six spans, including the failed one and "make"; leaving those out is the job
  // of the testspeed query.
  EXPECT_EQ(Rows("Spans"), 6);

  // A second sync adds nothing.
  r = Run({"-staging", "-mode=sync", "-v"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Rows("Spans"), 6);

  r = Run({"-staging", "-mode", "testspeed"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Builders and tests come out sorted and without the "run_test:" prefix. The failed 9-second run
  // is dropped, which leaves one api run of 1.25 s; that is an exact tie at one decimal and prints
  // as 1.2. For 40 and 44 the median is the lower value, not the average of 42.
  EXPECT_EQ(r.out,
            "linux-amd64\tzu_test:api\t1.2\t1\n"
            "linux-amd64\tzu_test:runtime\t40.0\t2\n"
            "windows-386\tzu_test:api\t2.0\t1\n");
}

TEST_F(RuntallyTest, TestSpeedWithNoStatisticsPrintsNothing) {
  // An empty store synced: the tables exist and hold nothing.
  RunResult r = Run({"-staging", "-mode", "sync"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"-staging", "-mode", "testspeed"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// Mode names are compared as they stand: a capital letter, a trailing space or an extra character
// makes them unknown.
TEST_F(RuntallyTest, ModeIsMatchedExactly) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // on standard error
  } cases[] = {
      {{"-staging"}, "unknown --mode=\n"},
      {{"-staging", "-mode", "Sync"}, "unknown --mode=Sync\n"},
      {{"-staging", "-mode", "sync "}, "unknown --mode=sync \n"},
      {{"-staging", "-mode", "testspeed2"}, "unknown --mode=testspeed2\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back();
    // Compares the end of the output, since other text can come before the message. The newline in
    // want shows that the value is printed whole, trailing space included.
    EXPECT_TRUE(absl::EndsWith(r.err, c.want)) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Without -mode: the missing-flag line and the usage come first.
  RunResult r = Run({"-staging"});
  EXPECT_TRUE(absl::StrContains(r.err, "missing required --mode\n")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "one of 'sync', 'testspeed'")) << r.err;
  EXPECT_LT(r.err.find("missing required"), r.err.find("unknown --mode="));
}

// The program exits at the first failed step, so a failure in the builds must keep the span sync
// from being tried.
TEST_F(RuntallyTest, FailedBuildSyncStopsBeforeSpans) {
  Seed();
  // Seed has already created the document store as a regular file. A path below it cannot be
  // opened, so the warehouse fails while the store stays readable.
  RunResult r = Run({"-staging", "-mode", "sync"}, DB() + "/wh.sqlite");  // under a file: cannot open
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::StrContains(r.err, "SyncBuilds: ")) << r.err;
  EXPECT_FALSE(absl::StrContains(r.err, "SyncSpans")) << r.err;
}

}  // namespace
