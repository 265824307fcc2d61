// Gives the allocator's free memory back to the system once many of the
// things that held it are gone. The allocator keeps what thousands of
// closed connections freed (scattered among live blocks, in the arenas of
// several threads) for the process's life unless asked to trim.
//
//   rt::TrimAfterDrop trim({.clock = opts.clock});
//   trim.Add(1);   // a connection opened
//   trim.Add(-1);  // one closed
//
// The trimmer counts what the caller tells it. Once the count has fallen
// min_drop or more below its highest since the last trim, a trim is set
// for delay later on the clock (one at a time, however far the count goes
// on falling); when it comes, the trim runs (by default malloc_trim on a
// pooled task, as trimming a large heap takes milliseconds) and the
// highest count starts again from the count of then. All methods may be
// called from many tasks at once; the destructor cancels a trim not yet
// begun. The clock must outlive the trimmer.
#ifndef ZU_RUNTIME_MEMTRIM_H_
#define ZU_RUNTIME_MEMTRIM_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "absl/time/time.h"
#include "runtime/clock.h"

namespace rt {

class TrimAfterDrop {
 public:
  struct Options {
    Clock* clock = nullptr;  // null: RealClock()
    // From the drop to the trim: the rest of a wave of closes comes in.
    absl::Duration delay = absl::Seconds(10);
    // The fall that is worth a trim (a thousand connections hold megabytes).
    int64_t min_drop = 1000;
    // What a trim does; null: malloc_trim(0) on a task of the shared pool.
    std::function<void()> trim{};
  };

  explicit TrimAfterDrop(Options opts);
  ~TrimAfterDrop();
  TrimAfterDrop(const TrimAfterDrop&) = delete;
  TrimAfterDrop& operator=(const TrimAfterDrop&) = delete;

  // The count changes by delta (+1 opened, -1 closed).
  void Add(int64_t delta);
  // The trims begun so far.
  int64_t Trims() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Returns the allocator's free memory to the system now (malloc_trim).
void TrimAllocator();

}  // namespace rt

#endif  // ZU_RUNTIME_MEMTRIM_H_
