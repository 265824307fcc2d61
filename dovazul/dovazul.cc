/*
 * Writes a gzip-compressed tar archive on a background task and hands it to the reader through a
 * pipe. TarGz copies the entry list and starts the task; libarchive then pushes compressed bytes
 * through WriteCB into the pipe's writer. A failure takes the same route: the task closes the pipe
 * with its first error, which the reader gets from Read. In the other direction, closing the
 * stream breaks both pipe ends, which makes the task's next write fail and ends it.
 */
#include "dovazul/dovazul.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "absl/strings/str_format.h"
#include "runtime/format.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace dovazul {
namespace {

absl::Status AbortedError() { return absl::CancelledError("dovazul: .tar.gz generation aborted with Close"); }

// The returned stream: reads come from the pipe, Close aborts the writer.
class TarGzStream : public rt::ReadCloser {
 public:
  TarGzStream(std::shared_ptr<rt::PipeReader> r, std::shared_ptr<rt::PipeWriter> w)
      : r_(std::move(r)), w_(std::move(w)) {}
  // Dropping a half-read stream must close it, or the task could stay blocked on a pipe nobody
  // reads.
  ~TarGzStream() override { Close().IgnoreError(); }
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (closed_.load()) return AbortedError();
    return r_->Read(buf, n);
  }
  // Later reads fail, and so does the writer task's next write (a write in
  // progress is released too).
  absl::Status Close() override {
    // Set before the pipe ends are closed, so a Read that begins in between already gets the abort
    // error.
    closed_.store(true);
    w_->CloseWithError(AbortedError());
    r_->CloseWithError(AbortedError());
    return absl::OkStatus();
  }

 private:
  std::shared_ptr<rt::PipeReader> r_;
  std::shared_ptr<rt::PipeWriter> w_;
  std::atomic<bool> closed_{false};
};

// libarchive's callbacks can return just a number, so the real status of a failed pipe write is
// kept here for ArchiveError.
struct Sink {
  rt::PipeWriter* w;
  absl::Status err;
};

la_ssize_t WriteCB(struct archive*, void* p, const void* buf, size_t n) {
  auto* s = static_cast<Sink*>(p);
  // The first error sticks: later calls fail at once and cannot overwrite it.
  if (!s->err.ok()) return -1;
  s->err = s->w->Write(std::string_view(static_cast<const char*>(buf), n));
  return s->err.ok() ? static_cast<la_ssize_t>(n) : -1;
}

// The pipe is left open here because the task closes it itself, once the final status is known.
int CloseCB(struct archive*, void*) { return ARCHIVE_OK; }

absl::Status ArchiveError(struct archive* a, const Sink& sink, const char* what) {
  // The pipe's error comes first, so an abort is reported as such and not as a general libarchive
  // failure.
  if (!sink.err.ok()) return sink.err;
  const char* m = archive_error_string(a);
  return absl::InternalError(absl::StrFormat("dovazul: %s: %s", what, m ? m : "unknown error"));
}

}  // namespace

absl::StatusOr<size_t> StringReaderAt::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return absl::InvalidArgumentError("negative offset");
  // Besides marking the end of the source, this check keeps the subtraction below from wrapping
  // around.
  if (static_cast<size_t>(off) >= s_.size()) return 0;
  size_t k = std::min(n, s_.size() - static_cast<size_t>(off));
  std::memcpy(buf, s_.data() + off, k);
  return k;
}

void FileList::AddRegular(TarHeader header, int64_t size, std::shared_ptr<ReaderAt> content) {
  if (header.type == TarHeader::kRegular) header.size = size;
  files_.push_back(Entry{std::move(header), size, std::move(content)});
}

std::unique_ptr<rt::ReadCloser> FileList::TarGz() const {
  auto [r, w] = rt::Pipe();
  std::vector<Entry> files = files_;  // the task works on its own copy of the list
  absl::Status started = rt::Spawn([w = w, files = std::move(files)] {
    Sink sink{w.get(), absl::OkStatus()};
    struct archive* a = archive_write_new();
    absl::Status err;
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    // A last-block size of 1 stops libarchive from padding the compressed output with zeros up to
    // its full block size.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &sink, nullptr, WriteCB, CloseCB) != ARCHIVE_OK) {
      err = ArchiveError(a, sink, "open");
    }
    std::string buf(32 << 10, '\0');
    for (const Entry& e : files) {
      if (!err.ok()) break;
      struct archive_entry* en = archive_entry_new();
      const TarHeader& h = e.header;
      archive_entry_copy_pathname(en, h.name.c_str());
      mode_t type = h.type == TarHeader::kDir ? AE_IFDIR : h.type == TarHeader::kSymlink ? AE_IFLNK : AE_IFREG;
      archive_entry_set_filetype(en, type);
      // The mask keeps permission, setuid, setgid and sticky bits; the file type is set separately
      // above.
      archive_entry_set_perm(en, static_cast<mode_t>(h.mode & 07777));
      // Directories and symlinks have no data after their header, so a size given for them must
      // not reach the archive.
      archive_entry_set_size(en, h.type == TarHeader::kRegular ? h.size : 0);
      archive_entry_set_mtime(en, absl::ToUnixSeconds(h.mod_time), 0);
      archive_entry_set_uid(en, h.uid);
      archive_entry_set_gid(en, h.gid);
      if (!h.uname.empty()) archive_entry_copy_uname(en, h.uname.c_str());
      if (!h.gname.empty()) archive_entry_copy_gname(en, h.gname.c_str());
      if (!h.linkname.empty()) archive_entry_copy_symlink(en, h.linkname.c_str());
      // Anything but ARCHIVE_OK stops the archive, libarchive's warnings included.
      if (archive_write_header(a, en) != ARCHIVE_OK) err = ArchiveError(a, sink, "writing header");
      archive_entry_free(en);
      if (!err.ok() || !e.content || h.type != TarHeader::kRegular) continue;
      int64_t off = 0;
      while (err.ok() && off < e.size) {
        // Reads stop at the declared size, so a longer source is cut off. A 70000-byte entry is
        // asked for as 32768, 32768 and 4464 bytes; a source that returns less is asked again from
        // the new offset.
        size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), e.size - off));
        auto n = e.content->ReadAt(buf.data(), want, off);
        if (!n.ok()) {
          err = n.status();
        } else if (*n == 0) {
          err = absl::DataLossError(absl::StrFormat("dovazul: content of %s ends %d bytes short of its size %d",
                                                    rt::Quote(h.name), e.size - off, e.size));
        } else if (archive_write_data(a, buf.data(), *n) < 0) {
          err = ArchiveError(a, sink, "writing content");
        } else {
          off += static_cast<int64_t>(*n);
        }
      }
    }
    // Closing writes the end blocks and flushes gzip, so its failure must count as an error of the
    // stream.
    if (err.ok() && archive_write_close(a) != ARCHIVE_OK) err = ArchiveError(a, sink, "closing");
    archive_write_free(a);
    // Comes after the free, which may still write through sink. Until this call the reader cannot
    // learn that the archive has ended.
    w->CloseWithError(err);
  });
  // With no task running, nobody else would close the writer, and a reader would wait for ever.
  if (!started.ok()) w->CloseWithError(started);
  return std::make_unique<TarGzStream>(r, w);
}

}  // namespace dovazul
