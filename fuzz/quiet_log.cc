// Linked into every fuzz target: the process log stays silent (a target
// logs on most inputs), unless ZU_FUZZ_LOG is set.
#include <cstdlib>
#include <string_view>

#include "runtime/log.h"
#include "runtime/process.h"

namespace {

const bool kQuiet = [] {
  if (!rt::LookupEnv("ZU_FUZZ_LOG")) rt::log::SetOutput([](std::string_view) {});
  return true;
}();

}  // namespace
