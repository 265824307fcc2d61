// Package pargzip compresses a byte stream on all processors at once.
//
// The input is cut into chunks of at most ChunkSize bytes; each chunk is
// compressed by a task of its own into a complete gzip member, and the
// members reach the destination whole and in input order. The output is a
// valid multi-member gzip stream: a reader that reads concatenated members as
// one stream gets back exactly the input.
//
//   pargzip::Writer zw(&dest);
//   zw.Write(data);          // never fails; errors surface in Close
//   absl::Status st = zw.Close();   // does not close dest
//
// Write and Close are called from one task at a time; no Write follows Close.
#ifndef ZU_PARGZIP_PARGZIP_H_
#define ZU_PARGZIP_PARGZIP_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "runtime/io.h"

namespace pargzip {

class Writer : public rt::WriteCloser {
 public:
  // A Writer to w (not owned; it must outlive the Writer and every member
  // write) with ChunkSize 1 MiB and Parallel = the number of processors.
  // Nothing starts before the first Write.
  explicit Writer(rt::Writer* w);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Does not flush: a Writer that was written to must be closed. Waits for
  // the ordered writer task, so nothing writes to w after the destructor.
  ~Writer() override;

  // Largest number of input bytes in one chunk; must be positive. May be
  // changed before the first Write.
  long ChunkSize;
  // How many chunks may be compressed at once; at least 1. May be changed
  // before the first Write.
  long Parallel;

  // Takes all of data; always OK. Compression and destination errors are
  // reported by Close.
  absl::Status Write(std::string_view data) override;
  // Writes out what is buffered, waits until every member has been written
  // (or writing stopped on an error) and returns the first error of the
  // stream. A Writer never written to writes nothing. A second Close returns
  // OK and does nothing.
  absl::Status Close() override;

  struct State;  // shared with the compression and ordered writer tasks

 private:
  void Init();
  void Chunker(std::string_view p);
  void StartChunk(std::string_view data);

  rt::Writer* w_;
  std::string bw_;  // buffered input, at most ChunkSize bytes
  bool started_ = false;
  std::shared_ptr<State> st_;
};

// NewWriter, for callers that keep writers behind the WriteCloser interface.
std::unique_ptr<Writer> NewWriter(rt::Writer* w);

}  // namespace pargzip

#endif  // ZU_PARGZIP_PARGZIP_H_
