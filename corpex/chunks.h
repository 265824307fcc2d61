// Memory for records that live as long as their owner: carved from large
// chunks and given back all at once, when the owner goes. The corpus keeps
// its interned texts, commit records and file lists this way: no allocation
// of their own, no allocator header each, and the chunks' pages are mapped
// in one go rather than faulted in one by one.
//
// Not synchronised: the owner's lock covers it.
#ifndef ZU_CORPEX_CHUNKS_H_
#define ZU_CORPEX_CHUNKS_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace corpex {

class Chunks {
 public:
  static constexpr size_t kChunk = 1 << 20;

  Chunks() = default;
  Chunks(const Chunks&) = delete;
  Chunks& operator=(const Chunks&) = delete;

  // n bytes, uninitialised, aligned to align (a power of two, at most 64),
  // valid as long as the Chunks. A request of more than a quarter chunk
  // gets memory of its own.
  void* Allocate(size_t n, size_t align = 1);

  // The bytes taken from the system so far.
  size_t Bytes() const { return bytes_; }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  char* NewChunk(size_t n);

  std::vector<std::unique_ptr<char, Free>> chunks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t bytes_ = 0;
};

}  // namespace corpex

#endif  // ZU_CORPEX_CHUNKS_H_
