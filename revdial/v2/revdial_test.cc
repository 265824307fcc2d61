/*
 * Tests the two halves of a reverse-dialling protocol: a Dialer asks for connections with JSON
 * lines on a control connection, and a Listener at the other end answers by dialling back and
 * asking for a switch of protocols. Each half is first tested alone, with the test playing the
 * peer by hand on an in-memory pipe, and then both run together over TLS on loopback. Time limits
 * are mostly driven by a fake clock, so those tests wait until the expected timers are pending
 * before they advance it. Because a pipe holds no bytes, control lines must be read in the order
 * they are written.
 */
#include "revdial/v2/revdial.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/builderkey/builderkey.h"
#include "revdial/v2/testing_registration.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_log.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace revdial {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Reads one '\n'-terminated line from c (the newline stripped).
std::string ReadLineFrom(rt::net::Conn& c) {
  // Reads one byte at a time so that nothing after the newline is taken from the connection; the
  // next call, or a raw read of the payload, starts exactly there.
  std::string line;
  char ch;
  while (true) {
    auto n = c.Read(&ch, 1);
    // An error or the end of the stream returns what has come so far, so a closed connection shows
    // up as a short or empty line and not as a failure.
    if (!n.ok() || *n == 0) return line;
    if (ch == '\n') return line;
    line += ch;
  }
}

using rt::testutil::ReadHead;

std::string ReadAllFrom(rt::net::Conn& c) {
  // Blocks until the other side closes. A read error drops whatever was read and gives an empty
  // string, the same result as a stream that ends with no bytes.
  auto s = rt::ReadAll(c);
  return s.ok() ? *s : std::string();
}

using rt::testutil::LogCapture;

// --- the Dialer against a scripted agent on an in-memory connection ---

TEST(DialerTest, PickupPathAndControlLines) {
  auto [mine, peer] = rt::net::PipeConns();
  auto d = NewDialer(mine, "/revdial");
  EXPECT_THAT(d->pickup_path(), MatchesRegex("/revdial\\?revdial\\.dialer=[0-9a-f]{32}"));
  // 24 characters of "/revdial?revdial.dialer=" plus 32 hex digits of the id make 56.
  EXPECT_EQ(d->pickup_path().size(), 56u);
  EXPECT_EQ(ReadLineFrom(*peer), R"({"command":"keep-alive"})");

  // The path already has a query, so the id is joined with '&' and not with '?'.
  auto d2 = NewDialer(rt::net::PipeConns().first, "/x?a=1");
  EXPECT_EQ(d2->pickup_path(), "/x?a=1&revdial.dialer=" + d2->uniq_id());
  EXPECT_NE(d2->uniq_id(), d->uniq_id());
  d2->Close().IgnoreError();

  // A Dial sends "conn-ready" followed at once by a keep-alive; a
  // "pickup-failed" without "err" fails it with the bare prefix.
  absl::StatusOr<rt::net::ConnPtr> got;
  // Dial blocks until it is answered, so it runs on its own thread while the test plays the agent
  // and reads the lines from the other end of the pipe.
  std::thread t([&, d = d] { got = d->Dial(rt::Background()); });
  EXPECT_EQ(ReadLineFrom(*peer), absl::StrCat(R"({"command":"conn-ready","connPath":")", d->pickup_path(), "\"}"));
  EXPECT_EQ(ReadLineFrom(*peer), R"({"command":"keep-alive"})");
  // The connPath here is not the Dialer's own path, and the Dial still fails: the failure goes to
  // whichever Dial is waiting, without matching the path.
  ASSERT_TRUE(peer->Write("{\"command\":\"pickup-failed\",\"connPath\":\"/elsewhere\"}\n").ok());
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "revdial listener failed to pick up connection: ");

  // A Dial that gives up leaves its pick-up failure to the next Dial.
  {
    // Nobody reads the pipe during these 100 ms. The Dial must still return on time, and its
    // "conn-ready" line can be read afterwards, so the write does not depend on the Dial that
    // asked for it.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Milliseconds(100));
    auto r = d->Dial(ctx);
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(rt::IsDeadlineExceeded(r.status())) << r.status();
  }
  EXPECT_THAT(ReadLineFrom(*peer), HasSubstr("conn-ready"));
  EXPECT_THAT(ReadLineFrom(*peer), HasSubstr("keep-alive"));
  // Sent while no Dial is waiting. The Dialer has to hold on to this failure, and the Dial started
  // next receives it although it belongs to the attempt that timed out.
  ASSERT_TRUE(peer->Write("{\"command\":\"pickup-failed\",\"err\":\"dial tcp: refused\"}\n").ok());
  std::thread t2([&, d = d] { got = d->Dial(rt::Background()); });
  EXPECT_THAT(ReadLineFrom(*peer), HasSubstr("conn-ready"));
  EXPECT_THAT(ReadLineFrom(*peer), HasSubstr("keep-alive"));
  t2.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "revdial listener failed to pick up connection: dial tcp: refused");

  // Unknown commands and keys are ignored; Close ends pending and later Dials.
  ASSERT_TRUE(peer->Write("{\"command\":\"hello\",\"extra\":1}\n").ok());
  std::thread t3([&, d = d] { got = d->Dial(rt::Background()); });
  EXPECT_THAT(ReadLineFrom(*peer), HasSubstr("conn-ready"));
  // The keep-alive that follows "conn-ready" is left unread on purpose, so Close comes while a
  // Dial is pending and must still end it.
  EXPECT_TRUE(d->Close().ok());
  t3.join();
  EXPECT_EQ(got.status().message(), "revdial.Dialer closed");
  EXPECT_TRUE(d->Done().Fired());
  // Closing again is allowed and also returns OK.
  EXPECT_TRUE(d->Close().ok());
  EXPECT_EQ(d->Dial(rt::Background()).status().message(), "revdial.Dialer closed");
}

