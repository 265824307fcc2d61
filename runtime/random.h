// Bytes and hexadecimal texts from the system's cryptographic random source.
#ifndef ZU_RUNTIME_RANDOM_H_
#define ZU_RUNTIME_RANDOM_H_

#include <cstddef>
#include <string>

namespace rt {

// n random bytes. The source never fails on a supported system; if it does,
// the process stops.
std::string RandomBytes(size_t n);
// n lower-case hexadecimal digits.
std::string RandHex(size_t n);

}  // namespace rt

#endif  // ZU_RUNTIME_RANDOM_H_
