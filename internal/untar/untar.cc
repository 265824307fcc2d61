/*
 * Unpacks a gzip-compressed tar stream with libarchive, which pulls its input through ReadCallback
 * from an rt::Reader. Each Untar call builds one Extraction, whose Run calls Extract and then logs
 * a summary from the counters gathered on the way. Extract checks the gzip magic, then handles
 * entries in archive order: name check, prefix removal, type check, parent directory, contents,
 * modification time. The first error ends the loop, and what was written before it stays on disk.
 */
#include "internal/untar/untar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace untar {
namespace {

// Lets a unique_ptr release the libarchive handle on every return path of Extract.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Feeds libarchive from an rt::Reader, starting with bytes already peeked.
struct Source {
  // Borrowed; the caller's reader must outlive the extraction.
  rt::Reader* r;
  std::string pending;
  // Part of Source rather than local to the callback, because libarchive goes on reading the block
  // after the callback has returned.
  char buf[64 << 10];
  // The reader's own failure, kept so that ArchiveErr can report it in place of libarchive's
  // wording.
  absl::Status err;
};

// Hands libarchive the next block: first the peeked bytes, then whatever Read delivers. A count of
// 0 means end of input to libarchive and -1 means failure.
la_ssize_t ReadCallback(archive* a, void* client, const void** out) {
  auto* src = static_cast<Source*>(client);
  if (!src->pending.empty()) {
    size_t n = src->pending.size();
    memcpy(src->buf, src->pending.data(), n);
    src->pending.clear();
    *out = src->buf;
    return static_cast<la_ssize_t>(n);
  }
  auto n = src->r->Read(src->buf, sizeof(src->buf));
  if (!n.ok()) {
    src->err = n.status();
    archive_set_error(a, EIO, "%s", std::string(n.status().message()).c_str());
    return -1;
  }
  *out = src->buf;
  return static_cast<la_ssize_t>(*n);
}

std::string ArchiveErr(archive* a, const Source& src) {
  if (!src.err.ok()) return std::string(src.err.message());
  const char* e = archive_error_string(a);
  return e != nullptr ? e : "unknown archive error";
}


// The mode as "ls -l" would show its type and permission bits, with the
// one-letter type marks of our listings ("L" link, "D" device, "p" pipe, "S"
// socket).
std::string ModeString(mode_t mode, bool hardlink) {
  // A symbolic link with mode 0777 gives "Lrwxrwxrwx". A hard link skips the type switch, so with
  // mode 0644 it gives "-rw-r--r--".
  std::string s;
  if (!hardlink) {
    switch (mode & AE_IFMT) {
      case AE_IFDIR: s += "d"; break;
      case AE_IFLNK: s += "L"; break;
      case AE_IFBLK: s += "D"; break;
      case AE_IFCHR: s += "Dc"; break;
      case AE_IFIFO: s += "p"; break;
      case AE_IFSOCK: s += "S"; break;
      default: break;
    }
  }
  if (s.empty()) s = "-";
  const char* rwx = "rwxrwxrwx";
  // Goes from the highest permission bit to the lowest: i = 0 tests 0400 and i = 8 tests 0001.
  for (int i = 0; i < 9; ++i) s += (mode & (1 << (8 - i))) ? rwx[i] : '-';
  return s;
}

// Creates path and its missing parents with mode 0755 (before the creation
// mask); existing directories are left as they are.
absl::Status MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return rt::ErrnoError(ENOTDIR, "mkdir " + path);
  }
  // Makes each prefix that ends before a slash, then the whole path: "/a/b" gives "/a" and "/a/b".
  // Starting at 1 skips the empty prefix before a leading slash.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string p = path.substr(0, i);
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return rt::ErrnoError(errno, "mkdir " + p);
  }
  // EEXIST was accepted above without looking at what exists, so the final path is checked to be a
  // directory.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return rt::ErrnoError(ENOTDIR, "mkdir " + path);
  return absl::OkStatus();
}

