// The review server's JSON answers decoded into the client's records. The
// first byte picks the record.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gerrit/json_codec.h"
#include "gerrit/records.h"

namespace {

// A decoding error is a normal result for mutated text, so it is dropped; what the target looks
// for is a crash or a sanitizer report.
template <typename T>
void Decode(std::string_view text) {
  T out;
  rt::json::Unmarshal(text, &out).IgnoreError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder puts every byte value on one of the cases: 10 gives 2, a single AccountInfo.
  // Another record needs a new case and a larger divisor.
  switch (data[0] % 8) {
    case 0: Decode<gerrit::ChangeInfo>(text); break;
    case 1: Decode<std::vector<gerrit::ChangeInfo>>(text); break;
    case 2: Decode<gerrit::AccountInfo>(text); break;
    case 3: Decode<std::vector<gerrit::AccountInfo>>(text); break;
    case 4: Decode<gerrit::ProjectInfo>(text); break;
    case 5: Decode<std::map<std::string, gerrit::ProjectInfo>>(text); break;
    case 6: Decode<std::vector<gerrit::TagInfo>>(text); break;
    case 7: Decode<gerrit::GroupInfo>(text); break;
  }
  return 0;
}
