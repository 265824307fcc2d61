#include "cmd/taskling/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "runtime/io.h"

namespace taskling_agent {

uint32_t ModeFromStat(const struct stat& st) {
  uint32_t m = st.st_mode & kModePerm;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: m |= kModeDir; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFBLK: m |= kModeDevice; break;
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFSOCK: m |= kModeSocket; break;
    case S_IFREG: break;
    default: m |= kModeIrregular; break;
  }
  if (st.st_mode & S_ISUID) m |= kModeSetuid;
  if (st.st_mode & S_ISGID) m |= kModeSetgid;
  if (st.st_mode & S_ISVTX) m |= kModeSticky;
  return m;
}

mode_t UnixPermBits(uint32_t mode) {
  mode_t m = mode & kModePerm;
  if (mode & kModeSetuid) m |= S_ISUID;
  if (mode & kModeSetgid) m |= S_ISGID;
  if (mode & kModeSticky) m |= S_ISVTX;
  return m;
}

std::string ModeString(uint32_t mode) {
  static const char kLetters[] = "dalTLDpSugct?";
  std::string s;
  for (int i = 0; i < 13; i++) {
    if (mode & (1u << (31 - i))) s.push_back(kLetters[i]);
  }
  if (s.empty()) s = "-";
  static const char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) s.push_back(mode & (1u << (8 - i)) ? kRwx[i] : '-');
  return s;
}

bool ValidRelPath(const std::string& p) {
  if (p.empty() || absl::StrContains(p, "\\") || p[0] == '/' || absl::StrContains(p, "../") ||
      p == ".." || absl::EndsWith(p, "/..")) {
    return false;
  }
  return true;
}

std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> out;
  for (absl::string_view e : absl::StrSplit(p, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.emplace_back("..");
      }
      continue;
    }
    out.emplace_back(e);
  }
  std::string s = absl::StrJoin(out, "/");
  if (rooted) return "/" + s;
  return s.empty() ? "." : s;
}

bool ValidRelativeDir(const std::string& d) {
  if (absl::StrContains(d, "\\") || (!d.empty() && d[0] == '/')) return false;
  std::string c = CleanPath(d);
  return !(absl::StartsWith(c, "../") || absl::EndsWith(c, "/..") || c == "..");
}

std::string JoinPath(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return CleanPath(dir);
  return CleanPath(dir + "/" + rel);
}

absl::Status PathError(const std::string& op, const std::string& path, int err) {
  return rt::ErrnoError(err, op + " " + path);
}

absl::Status MkdirAll(const std::string& dir, mode_t perm) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    absl::Status s = MkdirAll(parent.substr(0, slash), perm);
    if (!s.ok()) return s;
  }
  if (mkdir(dir.c_str(), perm) != 0) {
    int e = errno;
    if (e == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absl::OkStatus();
    return PathError("mkdir", dir, e);
  }
  return absl::OkStatus();
}

absl::Status SkipDir() { return absl::CancelledError("skip this directory"); }
bool IsSkipDir(const absl::Status& s) {
  return absl::IsCancelled(s) && s.message() == "skip this directory";
}

namespace {

absl::Status ReadDirNames(const std::string& path, std::vector<std::string>* names) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return PathError("open", path, errno);
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return PathError("readdirent", path, err);
  std::sort(names->begin(), names->end());
  return absl::OkStatus();
}

absl::Status WalkOne(const std::string& rel, const std::string& path, const struct stat& st,
                     const WalkFunc& fn) {
  absl::Status s = fn(rel, path, &st, absl::OkStatus());
  if (!s.ok()) return S_ISDIR(st.st_mode) && IsSkipDir(s) ? absl::OkStatus() : s;
  if (!S_ISDIR(st.st_mode)) return absl::OkStatus();
  std::vector<std::string> names;
  absl::Status rs = ReadDirNames(path, &names);
  if (!rs.ok()) {
    s = fn(rel, path, nullptr, rs);
    if (!s.ok()) return IsSkipDir(s) ? absl::OkStatus() : s;
  }
  for (const std::string& n : names) {
    std::string crel = rel.empty() ? n : rel + "/" + n;
    std::string cpath = path + "/" + n;
    struct stat cst;
    if (lstat(cpath.c_str(), &cst) != 0) {
      s = fn(crel, cpath, nullptr, PathError("lstat", cpath, errno));
      if (!s.ok() && !IsSkipDir(s)) return s;
      continue;
    }
    s = WalkOne(crel, cpath, cst, fn);
    if (!s.ok()) return s;
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status Walk(const std::string& root, const WalkFunc& fn) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    absl::Status s = fn("", root, nullptr, PathError("lstat", root, errno));
    return IsSkipDir(s) ? absl::OkStatus() : s;
  }
  return WalkOne("", root, st, fn);
}

absl::Status RemoveAll(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return absl::OkStatus();
    return PathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("unlinkat", path, errno);
    return absl::OkStatus();
  }
  std::vector<std::string> names;
  absl::Status first = ReadDirNames(path, &names);
  for (const std::string& n : names) {
    absl::Status s = RemoveAll(path + "/" + n);
    if (first.ok() && !s.ok()) first = s;
  }
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) {
    absl::Status s = PathError("unlinkat", path, errno);
    return first.ok() ? s : first;
  }
  return absl::OkStatus();
}

absl::Status RemoveAllIncludingReadonly(const std::string& path) {
  absl::Status s = RemoveAll(path);
  if (s.ok() || !absl::IsPermissionDenied(s)) return s;
  Walk(path, [](const std::string&, const std::string& p, const struct stat* st, const absl::Status&) {
    if (st != nullptr && !S_ISLNK(st->st_mode) && (st->st_mode & 0200) == 0) {
      chmod(p.c_str(), (st->st_mode & 0777) | 0200);
    }
    return absl::OkStatus();
  }).IgnoreError();
  return RemoveAll(path);
}

mode_t ProcessUmask() {
  static const mode_t mask = [] {
    mode_t m = umask(022);
    umask(m);
    return m;
  }();
  return mask;
}

}  // namespace taskling_agent
