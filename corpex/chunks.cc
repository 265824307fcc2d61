#include "corpex/chunks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace corpex {

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

constexpr size_t kPage = 4096;
constexpr size_t kStep = 2 << 20;
constexpr size_t kSmallStep = 64 << 10;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A private anonymous mapping of size bytes (a multiple of the page size).
// Throws std::bad_alloc when the system has none.
//
// Large pages are not asked for (MADV_HUGEPAGE): measured on a replay of a
// million commits, they made it slower, the kernel clearing a large page
// costing as much as clearing its small ones, plus the compaction to find
// it.
char* Map(size_t size) {
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(m);
}

// Maps the pages of [p, p+n) in one call instead of one fault each; where
// the kernel lacks it, they are faulted in on first use as before.
void Populate(char* p, size_t n) {
  if (n > 0) madvise(p, n, MADV_POPULATE_WRITE);
}

}  // namespace

void* AllocateLarge(size_t n) {
  if (n < kLargeArray) return ::operator new(n);
  return Map(RoundUp(n, kPage));
}

void FreeLarge(void* p, size_t n) {
  if (n < kLargeArray) {
    ::operator delete(p);
    return;
  }
  munmap(p, RoundUp(n, kPage));
}

Chunks::~Chunks() {
  for (const Region& r : regions_) munmap(r.p, r.size);
}

char* Chunks::NewRegion(size_t size) {
  char* p = Map(size);
  regions_.push_back(Region{p, size});
  bytes_ += size;
  return p;
}

void* Chunks::Allocate(size_t n, size_t align) {
  if (n > kChunk / 4) {
    size_t size = RoundUp(n, kPage);
    char* p = NewRegion(size);
    Populate(p, size);
    return p;
  }
  size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (next_ == nullptr || static_cast<size_t>(end_ - next_) < n + pad) {
    // The first region is small, for the many small owners; the ones after
    // it double up to kMaxRegion, so a large owner maps few of them.
    size_t size = grow_ == 0 ? kChunk : std::min(std::max(grow_ * 2, 4 * kChunk), kMaxRegion);
    grow_ = size;
    next_ = populated_ = NewRegion(size);
    end_ = next_ + size;
    pad = 0;
  }
  char* p = next_ + pad;
  next_ = p + n;
  if (next_ > populated_) {
    // kStep at a time; in the small first region, kSmallStep (a small
    // owner maps little).
    size_t step = grow_ > kChunk ? kStep : kSmallStep;
    char* to = std::min(end_, reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(next_), step)));
    Populate(populated_, static_cast<size_t>(to - populated_));
    populated_ = to;
  }
  return p;
}

}  // namespace corpex
