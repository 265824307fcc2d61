#include "corpex/chunks.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace corpex {

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

constexpr size_t kPage = 4096;

}  // namespace

void Chunks::Free::operator()(char* p) const { free(p); }

char* Chunks::NewChunk(size_t n) {
  size_t size = (n + kPage - 1) / kPage * kPage;
  char* p = static_cast<char*>(aligned_alloc(kPage, size));
  if (p == nullptr) throw std::bad_alloc();
  // One call maps every page, instead of one fault per page as the chunk
  // fills; where the kernel lacks it, the pages are faulted in as before.
  madvise(p, size, MADV_POPULATE_WRITE);
  chunks_.emplace_back(p);
  bytes_ += size;
  return p;
}

void* Chunks::Allocate(size_t n, size_t align) {
  if (n > kChunk / 4) return NewChunk(n);
  size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (next_ == nullptr || left_ < n + pad) {
    next_ = NewChunk(kChunk);
    left_ = kChunk;
    pad = 0;
  }
  char* p = next_ + pad;
  next_ = p + n;
  left_ -= n + pad;
  return p;
}

}  // namespace corpex
