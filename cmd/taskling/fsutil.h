// File-system helpers of the agent: path validation, the portable file
// mode, the ordered tree walk and removal of read-only trees.
#ifndef ZU_CMD_TASKLING_FSUTIL_H_
#define ZU_CMD_TASKLING_FSUTIL_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "absl/status/status.h"

namespace taskling_agent {

// Mode bits: the low 9 bits are permissions; the high bits kind and flags.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeAppend = 1u << 30;
inline constexpr uint32_t kModeExclusive = 1u << 29;
inline constexpr uint32_t kModeTemporary = 1u << 28;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;
inline constexpr uint32_t kModeIrregular = 1u << 19;
inline constexpr uint32_t kModeType = 0x8F280000u;
inline constexpr uint32_t kModePerm = 0777u;

// The mode of a stat result.
uint32_t ModeFromStat(const struct stat& st);
// st_mode permission and special bits (suid, sgid, sticky) of a mode.
mode_t UnixPermBits(uint32_t mode);
// "-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx".
std::string ModeString(uint32_t mode);

// validRelPath: non-empty, no backslash, not absolute, no "../", not "..",
// not ending in "/..".
bool ValidRelPath(const std::string& p);
// validRelativeDir: no backslash, not absolute, and the cleaned form does not
// climb out ("" and "a/../b" are valid).
bool ValidRelativeDir(const std::string& d);
// Lexical cleaning: repeated "/" and "." dropped, "x/.." removed, "" -> ".".
std::string CleanPath(const std::string& p);
// dir joined with rel by "/", cleaned ("" rel gives dir).
std::string JoinPath(const std::string& dir, const std::string& rel);

// The system error of op on path, worded "op path: no such file or directory".
absl::Status PathError(const std::string& op, const std::string& path, int err);

// Creates dir and its missing parents with mode perm.
absl::Status MkdirAll(const std::string& dir, mode_t perm = 0755);

// Depth-first walk from root (visited first, with rel ""), each directory's
// entries in byte order, without following symbolic links. fn gets the
// relative path ("/"-separated), the full path and the lstat result; it
// returns an error to stop, or SkipDir() for a directory not to be entered.
// An lstat or directory-read error is passed to fn with st == nullptr; when
// fn returns OK for it the walk goes on.
using WalkFunc = std::function<absl::Status(const std::string& rel, const std::string& path,
                                            const struct stat* st, const absl::Status& err)>;
absl::Status Walk(const std::string& root, const WalkFunc& fn);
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
