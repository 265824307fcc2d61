// The object store's shared rules and the client the settings choose.
#include "platform/objstore/objstore.h"

#include "absl/strings/str_cat.h"
#include "platform/datadir.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace platform::objstore {
namespace {

settings::Setting kBackend("objstore.backend", "local", "object store backend: \"local\" (directories)");
settings::Setting kDir("objstore.dir", "", "directory of the embedded object store (empty: <data dir>/objstore)");

}  // namespace

absl::Status ObjectNotExistError() { return absl::NotFoundError("objstore: object doesn't exist"); }
absl::Status BucketNotExistError() { return absl::NotFoundError("objstore: bucket doesn't exist"); }

absl::Status ValidateBucketName(const std::string& b) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !b.empty() && b.size() <= 222 && alnum(b.front()) && alnum(b.back()) && b.find("..") == std::string::npos;
  for (char c : b) ok = ok && (alnum(c) || c == '-' || c == '_' || c == '.');
  if (!ok) return absl::InvalidArgumentError(absl::StrCat("objstore: invalid bucket name ", b));
  return absl::OkStatus();
}

absl::Status ValidateObjectName(const std::string& n) {
  if (n.empty() || n.size() > 1024 || n.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
    return absl::InvalidArgumentError("objstore: invalid object name");
  }
  return absl::OkStatus();
}

std::string LocalDir() { return platform::DataPath(kDir.Get(), "objstore"); }

absl::StatusOr<std::shared_ptr<Client>> NewClient(const rt::Context& ctx) {
  RT_RETURN_IF_ERROR(ctx.Err());
  std::string backend = kBackend.Get();
  if (!backend.empty() && backend != "local") {
    return absl::InvalidArgumentError(absl::StrCat("objstore: unknown backend ", backend));
  }
  return OpenLocal(LocalDir());
}

}  // namespace platform::objstore
