/*
 * Checks the blocking channel and Select, mostly with real threads. The channel tests go from
 * order, closing and cancellation to producers and consumers racing over 8000 values; the Select
 * tests cover which case wins, what wakes a waiting one, and sends and receives meeting on an
 * unbuffered channel. Where a thread should be blocked before the next step, it calls Arrive on a
 * probe and another thread calls WaitBlocked. Counters shared by tasks are compared after the
 * tasks have been joined.
 */
#include "runtime/chan.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/task.h"
#include "runtime/testing_blocked.h"

namespace rt {
namespace {

// The value 3 is refused twice, once by TrySend and once by a Send that times out, and the final
// TryRecv shows that neither attempt left it in the buffer.
TEST(ChanTest, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2).ok());
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Len(), 2u);
  auto [ctx, cancel] = WithTimeout(Background(), absl::Milliseconds(20));
  absl::Status s = ch.Send(ctx, 3);
  EXPECT_TRUE(rt::IsDeadlineExceeded(s)) << s;
  cancel();
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  std::optional<int> v;
  EXPECT_FALSE(ch.TryRecv(&v));
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.Send("a").ok());
  ASSERT_TRUE(ch.Send("b").ok());
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  absl::Status s = ch.Send("c");
  EXPECT_TRUE(absl::IsFailedPrecondition(s));
  EXPECT_EQ(s.message(), "send on closed channel");
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  // Starts with a value so that the reset by TryRecv is visible. TryRecv returns true here because
  // a closed, drained channel counts as ready; on an open, empty one it returns false.
  std::optional<std::string> v = "x";
  EXPECT_TRUE(ch.TryRecv(&v));
  EXPECT_EQ(v, std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceiversAndSenders) {
  for (size_t cap : {0, 1}) {
    Chan<int> ch(cap);
    Chan<int> full(1);
    ASSERT_TRUE(full.Send(0).ok());
    std::atomic<int> woke{0};
    testutil::BlockProbe blocked[5];
    TaskGroup g;
    for (int i = 0; i < 4; i++) {
      EXPECT_TRUE(g.Spawn([&, i] {
        blocked[i].Arrive();
        if (!ch.Recv().has_value()) woke++;
      }).ok());
    }
    EXPECT_TRUE(g.Spawn([&] {
      blocked[4].Arrive();
      if (absl::IsFailedPrecondition(full.Send(1))) woke++;
    }).ok());
    // Closing before the tasks block would exercise the early checks of closed_ instead of the
    // wake-up.
    for (auto& b : blocked) ASSERT_TRUE(b.WaitBlocked());
    ch.Close();
    full.Close();
    g.Wait();
    EXPECT_EQ(woke.load(), 5) << "cap " << cap;
  }
}

TEST(ChanTest, TryRecvManyTakesWhatIsBufferedAndFreesBlockedSenders) {
  Chan<int> ch(3);
  std::vector<int> got;
  EXPECT_EQ(ch.TryRecvMany(&got, 10), 0u);
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(ch.Send(i).ok());
  // A sender blocked on the full channel goes on once room is made.
  TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { EXPECT_TRUE(ch.Send(4).ok()); }).ok());
  // Takes 1 and 2. The sender can then push 4 behind 3, and waiting for the group before the next
  // call makes sure both are there to be counted.
  EXPECT_EQ(ch.TryRecvMany(&got, 2), 2u);
  g.Wait();
  EXPECT_EQ(ch.TryRecvMany(&got, 10), 2u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ch.TryRecvMany(&got, 0), 0u);
  ch.Close();
  EXPECT_EQ(ch.TryRecvMany(&got, 10), 0u);

  // Unbuffered: one value from a waiting sender.
  Chan<int> un(0);
  ASSERT_TRUE(g.Spawn([&] { EXPECT_TRUE(un.Send(7).ok()); }).ok());
  // The sender may not have made its offer yet, so the loop below retries; asking for 5 still
  // yields one value on an unbuffered channel.
  std::vector<int> one;
  while (un.TryRecvMany(&one, 5) == 0) std::this_thread::yield();
  g.Wait();
  EXPECT_EQ(one, std::vector<int>{7});
}

