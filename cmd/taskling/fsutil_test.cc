/*
 * Fixes the exact results of the agent's path, mode, tree-walk, removal and PATH helpers. The
 * path, mode and PATH tests compare values without touching the disk, while the walk and removal
 * tests build a small tree in a temporary directory. Their setup steps use ASSERT, so a test stops
 * rather than check a tree that was not built.
 */
#include "cmd/taskling/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "cmd/taskling/exec.h"
#include "cmd/taskling/testing_agent.h"
#include "gtest/gtest.h"
#include "runtime/io.h"

namespace taskling_agent {
namespace {

using testing::TempDir;

// ValidRelPath refuses empty text and a ".." element even where the path stays inside.
// ValidRelativeDir weighs where the path leads: "a/b/../.." ends at its start and passes, while
// one more ".." climbs out and fails.
TEST(PathsTest, Validators) {
  struct Case {
    std::string p;
    bool rel_path, rel_dir;
  } cases[] = {
      {"", false, true},        {"a", true, true},          {"a/b", true, true},
      {"a/../b", false, true},  {"..", false, false},       {"../x", false, false},
      {"a/..", false, true},    {"/x", false, false},       {"a\\b", false, false},
      {"a/../../x", false, false}, {"./a", true, true},     {"a//b/./c", true, true},
      {"x..y", true, true},     {"..x", true, true},        {"a/b/../..", false, true},
      {"a/b/../../..", false, false}, {std::string("x\0y", 3), false, false},
      {std::string("a/\0", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidRelPath(c.p), c.rel_path) << "validRelPath(" << c.p << ")";
    EXPECT_EQ(ValidRelativeDir(c.p), c.rel_dir) << "validRelativeDir(" << c.p << ")";
  }
}

TEST(PathsTest, CleanAndJoin) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a//b/./c/.."), "a/b");
  // A rooted path cannot climb past "/", so the extra ".." vanishes; the relative path below keeps
  // its own.
  EXPECT_EQ(CleanPath("/a/../.."), "/");
  EXPECT_EQ(CleanPath("../a"), "../a");
  EXPECT_EQ(JoinPath("/w", ""), "/w");
  EXPECT_EQ(JoinPath("/w", "a/../b"), "/w/b");
  EXPECT_EQ(JoinPath("/w/", "."), "/w");
}

TEST(ModeTest, Text) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  EXPECT_EQ(ModeString(ModeFromStat(st)), "-rw-r--r--");
  st.st_mode = S_IFDIR | 0755;
  EXPECT_EQ(ModeString(ModeFromStat(st)), "drwxr-xr-x");
  st.st_mode = S_IFLNK | 0777;
  EXPECT_EQ(ModeString(ModeFromStat(st)), "Lrwxrwxrwx");
  st.st_mode = S_IFIFO | 0600;
  EXPECT_EQ(ModeString(ModeFromStat(st)), "prw-------");
  st.st_mode = S_IFCHR | 0666;
  EXPECT_EQ(ModeString(ModeFromStat(st)), "Dcrw-rw-rw-");
  st.st_mode = S_IFREG | S_ISUID | 0755;
  EXPECT_EQ(ModeString(ModeFromStat(st)), "urwxr-xr-x");
  EXPECT_EQ(ModeString(kModeDir | kModeSticky | 0777), "dtrwxrwxrwx");
  EXPECT_EQ(UnixPermBits(kModeSetgid | kModeSticky | 0750), static_cast<mode_t>(S_ISGID | S_ISVTX | 0750));
}

TEST(WalkTest, DepthFirstInByteOrderWithoutFollowingLinks) {
  TempDir d;
  ASSERT_TRUE(MkdirAll(d / "B/sub", 0755).ok());
  ASSERT_TRUE(MkdirAll(d / "a", 0755).ok());
  ASSERT_TRUE(rt::WriteFile(d / "B/sub/f", "x").ok());
  ASSERT_TRUE(rt::WriteFile(d / "a.txt", "x").ok());
  // Following this link would walk the root file system and add names after "link".
  ASSERT_EQ(symlink("/", (d / "link").c_str()), 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(Walk(d.path(), [&](const std::string& rel, const std::string&, const struct stat*,
                                 const absl::Status& err) {
                EXPECT_TRUE(err.ok());
                seen.push_back(rel);
                // "a" is empty, so this shows that skipping it neither ends the walk before
                // "a.txt" nor makes Walk return an error.
                if (rel == "a") return SkipDir();
                return absl::OkStatus();
              }).ok());
  // 'B' (0x42) sorts before 'a' (0x61), and the root comes first under the empty name.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "B", "B/sub", "B/sub/f", "a", "a.txt", "link"}));
}

TEST(RemoveTest, ReadOnlyTreesAreRemoved) {
  TempDir d;
  ASSERT_TRUE(MkdirAll(d / "t/ro", 0755).ok());
  ASSERT_TRUE(rt::WriteFile(d / "t/ro/f", "x", 0444).ok());
  // Without write permission on the directory, an ordinary user cannot unlink f until the mode is
  // changed.
  ASSERT_EQ(chmod((d / "t/ro").c_str(), 0555), 0);
  EXPECT_TRUE(RemoveAllIncludingReadonly(d / "t").ok());
  EXPECT_FALSE(testing::Exists(d / "t"));
  EXPECT_TRUE(RemoveAllIncludingReadonly(d / "missing").ok());
}

TEST(ExecEnvTest, SetPathEnv) {
  const std::vector<std::string> env = {"A=1", "PATH=/usr/bin:/bin", "B=2", "PATH=/second"};
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> want;
  } cases[] = {
      {{}, env},
      {{"$EMPTY"}, {"A=1", "B=2", "PATH=/second"}},
      {{"/opt/bin", "$PATH"}, {"A=1", "PATH=/opt/bin:/usr/bin:/bin", "B=2", "PATH=/second"}},
      {{"$WORKDIR/bin", "$WORKDIR/x$WORKDIR"}, {"A=1", "PATH=/w/bin:/w/x/w", "B=2", "PATH=/second"}},
      {{"$EMPTY", "/x"}, {"A=1", "PATH=$EMPTY:/x", "B=2", "PATH=/second"}},
  };
  // The first PATH entry is edited in place and the second stays. "$EMPTY" drops the entry when it
  // stands alone; beside another element it is kept as plain text.
  for (const auto& c : cases) EXPECT_EQ(SetPathEnv(env, c.path, "/w"), c.want);
  // With no PATH to edit, the entry is appended and "$PATH" becomes empty text, which leaves the
  // colon.
  EXPECT_EQ(SetPathEnv({"A=1"}, {"/x", "$PATH"}, "/w"), (std::vector<std::string>{"A=1", "PATH=/x:"}));
  EXPECT_EQ(SetPathEnv({"A=1"}, {"$EMPTY"}, "/w"), (std::vector<std::string>{"A=1"}));
}

}  // namespace
}  // namespace taskling_agent
