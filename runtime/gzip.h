// Streaming gzip (RFC 1952) over the runtime's readers and writers: a writer
// of one member and a reader of one or more concatenated members (as the
// parallel writer in pargzip/ produces, or an HTTP body with
// "Content-Encoding: gzip"). Neither holds more than a buffer of the stream.
//
//   rt::GzipWriter zw(&dst);             // dst is not owned
//   zw.Write(data); zw.Close();          // Close writes the trailer, not dst's
//
//   rt::GzipReader zr(&src);             // src is not owned
//   rt::Copy(out, zr);                   // every member, in order
//
// One task at a time calls either object.
#ifndef ZU_RUNTIME_GZIP_H_
#define ZU_RUNTIME_GZIP_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/io.h"

namespace rt {

// Compresses into w at level (0 to 9, or kDefaultCompression). Write errors
// of w are returned and kept; Close writes the rest and the trailer (it does
// not close w).
class GzipWriter : public WriteCloser {
 public:
  static constexpr int kDefaultCompression = -1;
  static constexpr int kBestCompression = 9;

  explicit GzipWriter(Writer* w, int level = kDefaultCompression);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  absl::Status Write(std::string_view data) override;
  // Writes out everything compressed so far (a sync flush), so that a reader
  // can decode all that was written before.
  absl::Status Flush();
  absl::Status Close() override;

 private:
  absl::Status Deflate(int flush);
  struct Z;
  std::unique_ptr<Z> z_;
  Writer* w_;
  absl::Status err_;
  bool closed_ = false;
};

// Decompresses a gzip stream of one or more members. A stream cut short
// fails with UnexpectedEOFError(); corrupt data (a bad header or checksum
// included) with DataLoss "gzip: ...". An error is returned again by every
// later Read.
class GzipReader : public Reader {
 public:
  explicit GzipReader(Reader* r);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  // Optional: reads and checks the first header before any Read, to tell a
  // stream that is not gzip at all. Fails with "gzip: invalid header"
  // (InvalidArgument), EOFError() on an empty stream or UnexpectedEOFError()
  // on a shorter one.
  absl::Status Init();
  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  // Before the first Read: decode the first member only (the default reads
  // every member). The stream then ends after that member's trailer, and
  // Rest holds the bytes already taken from the source past it.
  void SetMultistream(bool on) { multistream_ = on; }
  std::string_view Rest() const { return std::string_view(in_).substr(in_pos_); }

 private:
  absl::Status Fill();
  struct Z;
  std::unique_ptr<Z> z_;
  Reader* r_;
  std::string in_;
  size_t in_pos_ = 0;
  bool src_eof_ = false;
  bool done_ = false;
  bool multistream_ = true;
  absl::Status err_;
};

}  // namespace rt

#endif  // ZU_RUNTIME_GZIP_H_
