#include "internal/loghash/loghash.h"

#include <openssl/sha.h>

#include "absl/strings/escaping.h"

namespace loghash {

std::string New(std::string_view text) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace loghash
