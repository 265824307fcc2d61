// Release names of the main toolchain repository.
//
// A release is tagged "zu" followed by its numbers (zu1, zu1.14, zu1.14.3);
// each minor release line lives on a branch "release-branch.zu" followed by
// major and minor (release-branch.zu1.14). The parsers accept only the
// canonical name of a final release: no pre-release tags (zu1.14beta1,
// zu1.14rc1), no suffixes, no zero last component (zu1.14.0, zu1.0), no
// leading zeros, no number above 999, no major release 0.
//
// Names are compared byte by byte and case-sensitively. Pure functions:
// safe to call from any thread.
#ifndef ZU_CORPEX_VERSION_VERSION_H_
#define ZU_CORPEX_VERSION_VERSION_H_

#include <cstdint>
#include <string_view>

namespace version {

// The numbers of a release tag; every field is zero when ok is false.
// Usable with structured bindings: auto [maj, min, patch, ok] = ParseTag(t);
struct TagNumbers {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  bool ok = false;
};

// The numbers of a release branch; every field is zero when ok is false.
struct BranchNumbers {
  int64_t major = 0;
  int64_t minor = 0;
  bool ok = false;
};

// "zu1" -> 1,0,0; "zu1.14" -> 1,14,0; "zu1.14.3" -> 1,14,3. Anything that
// is not the canonical tag of a final release yields ok false.
TagNumbers ParseTag(std::string_view tag_name);

// "release-branch.zu1.14" -> 1,14; "release-branch.zu1" -> 1,0. Anything
// else yields ok false.
BranchNumbers ParseReleaseBranch(std::string_view branch_name);

}  // namespace version

#endif  // ZU_CORPEX_VERSION_VERSION_H_
