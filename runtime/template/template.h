// The template engine of every page: markup lives in template texts (files
// installed with a program, or texts built into it), code hands a data
// record and a function table, and each value is escaped by the place it
// lands in the HTML around it.
//
// The language:
//   {{.}} {{.Field.Sub}} {{$}} {{$x}} {{$x.Field}}     the data, fields, variables
//   {{.Method arg1 arg2}} {{func arg1 arg2}}            calls (record members that are functions,
//                                                       the function table, the built-ins)
//   {{pipeline | func arg}}                             the result passed as the last argument
//   {{$x := pipeline}} {{$x = pipeline}}                variables, scoped to the enclosing block
//   {{if p}}..{{else if p}}..{{else}}..{{end}}          also {{with p}}..{{else with p}}..{{else}}..{{end}}
//                                                       (either "else if" or "else with" after either)
//   {{range p}}..{{else}}..{{end}}                      lists, maps (by key), integers (0..n-1);
//   {{range $i, $e := p}}                               {{break}} and {{continue}} inside
//   {{define "name"}}..{{end}} {{template "name" p}}    named templates of one set;
//   {{block "name" p}}..{{end}}                         defined and invoked at once
//   {{/* comment */}}  {{- trims the white space before, -}} after
//   literals: "text" `raw` 12 -3 1.5 true false nil
// Built-in functions: and, or (both stop at the deciding argument), not,
// len, index, eq (true when the first equals any other), ne, lt, le, gt, ge,
// print, printf (%s %d %v %q %%), urlquery.
//
// Contextual escaping (Mode::kHTML) is decided when the set is parsed: the
// HTML around each action (element text, a quoted or unquoted attribute
// value, a URL attribute before or after its "?", a "script" element or an
// event handler attribute, a JS string, a "style" element or attribute, an
// HTML comment, "title"/"textarea" text) chooses how its value is written:
//   text, attributes   & < > " ' as character references (more when unquoted)
//   URLs               a scheme other than http, https or mailto at the start
//                      becomes "#ZUTMPL"; invalid URL bytes are %-escaped, and
//                      every reserved byte too once past "?" or "#"
//   script             the value as JSON (a JS string's content inside quotes);
//                      "<", ">", "&" escaped so a value never ends the element
//   style              refused: written as "ZUTMPL" unless the value is SafeCSS
//   HTML comments      dropped from the page, with any action in them
// Only values of the typed safe kinds that code prepares on purpose go in
// unchanged, each in its own context: SafeHTML in element text, SafeURL past
// the scheme filter, SafeJS in a script, SafeCSS in a style. An action inside
// a tag name or an attribute name, a branch of an if/with/range that ends in
// another context than the others, or a range body that does not end where
// it began, is a parse error. Mode::kText writes every value as it is.
//
// Errors name the template, line and column: parse errors
// "template: NAME:LINE:COL: message", execution errors
// "template: NAME:LINE:COL: executing \"NAME\" at <.Field>: message".
//
// A parsed Template is immutable: Execute may run from many tasks at once.
#ifndef ZU_RUNTIME_TEMPLATE_TEMPLATE_H_
#define ZU_RUNTIME_TEMPLATE_TEMPLATE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "runtime/io.h"

namespace rt::tmpl {

// Typed safe values: text that code prepared for one context on purpose.
struct SafeHTML {
  std::string text;  // a markup fragment, written unescaped as element text
};
struct SafeURL {
  std::string text;  // a URL whose scheme the code chose (no scheme filter)
};
struct SafeJS {
  std::string text;  // a JS expression (such as JSON data) for a script
};
struct SafeCSS {
  std::string text;  // CSS for a style element or attribute
};

class Value;
class Object;
using List = std::vector<Value>;
// A function of the table, or a record member that is one: called with the
// evaluated arguments. Its error fails the execution.
using Func = std::function<absl::StatusOr<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// A value of the data: null (an absent optional), a boolean, an integer, a
// number, a text (owned, or borrowed from data that outlives the execution),
// one of the safe kinds, a time, a list, a map (text keys, ranged in key
// order; a missing key reads as null), a record (fields by name; a missing
// field is an error) or an object of the caller's, and a function. Copies
// share what they hold.
class Value {
 public:
  enum class Kind : uint8_t {
    kNull, kBool, kInt, kFloat, kString, kHTML, kURL, kJS, kCSS, kTime, kList, kMap, kObject, kFunc,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool) { u_.b = b; }
  Value(int i) : kind_(Kind::kInt) { u_.i = i; }
  Value(long i) : kind_(Kind::kInt) { u_.i = i; }
  Value(long long i) : kind_(Kind::kInt) { u_.i = i; }
  Value(unsigned i) : kind_(Kind::kInt) { u_.i = i; }
  Value(unsigned long i) : kind_(Kind::kInt) { u_.i = static_cast<int64_t>(i); }
  Value(double f) : kind_(Kind::kFloat) { u_.f = f; }
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(SafeHTML s);
  Value(SafeURL s);
  Value(SafeJS s);
  Value(SafeCSS s);
  Value(absl::Time t) : kind_(Kind::kTime) { u_.i = absl::ToUnixNanos(t); }
  Value(List l);
  Value(const std::vector<std::string>& l);
  Value(std::shared_ptr<const Object> o);

