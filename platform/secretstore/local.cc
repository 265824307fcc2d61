// The embedded secret store: one private file per secret.
#include "platform/secretstore/secretstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "platform/datadir.h"
#include "runtime/io.h"
#include "runtime/status.h"

namespace platform::secretstore {
namespace {

// Dots are allowed here, unlike in ValidSecretName, so "." and ".." need their own refusal. The
// result only gates the project part, which never enters a file path.
bool Plain(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return s != "." && s != "..";
}

}  // namespace

absl::StatusOr<AccessSecretVersionResponse> LocalStore::AccessSecretVersion(const rt::Context& ctx,
                                                                            const AccessSecretVersionRequest& req) {
  RT_RETURN_IF_ERROR(ctx.Err());
  // The split keeps empty parts, so a well-formed name has exactly six. A slash inside the
  // secret's name makes seven, and an empty name makes one; both are refused.
  std::vector<std::string> el = absl::StrSplit(req.name, '/');
  if (el.size() != 6 || el[0] != "projects" || !Plain(el[1]) || el[2] != "secrets" || el[4] != "versions") {
    return absl::InvalidArgumentError("secretstore: malformed secret version name");
  }
  // Must stay ahead of the path built below: by refusing "/" and "." it keeps the name a single
  // entry inside dir_.
  if (!ValidSecretName(el[3])) {
    return absl::InvalidArgumentError("secretstore: invalid secret name (allowed: A-Z a-z 0-9 _ -)");
  }
  // Answered without looking at the disk, so another version is NotFound whether or not the secret
  // exists.
  if (el[5] != "latest") {
    return absl::NotFoundError(absl::StrCat("secretstore: secret ", el[3], " has no version ", el[5]));
  }
  std::string path = absl::StrCat(dir_, "/", el[3]);
  // O_NOFOLLOW makes the open fail when the secret's own entry is a symbolic link; links in the
  // directories above it are still followed.
  auto f = rt::File::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!f.ok()) {
    // Only absence is reported as NotFound; any other failure to open becomes PermissionDenied,
    // whatever its cause.
    if (absl::IsNotFound(f.status())) return absl::NotFoundError(absl::StrCat("secretstore: secret ", el[3], " not found"));
    return absl::PermissionDeniedError(absl::StrCat("secretstore: reading secret ", el[3], ": ", f.status().message()));
  }
  AccessSecretVersionResponse resp;
  resp.name = req.name;
  auto data = rt::ReadAll(**f);
  if (!data.ok()) {
    return absl::InternalError(absl::StrCat("secretstore: reading secret ", el[3], ": ", data.status().message()));
  }
  // Set even for an empty file, so a secret stored as "" comes back as a payload with no bytes.
  resp.payload.emplace();
  resp.payload->data = std::move(*data);
  return resp;
}

absl::Status LocalStore::Put(const std::string& name, const std::string& value) {
  if (!ValidSecretName(name)) {
    return absl::InvalidArgumentError("secretstore: invalid secret name (allowed: A-Z a-z 0-9 _ -)");
  }
  // The directory is made on the first Put, not by the constructor.
  RT_RETURN_IF_ERROR(MakeDirs(dir_, 0700));
  // Written beside the secret and renamed over it, private whatever the umask.
  absl::Status s = rt::WriteFileAtomic(absl::StrCat(dir_, "/", name), value, 0600);
  if (!s.ok()) s = absl::InternalError(absl::StrCat("secretstore: storing ", name, ": ", s.message()));
  return s;
}

}  // namespace platform::secretstore
