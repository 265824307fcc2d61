// For benchmarks: what the process uses and the quantiles of timings.
//
//   std::printf("threads %s, VmRSS %s\n", rt::testutil::ProcStatus("Threads").c_str(),
//               rt::testutil::ProcStatus("VmRSS").c_str());
//   std::sort(us.begin(), us.end());
//   std::printf("p99 %.2f ms\n", rt::testutil::QuantileMs(us, 0.99));
#ifndef ZU_RUNTIME_TESTING_BENCH_H_
#define ZU_RUNTIME_TESTING_BENCH_H_

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/io.h"

namespace rt::testutil {

// The value of a line of /proc/self/status ("Threads", "VmRSS", "VmHWM"),
// "?" when there is none.
inline std::string ProcStatus(const std::string& key) {
  std::string all = rt::ReadFile("/proc/self/status").value_or("");
  for (absl::string_view line : absl::StrSplit(all, '\n')) {
    if (absl::StartsWith(line, key + ":")) return std::string(absl::StripAsciiWhitespace(line.substr(key.size() + 1)));
  }
  return "?";
}

// Milliseconds at quantile q of sorted samples in microseconds; 0 for none.
inline double QuantileMs(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i = std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()));
  return sorted[i] / 1000;
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_BENCH_H_
