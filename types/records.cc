/*
 * Turns build and span records into document entities and warehouse rows, and entities back into
 * records. One field table per record type, holding names, kinds and pointers to members, drives
 * the generic Encode, Decode, SchemaOf and ValuesOf, so the stored forms agree on names and order.
 * The public functions at the end only pair a record type with its table. A member added to a
 * struct reaches none of the stored forms until it is added to the table as well.
 */
#include "types/records.h"

#include <functional>

#include "absl/strings/str_cat.h"
#include "runtime/status.h"

namespace types {
namespace {

namespace docdb = platform::docdb;
namespace wh = platform::warehouse;

// One field of a record: its name, kind and how to read and write it. The
// tables below drive all three stored forms, in field order.
template <typename R>
struct Field {
  enum Kind { kString, kBool, kTime, kFloat } kind;
  const char* name;
  // Only the pointer that matches kind is set; the other three stay null. Reading a record through
  // a null member pointer is undefined behavior, so code that switches on kind must use the
  // pointer of that kind.
  std::string R::*s = nullptr;
  bool R::*b = nullptr;
  absl::Time R::*t = nullptr;
  double R::*f = nullptr;
  bool no_index = false;
};

// This helper and the three after it set kind and the matching pointer together, so a table entry
// cannot pair them wrongly. Only strings can be left out of the index here.
template <typename R>
Field<R> S(const char* n, std::string R::*p, bool no_index = false) {
  Field<R> f{Field<R>::kString, n};
  f.s = p;
  f.no_index = no_index;
  return f;
}
template <typename R>
Field<R> B(const char* n, bool R::*p) {
  Field<R> f{Field<R>::kBool, n};
  f.b = p;
  return f;
}
template <typename R>
Field<R> T(const char* n, absl::Time R::*p) {
  Field<R> f{Field<R>::kTime, n};
  f.t = p;
  return f;
}
template <typename R>
Field<R> F(const char* n, double R::*p) {
  Field<R> f{Field<R>::kFloat, n};
  f.f = p;
  return f;
}

const std::vector<Field<BuildRecord>>& BuildFields() {
  using R = BuildRecord;
  // Built on the first call, which the language makes thread-safe, and never freed, so it can
  // still be used while other statics are destroyed. The order of entries is the order of
  // properties and columns.
  static const auto* f = new std::vector<Field<R>>{
      S<R>("ID", &R::ID),           S<R>("ProcessID", &R::ProcessID), T<R>("StartTime", &R::StartTime),
      B<R>("IsTry", &R::IsTry),     B<R>("IsSlowBot", &R::IsSlowBot), S<R>("ZuRev", &R::ZuRev),
      S<R>("Rev", &R::Rev),         S<R>("Repo", &R::Repo),           S<R>("Builder", &R::Builder),
      S<R>("ContainerHost", &R::ContainerHost), S<R>("OS", &R::OS),   S<R>("Arch", &R::Arch),
      T<R>("EndTime", &R::EndTime), F<R>("Seconds", &R::Seconds),     S<R>("Result", &R::Result),
      S<R>("FailureURL", &R::FailureURL, true), S<R>("LogURL", &R::LogURL, true)};
  return *f;
}

const std::vector<Field<SpanRecord>>& SpanFields() {
  using R = SpanRecord;
  static const auto* f = new std::vector<Field<R>>{
      S<R>("BuildID", &R::BuildID), B<R>("IsTry", &R::IsTry),     S<R>("ZuRev", &R::ZuRev),
      S<R>("Rev", &R::Rev),         S<R>("Repo", &R::Repo),       S<R>("Builder", &R::Builder),
      S<R>("OS", &R::OS),           S<R>("Arch", &R::Arch),       S<R>("Event", &R::Event),
      S<R>("Error", &R::Error),     S<R>("Detail", &R::Detail),   T<R>("StartTime", &R::StartTime),
      T<R>("EndTime", &R::EndTime), F<R>("Seconds", &R::Seconds)};
  return *f;
}

template <typename R>
docdb::Entity Encode(const R& r, const std::vector<Field<R>>& fields) {
  docdb::Entity e;
  e.key = r.Key();
  for (const auto& f : fields) {
    switch (f.kind) {
      case Field<R>::kString: e.Set(f.name, docdb::Value::String(r.*(f.s)), f.no_index); break;
      case Field<R>::kBool: e.Set(f.name, docdb::Value::Bool(r.*(f.b)), f.no_index); break;
      case Field<R>::kTime: e.Set(f.name, docdb::Value::Time(r.*(f.t)), f.no_index); break;
      case Field<R>::kFloat: e.Set(f.name, docdb::Value::Float(r.*(f.f)), f.no_index); break;
    }
  }
  return e;
}

// A property that is absent or null leaves the member as it was in *r, so pass a fresh record to
// get the defaults. The first mismatch ends the loop, and by then the fields before it in the
// table have already been written to *r.
template <typename R>
absl::Status Decode(const docdb::Entity& e, const std::vector<Field<R>>& fields, R* r) {
  for (const auto& f : fields) {
    const docdb::Value* v = e.Get(f.name);
    if (v == nullptr || v->kind == docdb::Value::Kind::kNull) continue;
    auto mismatch = [&](const char* want) {
      return docdb::FieldMismatchError(e.key.kind, f.name, absl::StrCat("type mismatch: want ", want));
    };
    switch (f.kind) {
      case Field<R>::kString:
        if (v->kind != docdb::Value::Kind::kString) return mismatch("string");
        r->*(f.s) = v->s;
        break;
      case Field<R>::kBool:
        if (v->kind != docdb::Value::Kind::kBool) return mismatch("bool");
        r->*(f.b) = v->b;
        break;
      case Field<R>::kTime:
        if (v->kind != docdb::Value::Kind::kTime) return mismatch("time");
        r->*(f.t) = v->t;
        break;
      case Field<R>::kFloat:
        // A float field also takes a stored integer, so 3 reads as 3.0. Integers beyond 2^53 may
        // be rounded by the conversion.
        if (v->kind == docdb::Value::Kind::kInt) {
          r->*(f.f) = static_cast<double>(v->i);
        } else if (v->kind == docdb::Value::Kind::kFloat) {
          r->*(f.f) = v->f;
        } else {
          return mismatch("float64");
        }
        break;
    }
  }
  return absl::OkStatus();
}

template <typename R>
wh::Schema SchemaOf(const std::vector<Field<R>>& fields) {
  wh::Schema s;
  for (const auto& f : fields) {
    // String is the fallback: a kind added without a line of its own below would become a string
    // column without any error.
    wh::FieldType t = wh::FieldType::kString;
    if (f.kind == Field<R>::kBool) t = wh::FieldType::kBoolean;
    if (f.kind == Field<R>::kTime) t = wh::FieldType::kTimestamp;
    if (f.kind == Field<R>::kFloat) t = wh::FieldType::kFloat;
    s.push_back({f.name, t});
  }
  return s;
}

template <typename R>
std::vector<std::pair<std::string, wh::Value>> ValuesOf(const R& r, const std::vector<Field<R>>& fields) {
  std::vector<std::pair<std::string, wh::Value>> out;
  for (const auto& f : fields) {
    switch (f.kind) {
      case Field<R>::kString: out.emplace_back(f.name, wh::Value::String(r.*(f.s))); break;
      case Field<R>::kBool: out.emplace_back(f.name, wh::Value::Bool(r.*(f.b))); break;
      case Field<R>::kTime: out.emplace_back(f.name, wh::Value::Time(r.*(f.t))); break;
      case Field<R>::kFloat: out.emplace_back(f.name, wh::Value::Float(r.*(f.f))); break;
    }
  }
  return out;
}

}  // namespace

docdb::Key BuildRecord::Key() const { return docdb::Key::Named("Build", ID); }

// Changing BuildID, StartTime or Event after a span was stored gives another key, so the next
// write would no longer replace the earlier one.
docdb::Key SpanRecord::Key() const {
  return docdb::Key::Named("Span", absl::StrCat(BuildID, "-", absl::ToUnixNanos(StartTime), "-", Event));
}

docdb::Entity ToEntity(const BuildRecord& r) { return Encode(r, BuildFields()); }
docdb::Entity ToEntity(const SpanRecord& r) { return Encode(r, SpanFields()); }
absl::Status FromEntity(const docdb::Entity& e, BuildRecord* r) { return Decode(e, BuildFields(), r); }
absl::Status FromEntity(const docdb::Entity& e, SpanRecord* r) { return Decode(e, SpanFields(), r); }
wh::Schema BuildRecordSchema() { return SchemaOf(BuildFields()); }
wh::Schema SpanRecordSchema() { return SchemaOf(SpanFields()); }
std::vector<std::pair<std::string, wh::Value>> WarehouseValues(const BuildRecord& r) { return ValuesOf(r, BuildFields()); }
std::vector<std::pair<std::string, wh::Value>> WarehouseValues(const SpanRecord& r) { return ValuesOf(r, SpanFields()); }

}  // namespace types
