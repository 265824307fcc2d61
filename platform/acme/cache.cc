/*
 * Keeps each certificate cache entry as one file in dir_, with the key as its name. Each operation
 * first checks the context and then the key, before it touches the disk. Only Put creates the
 * directory.
 */
#include "platform/acme/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"
#include "runtime/io.h"
#include "runtime/status.h"

namespace platform::acme {

namespace {

// IsCacheMiss compares this text as well as the code, so another NotFound error is not taken for a
// miss.
constexpr char kMissMessage[] = "acme: certificate cache miss";

absl::Status CheckKey(const std::string& key) {
  // The key must stay a single path component: ".." or a slash could lead out of dir_, and a NUL
  // would cut the path short in system calls.
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos ||
      key.find('\0') != std::string::npos) {
    return absl::InvalidArgumentError(absl::StrCat("acme: invalid cache key \"", key, "\""));
  }
  return absl::OkStatus();
}

// Creates dir and its missing parents; the new ones get mode 0700.
absl::Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return absl::InvalidArgumentError("acme: empty cache directory");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return absl::FailedPreconditionError(absl::StrCat("acme: ", dir, " is not a directory"));
    return absl::OkStatus();
  }
  auto slash = dir.find_last_of('/');
  // "/a/b" first makes "/a", whose only slash is at 0, so the recursion stops before the root.
  if (slash != std::string::npos && slash > 0) RT_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash)));
  // EEXIST is accepted because another process may create the directory after the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return rt::ErrnoError(errno, "mkdir " + dir);
  return absl::OkStatus();
}

}  // namespace

absl::Status CacheMissError() { return absl::NotFoundError(kMissMessage); }

bool IsCacheMiss(const absl::Status& s) { return absl::IsNotFound(s) && s.message() == kMissMessage; }

absl::StatusOr<std::string> DirCache::Get(const rt::Context& ctx, const std::string& key) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(CheckKey(key));
  std::string path = dir_ + "/" + key;
  auto f = rt::File::Open(path);
  if (!f.ok()) {
    if (absl::IsNotFound(f.status())) return CacheMissError();
    return f.status();
  }
  auto data = rt::ReadAll(**f);
  (*f)->Close().IgnoreError();
  // A failed read is returned as its own error, not as a miss.
  return data;
}

absl::Status DirCache::Put(const rt::Context& ctx, const std::string& key, const std::string& data) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(CheckKey(key));
  RT_RETURN_IF_ERROR(MkdirAll(dir_));
  // Written beside the entry and renamed over it, so that a reader never
  // sees half an entry and a failed write leaves the old one.
  return rt::WriteFileAtomic(dir_ + "/" + key, data, 0600);
}

absl::Status DirCache::Delete(const rt::Context& ctx, const std::string& key) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(CheckKey(key));
  std::string path = dir_ + "/" + key;
  // An entry that is already gone counts as deleted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return rt::ErrnoError(errno, "remove " + path);
  return absl::OkStatus();
}

}  // namespace platform::acme
