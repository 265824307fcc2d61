// A temporary directory for a test: made private under $TMPDIR (else /tmp)
// when constructed, removed with everything in it when destroyed.
//
//   rt::testutil::TempDir dir("objstore-test-");
//   OpenLocal(dir / "store");
//
// For tests only: a directory that cannot be made ends the program.
#ifndef ZU_RUNTIME_TESTING_TEMPDIR_H_
#define ZU_RUNTIME_TESTING_TEMPDIR_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/io.h"

namespace rt::testutil {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zu-test-") {
    auto d = MakeTempDir(prefix);
    if (!d.ok()) {
      std::fprintf(stderr, "TempDir: %s\n", std::string(d.status().message()).c_str());
      std::abort();
    }
    path_ = *d;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { RemoveAll(path_).IgnoreError(); }

  const std::string& path() const { return path_; }
  // The path of rel inside the directory.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_TEMPDIR_H_
