// The command-line switches change process-wide state that can be set only
// once, so every case runs in a child process of its own.
#include <cstdlib>
#include <string>
#include <vector>

#include "buildenv/buildenv.h"
#include "gtest/gtest.h"
#include "runtime/flag.h"

namespace buildenv {
namespace {

enum class Reg { kAll, kStagingOnly };

// Registers, parses args and exits with 0 for Production, 1 for Staging,
// 2 for Development, 9 for a parse error.
[[noreturn]] void Choose(Reg reg, const std::vector<std::string>& args) {
  rt::FlagSet fs("tool");
  fs.SetOutput([](const std::string&) {});
  if (reg == Reg::kAll) {
    RegisterFlags(&fs);
  } else {
    RegisterStagingFlag(&fs);
  }
  if (!fs.ParseArgs(args).ok()) std::_Exit(9);
  Environment* e = FromFlags();
  std::_Exit(e == Production() ? 0 : e == Staging() ? 1 : e == Development() ? 2 : 8);
}

TEST(FromFlagsDeathTest, Choice) {
  struct Case {
    Reg reg;
    std::vector<std::string> args;
    int want;
  };
  const Case cases[] = {
      {Reg::kAll, {}, 0},
      {Reg::kAll, {"-staging"}, 1},
      {Reg::kAll, {"--staging=true"}, 1},
      {Reg::kAll, {"-staging=false"}, 0},
      {Reg::kAll, {"-localdev"}, 2},
      {Reg::kAll, {"-staging", "-localdev"}, 2},
      {Reg::kAll, {"-localdev", "-staging"}, 2},
      {Reg::kStagingOnly, {}, 0},
      {Reg::kStagingOnly, {"-staging"}, 1},
      {Reg::kStagingOnly, {"-localdev"}, 9},  // not a registered switch
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EXIT(Choose(c.reg, c.args), testing::ExitedWithCode(c.want), "") << label;
  }
}

TEST(FromFlagsDeathTest, Misuse) {
  const std::string dup = "duplicate call to RegisterFlags or RegisterStagingFlag";
  EXPECT_EXIT(
      {
        rt::FlagSet fs("tool");
        RegisterFlags(&fs);
        RegisterFlags(&fs);
      },
      testing::ExitedWithCode(1), dup);
  EXPECT_EXIT(
      {
        rt::FlagSet fs("tool");
        RegisterFlags(&fs);
        RegisterStagingFlag(&fs);
      },
      testing::ExitedWithCode(1), dup);
  EXPECT_EXIT(
      {
        rt::FlagSet fs("tool");
        RegisterStagingFlag(&fs);
        RegisterFlags(&fs);
      },
      testing::ExitedWithCode(1), dup);
  EXPECT_EXIT(FromFlags(), testing::ExitedWithCode(1), "FromFlags called without RegisterFlags");
}

}  // namespace
}  // namespace buildenv
