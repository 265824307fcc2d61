/*
 * Moves bytes between readers, writers, files and an in-memory pipe, and turns failed system calls
 * into statuses. The copying helpers rely only on Read and Write, so they work over any stream: a
 * read of 0 bytes ends their loops, and CopyN and ReadAllAtMost get their bounds by wrapping the
 * source in a LimitReader. Opening by path and writing to a descriptor go through OpenPath and
 * WriteAll, which repeat calls interrupted by a signal. The two pipe ends share one State, whose
 * mutex and condition variable let readers copy straight from the blocked writer's memory.
 */
#include "runtime/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "runtime/process.h"
#include "runtime/status.h"

namespace rt {

// Lowers the first letter of strerror's text unless the second is a capital too, so a text that
// starts with an acronym keeps its spelling. An empty op leaves out the "op: " prefix.
absl::Status ErrnoError(int err, std::string_view op) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  std::string msg = op.empty() ? text : absl::StrCat(absl::string_view(op.data(), op.size()), ": ", text);
  switch (err) {
    case ENOENT: return absl::NotFoundError(msg);
    case EACCES:
    case EPERM: return absl::PermissionDeniedError(msg);
    case EEXIST: return absl::AlreadyExistsError(msg);
    case ETIMEDOUT: return absl::DeadlineExceededError(msg);
    case EINVAL: return absl::InvalidArgumentError(msg);
    default: return absl::UnknownError(msg);
  }
}

absl::Status ClosedPipeError() { return absl::FailedPreconditionError("io: read/write on closed pipe"); }

absl::StatusOr<int64_t> Copy(Writer& dst, Reader& src) {
  constexpr size_t kBuf = 32 << 10;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  int64_t total = 0;
  while (true) {
    absl::StatusOr<size_t> n = src.Read(buf.get(), kBuf);
    if (!n.ok()) return n.status();
    if (*n == 0) return total;
    // A failed write ends the copy with its own status; the caller does not learn how many bytes
    // went through before it.
    RT_RETURN_IF_ERROR(dst.Write(std::string_view(buf.get(), *n)));
    total += static_cast<int64_t>(*n);
  }
}

absl::StatusOr<int64_t> CopyN(Writer& dst, Reader& src, int64_t n) {
  if (n <= 0) return 0;
  LimitReader lr(src, n);
  return Copy(dst, lr);
}

absl::StatusOr<std::string> ReadAll(Reader& src) {
  std::string out;
  size_t len = 0;
  out.resize(4096);
  while (true) {
    // out.size() is the room and len the part filled. The room doubles (4096, 8192, 16384) before
    // it reaches zero, because a Read of 0 bytes returns 0, which the loop would take for the end
    // of the stream.
    if (len == out.size()) out.resize(out.size() * 2);
    absl::StatusOr<size_t> n = src.Read(out.data() + len, out.size() - len);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    len += *n;
  }
  out.resize(len);
  return out;
}

absl::StatusOr<std::string> ReadAllAtMost(Reader& src, int64_t max) {
  // A negative max counts as 0, which still lets one byte through to tell an empty source from one
  // that holds something.
  if (max < 0) max = 0;
  LimitReader limited(src, max + 1);
  return ReadAll(limited);
}

absl::Status ReadFull(Reader& src, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    absl::StatusOr<size_t> k = src.Read(buf + got, n - got);
    if (!k.ok()) return k.status();
    // got tells a stream that ended before the first byte from one cut midway. The caller is not
    // told how many bytes landed in buf.
    if (*k == 0) return got == 0 ? EOFError() : UnexpectedEOFError();
    got += *k;
  }
  return absl::OkStatus();
}

absl::StatusOr<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size() - pos_);
  std::memcpy(buf, s_.data() + pos_, k);
  pos_ += k;
  return k;
}

absl::StatusOr<size_t> LimitReader::Read(char* buf, size_t n) {
  if (left_ <= 0 || n == 0) return 0;
  // left_ is positive here, so the unsigned comparison is exact, and narrowing it to size_t loses
  // nothing because it is smaller than n.
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(left_)) n = static_cast<size_t>(left_);
  absl::StatusOr<size_t> k = r_.Read(buf, n);
  if (k.ok()) left_ -= static_cast<int64_t>(*k);
  return k;
}

