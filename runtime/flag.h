// Command-line flags.
//
// Flags take one or two leading dashes ("-v", "--v"), values as "-name=value"
// or "-name value"; booleans as "-x", "-x=true", "-x=false" (never "-x false").
// Parsing stops at the first non-flag argument or after "--". "-h"/"-help"
// print the usage and exit 0 (unless a "h"/"help" flag is defined); a
// malformed flag prints the error and usage on standard error and exits 2.
//
//   rt::FlagSet flags("taskling");
//   std::string listen = ":80";
//   flags.String(&listen, "listen", ":80", "address to listen on");
//   flags.Parse(argc, argv);          // exits on error
//   flags.Args();                     // the remaining arguments
#ifndef ZU_RUNTIME_FLAG_H_
#define ZU_RUNTIME_FLAG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace rt {

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definer stores the default into *p and registers the flag. Defining
  // a name twice is a programming error: it prints "NAME flag redefined: x"
  // and aborts. Integers accept 0x/0o/0b prefixes and a leading 0 for octal;
  // booleans 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
  void Bool(bool* p, const std::string& name, bool def, const std::string& usage);
  void String(std::string* p, const std::string& name, const std::string& def, const std::string& usage);
  void Int(int* p, const std::string& name, int def, const std::string& usage);
  void Int64(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void Float(double* p, const std::string& name, double def, const std::string& usage);
  void Duration(absl::Duration* p, const std::string& name, absl::Duration def, const std::string& usage);
  // A flag that may repeat; each occurrence appends.
  void StringList(std::vector<std::string>* p, const std::string& name, const std::string& usage);
  // A flag with a parse function of its own; is_bool makes "-x" alone valid (value "true").
  void Func(const std::string& name, const std::string& usage,
            std::function<absl::Status(const std::string&)> set, bool is_bool = false);

  // Parses args (without the program name). Returns the error for a bad
  // flag (after printing it and the usage); for -h/-help returns
  // absl::CancelledError("flag: help requested") after printing the usage.
  absl::Status ParseArgs(const std::vector<std::string>& args);
  // Parses argv[1..]; exits 2 on a bad flag, 0 on -h/-help.
  void Parse(int argc, char** argv);

  const std::vector<std::string>& Args() const { return args_; }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : ""; }
  size_t NArg() const { return args_.size(); }
  // True if the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // The usage text printer; the default prints "Usage of NAME:" and the defaults.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // "  -name type\n    \tusage (default ...)" lines, sorted by name; a word
  // in `back quotes` in the usage names the value. PrintDefaults writes
  // them to the output.
  std::string Defaults() const;
  void PrintDefaults() const;
  // Where usage and errors are written (tests); default standard error.
  void SetOutput(std::function<void(const std::string&)> out) { out_ = std::move(out); }

 private:
  struct Flag {
    std::string name, usage, def_value, type_name;
    std::string zero_value;  // the default that the usage does not mention
    bool quote_default = false;
    bool is_bool = false;
    std::function<absl::Status(const std::string&)> set;
  };
  void Define(Flag f);
  void Print(const std::string& s) const;
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
  std::function<void(const std::string&)> out_;
};

}  // namespace rt

#endif  // ZU_RUNTIME_FLAG_H_