// "out/sub/f" gives "out/sub"; a name without a slash gives ".".
std::string Parent(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? "." : p.substr(0, i);
}

// State of a single extraction. The counters and the start time are never reset, so an object
// serves one Run.
class Extraction {
 public:
  Extraction(std::string dir, Options opts) : dir_(std::move(dir)), opts_(std::move(opts)), t0_(absl::Now()) {}

  absl::Status Run(rt::Reader& r) {
    absl::Status s = Extract(r);
    if (!opts_.log_summary) return s;
    if (s.ok()) {
      rt::log::Printf("extracted tarball into %s: %d files, %d dirs (%s)", dir_, files_, dirs_.size(),
                      rt::FormatDuration(absl::Now() - t0_));
    } else {
      rt::log::Printf("error extracting tarball into %s after %d files, %d dirs, %s: %s", dir_, files_,
                      dirs_.size(), rt::FormatDuration(absl::Now() - t0_), s.message());
    }
    return s;
  }

 private:
  absl::Status Extract(rt::Reader& r) {
    Source src{&r, "", {}, absl::OkStatus()};
    // The gzip magic, read here so that a plain stream fails clearly.
    char magic[2];
    absl::Status peek = rt::ReadFull(r, magic, 2);
    if (!peek.ok()) return absl::InvalidArgumentError(absl::StrCat("requires gzip-compressed body: ", peek.message()));
    if (static_cast<unsigned char>(magic[0]) != 0x1f || static_cast<unsigned char>(magic[1]) != 0x8b) {
      return absl::InvalidArgumentError("requires gzip-compressed body: gzip: invalid header");
    }
    // The two bytes are already gone from r, but the gzip filter needs to see them, so
    // ReadCallback replays them first.
    src.pending.assign(magic, 2);

    // Declared after src so that it is freed first; the handle holds a pointer to src.
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (archive_read_open(a.get(), &src, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
      return absl::InvalidArgumentError(absl::StrCat("requires gzip-compressed body: ", ArchiveErr(a.get(), src)));
    }
    bool chtimes_logged = false;
    for (;;) {
      archive_entry* e = nullptr;
      int rc = archive_read_next_header(a.get(), &e);
      if (rc == ARCHIVE_EOF) return absl::OkStatus();
      // ARCHIVE_WARN still delivers a usable entry, so only worse results stop the extraction.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        std::string msg = ArchiveErr(a.get(), src);
        rt::log::Printf("tar reading error: %s", msg);
        return absl::DataLossError(absl::StrCat("tar error: ", msg));
      }
      const char* pn = archive_entry_pathname(e);
      std::string name = pn != nullptr ? pn : "";
      // Runs on the full name before the prefix is removed and before anything is written for this
      // entry.
      if (!ValidRelPath(name)) {
        return absl::InvalidArgumentError(absl::StrCat(opts_.invalid_name_message, " ", rt::Quote(name)));
      }
      std::string rel = name;
      if (!opts_.strip_prefix.empty() && absl::StartsWith(rel, opts_.strip_prefix)) rel = rel.substr(opts_.strip_prefix.size());
      while (absl::EndsWith(rel, "/")) rel.pop_back();
      const std::string target = rel.empty() ? dir_ : dir_ + "/" + rel;
      const mode_t mode = archive_entry_mode(e);
      // A hard link entry can carry the mode of a regular file, so the type bits alone would not
      // reveal it.
      const bool hardlink = archive_entry_hardlink(e) != nullptr;
      const mode_t type = mode & AE_IFMT;
      if (!hardlink && type == AE_IFDIR) {
        // The entry's own mode is not applied: new directories get 0755 and existing ones keep
        // theirs.
        if (absl::Status s = MkdirAll(target); !s.ok()) return s;
        dirs_.insert(target);
        continue;
      }
      if (hardlink || type != AE_IFREG) {
        return absl::InvalidArgumentError(absl::StrFormat("tar file entry %s contained unsupported file type %s",
                                                          name, ModeString(mode, hardlink)));
      }
      const std::string parent = Parent(target);
      // dirs_ doubles as a cache, so many files in one directory cost one MkdirAll. A file at the
      // top level adds dir_ itself to the count.
      if (!dirs_.count(parent)) {
        if (absl::Status s = MkdirAll(parent); !s.ok()) return s;
        dirs_.insert(parent);
      }
      if (absl::Status s = WriteFile(a.get(), src, e, target); !s.ok()) return s;

      // Stands for "no time recorded"; such a file keeps the time at which it was written.
      absl::Time mtime = absl::InfinitePast();
      if (archive_entry_mtime_is_set(e)) {
        mtime = absl::FromUnixSeconds(archive_entry_mtime(e)) + absl::Nanoseconds(archive_entry_mtime_nsec(e));
        if (opts_.clamp_mtimes && mtime > t0_) mtime = t0_;
      }
      if (mtime != absl::InfinitePast()) {
        struct timespec ts[2] = {absl::ToTimespec(mtime), absl::ToTimespec(mtime)};
        // Done after WriteFile has closed the file, since a later write would move the time again.
        // A failure does not stop the extraction, and only the first is logged.
        if (::utimensat(AT_FDCWD, target.c_str(), ts, 0) != 0 && !chtimes_logged) {
          chtimes_logged = true;
          rt::log::Printf("error changing modtime: %s (further Chtimes errors suppressed)",
                          rt::ErrnoError(errno, "chtimes " + target).message());
        }
      }
      // Counted only once complete, so the error summary leaves out the file that failed.
      ++files_;
    }
  }

