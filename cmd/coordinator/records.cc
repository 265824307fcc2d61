/*
 * Converts process records to and from database entities and writes the coordinator's records
 * through one bounded put. Build and span writes log their failure and go on, while
 * putProcessRecord hands the error to updateInstanceRecord, which logs it and tries again with the
 * next heartbeat. A writer without a database skips the write in each case.
 */
#include "cmd/coordinator/records.h"

#include "absl/strings/str_cat.h"
#include "runtime/log.h"

namespace coordinator {

namespace docdb = platform::docdb;

docdb::Key ProcessKey(const std::string& id) { return docdb::Key::Named("Process", id); }

docdb::Entity ToEntity(const ProcessRecord& r) {
  docdb::Entity e;
  e.key = ProcessKey(r.ID);
  e.Set("ID", docdb::Value::String(r.ID));
  e.Set("Start", docdb::Value::Time(r.Start));
  e.Set("LastHeartbeat", docdb::Value::Time(r.LastHeartbeat));
  return e;
}

// The three properties are looked up and checked before r is touched, so a type mismatch leaves r
// as it was. A missing property is no error: its field keeps the value r came with.
absl::Status FromEntity(const docdb::Entity& e, ProcessRecord* r) {
  auto get = [&](const char* name, docdb::Value::Kind kind) -> absl::StatusOr<const docdb::Value*> {
    const docdb::Value* v = e.Get(name);
    if (v == nullptr) return nullptr;
    if (v->kind != kind) return docdb::FieldMismatchError("ProcessRecord", name, "wrong type");
    return v;
  };
  auto id = get("ID", docdb::Value::Kind::kString);
  if (!id.ok()) return id.status();
  auto start = get("Start", docdb::Value::Kind::kTime);
  if (!start.ok()) return start.status();
  auto hb = get("LastHeartbeat", docdb::Value::Kind::kTime);
  if (!hb.ok()) return hb.status();
  if (*id) r->ID = (*id)->s;
  if (*start) r->Start = (*start)->t;
  if (*hb) r->LastHeartbeat = (*hb)->t;
  return absl::OkStatus();
}

// The context comes from Background, not from a caller, so only timeout_ ends a write early; a
// build that has been cancelled can still have its record stored.
absl::Status RecordWriter::put(const docdb::Entity& e) const {
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), timeout_, clock_);
  auto k = db_->Put(ctx, e);
  cancel();
  return k.status();
}

void RecordWriter::putBuildRecord(const types::BuildRecord& r) const {
  if (db_ == nullptr) return;
  if (auto s = put(types::ToEntity(r)); !s.ok()) rt::log::Printf("ledgerwell Build Put: %s", s.message());
}

void RecordWriter::putSpanRecord(const types::SpanRecord& r) const {
  if (db_ == nullptr) return;
  if (auto s = put(types::ToEntity(r)); !s.ok()) rt::log::Printf("ledgerwell Span Put: %s", s.message());
}

absl::Status RecordWriter::putProcessRecord(const ProcessRecord& r) const {
  if (db_ == nullptr) return absl::OkStatus();
  return put(ToEntity(r));
}

types::SpanRecord spanRecordOf(const types::BuildRecord& b, const std::string& event, const std::string& optText,
                               absl::Time start, absl::Time end, const absl::Status& err) {
  types::SpanRecord r;
  r.BuildID = b.ID;
  r.IsTry = b.IsTry;
  r.ZuRev = b.ZuRev;
  r.Rev = b.Rev;
  r.Repo = b.Repo;
  r.Builder = b.Builder;
  r.OS = b.OS;
  r.Arch = b.Arch;
  r.Event = event;
  if (!err.ok()) r.Error = std::string(err.message());
  r.Detail = optText;
  r.StartTime = start;
  r.EndTime = end;
  // For example, a span of 1500 ms gives 1.5.
  r.Seconds = absl::ToDoubleSeconds(end - start);
  return r;
}

void updateInstanceRecord(const rt::Context& ctx, const RecordWriter& rw, const std::string& processID,
                          absl::Time processStartTime, rt::Clock* clock) {
  if (!rw.HasDB()) return;
  rt::Clock& c = clock ? *clock : rt::RealClock();
  for (;;) {
    // The record is built anew in each round, so LastHeartbeat is the time just before the write.
    // The first write happens even if ctx has already ended, because ctx is looked at only by the
    // sleep.
    ProcessRecord r{.ID = processID, .Start = processStartTime, .LastHeartbeat = c.Now()};
    if (auto s = rw.putProcessRecord(r); !s.ok()) rt::log::Printf("ledgerwell Process Put: %s", s.message());
    if (!rt::SleepFor(ctx, kHeartbeatPeriod, c).ok()) return;
  }
}

}  // namespace coordinator
