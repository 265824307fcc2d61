// The VM service's shared rules.
#include "platform/vmservice/vmservice.h"

namespace platform::vmservice {
namespace {

// Names become path elements: no separators, no dot names.
bool ValidName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

}  // namespace

absl::Status ValidateNames(const std::string& project, const std::string& zone, const std::string& instance) {
  if (!ValidName(project) || !ValidName(zone) || !ValidName(instance)) {
    return absl::InvalidArgumentError("qce: invalid project, zone or instance name");
  }
  return absl::OkStatus();
}

}  // namespace platform::vmservice