  absl::Status WriteFile(archive* a, const Source& src, archive_entry* e, const std::string& target) {
    // The mask drops the set-user-ID, set-group-ID and sticky bits. An existing file is emptied
    // and keeps its mode, because the mode applies only on creation.
    RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> out,
                        rt::File::OpenFile(target, O_RDWR | O_CREAT | O_TRUNC, archive_entry_mode(e) & 0777));
    const int64_t want = archive_entry_size(e);
    int64_t n = 0;
    absl::Status err;
    char buf[64 << 10];
    for (;;) {
      la_ssize_t got = archive_read_data(a, buf, sizeof(buf));
      if (got == 0) break;
      if (got < 0) {
        err = absl::DataLossError(ArchiveErr(a, src));
        break;
      }
      err = out->Write(std::string_view(buf, static_cast<size_t>(got)));
      if (!err.ok()) break;
      n += got;
    }
    // Closed on every path; a close error is reported only when no earlier error explains the
    // failure.
    if (absl::Status c = out->Close(); !c.ok() && err.ok()) err = c;
    if (!err.ok()) return absl::UnknownError(absl::StrFormat("error writing to %s: %s", target, err.message()));
    // Compares the bytes written with the size the entry's header declared.
    if (n != want) {
      return absl::DataLossError(absl::StrFormat("only wrote %d bytes to %s; expected %d", n, target, want));
    }
    return absl::OkStatus();
  }

  const std::string dir_;
  const Options opts_;
  // Upper limit for clamped modification times and the base of the logged duration.
  const absl::Time t0_;
  int files_ = 0;
  // Directories ensured so far, including ones that existed before.
  std::set<std::string> dirs_;
};

}  // namespace

// The test is for the substring "../", so "a../b" is refused as well.
bool ValidRelPath(const std::string& p) {
  return !p.empty() && !absl::StrContains(p, "\\") && !absl::StartsWith(p, "/") && !absl::StrContains(p, "../");
}

absl::Status Untar(rt::Reader& r, const std::string& dir) { return Extraction(dir, Options{}).Run(r); }
absl::Status Untar(rt::Reader& r, const std::string& dir, const Options& opts) { return Extraction(dir, opts).Run(r); }

}  // namespace untar