  // A text borrowed from s, which must outlive every execution that sees it.
  static Value Ref(std::string_view s);
  // An object borrowed from o (same rule); no allocation.
  static Value Ref(const Object* o);
  // A map (text keys; a missing key reads as null).
  static Value Map(std::map<std::string, Value> m);
  // A record: the named fields; a missing one is an execution error.
  static Value Record(std::vector<std::pair<std::string, Value>> fields);
  static Value Function(Func f);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // The kind's name in errors: "null", "bool", "int", "float", "string",
  // "SafeHTML", ..., "time", "list", "map", the object's TypeName, "func".
  std::string KindName() const;

  bool Bool() const { return u_.b; }
  int64_t Int() const { return u_.i; }
  double Float() const { return kind_ == Kind::kInt ? static_cast<double>(u_.i) : u_.f; }
  absl::Time Time() const { return absl::FromUnixNanos(u_.i); }
  // The text of a string or of a safe kind; empty for other kinds.
  std::string_view Str() const;
  const List& Items() const;                           // of a list
  const std::map<std::string, Value>& Entries() const;  // of a map
  const Object* Obj() const;                           // of an object or a record
  const Func& Fn() const;                              // of a function

  // True unless null, false, zero, empty text, an empty list or map, or the
  // zero time.
  bool Truth() const;
  // The text written for the value: texts as they are, numbers in decimal,
  // "true"/"false", "" for null, a time as "2006-01-02 15:04:05 +0000 UTC",
  // a list as "[a b]".
  std::string Text() const;
  void AppendText(std::string* out) const;
  // The value as JSON (null, booleans, numbers, strings, lists, maps, the
  // fields of records; a time as its RFC 3339 text; a SafeJS as it is), with
  // "<", ">", "&", U+2028 and U+2029 as \u escapes.
  void AppendJSON(std::string* out) const;
  // Equality for eq/ne: numbers by value, texts and safe texts by text,
  // booleans, times, null; other kinds are never equal.
  bool Equals(const Value& o) const;

 private:
  Kind kind_ = Kind::kNull;
  bool borrowed_ = false;
  uint32_t len_ = 0;  // of a borrowed text
  union {
    bool b;
    int64_t i;
    double f;
    const void* ref;
  } u_{};
  std::shared_ptr<const void> p_;
};

// A record of the caller's, read by field name: the fast way to hand a C++
// struct to a template without copying it (fields returned as Value::Ref of
// its members). Field returns false when the record has no such field.
class Object {
 public:
  virtual ~Object() = default;
  virtual bool Field(std::string_view name, Value* out) const = 0;
  // The type's name in errors.
  virtual std::string_view TypeName() const { return "record"; }
  // The fields in JSON order (for a record written into a script).
  virtual std::vector<std::string> FieldNames() const { return {}; }
};

// ---- Functions from C++ callables ----
//
// MakeFunc(f) wraps a callable whose parameters are among std::string,
// std::string_view, int64_t, int, double, bool, absl::Time, const Value&,
// and std::vector<std::string>, returning a type a Value is made from (or a
// StatusOr of one): arguments are checked by number and type ("wrong number
// of arguments: want 1, got 2", "argument 1: expected string; got int").

namespace internal {

absl::Status ArgTypeError(size_t i, std::string_view want, const Value& v);
absl::Status ArgCountError(size_t want, size_t got);

template <typename T>
struct Arg;
template <>
struct Arg<std::string> {
  static absl::StatusOr<std::string> From(const Value& v, size_t i);
};
template <>
struct Arg<std::string_view> {
  static absl::StatusOr<std::string_view> From(const Value& v, size_t i);
};
template <>
struct Arg<int64_t> {
  static absl::StatusOr<int64_t> From(const Value& v, size_t i);
};
template <>
struct Arg<int> {
  static absl::StatusOr<int> From(const Value& v, size_t i);
};
template <>
struct Arg<double> {
  static absl::StatusOr<double> From(const Value& v, size_t i);
};
template <>
struct Arg<bool> {
  static absl::StatusOr<bool> From(const Value& v, size_t i);
};
template <>
struct Arg<absl::Time> {
  static absl::StatusOr<absl::Time> From(const Value& v, size_t i);
};
template <>
struct Arg<Value> {
  static absl::StatusOr<Value> From(const Value& v, size_t) { return v; }
};
template <>
struct Arg<std::vector<std::string>> {
  static absl::StatusOr<std::vector<std::string>> From(const Value& v, size_t i);
};

template <typename R>
absl::StatusOr<Value> Wrap(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, absl::Status>) {
    if (!r.ok()) return r;
    return Value();
  } else if constexpr (requires { r.ok(); r.status(); *r; }) {
    if (!r.ok()) return r.status();
    return Value(std::move(*r));
  } else {
    return Value(std::forward<R>(r));
  }
}

template <typename F, typename... A, size_t... I>
absl::StatusOr<Value> Apply(const F& f, [[maybe_unused]] std::span<const Value> args, std::index_sequence<I...>) {
  std::tuple<absl::StatusOr<std::decay_t<A>>...> conv{Arg<std::decay_t<A>>::From(args[I], I + 1)...};
  absl::Status st;
  ((st.ok() && !std::get<I>(conv).ok() ? (st = std::get<I>(conv).status(), 0) : 0), ...);
  if (!st.ok()) return st;
  return Wrap(f(std::move(*std::get<I>(conv))...));
}

template <typename F, typename R, typename C, typename... A>
Func Make(F f, R (C::*)(A...) const) {
  return [f = std::move(f)](std::span<const Value> args) -> absl::StatusOr<Value> {
    if (args.size() != sizeof...(A)) return ArgCountError(sizeof...(A), args.size());
    return Apply<F, A...>(f, args, std::index_sequence_for<A...>{});
  };
}

}  // namespace internal

