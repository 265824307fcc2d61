/*
 * Keeps named settings in one process-wide registry and finds each value by a fixed order: an
 * override set in the process, the environment, the settings file, then the declared default.
 * Declaring a setting registers it with a check, which is run on the default and on the value then
 * in force; a bad value ends the process with one line naming its source. The typed classes differ
 * in how they parse: each passes its parser as the check and parses the text again on every Get.
 * One mutex guards the registry; functions ending in Locked expect it to be held, and failures are
 * gathered under it and reported after its release.
 */
#include "settings/settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "runtime/format.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"

namespace settings {
namespace {

using Check = std::function<absl::Status(std::string_view)>;

// What a declaration leaves behind under its name, in text form whatever the setting's type.
struct Entry {
  std::string def;
  std::string help;
  std::string where;  // "file:line" of the declaration
  // Runs with the registry's mutex held, which is not recursive, so a check must not call back
  // into the settings functions.
  Check check;
};

struct FileValue {
  std::string value;
  // Counted from 1, for the error messages.
  int line = 0;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Entry> defined;            // guarded by mu
  // May hold names that are not declared yet; such a value is checked when its declaration runs.
  std::map<std::string, std::string> overrides;    // guarded by mu
  // Set on the first attempt, whether or not there was a file, so the file is read at most once
  // per process.
  bool file_loaded = false;                        // guarded by mu
  std::string file_path;                           // guarded by mu
  std::map<std::string, FileValue> file;           // guarded by mu
};

Registry& R() {
  // Made on first use, so declarations in any source file can register during static
  // initialisation, whatever their order. It is never deleted, so it also outlives static objects
  // that use it while being destroyed.
  static Registry* r = new Registry;
  return *r;
}

// Writes the one line and ends the process (also during static
// initialisation, before any logger exists).
[[noreturn]] void Die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  // _Exit runs no exit handlers or static destructors, which could touch objects not yet built or
  // still used by other threads.
  std::_Exit(2);
}

// The declaration's place, relative to the source tree when it lies in it.
std::string Where(const internal::Place& loc) {
  static const std::string root = [] {
    // The compiler's path for this very file shows where the tree starts:
    // "/src/settings/settings.cc" gives the root "/src/", and "/src/web/main.cc" is then reported
    // as "web/main.cc". With any other ending the root is empty and paths stay whole.
    std::string self = __builtin_FILE();
    constexpr std::string_view kSelf = "settings/settings.cc";
    if (self.size() >= kSelf.size() && self.compare(self.size() - kSelf.size(), kSelf.size(), kSelf) == 0) {
      return self.substr(0, self.size() - kSelf.size());
    }
    return std::string();
  }();
  std::string file = loc.file;
  if (!root.empty() && file.compare(0, root.size(), root) == 0) file.erase(0, root.size());
  return absl::StrCat(file, ":", loc.line);
}

// Needs r.mu held. A file that cannot be opened yields no lines, which leaves the defaults in
// force.
void LoadFileLocked(Registry& r) {
  if (r.file_loaded) return;
  r.file_loaded = true;
  std::string path = rt::Getenv("ZU_SETTINGS_FILE");
  if (path.empty()) return;
  r.file_path = path;
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The first '=' splits the line, so a value may contain more of them: "a = b=c" gives "a" and
    // "b=c". Only the blanks around that '=' are dropped; those at the start or end of the line
    // stay part of the name or value.
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(0, 1);
    // A name given twice keeps its last value and that line's number.
    r.file[k] = {v, n};
  }
}

// A value and where it came from, in the words of the error messages.
struct Value {
  std::string text;
  std::string from;
};

// Needs r.mu held. The first source that has the name wins, and its text is not checked here.
Value LookupLocked(Registry& r, const std::string& name, const std::string& def) {
  if (auto it = r.overrides.find(name); it != r.overrides.end()) return {it->second, "set in this process"};
  const std::string env = EnvName(name);
  if (std::optional<std::string> e = rt::LookupEnv(env)) return {*e, "from $" + env};
  // Reached only when neither an override nor the environment has the name, so the file is not
  // opened before it is needed.
  LoadFileLocked(r);
  if (auto it = r.file.find(name); it != r.file.end()) {
    return {it->second.value, absl::StrCat("from line ", it->second.line, " of ", r.file_path)};
  }
  return {def, "the default"};
}

// Escaping turns line breaks and control characters into visible codes, which keeps the error
// message on one line.
std::string Quoted(const std::string& text) { return absl::StrCat("\"", absl::CHexEscape(text), "\""); }

// Gives for example: settings: bad value "x" for port (from $ZU_SETTING_PORT): want an integer
// from 0 to 65535.
std::string BadLine(const std::string& name, const Value& v, const absl::Status& why) {
  return absl::StrCat("settings: bad value ", Quoted(v.text), " for ", name, " (", v.from, "): ", why.message());
}

absl::Status Want(const std::string& what) { return absl::InvalidArgumentError(absl::StrCat("want ", what)); }

