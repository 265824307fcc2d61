// The two records a build leaves in the document database and the
// analytics warehouse: BuildRecord (kind "Build", key name = ID) and
// SpanRecord (kind "Span", key name = BuildID "-" StartTime in Unix
// nanoseconds "-" Event). Each field is one property or column under the
// field's own name; every property is indexed except FailureURL and LogURL.
#ifndef ZU_TYPES_RECORDS_H_
#define ZU_TYPES_RECORDS_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "platform/docdb/docdb.h"
#include "platform/warehouse/warehouse.h"

namespace types {

// The zero point in time (0001-01-01 00:00:00 UTC): EndTime of a build or
// span that has not ended.
inline absl::Time ZeroTime() { return absl::UniversalEpoch(); }
inline bool IsZeroTime(absl::Time t) { return t == ZeroTime(); }

struct BuildRecord {
  std::string ID;
  std::string ProcessID;
  absl::Time StartTime = ZeroTime();
  bool IsTry = false;
  bool IsSlowBot = false;
  std::string ZuRev;
  std::string Rev;
  std::string Repo;
  std::string Builder;
  std::string ContainerHost;
  std::string OS;
  std::string Arch;
  absl::Time EndTime = ZeroTime();
  double Seconds = 0;
  std::string Result;
  std::string FailureURL;  // not indexed
  std::string LogURL;      // not indexed

  platform::docdb::Key Key() const;
};

struct SpanRecord {
  std::string BuildID;
  bool IsTry = false;
  std::string ZuRev{};
  std::string Rev{};
  std::string Repo{};
  std::string Builder{};
  std::string OS{};
  std::string Arch{};
  std::string Event;
  std::string Error{};
  std::string Detail{};
  absl::Time StartTime = ZeroTime();
  absl::Time EndTime = ZeroTime();
  double Seconds = 0;

  platform::docdb::Key Key() const;
};

// Stored forms in the document database. FromEntity reads the properties
// it knows (a missing one leaves the zero value, an unknown one is
// ignored); a property of the wrong type is an error naming it.
platform::docdb::Entity ToEntity(const BuildRecord& r);
platform::docdb::Entity ToEntity(const SpanRecord& r);
absl::Status FromEntity(const platform::docdb::Entity& e, BuildRecord* r);
absl::Status FromEntity(const platform::docdb::Entity& e, SpanRecord* r);

// Warehouse form: the schema with one column per field, in field order and
// of the field's kind, and a record's column values.
platform::warehouse::Schema BuildRecordSchema();
platform::warehouse::Schema SpanRecordSchema();
std::vector<std::pair<std::string, platform::warehouse::Value>> WarehouseValues(const BuildRecord& r);
std::vector<std::pair<std::string, platform::warehouse::Value>> WarehouseValues(const SpanRecord& r);

}  // namespace types

#endif  // ZU_TYPES_RECORDS_H_
