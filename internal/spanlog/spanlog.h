// The span interfaces that packages outside the coordinator take as their
// logging parameter: a Logger opens named, timed steps, and each step ends
// once with Done. The implementations (a build, the scheduler's logger) live
// in the coordinator.
//
//   auto sp = lg.CreateSpan("make", "src/make.bash");
//   ...
//   return sp->Done(err);   // Done returns its argument
#ifndef ZU_INTERNAL_SPANLOG_SPANLOG_H_
#define ZU_INTERNAL_SPANLOG_SPANLOG_H_

#include <memory>
#include <string>

#include "absl/status/status.h"

namespace spanlog {

class Span {
 public:
  virtual ~Span() = default;
  // Ends the span with err (OK: no error) and returns err. A second call
  // changes nothing.
  virtual absl::Status Done(absl::Status err) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Opens a span named event (lower-case words joined by "_"); text ("" for
  // none) is its optional detail.
  virtual std::unique_ptr<Span> CreateSpan(const std::string& event, const std::string& text = "") = 0;
};

}  // namespace spanlog

#endif  // ZU_INTERNAL_SPANLOG_SPANLOG_H_
