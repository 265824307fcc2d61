/*
 * Streams a directory tree out as tar and unpacks a gzip-compressed tar, holding only buffers in
 * memory and no whole archive. Going out, WalkBeneath calls a lambda for each path, and libarchive
 * pushes the finished blocks through WriteCallback into the writer. Coming in, bytes pass from the
 * gzip reader through ReadAhead's queue and ReadCallback into libarchive, and WriteEntryFile takes
 * each file's content from there. A callback that fails leaves its message on the archive handle,
 * where the calling code picks it up. UntarState carries counts, the start time and the open
 * parent directory from entry to entry.
 */
#include "cmd/taskling/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cmd/taskling/fsutil.h"
#include "runtime/gzip.h"
#include "cmd/taskling/httperror.h"
#include "runtime/format.h"
#include "runtime/status.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/log.h"
#include "runtime/task.h"

namespace taskling_agent {
namespace {

// archive_write_free closes an archive that is still open, so an early return from WriteTar can
// send buffered bytes through WriteCallback once more. The writer must outlive the handle.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReadArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Reports all n bytes as taken, so Write must either accept the whole block or return an error.
la_ssize_t WriteCallback(archive* a, void* client, const void* buf, size_t n) {
  auto* out = static_cast<rt::Writer*>(client);
  absl::Status s = out->Write(std::string_view(static_cast<const char*>(buf), n));
  if (!s.ok()) {
    // The message goes through "%s" so that a percent sign in it isn't read as a format.
    archive_set_error(a, EIO, "%s", std::string(s.message()).c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// The error string is null when libarchive has recorded no message, hence the fallback. The prefix
// in what brings its own separator, as in "tar: ".
absl::Status ArchiveError(archive* a, const std::string& what) {
  const char* e = archive_error_string(a);
  return absl::InternalError(absl::StrCat(what, e ? e : "archive error"));
}

}  // namespace

absl::Status WriteTar(int dirfd, const std::string& rel, const std::string& root, rt::Writer& out) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_per_block(a.get(), 10240);
  // The last block isn't padded to 10240 bytes: a one-byte file takes a 512-byte header, 512 bytes
  // of data and a 1024-byte end mark, so 2048 bytes go out.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, WriteCallback, nullptr) != ARCHIVE_OK) {
    return ArchiveError(a.get(), "tar: ");
  }
  // One entry and one buffer serve the whole walk. The lambda therefore clears the entry first, or
  // a link target or device number would carry over to the next path.
  std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
  std::vector<char> buf(256 << 10);
  absl::Status st = WalkBeneath(dirfd, rel, root, [&](const std::string& rel, const std::string& path, const struct stat* sb,
                                   const absl::Status& err) -> absl::Status {
    if (sb == nullptr) return err;
    // The root itself is no entry, unless it is a single file: then the
    // archive is that one entry, with an empty name.
    if (rel.empty() && !S_ISREG(sb->st_mode)) return absl::OkStatus();
    archive_entry_clear(e.get());
    std::string name = rel;
    switch (sb->st_mode & S_IFMT) {
      case S_IFDIR: name += "/"; archive_entry_set_filetype(e.get(), AE_IFDIR); break;
      case S_IFREG: archive_entry_set_filetype(e.get(), AE_IFREG); break;
      case S_IFLNK: {
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        // readlink adds no terminator and returns the length, so the string is cut to n before
        // c_str() is used.
        std::string target(4096, '\0');
        ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return PathError("readlink", path, errno);
        target.resize(static_cast<size_t>(n));
        archive_entry_copy_symlink(e.get(), target.c_str());
        break;
      }
      case S_IFCHR: archive_entry_set_filetype(e.get(), AE_IFCHR); archive_entry_set_rdev(e.get(), sb->st_rdev); break;
      case S_IFBLK: archive_entry_set_filetype(e.get(), AE_IFBLK); archive_entry_set_rdev(e.get(), sb->st_rdev); break;
      case S_IFIFO: archive_entry_set_filetype(e.get(), AE_IFIFO); break;
      default: return absl::InvalidArgumentError(absl::StrCat("archive/tar: sockets not supported: ", path));
    }
    archive_entry_copy_pathname(e.get(), name.c_str());
    // Keeps the permission, set-id and sticky bits and drops the type bits, which were set above:
    // 0100644 becomes 0644.
    archive_entry_set_perm(e.get(), sb->st_mode & 07777);
    archive_entry_set_uid(e.get(), sb->st_uid);
    archive_entry_set_gid(e.get(), sb->st_gid);
    archive_entry_set_mtime(e.get(), sb->st_mtime, 0);
    const bool regular = S_ISREG(sb->st_mode);
    // Readers expect as many data bytes after the header as it states. A directory's st_size,
    // often 4096, must therefore be written as 0.
    archive_entry_set_size(e.get(), regular ? sb->st_size : 0);
    int fd = -1;
    if (regular) {
      // Opened before the header is written, so a file that can't be opened leaves no header
      // without data in the stream. O_NOFOLLOW makes the open fail if a symbolic link has taken
      // the file's place since the stat.
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return PathError("open", path, errno);
    }
    // ARCHIVE_WARN is negative, and real failures lie below it; an entry written with a mere
    // warning is kept.
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) {
      if (fd >= 0) close(fd);
      return ArchiveError(a.get(), "archive/tar: ");
    }
    if (!regular) return absl::OkStatus();
    int64_t left = sb->st_size;
    while (left > 0) {
      // Never asks for more than the header promised: a file of 300 KiB is read as 256 and then 44
      // KiB at most, even if it has grown since.
      ssize_t n = read(fd, buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      if (n < 0) {
        if (errno == EINTR) continue;
        absl::Status rs = PathError("read", path, errno);
        close(fd);
        return rs;
      }
      if (n == 0) break;  // the file shrank; the archive pads it
      if (archive_write_data(a.get(), buf.data(), static_cast<size_t>(n)) < 0) {
        close(fd);
        return ArchiveError(a.get(), "archive/tar: ");
      }
      left -= n;
    }
    close(fd);
    if (left > 0) return absl::DataLossError(absl::StrCat("archive/tar: ", path, " changed size while archived"));
    return absl::OkStatus();
  });
  if (!st.ok()) return st;
  // Closing writes the end mark and the last block, so some write errors show up only here. Left
  // to the deleter, they would be lost.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return ArchiveError(a.get(), "tar: ");
  return absl::OkStatus();
}

namespace {

// Decompresses on a task of its own, a few buffers ahead of the reader, so
// that inflating overlaps with writing the files out.
class ReadAhead : public rt::Reader {
 public:
  // Eight queued buffers of 256 KiB hold up to 2 MiB, besides the one being filled and the one
  // being read. From here on the task reads src, so src must outlive this object and have no other
  // reader.
  explicit ReadAhead(rt::Reader& src) : q_(8) {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // A task that can't be started leaves its error in err_, and the first Read returns it. The
    // context is set beforehand because the task uses it at once.
    err_ = task_.Spawn([this, &src] {
      for (;;) {
        Item it;
        it.data.resize(256 << 10);
        auto n = src.Read(it.data.data(), it.data.size());
        if (!n.ok()) {
          it.data.clear();
          it.err = n.status();
        } else {
          it.data.resize(*n);
        }
        // An error or an empty buffer is sent like any other item and then ends the task; that is
        // how the reader learns of failure or end of input.
        bool last = !it.err.ok() || it.data.empty();
        if (!q_.Send(ctx_, std::move(it)).ok() || last) return;
      }
    });
  }
  ~ReadAhead() override {
    // Cancel comes before Wait: if the reader stopped early, the task may be blocked sending to a
    // full queue, and waiting first would hang.
    cancel_();
    task_.Wait();
  }
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (!err_.ok()) return err_;
    // Both sides start at 0, so the first call fetches a buffer. Errors stay in err_ and the end
    // in eof_, so later calls don't wait on a queue that nobody fills.
    while (pos_ == cur_.size()) {
      if (eof_) return 0;
      auto it = q_.Recv(ctx_);
      if (!it) return err_ = absl::CancelledError("read ahead stopped");
      if (!it->err.ok()) return err_ = it->err;
      if (it->data.empty()) {
        eof_ = true;
        return 0;
      }
      cur_ = std::move(it->data);
      pos_ = 0;
    }
    size_t k = std::min(n, cur_.size() - pos_);
    memcpy(buf, cur_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  struct Item {
    std::string data;
    absl::Status err;
  };
  rt::Chan<Item> q_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  rt::TaskGroup task_;  // joined by the destructor
  std::string cur_;
  size_t pos_ = 0;
  bool eof_ = false;
  absl::Status err_;
};

// The buffer lives here because libarchive goes on using the pointer ReadCallback hands out until
// it asks for the next block.
struct ReadSource {
  rt::Reader* gz;
  std::vector<char> buf = std::vector<char>(256 << 10);
};

la_ssize_t ReadCallback(archive* a, void* client, const void** out) {
  auto* src = static_cast<ReadSource*>(client);
  auto n = src->gz->Read(src->buf.data(), src->buf.size());
  if (!n.ok()) {
    archive_set_error(a, EIO, "%s", std::string(n.status().message()).c_str());
    return -1;
  }
  *out = src->buf.data();
  return static_cast<la_ssize_t>(*n);
}

// Owned by Untar rather than UntarEntries, so the counts can still be logged after a failure.
// made_dir is a set because a directory may turn up both as an entry and as a file's parent.
struct UntarState {
  absl::Time start;
  int files = 0;
  std::set<std::string> made_dir;
  bool logged_time_err = false;
  std::string parent_rel;  // the directory of the last file, open in parent_fd
  UniqueFd parent_fd;
};

// Writes one regular file's content under a temporary name in the
// directory dirfd, then renames it to base, so an interrupted upload never
// leaves a partial file behind.
absl::Status WriteEntryFile(archive* a, archive_entry* e, int dirfd, const std::string& base, const std::string& path,
                            UntarState& us) {
  mode_t perm = archive_entry_perm(e) & 0777;
  struct stat old;
  // A symbolic link at base counts as no existing file, so the mode then comes from the archive.
  bool exists = fstatat(dirfd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  RT_ASSIGN_OR_RETURN(std::unique_ptr<PartFile> part, PartFile::Create(dirfd, base, path));
  const int fd = part->fd();
  // fchmod ignores the umask, so it is applied by hand: 0775 with umask 022 gives 0755. A replaced
  // file with mode 0600 stays 0600 whatever the archive says.
  mode_t want = exists ? (old.st_mode & 07777) : (perm & ~ProcessUmask());
  if (fchmod(fd, want) != 0) return PathError("chmod", path, errno);
  int64_t size = archive_entry_size(e);
  int64_t written = 0;
  std::vector<char> buf(256 << 10);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) {
      const char* msg = archive_error_string(a);
      return HTTPError(500, absl::StrFormat("error writing to %s: %s", path, msg ? msg : "read error"));
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        absl::Status ws = rt::ErrnoError(errno, "write " + path);
        return HTTPError(500, absl::StrFormat("error writing to %s: %s", path, ws.message()));
      }
      p += w;
      left -= static_cast<size_t>(w);
      written += w;
    }
  }
  if (written != size) {
    return HTTPError(500, absl::StrFormat("only wrote %d bytes to %s; expected %d", written, path, size));
  }
  // Set after the last write, which would change the time again, and before Commit, so the file
  // appears with its final time. Times later than the start of the unpacking are cut back to it.
  if (archive_entry_mtime_is_set(e)) {
    absl::Time mt = absl::FromUnixSeconds(archive_entry_mtime(e)) + absl::Nanoseconds(archive_entry_mtime_nsec(e));
    if (mt > us.start) mt = us.start;
    struct timespec ts[2];
    ts[0] = ts[1] = absl::ToTimespec(mt);
    if (futimens(fd, ts) != 0 && !us.logged_time_err) {
      us.logged_time_err = true;
      rt::log::Printf("error changing modtime: %s (further Chtimes errors suppressed)",
                      rt::ErrnoError(errno, "chtimes " + path).message());
    }
  }
  if (absl::Status cs = part->Commit(); !cs.ok()) {
    // Depends on the wording of Commit's errors: those beginning with "close " are reported as
    // write errors, others pass unchanged.
    if (absl::StartsWith(cs.message(), "close ")) {
      return HTTPError(500, absl::StrFormat("error writing to %s: %s", path, cs.message()));
    }
    return cs;
  }
  return absl::OkStatus();
}

absl::Status UntarEntries(rt::Reader& body, int dirfd, const std::string& dir, UntarState& us) {
  rt::GzipReader gz(&body);
  if (absl::Status s = gz.Init(); !s.ok()) {
    return HTTPError(400, absl::StrCat("requires gzip-compressed body: ", s.message()));
  }
  // Declared after gz so that it is destroyed first, which joins the task before the gzip reader
  // goes away. Init has to be done by now, since the task starts reading gz immediately.
  ReadAhead ahead(gz);
  std::unique_ptr<archive, ReadArchiveDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_none(a.get());
  ReadSource src{&ahead};
  if (archive_read_open(a.get(), &src, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    rt::log::Printf("tar reading error: %s", msg ? msg : "");
    return HTTPError(400, absl::StrCat("tar error: ", msg ? msg : "unreadable archive"));
  }
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return absl::OkStatus();
    if (r < ARCHIVE_WARN) {
      const char* msg = archive_error_string(a.get());
      rt::log::Printf("tar reading error: %s", msg ? msg : "");
      return HTTPError(400, absl::StrCat("tar error: ", msg ? msg : "unreadable archive"));
    }
    const char* cname = archive_entry_pathname(e);
    std::string name = cname ? cname : "";
    if (!ValidRelPath(name)) {
      return HTTPError(400, absl::StrFormat("tar file contained invalid name %s", rt::Quote(name)));
    }
    RT_RETURN_IF_ERROR(CheckPathLimits(dir, name));
    const std::string rel = CleanPath(name);
    std::string path = JoinPath(dir, rel);
    // A hard link is unpacked as a file of its own from the data its entry carries; no link is
    // made.
    const bool hardlink = archive_entry_hardlink(e) != nullptr;
    const mode_t ft = hardlink ? AE_IFREG : archive_entry_filetype(e);
    if (ft == AE_IFDIR) {
      RT_RETURN_IF_ERROR(MkdirAllBeneath(dirfd, rel, 0755, path).status());
      us.made_dir.insert(path);
      continue;
    }
    if (ft == AE_IFLNK) continue;
    if (ft == AE_IFCHR || ft == AE_IFBLK || ft == AE_IFIFO || ft == AE_IFSOCK) {
      struct stat sb {};
      sb.st_mode = ft | (archive_entry_mode(e) & 07777);
      return HTTPError(400, absl::StrFormat("tar file entry %s contained unsupported file type %s", name,
                                            ModeString(ModeFromStat(sb))));
    }
    // A directory entry for "." was handled above; any other type has no file name to write to.
    if (rel == ".") return HTTPError(400, absl::StrFormat("tar file contained invalid name %s", rt::Quote(name)));
    // Entries come grouped by directory: keep the last one open.
    std::string parent_rel = PathDir(rel);
    // Entries a/1, a/2, b/1 open two directories, not three. The old descriptor is closed before
    // the next is opened, and parent_rel changes only once that has worked.
    if (us.parent_fd.get() < 0 || us.parent_rel != parent_rel) {
      us.parent_fd = UniqueFd();
      RT_ASSIGN_OR_RETURN(us.parent_fd, MkdirAllBeneath(dirfd, parent_rel, 0755, PathDir(path)));
      us.parent_rel = parent_rel;
      us.made_dir.insert(PathDir(path));
    }
    RT_RETURN_IF_ERROR(WriteEntryFile(a.get(), e, us.parent_fd.get(), PathBase(rel), path, us));
    us.files++;
  }
}

}  // namespace

absl::Status Untar(rt::Reader& body, int dirfd, const std::string& dir) {
  UntarState us;
  us.start = absl::Now();
  absl::Status s = UntarEntries(body, dirfd, dir, us);
  absl::Duration took = absl::Now() - us.start;
  if (s.ok()) {
    rt::log::Printf("extracted tarball into %s: %d files, %d dirs (%s)", dir, us.files, us.made_dir.size(),
                    rt::FormatDuration(took));
  } else {
    rt::log::Printf("error extracting tarball into %s after %d files, %d dirs, %s: %s", dir, us.files,
                    us.made_dir.size(), rt::FormatDuration(took), s.message());
  }
  return s;
}

}  // namespace taskling_agent
