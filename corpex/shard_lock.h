// The lock of a table shard, held for a few probes of its table.
#ifndef ZU_CORPEX_SHARD_LOCK_H_
#define ZU_CORPEX_SHARD_LOCK_H_

#include <mutex>

#include "runtime/cpu_relax.h"

namespace corpex {

// Holds mu for its lifetime. A task that finds it taken waits a little
// before it sleeps: the holder is done within a few probes, and a sleep
// (and the wake-up call it costs the holder) costs far more. The locks are
// plain mutexes: they are taken very often, and Abseil's (as Debian builds
// it) tracks every lock for deadlocks.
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

#endif  // ZU_CORPEX_SHARD_LOCK_H_