// DialThen writes "conn-ready" and returns; its function gets the pick-up
// failure, the time limit on the Dialer's clock, or the Dialer's close.
TEST(DialerTest, DialThenAnswersOnceWithoutWaiting) {
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();  // the Dialer's tasks may outlive the test
  auto [mine, peer] = rt::net::PipeConns();
  // With a keep-alive period of one hour, the periodic timer stays out of the short windows in
  // which this test looks for the DialThen limit.
  auto d = NewDialer(mine, "/revdial", {.keep_alive = absl::Hours(1), .clock = clock});
  EXPECT_EQ(ReadLineFrom(*peer), R"({"command":"keep-alive"})");
  // Shared and captured by value, so the function can still run after the test body has ended. The
  // room for 8 exceeds the four answers expected, so a surplus answer would be stored and seen by
  // the Len check at the end.
  auto results = std::make_shared<rt::Chan<absl::Status>>(8);
  auto then = [results](absl::StatusOr<rt::net::ConnPtr> c) { results->TrySend(c.status()); };
  // Waits for the "conn-ready" line that DialThen writes (a pipe holds no
  // bytes, so it writes on a task of its own here).
  auto dialThen = [&](absl::Duration limit) {
    std::thread t([&, limit] { d->DialThen(limit, then); });
    EXPECT_THAT(ReadLineFrom(*peer), HasSubstr("conn-ready"));
    EXPECT_THAT(ReadLineFrom(*peer), HasSubstr("keep-alive"));
    t.join();
  };

  dialThen(absl::Hours(1));
  ASSERT_TRUE(peer->Write("{\"command\":\"pickup-failed\",\"err\":\"refused\"}\n").ok());
  auto r = results->Recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message(), "revdial listener failed to pick up connection: refused");

  dialThen(absl::Seconds(5));
  // Advancing before the limit is registered would lose the step. A window of 5 s holds the
  // DialThen limit but neither the 10 s limit on control writes nor the hourly keep-alive.
  ASSERT_TRUE(clock->WaitForPendingWithin(1, absl::Seconds(5)));
  clock->Advance(absl::Seconds(5));
  r = results->Recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(rt::IsDeadlineExceeded(*r)) << *r;

  dialThen(absl::Hours(1));
  // Closing while an attempt with an hour left is outstanding must answer its function now and not
  // at the limit.
  EXPECT_TRUE(d->Close().ok());
  r = results->Recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message(), "revdial.Dialer closed");
  // Called directly and not through the helper, because a closed Dialer writes no "conn-ready"
  // line and the helper would wait for one.
  d->DialThen(absl::Hours(1), then);  // answered at once
  r = results->Recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message(), "revdial.Dialer closed");
  // Four calls gave four answers, all received above; anything left over would mean that a
  // function ran twice.
  EXPECT_EQ(results->Len(), 0u);
}

TEST(DialerTest, KeepAliveEveryInterval) {
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();  // the Dialer's tasks may outlive the test
  DialerOptions o;
  o.clock = clock;
  auto [mine, peer] = rt::net::PipeConns();
  auto d = NewDialer(mine, "/revdial", o);
  EXPECT_EQ(ReadLineFrom(*peer), R"({"command":"keep-alive"})") << "one at once";
  for (int i = 0; i < 2; ++i) {
    // After each write: the next keep-alive exactly one period on, and the
    // write's 10 s limit (which finds the write done when it comes).
    ASSERT_TRUE(clock->WaitForPendingWithin(2, absl::Seconds(30)));
    // Taking 1 ns off the window leaves fewer than two timers in it. The 10 s write limit is still
    // inside, so the one that dropped out is the keep-alive, due at exactly 30 s.
    EXPECT_FALSE(clock->WaitForPendingWithin(2, absl::Seconds(30) - absl::Nanoseconds(1), absl::ZeroDuration()));
    clock->Advance(absl::Seconds(30));
    EXPECT_EQ(ReadLineFrom(*peer), R"({"command":"keep-alive"})");
  }
  // Each 30 s step also ran past the 10 s limit of the write before it. The Dialer is still open,
  // so a limit that finds its write finished has no effect.
  EXPECT_FALSE(d->Done().Fired());
  d->Close().IgnoreError();
}

