/*
 * Exercises the cache through its public calls: what Get keeps and renders again, how concurrent
 * readers share a render, which slot is evicted, and when Unchanged and RecentPage give the kept
 * page. Times are fixed values handed in through Check and FetchBegins, so the timing rules are
 * tested to the microsecond without sleeping. Only the test of shared renders starts tasks of its
 * own.
 */
#include "app/hostdeck/gridcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace hostdeck {
namespace {

std::shared_ptr<const GridCache::Page> MakePage(const std::string& body) {
  auto p = std::make_shared<GridCache::Page>();
  p->ContentType = "text/html";
  p->Body = body;
  return p;
}

TEST(GridCacheGet, SameInputsServeTheKeptPageOtherInputsRenderAgain) {
  GridCache cache;
  int renders = 0;
  // Makes a render that counts its calls and gives the body it was built with, so the body served
  // shows which call made the page.
  auto render = [&](const std::string& body) {
    return [&renders, body]() -> absl::StatusOr<std::shared_ptr<const GridCache::Page>> {
      renders++;
      return MakePage(body);
    };
  };
  GridCache::Check check{"light", 1, 1, absl::UnixEpoch(), absl::UnixEpoch()};
  auto a = cache.Get("s", "in1", check, render("one"));
  ASSERT_TRUE(a.ok());
  auto again = cache.Get("s", "in1", check, render("never"));
  ASSERT_TRUE(again.ok());
  // These are shared pointers, so equality means the very same page object and not merely the same
  // body.
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(renders, 1);
  auto changed = cache.Get("s", "in2", check, render("two"));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ((*changed)->Body, "two");
  // Another slot is a page of its own; a failed render is not kept.
  EXPECT_FALSE(cache.Get("t", "in1", check, [] { return absl::StatusOr<std::shared_ptr<const GridCache::Page>>(
                                                    absl::UnavailableError("down")); })
                   .ok());
  EXPECT_EQ((*cache.Get("t", "in1", check, render("t")))->Body, "t");
  // The renders one, two and t ran. The failing render does not touch this counter, but the cache
  // counts calls whatever their outcome, hence 4 below.
  EXPECT_EQ(renders, 3);
  EXPECT_EQ(cache.renders(), 4);
}

TEST(GridCacheGet, ReadersOfOneChangeShareOneRender) {
  // The render waits until every reader has come to ask: each of the others
  // shares it or, come later, takes the kept page; none renders again.
  GridCache cache;
  constexpr int kReaders = 8;
  absl::Mutex mu;
  int asking = 0;
  std::atomic<int> renders{0};
  GridCache::Check check;
  std::vector<std::string> got(kReaders);
  rt::TaskGroup g;
  for (int i = 0; i < kReaders; i++) {
    ASSERT_TRUE(g.Spawn([&, i] {
                   {
                     // Counted before Get is called, so the count says that a reader is about to
                     // ask, not that it has joined the render.
                     absl::MutexLock l(&mu);
                     asking++;
                   }
                   auto p = cache.Get("s", "in", check, [&]() -> absl::StatusOr<std::shared_ptr<const GridCache::Page>> {
                     renders++;
                     absl::MutexLock l(&mu);
                     // Await gives up mu while it waits, which lets the remaining readers add
                     // themselves; it returns once all 8 have.
                     mu.Await(absl::Condition(+[](int* n) { return *n == kReaders; }, &asking));
                     return MakePage("page");
                   });
                   // Each task writes only its own element, and the elements are read after Wait,
                   // so got needs no lock.
                   if (p.ok()) got[i] = (*p)->Body;
                 }).ok());
  }
  g.Wait();
  EXPECT_EQ(renders.load(), 1);
  for (const auto& b : got) EXPECT_EQ(b, "page");
}

TEST(GridCacheGet, PastTheSlotLimitTheSlotServedLongestAgoGivesWay) {
  GridCache cache;
  GridCache::Check check;
  // Unchanged refuses a negative count, and the default is -1; with that left in place the check
  // of s0 below would get null.
  check.count = 7;
  auto render = [] { return absl::StatusOr<std::shared_ptr<const GridCache::Page>>(MakePage("p")); };
  for (size_t i = 0; i < GridCache::kMaxSlots; i++) ASSERT_TRUE(cache.Get(absl::StrCat("s", i), "in", check, render).ok());
  // The first 64 slots were stamped 1 to 64. Serving s0 again moves its stamp from 1 to 65, which
  // leaves s1 with the lowest one, 2.
  ASSERT_TRUE(cache.Get("s0", "in", check, render).ok());  // s0 served again: s1 is now the oldest
  const int64_t before = cache.renders();
  ASSERT_TRUE(cache.Get("one-too-many", "in", check, render).ok());
  ASSERT_TRUE(cache.Get("one-too-many", "in", check, render).ok());
  EXPECT_EQ(cache.renders(), before + 1);  // the new slot is kept
  EXPECT_NE(cache.Unchanged("s0", check), nullptr);
  EXPECT_EQ(cache.Unchanged("s1", check), nullptr);  // it gave way
  ASSERT_TRUE(cache.Get("s2", "in", check, render).ok());
  EXPECT_EQ(cache.renders(), before + 1);  // the others stay kept
  // The cache is full again, so bringing s1 back is a render and pushes out another slot, by now
  // s3 with stamp 4.
  ASSERT_TRUE(cache.Get("s1", "in", check, render).ok());
  EXPECT_EQ(cache.renders(), before + 2);
}

TEST(GridCacheUnchanged, SameLightInputsAndChangeCountOnly) {
  const absl::Time t0 = absl::FromUnixSeconds(1767000000);
  GridCache cache;
  auto page = MakePage("<p>");
  // The kept check has light inputs "light", change count 5 and write count 2; the cases below
  // vary one thing at a time.
  ASSERT_TRUE(cache.Get("s", "in", {"light", 5, 2, t0, t0 + absl::Seconds(1)}, [&] { return page; }).ok());
  struct Case {
    const char* what;
    GridCache::Check check;
    bool kept;
  } cases[] = {
      {"same light inputs and change count", {"light", 5, 9, t0, t0}, true},
      {"the store changed", {"light", 6, 2, t0, t0}, false},
      {"other light inputs", {"other", 5, 2, t0, t0}, false},
      {"no change count read", {"light", -1, 2, t0, t0}, false},
      {"unknown slot", {"light", 5, 2, t0, t0}, false},
  };
  // The first case passes although its write count is 9, as Unchanged does not compare that. It
  // replaces the kept check, but with the same light inputs and change count, so the later cases
  // still have the same values to differ from.
  for (const auto& c : cases) {
    const std::string slot = std::string(c.what) == "unknown slot" ? "x" : "s";
    EXPECT_EQ(cache.Unchanged(slot, c.check) == page, c.kept) << c.what;
  }
  // A page found right keeps that check as its last one (RecentPage's).
  const absl::Time t1 = t0 + absl::Minutes(1);
  ASSERT_EQ(cache.Unchanged("s", {"light", 5, 11, t1, t1 + absl::Seconds(1)}), page);
  // The fetch starts exactly when the last check ended, a gap of zero, which RecentPage accepts.
  // Getting 11 and not 2 shows that Unchanged stored the newer check.
  cache.FetchBegins("s", t1 + absl::Seconds(1));
  EXPECT_EQ(cache.RecentPage("s").writes, 11);
}

TEST(GridCacheRecent, OnlyWhileAFetchFollowsTheLastCheck) {
  const absl::Time t0 = absl::FromUnixSeconds(1767000000);
  // The last fetch took 400 microseconds, so that is also the longest gap allowed: 400 passes, 401
  // does not, and a start 1 microsecond before the end is refused too.
  const absl::Duration fetch = absl::Microseconds(400);
  struct Case {
    const char* what;
    int64_t writes;           // the store client's write count of the kept page
    std::optional<absl::Duration> next;  // when the fetch under way began, after the last ended
    bool taken;
  } cases[] = {
      {"no fetch under way", 7, std::nullopt, false},
      {"a fetch began as the last ended", 7, absl::ZeroDuration(), true},
      {"a fetch began within the last one's time", 7, fetch, true},
      {"a fetch began after a pause", 7, fetch + absl::Microseconds(1), false},
      {"a fetch began before the last ended", 7, -absl::Microseconds(1), false},
      {"no write count", -1, absl::ZeroDuration(), false},
  };
  for (const auto& c : cases) {
    // A cache for each case, so that no kept page or fetch start carries over from the one before.
    GridCache cache;
    std::shared_ptr<const GridCache::Page> page = MakePage("<p>");
    GridCache::Check check{"light", 3, c.writes, t0, t0 + fetch};
    ASSERT_TRUE(cache.Get("s", "in", check, [&] { return page; }).ok());
    // Without a value no fetch is recorded, and the kept page alone is not enough for RecentPage.
    if (c.next) cache.FetchBegins("s", t0 + fetch + *c.next);
    GridCache::Recent r = cache.RecentPage("s");
    EXPECT_EQ(r.page != nullptr, c.taken) << c.what;
    if (c.taken) {
      EXPECT_EQ(r.page, page) << c.what;
      EXPECT_EQ(r.writes, c.writes) << c.what;
    }
    // In the first case no fetch was begun, so this also erases a slot that is not there.
    cache.FetchEnded("s");
    EXPECT_EQ(cache.RecentPage("s").page, nullptr) << c.what << ": once the fetch ended";
  }
}

TEST(GridCacheRecent, TakenOnlyWhileTheWriteCountStands) {
  const absl::Time t0 = absl::FromUnixSeconds(1767000000);
  GridCache cache;
  auto page = MakePage("<p>");
  ASSERT_TRUE(cache.Get("s", "in", {"light", 3, 7, t0, t0 + absl::Seconds(1)}, [&] { return page; }).ok());
  cache.FetchBegins("s", t0 + absl::Seconds(1));
  EXPECT_EQ(cache.RecentUnchanged("s", 7), page);
  // The kept check holds write count 7, so 8 gives null though the fetch is still under way.
  EXPECT_EQ(cache.RecentUnchanged("s", 8), nullptr) << "this process stored a result since";
  EXPECT_EQ(cache.RecentUnchanged("other", 7), nullptr);
}

TEST(GridCacheShared, OnlyTheOtherReadersOwnEndIsRetried) {
  EXPECT_TRUE(GridCache::EndedWithItsRequest(rt::CanceledError()));
  EXPECT_TRUE(GridCache::EndedWithItsRequest(absl::DeadlineExceededError("context deadline exceeded")));
  // This failure concerns the fetch itself and not one reader's request, so it is not a reason to
  // fetch again.
  EXPECT_FALSE(GridCache::EndedWithItsRequest(absl::UnavailableError("corpus down")));
  EXPECT_FALSE(GridCache::EndedWithItsRequest(absl::OkStatus()));
}

}  // namespace
}  // namespace hostdeck
