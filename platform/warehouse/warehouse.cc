// The warehouse's shared values and the client the settings choose.
#include "platform/warehouse/warehouse.h"

#include "absl/strings/str_cat.h"
#include "platform/datadir.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace platform::warehouse {
namespace {

settings::Setting kBackend("warehouse.backend", "local", "analytics warehouse backend: \"local\" (embedded SQLite)");
settings::Setting kPath("warehouse.path", "", "SQLite file of the embedded warehouse (empty: <data dir>/warehouse.sqlite)");

}  // namespace

// The stored schema text checked in warehouse_test.cc uses these same spellings, so treat them as
// a data format, not just display text.
std::string FieldTypeName(FieldType t) {
  switch (t) {
    case FieldType::kString: return "STRING";
    case FieldType::kInteger: return "INTEGER";
    case FieldType::kFloat: return "FLOAT";
    case FieldType::kBoolean: return "BOOLEAN";
    case FieldType::kTimestamp: return "TIMESTAMP";
    case FieldType::kBytes: return "BYTES";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "STRING";
}

// Each factory sets kind and the one member that goes with it; the rest keep their defaults.
// String and Bytes both fill s, so kind alone tells text from bytes.
Value Value::String(std::string v) { Value x; x.kind = Kind::kString; x.s = std::move(v); return x; }
Value Value::Int(int64_t v) { Value x; x.kind = Kind::kInt; x.i = v; return x; }
Value Value::Float(double v) { Value x; x.kind = Kind::kFloat; x.f = v; return x; }
Value Value::Bool(bool v) { Value x; x.kind = Kind::kBool; x.b = v; return x; }
Value Value::Time(absl::Time v) { Value x; x.kind = Kind::kTime; x.t = v; return x; }
Value Value::Bytes(std::string v) { Value x; x.kind = Kind::kBytes; x.s = std::move(v); return x; }

std::string Value::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kString: return "string";
    case Kind::kInt: return "int64";
    case Kind::kFloat: return "float64";
    case Kind::kBool: return "bool";
    case Kind::kTime: return "time";
    case Kind::kBytes: return "bytes";
  }
  return "?";
}

absl::StatusOr<std::unique_ptr<Client>> NewClient(const rt::Context& ctx, const std::string& project) {
  // A context that already reports an error ends the call before a database is opened.
  RT_RETURN_IF_ERROR(ctx.Err());
  std::string backend = kBackend.Get();
  // An empty setting counts as "local"; another name is refused here rather than falling back to
  // the embedded backend.
  if (!backend.empty() && backend != "local") {
    return absl::InvalidArgumentError(absl::StrCat("tallyvast: unknown backend ", backend));
  }
  return OpenLocal(DataPath(kPath.Get(), "warehouse.sqlite"), project);
}

}  // namespace platform::warehouse
