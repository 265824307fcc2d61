// Gzip-compressed tar archives built from a list of entries as a stream,
// without holding the archive in memory (for example as the body of an
// archive upload to an agent):
//
//   dovazul::FileList fl;
//   dovazul::TarHeader h;
//   h.name = "VERSION"; h.mode = 0644; h.size = v.size();
//   fl.AddRegular(h, v.size(), std::make_shared<dovazul::StringReaderAt>(v));
//   std::unique_ptr<rt::ReadCloser> tgz = fl.TarGz();
#ifndef ZU_DOVAZUL_DOVAZUL_H_
#define ZU_DOVAZUL_DOVAZUL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/io.h"

namespace dovazul {

// A random-access source of content. ReadAt returns the bytes read at off
// (0 at the end of the source) or an error. May be called from another task.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual absl::StatusOr<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
};

// Content held as a text.
class StringReaderAt : public ReaderAt {
 public:
  explicit StringReaderAt(std::string s) : s_(std::move(s)) {}
  absl::StatusOr<size_t> ReadAt(char* buf, size_t n, int64_t off) override;

 private:
  std::string s_;
};

// The standard fields of a tar entry's header.
struct TarHeader {
  enum Type : char { kRegular = '0', kSymlink = '2', kDir = '5' };
  std::string name;
  int64_t mode = 0644;      // permission bits
  int64_t size = 0;         // content bytes of a regular file
  Type type = kRegular;
  absl::Time mod_time = absl::UnixEpoch();
  int uid = 0, gid = 0;
  std::string uname, gname;
  std::string linkname;     // symlink target
};

class FileList {
 public:
  // Appends one entry; content may be null for entries without content.
  // For a regular file the header's size is set to size.
  void AddRegular(TarHeader header, int64_t size, std::shared_ptr<ReaderAt> content);

  // The archive of the list, written by one task as the stream is read.
  // Closing the stream early makes later reads fail with "dovazul: .tar.gz
  // generation aborted with Close" and ends the task. A content source
  // shorter than its entry's size ends the stream with an error. The list
  // must not change while its stream is being read.
  std::unique_ptr<rt::ReadCloser> TarGz() const;

 private:
  struct Entry {
    TarHeader header;
    int64_t size;
    std::shared_ptr<ReaderAt> content;
  };
  std::vector<Entry> files_;
};

}  // namespace dovazul

#endif  // ZU_DOVAZUL_DOVAZUL_H_
