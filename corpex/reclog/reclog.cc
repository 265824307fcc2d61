#include "corpex/reclog/reclog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "runtime/format.h"
#include "runtime/status.h"

namespace reclog {

namespace {

constexpr std::string_view kMagic = "REC@";
constexpr size_t kBufSize = 64 << 10;
// Payloads beyond what the buffer holds are read in steps of at most this,
// so a bogus length in a short file costs no more memory than the file.
constexpr size_t kPayloadStep = 1 << 20;

absl::Status Malformed(std::string_view header, int64_t off, std::string_view what = "") {
  return absl::DataLossError(absl::StrFormat("malformed header %s%s at offset %d", rt::Quote(header),
                                             what, off));
}

// Parses a signed 64-bit hexadecimal number, either letter case, with an
// optional sign, as the framing's readers always have.
bool ParseHex64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (v > (limit - static_cast<uint64_t>(d)) / 16) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// A read buffer over r that hands out views of what it holds.
class Buffer {
 public:
  explicit Buffer(rt::Reader& r) : r_(r), buf_(new char[kBufSize]) {}
  std::string_view Data() const { return std::string_view(buf_.get() + start_, end_ - start_); }
  bool eof() const { return eof_; }
  void Consume(size_t n) { start_ += n; }
  // Reads once more into the free space; sets eof at the end of r.
  absl::Status Fill() {
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == kBufSize) return absl::OkStatus();
    absl::StatusOr<size_t> n = r_.Read(buf_.get() + end_, kBufSize - end_);
    if (!n.ok()) return n.status();
    if (*n == 0) eof_ = true;
    end_ += *n;
    return absl::OkStatus();
  }
  // Reads n bytes past the buffer, straight from r, appending to out; the
  // buffer (and views of it) stay untouched. False at a premature end.
  absl::StatusOr<bool> ReadDirect(std::string* out, uint64_t n) {
    while (n > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(n, kPayloadStep));
      size_t old = out->size();
      out->resize(old + step);
      size_t got = 0;
      while (got < step) {
        absl::StatusOr<size_t> k = r_.Read(out->data() + old + got, step - got);
        if (!k.ok()) return k.status();
        if (*k == 0) {
          eof_ = true;
          out->resize(old + got);
          return false;
        }
        got += *k;
      }
      n -= step;
    }
    return true;
  }

 private:
  rt::Reader& r_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace

std::string Header(int64_t offset, uint64_t len) {
  return absl::StrFormat("REC@%x+%x=", static_cast<uint64_t>(offset), len);
}

absl::Status WriteRecord(rt::Writer& w, int64_t offset, std::string_view payload) {
  std::string rec = Header(offset, payload.size());
  rec.append(payload);
  return w.Write(rec);
}

namespace {

// Opens path for appending; *created tells whether it did not exist.
absl::StatusOr<std::unique_ptr<rt::File>> OpenForAppend(const std::string& path, bool* created) {
  struct stat before;
  *created = ::stat(path.c_str(), &before) != 0 && errno == ENOENT;
  return rt::File::OpenFile(path, O_RDWR | O_APPEND | O_CREAT, 0600);
}

// Writes one record at the end of f; *pos is where it starts. A failed
// write is cut off again.
absl::Status AppendAtEnd(rt::File& f, const std::string& path, std::string_view payload, off_t* pos) {
  *pos = ::lseek(f.fd(), 0, SEEK_END);
  if (*pos < 0) return rt::ErrnoError(errno, "seek " + path);
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return rt::ErrnoError(errno, "stat " + path);
  if (st.st_size != *pos) {
    return rt::Errorf("Size %d != offset %d", static_cast<int64_t>(st.st_size), static_cast<int64_t>(*pos));
  }
  absl::Status s = WriteRecord(f, *pos, payload);
  // Leave no part of the record behind for the next append to land after.
  if (!s.ok() && ::ftruncate(f.fd(), *pos) == 0) ::fsync(f.fd());
  return s;
}

// Syncs the directory of path (a new file's name must survive a crash as
// well as its bytes).
absl::Status SyncDirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> d, rt::File::OpenFile(dir, O_RDONLY | O_DIRECTORY));
  return d->Sync();
}

}  // namespace

absl::Status AppendRecordToFile(const std::string& path, std::string_view payload) {
  bool created = false;
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f, OpenForAppend(path, &created));
  off_t pos = 0;
  absl::Status s = AppendAtEnd(*f, path, payload, &pos);
  if (s.ok()) {
    s = f->Sync();
    if (!s.ok() && ::ftruncate(f->fd(), pos) == 0) ::fsync(f->fd());
  }
  if (!s.ok()) {
    f->Close().IgnoreError();
    return s;
  }
  RT_RETURN_IF_ERROR(f->Close());
  if (created) RT_RETURN_IF_ERROR(SyncDirOf(path));
  return absl::OkStatus();
}

Appender::Appender(std::string path, std::unique_ptr<rt::File> f, bool created)
    : path_(std::move(path)), f_(std::move(f)), dir_unsynced_(created) {}

Appender::~Appender() {
  if (f_ != nullptr) f_->Close().IgnoreError();
}

absl::StatusOr<std::unique_ptr<Appender>> Appender::Open(const std::string& path) {
  bool created = false;
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f, OpenForAppend(path, &created));
  return std::unique_ptr<Appender>(new Appender(path, std::move(f), created));
}

