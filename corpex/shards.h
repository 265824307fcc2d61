// The corpus's tables that several tasks use at once (texts, persons,
// commit records) are split into shards by hash value, each with its own
// lock. A shard is picked by the hash's top bits; a table's own probing
// uses the low ones. A task with many keys takes each shard's lock once
// for all its keys there (ByShard).
#ifndef ZU_CORPEX_SHARDS_H_
#define ZU_CORPEX_SHARDS_H_

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "runtime/cpu_relax.h"

namespace corpex {

inline constexpr int kShardBits = 4;
inline constexpr size_t kShards = size_t{1} << kShardBits;
inline size_t ShardOf(size_t hash) { return hash >> (8 * sizeof(size_t) - kShardBits); }

// Calls fn(shard, first, last) for each run of items of one shard, after
// ordering items by hash (hash_of(item) gives an item's hash): by shard,
// and with equal keys next to each other.
template <typename Item, typename HashOf, typename Fn>
void ByShard(std::vector<Item>& items, const HashOf& hash_of, const Fn& fn) {
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) { return hash_of(a) < hash_of(b); });
  for (size_t i = 0; i < items.size();) {
    size_t shard = ShardOf(hash_of(items[i]));
    size_t j = i + 1;
    while (j < items.size() && ShardOf(hash_of(items[j])) == shard) j++;
    fn(shard, items.data() + i, items.data() + j);
    i = j;
  }
}

// Holds a shard's mu for its lifetime, which is a few probes of its table.
// A task that finds it taken waits a little before it sleeps: the holder is
// done within a few probes, and a sleep (and the wake-up call it costs the
// holder) costs far more. The locks are plain mutexes: they are taken very
// often, and Abseil's (as Debian builds it) tracks every lock for
// deadlocks.
class ShardLock {
 public:
  explicit ShardLock(std::mutex& mu) : mu_(mu) {
    for (int i = 0; i < 200; i++) {
      if (mu_.try_lock()) return;
      rt::CpuRelax();
    }
    mu_.lock();
  }
  ~ShardLock() { mu_.unlock(); }
  ShardLock(const ShardLock&) = delete;
  ShardLock& operator=(const ShardLock&) = delete;

 private:
  std::mutex& mu_;
};

}  // namespace corpex

#endif  // ZU_CORPEX_SHARDS_H_
