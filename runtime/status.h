// Errors as values.
//
// Every fallible function returns absl::Status or absl::StatusOr<T>. A caller
// that passes an error up puts a short context in front of its message:
//
//   if (auto s = ListInstances(ctx); !s.ok()) return rt::Prefix("listing instances", s);
//   // -> "listing instances: <original message>", same code
//
// The codes carry the distinctions callers branch on:
//   NotFound            missing object, key, secret, file
//   Cancelled           "context canceled"          (see context.h)
//   DeadlineExceeded    "context deadline exceeded" (see context.h)
//   Aborted             a conflicting transaction
//   OutOfRange          end of a stream (rt::EOFError)
//   InvalidArgument     bad input
// Everything else is usually Unknown/Internal/Unavailable.
#ifndef ZU_RUNTIME_STATUS_H_
#define ZU_RUNTIME_STATUS_H_

#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"

namespace rt {

// Returns s with "context: " put in front of its message; OK stays OK.
absl::Status Prefix(std::string_view context, const absl::Status& s);

template <typename T>
absl::StatusOr<T> Prefix(std::string_view context, absl::StatusOr<T> s) {
  if (s.ok()) return s;
  return Prefix(context, s.status());
}

// The text of an error as the system prints it ("%v"): its message alone,
// without the name of its code ("invalid -cachedir", not "UNKNOWN: invalid
// -cachedir"); "<nil>" for OK. Every log line, answer and message that shows
// an error uses this, never Status::ToString.
std::string ErrorText(const absl::Status& s);

// Errorf builds an Unknown-code error from a format, the way most messages
// of the system are worded ("failed to get a taskling: %s").
template <typename... Args>
absl::Status Errorf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  return absl::UnknownError(absl::StrFormat(format, args...));
}

// The end of a stream. Readers return 0 bytes at EOF rather than this error;
// it exists for APIs that must report "unexpected EOF" style conditions.
absl::Status EOFError();
bool IsEOF(const absl::Status& s);
absl::Status UnexpectedEOFError();  // "unexpected EOF"

// Fatal start-up failure: when s is not OK, logs "context: message" through
// the process logger and exits with status 1; an OK status returns.
void FatalIfError(std::string_view context, const absl::Status& s);

template <typename T>
T ValueOrFatal(std::string_view context, absl::StatusOr<T> s) {
  if (!s.ok()) FatalIfError(context, s.status());
  return *std::move(s);
}

}  // namespace rt

#define RT_CONCAT_INNER_(a, b) a##b
#define RT_CONCAT_(a, b) RT_CONCAT_INNER_(a, b)

// Returns from the enclosing function when expr (an absl::Status) is not OK.
#define RT_RETURN_IF_ERROR(expr)                 \
  do {                                           \
    ::absl::Status rt_status_ = (expr);          \
    if (!rt_status_.ok()) return rt_status_;     \
  } while (0)

// RT_ASSIGN_OR_RETURN(auto x, F()); declares/assigns x or returns the error.
#define RT_ASSIGN_OR_RETURN(lhs, expr) \
  RT_ASSIGN_OR_RETURN_IMPL_(RT_CONCAT_(rt_statusor_, __LINE__), lhs, expr)
#define RT_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.status();             \
  lhs = *std::move(tmp)

#endif  // ZU_RUNTIME_STATUS_H_
