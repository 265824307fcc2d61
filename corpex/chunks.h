// Memory for records that live as long as their owner: carved from large
// regions and given back all at once, when the owner goes. The corpus keeps
// its interned texts, commit records and file lists this way: no allocation
// of their own, no allocator header each, and the regions' pages are mapped
// a stretch at a time rather than faulted in one by one.
//
// After a first small region (for the many small owners), the regions grow
// geometrically: a corpus of millions of records maps few of them.
//
// Not synchronised: the owner's lock covers it.
#ifndef ZU_CORPEX_CHUNKS_H_
#define ZU_CORPEX_CHUNKS_H_

#include <cstddef>
#include <vector>

namespace corpex {

// The least array that AllocateLarge maps on its own.
inline constexpr size_t kLargeArray = size_t{2} << 20;

// n bytes for an array: at least kLargeArray bytes come from a mapping of
// their own, given back to the system as soon as they are freed (the
// arrays that a hash table leaves behind as it grows would otherwise stay
// with the allocator); fewer from operator new. Give them back with
// FreeLarge and the same n.
void* AllocateLarge(size_t n);
void FreeLarge(void* p, size_t n);

// An allocator over AllocateLarge, for containers whose backing array may
// be large (the corpus's hash tables).
template <typename T>
struct LargeArrayAllocator {
  using value_type = T;
  LargeArrayAllocator() = default;
  template <typename U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) {}  // NOLINT: conversion between element types
  T* allocate(size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeLarge(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LargeArrayAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const LargeArrayAllocator<U>&) const { return false; }
};

class Chunks {
 public:
  // The first region's size; a request of more than a quarter of it gets
  // memory of its own.
  static constexpr size_t kChunk = 1 << 20;
  // The largest region the growth reaches.
  static constexpr size_t kMaxRegion = 64 << 20;

  Chunks() = default;
  Chunks(const Chunks&) = delete;
  Chunks& operator=(const Chunks&) = delete;
  ~Chunks();

  // n bytes, uninitialised, aligned to align (a power of two, at most 64),
  // valid as long as the Chunks.
  void* Allocate(size_t n, size_t align = 1);

  // The bytes of address space taken from the system so far.
  size_t Bytes() const { return bytes_; }

 private:
  struct Region {
    char* p;
    size_t size;
  };
  // A new region of size bytes (a multiple of the page size).
  char* NewRegion(size_t size);

  std::vector<Region> regions_;
  char* next_ = nullptr;      // the open region's first free byte
  char* end_ = nullptr;       // its end
  char* populated_ = nullptr; // its pages before this are mapped
  size_t grow_ = 0;           // the size of the last region opened
  size_t bytes_ = 0;
};

}  // namespace corpex

#endif  // ZU_CORPEX_CHUNKS_H_