// The minimum of 16 means that even a size of 0 gives Fill room to read into. The reader is
// borrowed and must outlive this object.
BufReader::BufReader(Reader& r, size_t size) : r_(r), buf_(new char[std::max<size_t>(size, 16)]), size_(std::max<size_t>(size, 16)) {}

// Slides the unread bytes to the front, then makes a single read into the free tail. With size_
// 16, start_ 10 and end_ 14, 4 bytes move and up to 12 are read.
absl::Status BufReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A full buffer must not reach r_.Read: the 0 returned for a request of 0 bytes would set eof_
  // with data still to come.
  if (end_ == size_ || eof_) return absl::OkStatus();
  absl::StatusOr<size_t> n = r_.Read(buf_.get() + end_, size_ - end_);
  if (!n.ok()) return n.status();
  if (*n == 0) eof_ = true;
  end_ += *n;
  return absl::OkStatus();
}

absl::StatusOr<size_t> BufReader::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (start_ == end_) {
    if (eof_) return 0;
    // A large read bypasses the buffer.
    if (n >= size_) {
      // The buffer is empty here, so reading straight into the caller's memory keeps the bytes in
      // order.
      absl::StatusOr<size_t> k = r_.Read(buf, n);
      if (k.ok() && *k == 0) eof_ = true;
      return k;
    }
    start_ = end_ = 0;
    RT_RETURN_IF_ERROR(Fill());
    if (start_ == end_) return 0;
  }
  size_t k = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.get() + start_, k);
  start_ += k;
  return k;
}

// Gathers the line piece by piece: a pass takes everything up to the newline, or the whole buffer
// when there is none, then refills. A line may therefore be longer than the buffer.
absl::StatusOr<std::string> BufReader::ReadLine(bool* eof, size_t max) {
  std::string line;
  *eof = false;
  while (true) {
    const char* begin = buf_.get() + start_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    size_t take = nl ? static_cast<size_t>(nl - begin) + 1 : end_ - start_;
    // The newline is not counted, so max 5 accepts "12345\n". The check comes before the append,
    // which keeps line within max. On this error, pieces taken in earlier passes are already
    // consumed.
    if (max > 0 && line.size() + take - (nl ? 1 : 0) > max) {
      return absl::ResourceExhaustedError("line too long");
    }
    line.append(begin, take);
    start_ += take;
    if (nl) return line;
    // eof_ is set only by a read that returned 0, so an unfinished last line is returned one pass
    // after its bytes were taken, when the buffer is empty.
    if (eof_) {
      *eof = true;
      return line;
    }
    RT_RETURN_IF_ERROR(Fill());
  }
}

namespace {

absl::StatusOr<std::unique_ptr<File>> OpenPath(const std::string& path, int flags, int mode) {
  int fd;
  do {
    // Setting O_CLOEXEC in the open call itself leaves no moment in which another thread could
    // fork and exec with the descriptor still inheritable.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  return std::make_unique<File>(fd, path);
}

// write may accept fewer bytes than it was given, so the loop drops the part that went through and
// goes on. After an error the file may hold a part of data.
absl::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

absl::Status FileClosed(const char* op, const std::string& path) {
  return absl::FailedPreconditionError(absl::StrCat(op, " ", path, ": file already closed"));
}

}  // namespace

absl::StatusOr<std::unique_ptr<File>> File::Open(const std::string& path) { return OpenPath(path, O_RDONLY, 0); }

absl::StatusOr<std::unique_ptr<File>> File::OpenFile(const std::string& path, int flags, int mode) {
  return OpenPath(path, flags, mode);
}

absl::StatusOr<std::unique_ptr<File>> File::Create(const std::string& path, int mode) {
  return OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

File::~File() {
  // An error from close is lost here; a caller who needs it must call Close first.
  if (fd_ >= 0) ::close(fd_);
}

absl::StatusOr<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return FileClosed("read", path_);
  while (true) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return ErrnoError(errno, "read " + path_);
  }
}

absl::Status File::Write(std::string_view data) {
  if (fd_ < 0) return FileClosed("write", path_);
  return WriteAll(fd_, data, path_);
}

