/*
 * Copies build and span records from the document store into warehouse tables and reads median
 * test durations back out. Each sync makes sure the table has a schema, asks the table for its
 * newest EndTime and copies what lies after it, so the table itself records the progress and a
 * later run resumes from there. The statistics side turns one query into a TestStats, in which
 * Duration looks up a test. The functions ending in With work on clients the caller has opened;
 * their counterparts open and close their own.
 */
#include "internal/runtally/runtally.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "runtime/log.h"
#include "types/records.h"

namespace runtally {

namespace wh = platform::warehouse;
namespace docdb = platform::docdb;

std::atomic<bool> Verbose{false};

// APPROX_QUANTILES with 100 gives 101 boundaries, from the minimum at offset 0 to the maximum at
// offset 100, so offset 50 is the approximate median. QueryTestStatsWith finds the columns by the
// aliases given here, so both must change together.
const char kTestStatsQuery[] =
    "SELECT Builder, Event, APPROX_QUANTILES(Seconds, 100)[OFFSET(50)] AS MedianSec, COUNT(*) AS N\n"
    "FROM builds.Spans\n"
    "WHERE Error = '' AND StartTime > TIMESTAMP_SUB(CURRENT_TIMESTAMP(), INTERVAL 500 HOUR)\n"
    "  AND Repo = \"zu\" AND Event LIKE 'run_test:%'\n"
    "GROUP BY Builder, Event";

namespace {

bool verbose() { return Verbose.load(std::memory_order_relaxed); }

std::string fmtTime(absl::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z", t, absl::UTCTimeZone()); }

std::string fmtSchema(const wh::Schema& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); i++) {
    absl::StrAppend(&out, i ? " " : "", s[i].name, ":", wh::FieldTypeName(s[i].type));
  }
  return out + "]";
}

std::string fmtMeta(const wh::TableMetadata& m) {
  return absl::StrFormat("{Dataset:%q Table:%q Schema:%s NumRows:%d}", m.dataset, m.table, fmtSchema(m.schema),
                         m.num_rows);
}

// What differs between the two syncs.
struct Kind {
  // Nothing ties these names to the record type, so a caller must pass the Kind that belongs to
  // its Rec template argument.
  const char* table;  // warehouse table and log name
  const char* kind;   // document kind
  bool spans;
};

// Declared without a definition, so a record type lacking a specialisation fails to build instead
// of getting an empty schema.
template <typename Rec>
wh::Schema schemaOf();
template <>
wh::Schema schemaOf<types::BuildRecord>() { return types::BuildRecordSchema(); }
template <>
wh::Schema schemaOf<types::SpanRecord>() { return types::SpanRecordSchema(); }

// The table's metadata with a schema, creating the table and giving it the
// record's schema as needed.
template <typename Rec>
absl::StatusOr<wh::TableMetadata> tableWithSchema(const rt::Context& ctx, wh::Client& c, const Kind& k) {
  auto md = c.Metadata(ctx, "builds", k.table);
  if (!md.ok() && absl::IsNotFound(md.status())) {
    if (k.spans || verbose()) rt::log::Printf("Creating table %s...", k.table);
    // AlreadyExists counts as success, because another run may have created the table since the
    // lookup. Either way the metadata is read again.
    if (auto s = c.CreateTable(ctx, "builds", k.table); !s.ok() && !absl::IsAlreadyExists(s)) {
      md = s;
    } else {
      md = c.Metadata(ctx, "builds", k.table);
    }
  }
  if (!md.ok()) {
    if (k.spans) return absl::Status(md.status().code(), absl::StrFormat("Metadata: %s", md.status().message()));
    return absl::Status(md.status().code(),
                        absl::StrFormat("getting Builds table metadata: %s", md.status().message()));
  }
  if (verbose()) rt::log::Printf("runtally: %s metadata: %s", k.table, fmtMeta(*md));
  // Only an empty schema is filled in. A table that has columns keeps them as they are, and
  // copyRange leaves out record fields that have no column.
  if (md->schema.empty()) {
    if (verbose()) rt::log::Print(k.spans ? "EMPTY SCHEMA" : "runtally: builds table has empty schema");
    wh::Schema schema = schemaOf<Rec>();
    if (schema.empty()) return absl::InternalError("InferSchema: no fields");
    auto up = c.UpdateSchema(ctx, "builds", k.table, schema);
    if (!up.ok()) {
      return absl::Status(up.status().code(), absl::StrFormat("table.Update schema: %s", up.status().message()));
    }
    md = std::move(up);
  }
  if (verbose()) {
    for (size_t i = 0; i < md->schema.size(); i++) {
      rt::log::Printf("  schema[%d]: {Name:%s Type:%s}", i, md->schema[i].name, wh::FieldTypeName(md->schema[i].type));
    }
  }
  return md;
}

// The newest EndTime already copied; the zero time for an empty table.
absl::StatusOr<absl::Time> maxEndTime(const rt::Context& ctx, wh::Client& c, const Kind& k) {
  // MAX over an empty table still gives one row, holding NULL. So NULL means a start from the
  // beginning, while no row at all is an error.
  auto it = c.Query(ctx, absl::StrCat("SELECT MAX(EndTime) FROM builds.", k.table));
  if (!it.ok()) return absl::Status(it.status().code(), absl::StrFormat("Read: %s", it.status().message()));
  std::vector<wh::Value> row;
  auto more = (*it)->Next(&row);
  if (!more.ok()) return absl::Status(more.status().code(), absl::StrFormat("Next: %s", more.status().message()));
  if (!*more || row.empty()) {
    return absl::NotFoundError(k.spans ? "Expected at least one row fro MAX(EndTime) query; got none." : "No result.");
  }
  const wh::Value& v = row[0];
  if (v.IsNull()) {
    if (k.spans) {
      rt::log::Print("starting from the beginning...");
    } else if (verbose()) {
      rt::log::Print("runtally: syncing Builds from the beginning");
    }
    return types::ZeroTime();
  }
  if (v.kind != wh::Value::Kind::kTime) {
    return absl::InternalError(absl::StrFormat("MAX(EndType) = %s: want nil or time.Time", v.KindName()));
  }
  return v.t;
}

absl::Status fromEntity(const docdb::Entity& e, types::BuildRecord* r) { return types::FromEntity(e, r); }
absl::Status fromEntity(const docdb::Entity& e, types::SpanRecord* r) { return types::FromEntity(e, r); }

// A failed read of the records (an insert failure keeps its own text).
absl::Status readErr(const Kind& k, const absl::Status& s) {
  if (k.spans) return absl::Status(s.code(), absl::StrFormat("reading Span records: %s", s.message()));
  return absl::Status(s.code(), absl::StrFormat("error querying max EndTime: %s", s.message()));
}

// Copies the records of kind k whose EndTime lies after `after` (and,
// when upper is set, before it) in batches of kBatchSize. *fresh counts
// the records ending after `newest`, the newest already copied.
template <typename Rec>
absl::Status copyRange(const rt::Context& ctx, wh::Client& c, docdb::Client& db, const Kind& k,
                       const wh::Schema& schema, const docdb::Query& q, absl::Time newest, int64_t* fresh) {
  std::vector<wh::Row> batch;
  absl::Time high = newest;
  auto flush = [&]() -> absl::Status {
    if (batch.empty()) return absl::OkStatus();
    absl::Status s = c.Insert(ctx, "builds", k.table, batch);
    rt::log::Printf("runtally: %s sync put %d rows, up to %s. error = %s", k.spans ? "Spans" : "Build", batch.size(),
                    fmtTime(high), s.ok() ? "<nil>" : std::string(s.message()));
    batch.clear();
    return s;
  };
  bool ours = false;  // the error comes from the callback, not the read
  absl::Status err = db.Run(ctx, q, [&](const docdb::Entity& e) -> absl::Status {
    // Set on entry and cleared only on success, so it is still true when the callback has returned
    // an error. Such an error already has its text, and readErr must not prefix it again.
    ours = true;
    Rec r;
    if (auto s = fromEntity(e, &r); !s.ok()) return readErr(k, s);
    if (types::IsZeroTime(r.EndTime)) return absl::InternalError(k.spans ? "got zero endtime" : "got zero EndTime");
    wh::Row row;
    // The id comes from the entity's key, so a record that is read again because of the late-write
    // margin carries the same id as before.
    row.insert_id = e.key.Encode();
    for (auto& [name, v] : types::WarehouseValues(r)) {
      if (absl::StartsWith(name, "_")) continue;
      bool known = std::any_of(schema.begin(), schema.end(), [&](const wh::FieldSchema& f) { return f.name == name; });
      if (known) row.values.emplace_back(name, std::move(v));
    }
    // Records ending at or before newest are sent again but not counted. With newest at 12:00, one
    // ending at 11:59 leaves the count alone and one ending at 12:01 raises it.
    if (r.EndTime > newest) ++*fresh;
    high = std::max(high, r.EndTime);
    batch.push_back(std::move(row));
    if (batch.size() >= static_cast<size_t>(kBatchSize)) {
      if (auto s = flush(); !s.ok()) return s;
    }
    ours = false;
    return absl::OkStatus();
  });
  if (!err.ok()) return ours ? err : readErr(k, err);
  return flush();
}

docdb::Query endTimeQuery(const char* kind, const char* lowerOp, absl::Time lower, absl::Time upper) {
  docdb::Query q(kind);
  q.Filter(absl::StrCat("EndTime ", lowerOp), docdb::Value::Time(lower));
  if (upper != absl::InfiniteFuture()) q.Filter("EndTime <", docdb::Value::Time(upper));
  // Ascending order is what makes the table's newest EndTime usable as a resume point: when a copy
  // stops early, the records it has not reached end no earlier than those already sent. Another
  // order could leave gaps below the maximum.
  q.Order("EndTime");
  return q;
}

}  // namespace

