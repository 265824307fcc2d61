/*
 * Exercises the embedded SQLite backend through the Client interface, against a real database file
 * in a temporary directory. Each test gets its own fixture, and so its own empty database, creates
 * the tables it needs, inserts rows and reads them back with SQL or Metadata. Two tests open the
 * same file a second time: one with plain SQLite to see how a schema is stored, one as another
 * project. Query translation is also checked as text, without running the result.
 */
#include "platform/warehouse/warehouse.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"

namespace platform::warehouse {
namespace {

// Holds one client for project "zu-ci" on a fresh file, plus helpers that build span rows and
// collect query results.
class WarehouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    auto c = OpenLocal((dir_ / "wh.sqlite").string(), "zu-ci");
    ASSERT_TRUE(c.ok()) << c.status();
    c_ = std::move(*c);
  }
  // Releases the client while the temporary directory still exists; tmp_ is destroyed only later,
  // with the fixture.
  void TearDown() override {
    c_.reset();
  }

  // Drains a query into a vector of rows. Failures are recorded with EXPECT, so the test goes on
  // with the rows read so far, or none; check the size before indexing where an empty result is
  // possible.
  std::vector<std::vector<Value>> All(const std::string& sql, const std::vector<Param>& params = {}) {
    std::vector<std::vector<Value>> out;
    auto it = c_->Query(ctx_, sql, params);
    EXPECT_TRUE(it.ok()) << it.status() << " for " << sql;
    if (!it.ok()) return out;
    std::vector<Value> row;
    for (;;) {
      auto more = (*it)->Next(&row);
      EXPECT_TRUE(more.ok()) << more.status();
      if (!more.ok() || !*more) return out;
      out.push_back(row);
    }
  }

  // Builds a row whose insert id is also its BuildID, so reusing an id makes a duplicate. EndTime
  // is derived as start plus secs. The default err is an empty string, not NULL, which is what
  // lets a filter Error = '' match it. The order of values matters: a test below replaces
  // StartTime by its index, 5.
  Row Span(const std::string& id, const std::string& builder, const std::string& event, double secs,
           absl::Time start, const std::string& err = "", const std::string& repo = "zu") {
    return Row{id,
               {{"BuildID", Value::String(id)},
                {"Builder", Value::String(builder)},
                {"Repo", Value::String(repo)},
                {"Event", Value::String(event)},
                {"Error", Value::String(err)},
                {"StartTime", Value::Time(start)},
                {"EndTime", Value::Time(start + absl::Seconds(secs))},
                {"Seconds", Value::Float(secs)}}};
  }

  // Has one column more than Span fills: IsTry stays NULL unless a test sets it.
  Schema SpanSchema() {
    return {{"BuildID", FieldType::kString}, {"Builder", FieldType::kString},   {"Repo", FieldType::kString},
            {"Event", FieldType::kString},   {"Error", FieldType::kString},     {"StartTime", FieldType::kTimestamp},
            {"EndTime", FieldType::kTimestamp}, {"Seconds", FieldType::kFloat}, {"IsTry", FieldType::kBoolean}};
  }

  rt::testutil::TempDir tmp_{"warehouse-test-"};
  std::filesystem::path dir_;
  std::unique_ptr<Client> c_;
  rt::Context ctx_ = rt::Background();
};

