#include "corpex/chunks.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "absl/container/flat_hash_set.h"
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

TEST(Chunks, GrowingRegionsKeepWhatTheyHold) {
  // Some 40 MiB in records of 200 bytes: past the small first region and
  // across several of the growing ones and their mapped stretches.
  Chunks c;
  std::vector<uint32_t*> got;
  constexpr size_t kWords = 50;
  for (uint32_t i = 0; i < 200000; i++) {
    auto* p = static_cast<uint32_t*>(c.Allocate(kWords * sizeof(uint32_t), alignof(uint32_t)));
    for (size_t w = 0; w < kWords; w++) p[w] = i * 31 + static_cast<uint32_t>(w);
    got.push_back(p);
  }
  for (uint32_t i = 0; i < got.size(); i++) {
    for (size_t w = 0; w < kWords; w++) ASSERT_EQ(got[i][w], i * 31 + w) << i;
  }
  size_t used = got.size() * kWords * sizeof(uint32_t);
  // Growth is geometric up to a cap: never more than twice what is held
  // plus one region.
  EXPECT_GE(c.Bytes(), used);
  EXPECT_LE(c.Bytes(), 2 * used + Chunks::kMaxRegion);
}

TEST(LargeArrayAllocator, TableGrowsThroughMappedArrays) {
  // The table's arrays pass kLargeArray as it grows, so older ones go back
  // to the system while the newer ones hold every element.
  absl::flat_hash_set<uint64_t, absl::Hash<uint64_t>, std::equal_to<uint64_t>, LargeArrayAllocator<uint64_t>> set;
  for (uint64_t i = 0; i < 600000; i++) set.insert(i * 7919);
  ASSERT_GE(set.capacity() * sizeof(uint64_t), kLargeArray);
  EXPECT_EQ(set.size(), 600000u);
  for (uint64_t i = 0; i < 600000; i++) ASSERT_TRUE(set.contains(i * 7919)) << i;
  EXPECT_FALSE(set.contains(7));
  set.clear();
  set.rehash(0);  // the last array goes back too
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace corpex