absl::Status File::Close() {
  if (fd_ < 0) return absl::OkStatus();
  int fd = fd_;
  // Cleared before the close, so that neither a second Close nor the destructor can close a number
  // the system has since given to another file.
  fd_ = -1;
  // The descriptor is released even when close reports an error; never retry.
  if (::close(fd) < 0 && errno != EINTR) return ErrnoError(errno, "close " + path_);
  return absl::OkStatus();
}

absl::Status File::Sync() {
  if (fd_ < 0) return FileClosed("sync", path_);
  if (::fsync(fd_) < 0) return ErrnoError(errno, "sync " + path_);
  return absl::OkStatus();
}

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  RT_ASSIGN_OR_RETURN(std::unique_ptr<File> f, File::Open(path));
  return ReadAll(*f);
}

absl::Status WriteFile(const std::string& path, std::string_view data, int mode) {
  RT_ASSIGN_OR_RETURN(std::unique_ptr<File> f, File::Create(path, mode));
  RT_RETURN_IF_ERROR(f->Write(data));
  // Close is called here rather than left to the destructor so that its error reaches the caller.
  return f->Close();
}

absl::Status WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  size_t slash = path.rfind('/');
  // "x" gives ".", "/x" gives "/" and "a/b/x" gives "a/b". The temporary file goes there because
  // rename cannot cross file systems.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = absl::StrCat(dir, "/.", base, ".tmp-XXXXXX");
  // mkostemp replaces the X's in place, so from here on tmpl holds the real name.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "create temporary file in " + dir);
  File f(fd, tmpl);
  auto fail = [&](absl::Status s) {
    f.Close().IgnoreError();
    ::unlink(tmpl.c_str());
    return s;
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) < 0) return fail(ErrnoError(errno, "chmod " + tmpl));
  if (absl::Status s = f.Write(data); !s.ok()) return fail(s);
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file without its content.
  if (absl::Status s = f.Sync(); !s.ok()) return fail(s);
  if (absl::Status s = f.Close(); !s.ok()) return fail(s);
  if (::rename(tmpl.c_str(), path.c_str()) < 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(tmpl.c_str());
    return ErrnoError(err, "rename " + tmpl + " " + path);
  }
  // Make the rename itself durable; a failure here loses nothing written.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return absl::OkStatus();
}

// The shared state of a pipe. One write is in flight at a time; readers
// take bytes from it until it is used up, then the writer returns.
struct PipeReader::State {
  std::mutex mu;
  std::condition_variable cv;  // any change
  // True from the moment a write publishes its bytes until it withdraws them; other writers wait
  // for it to turn false.
  bool writing ABSL_GUARDED_BY(mu) = false;
  // Borrowed from the caller of Write, and valid only while that call is blocked.
  const char* data ABSL_GUARDED_BY(mu) = nullptr;
  size_t left ABSL_GUARDED_BY(mu) = 0;
  bool rclosed ABSL_GUARDED_BY(mu) = false;
  bool wclosed ABSL_GUARDED_BY(mu) = false;
  absl::Status rerr ABSL_GUARDED_BY(mu);  // what reads return after the writer closed (OK: EOF)
  absl::Status werr ABSL_GUARDED_BY(mu);  // what writes return after the reader closed

  absl::StatusOr<size_t> Read(char* buf, size_t n) {
    std::unique_lock<std::mutex> l(mu);
    if (rclosed) return ClosedPipeError();
    if (n == 0) return 0;
    cv.wait(l, [this] { return left > 0 || wclosed || rclosed; });
    if (rclosed) return ClosedPipeError();
    if (left > 0) {
      size_t k = std::min(n, left);
      std::memcpy(buf, data, k);
      data += k;
      left -= k;
      // Only the read that takes the last byte wakes the writer. For a write of 6 bytes and reads
      // of 4, the first leaves 2 and the second notifies.
      if (left == 0) cv.notify_all();
      return k;
    }
    if (!rerr.ok()) return rerr;
    return 0;
  }

