/*
 * Resolves, creates, walks and removes files relative to an open directory descriptor, so that
 * names are looked up from that directory and not from a path string. The functions ending in
 * Beneath rest on RawOpenBeneath, which reports a path that leaves the directory as EXDEV in
 * errno; they turn that into a 400 error and other codes into PathError. The tree walk and the
 * removal keep a stack of Level entries on the heap, so deep trees do not use up the call stack.
 * UniqueFd closes descriptors on every return, and errno must be read before another system call
 * can change it.
 */
#include "cmd/taskling/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "cmd/taskling/httperror.h"
#include "runtime/io.h"
#include "runtime/status.h"

namespace taskling_agent {

// The portable mode keeps the special bits at places of its own, so they are translated one by
// one: kModeSetuid with 0755 gives 04755. File type bits are dropped.
mode_t UnixPermBits(uint32_t mode) {
  mode_t m = mode & kModePerm;
  if (mode & kModeSetuid) m |= S_ISUID;
  if (mode & kModeSetgid) m |= S_ISGID;
  if (mode & kModeSticky) m |= S_ISVTX;
  return m;
}

// This judges the text without resolving it, so "a/../b" is refused although it stays inside, and
// so is "a../b", which contains "../".
bool ValidRelPath(const std::string& p) {
  // A NUL would end the name the system sees: "x\0y" would write "x".
  if (p.empty() || p.find('\0') != std::string::npos || absl::StrContains(p, "\\") || p[0] == '/' || absl::StrContains(p, "../") ||
      p == ".." || absl::EndsWith(p, "/..")) {
    return false;
  }
  return true;
}

// For "a/./b//../c" the list grows to a, b, loses b at "..", and ends as "a/c". The file system is
// not consulted, so if b is a symbolic link the result may name another place than the system
// would reach.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> out;
  for (absl::string_view e : absl::StrSplit(p, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." already in the list stands for an unknown parent and cannot be cancelled, so
      // "../../x" keeps both. In a rooted path an extra ".." is dropped, as "/" is its own parent:
      // "/../x" gives "/x".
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
  if (d.find('\0') != std::string::npos || absl::StrContains(d, "\\") || (!d.empty() && d[0] == '/')) return false;
  // Cleaning leaves ".." only at the front, so "a/../.." becomes ".." and is refused, while
  // "a/../b" becomes "b" and passes.
  std::string c = CleanPath(d);
  return !(absl::StartsWith(c, "../") || absl::EndsWith(c, "/..") || c == "..");
}

std::string JoinPath(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return CleanPath(dir);
  // An absolute rel still lands below dir, since "/w" and "/x" give "/w/x". A rel with ".." can
  // climb, as "/w" and "../x" give "/x", so it has to be validated before.
  return CleanPath(dir + "/" + rel);
}

absl::Status PathError(const std::string& op, const std::string& path, int err) {
  return rt::ErrnoError(err, op + " " + path);
}

absl::Status MkdirAll(const std::string& dir, mode_t perm) {
  // The message carries only the first 64 bytes of a name this long.
  if (dir.size() >= PATH_MAX) return PathError("mkdir", dir.substr(0, 64) + "...", ENAMETOOLONG);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return PathError("mkdir", dir, ENOTDIR);
  }
  // Each prefix ending before a "/", then dir itself.
  for (size_t i = 1; i <= dir.size(); i++) {
    // Stops at the end of each component and skips repeated slashes: "/a//b" tries "/a" and then
    // "/a//b". Starting at 1 keeps a leading "/" from giving an empty prefix.
    if (i < dir.size() && (dir[i] != '/' || dir[i - 1] == '/')) continue;
    std::string prefix = dir.substr(0, i);
    if (mkdir(prefix.c_str(), perm) == 0) continue;
    // Saved because the stat below may overwrite errno. EEXIST is the normal case for parents
    // already there, or made by another process meanwhile; stat follows links, so a link to a
    // directory counts as one.
    int e = errno;
    if (e == EEXIST && stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return PathError("mkdir", dir, ENOTDIR);
    }
    return PathError("mkdir", dir, e);
  }
  return absl::OkStatus();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and keep its number. release leaves
  // -1 in o, so just one object closes it.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

// A trailing slash counts as the last one: "a/" splits into "a" and an empty base. The callers
// here pass cleaned paths, which have none.
std::string PathDir(const std::string& p) {
  size_t i = p.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

std::string PathBase(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

namespace {

// ".." is kept in the list, so that callers can refuse it.
std::vector<std::string> Components(const std::string& rel) {
  std::vector<std::string> out;
  for (absl::string_view c : absl::StrSplit(rel, '/', absl::SkipEmpty())) {
    if (c != ".") out.emplace_back(c);
  }
  return out;
}

absl::Status EscapeError(const std::string& op, const std::string& display) {
  return HTTPError(400, absl::StrFormat("%s %s: path leads outside the work directory", op, display));
}

// openat2 with RESOLVE_BENEATH; where the system lacks it, a walk that
// refuses every symbolic link and "..".
int RawOpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  // Shared by the whole process: after one ENOSYS, later calls go straight to the walk. It is
  // atomic because threads may open files at the same time.
  static std::atomic<bool> no_openat2{false};
  // The system answers ENOENT to an empty name, so the directory itself has to be asked for as
  // ".".
  const std::string r = rel.empty() ? "." : rel;
  if (!no_openat2) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2, unlike openat, fails with EINVAL if a mode comes with an open that creates nothing.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; tries++) {
      long fd = syscall(SYS_openat2, dirfd, r.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // The kernel reports EAGAIN when a rename or mount elsewhere kept it from proving that a
      // ".." stayed inside. The bound stops a busy system from holding the call here forever.
      if ((errno == EAGAIN || errno == EINTR) && tries < 16) continue;
      if (errno != ENOSYS) return -1;
      no_openat2 = true;
      break;
    }
  }
  std::vector<std::string> comps = Components(r);
  int cur = dirfd;
  UniqueFd held;
  for (size_t i = 0; i + 1 < comps.size(); i++) {
    if (comps[i] == "..") {
      errno = EXDEV;
      return -1;
    }
    int fd = openat(cur, comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) errno = EXDEV;
      return -1;
    }
    // The previous level is closed only now, after its child was opened from it. dirfd never goes
    // into held, so the caller's descriptor stays open.
    held = UniqueFd(fd);
    cur = fd;
  }
  if (comps.empty()) return openat(dirfd, ".", flags | O_CLOEXEC, mode);
  if (comps.back() == "..") {
    errno = EXDEV;
    return -1;
  }
  return openat(cur, comps.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

absl::Status CheckPathLimits(const std::string& base, const std::string& rel) {
  // The 1 is the joining "/", and PATH_MAX counts the final NUL. With a limit of 4096 and a base
  // of 10 bytes, a rel of 4084 passes and one of 4085 is refused. NAME_MAX excludes the NUL, hence
  // the plain ">" below.
  if (base.size() + 1 + rel.size() >= PATH_MAX) {
    return HTTPError(400, absl::StrFormat("path of %d bytes is longer than the system allows", rel.size()));
  }
  for (absl::string_view c : absl::StrSplit(rel, '/')) {
    if (c.size() > NAME_MAX) {
      return HTTPError(400, absl::StrFormat("path has a component of %d bytes, longer than the system allows",
                                            c.size()));
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<UniqueFd> OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode,
                                     const std::string& display) {
  int fd = RawOpenBeneath(dirfd, rel, flags, mode);
  if (fd < 0) {
    if (errno == EXDEV) return EscapeError("open", display);
    return PathError("open", display, errno);
  }
  return UniqueFd(fd);
}

absl::StatusOr<UniqueFd> MkdirAllBeneath(int dirfd, const std::string& rel, mode_t perm,
                                         const std::string& display) {
  const int kDirFlags = O_PATH | O_DIRECTORY;
  // The usual case, a directory that exists, ends here with one open. Only ENOENT leads on to
  // creating levels; any other error would come back there too.
  int fd = RawOpenBeneath(dirfd, rel, kDirFlags, 0);
  if (fd >= 0) return UniqueFd(fd);
  if (errno == EXDEV) return EscapeError("mkdir", display);
  if (errno != ENOENT) return PathError("mkdir", display, errno);
  // Level by level; each prefix is resolved from dirfd, so that a link
  // between levels may point anywhere inside it.
  UniqueFd cur;
  std::string prefix;
  for (const std::string& c : Components(rel)) {
    prefix = prefix.empty() ? c : prefix + "/" + c;
    fd = RawOpenBeneath(dirfd, prefix, kDirFlags, 0);
    if (fd < 0 && errno == ENOENT) {
      // The new level is made in the directory opened in the round before, or in dirfd for the
      // first. For "a/b" with "a" present, "a" is just opened and "b" is created inside it.
      int parent = cur.get() >= 0 ? cur.get() : dirfd;
      if (c == ".." || (mkdirat(parent, c.c_str(), perm) != 0 && errno != EEXIST)) {
        return c == ".." ? EscapeError("mkdir", display) : PathError("mkdir", display, errno);
      }
      // Also reached when mkdirat found the name taken, perhaps by another process. Opening it
      // again decides whether it is a directory and whether it lies beneath dirfd.
      fd = RawOpenBeneath(dirfd, prefix, kDirFlags, 0);
    }
    if (fd < 0) {
      if (errno == EXDEV) return EscapeError("mkdir", display);
      return PathError("mkdir", display, errno);
    }
    cur = UniqueFd(fd);
  }
  // rel had no components, so there was nothing to create.
  if (cur.get() < 0) return OpenBeneath(dirfd, ".", kDirFlags, 0, display);
  return cur;
}

absl::StatusOr<std::unique_ptr<PartFile>> PartFile::Create(int dirfd, const std::string& name,
                                                            const std::string& display) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The temporary name must fit where name fits.
  std::string stem = name.size() + 15 > NAME_MAX ? name.substr(0, NAME_MAX - 15) : name;
  for (int tries = 0; tries < 100; tries++) {
    unsigned char rnd[6];
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return PathError("open", display, errno);
    std::string tmp = absl::StrCat(".", stem, ".part-");
    for (unsigned char c : rnd) tmp.push_back(kLetters[c % (sizeof kLetters - 1)]);
    // O_EXCL makes a name already taken fail with EEXIST instead of opening a file that belongs to
    // someone else. That is the one error worth another random name.
    int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<PartFile>(new PartFile(dirfd, name, tmp, UniqueFd(fd), display));
    if (errno != EEXIST) return PathError("open", display, errno);
  }
  return PathError("open", display, EEXIST);
}

PartFile::~PartFile() {
  if (done_) return;
  // The file is closed before its name is removed. After a failed Commit fd_ is already -1, so
  // nothing is closed twice, and the temporary file still goes.
  fd_ = UniqueFd();
  unlinkat(dirfd_, tmp_.c_str(), 0);
}

absl::Status PartFile::Commit() {
  // Ownership is given up first, so the destructor cannot close the number again. Some file
  // systems report a failed write only at close, so close must succeed before the rename makes the
  // file visible.
  int fd = fd_.release();
  if (close(fd) != 0) return rt::ErrnoError(errno, "close " + display_);
  if (renameat(dirfd_, tmp_.c_str(), dirfd_, name_.c_str()) != 0) return PathError("rename", display_, errno);
  done_ = true;
  return absl::OkStatus();
}

absl::Status LstatBeneath(int dirfd, const std::string& rel, struct stat* st, const std::string& display) {
  // With O_PATH and O_NOFOLLOW a final symbolic link is itself opened, so fstat describes the
  // link. No read permission on the file is needed.
  int fd = RawOpenBeneath(dirfd, rel, O_PATH | O_NOFOLLOW, 0);
  if (fd < 0) {
    if (errno == EXDEV) return EscapeError("lstat", display);
    return PathError("lstat", display, errno);
  }
  UniqueFd hold(fd);
  if (fstat(fd, st) != 0) return PathError("lstat", display, errno);
  return absl::OkStatus();
}

absl::Status SkipDir() { return absl::CancelledError("skip this directory"); }
bool IsSkipDir(const absl::Status& s) {
  // Code and text must both match, so another cancelled status from a callback still stops the
  // walk.
  return absl::IsCancelled(s) && s.message() == "skip this directory";
}

namespace {

// Takes over fd and closes it on every outcome. After a read error, names keeps the entries found
// so far, unsorted, and callers may go on with them.
absl::Status ReadDirNames(int fd, const std::string& path, std::vector<std::string>* names) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    close(fd);
    return PathError("open", path, e);
  }
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return PathError("readdirent", path, err);
  std::sort(names->begin(), names->end());
  return absl::OkStatus();
}

// One directory being walked or removed: its descriptor and its entries.
struct Level {
  UniqueFd fd;
  // In WalkBeneath rel is the path from the walk's root; in RemoveEntry it is just the entry's
  // name, needed later to remove it from its parent.
  std::string rel, path;
  std::vector<std::string> names;
  size_t next = 0;
};

}  // namespace

absl::Status WalkBeneath(int dirfd, const std::string& rel, const std::string& base, const WalkFunc& fn) {
  struct stat st;
  if (absl::Status s = LstatBeneath(dirfd, rel, &st, base); !s.ok()) {
    s = fn("", base, nullptr, s);
    return IsSkipDir(s) ? absl::OkStatus() : s;
  }
  // Visits one entry: fn, then, for a directory it may enter, a new level.
  std::vector<Level> stack;
  auto visit = [&](int parent, const std::string& name, const std::string& crel, const std::string& cpath,
                   const struct stat& cst) -> absl::Status {
    absl::Status s = fn(crel, cpath, &cst, absl::OkStatus());
    // Skipping applies to directories. The same status returned for another kind of entry ends the
    // walk and reaches the caller.
    if (!s.ok()) return S_ISDIR(cst.st_mode) && IsSkipDir(s) ? absl::OkStatus() : s;
    if (!S_ISDIR(cst.st_mode)) return absl::OkStatus();
    Level lv;
    lv.rel = crel;
    lv.path = cpath;
    // The root has no parent level and is resolved beneath dirfd; the others open by name in their
    // parent. O_NOFOLLOW makes the open fail if a link has replaced the directory since it was
    // examined.
    int fd = parent < 0 ? RawOpenBeneath(dirfd, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0)
                        : openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    absl::Status rs;
    if (fd < 0) {
      rs = errno == EXDEV ? EscapeError("open", cpath) : PathError("open", cpath, errno);
    } else {
      // ReadDirNames closes fd, but the entries are examined later relative to this directory, so
      // a duplicate is kept.
      lv.fd = UniqueFd(dup(fd));
      rs = lv.fd.get() < 0 ? PathError("open", cpath, errno) : ReadDirNames(fd, cpath, &lv.names);
    }
    if (!rs.ok()) {
      s = fn(crel, cpath, nullptr, rs);
      if (!s.ok()) return IsSkipDir(s) ? absl::OkStatus() : s;
      // If fn accepts a read error, the names read before it are still visited. Without a
      // descriptor there is nothing to visit them from.
      if (lv.fd.get() < 0) return absl::OkStatus();
    }
    stack.push_back(std::move(lv));
    return absl::OkStatus();
  };
  RT_RETURN_IF_ERROR(visit(-1, "", "", base, st));
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    // Copied, as are the paths and the descriptor number, because visit may push onto stack and
    // move the Level that top refers to.
    const std::string n = top.names[top.next++];
    std::string crel = top.rel.empty() ? n : top.rel + "/" + n;
    std::string cpath = top.path + "/" + n;
    struct stat cst;
    int parent = top.fd.get();
    if (fstatat(parent, n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      absl::Status s = fn(crel, cpath, nullptr, PathError("lstat", cpath, errno));
      if (!s.ok() && !IsSkipDir(s)) return s;
      continue;
    }
    RT_RETURN_IF_ERROR(visit(parent, n, crel, cpath, cst));
  }
  return absl::OkStatus();
}

absl::Status Walk(const std::string& root, const WalkFunc& fn) {
  // root itself is trusted: resolve it as given, and walk beneath it.
  std::string clean = CleanPath(root);
  // Starting from the parent makes root an ordinary entry: if it is a symbolic link, fn sees the
  // link and it is not entered. "/" has no parent, so it is walked as ".".
  std::string dir = clean == "/" ? "/" : PathDir(clean);
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    absl::Status s = fn("", root, nullptr, PathError("lstat", root, errno));
    return IsSkipDir(s) ? absl::OkStatus() : s;
  }
  UniqueFd hold(fd);
  return WalkBeneath(fd, clean == "/" ? "." : PathBase(clean), root, fn);
}

namespace {

// Removes name in the directory parent, and everything below it, level by
// level. With fix_modes, directories are made owner-accessible first.
absl::Status RemoveEntry(int parent, const std::string& name, const std::string& path, bool fix_modes) {
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return absl::OkStatus();
    return PathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return PathError("unlinkat", path, errno);
    return absl::OkStatus();
  }
  absl::Status first;
  // Removal goes on after an error to clear as much as it can. The first error is kept because
  // later ones, such as a parent that is not empty, often follow from it.
  auto note = [&](absl::Status s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  std::vector<Level> stack;
  // Opens a directory to empty it; false when it cannot be read.
  auto enter = [&](int at, const std::string& n, const std::string& p, const struct stat& dst) {
    // The owner needs read to list, write to remove and execute to reach entries, so 0555 becomes
    // 0755. A failure here is not reported, since the open below shows whether access is missing.
    if (fix_modes && (dst.st_mode & 0700) != 0700) fchmodat(at, n.c_str(), (dst.st_mode & 07777) | 0700, 0);
    Level lv;
    lv.rel = n;
    lv.path = p;
    int fd = openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      note(PathError("open", p, errno));
      return false;
    }
    lv.fd = UniqueFd(dup(fd));
    absl::Status rs = lv.fd.get() < 0 ? PathError("open", p, errno) : ReadDirNames(fd, p, &lv.names);
    note(rs);
    if (lv.fd.get() < 0) return false;
    stack.push_back(std::move(lv));
    return true;
  };
  auto rmdir_at = [&](int at, const std::string& n, const std::string& p) {
    if (unlinkat(at, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(PathError("unlinkat", p, errno));
  };
  // A directory that cannot be opened may still be empty, and rmdir needs no access to it, so
  // removal is tried anyway.
  if (!enter(parent, name, path, st)) {
    rmdir_at(parent, name, path);
    return first;
  }
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.names.size()) {
      // Copied before pop_back destroys them. Once the level is gone, its parent is the new top of
      // the stack, or parent for the outermost directory.
      std::string n = top.rel, p = top.path;
      stack.pop_back();
      rmdir_at(stack.empty() ? parent : stack.back().fd.get(), n, p);
      continue;
    }
    const std::string n = top.names[top.next++];
    std::string p = top.path + "/" + n;
    int at = top.fd.get();
    struct stat cst;
    if (fstatat(at, n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(PathError("lstat", p, errno));
      continue;
    }
    if (S_ISDIR(cst.st_mode)) {
      if (!enter(at, n, p, cst)) rmdir_at(at, n, p);
      continue;
    }
    if (unlinkat(at, n.c_str(), 0) != 0 && errno != ENOENT) note(PathError("unlinkat", p, errno));
  }
  return first;
}

absl::Status RemovePath(const std::string& path, bool fix_modes) {
  std::string clean = CleanPath(path);
  // An empty path also cleans to "." and is refused, so neither the root nor the current directory
  // can be emptied by it.
  if (clean == "/" || clean == ".") return PathError("unlinkat", path, EINVAL);
  std::string dir = PathDir(clean);
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return absl::OkStatus();
    return PathError("open", dir, errno);
  }
  UniqueFd hold(fd);
  return RemoveEntry(fd, PathBase(clean), path, fix_modes);
}

}  // namespace

absl::Status RemoveAllBeneath(int dirfd, const std::string& rel, const std::string& display) {
  std::string clean = CleanPath(rel);
  if (clean == "." || clean == ".." || absl::StartsWith(clean, "../")) return EscapeError("unlinkat", display);
  // Only the parent is resolved, and links on the way must stay beneath dirfd. The last name is
  // left to RemoveEntry, which removes a link itself. Modes are fixed in this single pass.
  int fd = RawOpenBeneath(dirfd, PathDir(clean), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) {
    if (errno == ENOENT) return absl::OkStatus();
    if (errno == EXDEV) return EscapeError("unlinkat", display);
    return PathError("unlinkat", display, errno);
  }
  UniqueFd hold(fd);
  return RemoveEntry(fd, PathBase(clean), display, true);
}

absl::Status RemoveAll(const std::string& path) { return RemovePath(path, false); }

absl::Status RemoveAllIncludingReadonly(const std::string& path) {
  absl::Status s = RemovePath(path, false);
  // The second pass works on what the first one left. Since the first error decides, a denial that
  // came after a different error does not lead to a retry.
  if (s.ok() || !absl::IsPermissionDenied(s)) return s;
  return RemovePath(path, true);
}

mode_t ProcessUmask() {
  // umask can be read only by setting it, so the old value is put back at once. The static runs
  // this once even when threads race here, and later changes of the mask are not seen.
  static const mode_t mask = [] {
    mode_t m = umask(022);
    umask(m);
    return m;
  }();
  return mask;
}

}  // namespace taskling_agent
