// Framed records: the stored format of every mutation log.
//
// A log file (or segment) is a plain concatenation of records, each
//
//   "REC@" <offset> "+" <length> "=" <payload>
//
// where offset is the byte position of the record's "R" within its file and
// length the payload's size, both in lower-case hexadecimal without leading
// zeros ("0" for zero). Nothing stands between records; the next one starts
// right after the payload. A header is never longer than 40 bytes. The
// package knows nothing of what a payload holds.
//
// Once written, a log must stay readable: this format never changes.
//
// The functions keep no state. Appends to one file from several writers at
// once are not guarded here; serialise them (the disk mutation logger does).
#ifndef ZU_CORPEX_RECLOG_RECLOG_H_
#define ZU_CORPEX_RECLOG_RECLOG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/io.h"

namespace reclog {

// The longest header accepted when reading.
inline constexpr size_t kMaxHeaderLen = 40;

// The header of a record at offset holding len payload bytes ("REC@d+10=").
std::string Header(int64_t offset, uint64_t len);

// Writes one framed record (header and payload) with one call of w.Write.
absl::Status WriteRecord(rt::Writer& w, int64_t offset, std::string_view payload);

// Appends one record holding payload to the named file, creating it (mode
// 0600) when missing. The record's offset is the file's size. The record is
// on stable storage when this returns OK (the file is synced, and so is its
// directory when the file was created); on a failed write or sync the file
// is cut back to its previous size, so a failed append leaves no part of the
// record behind (unless the process dies meanwhile: see CutTornTail).
// Errors: the open/write/sync error, or "Size %v != offset %v" when the
// file's size differs from its end position.
absl::Status AppendRecordToFile(const std::string& path, std::string_view payload);

// Appends records to one file, several before one sync: the records and
// their bytes are those AppendRecordToFile would write one at a time, but
// they are on stable storage (with the file's directory, when the appender
// created the file) only once Sync returns OK. The file stays open until
// the appender goes away. Used by one task at a time.
class Appender {
 public:
  // Opens path for appending, creating it (mode 0600) when missing.
  static absl::StatusOr<std::unique_ptr<Appender>> Open(const std::string& path);
  ~Appender();
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  const std::string& path() const { return path_; }
  // Appends one record at the file's end, as AppendRecordToFile does, but
  // without syncing; a failed write is cut off again. The errors are
  // AppendRecordToFile's.
  absl::Status Append(std::string_view payload);
  // Puts every record appended so far on stable storage.
  absl::Status Sync();

 private:
  Appender(std::string path, std::unique_ptr<rt::File> f, bool created);
  std::string path_;
  std::unique_ptr<rt::File> f_;
  bool dir_unsynced_;  // the file was created and its name not yet synced
};

// Called for each record: its offset, its header bytes ("REC@" to "="
// inclusive) and its payload. Both views are valid only during the call.
using RecordFunc =
    std::function<absl::Status(int64_t offset, std::string_view header, std::string_view payload)>;

// Reads records from r until its end. start_offset is the position of r's
// first byte within its file (0 when reading from the start); each record's
// framed offset must equal the running offset. A clean end at a record
// boundary is success. Errors (offsets in decimal, headers quoted):
//   "malformed overlong header %q at offset %v"      more than 40 bytes before "="
//   "malformed header %q at offset %v"               not "REC@...+...=" with one "+"
//   "malformed header %q (malformed offset) at offset %v"
//   "malformed header %q with offset %v doesn't match expected offset %v"
//   "malformed header %q (bad size) at offset %v"    not hex, or negative
//   "truncated record at offset %v: %v"              the input ends inside the payload
//   "EOF"                                            the input ends inside a header
// The two end-of-input errors carry the code OutOfRange (see IsTornTail),
// the malformed ones DataLoss; a read error of r is returned unchanged, and
// so is the first error fn returns, which ends the walk.
absl::Status ForeachRecord(rt::Reader& r, int64_t start_offset, const RecordFunc& fn);

// Opens the file and runs ForeachRecord over it from offset 0. Errors
// (also those of fn) come back as "error in <path>: <error>", code kept.
absl::Status ForeachFileRecord(const std::string& path, const RecordFunc& fn);

// True when err says that the input ended inside a record: the mark of a
// write that a crash cut short (or of a record still being written).
bool IsTornTail(const absl::Status& err);

// Cuts a torn last record off the named file: when the file ends inside a
// record, it is truncated to the end of its last whole record and synced.
// Returns the number of bytes cut (0 for a whole file). A malformed record
// is not a torn tail: its error is returned ("error in <path>: ...") and the
// file is left alone. Only the log's single writer may call this, before it
// appends.
absl::StatusOr<int64_t> CutTornTail(const std::string& path);

}  // namespace reclog

#endif  // ZU_CORPEX_RECLOG_RECLOG_H_
