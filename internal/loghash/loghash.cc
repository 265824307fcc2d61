/*
 * Hashes the bytes in one call to the runtime's digest helper.
 */
#include "internal/loghash/loghash.h"

#include "runtime/digest.h"

namespace loghash {

std::string New(std::string_view text) {
  return rt::DigestHex(rt::DigestKind::kSHA1, text);
}

}  // namespace loghash
