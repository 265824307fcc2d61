#include "runtime/status.h"

#include "gtest/gtest.h"

namespace rt {
namespace {

// An error prints as its message alone, whatever its code, with the
// prefixes its callers added; OK prints "<nil>".
TEST(ErrorText, TheMessageAloneWithoutTheCodesName) {
  struct Case {
    absl::Status s;
    std::string want;
  } cases[] = {
      {Errorf("invalid -cachedir=%s; not a directory", "\"x\""), "invalid -cachedir=\"x\"; not a directory"},
      {absl::DataLossError("corrupt download"), "corrupt download"},
      {Prefix("syncing segment 3", absl::NotFoundError("no such object")), "syncing segment 3: no such object"},
      {absl::CancelledError("context canceled"), "context canceled"},
      {absl::OkStatus(), "<nil>"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace rt
