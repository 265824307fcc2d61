// Deployment settings: the constants a deployment chooses (project ids and
// numbers, host names, buckets, URLs, addresses, owners, mail domains, data
// directories of the local backends).
//
// Each setting is declared once, next to the code that uses it, with a
// default that works on one machine or a placeholder under a reserved name
// (".example"):
//
//   static settings::Setting kProdHost("coordinator_instance.prod_host", "farmer.zu.example",
//                                      "host name of the production coordinator");
//   ... kProdHost.Get() ...
//
// Values are looked up, in order: settings::Set (programs and tests); the
// environment variable ZU_SETTING_<NAME> (name upper-cased, every character
// other than a letter or digit turned into '_'); a line "name=value" of the
// file named by $ZU_SETTINGS_FILE; the default. Thread-safe.
#ifndef ZU_SETTINGS_SETTINGS_H_
#define ZU_SETTINGS_SETTINGS_H_

#include <string>
#include <vector>

namespace settings {

class Setting {
 public:
  Setting(std::string name, std::string def, std::string help);
  std::string Get() const;
  const std::string& name() const { return name_; }
  const std::string& default_value() const { return def_; }
  const std::string& help() const { return help_; }

 private:
  std::string name_, def_, help_;
};

// Looks a setting up by name; the registered default when no override, ""
// for an unknown name.
std::string Get(const std::string& name);
// Overrides a setting in this process.
void Set(const std::string& name, const std::string& value);
// Removes an override made by Set.
void Unset(const std::string& name);
// The environment variable that overrides name.
std::string EnvName(const std::string& name);

struct Info {
  std::string name, value, default_value, help;
};
// Every registered setting with its current value, sorted by name.
std::vector<Info> All();

}  // namespace settings

#endif  // ZU_SETTINGS_SETTINGS_H_
