/*
 * Turns command-line arguments into typed values in variables the caller owns. Defining a flag
 * stores a setter that parses text and, for the typed kinds, writes through the caller's pointer,
 * so the variable must outlive parsing. ParseArgs then walks the arguments, looks up each flag
 * name and passes the text to its setter, leaving what follows the flags in args_. Flags must
 * therefore be defined first. Failures are printed with the usage text and returned as a status;
 * Parse wraps this for a program's main and exits instead of returning an error.
 */
#include "runtime/flag.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "runtime/format.h"

namespace rt {
namespace {

absl::Status ParseError() { return absl::InvalidArgumentError("parse error"); }
absl::Status RangeError() { return absl::InvalidArgumentError("value out of range"); }

// Accepts just the spellings listed, so "tRUE" or "yes" is a parse error and *out keeps its value.
absl::Status ParseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) {
      *out = true;
      return absl::OkStatus();
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      *out = false;
      return absl::OkStatus();
    }
  }
  return ParseError();
}

// Integers with an optional sign and base prefix (0x, 0o, 0b, or a leading
// 0 for octal), within [min, max].
absl::Status ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The length test leaves a lone "0" as decimal zero. Otherwise the prefix picks the base: "0x1F"
  // gives 31, "0b101" gives 5 and "017" gives 15, while "08" fails because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Refuses a bare sign or prefix such as "-" or "0x", and a second sign as in "+-5" or "0x-5".
  if (s.empty() || s[0] == '+' || s[0] == '-') return ParseError();
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Trailing text is checked before overflow: from_chars moves past the whole run of digits even
  // when the value does not fit, so too many digits followed by "z" is a parse error, and without
  // the "z" a range error.
  if (ptr != s.data() + s.size()) return ParseError();
  if (ec == std::errc::result_out_of_range) return RangeError();
  if (ec != std::errc()) return ParseError();
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return RangeError();
    // The magnitude 2^63 has no positive int64_t, so it is mapped to INT64_MIN directly; negating
    // it after a cast would overflow.
    int64_t r = v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    if (r < min) return RangeError();
    *out = r;
  } else {
    if (v > static_cast<uint64_t>(max)) return RangeError();
    *out = static_cast<int64_t>(v);
  }
  return absl::OkStatus();
}

absl::Status ParseFloat(const std::string& s, double* out) {
  if (s.empty()) return ParseError();
  // strtod sets errno on a range error but does not clear it on success, so a value left from an
  // earlier call would be mistaken for one.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return ParseError();
  if (errno == ERANGE) return RangeError();
  *out = v;
  return absl::OkStatus();
}

