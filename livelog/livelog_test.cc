/*
 * Checks the size limit, the reading order and the wake-ups of the live log. The first tests run
 * on one thread and read only when bytes or an end are there; BlockedReadersWake puts the read in
 * a task of its own and acts on the buffer from outside.
 */
#include "livelog/livelog.h"

#include <string>

#include "gtest/gtest.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace {

std::string ReadRest(rt::Reader& r) {
  auto s = rt::ReadAll(r);
  EXPECT_TRUE(s.ok()) << s.status();
  return s.ok() ? *s : "";
}

TEST(LivelogTest, KeepsTheFirstTwoMiB) {
  livelog::Buffer b;
  std::string big(3 << 20, 'x');
  // Marks the last byte that fits, so the check of kept.back() shows that the start of the input
  // was kept and not its tail.
  big[livelog::kMaxBufferSize - 1] = 'L';
  ASSERT_TRUE(b.Write(big).ok());
  std::string kept = b.Bytes();
  ASSERT_EQ(kept.size(), 2097152u);
  EXPECT_EQ(kept.back(), 'L');
  // A full buffer takes nothing more and still reports success.
  EXPECT_TRUE(b.Write("more").ok());
  EXPECT_EQ(b.String().size(), 2097152u);

  livelog::Buffer part;
  ASSERT_TRUE(part.Write(std::string(livelog::kMaxBufferSize - 2, 'a')).ok());
  ASSERT_TRUE(part.Write("bcd").ok());
  // Two bytes of room were left, so "bcd" was cut to "bc" after the run of 'a'.
  EXPECT_EQ(part.String().substr(livelog::kMaxBufferSize - 4), "aabc");
}

TEST(LivelogTest, ReadersStartAtTheBeginningAndEndAtClose) {
  livelog::Buffer b;
  EXPECT_EQ(b.Bytes(), "");
  auto early = b.Reader();
  ASSERT_TRUE(b.Write("hello ").ok());
  char c[3];
  // An empty destination reads nothing, without error, while bytes are unread.
  auto n0 = early->Read(c, 0);
  ASSERT_TRUE(n0.ok());
  EXPECT_EQ(*n0, 0u);
  auto n = early->Read(c, 3);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(c, *n), "hel");
  ASSERT_TRUE(b.Write("world").ok());
  ASSERT_TRUE(b.Close().ok());
  ASSERT_TRUE(b.Write("!").ok());  // still kept after Close
  EXPECT_EQ(ReadRest(*early), "lo world!");
  // A reader made after Close reads everything, then the end.
  auto late = b.Reader();
  EXPECT_EQ(ReadRest(*late), "hello world!");
  EXPECT_EQ(*late->Read(c, 3), 0u);
}

TEST(LivelogTest, BlockedReadersWake) {
  struct Case {
    const char* name;
    std::function<void(livelog::Buffer&, rt::ReadCloser&)> act;
    std::string want;  // what the blocked Read returns ("" is the end)
  };
  Case cases[] = {
      {"write", [](livelog::Buffer& b, rt::ReadCloser&) { ASSERT_TRUE(b.Write("abc").ok()); }, "abc"},
      {"buffer close", [](livelog::Buffer& b, rt::ReadCloser&) { ASSERT_TRUE(b.Close().ok()); }, ""},
      {"reader close", [](livelog::Buffer&, rt::ReadCloser& r) { ASSERT_TRUE(r.Close().ok()); }, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    livelog::Buffer b;
    ASSERT_TRUE(b.Write("seen").ok());
    auto r = b.Reader();
    auto other = b.Reader();
    char c[16];
    // Uses up "seen", so the next Read on r has nothing to return until act runs.
    ASSERT_EQ(*r->Read(c, sizeof c), 4u);
    rt::Chan<std::string> got(1);
    rt::TaskGroup g;
    ASSERT_TRUE(g.Spawn([&] {
      auto n = r->Read(c, sizeof c);
      (void)got.Send(rt::Background(), n.ok() ? std::string(c, *n) : "error");
    }).ok());
    // May run before the task reaches Read. The result is the same, because Read tests the state
    // under the lock before it waits.
    tc.act(b, *r);
    auto v = got.Recv(rt::Background());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, tc.want);
    g.Wait();
    // The other reader of the buffer is independent: it starts at the beginning.
    auto m = other->Read(c, sizeof c);
    ASSERT_TRUE(m.ok());
    // In the write case this reader gets "seenabc", so only the first four bytes are compared.
    EXPECT_EQ(std::string(c, *m).substr(0, 4), "seen");
  }
}

TEST(LivelogTest, ClosedReaderEndsWithBytesUnread) {
  livelog::Buffer b;
  ASSERT_TRUE(b.Write("unread").ok());
  auto r = b.Reader();
  ASSERT_TRUE(r->Close().ok());
  char c[8];
  // Read looks at the closed flag before the unread bytes, so "unread" is not delivered.
  EXPECT_EQ(*r->Read(c, sizeof c), 0u);
}

}  // namespace