absl::Status SyncBuildsWith(const rt::Context& ctx, wh::Client& c, docdb::Client& db, rt::Clock* clock) {
  rt::Clock& clk = clock ? *clock : rt::RealClock();
  const Kind k{"Builds", "Build", false};
  auto md = tableWithSchema<types::BuildRecord>(ctx, c, k);
  if (!md.ok()) return md.status();
  auto newest = maxEndTime(ctx, c, k);
  if (!newest.ok()) return newest.status();
  if (verbose()) rt::log::Printf("Max is %s (UTC)", fmtTime(*newest));
  if (verbose()) rt::log::Printf("runtally: Builds max time: %s", fmtTime(*newest));
  int64_t fresh = 0;
  if (types::IsZeroTime(*newest)) {
    return copyRange<types::BuildRecord>(ctx, c, db, k, md->schema,
                                         endTimeQuery("Build", ">", absl::FromUnixSeconds(1), absl::InfiniteFuture()),
                                         *newest, &fresh);
  }
  // One window of kBuildsWindow after the newest copied build; a window
  // with nothing new is stepped over, so a long pause in builds does not
  // stop the copying.
  absl::Time lower = *newest - kLateWriteMargin;
  // The lower bound lies a margin before newest, to catch records stored after later-ending ones
  // were copied; the window's length still counts from newest.
  absl::Time upper = *newest + kBuildsWindow;
  const char* op = ">";
  while (true) {
    if (ctx.Done()) return ctx.Err();
    absl::Status s =
        copyRange<types::BuildRecord>(ctx, c, db, k, md->schema, endTimeQuery("Build", op, lower, upper), *newest, &fresh);
    if (!s.ok()) return s;
    // Stops at the first window that brought something new, since the next run resumes from there,
    // or once the window reaches past the present. So fresh is 0 at the start of each pass.
    if (fresh > 0 || upper > clk.Now()) return absl::OkStatus();
    lower = upper;
    upper = lower + kBuildsWindow;
    // The previous window excluded its upper bound, so the next must include it. If one window
    // ends at 10:00, a build ending exactly then belongs to the next; keeping ">" would lose it.
    op = ">=";
  }
}

