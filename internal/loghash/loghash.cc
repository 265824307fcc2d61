#include "internal/loghash/loghash.h"

#include <openssl/sha.h>

#include "runtime/hex.h"

namespace loghash {

std::string New(std::string_view text) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return rt::HexEncode(md, sizeof md);
}

}  // namespace loghash
