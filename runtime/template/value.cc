/*
 * Implements a dynamically typed template value: building it, reading it back, testing its truth,
 * printing it as text or JSON, comparing it, and converting it to C++ arguments. The kind tag
 * decides which storage is live: scalars sit in the union, owned payloads sit behind a type-erased
 * shared pointer to const, and borrowed strings and objects are raw pointers in the union.
 * Constructors and factories set the tag and its storage together, and the accessors check the tag
 * before casting back. For the wrong kind, the string, list, map, object and function accessors
 * give an empty result or null, so the printers can build on them.
 */
#include <cmath>

#include "absl/strings/str_format.h"
#include "runtime/template/template.h"
#include "runtime/template/tree.h"

namespace rt::tmpl {

namespace {

// An object backed by a vector, so fields keep the order they were given in and lookup is a linear
// scan. If a name occurs twice, Field finds the first entry while FieldNames lists both.
class RecordObject : public Object {
 public:
  explicit RecordObject(std::vector<std::pair<std::string, Value>> f) : fields_(std::move(f)) {}
  bool Field(std::string_view name, Value* out) const override {
    for (const auto& [k, v] : fields_) {
      if (k == name) {
        *out = v;
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> FieldNames() const override {
    std::vector<std::string> names;
    for (const auto& f : fields_) names.push_back(f.first);
    return names;
  }

 private:
  std::vector<std::pair<std::string, Value>> fields_;
};

// Allocated once and never destroyed, so the reference Items() hands out for a non-list stays
// valid even while static destructors run at exit.
const List& EmptyList() {
  static const List* l = new List;
  return *l;
}
const std::map<std::string, Value>& EmptyMap() {
  static const auto* m = new std::map<std::string, Value>;
  return *m;
}

void AppendJSONString(std::string_view s, std::string* out) {
  out->push_back('"');
  internal::AppendJSStringEscaped(s, out);
  out->push_back('"');
}

}  // namespace

Value::Value(std::string s) : kind_(Kind::kString), p_(std::make_shared<const std::string>(std::move(s))) {}
// The four Safe constructors store their text just as the plain string constructor does. The kind
// alone carries the distinction, which is why Str() can read all five alike.
Value::Value(SafeHTML s) : kind_(Kind::kHTML), p_(std::make_shared<const std::string>(std::move(s.text))) {}
Value::Value(SafeURL s) : kind_(Kind::kURL), p_(std::make_shared<const std::string>(std::move(s.text))) {}
Value::Value(SafeJS s) : kind_(Kind::kJS), p_(std::make_shared<const std::string>(std::move(s.text))) {}
Value::Value(SafeCSS s) : kind_(Kind::kCSS), p_(std::make_shared<const std::string>(std::move(s.text))) {}
Value::Value(List l) : kind_(Kind::kList), p_(std::make_shared<const List>(std::move(l))) {}
Value::Value(const std::vector<std::string>& l) : kind_(Kind::kList) {
  List items;
  items.reserve(l.size());
  for (const auto& s : l) items.emplace_back(s);
  p_ = std::make_shared<const List>(std::move(items));
}
// A null pointer becomes a null value, so an owned object value has a pointer behind it. The test
// on o must run before o is moved from; members initialize in declaration order, so kind_ has to
// stay declared ahead of p_.
Value::Value(std::shared_ptr<const Object> o) : kind_(o ? Kind::kObject : Kind::kNull), p_(std::move(o)) {}

// Borrows the bytes without copying, so they must outlive every use of the value. The length is
// kept in 32 bits: a view of 4294967295 bytes is still borrowed, while one byte more falls back to
// an owned copy.
Value Value::Ref(std::string_view s) {
  if (s.size() > UINT32_MAX) return Value(std::string(s));
  Value v;
  v.kind_ = Kind::kString;
  v.borrowed_ = true;
  v.len_ = static_cast<uint32_t>(s.size());
  v.u_.ref = s.data();
  return v;
}

// Borrows the object, which the caller must keep alive. Null returns a default-constructed value,
// so a borrowed kObject does not hold a null pointer.
Value Value::Ref(const Object* o) {
  Value v;
  if (o == nullptr) return v;
  v.kind_ = Kind::kObject;
  v.borrowed_ = true;
  v.u_.ref = o;
  return v;
}

Value Value::Map(std::map<std::string, Value> m) {
  Value v;
  v.kind_ = Kind::kMap;
  v.p_ = std::make_shared<const std::map<std::string, Value>>(std::move(m));
  return v;
}

Value Value::Record(std::vector<std::pair<std::string, Value>> fields) {
  // Converting to a pointer to Object first matters: p_ erases the type, and Obj() casts the
  // stored address back to Object, not to RecordObject.
  return Value(std::shared_ptr<const Object>(std::make_shared<RecordObject>(std::move(fields))));
}

Value Value::Function(Func f) {
  Value v;
  v.kind_ = Kind::kFunc;
  v.p_ = std::make_shared<const Func>(std::move(f));
  return v;
}

std::string Value::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kHTML: return "SafeHTML";
    case Kind::kURL: return "SafeURL";
    case Kind::kJS: return "SafeJS";
    case Kind::kCSS: return "SafeCSS";
    case Kind::kTime: return "time";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kObject: return std::string(Obj()->TypeName());
    case Kind::kFunc: return "func";
  }
  return "?";
}

// The view points into the borrowed bytes or the shared string, so it must not outlive them. Kinds
// without text give an empty view.
std::string_view Value::Str() const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kHTML:
    case Kind::kURL:
    case Kind::kJS:
    case Kind::kCSS:
      if (borrowed_) return std::string_view(static_cast<const char*>(u_.ref), len_);
      return *static_cast<const std::string*>(p_.get());
    default:
      return {};
  }
}

