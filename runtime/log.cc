/*
 * Turns messages into lines and passes each to a sink, or to descriptor 2 when none is set. The
 * free functions share one State under one mutex, and Print holds it while formatting and
 * emitting, so settings cannot change mid-line. A shared sink must therefore not call back into
 * these functions, as std::mutex is not recursive.
 */
#include "runtime/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace rt::log {
namespace {

struct State {
  std::mutex mu;
  std::string prefix;  // guarded by mu
  int flags = kTimestamp;  // guarded by mu
  std::function<void(std::string_view)> sink;  // guarded by mu
};

// Allocated on first use and never deleted, so code that logs during static destruction still
// finds it.
State& S() {
  static State* s = new State;
  return *s;
}

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on from the rest; an error drops what
    // is left.
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Emit(const std::function<void(std::string_view)>& sink, std::string_view line) {
  if (sink) {
    sink(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace

std::string FormatLine(std::string_view prefix, int flags, std::string_view msg) {
  std::string line;
  if (flags & kTimestamp) {
    line = absl::FormatTime("%Y/%m/%d %H:%M:%S ", absl::Now(), absl::LocalTimeZone());
  }
  line.append(prefix);
  line.append(msg);
  // empty() is tested first because back() on an empty string is undefined; an empty message
  // without stamp or prefix becomes "\n".
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> l(S().mu);
  S().prefix = std::move(prefix);
}

std::string Prefix() {
  std::lock_guard<std::mutex> l(S().mu);
  return S().prefix;
}

void SetFlags(int flags) {
  std::lock_guard<std::mutex> l(S().mu);
  S().flags = flags;
}

int Flags() {
  std::lock_guard<std::mutex> l(S().mu);
  return S().flags;
}

void SetOutput(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> l(S().mu);
  S().sink = std::move(sink);
}

void Print(std::string_view msg) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  Emit(s.sink, FormatLine(s.prefix, s.flags, msg));
}

void Fatal(std::string_view msg) {
  Print(msg);
  // Exit at once, as a fatal log line promises: flush what was printed, but
  // run no destructors while other tasks may still be using them.
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger::Logger(std::string prefix, int flags, std::function<void(std::string_view)> sink)
    : prefix_(std::move(prefix)), flags_(flags), sink_(std::move(sink)) {}

void Logger::Print(std::string_view msg) const {
  std::string line = FormatLine(prefix_, flags_, msg);
  if (sink_) {
    // Called without a lock, so a sink used from several threads must do its own locking.
    sink_(line);
    return;
  }
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  Emit(s.sink, line);
}

}  // namespace rt::log
