#include "corpex/commit_table.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "gtest/gtest.h"
#include "runtime/task.h"

namespace corpex {
namespace {

GitHash H(uint32_t i) {
  std::array<uint8_t, 20> b{};
  for (int k = 0; k < 4; k++) b[k] = static_cast<uint8_t>(i >> (8 * k));
  b[19] = 0x5a;
  return GitHash(b);
}

// Several tasks looking up overlapping keys at once, each allocating from
// its own memory, while others look up one at a time: one record per key,
// a placeholder with its Hash, found again by every way of asking.
TEST(CommitTable, ConcurrentLookupsMakeOneRecordPerKey) {
  constexpr int kTasks = 8;
  constexpr uint32_t kKeys = 20000;
  std::vector<std::unique_ptr<Chunks>> mem;  // outlasts the table
  for (int w = 0; w < kTasks; w++) mem.push_back(std::make_unique<Chunks>());
  CommitTable t;
  // found[w][i]: what task w got for key i.
  std::vector<std::vector<GitCommit*>> found(kTasks, std::vector<GitCommit*>(kKeys, nullptr));
  {
    rt::TaskGroup g;
    for (int w = 0; w < kTasks; w++) {
      ASSERT_TRUE(g.Spawn([&, w] {
                     std::vector<CommitKey> keys;
                     // Each task starts elsewhere and goes in runs, as a
                     // replay's workers do.
                     for (uint32_t n = 0; n < kKeys; n++) keys.push_back(CommitTable::Key(H((n + w * 997) % kKeys)));
                     for (size_t from = 0; from < keys.size(); from += 100) {
                       if (w % 2 == 1) {
                         for (size_t k = from; k < from + 100; k++) {
                           bool added;
                           found[w][(k + w * 997) % kKeys] = t.FindOrAdd(keys[k], &added);
                         }
                         continue;
                       }
                       std::vector<CommitTable::Lookup> run;
                       for (size_t k = from; k < from + 100; k++) {
                         run.push_back({&keys[k], &found[w][(k + w * 997) % kKeys]});
                       }
                       t.FindOrAddAll(run, *mem[w]);
                     }
                   }).ok());
    }
  }
  EXPECT_EQ(t.size(), kKeys);
  absl::flat_hash_set<GitCommit*> records;
  for (uint32_t i = 0; i < kKeys; i++) {
    SCOPED_TRACE(i);
    GitCommit* r = found[0][i];
    ASSERT_NE(r, nullptr);
    for (int w = 1; w < kTasks; w++) ASSERT_EQ(found[w][i], r);
    EXPECT_EQ(r->Hash, H(i));
    EXPECT_TRUE(r->IsPlaceholder());
    EXPECT_EQ(t.Find(H(i)), r);
    EXPECT_EQ(t.Find(CommitTable::Key(H(i))), r);
    records.insert(r);
  }
  size_t seen = 0;
  for (GitCommit* c : t) {
    EXPECT_TRUE(records.contains(c));
    seen++;
  }
  EXPECT_EQ(seen, static_cast<size_t>(kKeys));
  EXPECT_EQ(t.Find(H(kKeys + 1)), nullptr);
  EXPECT_FALSE(t.Contains(H(kKeys + 1)));
}

TEST(CommitTable, EmptyTableIteratesNothing) {
  CommitTable t;
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(t.begin() == t.end());
  bool added;
  GitCommit* c = t.FindOrAdd(H(7), &added);
  EXPECT_TRUE(added);
  EXPECT_EQ(t.FindOrAdd(H(7), &added), c);
  EXPECT_FALSE(added);
  size_t n = 0;
  for (GitCommit* r : t) n += r == c;
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace corpex
