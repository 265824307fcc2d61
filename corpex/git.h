// The corpus's git model: hashes, persons and commits.
//
// Every commit the corpus learns of, from a tracked git directory or a
// review-server project, lives in one corpus-wide table keyed by hash
// (Corpus::GitCommit). A commit named only as another's parent is a
// placeholder record (its committer is PlaceholderCommitter()) until its
// own mutation arrives and fills the record in place, so pointers to it stay
// valid. Records are never removed.
//
// The accessors only read; call them with at least the corpus read lock.
#ifndef ZU_CORPEX_GIT_H_
#define ZU_CORPEX_GIT_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace corpex {

class GerritMeta;

// The 20 bytes of a git object name. The zero value (all bytes 0, git's
// own "no object") is the empty hash: what a lookup that found nothing
// returns.
class GitHash {
 public:
  GitHash() = default;
  explicit GitHash(const std::array<uint8_t, 20>& b) : b_(b) {}
  bool empty() const { return b_ == std::array<uint8_t, 20>{}; }
  // 40 lower-case hex digits; "" for the empty hash.
  std::string String() const;
  const std::array<uint8_t, 20>& bytes() const { return b_; }

  bool operator==(const GitHash& o) const { return b_ == o.b_; }
  bool operator!=(const GitHash& o) const { return b_ != o.b_; }
  bool operator<(const GitHash& o) const { return b_ < o.b_; }
  template <typename H>
  friend H AbslHashValue(H h, const GitHash& g) {
    // Three words mixed as integers: cheaper than hashing 20 bytes as text.
    uint64_t w0, w1;
    uint32_t w2;
    __builtin_memcpy(&w0, g.b_.data(), 8);
    __builtin_memcpy(&w1, g.b_.data() + 8, 8);
    __builtin_memcpy(&w2, g.b_.data() + 16, 4);
    return H::combine(std::move(h), w0, w1, w2);
  }

 private:
  std::array<uint8_t, 20> b_{};
};

// The hash written as 40 hex digits; nullopt for any other text.
std::optional<GitHash> ParseGitHash(std::string_view hex);

// An author or committer: the identity text in front of a header line's
// time stamp, normally "Name <e-mail>".
struct GitPerson {
  std::string Str;

  // The text before the first "<", trimmed; all of Str, untrimmed, when it
  // has no "<".
  std::string Name() const;
  // The text between the first "<" and the first ">"; empty when either is
  // missing or the ">" comes first.
  std::string Email() const;
  const std::string& String() const { return Str; }
};

// The fixed-offset zone of a header line, named by its zone text ("+0200").
struct GitZone {
  std::string Name;
  int Offset = 0;  // seconds east of UTC
};

// A point in time with the zone it was written in (whole seconds).
struct GitTime {
  absl::Time Time = absl::UnixEpoch();
  const GitZone* Zone = nullptr;
};

// One changed file of a commit, with line counts. File is interned.
struct GitDiffTreeFile {
  std::string_view File;
  int64_t Added = 0;
  int64_t Deleted = 0;
  bool Binary = false;

  bool operator==(const GitDiffTreeFile& o) const {
    return std::tie(File, Added, Deleted, Binary) == std::tie(o.File, o.Added, o.Deleted, o.Binary);
  }
};

// The shared committer of every placeholder record (recognised by
// identity, never by its empty text).
const GitPerson* PlaceholderCommitter();

struct GitCommit {
  GitHash Hash;
  GitHash Tree;
  absl::InlinedVector<GitCommit*, 2> Parents;  // header order; never null
  const GitPerson* Author = nullptr;
  GitTime AuthorTime;
  const GitPerson* Committer = nullptr;
  std::shared_ptr<const GitPerson> Reviewer;  // a "Reviewer: " line of the message; own record
  GitTime CommitTime;
  std::string_view Msg;  // interned
  absl::Span<const GitDiffTreeFile> Files;  // sorted by File; held by the corpus
  corpex::GerritMeta* GerritMeta = nullptr;  // set by the review-server model

  bool IsPlaceholder() const { return Committer == PlaceholderCommitter(); }
  // "{GitCommit <hex>}".
  std::string String() const;
  // The first line of Msg, trimmed.
  std::string Summary() const;
  // Same number of files, pairwise equal in all four fields.
  bool SameDiffStat(const GitCommit& other) const;
  // Whether other is reachable through parent links (every parent, each
  // commit visited once; a commit is not its own ancestor). A placeholder
  // parent is logged and not passed. Hashes are compared, not records. The
  // walk keeps its own stack, so history depth is not bounded by the call
  // stack.
  bool HasAncestor(const GitCommit& other) const;
};

// "<nil *GitCommit>" for no record, else c->String().
std::string GitCommitString(const GitCommit* c);

// The footer-line lookup. Finds the first occurrence of prefix at the start
// of text or right after a "\n" or "\r"; the value is the rest of that line
// (to its "\n" or the end), trimmed; rest is what follows the "\n".
struct LineValue {
  std::string_view value, rest;
  bool found = false;
};
LineValue lineValueOK(std::string_view text, std::string_view prefix);
std::string_view lineValue(std::string_view text, std::string_view prefix);

// Hex decoding into dst (room for half of src's length). Digits 0-9, a-f,
// A-F. Errors: "encoding/hex: odd length hex string", "encoding/hex:
// invalid byte: U+0067 'g'".
absl::StatusOr<size_t> decodeHexStr(uint8_t* dst, std::string_view src);

}  // namespace corpex

#endif  // ZU_CORPEX_GIT_H_
