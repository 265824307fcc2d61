// Reading one commit from a git directory with the git program.
#ifndef ZU_CORPEX_GITPOLL_H_
#define ZU_CORPEX_GITPOLL_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "corpex/git.h"

namespace corpexpb {
class GitCommit;
class GitDiffTree;
}  // namespace corpexpb

namespace corpex {

// The commit message of hash as dir's git prints it: raw is the output of
// "git cat-file commit", the diff tree that of "git diff-tree --numstat"
// (no files for a root or merge commit). Errors: "git cat-file -p %v: %v",
// "git diff-tree --numstat %v: %v", "unsupported git hash %q". The commands
// are not cancellable.
absl::StatusOr<std::unique_ptr<corpexpb::GitCommit>> parseCommitFromGit(const std::string& dir,
                                                                         const GitHash& hash);

// Adds one file to dt per line of diff-tree --numstat output (the first line
// is skipped when it is hex): counts, "-" for binary files (counts 0), and
// the path, white space inside it kept. A line over 64 KiB is an error.
absl::Status parseDiffTree(std::string_view out, std::string_view hex, corpexpb::GitDiffTree* dt);

}  // namespace corpex

#endif  // ZU_CORPEX_GITPOLL_H_
