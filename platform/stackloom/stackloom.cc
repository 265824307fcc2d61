/*
 * Holds what does not depend on how a backend stores its data: the two settings, the name check,
 * the printed form of an operation, and the factory that builds the embedded service on the
 * configured directory.
 */
#include "platform/stackloom/stackloom.h"

#include "absl/strings/str_cat.h"
#include "platform/datadir.h"
#include "runtime/format.h"
#include "settings/settings.h"

namespace platform::stackloom {

namespace {

settings::Setting kBackend("stackloom.backend", "local", "deployment-template service backend: \"local\" (files)");
settings::Setting kDir("stackloom.dir", "", "directory of the embedded deployment-template service (empty: <data dir>/stackloom)");

}  // namespace

// Keeps a name from reaching outside its directory: "a/b" or ".." would change the path it is
// joined into.
bool ValidName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

std::string FormatOperation(const Operation& op) {
  return rt::FormatRecord({{"Name", op.Name},
                           {"OperationType", op.OperationType},
                           {"TargetLink", op.TargetLink},
                           {"Status", op.Status},
                           {"StatusMessage", op.StatusMessage}});
}

std::string LocalDir() { return DataPath(kDir.Get(), "stackloom"); }

absl::StatusOr<std::unique_ptr<Client>> NewClient() {
  const std::string b = kBackend.Get();
  // An empty setting counts as "local"; another value is an error, not a fallback.
  if (!b.empty() && b != "local") return absl::InvalidArgumentError(absl::StrCat("stackloom: unknown backend ", b));
  return std::make_unique<LocalStackloom>(LocalDir());
}

}  // namespace platform::stackloom
