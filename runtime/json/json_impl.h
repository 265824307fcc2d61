// Template definitions for json.h; included only through it.
#ifndef ZU_RUNTIME_JSON_JSON_IMPL_H_
#define ZU_RUNTIME_JSON_JSON_IMPL_H_

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace rt::json {

namespace internal {
// The number a number text writes: 1 an int64 in *n, 2 a uint64 beyond
// int64 in *u, 3 a double in *d (a fraction, an exponent, or an integer
// beyond 64 bits), 0 not a number.
int ReadNumberText(const std::string& text, int64_t* n, uint64_t* u, double* d);
}  // namespace internal

// Conversion here has no failure result: a value that does not fit T comes back as T{}. A bool is
// read only from a boolean and a number only from a number kind, so true read as int gives 0.
template <typename T>
T Value::get() const {
  if constexpr (std::is_same_v<T, bool>) {
    return is_boolean() ? std::get<bool>(v_) : false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return str();
  } else if constexpr (std::is_arithmetic_v<T>) {
    switch (kind()) {
      case Kind::kInt: {
        int64_t n = std::get<int64_t>(v_);
        // The range is tested before the cast, so a number outside T becomes zero and is never
        // wrapped: -1 read as uint64_t gives 0, not 18446744073709551615.
        if constexpr (std::is_integral_v<T>) return std::in_range<T>(n) ? static_cast<T>(n) : T{};
        return static_cast<T>(n);
      }
      case Kind::kUint: {
        uint64_t n = std::get<uint64_t>(v_);
        if constexpr (std::is_integral_v<T>) return std::in_range<T>(n) ? static_cast<T>(n) : T{};
        return static_cast<T>(n);
      }
      case Kind::kNumberText: {
        int64_t n;
        uint64_t u;
        double d;
        // The return code says which one of n, u and d was filled, so each case reads just that
        // variable. The three are uninitialized before the call.
        switch (internal::ReadNumberText(number_text(), &n, &u, &d)) {
          case 1:
            if constexpr (std::is_integral_v<T>) return std::in_range<T>(n) ? static_cast<T>(n) : T{};
            return static_cast<T>(n);
          case 2:
            if constexpr (std::is_integral_v<T>) return std::in_range<T>(u) ? static_cast<T>(u) : T{};
            return static_cast<T>(u);
          case 3:
            // Goes round once more through the kDouble case, so a text and a double follow the
            // same range rule: the text 1.0 read as int64_t gives 1.
            return Value(d).get<T>();
          default:
            return T{};
        }
      }
      case Kind::kDouble: {
        double d = std::get<double>(v_);
        // The upper bound is max + 1.0 with a strict comparison. For int32_t that is 2147483648,
        // so 2147483647.9 still truncates to 2147483647. For int64_t max already rounds up to 2^63
        // as a double, which the strict test then refuses. NaN fails both comparisons and gives
        // zero.
        if constexpr (std::is_integral_v<T>) {
          // Only in range is the conversion defined.
          if (!(d >= static_cast<double>(std::numeric_limits<T>::min()) &&
                d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0)) {
            return T{};
          }
        }
        return static_cast<T>(d);
      }
      default:
        return T{};
    }
  } else {
    // The condition depends on T, so the message appears only when get is instantiated with a type
    // that no branch above takes.
    static_assert(std::is_same_v<T, void>, "Value::get: bool, an arithmetic type or std::string");
  }
}

namespace internal {

// Where a decoded value sits: record and member name ("Person", "age"), or
// only a member name, or nothing (the top-level value).
struct Path {
  // Both are views that own nothing. Read fills them with the names from a record's table, so
  // those names must outlive the reading.
  std::string_view rec;
  std::string_view key;
};

// One state is shared by a whole recursive read. A type mismatch leaves room for the siblings to
// be read; a fatal error is tested after nested reads so that the loops unwind at once.
struct ReadState {
  absl::Status type_err;  // the first type mismatch; reading goes on
  absl::Status fatal;     // ends the reading
};

// Records the first type mismatch: v could not become a type_name at path.
void TypeError(ReadState& st, const Value& v, Path path, const std::string& type_name);
bool EqualFold(std::string_view a, std::string_view b);
// Reads the number v into an integer of the given range; false when it is
// not an integer in the range.
bool IntIn(const Value& v, int64_t lo, uint64_t hi, int64_t* s, uint64_t* u);
absl::Status ReadTime(const Value& v, absl::Time* out);

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
// Matches maps keyed by std::string and no others, since a key is written as a member name. A map
// with another key type ends at the static_assert in Write or Read.
template <typename T, typename C, typename A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsUniquePtr : std::false_type {};
template <typename T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};

// Found by argument-dependent lookup on a const T*, so the table function belongs in T's
// namespace. It has to be declared before the concept is first tested for T, because the answer
// for a type must not change afterwards.
template <typename T>
concept Record = requires(const T* p) { RtJsonRecord(p); };
// Both directions are required: a type with RtJsonWrite but no RtJsonRead returning absl::Status
// does not count, and falls through to the later branches of Write and Read.
template <typename T>
concept OwnForm = requires(Writer& w, const T& v, const Value& j, T* out) {
  RtJsonWrite(w, v);
  { RtJsonRead(j, out) } -> std::same_as<absl::Status>;
};
template <typename T>
concept OwnEmpty = requires(const T& v) {
  { RtJsonIsEmpty(v) } -> std::convertible_to<bool>;
};
template <typename T>
concept OwnTypeName = requires(const T* p) { RtJsonTypeName(p); };
// nullptr_t is excluded because it converts to const char* and from there to string_view; Write
// gives it a branch of its own that writes null.
template <typename T>
concept Text = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename FD>
struct IsFieldDef : std::false_type {};
template <typename C, typename M>
struct IsFieldDef<FieldDef<C, M>> : std::true_type {};
// Left undefined on purpose of the dispatch in ForEachField: a table entry that is neither a
// FieldDef nor an EmbedDef fails to compile.
template <typename FD>
struct EmbedTraits;
template <typename B>
struct EmbedTraits<EmbedDef<B>> {
  using type = B;
};

// Calls f(name, member, flags) for each member of r (embedded records'
// members in place); R may be const.
template <typename R, typename F>
void ForEachField(R& r, F&& f) {
  using Rec = std::remove_const_t<R>;
  // The null pointer only selects the overload for this record type. The table is a compile-time
  // constant, so walking it needs no set-up at run time.
  constexpr auto def = RtJsonRecord(static_cast<const Rec*>(nullptr));
  std::apply(
      [&](const auto&... field) {
        // With an empty table the fold below expands to nothing and this lambda is unused, hence
        // maybe_unused. Otherwise the comma fold runs left to right, which makes table order the
        // order of the visits.
        [[maybe_unused]] auto one = [&](const auto& fd) {
          using FD = std::decay_t<decltype(fd)>;
          if constexpr (IsFieldDef<FD>::value) {
            f(fd.name, r.*(fd.member), fd.flags);
          } else {
            using Base = typename EmbedTraits<FD>::type;
            using B = std::conditional_t<std::is_const_v<R>, const Base, Base>;
            // Constness is carried over to the base, so the same walk serves Write on const
            // records and Read on mutable ones. f is passed as an lvalue because it is called many
            // times. For Approval the visits are id, name, value.
            ForEachField(static_cast<B&>(r), f);
          }
        };
        (one(field), ...);
      },
      def.fields);
}

// Decides what kOmitEmpty leaves out. A type's own RtJsonIsEmpty is asked before any built-in
// rule, so it can override them.
template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (OwnEmpty<T>) {
    return RtJsonIsEmpty(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    if (v.is_null()) return true;
    if (v.is_object() || v.is_array()) return v.empty();
    if (v.is_string()) return v.str().empty();
    if (v.is_boolean()) return !v.template get<bool>();
    if (v.is_number()) return v.template get<double>() == 0;
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return v == nullptr || *v == '\0';
  } else if constexpr (Text<T>) {
    return std::string_view(v).empty();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    // Presence alone counts, not what is held: an optional holding 0 is not empty and gets
    // written.
    return !v;
  } else {
    return false;  // records and times are always written
  }
}

template <typename T>
std::string TypeName() {
  if constexpr (OwnTypeName<T>) {
    return RtJsonTypeName(static_cast<const T*>(nullptr));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    // Four-byte integers carry no width: uint32_t is "uint", int64_t is "int64" and int16_t is
    // "int16". These names end up in type mismatch messages.
    std::string bits = sizeof(T) == 8 ? "64" : sizeof(T) == 4 ? "" : std::to_string(sizeof(T) * 8);
    return (std::is_signed_v<T> ? "int" : "uint") + bits;
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, absl::Time>) {
    return "time";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    // An optional is named like the type it holds, while a pointer below gets a leading star.
    return TypeName<typename T::value_type>();
  } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    return "*" + TypeName<typename T::element_type>();
  } else if constexpr (Record<T>) {
    // This is the type_name of the table, which can differ from the name that Read puts in a path:
    // Approval is "pkg.Approval" as a type and "Approval" in front of a field.
    return RtJsonRecord(static_cast<const T*>(nullptr)).type_name;
  } else {
    return "value";
  }
}

