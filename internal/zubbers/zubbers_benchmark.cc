// Prints how long building the directory from a table of the real one's
// shape takes, and the cost of one lookup.
#include <cstdio>

#include "absl/time/clock.h"
#include "internal/zubbers/shape_table.h"
#include "internal/zubbers/zubbers.h"
#include "runtime/init.h"

int main() {
  rt::InitProcess();
  auto rows = zubbers::testing::ShapeTable();
  constexpr int kRuns = 50;
  absl::Time start = absl::Now();
  size_t keys = 0;
  // The rows are made before the clock starts, but each run includes constructing and destroying
  // its directory.
  for (int r = 0; r < kRuns; r++) {
    zubbers::Directory d({"zu.example", "quarvel.example"});
    for (const auto& row : rows) d.addPerson(row);
    keys = d.NumKeys();
  }
  absl::Duration build = (absl::Now() - start) / kRuns;
  // Built before the clock restarts, so only lookups are timed below.
  zubbers::Directory d({"zu.example", "quarvel.example"});
  for (const auto& row : rows) d.addPerson(row);
  constexpr int kLookups = 1000000;
  start = absl::Now();
  int found = 0;
  // Row 1000 has two ids (1000 % 3 is 1) and so no handle: even turns miss, odd turns find person
  // 77, and found ends at 500000.
  for (int i = 0; i < kLookups; i++) found += d.GetPerson(i % 2 ? "SAMPLE PERSON 77" : "@handle1000") != nullptr;
  absl::Duration look = (absl::Now() - start) / kLookups;
  std::printf("directory of %zu rows, %zu keys: build %.3f ms, lookup %.0f ns (%d found)\n", rows.size(), keys,
              absl::ToDoubleMilliseconds(build), absl::ToDoubleNanoseconds(look), found);
  return 0;
}