TEST(ChanTest, SendManyFillsTheBufferInLotsAndKeepsWhatItCouldNotSend) {
  Chan<int> ch(3);
  std::vector<int> vs = {1, 2, 3, 4, 5};
  // Two lots: three values, then, once a receiver makes room, the rest.
  TaskGroup g;
  // vs belongs to the sending task until g.Wait() returns; reading it earlier would be a data
  // race.
  ASSERT_TRUE(g.Spawn([&] { EXPECT_TRUE(ch.SendMany(Context(), &vs).ok()); }).ok());
  std::vector<int> got;
  while (got.size() < 5) {
    std::optional<int> v = ch.Recv();
    ASSERT_TRUE(v.has_value());
    got.push_back(*v);
  }
  g.Wait();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(vs.empty());

  // A full buffer and an ending context: the values not sent stay.
  std::vector<int> fill = {6, 7, 8};
  ASSERT_TRUE(ch.SendMany(Context(), &fill).ok());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  std::vector<int> more = {9, 10};
  // The context has already ended, so the wait returns at once, and with the buffer full SendMany
  // hands back the context's error without moving a value.
  EXPECT_TRUE(rt::IsCanceled(ch.SendMany(ctx, &more)));
  EXPECT_EQ(more, (std::vector<int>{9, 10}));
  EXPECT_EQ(ch.Len(), 3u);
  ch.Close();
  std::vector<int> closed = {11};
  EXPECT_EQ(ch.SendMany(Context(), &closed).message(), "send on closed channel");
  EXPECT_EQ(closed, std::vector<int>{11});

  // Unbuffered: each value to a receiver.
  Chan<int> un(0);
  std::vector<int> two = {1, 2};
  ASSERT_TRUE(g.Spawn([&] { EXPECT_TRUE(un.SendMany(Context(), &two).ok()); }).ok());
  EXPECT_EQ(un.Recv(), 1);
  EXPECT_EQ(un.Recv(), 2);
  g.Wait();
}

TEST(ChanTest, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  std::atomic<bool> sent{false};
  testutil::BlockProbe sending;
  std::thread t([&] {
    sending.Arrive();
    EXPECT_TRUE(ch.Send(7).ok());
    sent = true;
  });
  ASSERT_TRUE(sending.WaitBlocked());
  EXPECT_FALSE(sent.load());
  // The offer of 7 sits in the channel's buffer by now, yet Len reports 0 for an unbuffered
  // channel.
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

// A sender that gives up takes its value back: no receiver sees it later.
TEST(ChanTest, UnbufferedSendCancelledIsNotDelivered) {
  Chan<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Background(), absl::Milliseconds(10));
  EXPECT_TRUE(rt::IsDeadlineExceeded(ch.Send(ctx, 1)));
  cancel();
  std::optional<int> v;
  // False, rather than true with an empty v: the timed-out Send erased its offer and the channel
  // is still open.
  EXPECT_FALSE(ch.TryRecv(&v));
}

TEST(ChanTest, RecvEndsWithContext) {
  Chan<int> ch(0);
  auto [ctx, cancel] = WithCancel(Background());
  testutil::BlockProbe receiving;
  std::thread t([&receiving, c = cancel] {
    EXPECT_TRUE(receiving.WaitBlocked());
    c();
  });
  receiving.Arrive();
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  t.join();
  EXPECT_FALSE(ch.Closed());
}

// Many producers and consumers: every value arrives exactly once.
TEST(ChanTest, NoValueLostOrDuplicated) {
  for (size_t cap : {0, 1, 16}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPer = 2000;
    // One counter per value. The values p * kPer + i do not overlap: producer 3 ends at 3 * 2000 +
    // 1999 = 7999, the last of the 8000 slots.
    std::vector<std::atomic<int>> seen(kProducers * kPer);
    TaskGroup producers, consumers;
    for (int p = 0; p < kProducers; p++) {
      EXPECT_TRUE(producers.Spawn([&, p] {
        for (int i = 0; i < kPer; i++) ASSERT_TRUE(ch.Send(p * kPer + i).ok());
      }).ok());
    }
    for (int c = 0; c < 3; c++) {
      EXPECT_TRUE(consumers.Spawn([&] {
        while (auto v = ch.Recv()) seen[*v]++;
      }).ok());
    }
    producers.Wait();
    // Close comes after the producers are done, or their Sends would fail, and before the wait for
    // the consumers, whose loops end on the nullopt of a closed, drained channel.
    ch.Close();
    consumers.Wait();
    for (auto& s : seen) ASSERT_EQ(s.load(), 1) << "cap " << cap;
  }
}

