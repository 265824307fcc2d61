// The request routine's call record and options. Internal to the package.
#ifndef ZU_GERRIT_DO_CALL_H_
#define ZU_GERRIT_DO_CALL_H_

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "gerrit/json_codec.h"

namespace gerrit::internal {

// Becomes the query string (keys ascending; each value in list order).
struct urlValues {
  std::map<std::string, std::vector<std::string>> values;
};
// The request body: a record's indented JSON text (internal::MarshalIndent).
struct reqBody {
  std::string text;
};
// The one status code that counts as success (default 200).
struct wantResStatus {
  int status = 200;
};
// The closed family of options; a later option of one kind replaces an
// earlier one.
using doArg = std::variant<urlValues, reqBody, wantResStatus>;

struct DoCall {
  std::string method;
  std::string path;  // begins with "/"; may carry its own query text
  std::vector<doArg> args;
  // Reads the answer's JSON value into the destination.
  std::function<absl::Status(const Json&)> decode;
};

template <typename T>
DoCall Call(T* dst, std::string method, std::string path, std::vector<doArg> args = {}) {
  DoCall c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.args = std::move(args);
  c.decode = [dst](const Json& j) { return rt::json::Decode(j, dst); };
  return c;
}

// The decimal text of n when n is not 0, else nothing.
std::vector<std::string> condInt(int64_t n);

}  // namespace gerrit::internal

#endif  // ZU_GERRIT_DO_CALL_H_
