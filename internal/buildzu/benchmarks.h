// The benchmark binaries to consider for a build: the toolchain's own
// benchmark suite in three parts, every main package of the benchmarks
// repository, and the test binaries of given packages. Each item knows how
// to build its binary under a toolchain directory on a machine.
//
//   auto items = buildzu::EnumerateBenchmarks(zb, ctx, tc, benchRev, {});
//   for (auto& b : *items) auto [remote, err] = b.build(tc, "zu", &out);
#ifndef ZU_INTERNAL_BUILDZU_BENCHMARKS_H_
#define ZU_INTERNAL_BUILDZU_BENCHMARKS_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/buildzu/buildzu.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "taskling/client.h"

namespace buildzu {

struct BenchmarkItem {
  std::string binary;  // relative to a toolchain directory on the machine
  std::vector<std::string> args{};
  std::string preamble{};  // put at the start of each output
  std::string dir{};       // working directory of the binary; "" for none
  std::vector<std::string> Output{};
  // Builds the binary under the toolchain directory; {remote error, error}.
  std::function<std::pair<absl::Status, absl::Status>(taskling::Client& tc, const std::string& zuroot, rt::Writer* w)>
      build{};

  // binary, a blank, the arguments joined by blanks.
  std::string Name() const;
};

// The items for a build: benchRev "" leaves out the benchmarks repository,
// an empty pkgs leaves out package test binaries. The first failure is
// returned, without a partial list.
absl::StatusOr<std::vector<BenchmarkItem>> EnumerateBenchmarks(ZuBuilder& zb, const rt::Context& ctx,
                                                               taskling::Client& tc, const std::string& benchRev,
                                                               const std::vector<std::string>& pkgs);

}  // namespace buildzu

#endif  // ZU_INTERNAL_BUILDZU_BENCHMARKS_H_