TEST(SelectTest, PicksReadyCaseInOrderAndDefault) {
  Chan<int> a(1), b(1);
  ASSERT_TRUE(b.Send(2).ok());
  int got = 0;
  int i = Select().Recv(a, [&](std::optional<int> v) { got = *v; }).Recv(b, [&](std::optional<int> v) { got = *v; }).Wait();
  EXPECT_EQ(i, 1);
  EXPECT_EQ(got, 2);
  bool def = false;
  i = Select().Recv(a, nullptr).Default([&] { def = true; }).Wait();
  EXPECT_EQ(i, -1);
  EXPECT_TRUE(def);
  ASSERT_TRUE(a.Send(1).ok());
  // The first Select emptied b, so this Send finds room and does not block.
  ASSERT_TRUE(b.Send(2).ok());
  EXPECT_EQ(Select().Recv(a, nullptr).Recv(b, nullptr).Wait(), 0);  // both ready: first added
  EXPECT_EQ(b.Len(), 1u);  // the case not taken kept its value
}

TEST(SelectTest, WakesOnEachKindOfCase) {
  // Value sent later.
  {
    Chan<int> ch(0);
    testutil::BlockProbe selecting;
    std::thread t([&] {
      EXPECT_TRUE(selecting.WaitBlocked());
      EXPECT_TRUE(ch.Send(5).ok());
    });
    int got = 0;
    selecting.Arrive();
    EXPECT_EQ(Select().Recv(ch, [&](std::optional<int> v) { got = v.value_or(-1); }).Wait(), 0);
    EXPECT_EQ(got, 5);
    t.join();
  }
  // Channel closed later.
  {
    Chan<int> ch(1);
    testutil::BlockProbe selecting;
    std::thread t([&] {
      EXPECT_TRUE(selecting.WaitBlocked());
      ch.Close();
    });
    bool closed = false;
    selecting.Arrive();
    Select().Recv(ch, [&](std::optional<int> v) { closed = !v; }).Wait();
    EXPECT_TRUE(closed);
    t.join();
  }
  // Event and context.
  {
    Chan<int> ch(1);
    Event e;
    auto [ctx, cancel] = WithCancel(Background());
    testutil::BlockProbe selecting;
    std::thread t([&, c = cancel] {
      EXPECT_TRUE(selecting.WaitBlocked());
      c();
    });
    selecting.Arrive();
    // Cases are numbered in the order added: Recv 0, On 1, Done 2. Nothing is sent and e has not
    // fired yet, so the wait ends by the cancel.
    EXPECT_EQ(Select().Recv(ch, nullptr).On(e, nullptr).Done(ctx, nullptr).Wait(), 2);
    t.join();
    e.Fire();
    EXPECT_EQ(Select().Recv(ch, nullptr).On(e, nullptr).Wait(), 1);
  }
  // Timer.
  {
    Chan<int> ch(1);
    absl::Time start = absl::Now();
    EXPECT_EQ(Select().Recv(ch, nullptr).Done(Background(), nullptr).After(absl::Milliseconds(20), nullptr).Wait(), 2);
    EXPECT_GE(absl::Now() - start, absl::Milliseconds(20));
  }
}

TEST(SelectTest, SendCaseToBlockedReceiver) {
  Chan<std::string> ch(0);
  std::thread t([&] { EXPECT_EQ(ch.Recv(), "hi"); });
  bool sent = false;
  // Both orders of arrival work: a thread already in Recv is counted in receivers_waiting_, and
  // one that comes later takes the value from the parked send case.
  EXPECT_EQ(Select().Send(ch, "hi", [&] { sent = true; }).After(absl::Seconds(10), nullptr).Wait(), 0);
  EXPECT_TRUE(sent);
  t.join();
}