// Unlike builds, spans are read in one query with no upper bound, so there are no windows to step
// through and the fresh count is not used.
absl::Status SyncSpansWith(const rt::Context& ctx, wh::Client& c, docdb::Client& db) {
  const Kind k{"Spans", "Span", true};
  auto md = tableWithSchema<types::SpanRecord>(ctx, c, k);
  if (!md.ok()) return md.status();
  auto newest = maxEndTime(ctx, c, k);
  if (!newest.ok()) return newest.status();
  absl::Time start = *newest;
  absl::Time lower;
  if (types::IsZeroTime(start)) {
    start = lower = absl::FromUnixSeconds(1);
  } else {
    lower = start - kLateWriteMargin;
  }
  if (verbose()) rt::log::Printf("runtally: Span max time: %s", fmtTime(start));
  int64_t fresh = 0;
  return copyRange<types::SpanRecord>(ctx, c, db, k, md->schema,
                                      endTimeQuery("Span", ">", lower, absl::InfiniteFuture()), start, &fresh);
}

namespace {

// Runs f with open clients and closes them whatever it returns; errors from closing are dropped. f
// gets a null document client unless needDB is set, so only then may it dereference that pointer.
template <typename F>
absl::Status withClients(const rt::Context& ctx, buildenv::Environment* env, bool needDB, F f) {
  const std::string project = env ? env->ProjectName : "";
  auto c = wh::NewClient(ctx, project);
  if (!c.ok()) return c.status();
  std::unique_ptr<docdb::Client> db;
  if (needDB) {
    auto d = docdb::NewClient(ctx, project);
    if (!d.ok()) {
      (*c)->Close().IgnoreError();
      return absl::Status(d.status().code(), absl::StrFormat("ledgerwell.NewClient: %s", d.status().message()));
    }
    db = std::move(*d);
  }
  absl::Status s = f(**c, db.get());
  if (db) db->Close().IgnoreError();
  (*c)->Close().IgnoreError();
  return s;
}

}  // namespace

