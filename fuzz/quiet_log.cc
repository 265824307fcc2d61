// Linked into every fuzz target: the process log stays silent (a target
// logs on most inputs), unless ZU_FUZZ_LOG is set.
#include <cstdlib>
#include <string_view>

#include "runtime/log.h"

namespace {

const bool kQuiet = [] {
  if (std::getenv("ZU_FUZZ_LOG") == nullptr) rt::log::SetOutput([](std::string_view) {});
  return true;
}();

}  // namespace
