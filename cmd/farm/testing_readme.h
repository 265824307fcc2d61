// For tests of the README's steps as written: a code block of the README,
// and its text on a farm of the test's own (the default farm's ports
// replaced by the test farm's).
//
//   auto block = farmtest::ReadmeBlock(readme, "Developers lease one of the farm's machines");
//   std::string steps = farmtest::OnPorts(*block, farm.Base(), "/tmp/", tmp + "/");
#ifndef ZU_CMD_FARM_TESTING_README_H_
#define ZU_CMD_FARM_TESTING_README_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace farmtest {

// The lines of the code block (indented by four spaces; the indentation
// removed) that follows the paragraph holding marker; an error when the
// README has no such paragraph or block.
absl::StatusOr<std::vector<std::string>> ReadmeBlock(const std::string& readme, const std::string& marker);

// line with the default farm's ports (8150 and the kFarmPorts - 1 above it, as whole numbers)
// moved to the farm at base, and every from replaced by to.
std::string OnPorts(const std::string& line, int base, const std::string& from = "", const std::string& to = "");

}  // namespace farmtest

#endif  // ZU_CMD_FARM_TESTING_README_H_