TEST_F(WarehouseTest, TablesAndSchemas) {
  auto missing = c_->Metadata(ctx_, "builds", "Builds");
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  ASSERT_TRUE(c_->CreateTable(ctx_, "builds", "Builds").ok());
  EXPECT_EQ(c_->CreateTable(ctx_, "builds", "Builds").code(), absl::StatusCode::kAlreadyExists);
  auto m = c_->Metadata(ctx_, "builds", "Builds");
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_TRUE(m->schema.empty());

  Schema s = {{"ID", FieldType::kString}, {"EndTime", FieldType::kTimestamp}};
  auto u = c_->UpdateSchema(ctx_, "builds", "Builds", s);
  ASSERT_TRUE(u.ok()) << u.status();
  EXPECT_EQ(u->schema, s);
  s.push_back({"Seconds", FieldType::kFloat});
  EXPECT_EQ(c_->UpdateSchema(ctx_, "builds", "Builds", s)->schema.size(), 3u);
  // Leaving out EndTime and Seconds would drop present columns, so it is refused.
  EXPECT_FALSE(c_->UpdateSchema(ctx_, "builds", "Builds", {{"ID", FieldType::kString}}).ok()) << "columns stay";
  // Keeps all three names but turns ID from STRING into INTEGER, which is refused too.
  EXPECT_FALSE(c_->UpdateSchema(ctx_, "builds", "Builds", {{"ID", FieldType::kInteger}, {"EndTime", FieldType::kTimestamp},
                                                            {"Seconds", FieldType::kFloat}}).ok());
  // A double quote, a semicolon and an empty name: none may become part of a table name.
  for (auto [d, t] : std::vector<std::pair<std::string, std::string>>{{"b\"x", "T"}, {"b", "t;drop"}, {"", "T"}}) {
    EXPECT_EQ(c_->CreateTable(ctx_, d, t).code(), absl::StatusCode::kInvalidArgument) << d << "." << t;
  }
  // UpdateSchema does not create a missing table.
  EXPECT_EQ(c_->UpdateSchema(ctx_, "builds", "Nope", s).status().code(), absl::StatusCode::kNotFound);

  // The stored form of the schema.
  sqlite3* db = nullptr;
  // Reads the file through a separate read-only connection while c_ is still open.
  ASSERT_EQ(sqlite3_open_v2((dir_ / "wh.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT schema FROM _tables WHERE tbl='Builds'", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Compares the exact text, which fixes key order, spacing, type names and column order, with the
  // added Seconds last.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
            R"([{"name":"ID","type":"STRING"},{"name":"EndTime","type":"TIMESTAMP"},{"name":"Seconds","type":"FLOAT"}])");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(WarehouseTest, InsertsAreAtomicTypedAndDeduplicated) {
  ASSERT_TRUE(c_->CreateTable(ctx_, "builds", "Spans", SpanSchema()).ok());
  absl::Time t0 = absl::FromUnixSeconds(1700000000);
  ASSERT_TRUE(c_->Insert(ctx_, "builds", "Spans", {Span("a", "linux-amd64", "make", 1, t0),
                                                   Span("b", "linux-amd64", "make", 2, t0)}).ok());
  // Re-sending a row under the same insert id adds nothing.
  ASSERT_TRUE(c_->Insert(ctx_, "builds", "Spans", {Span("b", "linux-amd64", "make", 2, t0),
                                                   Span("c", "linux-amd64", "make", 3, t0)}).ok());
  // Two rows, then two more of which "b" is a repeat: 2 + 2 - 1 = 3.
  EXPECT_EQ(c_->Metadata(ctx_, "builds", "Spans")->num_rows, 3);
  // A bad row fails the whole batch.
  Row unknown = Span("d", "x", "y", 1, t0);
  unknown.values.push_back({"Nope", Value::String("v")});
  Row badtype = Span("e", "x", "y", 1, t0);
  // Index 5 is StartTime; text is not converted to a timestamp, even when it looks like a date.
  badtype.values[5].second = Value::String("2024-01-01");
  // The good row comes first in each batch, so an insert that stopped halfway would leave it
  // behind and raise the count above 3.
  for (const Row& bad : {unknown, badtype}) {
    absl::Status s = c_->Insert(ctx_, "builds", "Spans", {Span("ok", "x", "y", 1, t0), bad});
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << s;
  }
  EXPECT_EQ(c_->Metadata(ctx_, "builds", "Spans")->num_rows, 3);
  // Even an empty batch looks up the table.
  EXPECT_EQ(c_->Insert(ctx_, "builds", "Missing", {}).code(), absl::StatusCode::kNotFound);
  // Integers go into FLOAT columns; values keep their types on the way out.
  ASSERT_TRUE(c_->Insert(ctx_, "builds", "Spans", {Row{"", {{"Seconds", Value::Int(4)}, {"IsTry", Value::Bool(true)}}}}).ok());
  // The three earlier rows have a NULL IsTry, which WHERE does not accept as true, so only the new
  // row is returned. The columns that row left out read back as null.
  auto rows = All("SELECT Seconds, IsTry, StartTime, Builder FROM builds.Spans WHERE IsTry");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].kind, Value::Kind::kFloat);
  EXPECT_EQ(rows[0][1].kind, Value::Kind::kBool);
  EXPECT_TRUE(rows[0][2].IsNull());
  EXPECT_TRUE(rows[0][3].IsNull());
}

TEST_F(WarehouseTest, MaxOfTimestampsIsNullThenATime) {
  ASSERT_TRUE(c_->CreateTable(ctx_, "builds", "Spans", SpanSchema()).ok());
  // An aggregate without GROUP BY yields one row even over an empty table, and its MAX is NULL.
  auto rows = All("SELECT MAX(EndTime) FROM builds.Spans");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0][0].IsNull());
  // The odd microseconds show that times are not rounded to milliseconds or seconds.
  absl::Time t0 = absl::FromUnixMicros(1700000000123456);
  // The end times are t0 + 5 s, t0 + 1 s and, for "c", -5 + 3 = -2 s from the epoch.
  ASSERT_TRUE(c_->Insert(ctx_, "builds", "Spans", {Span("a", "b", "e", 5, t0), Span("b", "b", "e", 1, t0),
                                                   Span("c", "b", "e", 3, absl::FromUnixSeconds(-5))}).ok());
  rows = All("SELECT MAX(EndTime) AS m, MIN(EndTime) FROM builds.Spans");
  ASSERT_EQ(rows[0][0].kind, Value::Kind::kTime);
  EXPECT_EQ(rows[0][0].t, t0 + absl::Seconds(5));
  EXPECT_EQ(rows[0][1].t, absl::FromUnixSeconds(-2)) << "times before 1970 order correctly";
  // Parameters, never text, carry values.
  rows = All("SELECT BuildID FROM builds.Spans WHERE EndTime > @since ORDER BY EndTime",
             {{"since", Value::Time(t0 + absl::Seconds(2))}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].s, "a");
  // The value is compared as one string, so no Builder equals it. Pasted into the text, its quotes
  // would make the condition true for all three rows.
  rows = All("SELECT COUNT(*) FROM builds.Spans WHERE Builder = @b", {{"b", Value::String("b' OR '1'='1")}});
  EXPECT_EQ(rows[0][0].i, 0);
}

