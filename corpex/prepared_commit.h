// A commit message parsed ahead of its application.
//
// Most of applying a commit (Corpus::processGitCommit) needs nothing of the
// corpus: decoding its hashes, splitting the object text into header lines,
// persons, times and message, hashing the texts to intern, sorting the file
// list. PrepareCommit does that part on its own, so that a replay can run it
// on several tasks ahead of the one task that applies the log in order;
// applying the prepared commit then only looks up and links records.
//
// Only plain commits are prepared: a message that applying would refuse,
// log a line about, or stop the program for (a bad hash, a bad person line,
// a header line it does not know) is not, and is applied from the message
// as before, so errors and log lines come in the log's order.
//
// PrepareCommit keeps no state and may run on any task; the result points
// into the message, which must outlive it and stay unchanged.
#ifndef ZU_CORPEX_PREPARED_COMMIT_H_
#define ZU_CORPEX_PREPARED_COMMIT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "corpex/commit_table.h"
#include "corpex/git.h"

namespace corpexpb {
class GitCommit;
}

namespace corpex {

// The hash by which the corpus's text tables know a text.
size_t TextHash(std::string_view s);

// A text to intern, with its TextHash.
struct HashedText {
  std::string_view text;
  size_t hash = 0;
};

struct PreparedPerson {
  HashedText id;            // the identity, in front of the time stamp
  const GitPerson* record = nullptr;  // its shared record, once interned
  const GitZone* zone_record = nullptr;  // the zone's, once interned
  int64_t seconds = 0;      // since 1970
  std::string_view zone;    // "+0200"
};

struct PreparedFile {
  HashedText file;
  int64_t added = 0, deleted = 0;
  bool binary = false;
};

struct PreparedCommit {
  const corpexpb::GitCommit* msg = nullptr;  // what it was prepared from
  bool ok = false;  // false: not prepared; the commit is applied from msg
  // The texts are the corpus's interned copies, the persons' and zones'
  // records set, and (unless record is null) the commit's record and its
  // parents' found in the commit table (Corpus::internPrepared).
  bool interned = false;
  CommitKey key;  // the commit's hash, with its value in the commit table
  GitHash tree;
  absl::InlinedVector<CommitKey, 2> parents;  // header order
  GitCommit* record = nullptr;  // the table's record of key, when found ahead
  absl::InlinedVector<GitCommit*, 2> parent_records;  // of parents, when found ahead
  PreparedPerson author, committer;
  HashedText text;  // the commit message
  std::shared_ptr<const GitPerson> reviewer;  // a record of its own, as applying makes it
  absl::Span<PreparedFile> files;  // in the order applying keeps them (by name)
  absl::InlinedVector<std::string_view, 1> hg;  // "zuorg-hg " values, header order
};

// Prepares c into *out (out->msg = &c); out->ok tells whether it could.
// files has room for c's changed files (diff_tree's file_size()), which
// out->files then views: one array can hold the files of many commits.
void PrepareCommit(const corpexpb::GitCommit& c, PreparedCommit* out, PreparedFile* files);

}  // namespace corpex

#endif  // ZU_CORPEX_PREPARED_COMMIT_H_
