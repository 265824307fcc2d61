/*
 * Checks the process logger, separate Logger objects, the fatal exits, and the status helpers and
 * macros. LogTest routes the process logger into a vector for each test and puts the defaults back
 * afterwards, since those settings outlive a test. The death tests do without that fixture, so
 * their lines reach the real standard error, where EXPECT_EXIT matches them.
 */
#include "runtime/log.h"

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace rt {
namespace {

const char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown must replace it before the fixture is destroyed.
    log::SetOutput([this](std::string_view l) {
      absl::MutexLock lock(&mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    log::SetPrefix("");
    log::SetFlags(log::kTimestamp);
  }
  // Returns a copy made under the lock, so a test can walk the lines without holding mu_.
  std::vector<std::string> Lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }
  absl::Mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineForms) {
  log::Printf("Running in %s mode", "dev");
  log::SetPrefix("tracepull: ");
  log::Print("with prefix\n");  // a newline is not doubled
  log::SetFlags(log::kNoFlags);
  log::Print("no stamp");
  // An empty message still makes a line: the prefix and the added newline.
  log::Print("");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], testing::MatchesRegex(std::string(kStamp) + "Running in dev mode\n"));
  EXPECT_THAT(lines[1], testing::MatchesRegex(std::string(kStamp) + "tracepull: with prefix\n"));
  EXPECT_EQ(lines[2], "tracepull: no stamp\n");
  EXPECT_EQ(lines[3], "tracepull: \n");
  EXPECT_EQ(log::Prefix(), "tracepull: ");
  EXPECT_EQ(log::Flags(), log::kNoFlags);
}

TEST_F(LogTest, TimestampIsLocalTime) {
  absl::Time now = absl::Now();
  std::string line = log::FormatLine("", log::kTimestamp, "x");
  // Compared only down to the minute, because FormatLine reads the clock again after now was
  // taken.
  std::string want_prefix = absl::FormatTime("%Y/%m/%d %H:%M", now, absl::LocalTimeZone());
  EXPECT_EQ(line.substr(0, want_prefix.size()), want_prefix);
  // The stamp with its space is 20 characters, then "x" and the newline: 22.
  EXPECT_EQ(line.size(), std::string("2006/01/02 15:04:05 x\n").size());
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  TaskGroup g;
  for (int t = 0; t < 4; t++) {
    EXPECT_TRUE(g.Spawn([t] {
      for (int i = 0; i < 100; i++) log::Printf("task %d line %d", t, i);
    }).ok());
  }
  // All four tasks must finish before the count: 4 tasks of 100 lines give 400.
  g.Wait();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_THAT(l, testing::MatchesRegex(std::string(kStamp) + "task [0-3] line [0-9]+\n"));
}

TEST_F(LogTest, OwnLogger) {
  std::vector<std::string> mine;
  // The vector needs no mutex, as the logger calls its sink directly on the test's own thread.
  log::Logger l("127.0.0.1:5: ", log::kTimestamp, [&](std::string_view s) { mine.emplace_back(s); });
  l.Printf("hello %d", 1);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_THAT(mine[0], testing::MatchesRegex(std::string(kStamp) + "127\\.0\\.0\\.1:5: hello 1\n"));
  EXPECT_TRUE(Lines().empty());
}

TEST(LogDeathTest, FatalWritesAndExitsOne) {
  EXPECT_EXIT(log::Fatalf("cannot start: %s", "no disk"), testing::ExitedWithCode(1),
              std::string(kStamp) + "cannot start: no disk\n");
  EXPECT_EXIT(FatalIfError("listing instances", absl::NotFoundError("gone")), testing::ExitedWithCode(1),
              "listing instances: gone\n");
  // Exit code 7 shows that FatalIfError returned on an OK status; a fatal exit would give 1.
  EXPECT_EXIT(
      {
        FatalIfError("fine", absl::OkStatus());
        std::_Exit(7);
      },
      testing::ExitedWithCode(7), "");
  EXPECT_EXIT(ValueOrFatal("reading config", absl::StatusOr<int>(absl::InternalError("bad"))),
              testing::ExitedWithCode(1), "reading config: bad\n");
}

TEST(StatusTest, PrefixKeepsCodeAndPayload) {
  absl::Status s = absl::NotFoundError("no such instance");
  s.SetPayload("zu/kind", absl::Cord("x"));
  absl::Status p = Prefix("listing instances", s);
  EXPECT_EQ(p.message(), "listing instances: no such instance");
  EXPECT_TRUE(absl::IsNotFound(p));
  EXPECT_TRUE(p.GetPayload("zu/kind").has_value());
  EXPECT_TRUE(Prefix("x", absl::OkStatus()).ok());
  absl::StatusOr<int> v = Prefix("reading", absl::StatusOr<int>(absl::InternalError("bad")));
  EXPECT_EQ(v.status().message(), "reading: bad");
  EXPECT_EQ(*Prefix("reading", absl::StatusOr<int>(5)), 5);
  EXPECT_EQ(Errorf("failed to get a taskling: %s", "timeout").message(), "failed to get a taskling: timeout");
}

absl::StatusOr<int> Half(int x) {
  if (x % 2) return absl::InvalidArgumentError("odd");
  return x / 2;
}

// Quarter(8) goes 8, 4, 2. Quarter(6) halves to 3, so the second Half fails with "odd".
// Quarter(800) reaches 200, over the limit of 100, and returns "big". The first macro declares h,
// the second assigns to it.
absl::StatusOr<int> Quarter(int x) {
  RT_ASSIGN_OR_RETURN(int h, Half(x));
  RT_ASSIGN_OR_RETURN(h, Half(h));
  RT_RETURN_IF_ERROR(h > 100 ? absl::OutOfRangeError("big") : absl::OkStatus());
  return h;
}

TEST(StatusTest, Macros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).status().message(), "odd");
  EXPECT_EQ(Quarter(800).status().message(), "big");
  EXPECT_TRUE(IsEOF(EOFError()));
  EXPECT_FALSE(IsEOF(UnexpectedEOFError()));
}

}  // namespace
}  // namespace rt