// Shortest text that reads back as v, in %e form when the exponent is
// below -4 or at least 6 ("0.5", "123456", "1e+06", "1.5e-07").
std::string FormatFloat(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  if (ec != std::errc() || sci.find('e') == std::string::npos) return sci;  // inf, nan
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string mant = sci.substr(0, e);
  // For 1000000 the scientific text is "1e+06"; exponent 6 keeps this form, rebuilt with at least
  // two exponent digits. For 123456 the exponent is 5, so the fixed form below is used.
  if (exp < -4 || exp >= 6) {
    return absl::StrCat(mant, "e", exp < 0 ? "-" : "+", exp > -10 && exp < 10 ? "0" : "", std::abs(exp));
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

// The value name and usage text of a flag: the first `quoted` word of the
// usage names the value (the back quotes are dropped), else the type does.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, const std::string& type_name) {
  size_t a = usage.find('`');
  if (a != std::string::npos) {
    size_t b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      // With usage "write to `file` now" the name is file and the text becomes "write to file
      // now". A lone back quote is left in place and the type name is used.
      std::string name = usage.substr(a + 1, b - a - 1);
      return {name, usage.substr(0, a) + name + usage.substr(b + 1)};
    }
  }
  return {type_name, usage};
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Define(Flag f) {
  // A second definition of a name is a programming error, so it stops the process rather than
  // replacing the first setter.
  if (flags_.count(f.name)) {
    std::string msg = name_.empty() ? absl::StrCat("flag redefined: ", f.name)
                                    : absl::StrCat(name_, " flag redefined: ", f.name);
    Print(msg + "\n");
    std::abort();
  }
  std::string name = f.name;
  flags_.emplace(std::move(name), std::move(f));
}

void FlagSet::Bool(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  Define({name, usage, def ? "true" : "false", "", "false", false, true,
          [p](const std::string& v) { return ParseBool(v, p); }});
}

void FlagSet::String(std::string* p, const std::string& name, const std::string& def, const std::string& usage) {
  *p = def;
  Define({name, usage, def, "string", "", true, false, [p](const std::string& v) {
            *p = v;
            return absl::OkStatus();
          }});
}

void FlagSet::Int(int* p, const std::string& name, int def, const std::string& usage) {
  *p = def;
  Define({name, usage, absl::StrCat(def), "int", "0", false, false, [p](const std::string& v) {
            // Parsed into a wider temporary with int's limits, so a value such as 2147483648 is
            // refused before the cast and *p is left unchanged.
            int64_t x;
            absl::Status s = ParseInt(v, INT32_MIN, INT32_MAX, &x);
            if (s.ok()) *p = static_cast<int>(x);
            return s;
          }});
}

void FlagSet::Int64(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  Define({name, usage, absl::StrCat(def), "int", "0", false, false,
          [p](const std::string& v) { return ParseInt(v, INT64_MIN, INT64_MAX, p); }});
}

void FlagSet::Float(double* p, const std::string& name, double def, const std::string& usage) {
  *p = def;
  Define({name, usage, FormatFloat(def), "float", "0", false, false,
          [p](const std::string& v) { return ParseFloat(v, p); }});
}

void FlagSet::Duration(absl::Duration* p, const std::string& name, absl::Duration def, const std::string& usage) {
  *p = def;
  Define({name, usage, rt::FormatDuration(def), "duration", "0s", false, false, [p](const std::string& v) {
            absl::Duration d;
            if (!rt::ParseDuration(v, &d)) return ParseError();
            *p = d;
            return absl::OkStatus();
          }});
}

void FlagSet::StringList(std::vector<std::string>* p, const std::string& name, const std::string& usage) {
  // Unlike the other typed flags, the default is whatever *p already holds. Setting the flag
  // appends, so "-x a -x b" adds two entries after those.
  Define({name, usage, FormatList(*p), "value", "[]", false, false, [p](const std::string& v) {
            p->push_back(v);
            return absl::OkStatus();
          }});
}

void FlagSet::Func(const std::string& name, const std::string& usage,
                   std::function<absl::Status(const std::string&)> set, bool is_bool) {
  // With is_bool the flag takes no separate argument, and set receives "true" when no value is
  // attached. Default and zero text are both empty, so the usage shows no default.
  Define({name, usage, "", is_bool ? "" : "value", "", false, is_bool, std::move(set)});
}

void FlagSet::Print(const std::string& s) const {
  if (out_) {
    out_(s);
    return;
  }
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    // write may accept part of the text, so the loop goes on from where it stopped; an error ends
    // the output without a report.
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = absl::StrCat("  -", name);
    auto [value_name, usage] = UnquoteUsage(f.usage, f.type_name);
    if (!value_name.empty()) absl::StrAppend(&line, " ", value_name);
    // One-letter flags without a value name keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += absl::StrReplaceAll(usage, {{"\n", "\n    \t"}});
    if (f.def_value != f.zero_value) {
      absl::StrAppend(&line, " (default ", f.quote_default ? Quote(f.def_value) : f.def_value, ")");
    }
    out += line;
    out += "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { Print(Defaults()); }

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  Print(name_.empty() ? "Usage:\n" : absl::StrCat("Usage of ", name_, ":\n"));
  PrintDefaults();
}

bool FlagSet::IsSet(const std::string& name) const { return set_.count(name) > 0; }

absl::Status FlagSet::ParseArgs(const std::vector<std::string>& args) {
  args_.clear();
  // Prints the message and the usage, then returns the same message as a status. Flags set before
  // the failing one keep their new values, and args_ stays empty.
  auto fail = [this](std::string msg) {
    Print(msg + "\n");
    Usage();
    return absl::InvalidArgumentError(msg);
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag argument; "-" is one
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Reached after one or two dashes are removed, so "---x" and "-=x" are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-a=b=c" sets a to "b=c", and "-a=" supplies an empty value
    // instead of taking the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked up after the defined flags, so a program may define its own -h or -help. The
      // Cancelled code lets Parse tell a help request from an error.
      if (name == "help" || name == "h") {
        Usage();
        return absl::CancelledError("flag: help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean flag does not take the next argument: in "-v false" the flag becomes true and
    // "false" ends the flags. Turning it off needs "-v=false".
    if (f.is_bool) {
      if (has_value) {
        if (absl::Status st = f.set(value); !st.ok()) {
          return fail(absl::StrCat("invalid boolean value ", Quote(value), " for -", name, ": ", st.message()));
        }
      } else if (absl::Status st = f.set("true"); !st.ok()) {
        return fail(absl::StrCat("invalid boolean flag ", name, ": ", st.message()));
      }
    } else {
      if (!has_value && i < args.size()) {
        // The next argument is taken whatever it looks like, so "-n -5" passes "-5" to the setter.
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      if (absl::Status st = f.set(value); !st.ok()) {
        return fail(absl::StrCat("invalid value ", Quote(value), " for flag -", name, ": ", st.message()));
      }
    }
    // Marked after the setter succeeds, so IsSet is true even for a flag given its default value,
    // but not for one whose value was refused.
    set_[name] = true;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return absl::OkStatus();
}

void FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  absl::Status s = ParseArgs(args);
  if (s.ok()) return;
  // _Exit runs no exit handlers or static destructors and need not flush stdio, so buffered output
  // is flushed first. Help exits with 0, a bad command line with 2.
  std::fflush(nullptr);
  std::_Exit(absl::IsCancelled(s) ? 0 : 2);
}

}  // namespace rt
