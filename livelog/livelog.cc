/*
 * Keeps the log in one string under one mutex, while each reader holds only its own offset into
 * it. Writing, closing the buffer and closing a reader all broadcast on the same condition
 * variable, and a blocked Read checks its conditions again after each wake-up.
 */
#include "livelog/livelog.h"

#include <algorithm>
#include <cstring>

namespace livelog {

class Buffer::BufReader : public rt::ReadCloser {
 public:
  BufReader(Buffer* b, int id) : b_(b), id_(id) {}

  absl::StatusOr<size_t> Read(char* dst, size_t n) override {
    absl::MutexLock l(&b_->mu_);
    while (!closed_ && read_ >= b_->buf_.size() && !b_->eof_) b_->wake_.Wait(&b_->mu_);
    if (closed_) return 0;
    size_t left = b_->buf_.size() - read_;
    if (left == 0) return 0;  // at eof
    size_t k = std::min(left, n);
    std::memcpy(dst, b_->buf_.data() + read_, k);
    read_ += k;
    return k;
  }

  absl::Status Close() override {
    absl::MutexLock l(&b_->mu_);
    closed_ = true;
    // The condition variable is shared with the buffer's other readers, so waking just one could
    // pick another reader and leave this one blocked.
    b_->wake_.SignalAll();
    return absl::OkStatus();
  }

 private:
  Buffer* const b_;
  const int id_;
  size_t read_ = 0;      // guarded by b_->mu_
  bool closed_ = false;  // guarded by b_->mu_
};

absl::Status Buffer::Write(std::string_view data) {
  absl::MutexLock l(&mu_);
  // The min keeps the unsigned subtraction from wrapping below zero.
  size_t room = kMaxBufferSize - std::min(kMaxBufferSize, buf_.size());
  buf_.append(data.substr(0, std::min(room, data.size())));
  wake_.SignalAll();
  return absl::OkStatus();
}

absl::Status Buffer::Close() {
  absl::MutexLock l(&mu_);
  eof_ = true;
  wake_.SignalAll();
  return absl::OkStatus();
}

std::string Buffer::Bytes() const {
  absl::MutexLock l(&mu_);
  return buf_;
}

std::unique_ptr<rt::ReadCloser> Buffer::Reader() {
  absl::MutexLock l(&mu_);
  return std::make_unique<BufReader>(this, ++lastID_);
}

}  // namespace livelog