// A connection whose writes, after the first few, block until it is closed
// (a peer that stopped reading); reads come from inner.
class StallingConn : public rt::net::Conn {
 public:
  // The first free_writes calls to Write reach inner; the ones after that stall.
  StallingConn(rt::net::ConnPtr inner, int free_writes) : inner_(std::move(inner)), free_(free_writes) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  absl::Status Write(std::string_view data) override {
    {
      // The lock covers the count and the forwarded write, but is released before the stall below.
      // Close does not take it, so it can always get through to end a blocked write.
      std::lock_guard<std::mutex> l(mu_);
      if (free_ > 0) {
        --free_;
        return inner_->Write(data);
      }
    }
    closed_.Wait();
    return absl::FailedPreconditionError("use of closed network connection");
  }
  absl::Status Close() override {
    // Fired before inner is closed, this releases every stalled Write, which then returns an
    // error. Without it those writers would hang for good.
    closed_.Fire();
    return inner_->Close();
  }
  absl::Status SetReadDeadline(absl::Time t) override { return inner_->SetReadDeadline(t); }
  // The deadline is accepted and dropped, so a real-time limit cannot end a stalled write. Only
  // Close can, which leaves the Dialer's own clock as the thing under test.
  absl::Status SetWriteDeadline(absl::Time) override { return absl::OkStatus(); }
  std::string LocalAddr() const override { return "stall"; }
  std::string RemoteAddr() const override { return "stall"; }

 private:
  rt::net::ConnPtr inner_;
  std::mutex mu_;
  int free_;
  rt::Event closed_;
};

// A control line that cannot be written within its limit (on the Dialer's
// clock, not the connection's real-time deadline) closes the Dialer, and the
// Dial waiting on it fails.
TEST(DialerTest, StuckControlWriteClosesOnTheClock) {
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();
  DialerOptions o;
  o.clock = clock;
  auto [mine, peer] = rt::net::PipeConns();
  // One free write lets the first keep-alive through; the Dial's "conn-ready" is the second write
  // and stalls.
  auto d = NewDialer(std::make_shared<StallingConn>(mine, 1), "/revdial", o);
  EXPECT_EQ(ReadLineFrom(*peer), R"({"command":"keep-alive"})");
  ASSERT_TRUE(clock->WaitForPendingWithin(2, absl::Seconds(30)));  // the first write's limit and the next keep-alive
  clock->Advance(absl::Seconds(10));  // the first write's limit finds it done
  absl::StatusOr<rt::net::ConnPtr> got;
  std::thread dial([&, d = d] { got = d->Dial(rt::Background()); });
  // The Dial's write is stuck; its limit is 10 s after it began.
  ASSERT_TRUE(clock->WaitForPendingWithin(1, absl::Seconds(10)));
  EXPECT_FALSE(d->Done().WaitFor(absl::Milliseconds(50)));  // real time: nothing closes before the limit
  // The clock stood at 10 s when the Dial's write began, and this step takes it to 20 s, where
  // that write's limit ends. The periodic keep-alive seen earlier is due only at 30 s, so it is
  // the stuck write that closes the Dialer.
  clock->Advance(absl::Seconds(10));
  EXPECT_TRUE(d->Done().WaitFor(absl::Seconds(10)));
  dial.join();
  EXPECT_EQ(got.status().message(), "revdial.Dialer closed");
}

