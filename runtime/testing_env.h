// For tests: environment variables set for a scope and restored after it.
//
//   rt::testutil::ScopedEnv env({{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", std::nullopt}});
//
// The process environment is shared: use it only in tests that run no
// other thread reading it at the same time.
#ifndef ZU_RUNTIME_TESTING_ENV_H_
#define ZU_RUNTIME_TESTING_ENV_H_

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace rt::testutil {

class ScopedEnv {
 public:
  // nullopt unsets the variable.
  using Vars = std::map<std::string, std::optional<std::string>>;
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      Apply(k, v);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) Apply(k, v);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Apply(const std::string& k, const std::optional<std::string>& v) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
  Vars saved_;
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_ENV_H_
