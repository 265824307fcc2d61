// The secret store's names and the client the settings choose.
#include "platform/secretstore/secretstore.h"

#include "absl/strings/str_cat.h"
#include "platform/datadir.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace platform::secretstore {
namespace {

settings::Setting kBackend("secretstore.backend", "local", "secret store backend: \"local\" (files)");
settings::Setting kDir("secretstore.dir", "", "directory of the embedded secret store (empty: <data dir>/secrets)");

}  // namespace

// LocalStore uses an accepted name directly as a file name, so adding "/" or "." to the allowed
// set would let names such as "../x" reach other paths. The limit counts bytes.
bool ValidSecretName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

absl::StatusOr<std::unique_ptr<Client>> NewClient(const rt::Context& ctx) {
  RT_RETURN_IF_ERROR(ctx.Err());
  std::string backend = kBackend.Get();
  // An empty setting also selects the local backend.
  if (!backend.empty() && backend != "local") {
    return absl::InvalidArgumentError(absl::StrCat("secretstore: unknown backend ", backend));
  }
  // LocalStore's constructor just keeps the string, so an unusable directory shows up at the first
  // read or Put, not here.
  return std::unique_ptr<Client>(new LocalStore(DataPath(kDir.Get(), "secrets")));
}

}  // namespace platform::secretstore
