/*
 * Compresses and decompresses gzip by driving zlib streams between the caller and a Writer or
 * Reader. On the writing side, Write, Flush and Close differ in the input and flush mode they hand
 * to Deflate, which passes the output on in pieces. On the reading side, Read inflates from the
 * buffer in_, and Fill tops it up from the source. Both sides keep their first failure from these
 * steps in err_ and return it before touching zlib again.
 */
#include "runtime/gzip.h"

#include <zlib.h>

#include <cstring>

#include "absl/strings/str_cat.h"
#include "runtime/status.h"

namespace rt {

struct GzipWriter::Z {
  z_stream s{};
  bool init = false;
};

GzipWriter::GzipWriter(Writer* w, int level) : z_(std::make_unique<Z>()), w_(w) {
  // Adding 16 to the window bits makes zlib write the gzip header and trailer instead of its own.
  // A failure here stays in err_, so later calls return before they use the stream.
  if (deflateInit2(&z_->s, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    z_->init = true;
  } else {
    err_ = absl::InternalError("gzip: cannot initialise compressor");
  }
}

// Frees zlib's state without finishing the stream: what zlib still holds is lost unless Close came
// first.
GzipWriter::~GzipWriter() {
  if (z_->init) deflateEnd(&z_->s);
}

absl::Status GzipWriter::Deflate(int flush) {
  char buf[64 << 10];
  int rc;
  // A full buffer may mean that more output is waiting, so the loop runs until one comes back with
  // room left; Z_FINISH must also reach Z_STREAM_END. Z_BUF_ERROR passes as harmless: it means
  // that this round had nothing to do.
  do {
    z_->s.next_out = reinterpret_cast<Bytef*>(buf);
    z_->s.avail_out = sizeof buf;
    rc = deflate(&z_->s, flush);
    if (rc == Z_STREAM_ERROR) return absl::InternalError("gzip: deflate failed");
    size_t n = sizeof buf - z_->s.avail_out;
    if (n > 0) {
      absl::Status s = w_->Write(std::string_view(buf, n));
      if (!s.ok()) return s;
    }
  } while (z_->s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  return absl::OkStatus();
}

absl::Status GzipWriter::Write(std::string_view data) {
  if (!err_.ok()) return err_;
  if (closed_) return absl::FailedPreconditionError("gzip: write after close");
  z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->s.avail_in = static_cast<uInt>(data.size());
  err_ = Deflate(Z_NO_FLUSH);
  return err_;
}

absl::Status GzipWriter::Flush() {
  if (!err_.ok()) return err_;
  if (closed_) return absl::FailedPreconditionError("gzip: flush after close");
  z_->s.next_in = nullptr;
  z_->s.avail_in = 0;
  err_ = Deflate(Z_SYNC_FLUSH);
  return err_;
}

absl::Status GzipWriter::Close() {
  if (closed_) return err_;
  // Set even when the close fails, so that a second Close returns the same result and does not
  // finish the stream twice.
  closed_ = true;
  if (!err_.ok()) return err_;
  z_->s.next_in = nullptr;
  z_->s.avail_in = 0;
  err_ = Deflate(Z_FINISH);
  return err_;
}

struct GzipReader::Z {
  z_stream s{};
  bool init = false;
};

GzipReader::GzipReader(Reader* r) : z_(std::make_unique<Z>()), r_(r) {
  if (inflateInit2(&z_->s, 16 + MAX_WBITS) == Z_OK) z_->init = true;
}

GzipReader::~GzipReader() {
  if (z_->init) inflateEnd(&z_->s);
}

// Drops the consumed bytes, then appends up to 256 KiB. This can move in_, so pointers into it,
// next_in included, must be set again afterwards. A read of 0 bytes marks the end of the source.
absl::Status GzipReader::Fill() {
  if (in_pos_ > 0) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  size_t old = in_.size();
  in_.resize(old + (256 << 10));
  auto n = r_->Read(in_.data() + old, in_.size() - old);
  if (!n.ok()) {
    in_.resize(old);
    return n.status();
  }
  in_.resize(old + *n);
  if (*n == 0) src_eof_ = true;
  return absl::OkStatus();
}

absl::Status GzipReader::Init() {
  if (!z_->init) return absl::InternalError("gzip: cannot initialise decompressor");
  // 10 bytes is the fixed part of a gzip header. They are checked but not consumed, as Read has
  // inflate parse them again.
  while (in_.size() - in_pos_ < 10 && !src_eof_) {
    absl::Status s = Fill();
    if (!s.ok()) return s;
  }
  size_t have = in_.size() - in_pos_;
  if (have == 0) return EOFError();
  if (have < 10) return UnexpectedEOFError();
  const unsigned char* h = reinterpret_cast<const unsigned char*>(in_.data() + in_pos_);
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) return absl::InvalidArgumentError("gzip: invalid header");
  return absl::OkStatus();
}

absl::StatusOr<size_t> GzipReader::Read(char* buf, size_t n) {
  if (!err_.ok()) return err_;
  if (!z_->init) return err_ = absl::InternalError("gzip: cannot initialise decompressor");
  if (done_ || n == 0) return 0;
  for (;;) {
    if (in_pos_ == in_.size() && !src_eof_) {
      absl::Status s = Fill();
      if (!s.ok()) return err_ = s;
      continue;
    }
    z_->s.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
    z_->s.avail_in = static_cast<uInt>(in_.size() - in_pos_);
    z_->s.next_out = reinterpret_cast<Bytef*>(buf);
    // zlib counts in 32 bits, so one call yields at most 1 GiB even for a larger n.
    z_->s.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    int rc = inflate(&z_->s, Z_NO_FLUSH);
    size_t used = (in_.size() - in_pos_) - z_->s.avail_in;
    in_pos_ += used;
    size_t got = std::min<size_t>(n, 1u << 30) - z_->s.avail_out;
    if (rc == Z_STREAM_END && !multistream_) {
      // in_pos_ now stands just past the trailer, which is where Rest begins.
      done_ = true;
      return got;
    }
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      while (in_pos_ == in_.size() && !src_eof_) {
        absl::Status s = Fill();
        if (!s.ok()) return err_ = s;
      }
      if (in_pos_ == in_.size()) {
        done_ = true;
      } else {
        inflateReset(&z_->s);
      }
      // An empty member gives no bytes, and returning 0 would look like the end of the stream, so
      // the loop goes on to the next member.
      if (got > 0 || done_) return got;
      continue;
    }
    if (rc == Z_BUF_ERROR && src_eof_ && in_pos_ == in_.size()) {
      if (got > 0) return got;
      return err_ = UnexpectedEOFError();
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      if (rc == Z_DATA_ERROR) {
        return err_ = absl::DataLossError(
                   absl::StrCat("gzip: ", z_->s.msg ? z_->s.msg : "invalid compressed data"));
      }
      return err_ = absl::InternalError(absl::StrCat("gzip: inflate error ", rc));
    }
    if (got > 0) return got;
    // The source is used up with neither output nor the end of a member, so the stream was cut
    // short.
    if (src_eof_ && in_pos_ == in_.size()) return err_ = UnexpectedEOFError();
  }
}

}  // namespace rt
