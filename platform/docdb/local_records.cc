// The stored form of an entity's properties and the SQLite connections of
// the embedded document database (see local_impl.h).
#include <cmath>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "platform/docdb/local_impl.h"
#include "platform/sqlite.h"
#include "runtime/format.h"
#include "runtime/json/json.h"
#include "runtime/status.h"

namespace platform::docdb::local_internal {



// The stored properties: a JSON list of {"n": name, "v": value, "x": true
// when not indexed}, each value {"t": kind, "v": its value} ({"s": text,
// "t": "f"} for a float that is not finite), members in ascending name
// order, not HTML-escaped.
void WriteValue(rt::json::Writer& w, const Value& v) {
  w.BeginObject();
  // Leaves the writer just after the "v" key, so the caller must write exactly one value next.
  auto kind = [&](const char* t) {
    w.Key("t");
    w.String(t);
    w.Key("v");
  };
  switch (v.kind) {
    case Value::Kind::kNull:
      // Null has no "v" member at all.
      w.Key("t");
      w.String("null");
      break;
    case Value::Kind::kBool:
      kind("b");
      w.Bool(v.b);
      break;
    case Value::Kind::kInt:
      kind("i");
      w.Int(v.i);
      break;
    case Value::Kind::kFloat:
      // JSON numbers cannot express infinity or NaN, so their text goes into "s", which is written
      // before "t" to keep the names ascending.
      if (!std::isfinite(v.f)) {
        w.Key("s");
        w.String(absl::StrCat(v.f));
        w.Key("t");
        w.String("f");
        break;
      }
      kind("f");
      w.Double(v.f);
      break;
    case Value::Kind::kString:
      kind("s");
      w.String(v.s);
      break;
    case Value::Kind::kBytes:
      kind("y");
      // Bytes need not be valid text, so they are stored as Base64 inside a JSON string.
      w.String(absl::Base64Escape(v.s));
      break;
    case Value::Kind::kTime:
      kind("t");
      // Times are kept in whole microseconds, and anything finer is lost on the way back.
      w.Int(absl::ToUnixMicros(v.t));
      break;
    case Value::Kind::kList:
      kind("l");
      w.BeginArray();
      for (const auto& e : v.list) WriteValue(w, e);
      w.EndArray();
      break;
  }
  w.EndObject();
}

// The stored form of a value, as WriteValue writes it.
struct StoredValue {
  // A stored value without "t" therefore reads as null.
  std::string t = "null";
  rt::json::Value v;
  std::string s;
};
RT_JSON_RECORD(StoredValue, Field("s", &R::s), Field("t", &R::t), Field("v", &R::v));

// Turns the form WriteValue produces back into a Value, choosing by the "t" tag and checking the
// JSON type of "v" before taking it. Lists recurse, so one bad element fails the whole list.
absl::StatusOr<Value> ReadValue(const rt::json::Value& j) {
  StoredValue sv;
  RT_RETURN_IF_ERROR(rt::json::Decode(j, &sv));
  // Must be passed before v is read as the type in question. Its error names both the tag and the
  // type found.
  auto want = [&](bool ok) {
    return ok ? absl::OkStatus()
              : absl::InvalidArgumentError(absl::StrCat("value of kind ", rt::Quote(sv.t), " holds ", sv.v.type_name()));
  };
  const rt::json::Value& v = sv.v;
  if (sv.t == "b") {
    RT_RETURN_IF_ERROR(want(v.is_boolean()));
    return Value::Bool(v.get<bool>());
  }
  // Integers and times share one form, a JSON integer, and differ only in the tag.
  if (sv.t == "i" || sv.t == "t") {
    int64_t n = 0;
    RT_RETURN_IF_ERROR(want(v.is_number_integer()));
    RT_RETURN_IF_ERROR(rt::json::Decode(v, &n));
    return sv.t == "i" ? Value::Int(n) : Value::Time(absl::FromUnixMicros(n));
  }
  if (sv.t == "f") {
    // A filled "s" marks a float that is not finite. "nan" and "-inf" are matched by name, and
    // other text gives positive infinity.
    if (!sv.s.empty()) return Value::Float(sv.s == "nan" ? NAN : (sv.s == "-inf" ? -INFINITY : INFINITY));
    RT_RETURN_IF_ERROR(want(v.is_number()));
    return Value::Float(v.get<double>());
  }
  if (sv.t == "s" || sv.t == "y") {
    RT_RETURN_IF_ERROR(want(v.is_string()));
    if (sv.t == "s") return Value::String(v.str());
    std::string out;
    absl::Base64Unescape(v.str(), &out);
    return Value::Bytes(out);
  }
  if (sv.t == "l") {
    RT_RETURN_IF_ERROR(want(v.is_array()));
    std::vector<Value> l;
    for (const auto& e : v) {
      RT_ASSIGN_OR_RETURN(Value x, ReadValue(e));
      l.push_back(std::move(x));
    }
    return Value::List(std::move(l));
  }
  // Reached for "null" and for a tag not matched above.
  return Value::Null();
}

std::string EncodeProps(const Entity& e) {
  std::string out;
  rt::json::Writer w(&out, /*html_safe=*/false);
  w.BeginArray();
  for (const auto& p : e.properties) {
    w.BeginObject();
    w.Key("n");
    w.String(p.name);
    w.Key("v");
    WriteValue(w, p.value);
    // Written only when true, since StoredProperty defaults x to false when the member is absent.
    if (p.no_index) {
      w.Key("x");
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndArray();
  return out;
}

// A stored property, its value still in its stored form.
struct StoredProperty {
  std::string n;
  rt::json::Value v;
  bool x = false;
};
RT_JSON_RECORD(StoredProperty, Field("n", &R::n), Field("v", &R::v), Field("x", &R::x));

// Parses what EncodeProps wrote and appends to e->properties without clearing it. The caller sets
// e->key first, because the error text names it. After a failure the entity may already hold the
// properties that came before the bad one.
absl::Status DecodeProps(const std::string& text, Entity* e) {
  // Parse and value errors alike become DataLoss, so callers see damaged storage and not an
  // invalid argument of their own.
  auto corrupt = [&](const absl::Status& s) {
    return absl::DataLossError(absl::StrCat("ledgerwell: corrupt entity ", e->key.String(), ": ", s.message()));
  };
  std::vector<StoredProperty> props;
  if (absl::Status s = rt::json::Unmarshal(text, &props); !s.ok()) return corrupt(s);
  for (auto& p : props) {
    absl::StatusOr<Value> v = ReadValue(p.v);
    if (!v.ok()) return corrupt(v.status());
    e->properties.push_back(Property{std::move(p.n), std::move(*v), p.x});
  }
  return absl::OkStatus();
}

// The allow_incomplete flag covers just the key itself. Ancestors must be complete and have a
// kind, and they must share the key's namespace, so an incomplete child under a complete parent
// passes only with the flag set.
absl::Status Validate(const Key& k, bool allow_incomplete) {
  if (k.kind.empty()) return absl::InvalidArgumentError("ledgerwell: invalid key: empty kind");
  if (!allow_incomplete && k.Incomplete()) return absl::InvalidArgumentError("ledgerwell: invalid key: incomplete");
  for (const Key* p = k.parent.get(); p != nullptr; p = p->parent.get()) {
    if (p->kind.empty() || p->Incomplete()) return absl::InvalidArgumentError("ledgerwell: invalid key: bad parent");
    if (p->ns != k.ns) return absl::InvalidArgumentError("ledgerwell: invalid key: parent in another namespace");
  }
  return absl::OkStatus();
}

// SQLite keeps the code and message of the latest call on a connection, so call this before
// anything else touches c.
absl::Status ConnError(Conn& c, const std::string& what) {
  int code = sqlite3_errcode(c.db());
  std::string msg = absl::StrCat("ledgerwell: ", what, ": ", sqlite3_errmsg(c.db()));
  // Lock contention gets a status of its own, which lets callers tell a passing condition from a
  // real failure.
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return absl::UnavailableError(msg);
  return absl::InternalError(msg);
}

// Runs one statement to its end and discards the rows it yields. A statement that fails to prepare
// is never stepped, and its error is read from the connection like a failed step.
absl::Status ConnExec(Conn& c, const char* sql) {
  Stmt s(c, sql);
  int rc = s.status().ok() ? sqlite3_step(s.get()) : SQLITE_ERROR;
  while (rc == SQLITE_ROW) rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE) {
    int code = sqlite3_errcode(c.db());
    std::string m = sqlite3_errmsg(c.db());
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return absl::UnavailableError("ledgerwell: " + m);
    return absl::InternalError("ledgerwell: " + m);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<Conn>> OpenConn(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, platform::GatheringWalVfs());
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. The message is copied before the
    // close that frees it, and closing a null handle does nothing.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return absl::UnavailableError(absl::StrCat("ledgerwell: opening ", path, ": ", msg));
  }
  // A locked database is retried for this long before a call gives up with SQLITE_BUSY.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::make_unique<Conn>(db);
}

}  // namespace platform::docdb::local_internal