absl::Status Appender::Append(std::string_view payload) {
  off_t pos = 0;
  return AppendAtEnd(*f_, path_, payload, &pos);
}

absl::Status Appender::Sync() {
  RT_RETURN_IF_ERROR(f_->Sync());
  if (dir_unsynced_) {
    RT_RETURN_IF_ERROR(SyncDirOf(path_));
    dir_unsynced_ = false;
  }
  return absl::OkStatus();
}

absl::Status ForeachRecord(rt::Reader& r, int64_t start_offset, const RecordFunc& fn) {
  Buffer b(r);
  std::string big, big_header;  // records that the buffer does not hold whole
  int64_t off = start_offset;
  while (true) {
    // Find the "=" that ends the header.
    size_t hlen = 0;
    while (true) {
      std::string_view d = b.Data();
      std::string_view window = d.substr(0, kMaxHeaderLen + 1);
      size_t eq = window.find('=');
      if (eq != std::string_view::npos) {
        hlen = eq + 1;
        break;
      }
      if (d.size() > kMaxHeaderLen) {
        return absl::DataLossError(absl::StrFormat("malformed overlong header %s at offset %d",
                                                   rt::Quote(d.substr(0, kMaxHeaderLen)), off));
      }
      if (b.eof()) {
        if (d.empty()) return absl::OkStatus();
        return rt::EOFError();
      }
      RT_RETURN_IF_ERROR(b.Fill());
    }
    std::string_view header = b.Data().substr(0, hlen);
    if (hlen > kMaxHeaderLen) {
      return absl::DataLossError(absl::StrFormat("malformed overlong header %s at offset %d",
                                                 rt::Quote(header.substr(0, kMaxHeaderLen)), off));
    }
    size_t plus = header.find('+');
    if (header.substr(0, kMagic.size()) != kMagic || plus == std::string_view::npos ||
        header.find('+', plus + 1) != std::string_view::npos) {
      return Malformed(header, off);
    }
    int64_t framed_off, size;
    if (!ParseHex64(header.substr(kMagic.size(), plus - kMagic.size()), &framed_off)) {
      return Malformed(header, off, " (malformed offset)");
    }
    if (framed_off != off) {
      return absl::DataLossError(
          absl::StrFormat("malformed header %s with offset %d doesn't match expected offset %d",
                          rt::Quote(header), framed_off, off));
    }
    if (!ParseHex64(header.substr(plus + 1, hlen - 1 - (plus + 1)), &size) || size < 0) {
      return Malformed(header, off, " (bad size)");
    }
    std::string_view payload;
    uint64_t usize = static_cast<uint64_t>(size);
    if (usize <= kBufSize - hlen) {
      // The record fits the buffer: read on until it is all there.
      while (b.Data().size() < hlen + usize && !b.eof()) RT_RETURN_IF_ERROR(b.Fill());
    }
    if (b.Data().size() >= hlen + usize) {
      header = b.Data().substr(0, hlen);
      payload = b.Data().substr(hlen, usize);
      b.Consume(hlen + usize);
    } else {
      // A large record, or one cut short: copy it out of the buffer.
      big_header.assign(b.Data().data(), hlen);
      header = big_header;
      std::string_view have = b.Data().substr(hlen);
      big.assign(have.data(), have.size());
      b.Consume(hlen + have.size());
      RT_ASSIGN_OR_RETURN(bool whole, b.ReadDirect(&big, usize - have.size()));
      if (!whole) {
        return absl::OutOfRangeError(absl::StrFormat("truncated record at offset %d: %s", off,
                                                     big.empty() ? "EOF" : "unexpected EOF"));
      }
      payload = big;
    }
    RT_RETURN_IF_ERROR(fn(off, header, payload));
    off += static_cast<int64_t>(hlen) + size;
  }
}

absl::Status ForeachFileRecord(const std::string& path, const RecordFunc& fn) {
  absl::StatusOr<std::unique_ptr<rt::File>> f = rt::File::Open(path);
  if (!f.ok()) return rt::Prefix(absl::StrCat("error in ", path), f.status());
  absl::Status s = ForeachRecord(**f, 0, fn);
  (*f)->Close().IgnoreError();
  return rt::Prefix(absl::StrCat("error in ", path), s);
}

bool IsTornTail(const absl::Status& err) { return absl::IsOutOfRange(err); }

absl::StatusOr<int64_t> CutTornTail(const std::string& path) {
  int64_t end = 0;
  absl::Status s = ForeachFileRecord(path, [&](int64_t off, std::string_view h, std::string_view p) {
    end = off + static_cast<int64_t>(h.size() + p.size());
    return absl::OkStatus();
  });
  if (s.ok()) return 0;
  if (!IsTornTail(s)) return s;
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f, rt::File::OpenFile(path, O_RDWR));
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return rt::ErrnoError(errno, "stat " + path);
  if (::ftruncate(f->fd(), end) != 0) return rt::ErrnoError(errno, "truncate " + path);
  RT_RETURN_IF_ERROR(f->Sync());
  RT_RETURN_IF_ERROR(f->Close());
  return static_cast<int64_t>(st.st_size) - end;
}

}  // namespace reclog