// What closes a Dialer from the agent's side of the control connection.
TEST(DialerTest, ReaderEndsOnBadInput) {
  // Padding this line with spaces keeps it valid JSON, so only its length can matter. It has 24
  // bytes: with 4071 spaces and the newline it makes 4096, which is accepted, and one more space
  // makes 4097, which closes. The newline therefore counts towards the limit.
  const std::string ka = R"({"command":"keep-alive"})";
  struct Case {
    std::string name, input;
    bool closes;
    // Text that must appear in the log. If it is empty, nothing at all may be logged.
    std::string log;
  };
  std::vector<Case> cases = {
      {"line of exactly 4096 bytes", ka + std::string(kMaxLineBytes - ka.size() - 1, ' ') + "\n", false, ""},
      {"line of 4097 bytes", ka + std::string(kMaxLineBytes - ka.size(), ' ') + "\n", true, ""},
      {"invalid JSON", "{nope\n", true, "revdial.Dialer read invalid JSON: \"{nope\": "},
      {"wrong type", "{\"command\":5}\n", true, "revdial.Dialer read invalid JSON: \"{\\\"command\\\":5}\": "},
      {"peer closes", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto [mine, peer] = rt::net::PipeConns();
    auto d = NewDialer(mine, "/revdial");
    // Takes the keep-alive that is sent at once, so the Dialer's first write is finished before
    // the bad input arrives.
    ReadLineFrom(*peer);
    // An empty input stands for the peer closing its end.
    if (c.input.empty()) {
      peer->Close().IgnoreError();
    } else {
      ASSERT_TRUE(peer->Write(c.input).ok());
    }
    // For a case that closes, 300 ms is the longest wait allowed; for one that must stay open, the
    // whole time is spent watching that nothing happens.
    EXPECT_EQ(d->Done().WaitFor(absl::Milliseconds(300)), c.closes);
    if (!c.log.empty()) { EXPECT_TRUE(logs.Has(c.log)) << c.log; }
    if (c.log.empty()) { EXPECT_TRUE(logs.Lines().empty()); }
    d->Close().IgnoreError();
  }
}

// --- the Listener against a scripted coordinator ---

// A pick-up dial that hangs is given up after 20 s, and the failure reported.
TEST(ListenerTest, PickupDialTimeLimit) {
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();  // the Listener's tasks may outlive the test
  ListenerOptions o;
  o.clock = clock;
  auto [agent_end, control] = rt::net::PipeConns();
  auto ln = NewListener(
      agent_end,
      [](const rt::Context& ctx) -> absl::StatusOr<rt::net::ConnPtr> {
        // Never connects: it blocks until the Listener's own limit ends the context, and the text
        // of that context's error becomes the "err" of the report below.
        ctx.Wait();
        return ctx.Err();
      },
      o);
  ASSERT_TRUE(control->Write("{\"command\":\"conn-ready\",\"connPath\":\"/p\"}\n").ok());
  ASSERT_TRUE(clock->WaitForPendingWithin(1, absl::Seconds(20)));
  // Pending within 20 s but not within 1 ns less, so the limit is exactly 20 s.
  EXPECT_FALSE(clock->WaitForPendingWithin(1, absl::Seconds(20) - absl::Nanoseconds(1), absl::ZeroDuration()));
  clock->Advance(absl::Seconds(20));
  EXPECT_EQ(ReadLineFrom(*control), R"({"command":"pickup-failed","connPath":"/p","err":"context deadline exceeded"})");
  ln->Close().IgnoreError();
}

// Plays the coordinator for a real Listener. Each "conn-ready" makes the Listener call the dial
// function, which creates a pipe, returns one end as the dialled connection and queues the other
// in pickups, where the test collects it and answers the pick-up request by hand.
struct ScriptedCoordinator {
  rt::net::ConnPtr control;  // the coordinator's end of the control connection
  rt::Chan<rt::net::ConnPtr> pickups{16};  // coordinator ends of dialled conns
  std::shared_ptr<Listener> ln;
  std::mutex mu;
  // While this is not OK, each dial fails with it and no pipe is made. Hold mu to touch it,
  // because the Listener dials on another thread than the test's.
  absl::Status dial_err;

  explicit ScriptedCoordinator(ListenerOptions opts = {}) {
    auto [agent_end, coord_end] = rt::net::PipeConns();
    control = coord_end;
    ln = NewListener(agent_end, [this](const rt::Context& ctx) -> absl::StatusOr<rt::net::ConnPtr> {
      // Every pick-up dial has to come with a deadline, whichever test is running.
      EXPECT_TRUE(ctx.Deadline().has_value());
      {
        std::lock_guard<std::mutex> l(mu);
        if (!dial_err.ok()) return dial_err;
      }
      auto [a, b] = rt::net::PipeConns();
      pickups.Send(b).IgnoreError();
      return a;
    }, std::move(opts));
  }
  // The dial function holds a bare pointer to this object, so the Listener is closed before the
  // members go away.
  ~ScriptedCoordinator() { ln->Close().IgnoreError(); }
  void ConnReady(const std::string& path) {
    // The path is pasted into the JSON without escaping, so it must not contain quotes or
    // backslashes. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(control->Write(absl::StrCat("{\"command\":\"conn-ready\",\"connPath\":\"", path, "\"}\n")).ok());
  }
  // Waits up to 5 s of real time and returns null if no dial came, so callers check the result
  // before using it.
  rt::net::ConnPtr NextPickup() {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(5));
    auto c = pickups.Recv(ctx);
    cancel();
    return c ? *c : nullptr;
  }
};

