#include "settings/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace settings {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, const Setting*> defined;  // guarded by mu
  std::map<std::string, std::string> overrides;   // guarded by mu
  bool file_loaded = false;                       // guarded by mu
  std::map<std::string, std::string> file;        // guarded by mu
};

Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

void LoadFileLocked(Registry& r) {
  if (r.file_loaded) return;
  r.file_loaded = true;
  const char* path = std::getenv("ZU_SETTINGS_FILE");
  if (path == nullptr || *path == 0) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(0, 1);
    r.file[k] = v;
  }
}

std::string Lookup(const std::string& name, const std::string& def) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  if (auto it = r.overrides.find(name); it != r.overrides.end()) return it->second;
  if (const char* e = std::getenv(EnvName(name).c_str())) return e;
  LoadFileLocked(r);
  if (auto it = r.file.find(name); it != r.file.end()) return it->second;
  return def;
}

}  // namespace

std::string EnvName(const std::string& name) {
  std::string out = "ZU_SETTING_";
  for (char c : name) {
    out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_';
  }
  return out;
}

Setting::Setting(std::string name, std::string def, std::string help)
    : name_(std::move(name)), def_(std::move(def)), help_(std::move(help)) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  r.defined[name_] = this;
}

std::string Setting::Get() const { return Lookup(name_, def_); }

std::string Get(const std::string& name) {
  std::string def;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> l(r.mu);
    if (auto it = r.defined.find(name); it != r.defined.end()) def = it->second->default_value();
  }
  return Lookup(name, def);
}

void Set(const std::string& name, const std::string& value) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  r.overrides[name] = value;
}

void Unset(const std::string& name) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  r.overrides.erase(name);
}

std::vector<Info> All() {
  std::vector<const Setting*> defs;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> l(r.mu);
    for (auto& [k, s] : r.defined) defs.push_back(s);
  }
  std::vector<Info> out;
  for (const Setting* s : defs) out.push_back({s->name(), s->Get(), s->default_value(), s->help()});
  return out;
}

}  // namespace settings
