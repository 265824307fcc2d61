// Log hashes: the name under which a build log is stored and served.
#ifndef ZU_INTERNAL_LOGHASH_LOGHASH_H_
#define ZU_INTERNAL_LOGHASH_LOGHASH_H_

#include <string>
#include <string_view>

namespace loghash {

// The log hash of text: its SHA-1 as 40 lower-case hex digits.
std::string New(std::string_view text);

}  // namespace loghash

#endif  // ZU_INTERNAL_LOGHASH_LOGHASH_H_
