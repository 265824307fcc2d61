// The JSON codec of the system's wire formats and stored files: one value
// type, one text form, and records that declare their members once.
//
// Records. A record lists its members in a table beside its definition, in
// the record's own namespace (or in the .cc that encodes it):
//
//   struct Person { std::string Name; int64_t Age = 0; std::vector<std::string> Tags; };
//   RT_JSON_RECORD(Person, Field("name", &R::Name), Field("age", &R::Age, kOmitEmpty),
//                  Field("tags", &R::Tags, kNullEmpty));
//
//   std::string text = rt::json::Marshal(person);       // {"name":"x","tags":null}
//   absl::Status s = rt::json::Unmarshal(text, &person);
//
// Encoding: members in the order declared, compact output (or indented with
// MarshalIndent), HTML-safe unless asked otherwise ("<", ">", "&" written as
// \u003c, \u003e, \u0026); U+2028 and U+2029 always escaped; invalid UTF-8
// replaced by U+FFFD, so encoding never fails. kOmitEmpty leaves a member out
// when it is empty ("", 0, false, an empty list or map, a null pointer or
// value; records and times are never empty). kNullEmpty writes an empty list
// or map as null (also inside the member's lists and maps). Map keys come in
// ascending byte order.
//
// Decoding: each member of the text is matched to the field of the same name,
// else to the first field whose name equals it without regard to ASCII case;
// members read later win. Unknown members are ignored. null leaves a field as
// it was. A member of the wrong type leaves its field, the rest is still
// read, and the call then fails naming the first such field
// ("json: cannot unmarshal string into field Person.age of type int64").
// Lists are replaced; map entries are added to those already there; a null
// pointer is given a fresh pointee.
//
// Member types: std::string, bool, the integer and floating types,
// absl::Time (RFC 3339, see FormatTime), Value, records, std::vector,
// std::map<std::string, T>, std::optional, std::shared_ptr, std::unique_ptr,
// and types with their own form (see "Types with their own form" below).
//
// This header carries no JSON library; the codec's own work is in json.cc.
#ifndef ZU_RUNTIME_JSON_JSON_H_
#define ZU_RUNTIME_JSON_JSON_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace rt::json {

// A number kept as the decimal text it was read with (see ParseOptions).
struct NumberText {
  std::string text;
  bool operator==(const NumberText& o) const { return text == o.text; }
};

