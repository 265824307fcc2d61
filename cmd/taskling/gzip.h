// Streaming gzip through zlib: a single-stream writer and a reader of
// multi-member streams (as the parallel writer produces).
#ifndef ZU_CMD_TASKLING_GZIP_H_
#define ZU_CMD_TASKLING_GZIP_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "runtime/io.h"

namespace taskling_agent {

// Compresses into w at the default level; Close writes the trailer (it does
// not close w).
class GzipWriter : public rt::WriteCloser {
 public:
  explicit GzipWriter(rt::Writer* w);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  absl::Status Write(std::string_view data) override;
  absl::Status Close() override;

 private:
  absl::Status Deflate(int flush);
  struct Z;
  std::unique_ptr<Z> z_;
  rt::Writer* w_;
  absl::Status err_;
  bool closed_ = false;
};

// Decompresses a gzip stream of one or more members.
class GzipReader : public rt::Reader {
 public:
  explicit GzipReader(rt::Reader* r);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  // Reads and checks the first header: "gzip: invalid header", "EOF" or
  // "unexpected EOF" when the stream does not start as gzip.
  absl::Status Init();
  absl::StatusOr<size_t> Read(char* buf, size_t n) override;

 private:
  absl::Status Fill();
  struct Z;
  std::unique_ptr<Z> z_;
  rt::Reader* r_;
  std::string in_;
  size_t in_pos_ = 0;
  bool src_eof_ = false;
  bool done_ = false;
  absl::Status err_;
};

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_GZIP_H_
