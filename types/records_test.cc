/*
 * Checks the stored forms of BuildRecord and SpanRecord: first names, order, indexing and column
 * types in memory, then writing and reading through a local document database in a temporary
 * directory. Both tests start from the same build record, one that has started but not ended, and
 * the second test finishes it later.
 */
#include "types/records.h"

#include <unistd.h>

#include <filesystem>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"

namespace types {
namespace {

namespace docdb = platform::docdb;

BuildRecord Running() {
  BuildRecord b;
  b.ID = "B0123456789";
  b.ProcessID = "P1";
  // The time has a microsecond part, so a loss of precision in the database would show when
  // StartTime is compared after reading.
  b.StartTime = absl::FromUnixMicros(1700000000123456);
  b.IsTry = true;
  b.ZuRev = b.Rev = "abc";
  b.Repo = "zu";
  b.Builder = "linux-amd64";
  b.ContainerHost = "podnix";
  b.OS = "linux";
  b.Arch = "amd64";
  return b;
}

TEST(RecordsTest, StoredFormsHaveTheFieldNamesAndIndexing) {
  docdb::Entity e = ToEntity(Running());
  EXPECT_EQ(e.key.kind, "Build");
  EXPECT_EQ(e.key.name, "B0123456789");
  std::vector<std::string> names, unindexed;
  for (const auto& p : e.properties) {
    names.push_back(p.name);
    if (p.no_index) unindexed.push_back(p.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "ProcessID", "StartTime", "IsTry", "IsSlowBot", "ZuRev", "Rev",
                                             "Repo", "Builder", "ContainerHost", "OS", "Arch", "EndTime", "Seconds",
                                             "Result", "FailureURL", "LogURL"}));
  EXPECT_EQ(unindexed, (std::vector<std::string>{"FailureURL", "LogURL"}));
  // A build that has not ended still has an EndTime property, holding the zero time as a time
  // value and not null.
  EXPECT_EQ(e.Get("EndTime")->kind, docdb::Value::Kind::kTime);
  EXPECT_TRUE(IsZeroTime(e.Get("EndTime")->t));
  EXPECT_EQ(e.Get("Seconds")->f, 0);

  SpanRecord s;
  s.BuildID = "B1";
  s.Event = "run_test:api";
  s.StartTime = absl::FromUnixNanos(1700000000123456789);
  EXPECT_EQ(s.Key().name, "B1-1700000000123456789-run_test:api");
  EXPECT_EQ(ToEntity(s).key.kind, "Span");
  EXPECT_EQ(ToEntity(s).properties.size(), 14u);

  // The positions follow the span table, counted from 0: 1 is IsTry, 11 is StartTime and 13 is
  // Seconds. A field inserted before them shifts these checks.
  auto schema = SpanRecordSchema();
  ASSERT_EQ(schema.size(), 14u);
  EXPECT_EQ(schema[1].name, "IsTry");
  EXPECT_EQ(schema[1].type, platform::warehouse::FieldType::kBoolean);
  EXPECT_EQ(schema[11].type, platform::warehouse::FieldType::kTimestamp);
  EXPECT_EQ(schema[13].type, platform::warehouse::FieldType::kFloat);
  EXPECT_EQ(WarehouseValues(Running()).size(), BuildRecordSchema().size());
}

TEST(RecordsTest, BuildAndSpanRecordsThroughTheDocumentDatabase) {
  rt::testutil::TempDir tmp("records-test-");
  std::filesystem::path dir = tmp.path();
  auto db = docdb::OpenLocal((dir / "db.sqlite").string(), "zu-ci");
  ASSERT_TRUE(db.ok()) << db.status();
  rt::Context ctx = rt::Background();

  BuildRecord b = Running();
  ASSERT_TRUE((*db)->Put(ctx, ToEntity(b)).ok());
  // The final version under the same key replaces the first.
  b.EndTime = b.StartTime + absl::Milliseconds(1500);
  b.Seconds = 1.5;
  b.Result = "ok";
  b.LogURL = "https://farmer.example/temporarylogs?id=1";
  ASSERT_TRUE((*db)->Put(ctx, ToEntity(b)).ok());
  // The running version has its EndTime in year 1, before the bound of one second after the Unix
  // epoch, so the filter can match only the finished version.
  auto all = (*db)->GetAll(ctx, docdb::Query("Build").Filter("EndTime >", docdb::Value::Time(absl::FromUnixSeconds(1)))
                                    .Order("EndTime"));
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  BuildRecord got;
  ASSERT_TRUE(FromEntity((*all)[0], &got).ok());
  EXPECT_EQ(got.Result, "ok");
  EXPECT_EQ(got.Seconds, 1.5);
  EXPECT_EQ(got.StartTime, b.StartTime);
  EXPECT_EQ(got.EndTime, b.EndTime);
  EXPECT_EQ(got.ContainerHost, "podnix");
  EXPECT_TRUE(got.IsTry);
  EXPECT_EQ(got.LogURL, b.LogURL);

  // Two spans with the same build, event and start are one record.
  SpanRecord s;
  s.BuildID = b.ID;
  s.Event = "make";
  s.StartTime = b.StartTime;
  s.EndTime = b.EndTime;
  s.Error = "first";
  ASSERT_TRUE((*db)->Put(ctx, ToEntity(s)).ok());
  // Error is emptied before the second write, so the read below shows that an empty value
  // overwrites a stored one.
  s.Error = "";
  s.Detail = "second";
  ASSERT_TRUE((*db)->Put(ctx, ToEntity(s)).ok());
  auto spans = (*db)->GetAll(ctx, docdb::Query("Span"));
  ASSERT_EQ(spans->size(), 1u);
  SpanRecord sgot;
  ASSERT_TRUE(FromEntity((*spans)[0], &sgot).ok());
  EXPECT_EQ(sgot.Detail, "second");
  EXPECT_EQ(sgot.Error, "");

  // The text "1.5" is not parsed into a number: a float field takes only float or integer values.
  // The error names the property, while an unrelated status yields an empty name.
  docdb::Entity bad = ToEntity(b);
  bad.Set("Seconds", docdb::Value::String("1.5"));
  absl::Status mismatch = FromEntity(bad, &got);
  EXPECT_FALSE(mismatch.ok());
  EXPECT_EQ(docdb::FieldMismatchProperty(mismatch), "Seconds");
  EXPECT_EQ(docdb::FieldMismatchProperty(absl::NotFoundError("x")), "");
  // Releases the database while its directory still exists; tmp was declared first and so is
  // destroyed last.
  db->reset();
}

}  // namespace
}  // namespace types
