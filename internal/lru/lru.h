// A fixed-size cache that drops the least recently used entry. Every
// operation holds the cache's lock for its whole length; safe for use by
// many tasks at once.
//
//   lru::Cache<std::string, std::shared_ptr<const std::string>> c(40);
//   c.Add("zu-abc", bytes);
//   if (auto v = c.Get("zu-abc")) ...
#ifndef ZU_INTERNAL_LRU_LRU_H_
#define ZU_INTERNAL_LRU_LRU_H_

#include <cstddef>
#include <list>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"

namespace lru {

template <typename K, typename V>
class Cache {
 public:
  // A cache of at most max_entries entries; 0 keeps nothing.
  explicit Cache(size_t max_entries) : maxEntries_(max_entries) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Adds or replaces the value under key and makes it the most recently
  // used; drops the least recently used entry when the cache is over size.
  void Add(const K& key, V value) {
    absl::MutexLock l(&mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      ll_.splice(ll_.begin(), ll_, it->second);
      it->second->second = std::move(value);
      return;
    }
    ll_.emplace_front(key, std::move(value));
    cache_[key] = ll_.begin();
    if (ll_.size() > maxEntries_) {
      cache_.erase(ll_.back().first);
      ll_.pop_back();
    }
  }

  // The value under key, made the most recently used; nullopt when absent.
  std::optional<V> Get(const K& key) {
    absl::MutexLock l(&mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    ll_.splice(ll_.begin(), ll_, it->second);
    return it->second->second;
  }

  // Drops every entry.
  void Clear() {
    absl::MutexLock l(&mu_);
    cache_.clear();
    ll_.clear();
  }

  size_t Len() const {
    absl::MutexLock l(&mu_);
    return ll_.size();
  }

 private:
  using List = std::list<std::pair<K, V>>;
  const size_t maxEntries_;
  mutable absl::Mutex mu_;
  List ll_ ABSL_GUARDED_BY(mu_);  // most recently used at the front
  absl::flat_hash_map<K, typename List::iterator> cache_ ABSL_GUARDED_BY(mu_);
};

}  // namespace lru

#endif  // ZU_INTERNAL_LRU_LRU_H_
