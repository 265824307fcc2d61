// The mutation logs: a stream of framed records, each payload decoded as a
// mutation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/mutlog.h"
#include "corpex/reclog/reclog.h"
#include "runtime/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  rt::StringReader r(in);
  int64_t seen = 0;
  reclog::ForeachRecord(r, 0, [&](int64_t offset, std::string_view header, std::string_view payload) {
    // Trapping turns a broken framing rule into a crash the fuzzer reports. Records may not
    // overlap: offset 10 with a 5-byte header and a 20-byte payload makes 35 the lowest offset
    // allowed next.
    if (offset < seen || header.size() > reclog::kMaxHeaderLen + 1) __builtin_trap();
    seen = offset + static_cast<int64_t>(header.size() + payload.size());
    corpexpb::Mutation m;
    corpex::DecodeMutation(payload, &m).IgnoreError();
    // OK is returned even when the payload does not decode, so later records are still visited.
    return absl::OkStatus();
  }).IgnoreError();
  return 0;
}
