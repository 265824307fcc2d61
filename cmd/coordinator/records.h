// The records a coordinator leaves in the document database: its "Process"
// heartbeat record, and each build's "Build" record and "Span" rows.
//
//   coordinator::RecordWriter rw(db);              // db null: nothing is stored
//   rw.putBuildRecord(bs.buildRecord());
//   rt::Spawn([&] { coordinator::updateInstanceRecord(ctx, rw, processID, start); });
//
// Every write is bounded by a time limit (kRecordWriteTimeout), so a hung
// store delays a build step by at most that much; a failed write is logged
// and not retried.
#ifndef ZU_CMD_COORDINATOR_RECORDS_H_
#define ZU_CMD_COORDINATOR_RECORDS_H_

#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "platform/docdb/docdb.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "types/records.h"

namespace coordinator {

inline constexpr absl::Duration kRecordWriteTimeout = absl::Seconds(30);
inline constexpr absl::Duration kHeartbeatPeriod = absl::Seconds(30);

// One record per coordinator process, kind "Process", key name ID.
struct ProcessRecord {
  std::string ID;  // "P" and 9 hex digits
  absl::Time Start;
  absl::Time LastHeartbeat;
};
platform::docdb::Key ProcessKey(const std::string& id);
platform::docdb::Entity ToEntity(const ProcessRecord& r);
absl::Status FromEntity(const platform::docdb::Entity& e, ProcessRecord* r);

class RecordWriter {
 public:
  // db may be null (no document database: nothing is stored, nothing
  // logged). clock null: the real one.
  explicit RecordWriter(platform::docdb::Client* db, rt::Clock* clock = nullptr,
                        absl::Duration timeout = kRecordWriteTimeout)
      : db_(db), clock_(clock ? *clock : rt::RealClock()), timeout_(timeout) {}

  bool HasDB() const { return db_ != nullptr; }

  // Stores the record under kind "Build", key name its ID (replacing an
  // earlier version); failures are logged "ledgerwell Build Put: ...".
  void putBuildRecord(const types::BuildRecord& r) const;
  // Stores the record under kind "Span", key name
  // "<BuildID>-<start in Unix nanoseconds>-<Event>"; failures are logged
  // "ledgerwell Span Put: ...".
  void putSpanRecord(const types::SpanRecord& r) const;
  // Stores the Process record; the write's error.
  absl::Status putProcessRecord(const ProcessRecord& r) const;

 private:
  absl::Status put(const platform::docdb::Entity& e) const;
  platform::docdb::Client* db_;
  rt::Clock& clock_;
  absl::Duration timeout_;
};

// The Span row of one finished span of the build whose record is b: the
// build's identity fields, the span's name, text, times and error text.
types::SpanRecord spanRecordOf(const types::BuildRecord& b, const std::string& event, const std::string& optText,
                               absl::Time start, absl::Time end, const absl::Status& err);

// The heartbeat: writes the Process record (ID, start, now) at once and then
// every 30 s (after the previous write), logging "ledgerwell Process Put:
// ..." on failure. Returns at once without a document database, else when
// ctx ends. clock (null: the real one) gives the times and the period.
void updateInstanceRecord(const rt::Context& ctx, const RecordWriter& rw, const std::string& processID,
                          absl::Time processStartTime, rt::Clock* clock = nullptr);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_RECORDS_H_
