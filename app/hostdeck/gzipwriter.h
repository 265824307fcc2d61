// A gzip writer with a chosen compression level and a flush, for stored
// logs (best compression) and compressed answers (default level, flushed
// when the handler flushes).
#ifndef ZU_APP_HOSTDECK_GZIPWRITER_H_
#define ZU_APP_HOSTDECK_GZIPWRITER_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/io.h"

namespace hostdeck {

class GzipWriter : public rt::WriteCloser {
 public:
  static constexpr int kDefaultCompression = -1;
  static constexpr int kBestCompression = 9;

  // Compresses into w (not owned) at level (0 to 9, or kDefaultCompression).
  explicit GzipWriter(rt::Writer* w, int level = kDefaultCompression);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  absl::Status Write(std::string_view data) override;
  // Writes out everything compressed so far (a sync flush).
  absl::Status Flush();
  // Writes the rest and the trailer; does not close w.
  absl::Status Close() override;

 private:
  absl::Status Deflate(std::string_view data, int flush);
  struct Z;
  std::unique_ptr<Z> z_;
  rt::Writer* w_;
  absl::Status err_;
  bool closed_ = false;
};

// text as one gzip stream at level.
absl::StatusOr<std::string> GzipText(std::string_view text, int level);
// The text of a gzip stream; DataLoss "gzip: ..." for a bad or cut stream.
absl::StatusOr<std::string> GunzipText(std::string_view data);

}  // namespace hostdeck

#endif  // ZU_APP_HOSTDECK_GZIPWRITER_H_