  absl::Status Write(std::string_view d) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [this] { return !writing || wclosed || rclosed; });
    if (wclosed) return ClosedPipeError();
    if (rclosed) return werr;
    // An empty write has nothing for a reader to take, so it is never published, though a closed
    // end is still reported above.
    if (d.empty()) return absl::OkStatus();
    writing = true;
    data = d.data();
    left = d.size();
    cv.notify_all();
    cv.wait(l, [this] { return left == 0 || wclosed || rclosed; });
    // Taken before left is reset. A write whose bytes were all read succeeds even if an end was
    // closed by the time it woke.
    bool short_write = left > 0;
    writing = false;
    data = nullptr;
    left = 0;
    // Wakes writers waiting for their turn. The pointer is already withdrawn, so no reader can
    // touch d after this call returns.
    cv.notify_all();
    if (!short_write) return absl::OkStatus();
    return rclosed ? werr : ClosedPipeError();
  }

  // The first close wins; later ones change nothing. werr may be set after the notify because
  // woken threads cannot go on until the lock is released. An OK status becomes ClosedPipeError,
  // so a cut-off write does not report success.
  void CloseRead(absl::Status err) {
    std::lock_guard<std::mutex> l(mu);
    if (rclosed) return;
    rclosed = true;
    cv.notify_all();
    werr = err.ok() ? ClosedPipeError() : std::move(err);
  }

  void CloseWrite(absl::Status err) {
    std::lock_guard<std::mutex> l(mu);
    if (wclosed) return;
    wclosed = true;
    cv.notify_all();
    rerr = std::move(err);
  }
};

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe() {
  // Shared by both ends, so either may be used or closed after the other is destroyed.
  auto s = std::make_shared<PipeReader::State>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

PipeReader::~PipeReader() { s_->CloseRead(absl::OkStatus()); }
absl::StatusOr<size_t> PipeReader::Read(char* buf, size_t n) { return s_->Read(buf, n); }
absl::Status PipeReader::Close() {
  s_->CloseRead(absl::OkStatus());
  return absl::OkStatus();
}
void PipeReader::CloseWithError(absl::Status err) { s_->CloseRead(std::move(err)); }

// After an earlier CloseWithError this changes nothing, so the reader still gets that error
// instead of EOF.
PipeWriter::~PipeWriter() { s_->CloseWrite(absl::OkStatus()); }
absl::Status PipeWriter::Write(std::string_view data) { return s_->Write(data); }
absl::Status PipeWriter::Close() {
  s_->CloseWrite(absl::OkStatus());
  return absl::OkStatus();
}
void PipeWriter::CloseWithError(absl::Status err) { s_->CloseWrite(std::move(err)); }

absl::StatusOr<std::string> MakeTempDir(const std::string& prefix, const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    base = Getenv("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  std::string tmpl = absl::StrCat(base, "/", prefix, "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError(errno, "mkdtemp " + tmpl);
  return tmpl;
}

// Climbs by recursion to the nearest ancestor that exists, then creates directories on the way
// back down.
absl::Status MkdirAll(const std::string& path, int mode) {
  if (path.empty()) return absl::InvalidArgumentError("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return ErrnoError(ENOTDIR, "mkdir " + path);
  }
  // Skips trailing slashes before looking for the parent: in "a/b/c/" the last other character is
  // at 4, the slash before it at 3, and the parent is "a/b". For "/a" the slash is at 0 and the
  // climb stops.
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (absl::Status p = MkdirAll(path.substr(0, slash), mode); !p.ok()) return p;
  }
  if (::mkdir(path.c_str(), mode) < 0) {
    int err = errno;
    // Another thread or process may create the directory between the stat and the mkdir; that
    // counts as success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absl::OkStatus();
    return ErrnoError(err, "mkdir " + path);
  }
  return absl::OkStatus();
}

absl::Status RemoveAll(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Directories a test made read-only must become writable to be emptied.
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    // The top directory comes first because the iterator has to open it. Below it, a directory
    // gets its permissions before the increment that descends into it.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
  }
  // Errors from changing permissions are dropped; whether the call succeeds depends on remove_all
  // alone.
  ec.clear();
  fs::remove_all(path, ec);
  if (ec) return absl::InternalError(absl::StrCat("remove ", path, ": ", ec.message()));
  return absl::OkStatus();
}

}  // namespace rt
