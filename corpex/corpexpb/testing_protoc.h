// For tests: a payload as the schema's compiler decodes it.
#ifndef ZU_CORPEX_CORPEXPB_TESTING_PROTOC_H_
#define ZU_CORPEX_CORPEXPB_TESTING_PROTOC_H_

#include <string>

#include "absl/status/statusor.h"
#include "runtime/io.h"
#include "runtime/process.h"

namespace corpexpb::testutil {

// The text that "protoc --decode=corpexpb.Mutation" prints for payload, run
// on the tree's corpex.proto ($ZU_SOURCE_DIR); its error otherwise.
inline absl::StatusOr<std::string> ProtocDecodeMutation(const std::string& payload) {
  std::string src = rt::Getenv("ZU_SOURCE_DIR");
  if (src.empty()) return absl::FailedPreconditionError("ZU_SOURCE_DIR is not set");
  rt::Command cmd({"protoc", "-I" + src, "--decode=corpexpb.Mutation", "corpex/corpexpb/corpex.proto"});
  cmd.dir = src;
  rt::StringReader in(payload);
  cmd.stdin_reader = &in;
  std::string out;
  if (absl::Status s = cmd.Output(&out); !s.ok()) return s;
  return out;
}

}  // namespace corpexpb::testutil

#endif  // ZU_CORPEX_CORPEXPB_TESTING_PROTOC_H_
