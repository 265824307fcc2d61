#include "internal/lru/lru.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(LRUTest, DropsLeastRecentlyUsed) {
  lru::Cache<std::string, int> c(40);
  for (int i = 0; i < 40; i++) c.Add("k" + std::to_string(i), i);
  // Reading k0 makes it the most recently used, so k1 goes first.
  ASSERT_EQ(c.Get("k0"), 0);
  c.Add("k40", 40);
  EXPECT_EQ(c.Len(), 40u);
  EXPECT_EQ(c.Get("k1"), std::nullopt);
  EXPECT_EQ(c.Get("k0"), 0);
  EXPECT_EQ(c.Get("k40"), 40);
  // Adding an existing key replaces its value, refreshes it and drops nothing.
  c.Add("k2", 200);
  EXPECT_EQ(c.Len(), 40u);
  c.Add("k41", 41);
  EXPECT_EQ(c.Get("k2"), 200);
  EXPECT_EQ(c.Get("k3"), std::nullopt);
}

TEST(LRUTest, ZeroMaximumKeepsNothing) {
  lru::Cache<int, int> c(0);
  c.Add(1, 1);
  EXPECT_EQ(c.Get(1), std::nullopt);
  EXPECT_EQ(c.Len(), 0u);
}

}  // namespace
