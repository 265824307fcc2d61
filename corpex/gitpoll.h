// Reading one commit from a git directory with the git program.
#ifndef ZU_CORPEX_GITPOLL_H_
#define ZU_CORPEX_GITPOLL_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "runtime/context.h"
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

// Reads commits of one git directory for the index in batches: a commit
// asked for that is not read yet is read with up to a batch of the commits
// behind it that are not indexed yet ("git rev-list"), all at once by one
// "git cat-file --batch" and a few "git diff-tree --stdin" running side by
// side, instead of two processes per commit. Batches grow while the index
// keeps asking (to 4096 commits). Every commit is the same record
// parseCommitFromGit gives; when a batch cannot be read (a missing object,
// a failed command), that commit and the rest of the pass are read one by one
// with parseCommitFromGit, with its errors. Used by one task at a time.
class gitBatchReader {
 public:
  explicit gitBatchReader(std::string dir);
  ~gitBatchReader();
  // The commit of hash. known tells which commits are indexed already (and
  // so need not be read ahead); it is called without any lock of the reader.
  // more, when given, names further commits wanted soon (a set of tips, not
  // one history): a batch then holds each of them too (up to 4096 of them)
  // and what a second walk from all of them finds behind them, within the
  // batch's count. Both are called only when a batch is read.
  absl::StatusOr<std::unique_ptr<corpexpb::GitCommit>> Read(
      const rt::Context& ctx, const GitHash& hash, const std::function<bool(const GitHash&)>& known,
      const std::function<std::vector<GitHash>()>& more = nullptr);
  // The batch reads made so far and the commits they read (for tests).
  int batches() const { return batches_; }

 private:
  absl::Status ReadBatch(const rt::Context& ctx, const GitHash& from, const std::function<bool(const GitHash&)>& known,
                         const std::function<std::vector<GitHash>()>& more);

  static constexpr int kFirstBatch = 64;
  static constexpr int kMaxBatch = 4096;
  std::string dir_;
  int next_batch_ = kFirstBatch;
  bool one_by_one_ = false;  // a batch failed: the rest of the pass reads commits one by one
  int batches_ = 0;
  absl::flat_hash_map<GitHash, std::unique_ptr<corpexpb::GitCommit>> ready_;
};

// Adds one file to dt per line of diff-tree --numstat output (the first line
// is skipped when it is hex): counts, "-" for binary files (counts 0), and
// the path, white space inside it kept. A line over 64 KiB is an error.
absl::Status parseDiffTree(std::string_view out, std::string_view hex, corpexpb::GitDiffTree* dt);

}  // namespace corpex

#endif  // ZU_CORPEX_GITPOLL_H_