// A JSON value: null, a boolean, a number (kept as a signed or unsigned
// 64-bit integer when it is one, else as a double, or as its text when
// parsed with number_text), a string, an array, or an object whose members
// keep their order. Copyable; not thread-safe.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject, kNumberText };
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else if (static_cast<uint64_t>(n) <= static_cast<uint64_t>(INT64_MAX)) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // A number written as text (which must be a JSON number); encoded as it
  // stands.
  Value(NumberText n) : v_(std::move(n)) {}

  static Value array(std::initializer_list<Value> elems = {}) { return Value(Array(elems)); }
  static Value object() { return Value(Object()); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_boolean() const { return kind() == Kind::kBool; }
  bool is_number() const {
    return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kDouble || kind() == Kind::kNumberText;
  }
  // A number text counts as an integer when it has no fraction or exponent.
  bool is_number_integer() const;
  bool is_number_float() const { return is_number() && !is_number_integer(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  // "null", "boolean", "number", "string", "array" or "object".
  const char* type_name() const;

  // The value as T (bool, an arithmetic type or std::string); the zero
  // value of T when the value is of another kind or out of T's range. A
  // number text reads as the number it writes (as an integer when it is
  // one, else as a double).
  template <typename T>
  T get() const;
  // The text of a number read with number_text; empty for other values.
  const std::string& number_text() const;
  // The string, array or object itself; an empty one when the value is of
  // another kind.
  const std::string& str() const;
  const Array& elems() const;
  const Object& items() const;
  // Mutable forms; a null value first becomes an empty one of that kind.
  Array& elems();
  Object& items();

  // Object members: the member named exactly name (nullptr if none); the
  // member named name, added at the end when absent (a null value first
  // becomes an object).
  const Value* find(std::string_view name) const;
  Value& operator[](std::string_view name);
  Value& operator[](const char* name) { return (*this)[std::string_view(name)]; }
  // Array elements; a null value first becomes an array.
  void push_back(Value v) { elems().push_back(std::move(v)); }
  const Value& operator[](size_t i) const { return elems()[i]; }
  // Elements of an array or members of an object; 0 for other kinds.
  size_t size() const;
  bool empty() const { return size() == 0; }
  // Array elements (nothing for other kinds).
  Array::const_iterator begin() const { return elems().begin(); }
  Array::const_iterator end() const { return elems().end(); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object, NumberText> v_;
};

// ---- Text ----

// Compact encoding, HTML-safe unless html_safe is false.
std::string Marshal(const Value& v, bool html_safe = true);
// Compact and HTML-safe, with the members of every object (nested ones
// too) in ascending byte order of their names; members of one name keep
// their order. Equal values encode to equal texts whatever their members'
// order.
std::string MarshalSorted(const Value& v);
// Indented encoding: each element on its own line, starting with prefix
// and indent once per level, ": " after member names; no trailing newline.
std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent, bool html_safe = true);
// Appends d as the encodings write a number that is not an integer (the
// shortest text that reads back as d; null when it is not finite), for
// documents put together from parts.
void AppendDouble(std::string* out, double d);
// One JSON text; anything but white space after the value is an error, and
// so is nesting deeper than 128 arrays and objects.
absl::StatusOr<Value> Parse(std::string_view text);
// One JSON value from in; what follows the value is left unread (a number
// at the end takes the character after it).
absl::StatusOr<Value> Parse(std::istream& in);

struct ParseOptions {
  // Numbers are kept as the text they were written with (kNumberText),
  // so that no digit is lost and encoding writes them as they came.
  bool number_text = false;
  // Only the first value of the text is read; what follows it is ignored.
  bool first_value = false;
};
absl::StatusOr<Value> Parse(std::string_view text, const ParseOptions& o);

// ---- Binary ----

// The value in CBOR (RFC 8949), the self-describing binary form of stored
// records: maps keep their members' order, integers their sign and width,
// doubles their bits. Never fails.
std::string MarshalCBOR(const Value& v);
// One CBOR data item; bytes after it, a truncated or malformed item, byte
// strings, and nesting deeper than 128 levels are errors ("cbor: ...").
absl::StatusOr<Value> ParseCBOR(std::string_view bytes);

// ---- Generic values ----

// The member of obj named name: the exact match, else the first member
// equal to it without regard to ASCII case; nullptr when absent or obj is
// not an object.
const Value* Member(const Value& obj, std::string_view name);

// Sets *out from obj's member name by the decoding rules above; unchanged
// when absent or null.
template <typename T>
absl::Status Get(const Value& obj, std::string_view name, T* out);

// Puts v under name unless v is empty (as for kOmitEmpty).
template <typename T>
void PutOmitEmpty(Value& obj, std::string_view name, const T& v);

// v as a generic value, encoded by the rules above; flags (kNullEmpty)
// apply to v itself as to a member.
template <typename T>
Value ToValue(const T& v, unsigned flags = 0);

// ---- Records ----

inline constexpr unsigned kOmitEmpty = 1;
inline constexpr unsigned kNullEmpty = 2;

template <typename C, typename M>
struct FieldDef {
  const char* name;
  M C::*member;
  unsigned flags;
};
// The members of record B (a base of the record) at the record's level.
template <typename B>
struct EmbedDef {};

template <typename... F>
struct RecordDef {
  const char* name;       // in field paths of errors: "Person.age"
  const char* type_name;  // in "of type ..." of errors
  std::tuple<F...> fields;
};

namespace dsl {
using ::rt::json::kNullEmpty;
using ::rt::json::kOmitEmpty;
template <typename C, typename M>
constexpr FieldDef<C, M> Field(const char* name, M C::*member, unsigned flags = 0) {
  return {name, member, flags};
}
template <typename B>
constexpr EmbedDef<B> Embed() {
  return {};
}
template <typename... F>
constexpr RecordDef<F...> MakeRecord(const char* name, const char* type_name, F... fields) {
  return {name, type_name, std::tuple<F...>(fields...)};
}
}  // namespace dsl

// Declares the member table of record Rec; R names Rec inside the table.
// Use at namespace scope in Rec's namespace.
#define RT_JSON_RECORD(Rec, ...) RT_JSON_RECORD_NAMED(Rec, #Rec, __VA_ARGS__)
// As RT_JSON_RECORD, with the record's type as errors name it ("pkg.Rec").
#define RT_JSON_RECORD_NAMED(Rec, type_name, ...)          \
  [[maybe_unused]] constexpr auto RtJsonRecord(const Rec*) { \
    using R [[maybe_unused]] = Rec;                          \
    using namespace ::rt::json::dsl;                         \
    return MakeRecord(#Rec, type_name __VA_OPT__(, ) __VA_ARGS__); \
  }

// Encodes records and values to text, compact or indented, or builds a
// generic Value. Used by the codec and by types with their own form.
class Writer {
 public:
  // Text into *out.
  Writer(std::string* out, bool html_safe, std::string_view prefix = {}, std::string_view indent = {});
  // Members of the objects that Write is given come sorted by name.
  void SortMembers() { sort_ = true; }
  // A generic value into *root.
  explicit Writer(Value* root);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Null();
  void Bool(bool b);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Double(double d);
  // A number as the text given (a JSON number).
  void Number(std::string_view text);
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view name);  // then exactly one value
  void EndObject();
  void BeginArray();
  void EndArray();
  void Write(const Value& v);

 private:
  void BeforeValue();
  void Newline();
  void Put(Value v);
  void Open(Value empty, char bracket);
  template <typename N>
  void Integer(N n);
  void Close(char bracket);

  std::string* out_ = nullptr;
  bool html_safe_ = true;
  bool pretty_ = false;
  bool sort_ = false;
  std::string prefix_, indent_;
  int depth_ = 0;
  bool first_ = true;
  bool after_key_ = false;
  // Building a Value: the open containers and the key of the next member.
  Value* root_ = nullptr;
  std::vector<Value*> open_;
  std::string key_;
};

// Types with their own form provide, found by argument-dependent lookup:
//   void RtJsonWrite(rt::json::Writer& w, const T& v);
//   absl::Status RtJsonRead(const rt::json::Value& v, T* out);  // also for null; an error ends the decoding
// and optionally
//   bool RtJsonIsEmpty(const T& v);          // for kOmitEmpty (else never empty)
//   std::string RtJsonTypeName(const T*);    // in errors of lists and maps of T

// RFC 3339 times as the wire formats write them ("2006-01-02T15:04:05Z",
// fractional seconds only when nonzero, trailing zeros trimmed).
std::string FormatTime(absl::Time t);
absl::StatusOr<absl::Time> ParseTime(std::string_view s);

}  // namespace rt::json

#include "runtime/json/json_impl.h"  // template definitions

namespace rt::json {

// Encodes v (a record, a list, a map, a Value, ...) compactly.
template <typename T>
std::string Marshal(const T& v, bool html_safe = true) {
  std::string out;
  Writer w(&out, html_safe);
  internal::Write(w, v, 0);
  return out;
}

// Encodes v indented (see MarshalIndent of a Value).
template <typename T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent, bool html_safe = true) {
  std::string out;
  Writer w(&out, html_safe, prefix, indent);
  internal::Write(w, v, 0);
  return out;
}

// Reads the generic value v into *out by the decoding rules above.
template <typename T>
absl::Status Decode(const Value& v, T* out) {
  internal::ReadState st;
  internal::Read(v, out, st, internal::Path{});
  if (!st.fatal.ok()) return st.fatal;
  return st.type_err;
}

// Parses text and reads it into *out.
template <typename T>
absl::Status Unmarshal(std::string_view text, T* out) {
  absl::StatusOr<Value> v = Parse(text);
  if (!v.ok()) return v.status();
  return Decode(*v, out);
}

template <typename T>
Value ToValue(const T& v, unsigned flags) {
  Value root;
  Writer w(&root);
  internal::Write(w, v, flags);
  return root;
}

template <typename T>
absl::Status Get(const Value& obj, std::string_view name, T* out) {
  const Value* m = Member(obj, name);
  if (m == nullptr || m->is_null()) return absl::OkStatus();
  internal::ReadState st;
  internal::Read(*m, out, st, internal::Path{{}, name});
  if (!st.fatal.ok()) return st.fatal;
  return st.type_err;
}

template <typename T>
void PutOmitEmpty(Value& obj, std::string_view name, const T& v) {
  if (internal::IsEmpty(v)) return;
  if (!obj.is_object() && !obj.is_null()) return;  // members belong to objects only
  obj[name] = ToValue(v);
}

}  // namespace rt::json

#endif  // ZU_RUNTIME_JSON_JSON_H_