// The branch order matters. A type's own form comes first, bool comes before the integers because
// it is one, and char pointers come before Text so that a null pointer is never turned into a
// string_view. flags belong to the enclosing member and pass down through containers and pointers.
template <typename T>
void Write(Writer& w, const T& v, unsigned flags) {
  if constexpr (OwnForm<T>) {
    RtJsonWrite(w, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Write(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.Null();
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) {
      w.Null();
    } else {
      w.String(v);
    }
  } else if constexpr (Text<T>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, absl::Time>) {
    w.String(::rt::json::FormatTime(v));
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && (flags & kNullEmpty)) return w.Null();
    w.BeginArray();
    // Naming value_type converts an element that is handed out as a proxy, as vector<bool> may do,
    // to the real element type.
    for (const auto& e : v) Write<typename T::value_type>(w, e, flags);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    if (v.empty() && (flags & kNullEmpty)) return w.Null();
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      // The flags go on to the mapped values, so with kNullEmpty an empty list inside a map is
      // written as null too.
      Write(w, e, flags);
    }
    w.EndObject();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    if (!v) return w.Null();
    Write(w, *v, flags);
  } else {
    static_assert(Record<T>, "no JSON form for this type: declare it with RT_JSON_RECORD");
    w.BeginObject();
    ForEachField(v, [&](const char* name, const auto& field, unsigned fflags) {
      // Returns before the key is written, since a key without its value would break the object.
      // This test also comes before kNullEmpty is looked at, so an empty member with both flags is
      // left out.
      if ((fflags & kOmitEmpty) && IsEmpty(field)) return;
      w.Key(name);
      // The member's own flags are used from here on; those the record itself was called with stop
      // at its border.
      Write(w, field, fflags);
    });
    w.EndObject();
  }
}