// Runs a grouped median query over rows of which some must be filtered out. The excluded
// linux-amd64 rows all last 100 s, so one slipping through would change the count or add a group.
TEST_F(WarehouseTest, MedianTestDurationsPerBuilderAndTest) {
  ASSERT_TRUE(c_->CreateTable(ctx_, "builds", "Spans", SpanSchema()).ok());
  absl::Time now = absl::Now();
  absl::Time recent = now - absl::Hours(10);
  std::vector<Row> rows;
  int id = 0;
  auto add = [&](const std::string& builder, const std::string& event, double secs, absl::Time start,
                 const std::string& err = "", const std::string& repo = "zu") {
    rows.push_back(Span(absl::StrCat("s", id++), builder, event, secs, start, err, repo));
  };
  // Inserted out of order; sorted they are 1, 3, 5, 7, 9, so the median is 5.
  for (double s : {1.0, 9.0, 3.0, 5.0, 7.0}) add("linux-amd64", "run_test:api", s, recent);
  add("linux-amd64", "run_test:api", 100, recent, "exit status 1");         // failed: not counted
  add("linux-amd64", "run_test:api", 100, now - absl::Hours(501));          // too old
  add("linux-amd64", "run_test:api", 100, recent, "", "net");              // another repository
  add("linux-amd64", "make", 100, recent);                                 // not a test
  // With an even count the quantile is an actual element, here the lower one, 2, not the average
  // 3. The extra colon in the event still fits the LIKE prefix.
  for (double s : {2.0, 4.0}) add("linux-386", "run_test:go_test:os", s, recent);
  ASSERT_TRUE(c_->Insert(ctx_, "builds", "Spans", rows).ok());

  // "zu" in double quotes is a string in this dialect, whereas SQLite reads double quotes first as
  // an identifier.
  const std::string q =
      "SELECT Builder, Event, APPROX_QUANTILES(Seconds, 100)[OFFSET(50)] AS MedianSec, COUNT(*) AS N\n"
      "FROM builds.Spans\n"
      "WHERE Error = '' AND StartTime > TIMESTAMP_SUB(CURRENT_TIMESTAMP(), INTERVAL 500 HOUR)\n"
      "  AND Repo = \"zu\" AND Event LIKE 'run_test:%'\n"
      "GROUP BY Builder, Event\nORDER BY Builder, Event";
  auto it = c_->Query(ctx_, q);
  ASSERT_TRUE(it.ok()) << it.status();
  EXPECT_EQ((*it)->Columns(), (std::vector<std::string>{"Builder", "Event", "MedianSec", "N"}));
  auto got = All(q);
  ASSERT_EQ(got.size(), 2u);
  // '3' sorts before 'a', so linux-386 is the first group.
  EXPECT_EQ(got[0][0].s, "linux-386");
  EXPECT_EQ(got[0][1].s, "run_test:go_test:os");
  EXPECT_EQ(got[0][2].f, 2.0);
  EXPECT_EQ(got[0][3].i, 2);
  EXPECT_EQ(got[1][0].s, "linux-amd64");
  EXPECT_EQ(got[1][2].f, 5.0);
  EXPECT_EQ(got[1][3].i, 5);
  // Four quantiles have five boundaries: OFFSET counts from 0 and gives the minimum, ORDINAL
  // counts from 1, so 5 is the maximum. This query filters on neither time nor repository, so the
  // old row and the "net" row count and the maximum is 100.
  auto ends = All("SELECT APPROX_QUANTILES(Seconds, 4)[OFFSET(0)], APPROX_QUANTILES(Seconds, 4)[ORDINAL(5)] "
                  "FROM builds.Spans WHERE Builder = 'linux-amd64' AND Event = 'run_test:api' AND Error = ''");
  EXPECT_EQ(ends[0][0].f, 1.0);
  EXPECT_EQ(ends[0][1].f, 100.0);
}

