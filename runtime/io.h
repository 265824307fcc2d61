// Streaming readers and writers.
//
// Reader::Read returns the number of bytes read, at least 1 for a request of
// n > 0, or 0 at the end of the stream; an error otherwise. Writer::Write
// writes all of data or returns an error. Files, pipes, HTTP bodies, gzip and
// tar streams all implement these, so copies never hold a whole stream.
#ifndef ZU_RUNTIME_IO_H_
#define ZU_RUNTIME_IO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace rt {

class Context;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual absl::StatusOr<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual absl::Status Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual absl::Status Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// An error for a failed system call, worded "op: no such file or directory"
// (strerror in lower case). ENOENT gives NotFound, EACCES/EPERM
// PermissionDenied, EEXIST AlreadyExists, ETIMEDOUT DeadlineExceeded,
// EINVAL InvalidArgument; others Unknown.
absl::Status ErrnoError(int err, std::string_view op);

// The error of a read or write on a closed pipe end: FailedPrecondition
// "io: read/write on closed pipe".
absl::Status ClosedPipeError();

// Copies src to dst until EOF; returns the bytes copied.
absl::StatusOr<int64_t> Copy(Writer& dst, Reader& src);
// Copies at most n bytes; fewer only at EOF (not an error).
absl::StatusOr<int64_t> CopyN(Writer& dst, Reader& src, int64_t n);
absl::StatusOr<std::string> ReadAll(Reader& src);
// Reads src to its end, or to max + 1 bytes when it holds more: a text
// longer than max tells that src was too long, and no more than that was
// read or held. Errors of src come back as they are.
absl::StatusOr<std::string> ReadAllAtMost(Reader& src, int64_t max);
// Reads exactly n bytes. If the stream ends first: EOFError() when nothing
// was read, UnexpectedEOFError() after part of it.
absl::Status ReadFull(Reader& src, char* buf, size_t n);

// Reads from a text it owns.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override;

 private:
  std::string s_;
  size_t pos_ = 0;
};

// The same as a ReadCloser whose Close does nothing (a body made from a
// text, such as an answer served from a cache).
class StringReadCloser : public ReadCloser {
 public:
  explicit StringReadCloser(std::string s) : r_(std::move(s)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  absl::Status Close() override { return absl::OkStatus(); }

 private:
  StringReader r_;
};

// Appends to a text.
class StringWriter : public Writer {
 public:
  absl::Status Write(std::string_view data) override {
    s_.append(data);
    return absl::OkStatus();
  }
  const std::string& str() const { return s_; }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

// Adapts a function to a Writer.
class FuncWriter : public Writer {
 public:
  explicit FuncWriter(std::function<absl::Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  absl::Status Write(std::string_view data) override { return fn_(data); }

 private:
  std::function<absl::Status(std::string_view)> fn_;
};

// Discards everything.
class DiscardWriter : public Writer {
 public:
  absl::Status Write(std::string_view) override { return absl::OkStatus(); }
};

// Reads at most n bytes of r, then reports EOF.
class LimitReader : public Reader {
 public:
  LimitReader(Reader& r, int64_t n) : r_(r), left_(n) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  int64_t left() const { return left_; }

 private:
  Reader& r_;
  int64_t left_;
};

// Buffered reader with line reading.
class BufReader : public Reader {
 public:
  explicit BufReader(Reader& r, size_t size = 64 << 10);
  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  // Reads through the next '\n' (included). At EOF returns what is left,
  // possibly empty; *eof is set when the stream ended. If max > 0 and the
  // line exceeds max bytes, returns ResourceExhausted("line too long").
  absl::StatusOr<std::string> ReadLine(bool* eof, size_t max = 0);
  // Bytes buffered but not yet read.
  size_t Buffered() const { return end_ - start_; }
  std::string_view BufferedData() const { return std::string_view(buf_.get() + start_, end_ - start_); }

 private:
  absl::Status Fill();
  Reader& r_;
  std::unique_ptr<char[]> buf_;
  size_t size_, start_ = 0, end_ = 0;
  bool eof_ = false;
};

// A file opened by path, with a descriptor it owns (opened close-on-exec).
// Close is idempotent; the destructor closes. Not for concurrent use.
class File : public ReadCloser, public Writer {
 public:
  // Opens for reading.
  static absl::StatusOr<std::unique_ptr<File>> Open(const std::string& path);
  // Opens with open(2) flags and mode.
  static absl::StatusOr<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, int mode = 0644);
  // Creates or truncates for writing.
  static absl::StatusOr<std::unique_ptr<File>> Create(const std::string& path, int mode = 0644);
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  absl::Status Write(std::string_view data) override;
  absl::Status Close() override;
  absl::Status Sync();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Whole-file helpers. Errors are NotFound for a missing file; texts as
// "open /x: no such file or directory".
absl::StatusOr<std::string> ReadFile(const std::string& path);
absl::Status WriteFile(const std::string& path, std::string_view data, int mode = 0644);
// Writes to a temporary file in the same directory, flushes it to disk, then
// renames it into place: readers see the old or the new content, never part.
// The mode is applied as given. On failure the temporary file is removed.
absl::Status WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0644);

// Makes a new directory, private to the owner (mode 0700), under dir (empty:
// $TMPDIR, else /tmp) with a name that begins with prefix; returns its path.
absl::StatusOr<std::string> MakeTempDir(const std::string& prefix, const std::string& dir = "");
// Makes directory path and every missing parent with mode (before the
// umask); an existing directory is not an error, an existing file is.
absl::Status MkdirAll(const std::string& path, int mode = 0777);
// Removes path and everything beneath it, read-only directories included.
// A missing path is not an error.
absl::Status RemoveAll(const std::string& path);

// A synchronous in-memory pipe: each Write blocks until readers consume it.
// Closing the writer makes reads return 0 (EOF) once nothing is left;
// closing the reader makes writes fail with ClosedPipeError(); using an end
// after closing it fails the same way. CloseWithError passes a status to the
// other side instead (an OK status means the plain close). Destroying an end
// closes it. Reads and writes may run on different threads at once.
class PipeReader;
class PipeWriter;
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe();

class PipeReader : public ReadCloser {
 public:
  struct State;
  explicit PipeReader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  absl::Status Close() override;
  void CloseWithError(absl::Status err);

 private:
  std::shared_ptr<State> s_;
};

class PipeWriter : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<PipeReader::State> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  absl::Status Write(std::string_view data) override;
  absl::Status Close() override;  // the reader then sees EOF
  void CloseWithError(absl::Status err);

 private:
  std::shared_ptr<PipeReader::State> s_;
};

}  // namespace rt

#endif  // ZU_RUNTIME_IO_H_