// Checks value for a declared name before it is stored as an override; ends
// the process on a bad one.
void CheckOverrideLocked(Registry& r, const std::string& name, const std::string& value, std::string* failure) {
  // An undeclared name has no check yet and passes. A bad value is only described in *failure: the
  // caller must then not store it, and calls Die once the lock is released.
  auto it = r.defined.find(name);
  if (it == r.defined.end()) return;
  if (absl::Status s = it->second.check(value); !s.ok()) {
    *failure = BadLine(name, {value, "set in this process"}, s);
  }
}

}  // namespace

namespace internal {

// Refuses a second declaration of a name, a default that fails its own check, and a bad value
// already in force, in that order. A bad environment or file value thus stops the process at
// declaration and not at first use.
Declared::Declared(std::string name, std::string def, std::string help, Check check,
                   internal::Place where)
    : name_(std::move(name)), def_(std::move(def)), help_(std::move(help)) {
  const std::string here = Where(where);
  std::string failure;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> l(r.mu);
    if (auto it = r.defined.find(name_); it != r.defined.end()) {
      failure = absl::StrCat("settings: ", name_, " declared twice: at ", it->second.where, " and at ", here);
    } else if (absl::Status s = check(def_); !s.ok()) {
      failure = BadLine(name_, {def_, "the default, at " + here}, s);
    } else {
      // The entry is not in the registry yet, so the default is handed in.
      Value v = LookupLocked(r, name_, def_);
      if (absl::Status s = check(v.text); !s.ok()) failure = BadLine(name_, v, s);
      // Moves check away, so it has to come after both uses of it.
      r.defined.emplace(name_, Entry{def_, help_, here, std::move(check)});
    }
  }
  if (!failure.empty()) Die(failure);
}

// Looks the value up anew on each call, so an override or a changed environment variable takes
// effect at the next Get.
std::string Declared::Text() const {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  return LookupLocked(r, name_, def_).text;
}

// Reached when a value turns bad after its declaration: only the winning source was checked then,
// so a changed environment, or an override taken away, can bring up an unchecked text. The lookup
// is repeated because Text() drops the source the message names.
void Declared::Bad(const absl::Status& why) const {
  Value v;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> l(r.mu);
    v = LookupLocked(r, name_, def_);
  }
  Die(BadLine(name_, v, why));
}

}  // namespace internal

// String.

String::String(std::string name, std::string def, std::string help, internal::Place where)
    : Declared(std::move(name), std::move(def), std::move(help), [](std::string_view) { return absl::OkStatus(); },
               where) {}

std::string String::Get() const { return Text(); }

// Int.

absl::StatusOr<int64_t> Int::Parse(std::string_view text, int64_t min, int64_t max) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  std::string range;
  // The ends of the int64_t range stand for "no limit" and are left out of the message: a minimum
  // of 1 alone gives " of at least 1", and no limits give nothing.
  if (min != kMin && max != kMax) {
    range = absl::StrCat(" from ", min, " to ", max);
  } else if (min != kMin) {
    range = absl::StrCat(" of at least ", min);
  } else if (max != kMax) {
    range = absl::StrCat(" of at most ", max);
  }
  int64_t v = 0;
  // SimpleAtoi also takes surrounding blanks and a leading '+'; a setting's
  // text is the bare number.
  const bool bare = !text.empty() && (text[0] == '-' || absl::ascii_isdigit(static_cast<unsigned char>(text[0]))) &&
                    absl::ascii_isdigit(static_cast<unsigned char>(text.back()));
  // v means something only once SimpleAtoi has succeeded, so the range tests come last. A number
  // too large for int64_t fails in SimpleAtoi, and a lone "-" already fails the test for a final
  // digit.
  if (!bare || !absl::SimpleAtoi(std::string(text), &v) || v < min || v > max) return Want("an integer" + range);
  return v;
}

// The check captures the limits by value because the base constructor runs it before min_ and max_
// are set. The default goes through it as text, so it must lie within the limits too.
Int::Int(std::string name, int64_t def, std::string help, int64_t min, int64_t max, internal::Place where)
    : Declared(std::move(name), std::to_string(def), std::move(help),
               [min, max](std::string_view t) { return Parse(t, min, max).status(); }, where),
      min_(min),
      max_(max) {}

int64_t Int::Get() const {
  auto v = Parse(Text(), min_, max_);
  // Bad ends the process, so the next line is reached only with a value.
  if (!v.ok()) Bad(v.status());
  return *v;
}

// Bool.

absl::StatusOr<bool> Bool::Parse(std::string_view text) {
  // Case does not matter, so "TRUE" passes, but "1" and "yes" are refused.
  const std::string t = absl::AsciiStrToLower(std::string(text));
  if (t == "true") return true;
  if (t == "false") return false;
  return Want("\"true\" or \"false\"");
}

Bool::Bool(std::string name, bool def, std::string help, internal::Place where)
    : Declared(std::move(name), def ? "true" : "false", std::move(help),
               [](std::string_view t) { return Parse(t).status(); }, where) {}