const List& Value::Items() const {
  return kind_ == Kind::kList ? *static_cast<const List*>(p_.get()) : EmptyList();
}

const std::map<std::string, Value>& Value::Entries() const {
  return kind_ == Kind::kMap ? *static_cast<const std::map<std::string, Value>*>(p_.get()) : EmptyMap();
}

// Returns null just for other kinds. KindName, AppendText and AppendJSON dereference the result
// unchecked because they call it under kObject, where the factories ensure a non-null pointer.
const Object* Value::Obj() const {
  if (kind_ != Kind::kObject) return nullptr;
  return borrowed_ ? static_cast<const Object*>(u_.ref) : static_cast<const Object*>(p_.get());
}

const Func& Value::Fn() const {
  static const Func* none = new Func;
  return kind_ == Kind::kFunc ? *static_cast<const Func*>(p_.get()) : *none;
}

// Text is judged by length alone, so "0" and "false" are true. NaN is true as well, since it
// compares unequal to 0, and objects and functions are true whatever they hold.
bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNull: return false;
    case Kind::kBool: return u_.b;
    case Kind::kInt: return u_.i != 0;
    case Kind::kFloat: return u_.f != 0;
    case Kind::kTime: return Time() != absl::UnixEpoch() && u_.i != 0;
    case Kind::kList: return !Items().empty();
    case Kind::kMap: return !Entries().empty();
    case Kind::kObject:
    case Kind::kFunc: return true;
    default: return !Str().empty();
  }
}

// Appends a readable form with no quoting or escaping, so callers must escape for their output
// context. A null adds nothing but still takes its separator: a list of null and 1 gives "[ 1]".
// Maps print in key order, as in "map[a:1 b:2]".
void Value::AppendText(std::string* out) const {
  switch (kind_) {
    case Kind::kNull: return;
    case Kind::kBool: out->append(u_.b ? "true" : "false"); return;
    case Kind::kInt: absl::StrAppend(out, u_.i); return;
    // StrAppend keeps six significant digits, so 1234567.0 prints as 1.23457e+06.
    case Kind::kFloat: absl::StrAppend(out, u_.f); return;
    case Kind::kTime: out->append(absl::FormatTime("%Y-%m-%d %H:%M:%S %z %Z", Time(), absl::UTCTimeZone())); return;
    case Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const auto& v : Items()) {
        if (!first) out->push_back(' ');
        first = false;
        v.AppendText(out);
      }
      out->push_back(']');
      return;
    }
    case Kind::kMap: {
      out->append("map[");
      bool first = true;
      for (const auto& [k, v] : Entries()) {
        if (!first) out->push_back(' ');
        first = false;
        absl::StrAppend(out, k, ":");
        v.AppendText(out);
      }
      out->push_back(']');
      return;
    }
    case Kind::kObject: absl::StrAppend(out, "{", std::string(Obj()->TypeName()), "}"); return;
    case Kind::kFunc: out->append("func"); return;
    default: out->append(Str());
  }
}

std::string Value::Text() const {
  std::string s;
  AppendText(&s);
  return s;
}

// Unlike AppendText, this expands an object field by field, recursing into the values.
void Value::AppendJSON(std::string* out) const {
  switch (kind_) {
    case Kind::kNull:
    case Kind::kFunc: out->append("null"); return;
    case Kind::kBool: out->append(u_.b ? "true" : "false"); return;
    case Kind::kInt: absl::StrAppend(out, u_.i); return;
    case Kind::kFloat:
      // JSON has no literal for NaN or the infinities, so they are written as null.
      if (!std::isfinite(u_.f)) {
        out->append("null");
      } else {
        absl::StrAppend(out, u_.f);
      }
      return;
    // Written verbatim, without quotes or escapes, so the whole output is valid JSON only if this
    // text is.
    case Kind::kJS: out->append(Str()); return;
    case Kind::kTime:
      AppendJSONString(absl::FormatTime(absl::RFC3339_full, Time(), absl::UTCTimeZone()), out);
      return;
    case Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const auto& v : Items()) {
        if (!first) out->push_back(',');
        first = false;
        v.AppendJSON(out);
      }
      out->push_back(']');
      return;
    }
    case Kind::kMap: {
      out->push_back('{');
      bool first = true;
      for (const auto& [k, v] : Entries()) {
        if (!first) out->push_back(',');
        first = false;
        AppendJSONString(k, out);
        out->push_back(':');
        v.AppendJSON(out);
      }
      out->push_back('}');
      return;
    }
    case Kind::kObject: {
      out->push_back('{');
      bool first = true;
      const Object* o = Obj();
      for (const auto& k : o->FieldNames()) {
        Value v;
        // Skipping a name that Field rejects before writing the comma keeps the separators right,
        // even when the first field is the one dropped.
        if (!o->Field(k, &v)) continue;
        if (!first) out->push_back(',');
        first = false;
        AppendJSONString(k, out);
        out->push_back(':');
        v.AppendJSON(out);
      }
      out->push_back('}');
      return;
    }
    default: AppendJSONString(Str(), out);
  }
}