TEST(ListenerTest, PickupsAndFailures) {
  LogCapture logs;
  ScriptedCoordinator co;
  EXPECT_EQ(co.ln->Addr(), "revdialconn");
  EXPECT_EQ(co.ln->Network(), "revdial");

  // A 101 answer: the bytes after its header are the first request.
  co.ConnReady("/revdial?revdial.dialer=abc");
  auto pc = co.NextPickup();
  ASSERT_NE(pc, nullptr);
  // The pick-up request carries the connPath as its target, with the query intact, and an empty
  // Host header.
  EXPECT_EQ(ReadHead(*pc), "GET /revdial?revdial.dialer=abc HTTP/1.1\r\nHost: \r\n\r\n");
  // The header and the start of the payload go out in one write, so a Listener that reads past the
  // blank line has to hand the surplus on to whoever accepts the connection.
  ASSERT_TRUE(pc->Write("HTTP/1.1 101 Switching Protocols\r\n\r\nGET /status HTTP/1.1\r\n").ok());
  auto accepted = co.ln->Accept();
  ASSERT_TRUE(accepted.ok());
  // Only the newline is stripped by the helper, so the carriage return stays.
  EXPECT_EQ(ReadLineFrom(**accepted), "GET /status HTTP/1.1\r");

  // Any other answer fails the pick-up and is reported on the control line.
  co.ConnReady("/p1");
  pc = co.NextPickup();
  ASSERT_NE(pc, nullptr);
  ReadHead(*pc);
  ASSERT_TRUE(pc->Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n").ok());
  EXPECT_EQ(ReadLineFrom(*co.control),
            R"({"command":"pickup-failed","connPath":"/p1","err":"non-101 response 404 Not Found"})");
  EXPECT_TRUE(logs.Has("revdial.Listener: failed to pick up connection to /p1: non-101 response 404 Not Found"));
  char ch;
  auto eof = pc->Read(&ch, 1);  // the agent closed its end
  EXPECT_TRUE(!eof.ok() || *eof == 0);

  // A failed dial is reported with its text and not logged.
  {
    std::lock_guard<std::mutex> l(co.mu);
    co.dial_err = absl::UnavailableError("dial tcp 127.0.0.1:1: connection refused");
  }
  // The failure of /p1 has already left a line in the log, so the check compares with this
  // snapshot and does not expect an empty log.
  std::vector<std::string> before = logs.Lines();
  co.ConnReady("/p2");
  EXPECT_EQ(ReadLineFrom(*co.control),
            R"({"command":"pickup-failed","connPath":"/p2","err":"dial tcp 127.0.0.1:1: connection refused"})");
  EXPECT_EQ(logs.Lines(), before);
  // A failed pick-up costs only that one connection; the Listener stays open.
  EXPECT_FALSE(co.ln->Closed());
}

TEST(ListenerTest, CloseDrainsQueuedConnections) {
  // Declared before co, so it is destroyed after it and the hook's reference stays valid while co
  // closes its Listener.
  rt::Chan<int> queued(2);
  ListenerOptions o;
  o.on_queued = [&queued] { queued.TrySend(1); };
  ScriptedCoordinator co(o);
  for (const char* p : {"/a", "/b"}) {
    co.ConnReady(p);
    auto pc = co.NextPickup();
    ASSERT_NE(pc, nullptr);
    ReadHead(*pc);
    // The path itself is the payload after the header, so each accepted connection can be told
    // from the other by its first two bytes.
    ASSERT_TRUE(pc->Write(absl::StrCat("HTTP/1.1 101 Switching Protocols\r\n\r\n", p)).ok());
  }
  // Both wait in the queue (nobody Accepts yet) when the Listener closes.
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(20));
    // Answering with 101 does not mean that the Listener has queued the connection yet. Without
    // waiting for both signals, Close could overtake a pick-up still in progress and the drain
    // below would find fewer than two.
    bool got = queued.Recv(ctx).has_value();
    cancel();
    ASSERT_TRUE(got) << "only " << i << " queued";
  }
  EXPECT_TRUE(co.ln->Close().ok());
  EXPECT_TRUE(co.ln->Close().ok());
  EXPECT_TRUE(co.ln->Closed());
  std::vector<std::string> firsts;
  for (int i = 0; i < 2; ++i) {
    auto c = co.ln->Accept();
    ASSERT_TRUE(c.ok()) << c.status();
    char buf[2];
    ASSERT_TRUE(rt::ReadFull(**c, buf, 2).ok());
    firsts.emplace_back(buf, 2);
  }
  // The two pick-ups are independent of each other, so their order in the queue is not fixed.
  EXPECT_THAT(firsts, ::testing::UnorderedElementsAre("/a", "/b"));
  auto end = co.ln->Accept();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(IsListenerClosed(end.status()));
  EXPECT_EQ(end.status().message(), "revdial: Listener closed");
  // The control connection is closed too.
  EXPECT_EQ(ReadAllFrom(*co.control), "");
}

