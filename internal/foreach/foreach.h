// Calling a function for each line of a buffer or text.
//
// A line is a run of bytes up to, not including, a newline byte; a carriage
// return before the newline belongs to the line. A final newline yields no
// extra empty line, and a last line without a newline is still passed on.
// An error from f stops the walk at once and is returned unchanged, so a
// caller can stop early with an error value of its own and recognise it.
#ifndef ZU_INTERNAL_FOREACH_FOREACH_H_
#define ZU_INTERNAL_FOREACH_FOREACH_H_

#include <functional>
#include <string_view>

#include "absl/status/status.h"
#include "absl/types/span.h"

namespace foreach {

// Calls f with each line of v. The span points into v itself: it is valid
// while v is, and f must copy a line it keeps.
absl::Status Line(absl::Span<const char> v,
                  const std::function<absl::Status(absl::Span<const char> line)>& f);

// The same over a text; f receives views into s.
absl::Status LineStr(std::string_view s,
                     const std::function<absl::Status(std::string_view line)>& f);

}  // namespace foreach

#endif  // ZU_INTERNAL_FOREACH_FOREACH_H_
