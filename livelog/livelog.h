// A build's live output: the first 2 MiB of what it writes, readable while
// it is written. Readers start at the beginning and block until more output
// arrives, the buffer is closed, or the reader itself is closed.
//
//   livelog::Buffer out;            // the build writes into it
//   auto r = out.Reader();          // a log page follows it
//   rt::Copy(page, *r);             // ends after out.Close() (or r->Close())
#ifndef ZU_LIVELOG_LIVELOG_H_
#define ZU_LIVELOG_LIVELOG_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "absl/synchronization/mutex.h"
#include "runtime/io.h"

namespace livelog {

// The bytes a buffer keeps: 2 MiB.
inline constexpr size_t kMaxBufferSize = 2 << 20;

class Buffer : public rt::WriteCloser {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Appends what fits under the limit and wakes the waiting readers. Never
  // fails: bytes beyond the limit are dropped silently. Writes after Close
  // are still kept within the limit.
  absl::Status Write(std::string_view data) override;
  // Marks the end of the log and wakes the waiting readers.
  absl::Status Close() override;
  // A copy of the contents.
  std::string Bytes() const;
  std::string String() const { return Bytes(); }
  // A new reader positioned at the start. It reads the buffer through its
  // own pointer, so the buffer must outlive it.
  std::unique_ptr<rt::ReadCloser> Reader();

 private:
  class BufReader;
  mutable absl::Mutex mu_;
  absl::CondVar wake_;  // every wake-up is a broadcast
  std::string buf_ ABSL_GUARDED_BY(mu_);
  bool eof_ ABSL_GUARDED_BY(mu_) = false;
  int lastID_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace livelog

#endif  // ZU_LIVELOG_LIVELOG_H_
