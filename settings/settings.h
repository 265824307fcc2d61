// Deployment settings: the constants a deployment chooses (project ids and
// numbers, host names, buckets, URLs, addresses, ports, quotas, time limits,
// owners, mail domains, data directories of the local backends).
//
// Each setting is declared once, by the package it belongs to, as a
// namespace-scope object of one of the types below, with a default that
// works on one machine or a placeholder under a reserved name (".example").
// Other packages read it through a getter that package exports, never by a
// declaration of their own:
//
//   settings::String kProdHost("coordinator_instance.prod_host", "farmer.zu.example",
//                              "host name of the production coordinator");
//   settings::Duration kPeriod("coordinator.find_work_period", absl::Seconds(15),
//                              "time between two passes of work discovery", absl::Milliseconds(1));
//   ... kProdHost.Get() ... kPeriod.Get() ...
//
// Values are looked up, in order: an override made by Set or ScopedOverride
// (programs and tests); the environment variable ZU_SETTING_<NAME> (name
// upper-cased, every character other than a letter or digit turned into
// '_'); a line "name=value" of the file named by $ZU_SETTINGS_FILE (read
// once); the default.
//
// The texts each type accepts:
//   String    any text.
//   Int       a decimal integer ("64", "-3") from the declared minimum to the
//             declared maximum (any 64-bit integer unless stated).
//   Bool      "true" or "false", in any case.
//   Duration  a number with a unit ("300ms", "30s", "1m30s", "1.5h"; units ns,
//             us, ms, s, m, h), or "0", no less than the declared minimum
//             (0 unless stated: no setting takes a negative duration).
//   Address   "host:port" with a decimal port from 0 to 65535; the host may be
//             empty (every interface of a listener) or a bracketed IPv6
//             literal. "" only when the default is "" (the caller then
//             chooses, or the feature is off).
//
// Errors at start-up. Declaring a setting checks, before main for a
// namespace-scope declaration, that no other declaration has the name and
// that the setting's current value is one its type accepts; either fault
// ends the process with exit status 2 and one line on stderr:
//   settings: coordinator_instance.prod_host declared twice: at coordinator_instance.cc:87 and at cmd/taskling/startup.cc:52
//   settings: bad value "fast" for coordinator.find_work_period (from $ZU_SETTING_COORDINATOR_FIND_WORK_PERIOD): want a duration of at least 1ms, such as "30s" or "1m30s"
// Set and ScopedOverride check a value for a declared setting the same way
// (and end the process the same way on a bad one); a value for a name not
// declared (yet) is kept as it is and checked when the name is declared.
//
// Every call is thread-safe. Settings objects are never destroyed before
// the process ends in practice (they are namespace-scope or leaked); the
// registry keeps its own copy of what it needs, so a lookup by name stays
// valid even after a declaration is gone.
#ifndef ZU_SETTINGS_SETTINGS_H_
#define ZU_SETTINGS_SETTINGS_H_

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace settings {

namespace internal {

// Where a declaration stands in the source, taken where it is written
// (the compilers' builtins, which std::source_location needs and not every
// compiler of ours offers).
struct Place {
  Place(const char* file, int line) : file(file), line(line) {}
  const char* file;
  int line;
};

// What every declaration has: a name, the default as text, a help line,
// and the check of a value's text ("" when the text is acceptable, else
// what was wanted).
class Declared {
 public:
  Declared(const Declared&) = delete;
  Declared& operator=(const Declared&) = delete;

  const std::string& name() const { return name_; }
  // The default as text (an Int's 64 as "64", a Duration's 15s as "15s").
  const std::string& default_value() const { return def_; }
  const std::string& help() const { return help_; }

 protected:
  using Check = std::function<absl::Status(std::string_view text)>;
  // Registers the declaration and checks its current value (see the file
  // comment); ends the process on a second declaration or a bad value.
  Declared(std::string name, std::string def, std::string help, Check check, Place where);
  ~Declared() = default;

  // The current text of the setting.
  std::string Text() const;
  // Ends the process with the one-line message for a bad current value
  // (reached only when the environment changed after start-up).
  [[noreturn]] void Bad(const absl::Status& why) const;

 private:
  std::string name_, def_, help_;
};

}  // namespace internal

// A setting whose value is any text.
class String : public internal::Declared {
 public:
  String(std::string name, std::string def, std::string help,
         internal::Place where = internal::Place(__builtin_FILE(), __builtin_LINE()));
  std::string Get() const;
};

// The name most declarations of text settings use.
using Setting = String;

// A decimal integer within [min, max].
class Int : public internal::Declared {
 public:
  Int(std::string name, int64_t def, std::string help, int64_t min = std::numeric_limits<int64_t>::min(),
      int64_t max = std::numeric_limits<int64_t>::max(),
      internal::Place where = internal::Place(__builtin_FILE(), __builtin_LINE()));
  int64_t Get() const;
  // The integer text stands for; InvalidArgument saying what was wanted
  // ("want an integer from 1 to 65535") otherwise.
  static absl::StatusOr<int64_t> Parse(std::string_view text, int64_t min = std::numeric_limits<int64_t>::min(),
                                       int64_t max = std::numeric_limits<int64_t>::max());

 private:
  int64_t min_, max_;
};

// "true" or "false", in any case.
class Bool : public internal::Declared {
 public:
  Bool(std::string name, bool def, std::string help,
       internal::Place where = internal::Place(__builtin_FILE(), __builtin_LINE()));
  bool Get() const;
  static absl::StatusOr<bool> Parse(std::string_view text);
};

// A duration of at least min (never negative).
class Duration : public internal::Declared {
 public:
  Duration(std::string name, absl::Duration def, std::string help, absl::Duration min = absl::ZeroDuration(),
           internal::Place where = internal::Place(__builtin_FILE(), __builtin_LINE()));
  absl::Duration Get() const;
  static absl::StatusOr<absl::Duration> Parse(std::string_view text, absl::Duration min = absl::ZeroDuration());

 private:
  absl::Duration min_;
};

// "host:port", as given (see the file comment for what is accepted).
class Address : public internal::Declared {
 public:
  Address(std::string name, std::string def, std::string help,
          internal::Place where = internal::Place(__builtin_FILE(), __builtin_LINE()));
  std::string Get() const;
  // The text itself when it is an address; allow_empty accepts "".
  static absl::StatusOr<std::string> Parse(std::string_view text, bool allow_empty = false);
};

// The current text of a setting by name: the registered default when there
// is no override, "" for a name no declaration in this program has and no
// source sets.
std::string Get(const std::string& name);
// Overrides a setting in this process until Unset (programs; tests use
// ScopedOverride). Ends the process on a bad value for a declared setting.
void Set(const std::string& name, const std::string& value);
// Removes an override made by Set.
void Unset(const std::string& name);
// The environment variable that overrides name.
std::string EnvName(const std::string& name);

// Overrides settings for the life of the object and then puts back what was
// there before (the earlier override, or none), last name first, so that
// nested and consecutive overrides of one name compose:
//
//   settings::ScopedOverride port("taskling.ssh_port", "2222");
//   settings::ScopedOverride cloud({{"metadata.on_cloud", "true"}, {"metadata.project_id", "p"}});
//
// Checks each value like Set. Not copyable; destroyed on the thread that
// made it or after the threads that read the settings are done. A fixture
// keeps one in a std::optional member, emplaced in SetUp.
class ScopedOverride {
 public:
  // One name and value of a list. Made only from two texts, so that a
  // braced list of pairs is never read as one text made from two pointers.
  struct Value {
    template <typename N, typename V>
      requires std::convertible_to<N, std::string> && std::convertible_to<V, std::string>
    Value(N&& n, V&& v) : name(std::forward<N>(n)), value(std::forward<V>(v)) {}
    std::string name, value;
  };
  using Values = std::vector<Value>;

  ScopedOverride(std::string name, std::string value);
  explicit ScopedOverride(const Values& values);
  // A braced list: ScopedOverride o({{"a", "1"}, {"b", "2"}}).
  ScopedOverride(std::initializer_list<Value> values) : ScopedOverride(Values(values)) {}
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  // Each name with the override it had before, in the order made.
  std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

struct Info {
  std::string name, value, default_value, help;
};
// Every declared setting with its current value, sorted by name.
std::vector<Info> All();

}  // namespace settings

#endif  // ZU_SETTINGS_SETTINGS_H_