absl::Status SyncBuilds(const rt::Context& ctx, buildenv::Environment* env) {
  return withClients(ctx, env, true,
                     [&](wh::Client& c, docdb::Client* db) { return SyncBuildsWith(ctx, c, *db); });
}

absl::Status SyncSpans(const rt::Context& ctx, buildenv::Environment* env) {
  return withClients(ctx, env, true, [&](wh::Client& c, docdb::Client* db) { return SyncSpansWith(ctx, c, *db); });
}

std::vector<std::string> BuilderTestStats::Tests() const {
  std::vector<std::string> out;
  for (const auto& [name, n] : Runs) out.push_back(name);
  return out;  // std::map keeps them sorted
}

std::vector<std::string> TestStats::Builders() const {
  std::vector<std::string> out;
  for (const auto& [name, b] : BuilderTestStats) out.push_back(name);
  return out;
}

// Gives 3 seconds when there are no statistics, the builder is unknown or the test has no median.
// The caller cannot tell this from a measured value.
absl::Duration Duration(const TestStats* ts, const std::string& builder, const std::string& test) {
  constexpr absl::Duration kUnknown = absl::Seconds(3);
  if (ts == nullptr) return kUnknown;
  auto b = ts->BuilderTestStats.find(builder);
  if (b == ts->BuilderTestStats.end()) return kUnknown;
  auto d = b->second.MedianDuration.find(test);
  if (d == b->second.MedianDuration.end()) return kUnknown;
  return d->second;
}

absl::StatusOr<TestStats> QueryTestStatsWith(const rt::Context& parent, wh::Client& c, rt::Clock* clock) {
  rt::Clock& clk = clock ? *clock : rt::RealClock();
  TestStats ts;
  ts.AsOf = clk.Now();
  // Every return path below has to call cancel, including those that leave the loop before the
  // last row.
  auto [ctx, cancel] = rt::WithCancel(parent);
  auto it = c.Query(ctx, kTestStatsQuery);
  if (!it.ok()) {
    cancel();
    return it.status();
  }
  const auto& cols = (*it)->Columns();
  auto col = [&](const char* name) -> int {
    for (size_t i = 0; i < cols.size(); i++) {
      if (cols[i] == name) return static_cast<int>(i);
    }
    return -1;
  };
  const int iB = col("Builder"), iE = col("Event"), iM = col("MedianSec"), iN = col("N");
  if (iB < 0 || iE < 0 || iM < 0 || iN < 0) {
    cancel();
    return absl::InternalError("test stats query: missing result columns");
  }
  std::vector<wh::Value> row;
  // Rows past kMaxStatsRows are left unread without an error, which bounds the size of the result.
  for (int n = 0; n < kMaxStatsRows; n++) {
    auto more = (*it)->Next(&row);
    if (!more.ok()) {
      cancel();
      return more.status();
    }
    if (!*more) break;
    const std::string& builder = row[iB].s;
    auto& bs = ts.BuilderTestStats[builder];
    bs.Builder = builder;
    std::string test = row[iE].s;
    // "run_test:abc" is stored as "abc", so lookups in Duration must use the name without the
    // prefix. A name that lacks it is kept whole.
    if (absl::StartsWith(test, "run_test:")) test = test.substr(strlen("run_test:"));
    const wh::Value& m = row[iM];
    // The median may arrive as an integer or a float: 2 and 2.0 both give 2 seconds. Multiplying
    // by 1e9 and truncating gives whole nanoseconds, so 1.25 becomes 1250000000.
    double sec = m.kind == wh::Value::Kind::kInt ? static_cast<double>(m.i) : m.f;
    bs.Runs[test] = row[iN].kind == wh::Value::Kind::kFloat ? static_cast<int64_t>(row[iN].f) : row[iN].i;
    bs.MedianDuration[test] = absl::Nanoseconds(static_cast<int64_t>(sec * 1e9));
  }
  cancel();
  return ts;
}

absl::StatusOr<TestStats> QueryTestStats(const rt::Context& ctx, buildenv::Environment* env) {
  auto c = wh::NewClient(ctx, env ? env->ProjectName : "");
  if (!c.ok()) return c.status();
  // The statistics are fully read into ts here, so the client can be closed before they are
  // returned.
  auto ts = QueryTestStatsWith(ctx, **c);
  (*c)->Close().IgnoreError();
  return ts;
}

}  // namespace runtally