TEST(ListenerTest, ClosesOnBadControlInput) {
  struct Case {
    std::string name, input;
    bool closes;
    std::string log;
  };
  const std::string ka = R"({"command":"keep-alive"})";
  std::vector<Case> cases = {
      {"line of exactly 4096 bytes", ka + std::string(kMaxLineBytes - ka.size() - 1, ' ') + "\n", false, ""},
      {"line of 4097 bytes", ka + std::string(kMaxLineBytes - ka.size(), ' ') + "\n", true, ""},
      {"invalid JSON", "not json\n", true, "revdial.Listener read invalid JSON: \"not json\": "},
      {"coordinator closes", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ScriptedCoordinator co;
    if (c.input.empty()) {
      co.control->Close().IgnoreError();
    } else {
      ASSERT_TRUE(co.control->Write(c.input).ok());
    }
    if (c.closes) {
      // The input is handled on another thread, so the test waits for Done before it looks at
      // Closed.
      EXPECT_TRUE(co.ln->Done().WaitFor(absl::Seconds(10)));
    } else {
      // The line after it is still read and obeyed.
      co.ConnReady("/after");
      auto pc = co.NextPickup();
      EXPECT_NE(pc, nullptr);
    }
    EXPECT_EQ(co.ln->Closed(), c.closes);
    if (!c.log.empty()) { EXPECT_TRUE(logs.Has(c.log)) << c.log; }
    if (c.closes) { EXPECT_TRUE(IsListenerClosed(co.ln->Accept().status())); }
  }
}

// --- both halves over TLS on loopback ---

class EndToEndTest : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite. If Init fails, cert_ stays null and the
  // tests are skipped in SetUp.
  static void SetUpTestSuite() {
    pki_ = new rt::tls::testing::TestPKI;
    if (!pki_->Init()) return;
    cert_ = new rt::tls::Certificate(pki_->Issue("srv", {"DNS:localhost", "IP:127.0.0.1"}));
  }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override {
    // Has to come before *cert_ is read below, since there is no certificate when the tool is
    // missing.
    if (!pki_->ok) GTEST_SKIP() << "openssl tool missing";
    revdialtest::Server::Options o;
    o.cert = *cert_;
    // Opens a second address without TLS, used to show that the handlers refuse plain HTTP.
    o.plain_listener = true;
    auto s = revdialtest::Server::Start(o);
    ASSERT_TRUE(s.ok()) << s.status();
    srv_ = *std::move(s);
  }

  absl::StatusOr<rt::net::ConnPtr> DialTLS(const rt::Context& ctx) {
    return revdialtest::DialTLS(ctx, srv_->Addr(), pki_->ca_pem);
  }

  // Registers like an agent and serves handler over a Listener.
  std::shared_ptr<Listener> StartAgent(rt::http::Handler handler, const std::string& host = "agent1") {
    auto reg = revdialtest::RegisterAgent(rt::Background(), srv_->Addr(), pki_->ca_pem,
                                          {.hostname = host, .master_key = srv_->options().master_key});
    EXPECT_TRUE(reg.ok()) << reg.status();
    if (!reg.ok()) return nullptr;
    std::shared_ptr<Listener> ln = *reg;
    auto srv = std::make_shared<rt::http::Server>(std::move(handler));
    agent_servers_.push_back(srv);
    // The task holds its own references to the server and the Listener, so both live until Serve
    // returns, even if the test drops its pointer. A test that closes ln ends the task as well.
    EXPECT_TRUE(serving_.Spawn([srv, ln] { srv->Serve(ln->NetListener()).IgnoreError(); }).ok());
    return ln;
  }

  // A raw request on a new connection; the whole answer (the server closes).
  std::string Raw(bool tls, const std::string& request) {
    absl::StatusOr<rt::net::ConnPtr> c =
        tls ? DialTLS(rt::Background()) : rt::net::Dial(rt::Background(), "tcp", srv_->PlainAddr());
    // A failed dial gives its error text as the answer, which then shows up in the caller's failed
    // comparison.
    if (!c.ok()) return std::string(c.status().message());
    (*c)->Write(request).IgnoreError();
    // Ends only when the server closes the connection, which is why the requests passed in carry
    // "Connection: close".
    return ReadAllFrom(**c);
  }

  void TearDown() override {
    // Null when SetUp skipped or failed, because TearDown still runs then. The servers are closed
    // before the wait, as Serve would otherwise not return and Wait would hang.
    if (srv_) srv_->Close();
    for (auto& s : agent_servers_) s->Close();
    serving_.Wait();
  }

  static rt::tls::testing::TestPKI* pki_;
  static rt::tls::Certificate* cert_;
  std::unique_ptr<revdialtest::Server> srv_;
  std::vector<std::shared_ptr<rt::http::Server>> agent_servers_;
  rt::TaskGroup serving_;
};

rt::tls::testing::TestPKI* EndToEndTest::pki_;
rt::tls::Certificate* EndToEndTest::cert_;

rt::http::Handler EchoHandler() {
  return [](rt::http::ResponseWriter& w, rt::http::Request& r) {
    // A request without a body counts as an empty one, so GET /status is echoed as "GET /status "
    // with a trailing space, and the tests compare that space too.
    auto body = r.body ? rt::ReadAll(*r.body) : absl::StatusOr<std::string>("");
    w.header().Set("Content-Type", "text/plain");
    w.Write(absl::StrCat(r.method, " ", r.url.path, " ", body.ok() ? *body : "?")).IgnoreError();
  };
}

