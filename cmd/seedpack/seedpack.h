// seedpack makes a bootstrap toolchain archive for one operating system and
// processor: the toolchain's own bootstrap script cross-builds a tree beside
// the checkout, seedpack prunes what a bootstrap build does not need and
// packs the rest as "zubootstrap-<os>-<arch>.tar.gz" beside the checkout.
#ifndef ZU_CMD_SEEDPACK_SEEDPACK_H_
#define ZU_CMD_SEEDPACK_SEEDPACK_H_

#include <string>

#include "absl/status/status.h"

namespace seedpack {

// Whether a file name is an editor's leftover ("#name#", "name~").
bool isEditorJunkFile(const std::string& base);

// Prunes the tree below root (see the rules in seedpack.cc), walking it in
// lexical order; the first error of the walk or of a deletion.
absl::Status Prune(const std::string& root);

}  // namespace seedpack

#endif  // ZU_CMD_SEEDPACK_SEEDPACK_H_