template <typename F>
Func MakeFunc(F f) {
  if constexpr (std::is_pointer_v<F>) {
    return MakeFunc([f](auto&&... a) { return f(std::forward<decltype(a)>(a)...); });
  } else {
    return internal::Make(std::move(f), &F::operator());
  }
}

// ---- Templates ----

enum class Mode {
  kHTML,  // contextual escaping
  kText,  // values written as they are (text files, mail, scripts of a program)
};

namespace internal {
struct Set;
}

// A parsed set: the template of its name and the ones its text defines.
// Cheap to copy (copies share the parsed set).
class Template {
 public:
  // Parses text as the template name, with funcs besides the built-ins.
  static absl::StatusOr<Template> Parse(std::string name, std::string_view text, const FuncMap& funcs = {},
                                        Mode mode = Mode::kHTML);
  // Parses several texts into one set (the first is the template name;
  // the others define templates it calls, each named in errors by its own
  // name).
  static absl::StatusOr<Template> ParseSet(std::string name,
                                           const std::vector<std::pair<std::string, std::string_view>>& texts,
                                           const FuncMap& funcs = {}, Mode mode = Mode::kHTML);
  // Parses the file at path, named by its base name; a read error is
  // prefixed "reading the template: ".
  static absl::StatusOr<Template> ParseFile(const std::string& path, const FuncMap& funcs = {},
                                            Mode mode = Mode::kHTML);

  Template() = default;
  bool valid() const { return set_ != nullptr; }
  const std::string& name() const { return name_; }

  // Executes the template with data, appending to out; on an error out
  // holds what was written before it (callers that answer a page with the
  // whole text or nothing render into a buffer of their own).
  absl::Status Execute(std::string* out, const Value& data) const;
  // The same for the set's template name.
  absl::Status ExecuteTemplate(std::string* out, std::string_view name, const Value& data) const;
  // The whole text, or the error.
  absl::StatusOr<std::string> Render(const Value& data) const;
  // Executes straight into w, in pieces of about 32 KiB.
  absl::Status Execute(Writer& w, const Value& data) const;

 private:
  std::shared_ptr<const internal::Set> set_;
  std::string name_;
};

// A template whose text is built into the program (see zu_embed in
// cmake/zu.cmake), parsed once on first use, from any task. A built-in text
// that does not parse is a fault of the build: its first use stops the
// process with the parse error (each page's tests use it first).
class BuiltIn {
 public:
  BuiltIn(std::string name, std::string_view text, FuncMap funcs = {}, Mode mode = Mode::kHTML);
  BuiltIn(const BuiltIn&) = delete;
  BuiltIn& operator=(const BuiltIn&) = delete;
  const Template& get() const;
  absl::StatusOr<std::string> Render(const Value& data) const { return get().Render(data); }

 private:
  std::string name_;
  std::string_view text_;
  FuncMap funcs_;
  Mode mode_;
  mutable std::once_flag once_;
  mutable Template t_;
};

// The first of paths that exists, or NotFound naming them all. For template
// files looked up in several places ("ui.html", then "app/hostdeck/ui.html").
absl::StatusOr<std::string> FindFile(const std::vector<std::string>& paths);

}  // namespace rt::tmpl

#endif  // ZU_RUNTIME_TEMPLATE_TEMPLATE_H_