// Reads v over what *out already holds. Types with their own form and Value see a null; for the
// other types null means no change. Mismatches go to st and the reading continues, so *out may be
// partly updated when an error is reported.
template <typename T>
void Read(const Value& v, T* out, ReadState& st, Path path) {
  if (!st.fatal.ok()) return;
  if constexpr (OwnForm<T>) {
    if (absl::Status s = RtJsonRead(v, out); !s.ok()) st.fatal = std::move(s);
  } else if constexpr (std::is_same_v<T, Value>) {
    *out = v;
  } else {
    if (v.is_null()) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(st, v, path, TypeName<T>());
      *out = v.str();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return TypeError(st, v, path, TypeName<T>());
      *out = v.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      int64_t s;
      uint64_t u;
      // The limits are widened to 64 bits so that one plain function serves all widths. For
      // uint32_t they are 0 and 4294967295, so 4294967296 is a mismatch, as is 1.5.
      if (!IntIn(v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                 static_cast<uint64_t>(std::numeric_limits<T>::max()), &s, &u)) {
        return TypeError(st, v, path, TypeName<T>());
      }
      *out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return TypeError(st, v, path, TypeName<T>());
      *out = v.template get<T>();
    } else if constexpr (std::is_same_v<T, absl::Time>) {
      if (!v.is_string()) return TypeError(st, v, path, TypeName<T>());
      // A text that is not a time ends the reading, whereas a value that is not a string is an
      // ordinary mismatch.
      if (absl::Status s = ReadTime(v, out); !s.ok()) st.fatal = std::move(s);
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError(st, v, path, TypeName<T>());
      // A list is replaced as a whole, so the old elements go before the new ones are read.
      out->clear();
      out->reserve(v.size());
      for (const Value& e : v.elems()) {
        // Starts from an empty element each time. A null or mistyped element therefore still takes
        // its place: ["a",1] read as strings gives "a" and "". The path stays that of the list, so
        // an error names the member and not an index.
        typename T::value_type elem{};
        Read(e, &elem, st, path);
        if (!st.fatal.ok()) return;
        out->push_back(std::move(elem));
      }
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return TypeError(st, v, path, TypeName<T>());
      for (const auto& [k, e] : v.items()) {
        // A key already in the map gets a wholly new value, with nothing merged from the old one;
        // keys missing from the input stay. A null member still creates an entry with an empty
        // value.
        typename T::mapped_type elem{};
        Read(e, &elem, st, path);
        if (!st.fatal.ok()) return;
        (*out)[k] = std::move(elem);
      }
    } else if constexpr (IsOptional<T>::value) {
      if constexpr (Record<typename T::value_type>) {
        // Tested before emplace, so a wrong type does not leave an empty record behind where there
        // was none.
        if (!v.is_object()) return TypeError(st, v, path, TypeName<T>());
      }
      if (!out->has_value()) out->emplace();
      Read(v, &**out, st, path);
    } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
      using E = typename T::element_type;
      // A record's pointer stays as it was when no record comes.
      if constexpr (Record<E>) {
        // Checking here and not in the record branch also makes the message name the pointer type,
        // as in "*Account".
        if (!v.is_object()) return TypeError(st, v, path, TypeName<T>());
      }
      if constexpr (std::is_const_v<E>) {
        // A pointer to a read-only record gets a new record, read from the
        // one it held (if any).
        using M = std::remove_const_t<E>;
        // Copying the old record first is what keeps members the input does not mention. It means
        // M must be copyable, even where the pointer is null, as both arms are compiled.
        auto fresh = *out == nullptr ? std::make_unique<M>() : std::make_unique<M>(**out);
        Read(v, fresh.get(), st, path);
        *out = std::move(fresh);
      } else {
        if (*out == nullptr) {
          if constexpr (IsSharedPtr<T>::value) {
            *out = std::make_shared<E>();
          } else {
            *out = std::make_unique<E>();
          }
        }
        // The pointee is changed in place, so other holders of the same shared_ptr see the new
        // values.
        Read(v, out->get(), st, path);
      }
    } else {
      static_assert(Record<T>, "no JSON form for this type: declare it with RT_JSON_RECORD");
      if (!v.is_object()) return TypeError(st, v, path, TypeName<T>());
      const char* rec = RtJsonRecord(static_cast<const T*>(nullptr)).name;
      // The loop runs over the input, not over the table, so when two keys lead to the same field
      // the later one in the text is applied last.
      for (const auto& item : v.items()) {
        // (named, not bound: lambdas cannot capture structured bindings in clang 14)
        const auto& k = item.first;
        const auto& e = item.second;
        bool matched = false;
        ForEachField(*out, [&](const char* name, auto& field, unsigned) {
          // ForEachField cannot be left early; matched turns the remaining visits into no-ops. The
          // first field in table order takes the key.
          if (matched || k != name) return;
          matched = true;
          Read(e, &field, st, Path{rec, name});
        });
        // The folded pass runs only when no field has the exact name. A key that neither pass
        // finds is skipped without an error.
        if (!matched) {
          ForEachField(*out, [&](const char* name, auto& field, unsigned) {
            if (matched || !EqualFold(k, name)) return;
            matched = true;
            Read(e, &field, st, Path{rec, name});
          });
        }
        if (!st.fatal.ok()) return;
      }
    }
  }
}

}  // namespace internal
}  // namespace rt::json

#endif  // ZU_RUNTIME_JSON_JSON_IMPL_H_
