#include "corpex/chunks.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"

namespace corpex {
namespace {

TEST(Chunks, AlignedDisjointAndLargeRequestsApart) {
  Chunks c;
  struct Span {
    char* p;
    size_t n;
  };
  std::vector<Span> got;
  // Odd sizes between aligned requests; enough of them to fill several chunks.
  for (int i = 0; i < 40000; i++) {
    size_t n = 1 + static_cast<size_t>(i % 97);
    size_t align = size_t{1} << (i % 7);  // 1 to 64
    char* p = static_cast<char*>(c.Allocate(n, align));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << i;
    std::memset(p, i & 0xff, n);
    got.push_back({p, n});
  }
  size_t before = c.Bytes();
  EXPECT_GT(before, Chunks::kChunk);
  // More than a quarter chunk: memory of its own, the open chunk goes on.
  char* big = static_cast<char*>(c.Allocate(Chunks::kChunk, 64));
  std::memset(big, 0xee, Chunks::kChunk);
  EXPECT_GE(c.Bytes(), before + Chunks::kChunk);
  char* small = static_cast<char*>(c.Allocate(8, 8));
  EXPECT_TRUE(small + 8 <= big || small >= big + Chunks::kChunk);
  // Nothing written later overwrote an earlier allocation.
  for (size_t i = 0; i < got.size(); i++) {
    for (size_t j = 0; j < got[i].n; j++) ASSERT_EQ(static_cast<unsigned char>(got[i].p[j]), i & 0xff) << i;
  }
}

}  // namespace
}  // namespace corpex
