// Hexadecimal text of bytes.
#ifndef ZU_RUNTIME_HEX_H_
#define ZU_RUNTIME_HEX_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace rt {

// Two lower-case hexadecimal digits per byte, in order ("\x01\xab" -> "01ab").
std::string HexEncode(std::string_view bytes);
std::string HexEncode(const unsigned char* p, size_t n);

// The bytes that s spells, two hexadecimal digits (either case) a byte;
// InvalidArgument "encoding/hex: ..." for an odd length or a non-digit.
absl::StatusOr<std::string> HexDecode(std::string_view s);

// Whether s is exactly n lower-case hexadecimal digits (a git commit hash:
// n = 40).
bool IsLowerHex(std::string_view s, size_t n);

}  // namespace rt

#endif  // ZU_RUNTIME_HEX_H_
