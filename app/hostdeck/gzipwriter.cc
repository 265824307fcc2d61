#include "app/hostdeck/gzipwriter.h"

#include <zlib.h>

#include "absl/strings/str_cat.h"

namespace hostdeck {

struct GzipWriter::Z {
  z_stream s{};
  bool ok = false;
};

GzipWriter::GzipWriter(rt::Writer* w, int level) : z_(std::make_unique<Z>()), w_(w) {
  z_->ok = deflateInit2(&z_->s, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (!z_->ok) err_ = absl::InternalError("gzip: cannot start the compressor");
}

GzipWriter::~GzipWriter() {
  if (z_->ok) deflateEnd(&z_->s);
}

absl::Status GzipWriter::Deflate(std::string_view data, int flush) {
  if (!err_.ok()) return err_;
  if (closed_) return absl::FailedPreconditionError("gzip: write after close");
  z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->s.avail_in = static_cast<uInt>(data.size());
  char buf[32 << 10];
  int rc;
  do {
    z_->s.next_out = reinterpret_cast<Bytef*>(buf);
    z_->s.avail_out = sizeof buf;
    rc = deflate(&z_->s, flush);
    if (rc == Z_STREAM_ERROR) return err_ = absl::InternalError("gzip: compressor failed");
    size_t n = sizeof buf - z_->s.avail_out;
    if (n > 0) {
      if (absl::Status s = w_->Write(std::string_view(buf, n)); !s.ok()) return err_ = s;
    }
  } while (z_->s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  return absl::OkStatus();
}

absl::Status GzipWriter::Write(std::string_view data) {
  if (data.empty()) return err_;
  return Deflate(data, Z_NO_FLUSH);
}

absl::Status GzipWriter::Flush() { return Deflate({}, Z_SYNC_FLUSH); }

absl::Status GzipWriter::Close() {
  if (closed_) return err_;
  absl::Status s = Deflate({}, Z_FINISH);
  closed_ = true;
  return s;
}

absl::StatusOr<std::string> GzipText(std::string_view text, int level) {
  rt::StringWriter out;
  GzipWriter zw(&out, level);
  if (absl::Status s = zw.Write(text); !s.ok()) return s;
  if (absl::Status s = zw.Close(); !s.ok()) return s;
  return std::move(out.str());
}

absl::StatusOr<std::string> GunzipText(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return absl::InternalError("gzip: cannot start the decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 << 10];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = rc == Z_BUF_ERROR ? "unexpected EOF" : zs.msg != nullptr ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return absl::DataLossError(absl::StrCat("gzip: ", msg));
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace hostdeck
