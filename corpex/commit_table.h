// The corpus's table of commit records, keyed by hash.
//
// Records live in large chunks, so a record's address never changes;
// records are never removed. The index holds one pointer per record. Not synchronised: the corpus's lock covers
// it.
#ifndef ZU_CORPEX_COMMIT_TABLE_H_
#define ZU_CORPEX_COMMIT_TABLE_H_

#include <cstddef>
#include <new>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "corpex/chunks.h"
#include "corpex/git.h"

namespace corpex {

class CommitTable {
 public:
  CommitTable() = default;
  CommitTable(const CommitTable&) = delete;
  CommitTable& operator=(const CommitTable&) = delete;
  ~CommitTable() {
    for (GitCommit* c : index_) c->~GitCommit();
  }

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

  // The record of h, or nullptr.
  GitCommit* Find(const GitHash& h) const {
    auto it = index_.find(h);
    return it == index_.end() ? nullptr : *it;
  }
  bool Contains(const GitHash& h) const { return index_.contains(h); }

  // The record of h; a new one (default fields, Hash set) when h is not in
  // the table, and then *added is true.
  GitCommit* FindOrAdd(const GitHash& h, bool* added) {
    *added = false;
    return *index_.lazy_emplace(h, [&](const auto& construct) {
      *added = true;
      GitCommit* c = NewRecord();
      c->Hash = h;
      construct(c);
    });
  }

  // Starts loading the memory that a lookup of h will read.
  void Prefetch(const GitHash& h) const { index_.prefetch(h); }
  // Makes room for n records in the index without growing it.
  void Reserve(size_t n) { index_.reserve(n); }

  // The records, in no particular order (each a GitCommit*).
  auto begin() const { return index_.begin(); }
  auto end() const { return index_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(const GitHash& h) const { return absl::Hash<GitHash>()(h); }
    size_t operator()(const GitCommit* c) const { return absl::Hash<GitHash>()(c->Hash); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const GitCommit* a, const GitCommit* b) const { return a->Hash == b->Hash; }
    bool operator()(const GitCommit* a, const GitHash& b) const { return a->Hash == b; }
    bool operator()(const GitHash& a, const GitCommit* b) const { return a == b->Hash; }
  };

  GitCommit* NewRecord() { return new (records_.Allocate(sizeof(GitCommit), alignof(GitCommit))) GitCommit(); }

  absl::flat_hash_set<GitCommit*, Hash, Eq, LargeArrayAllocator<GitCommit*>> index_;
  Chunks records_;  // every record of the index, destroyed with it
};

}  // namespace corpex

#endif  // ZU_CORPEX_COMMIT_TABLE_H_
