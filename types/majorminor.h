// Release numbers: a major and a minor number (1.14).
//
// A small value record, copied freely. The zero value (0, 0) orders before
// every number the release-name parsers yield, since they never yield
// major 0.
#ifndef ZU_TYPES_MAJORMINOR_H_
#define ZU_TYPES_MAJORMINOR_H_

#include <cstdint>

namespace types {

struct MajorMinor {
  int64_t Major = 0;
  int64_t Minor = 0;

  // Whether this number comes strictly before other: a smaller major number,
  // or the same major number and a smaller minor one.
  bool Less(const MajorMinor& other) const {
    if (Major != other.Major) return Major < other.Major;
    return Minor < other.Minor;
  }

  friend bool operator==(const MajorMinor&, const MajorMinor&) = default;
};

}  // namespace types

#endif  // ZU_TYPES_MAJORMINOR_H_
