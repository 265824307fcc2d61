/*
 * Runs Dedup over a table of inputs and expected lists, then checks separately that a call leaves
 * the caller's vector as it was.
 */
#include "envutil/envutil.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace envutil {
namespace {

using V = std::vector<std::string>;

TEST(DedupTest, Cases) {
  struct Case {
    bool ci;
    V in, want;
  };
  const Case cases[] = {
      {false, {}, {}},
      {false, {"A=1", "B=2", "A=3"}, {"A=3", "B=2"}},
      {false, {"PATH=/a", "Path=/b"}, {"PATH=/a", "Path=/b"}},
      {true, {"PATH=/a", "Path=/b"}, {"Path=/b"}},
      {true, {"Path=/b", "X=1", "PATH=/a"}, {"PATH=/a", "X=1"}},
      {false, {"FOO", "FOO", "A=1"}, {"FOO", "FOO", "A=1"}},
      {false, {"=C:=C:\\", "=C:=D:\\"}, {"=C:=C:\\", "=C:=D:\\"}},
      {false, {"A=", "A=1"}, {"A=1"}},
      {false, {"A=1=2", "A=3"}, {"A=3"}},
      // Keyless entries stay in place between merged ones.
      {false, {"A=1", "junk", "B=1", "=x", "A=2", "B=2", "junk"},
       {"A=2", "junk", "B=2", "=x", "junk"}},
      // Three occurrences: the last text wins, at the first place.
      {false, {"K=1", "L=1", "K=2", "K=3"}, {"K=3", "L=1"}},
      {false, {""}, {""}},
  };
  for (const Case& c : cases) {
    // ElementsAreArray compares order as well as content, so an entry merged into the wrong place
    // fails too. The streamed text tells which row failed, since the rows share this line.
    EXPECT_THAT(Dedup(c.ci, c.in), testing::ElementsAreArray(c.want))
        << "ci=" << c.ci << " in=" << testing::PrintToString(c.in);
  }
}

TEST(DedupTest, InputUnchanged) {
  const V in = {"A=1", "a=2", "A=3"};
  V copy = in;
  // Lower-cased, the three keys are all "a": "a=2" and then "A=3" overwrite slot 0, leaving one
  // entry.
  V out = Dedup(true, copy);
  EXPECT_EQ(copy, in);
  EXPECT_EQ(out, V({"A=3"}));
}

}  // namespace
}  // namespace envutil
