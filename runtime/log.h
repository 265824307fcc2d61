// The process logger: one line per event on standard error.
//
// Lines look like "2006/01/02 15:04:05 <prefix><message>" in local time. A
// program may set a prefix ("tracepull: ") or drop the timestamps. Fatal
// forms write the line and exit with status 1. All functions may be called
// from any thread; each line is written with a single write.
#ifndef ZU_RUNTIME_LOG_H_
#define ZU_RUNTIME_LOG_H_

#include <functional>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"

namespace rt::log {

// Flags for SetFlags.
inline constexpr int kTimestamp = 1;  // the default
inline constexpr int kNoFlags = 0;

void SetPrefix(std::string prefix);
std::string Prefix();
void SetFlags(int flags);
int Flags();

// Redirects output (tests). The sink receives each whole line, with its
// trailing newline. Pass nullptr to restore standard error.
void SetOutput(std::function<void(std::string_view line)> sink);

// Writes one line; a trailing newline is added when missing.
void Print(std::string_view msg);
[[noreturn]] void Fatal(std::string_view msg);

template <typename... Args>
void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Print(absl::StrFormat(format, args...));
}

template <typename... Args>
[[noreturn]] void Fatalf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Fatal(absl::StrFormat(format, args...));
}

// A logger of its own (own prefix/flags/sink), for packages that keep a
// separate log; the free functions above use the process logger.
class Logger {
 public:
  explicit Logger(std::string prefix = "", int flags = kTimestamp,
                  std::function<void(std::string_view)> sink = nullptr);
  void Print(std::string_view msg) const;
  template <typename... Args>
  void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    Print(absl::StrFormat(format, args...));
  }

 private:
  std::string prefix_;
  int flags_;
  std::function<void(std::string_view)> sink_;
};

// Formats a line as the logger would (exposed for tests and Logger).
std::string FormatLine(std::string_view prefix, int flags, std::string_view msg);

}  // namespace rt::log

#endif  // ZU_RUNTIME_LOG_H_