// Senders racing with many Selects: no Select sleeps through a value.
TEST(SelectTest, NoLostWakeups) {
  Chan<int> ch(0);
  Event stop;
  constexpr int kN = 3000;
  std::atomic<int> received{0};
  TaskGroup g;
  for (int r = 0; r < 3; r++) {
    EXPECT_TRUE(g.Spawn([&] {
      while (true) {
        bool done = false;
        Select().Recv(ch, [&](std::optional<int>) { received++; }).On(stop, [&] { done = true; }).Wait();
        if (done) return;
      }
    }).ok());
  }
  // An unbuffered Send returns once its value is taken, so after the loop nothing is left to
  // receive and stop can fire. The callbacks may still be counting, hence the load after g.Wait().
  for (int i = 0; i < kN; i++) ASSERT_TRUE(ch.Send(i).ok());
  stop.Fire();
  g.Wait();
  EXPECT_EQ(received.load(), kN);
}

TEST(SelectTest, SelectsMeetOnUnbufferedChannel) {
  Chan<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Background(), absl::Seconds(20));
  std::thread t([&, c = ctx] {
    EXPECT_EQ(Select().Send(ch, 42).Done(c, nullptr).Wait(), 0);
  });
  int got = 0;
  EXPECT_EQ(Select().Done(ctx, nullptr).Recv(ch, [&](std::optional<int> v) { got = v.value_or(-1); }).Wait(), 1);
  EXPECT_EQ(got, 42);
  t.join();
  // Non-blocking operations reach a waiting Select too.
  std::thread r([&] { EXPECT_EQ(Select().Recv(ch, nullptr).Wait(), 0); });
  while (!ch.TrySend(1)) std::this_thread::yield();
  r.join();
  std::thread s2([&] { EXPECT_EQ(Select().Send(ch, 7).Wait(), 0); });
  std::optional<int> v;
  while (!ch.TryRecv(&v)) std::this_thread::yield();
  EXPECT_EQ(v, 7);
  s2.join();
  cancel();
}

// Selects that send with a time limit against Selects and plain receivers:
// a send reported done was received exactly once; one that timed out was
// never received.
TEST(SelectTest, UnbufferedSelectsCompleteExactlyOnce) {
  Chan<int> ch(0);
  constexpr int kSenders = 4, kPer = 500;
  std::vector<std::atomic<int>> received(kSenders * kPer);
  std::vector<std::atomic<int>> attempts_ok(kSenders * kPer);
  Event stop;
  TaskGroup senders, receivers;
  for (int p = 0; p < kSenders; p++) {
    EXPECT_TRUE(senders.Spawn([&, p] {
      for (int i = 0; i < kPer; i++) {
        int v = p * kPer + i;
        // Each round builds a new Select with v. A result of 1 means the timer won and the value
        // must not have been delivered; leaving the loop therefore stands for one delivery,
        // counted in attempts_ok.
        while (Select().Send(ch, v).After(absl::Microseconds(200), nullptr).Wait() != 0) {
        }
        attempts_ok[v]++;
      }
    }).ok());
  }
  for (int r = 0; r < 3; r++) {
    EXPECT_TRUE(receivers.Spawn([&, r] {
      while (true) {
        if (r == 0) {  // a plain receiver among the Selects
          // The short limit lets this receiver come back to look at stop, which a Recv without it
          // would not notice.
          auto [c, cancel] = WithTimeout(Background(), absl::Milliseconds(1));
          std::optional<int> v = ch.Recv(c);
          cancel();
          // Recorded before stop is checked, or a value received in the last round would be
          // missing from the count.
          if (v) received[*v]++;
          if (stop.Fired()) return;
          continue;
        }
        bool done = false;
        Select()
            .Recv(ch, [&](std::optional<int> v) { received[*v]++; })
            .After(absl::Microseconds(300), nullptr)
            .On(stop, [&] { done = true; })
            .Wait();
        if (done) return;
      }
    }).ok());
  }
  // The senders finish first: with the receivers stopped earlier, a sender could go on retrying
  // forever.
  senders.Wait();
  stop.Fire();
  receivers.Wait();
  for (int v = 0; v < kSenders * kPer; v++) {
    ASSERT_EQ(attempts_ok[v].load(), 1);
    ASSERT_EQ(received[v].load(), 1) << v;
  }
}

}  // namespace
}  // namespace rt