TEST_F(WarehouseTest, TranslationAndUnsupportedQueries) {
  std::vector<std::pair<std::string, std::string>> tables = {{"builds", "Builds"}};
  // The cases cover a bare table name, a backquoted one with its project, a name inside a string
  // literal, which must stay as it is, and an interval turned into microseconds: 2 minutes is 2 *
  // 60000000.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"SELECT MAX(EndTime) FROM builds.Builds", "SELECT MAX(EndTime) FROM \"zu-ci.builds.Builds\""},
      {"SELECT 1 FROM `zu-ci.builds.Builds`", "SELECT 1 FROM \"zu-ci.builds.Builds\""},
      {"SELECT 'builds.Builds' FROM builds.Builds", "SELECT 'builds.Builds' FROM \"zu-ci.builds.Builds\""},
      {"SELECT TIMESTAMP_ADD(@t, INTERVAL 2 MINUTE)", "SELECT zu_ts_add(@t, (2) * 60000000)"},
  };
  for (const auto& c : cases) {
    auto got = TranslateForLocal(c.in, tables, "zu-ci");
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want);
  }
  // The table exists so that the failures below, apart from Nope, come from the query itself and
  // not from a missing table.
  ASSERT_TRUE(c_->CreateTable(ctx_, "builds", "Builds", {{"ID", FieldType::kString}}).ok());
  EXPECT_EQ(c_->Query(ctx_, "SELECT * FROM builds.Nope").status().code(), absl::StatusCode::kNotFound);
  EXPECT_FALSE(c_->Query(ctx_, "DELETE FROM builds.Builds").ok());
  EXPECT_FALSE(c_->Query(ctx_, "SELECT APPROX_QUANTILES(ID, 2) FROM builds.Builds").ok());
  // A parameter was passed, but under another name, so @nope has no value and the query fails.
  EXPECT_FALSE(c_->Query(ctx_, "SELECT ID FROM builds.Builds WHERE ID = @nope", {{"other", Value::Int(1)}}).ok());
  EXPECT_FALSE(c_->Query(ctx_, "SELECT TIMESTAMP_SUB(CURRENT_TIMESTAMP(), INTERVAL 1 FORTNIGHT)").ok());
}

TEST_F(WarehouseTest, ProjectsAreSeparate) {
  ASSERT_TRUE(c_->CreateTable(ctx_, "builds", "Builds").ok());
  // A second client on the same file while the first is open. Table names in the file begin with
  // the project, so the new one does not see "zu-ci" tables.
  auto other = OpenLocal((dir_ / "wh.sqlite").string(), "zu-staging");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->Metadata(ctx_, "builds", "Builds").status().code(), absl::StatusCode::kNotFound);
  // The project becomes part of a double-quoted table name, which a quote inside it would end
  // early; opening fails instead.
  EXPECT_FALSE(OpenLocal((dir_ / "wh.sqlite").string(), "bad\"project").ok());
}

}  // namespace
}  // namespace platform::warehouse
