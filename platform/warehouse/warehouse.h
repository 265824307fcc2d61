// The analytics warehouse: datasets of tables with schemas, streaming
// inserts with insert ids, and SQL queries over them.
//
// Client is the interface the programs use; the embedded backend (SQLite)
// is the default, chosen by the setting "warehouse.backend". Queries are
// written in the warehouse's standard SQL and name tables as
// dataset.table; values come in only as named parameters (@name). The
// embedded backend understands the subset the programs use: SELECT with
// WHERE, GROUP BY, ORDER BY, LIMIT, the usual aggregates, LIKE,
// CURRENT_TIMESTAMP(), TIMESTAMP_SUB/TIMESTAMP_ADD(ts, INTERVAL n UNIT) and
// APPROX_QUANTILES(x, n)[OFFSET(k)] (computed exactly).
//
// A missing dataset or table is NotFound. Clients are safe for use by many
// tasks at once.
#ifndef ZU_PLATFORM_WAREHOUSE_WAREHOUSE_H_
#define ZU_PLATFORM_WAREHOUSE_WAREHOUSE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"

namespace platform::warehouse {

enum class FieldType { kString, kInteger, kFloat, kBoolean, kTimestamp, kBytes };
// "STRING", "INTEGER", "FLOAT", "BOOLEAN", "TIMESTAMP", "BYTES".
std::string FieldTypeName(FieldType t);

struct FieldSchema {
  std::string name;
  FieldType type = FieldType::kString;
  bool operator==(const FieldSchema& o) const { return name == o.name && type == o.type; }
};
using Schema = std::vector<FieldSchema>;

struct TableMetadata {
  std::string dataset, table;
  Schema schema;
  int64_t num_rows = 0;
  absl::Time creation_time;
  absl::Time last_modified_time;
};

struct Value {
  enum class Kind { kNull, kString, kInt, kFloat, kBool, kTime, kBytes };
  Kind kind = Kind::kNull;
  std::string s;  // text or bytes
  int64_t i = 0;
  double f = 0;
  bool b = false;
  absl::Time t;  // microsecond precision

  static Value Null() { return Value(); }
  static Value String(std::string v);
  static Value Int(int64_t v);
  static Value Float(double v);
  static Value Bool(bool v);
  static Value Time(absl::Time v);
  static Value Bytes(std::string v);
  bool IsNull() const { return kind == Kind::kNull; }
  // Name of the kind, as an error message prints it ("time", "string", ...).
  std::string KindName() const;
};

// One row to insert: its insert id (rows already inserted under the same
// id are not inserted again; empty: none) and its column values.
struct Row {
  std::string insert_id;
  std::vector<std::pair<std::string, Value>> values;
};

struct Param {
  std::string name;  // without "@"
  Value value;
};

class RowIterator {
 public:
  virtual ~RowIterator() = default;
  // Result column names, in order.
  virtual const std::vector<std::string>& Columns() const = 0;
  // Fills *row with the next row's values and returns true; false after
  // the last row.
  virtual absl::StatusOr<bool> Next(std::vector<Value>* row) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual absl::StatusOr<TableMetadata> Metadata(const rt::Context& ctx, const std::string& dataset,
                                                 const std::string& table) = 0;
  // Creates the table (and its dataset when missing) with schema, which may
  // be empty. AlreadyExists when the table exists.
  virtual absl::Status CreateTable(const rt::Context& ctx, const std::string& dataset, const std::string& table,
                                   const Schema& schema = {}) = 0;
  // Gives the table schema: every present column must keep its name and
  // type; new columns are added. Returns the new metadata.
  virtual absl::StatusOr<TableMetadata> UpdateSchema(const rt::Context& ctx, const std::string& dataset,
                                                     const std::string& table, const Schema& schema) = 0;
  // Inserts all rows or none: a value for an unknown column or of the
  // wrong type fails the whole batch.
  virtual absl::Status Insert(const rt::Context& ctx, const std::string& dataset, const std::string& table,
                              const std::vector<Row>& rows) = 0;
  virtual absl::StatusOr<std::unique_ptr<RowIterator>> Query(const rt::Context& ctx, const std::string& sql,
                                                             const std::vector<Param>& params = {}) = 0;
  virtual absl::Status Close() = 0;
};

// The embedded backend on the SQLite file at path, for one project.
absl::StatusOr<std::unique_ptr<Client>> OpenLocal(const std::string& path, const std::string& project);

// The client chosen by the settings "warehouse.backend" ("local", the
// default) and "warehouse.path" (empty: <data dir>/warehouse.sqlite).
absl::StatusOr<std::unique_ptr<Client>> NewClient(const rt::Context& ctx, const std::string& project);

// The query text the embedded backend runs for sql, for tests and error
// reports; fails on a construct it does not support.
absl::StatusOr<std::string> TranslateForLocal(const std::string& sql,
                                              const std::vector<std::pair<std::string, std::string>>& tables,
                                              const std::string& project);

}  // namespace platform::warehouse

#endif  // ZU_PLATFORM_WAREHOUSE_WAREHOUSE_H_
