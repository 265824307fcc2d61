// File-system helpers of the agent: path validation, the portable file
// mode, the ordered tree walk and removal of read-only trees.
#ifndef ZU_CMD_TASKLING_FSUTIL_H_
#define ZU_CMD_TASKLING_FSUTIL_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "taskling/filemode.h"

namespace taskling_agent {

// The portable file mode (taskling/filemode.h), under the agent's names.
using taskling::filemode::kModeAppend;
using taskling::filemode::kModeCharDevice;
using taskling::filemode::kModeDevice;
using taskling::filemode::kModeDir;
using taskling::filemode::kModeExclusive;
using taskling::filemode::kModeIrregular;
using taskling::filemode::kModeNamedPipe;
using taskling::filemode::kModePerm;
using taskling::filemode::kModeSetgid;
using taskling::filemode::kModeSetuid;
using taskling::filemode::kModeSocket;
using taskling::filemode::kModeSticky;
using taskling::filemode::kModeSymlink;
using taskling::filemode::kModeTemporary;
using taskling::filemode::kModeType;
using taskling::filemode::ModeFromStat;
using taskling::filemode::ModeString;

// st_mode permission and special bits (suid, sgid, sticky) of a mode.
mode_t UnixPermBits(uint32_t mode);

// validRelPath: non-empty, no NUL, no backslash, not absolute, no "../",
// not "..", not ending in "/..".
bool ValidRelPath(const std::string& p);
// validRelativeDir: no NUL, no backslash, not absolute, and the cleaned form does not
// climb out ("" and "a/../b" are valid).
bool ValidRelativeDir(const std::string& d);
// Lexical cleaning: repeated "/" and "." dropped, "x/.." removed, "" -> ".".
std::string CleanPath(const std::string& p);
// dir joined with rel by "/", cleaned ("" rel gives dir).
std::string JoinPath(const std::string& dir, const std::string& rel);
// What comes before the last "/" ("." when none, "/" for "/x") and after it.
std::string PathDir(const std::string& p);
std::string PathBase(const std::string& p);

// The system error of op on path, worded "op path: no such file or directory".
absl::Status PathError(const std::string& op, const std::string& path, int err);

// Creates dir and its missing parents with mode perm, one level after
// another (no recursion); dir must be within the system's path limits.
absl::Status MkdirAll(const std::string& dir, mode_t perm = 0755);

// A descriptor it owns; the destructor closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Paths beneath a directory. The agent's file routes take paths relative to
// the work directory and resolve them beneath its descriptor: a component
// that is "..", or a symbolic link (left by a build step) whose target lies
// outside, fails with a 400 error (httperror.h) instead of reaching a file
// outside. Links that stay inside are followed.
//
// CheckPathLimits refuses, before any walk, a relative path that the system
// could not name below base: longer than PATH_MAX with base, or a component
// longer than NAME_MAX. (This bounds the number of components too.)
absl::Status CheckPathLimits(const std::string& base, const std::string& rel);
// openat2(dirfd, rel, flags | O_CLOEXEC) resolved beneath dirfd; rel "" or
// "." is dirfd's directory itself. display names the path in errors.
absl::StatusOr<UniqueFd> OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode,
                                     const std::string& display);
// Creates the directory rel beneath dirfd and its missing parents with mode
// perm, one level after another, and returns it opened (O_PATH). An
// existing non-directory in the way is an error ("not a directory").
absl::StatusOr<UniqueFd> MkdirAllBeneath(int dirfd, const std::string& rel, mode_t perm,
                                         const std::string& display);
// A file written under a temporary name (".<name>.part-XXXXXX") in the
// directory dirfd and renamed to name by Commit, so that readers never see
// part of it; the destructor removes it unless committed, so that no error
// path leaves it behind. dirfd must outlive it.
class PartFile {
 public:
  // Creates the temporary file (mode 0600). display names name in errors.
  static absl::StatusOr<std::unique_ptr<PartFile>> Create(int dirfd, const std::string& name,
                                                          const std::string& display);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  int fd() const { return fd_.get(); }
  // Closes the file and renames it to name, replacing what is there (a
  // symbolic link itself, never its target).
  absl::Status Commit();

 private:
  PartFile(int dirfd, std::string name, std::string tmp, UniqueFd fd, std::string display)
      : dirfd_(dirfd), name_(std::move(name)), tmp_(std::move(tmp)), display_(std::move(display)), fd_(std::move(fd)) {}
  int dirfd_;
  std::string name_, tmp_, display_;
  UniqueFd fd_;
  bool done_ = false;
};

// lstat of rel beneath dirfd (a final symbolic link is not followed).
absl::Status LstatBeneath(int dirfd, const std::string& rel, struct stat* st, const std::string& display);
// RemoveAll of rel beneath dirfd (rel itself removed; a final link is
// removed, not followed); a missing rel is success. Not recursive.
absl::Status RemoveAllBeneath(int dirfd, const std::string& rel, const std::string& display);

// Depth-first walk from root (visited first, with rel ""), each directory's
// entries in byte order, without following symbolic links, and without
// recursion. WalkBeneath walks rel beneath dirfd (see OpenBeneath); path is
// then base joined with the relative path, for messages. fn gets the
// relative path ("/"-separated), the full path and the lstat result; it
// returns an error to stop, or SkipDir() for a directory not to be entered.
// An lstat or directory-read error is passed to fn with st == nullptr; when
// fn returns OK for it the walk goes on.
using WalkFunc = std::function<absl::Status(const std::string& rel, const std::string& path,
                                            const struct stat* st, const absl::Status& err)>;
absl::Status Walk(const std::string& root, const WalkFunc& fn);
absl::Status WalkBeneath(int dirfd, const std::string& rel, const std::string& base, const WalkFunc& fn);
absl::Status SkipDir();
bool IsSkipDir(const absl::Status& s);

// Removes the tree at path; on a permission denial makes every entry
// owner-writable and tries once more. A missing path is success.
absl::Status RemoveAllIncludingReadonly(const std::string& path);
absl::Status RemoveAll(const std::string& path);

// The process's file-creation mask, read once.
mode_t ProcessUmask();

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_FSUTIL_H_
