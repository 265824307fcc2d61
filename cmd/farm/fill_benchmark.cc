// How fast a new farm fills the grid: the launcher started on a new state
// directory and free ports, then the cells of the fixture's commits counted
// every two seconds from "The farm is up" on, until no cell has filled for
// -settle (the cells left empty are those the farm cannot build) or -limit
// passes. Prints the cells filled after one, two and three minutes, the
// final count and when the last one filled.
//
//   fill_benchmark [-settle 2m] [-limit 15m]
//
// The programs are those of ZU_BINARY_DIR (default: this build), so the same
// benchmark measures another build of the farm too. Run it under taskset to
// give the farm a number of processors.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "cmd/farm/testing_farm.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"

namespace {

// The filled cells of the fixture's rows (of every repository) in the grid.
int Filled(const types::BuildStatus& grid) {
  int n = 0;
  for (const auto& rev : grid.Revisions) {
    for (const auto& r : rev.Results) n += !r.empty();
  }
  return n;
}

int Cells(const types::BuildStatus& grid) {
  int n = 0;
  for (const auto& rev : grid.Revisions) n += static_cast<int>(rev.Results.size());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  absl::Duration settle = absl::Minutes(2), limit = absl::Minutes(15);
  rt::FlagSet fs("fill_benchmark");
  fs.Duration(&settle, "settle", settle, "how long no cell may fill before the count is final");
  fs.Duration(&limit, "limit", limit, "the longest the benchmark waits after the farm is up");
  fs.Parse(argc, argv);

  rt::testutil::TempDir tmp;
  const int base = farmtest::FreePorts();
  if (base == 0) {
    std::fprintf(stderr, "fill_benchmark: no free ports\n");
    return 1;
  }
  std::printf("fill benchmark: programs of %s, %zu usable processors, ports %d-%d\n", farmtest::BinaryDir().c_str(),
              rt::UsableCPUs(), base, base + farmtest::kFarmPorts - 1);
  farmtest::Launcher farm(tmp.path() + "/state", base);
  if (!farm.WaitUp(absl::Minutes(5))) {
    std::fprintf(stderr, "fill_benchmark: the farm did not come up:\n%s\n", farm.Output().c_str());
    return 1;
  }
  const absl::Time up = absl::Now();
  std::map<int, int> at_minute;  // minute -> cells filled then
  int filled = 0, cells = 0;
  absl::Time last_fill = up;
  while (absl::Now() - up < limit && absl::Now() - last_fill < settle) {
    auto grid = farm.Grid();
    if (grid.ok()) {
      int f = Filled(*grid);
      cells = Cells(*grid);
      if (f > filled) {
        filled = f;
        last_fill = absl::Now();
      }
    }
    const int minute = static_cast<int>(absl::ToInt64Minutes(absl::Now() - up));
    for (int m = 1; m <= 3; m++) {
      if (minute >= m && !at_minute.count(m)) at_minute[m] = filled;
    }
    rt::SleepFor(rt::Background(), absl::Seconds(2)).IgnoreError();
  }
  for (int m = 1; m <= 3; m++) {
    if (!at_minute.count(m)) at_minute[m] = filled;
  }
  std::printf("cells of the grid's rows: %d; filled after 1 min: %d, 2 min: %d, 3 min: %d; final: %d (the last "
              "at %.0f s after the farm was up)\n",
              cells, at_minute[1], at_minute[2], at_minute[3], filled, absl::ToDoubleSeconds(last_fill - up));
  std::printf("%s\n", farm.Stop().c_str());
  return 0;
}
