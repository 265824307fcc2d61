// Helpers shared by the agent's benchmarks: timing and a source-like tree.
#ifndef ZU_TASKLING_BENCHUTIL_H_
#define ZU_TASKLING_BENCHUTIL_H_

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/process.h"

namespace taskling_agent::bench {

namespace fs = std::filesystem;

inline double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a shell command and returns its wall time, or -1 on failure.
inline double Timed(const std::string& sh) {
  auto t0 = std::chrono::steady_clock::now();
  rt::Command c({"/bin/sh", "-c", sh});
  std::string out;
  if (!c.CombinedOutput(&out).ok()) {
    std::fprintf(stderr, "failed: %s\n%s\n", sh.c_str(), out.c_str());
    return -1;
  }
  return Since(t0);
}

// Copies /usr/include (repeatedly) under dst until want bytes are there;
// returns the bytes copied.
inline size_t MakeTree(const std::string& dst, size_t want) {
  size_t total = 0;
  std::error_code ec;
  for (int copy = 0; total < want; copy++) {
    size_t before = total;
    for (auto it = fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && total < want; it.increment(ec)) {
      if (ec) break;
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      fs::path rel = fs::relative(it->path(), "/usr/include", ec);
      fs::path out = fs::path(dst) / ("copy" + std::to_string(copy)) / rel;
      fs::create_directories(out.parent_path(), ec);
      fs::copy_file(it->path(), out, fs::copy_options::overwrite_existing, ec);
      total += it->file_size(ec);
    }
    if (total == before) break;
  }
  return total;
}

}  // namespace taskling_agent::bench

#endif  // ZU_TASKLING_BENCHUTIL_H_