// Numbers compare across int and float, and text compares across the string and Safe kinds, so
// SafeHTML "a" equals the string "a". Otherwise the kinds must match. Lists, maps, objects and
// functions are never equal, not even to themselves.
bool Value::Equals(const Value& o) const {
  auto num = [](Kind k) { return k == Kind::kInt || k == Kind::kFloat; };
  // Relies on the enum keeping the text kinds contiguous from kString to kCSS, with no other kind
  // between them. IsText below depends on the same order.
  auto text = [](Kind k) { return k >= Kind::kString && k <= Kind::kCSS; };
  if (num(kind_) && num(o.kind_)) {
    // Two ints are compared as integers because a double cannot tell 9007199254740993 from
    // 9007199254740992.
    if (kind_ == Kind::kInt && o.kind_ == Kind::kInt) return u_.i == o.u_.i;
    return Float() == o.Float();
  }
  if (text(kind_) && text(o.kind_)) return Str() == o.Str();
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return u_.b == o.u_.b;
    case Kind::kTime: return u_.i == o.u_.i;
    default: return false;
  }
}

// ---- MakeFunc's conversions ----

namespace internal {

// Builds messages such as "argument 1: expected int; got string". The index is printed exactly as
// passed, so the caller decides where counting starts.
absl::Status ArgTypeError(size_t i, std::string_view want, const Value& v) {
  return absl::InvalidArgumentError(absl::StrCat("argument ", i, ": expected ", std::string(want), "; got ", v.KindName()));
}

absl::Status ArgCountError(size_t want, size_t got) {
  return absl::InvalidArgumentError(absl::StrCat("wrong number of arguments: want ", want, ", got ", got));
}

static bool IsText(const Value& v) {
  return v.kind() >= Value::Kind::kString && v.kind() <= Value::Kind::kCSS;
}

// Accepts the Safe kinds too; the copy is a plain string and no longer records which kind it came
// from.
absl::StatusOr<std::string> Arg<std::string>::From(const Value& v, size_t i) {
  if (!IsText(v)) return ArgTypeError(i, "string", v);
  return std::string(v.Str());
}
// Returns a view without copying, so the text behind v must stay alive while the called function
// uses it.
absl::StatusOr<std::string_view> Arg<std::string_view>::From(const Value& v, size_t i) {
  if (!IsText(v)) return ArgTypeError(i, "string", v);
  return v.Str();
}
// There is no conversion from float: even 2.0 is rejected.
absl::StatusOr<int64_t> Arg<int64_t>::From(const Value& v, size_t i) {
  if (v.kind() != Value::Kind::kInt) return ArgTypeError(i, "int", v);
  return v.Int();
}
absl::StatusOr<int> Arg<int>::From(const Value& v, size_t i) {
  if (v.kind() != Value::Kind::kInt) return ArgTypeError(i, "int", v);
  return static_cast<int>(v.Int());
}
// Ints are accepted here as well, so a template can pass 2 where a function takes a double.
absl::StatusOr<double> Arg<double>::From(const Value& v, size_t i) {
  if (v.kind() != Value::Kind::kInt && v.kind() != Value::Kind::kFloat) return ArgTypeError(i, "float", v);
  return v.Float();
}
absl::StatusOr<bool> Arg<bool>::From(const Value& v, size_t i) {
  if (v.kind() != Value::Kind::kBool) return ArgTypeError(i, "bool", v);
  return v.Bool();
}
absl::StatusOr<absl::Time> Arg<absl::Time>::From(const Value& v, size_t i) {
  if (v.kind() != Value::Kind::kTime) return ArgTypeError(i, "time", v);
  return v.Time();
}
// All or nothing: a list of "a" and 1 fails at the second element and the partial vector is
// dropped. The error describes the whole argument, not the element. An empty list gives an empty
// vector.
absl::StatusOr<std::vector<std::string>> Arg<std::vector<std::string>>::From(const Value& v, size_t i) {
  if (v.kind() != Value::Kind::kList) return ArgTypeError(i, "list of strings", v);
  std::vector<std::string> out;
  out.reserve(v.Items().size());
  for (const auto& e : v.Items()) {
    if (!IsText(e)) return ArgTypeError(i, "list of strings", v);
    out.emplace_back(e.Str());
  }
  return out;
}

}  // namespace internal

}  // namespace rt::tmpl
