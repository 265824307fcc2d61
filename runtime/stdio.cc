/*
 * Writes straight to descriptors 1 and 2 through two writers, each built on first use and never
 * deleted, so they still work during static destruction.
 */
#include "runtime/stdio.h"

#include <unistd.h>

#include <cerrno>

namespace rt {
namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  absl::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno, fd_ == 1 ? "write /dev/stdout" : "write /dev/stderr");
      }
      // A write may be partial: 3 of 10 bytes taken leaves 7 for the next round.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }

 private:
  int fd_;
};

}  // namespace

Writer* Stdout() {
  static auto* w = new FdWriter(1);
  return w;
}

Writer* Stderr() {
  static auto* w = new FdWriter(2);
  return w;
}

}  // namespace rt
