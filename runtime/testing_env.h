// For tests: environment variables set for a scope and restored after it,
// and where the source and build trees are.
//
//   rt::testutil::ScopedEnv env({{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", std::nullopt}});
//   std::string script = rt::testutil::SourceDir() + "/testdata/toolchain/mkrepo.sh";
//
// The process environment is shared: use it only in tests that run no
// other thread reading it at the same time.
#ifndef ZU_RUNTIME_TESTING_ENV_H_
#define ZU_RUNTIME_TESTING_ENV_H_

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "runtime/process.h"

namespace rt::testutil {

class ScopedEnv {
 public:
  // nullopt unsets the variable.
  using Vars = std::map<std::string, std::optional<std::string>>;
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [k, v] : vars) {
      saved_[k] = rt::LookupEnv(k);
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

// The source tree: $ZU_SOURCE_DIR (set by the test runner), else the
// current directory (a test run by hand from the source root).
inline std::string SourceDir() {
  return rt::LookupEnv("ZU_SOURCE_DIR").value_or(".");
}

// The build tree: $ZU_BINARY_DIR (set by the test runner), else the
// parent of the directory holding this program (build/tests/x -> build).
inline std::string BinaryDir() {
  if (std::optional<std::string> d = rt::LookupEnv("ZU_BINARY_DIR")) return *d;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("build") : exe.parent_path().parent_path().string();
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_ENV_H_