TEST_F(EndToEndTest, ConcurrentDialsReachTheAgent) {
  auto ln = StartAgent(EchoHandler());
  ASSERT_NE(ln, nullptr);
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(20));
  auto m = srv_->NextMachine(ctx);
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ((*m)->hostname, "agent1");
  EXPECT_EQ((*m)->host_type, "host-test");
  EXPECT_EQ((*m)->version, "25");
  ASSERT_TRUE((*m)->first_status.ok()) << (*m)->first_status.status();
  // The server had already fetched /status through the new Dialer when it handed out the machine;
  // the text is the status, a newline and the echoed body.
  EXPECT_EQ(*(*m)->first_status, "200 OK\nGET /status ");

  // Many Dials at once, each its own connection, each matched to one Dial.
  constexpr int kN = 16;
  // Sized in advance so that each task writes only its own element and no lock is needed.
  std::vector<std::string> got(kN);
  rt::TaskGroup g;
  auto d = (*m)->dialer;
  for (int i = 0; i < kN; ++i) {
    EXPECT_TRUE(g.Spawn([&, i] {
      auto c = d->Dial(ctx);
      if (!c.ok()) {
        got[i] = std::string(c.status().message());
        return;
      }
      std::string body = absl::StrCat("n", i);
      (*c)->Write(absl::StrCat("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ",
                               body.size(), "\r\n\r\n", body))
          .IgnoreError();
      // "Connection: close" makes the agent end the connection after its answer, which is what
      // lets this read finish.
      std::string all = ReadAllFrom(**c);
      got[i] = all.substr(all.find("\r\n\r\n") + 4);
    }).ok());
  }
  g.Wait();
  // The number in the body ties an answer to its Dial: task 3 must see "POST /echo n3". Bytes
  // crossing between connections would give another number.
  for (int i = 0; i < kN; ++i) EXPECT_EQ(got[i], absl::StrCat("POST /echo n", i));

  // DialThen hands a picked-up connection to its function.
  auto conns = std::make_shared<rt::Chan<rt::net::ConnPtr>>(1);
  d->DialThen(absl::Seconds(20), [conns](absl::StatusOr<rt::net::ConnPtr> c) {
    EXPECT_TRUE(c.ok()) << c.status();
    // A failure is sent as null, so the receiver wakes at once and does not sit out the context's
    // 20 s.
    conns->TrySend(c.ok() ? *c : nullptr);
  });
  auto picked = conns->Recv(ctx);
  ASSERT_TRUE(picked.has_value() && *picked);
  (*picked)->Write("GET /then HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").IgnoreError();
  std::string all = ReadAllFrom(**picked);
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "GET /then ");

  // The coordinator's HTTP client runs over the Dialer unchanged.
  auto resp = (*m)->client->Post(ctx, (*m)->URL("/x"), "text/plain", "body");
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ((*resp)->ReadBody().value_or("?"), "POST /x body");
  cancel();
}

