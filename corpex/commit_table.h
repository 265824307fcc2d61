// The corpus's table of commit records, keyed by hash.
//
// Records live in large chunks, so a record's address never changes;
// records are never removed. A record that FindOrAdd adds is a placeholder
// (the placeholder committer, no other field) until a commit is stored in
// it.
//
// The index is split into shards by hash value, each with its own lock, so
// that several tasks may look records up and add them at once (a replay's
// workers do, while its applying task stores commits in records found
// before). Each index entry keeps the hash value of its key, so that
// growing a shard neither reads the records again nor hashes anything, and
// a lookup tells most other keys apart without reading their records.
// Lookups may pass a CommitKey whose hash value was computed beforehand.
//
// Find, FindOrAdd, FindOrAddAll and size() may be called from any task at
// once. A record's Hash is written once, when it is added; its other
// fields belong to the corpus's lock. Iterating needs no other task to be
// adding records at the same time.
#ifndef ZU_CORPEX_COMMIT_TABLE_H_
#define ZU_CORPEX_COMMIT_TABLE_H_

#include <cstddef>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "corpex/chunks.h"
#include "corpex/git.h"
#include "corpex/shards.h"

namespace corpex {

// A hash with the hash value the commit table files it under.
struct CommitKey {
  GitHash hash;
  size_t value = 0;
};

class CommitTable {
 public:
  CommitTable() = default;
  CommitTable(const CommitTable&) = delete;
  CommitTable& operator=(const CommitTable&) = delete;
  ~CommitTable() {
    for (GitCommit* c : *this) c->~GitCommit();
  }

  static CommitKey Key(const GitHash& h) { return CommitKey{h, absl::Hash<GitHash>()(h)}; }

  size_t size() const {
    size_t n = 0;
    for (const Shard& sh : shards_) {
      ShardLock lock(sh.mu);
      n += sh.index.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

  // The record of h, or nullptr.
  GitCommit* Find(const GitHash& h) const { return Find(Key(h)); }
  GitCommit* Find(const CommitKey& k) const {
    const Shard& sh = shards_[ShardOf(k.value)];
    ShardLock lock(sh.mu);
    auto it = sh.index.find(k);
    return it == sh.index.end() ? nullptr : it->rec;
  }
  bool Contains(const GitHash& h) const { return Find(h) != nullptr; }

  // The record of h; a new placeholder when h is not in the table, and
  // then *added is true.
  GitCommit* FindOrAdd(const GitHash& h, bool* added) { return FindOrAdd(Key(h), added); }
  GitCommit* FindOrAdd(const CommitKey& k, bool* added) {
    Shard& sh = shards_[ShardOf(k.value)];
    ShardLock lock(sh.mu);
    return FindOrAddLocked(sh, k, added);
  }

  // One lookup of FindOrAddAll: the key, and where its record goes.
  struct Lookup {
    const CommitKey* key;
    GitCommit** out;
  };
  // FindOrAdd for each of lookups (reordered), taking each shard's lock
  // once, and loading the entries of the keys a little further on while one
  // is looked up. New records go into mem, which the calling task alone
  // uses meanwhile and which outlasts the table.
  void FindOrAddAll(std::vector<Lookup>& lookups, Chunks& mem) {
    // By hash value: by shard, and a key asked for twice (a commit and its
    // child's parent, often) next to itself.
    ByShard(lookups, [](const Lookup& l) { return l.key->value; }, [&](size_t s, Lookup* from, Lookup* to) {
      Shard& sh = shards_[s];
      ShardLock lock(sh.mu);
      for (Lookup* l = from; l != to; l++) {
        if (to - l > 4) sh.index.prefetch(*l[4].key);
        const CommitKey& key = *l->key;
        if (l != from && key.value == l[-1].key->value && key.hash == l[-1].key->hash) {
          *l->out = *l[-1].out;
          continue;
        }
        bool added;
        *l->out = FindOrAddLocked(sh, key, &added, &mem);
      }
    });
  }

 private:
  struct Entry {
    GitCommit* rec;
    size_t hash;  // the key's hash value
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const Entry& e) const { return e.hash; }
    size_t operator()(const CommitKey& k) const { return k.value; }
  };
  struct Eq {
    using is_transparent = void;
    // The kept hash values first: another key is told apart without
    // reading its record.
    bool operator()(const Entry& a, const Entry& b) const { return a.hash == b.hash && a.rec->Hash == b.rec->Hash; }
    bool operator()(const Entry& a, const CommitKey& b) const { return a.hash == b.value && a.rec->Hash == b.hash; }
    bool operator()(const CommitKey& a, const Entry& b) const { return a.value == b.hash && a.hash == b.rec->Hash; }
  };
  using Index = absl::flat_hash_set<Entry, Hash, Eq, LargeArrayAllocator<Entry>>;
  struct alignas(64) Shard {
    mutable std::mutex mu;  // guards index
    Index index;
  };

 public:
  // The records, in no particular order (each a GitCommit*).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = GitCommit*;
    using difference_type = std::ptrdiff_t;
    using pointer = GitCommit* const*;
    using reference = GitCommit* const&;
    const_iterator() = default;
    reference operator*() const { return it_->rec; }
    const_iterator& operator++() {
      ++it_;
      Settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return sh_ == o.sh_ && (sh_ == end_ || it_ == o.it_); }
    bool operator!=(const const_iterator& o) const { return !(*this == o); }

   private:
    friend class CommitTable;
    const_iterator(const Shard* sh, const Shard* end) : sh_(sh), end_(end) {
      if (sh_ != end_) it_ = sh_->index.begin();
      Settle();
    }
    // Moves past the ends of shards.
    void Settle() {
      while (sh_ != end_ && it_ == sh_->index.end()) {
        if (++sh_ != end_) it_ = sh_->index.begin();
      }
    }
    const Shard* sh_ = nullptr;
    const Shard* end_ = nullptr;
    Index::const_iterator it_;
  };
  const_iterator begin() const { return const_iterator(shards_, shards_ + kShards); }
  const_iterator end() const { return const_iterator(shards_ + kShards, shards_ + kShards); }

 private:
  // (mem: where a new record goes, or nullptr for records_).
  GitCommit* FindOrAddLocked(Shard& sh, const CommitKey& k, bool* added, Chunks* mem = nullptr) {
    *added = false;
    return sh.index
        .lazy_emplace(k,
                      [&](const auto& construct) {
                        *added = true;
                        void* p;
                        if (mem != nullptr) {
                          p = mem->Allocate(sizeof(GitCommit), alignof(GitCommit));
                        } else {
                          ShardLock lock(records_mu_);
                          p = records_.Allocate(sizeof(GitCommit), alignof(GitCommit));
                        }
                        GitCommit* c = new (p) GitCommit();
                        c->Hash = k.hash;
                        c->Committer = PlaceholderCommitter();
                        construct(Entry{c, k.value});
                      })
        ->rec;
  }

  Shard shards_[kShards];
  // The records of the index that FindOrAdd makes, destroyed with it (all
  // are): one run of regions for all shards (per shard, each region's
  // unused end would add up); its lock is taken inside a shard's, for the
  // allocation only.
  std::mutex records_mu_;
  Chunks records_;
};

}  // namespace corpex

#endif  // ZU_CORPEX_COMMIT_TABLE_H_
