// The embedded secret store: one private file per secret.
#include "platform/secretstore/secretstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "platform/datadir.h"
#include "runtime/status.h"

namespace platform::secretstore {
namespace {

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
  std::vector<std::string> el = absl::StrSplit(req.name, '/');
  if (el.size() != 6 || el[0] != "projects" || !Plain(el[1]) || el[2] != "secrets" || el[4] != "versions") {
    return absl::InvalidArgumentError("secretstore: malformed secret version name");
  }
  if (!ValidSecretName(el[3])) {
    return absl::InvalidArgumentError("secretstore: invalid secret name (allowed: A-Z a-z 0-9 _ -)");
  }
  if (el[5] != "latest") {
    return absl::NotFoundError(absl::StrCat("secretstore: secret ", el[3], " has no version ", el[5]));
  }
  std::string path = absl::StrCat(dir_, "/", el[3]);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return absl::NotFoundError(absl::StrCat("secretstore: secret ", el[3], " not found"));
    return absl::PermissionDeniedError(
        absl::StrCat("secretstore: reading secret ", el[3], ": ", std::strerror(errno)));
  }
  AccessSecretVersionResponse resp;
  resp.name = req.name;
  resp.payload.emplace();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return absl::InternalError(absl::StrCat("secretstore: reading secret ", el[3], ": ", std::strerror(e)));
    }
    if (n == 0) break;
    resp.payload->data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return resp;
}

absl::Status LocalStore::Put(const std::string& name, const std::string& value) {
  if (!ValidSecretName(name)) {
    return absl::InvalidArgumentError("secretstore: invalid secret name (allowed: A-Z a-z 0-9 _ -)");
  }
  RT_RETURN_IF_ERROR(MakeDirs(dir_, 0700));
  std::mt19937_64 rng(std::random_device{}());
  std::string tmp = absl::StrCat(dir_, "/.tmp.", getpid(), ".", rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return absl::InternalError(absl::StrCat("secretstore: storing ", name, ": ", std::strerror(errno)));
  ::fchmod(fd, 0600);  // whatever the umask
  std::string_view d = value;
  absl::Status s;
  while (!d.empty()) {
    ssize_t n = ::write(fd, d.data(), d.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      s = absl::InternalError(absl::StrCat("secretstore: storing ", name, ": ", std::strerror(errno)));
      break;
    }
    d.remove_prefix(static_cast<size_t>(n));
  }
  if (s.ok() && ::fsync(fd) != 0) s = absl::InternalError(absl::StrCat("secretstore: storing ", name));
  ::close(fd);
  if (s.ok() && ::rename(tmp.c_str(), absl::StrCat(dir_, "/", name).c_str()) != 0) {
    s = absl::InternalError(absl::StrCat("secretstore: storing ", name, ": ", std::strerror(errno)));
  }
  if (!s.ok()) ::unlink(tmp.c_str());
  return s;
}

}  // namespace platform::secretstore