TEST_F(EndToEndTest, EitherSideClosing) {
  // The coordinator drops the machine: the agent's Listener closes.
  {
    auto ln = StartAgent(EchoHandler(), "a");
    auto m = srv_->NextMachine(rt::Background());
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE((*m)->dialer->Close().ok());
    // The agent's side learns of the close through the control connection, so it is waited for and
    // not checked at once.
    EXPECT_TRUE(ln->Done().WaitFor(absl::Seconds(10)));
    EXPECT_TRUE(ln->Closed());
    // Its pick-up path is no longer known.
    std::string ans = Raw(true, absl::StrCat("GET ", (*m)->dialer->pickup_path(),
                                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(ans, HasSubstr("400 Bad Request"));
    EXPECT_THAT(ans, HasSubstr("\r\n\r\nunknown dialer\n"));
  }
  // The agent goes away: the Dialer notices and Dial fails.
  {
    auto ln = StartAgent(EchoHandler(), "b");
    auto m = srv_->NextMachine(rt::Background());
    ASSERT_TRUE(m.ok());
    ln->Close().IgnoreError();
    EXPECT_TRUE((*m)->dialer->Done().WaitFor(absl::Seconds(5)));
    EXPECT_EQ((*m)->dialer->Dial(rt::Background()).status().message(), "revdial.Dialer closed");
  }
}

TEST_F(EndToEndTest, PickupHandlerRefusals) {
  auto ln = StartAgent(EchoHandler());
  auto m = srv_->NextMachine(rt::Background());
  ASSERT_TRUE(m.ok());
  // A live Dialer's path, so the plain HTTP and POST cases are refused for their transport and
  // method and not for an unknown id.
  const std::string path = (*m)->dialer->pickup_path();
  struct Case {
    std::string name;
    bool tls;
    std::string request;
    // Each string must occur somewhere in the answer; pieces that start with a blank line pin the
    // beginning of the body.
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"plain HTTP", false, absl::StrCat("GET ", path, " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
       {"HTTP/1.1 500 Internal Server Error\r\n", "\r\n\r\nhandler requires TLS\n"}},
      {"POST", true,
       absl::StrCat("POST ", path, " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
       {"HTTP/1.1 405 Method Not Allowed\r\n", "Allow: GET\r\n",
        "\r\n\r\nexpected GET request to revdial conn handler\n"}},
      {"unknown dialer", true,
       "GET /revdial?revdial.dialer=00000000000000000000000000000000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\n", "\r\n\r\nunknown dialer\n"}},
      {"no dialer", true, "GET /revdial HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\n", "\r\n\r\nunknown dialer\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ans = Raw(c.tls, c.request);
    for (const auto& w : c.want) EXPECT_THAT(ans, HasSubstr(w));
  }
  // None of them reached the Dialer: a Dial still gets a real connection.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(10));
  auto resp = (*m)->client->Get(ctx, (*m)->URL("/after"));
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ((*resp)->ReadBody().value_or("?"), "GET /after ");
  cancel();
}

// The stand-in registration endpoint checks what the coordinator's does, in order.
TEST_F(EndToEndTest, RegistrationRefusals) {
  // The key depends on the host type as well as on the master key, so a key made for another type
  // is refused further down.
  const std::string key = platform::builderkey::Key(srv_->options().master_key, "host-test");
  // The headers are inserted as they are, so each one must bring its own line ending; the last
  // "\r\n" here closes the head.
  auto req = [&](const std::string& headers) {
    return absl::StrCat("GET /reverse HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", headers, "\r\n");
  };
  const std::string good_rest = "X-Zu-Builder-Hostname: h\r\nX-Zu-Host-Type: host-test\r\n";
  struct Case {
    std::string name;
    bool tls;
    std::string headers, status, body;
  };
  // Several rows lack more than one thing, and the message shows which check came first. The rows
  // for version 1, the host name and the host type carry no key, yet none is answered with the key
  // error, so the key is checked after them.
  std::vector<Case> cases = {
      {"plain HTTP", false, "X-Revdial-Version: 2\r\n" + good_rest + "X-Zu-Builder-Key: " + key + "\r\n",
       "500 Internal Server Error", "taskling registration requires SSL\n"},
      {"no revdial version", true, good_rest + "X-Zu-Builder-Key: " + key + "\r\n", "400 Bad Request",
       "taskling binary is too old\n"},
      {"revdial version 1", true, "X-Revdial-Version: 1\r\n" + good_rest, "400 Bad Request",
       "unknown revdial version\n"},
      {"no host name", true, "X-Revdial-Version: 2\r\nX-Zu-Host-Type: host-test\r\n", "400 Bad Request",
       "missing X-Zu-Builder-Hostname header\n"},
      {"no host type", true, "X-Revdial-Version: 2\r\nX-Zu-Builder-Hostname: h\r\n", "400 Bad Request",
       "missing X-Zu-Host-Type; old taskling binary?\n"},
      {"wrong key", true, "X-Revdial-Version: 2\r\n" + good_rest + "X-Zu-Builder-Key: " + std::string(32, '0') + "\r\n",
       "412 Precondition Failed", "invalid build key\n"},
      {"key of another host type", true,
       "X-Revdial-Version: 2\r\n" + good_rest + "X-Zu-Builder-Key: " +
           platform::builderkey::Key(srv_->options().master_key, "host-other") + "\r\n",
       "412 Precondition Failed", "invalid build key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ans = Raw(c.tls, req(c.headers));
    // The status must open the answer and the body must end it, so extra text after the message
    // fails the case.
    EXPECT_TRUE(absl::StartsWith(ans, "HTTP/1.1 " + c.status + "\r\n")) << ans;
    EXPECT_TRUE(absl::EndsWith(ans, "\r\n\r\n" + c.body)) << ans;
  }
}

TEST_F(EndToEndTest, PickupWaitingWhenDialerClosesIsClosed) {
  auto ln = StartAgent(EchoHandler());
  auto m = srv_->NextMachine(rt::Background());
  ASSERT_TRUE(m.ok());
  // A pick-up that no Dial is waiting for parks in the handler.
  auto c = DialTLS(rt::Background());
  ASSERT_TRUE(c.ok());
  // The test acts as a second agent here and sends a pick-up by hand, with no "conn-ready" having
  // asked for it.
  ASSERT_TRUE((*c)->Write(absl::StrCat("GET ", (*m)->dialer->pickup_path(), " HTTP/1.1\r\nHost: \r\n\r\n")).ok());
  EXPECT_EQ(ReadHead(**c), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  (*m)->dialer->Close().IgnoreError();
  // Returns only once the parked connection is closed, so a Dialer that forgot it on Close would
  // leave this read hanging. The empty result also shows that nothing was sent after the 101
  // header.
  EXPECT_EQ(ReadAllFrom(**c), "");
}

}  // namespace
}  // namespace revdial
