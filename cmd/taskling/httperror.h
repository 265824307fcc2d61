// httpError: an error that carries the HTTP status a handler answers it with.
#ifndef ZU_CMD_TASKLING_HTTPERROR_H_
#define ZU_CMD_TASKLING_HTTPERROR_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"

namespace taskling_agent {

inline constexpr char kHTTPStatusPayload[] = "zu.example/taskling/http-status";

// An error whose text is msg and whose HTTP status is code.
inline absl::Status HTTPError(int code, const std::string& msg) {
  absl::Status s(code >= 500 ? absl::StatusCode::kInternal : absl::StatusCode::kInvalidArgument, msg);
  s.SetPayload(kHTTPStatusPayload, absl::Cord(std::to_string(code)));
  return s;
}

// The status an error is answered with: its own, else 500.
inline int HTTPStatusOf(const absl::Status& s) {
  auto p = s.GetPayload(kHTTPStatusPayload);
  int code = 0;
  if (p && absl::SimpleAtoi(std::string(*p), &code)) return code;
  return 500;
}

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_HTTPERROR_H_