bool Bool::Get() const {
  auto v = Parse(Text());
  if (!v.ok()) Bad(v.status());
  return *v;
}

// Duration.

absl::StatusOr<absl::Duration> Duration::Parse(std::string_view text, absl::Duration min) {
  absl::Duration d;
  if (!rt::ParseDuration(text, &d)) return Want("a duration such as \"30s\" or \"1m30s\"");
  if (d < min) return Want(absl::StrCat("a duration of at least ", absl::FormatDuration(min)));
  return d;
}

// The default is stored as text, 90 seconds as "1m30s", and must be readable again by Parse, which
// checks it at once.
Duration::Duration(std::string name, absl::Duration def, std::string help, absl::Duration min,
                   internal::Place where)
    : Declared(std::move(name), absl::FormatDuration(def), std::move(help),
               [min](std::string_view t) { return Parse(t, min).status(); }, where),
      min_(min) {}

absl::Duration Duration::Get() const {
  auto v = Parse(Text(), min_);
  if (!v.ok()) Bad(v.status());
  return *v;
}

// Address.

absl::StatusOr<std::string> Address::Parse(std::string_view text, bool allow_empty) {
  if (text.empty() && allow_empty) return std::string();
  std::string host, port;
  if (!rt::net::SplitHostPort(std::string(text), &host, &port).ok()) return Want("\"host:port\"");
  // Int::Parse allows digits only, so a service name such as "http" is refused as a port. Its own
  // message is replaced by one about the whole address.
  if (!Int::Parse(port, 0, 65535).ok()) return Want("\"host:port\" with a port from 0 to 65535");
  return std::string(text);
}

// def is copied, not moved, because the lambda beside it reads def.empty() and the order in which
// arguments are evaluated is not fixed. An empty address is allowed exactly when the default is
// empty.
Address::Address(std::string name, std::string def, std::string help, internal::Place where)
    : Declared(std::move(name), def, std::move(help),
               [allow_empty = def.empty()](std::string_view t) { return Parse(t, allow_empty).status(); }, where) {}

std::string Address::Get() const {
  auto v = Parse(Text(), default_value().empty());
  if (!v.ok()) Bad(v.status());
  return *v;
}

// By name.

std::string EnvName(const std::string& name) {
  // "http.port" becomes ZU_SETTING_HTTP_PORT. Names that differ only in case or punctuation, such
  // as "http-port", share that variable.
  std::string out = "ZU_SETTING_";
  for (char c : name) {
    out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_';
  }
  return out;
}

// Also serves undeclared names, whose default is the empty string. The text is returned unchecked.
std::string Get(const std::string& name) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  std::string def;
  if (auto it = r.defined.find(name); it != r.defined.end()) def = it->second.def;
  return LookupLocked(r, name, def).text;
}

void Set(const std::string& name, const std::string& value) {
  std::string failure;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> l(r.mu);
    CheckOverrideLocked(r, name, value, &failure);
    // A name without a declaration is stored as well and checked when it is declared.
    if (failure.empty()) r.overrides[name] = value;
  }
  if (!failure.empty()) Die(failure);
}

// Removes the override whoever set it; the environment, file or default shows through again.
// Without an override it does nothing.
void Unset(const std::string& name) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  r.overrides.erase(name);
}

ScopedOverride::ScopedOverride(std::string name, std::string value)
    : ScopedOverride(Values{Value(std::move(name), std::move(value))}) {}

// Applies all values under one lock, so other threads see either none or all of them. A bad one
// stops the loop halfway, which does not matter because the process then ends.
ScopedOverride::ScopedOverride(const Values& values) {
  std::string failure;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> l(r.mu);
    for (const auto& [name, value] : values) {
      CheckOverrideLocked(r, name, value, &failure);
      if (!failure.empty()) break;
      auto it = r.overrides.find(name);
      // Records the state before overwriting it; nullopt means there was no override, which is not
      // the same as an empty one.
      previous_.emplace_back(name, it != r.overrides.end() ? std::optional<std::string>(it->second) : std::nullopt);
      r.overrides[name] = value;
    }
  }
  if (!failure.empty()) Die(failure);
}

ScopedOverride::~ScopedOverride() {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  // Going backwards matters when a name was given twice: with a=1 in force and the values a=2,
  // a=3, the records are 1 and 2, and undoing 2 first ends at 1. For the same reason nested
  // overrides of a name must end innermost first.
  for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) {
    if (it->second) {
      r.overrides[it->first] = *it->second;
    } else {
      r.overrides.erase(it->first);
    }
  }
}

// Lists declared settings in name order, all read under one lock; overrides of undeclared names
// are left out.
std::vector<Info> All() {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  std::vector<Info> out;
  for (const auto& [name, e] : r.defined) out.push_back({name, LookupLocked(r, name, e.def).text, e.def, e.help});
  return out;
}

}  // namespace settings
