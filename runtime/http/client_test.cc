/*
 * Exercises the HTTP client end to end, mostly against real servers on loopback ports or in-memory
 * connection pairs, and checks request parsing, proxy rules and raw exchanges beside it. Helper
 * servers run on their own threads and count connections or answers, so a test can tell a reused
 * connection from a new dial by a number. Where time matters, a fake clock is advanced by hand
 * once a timer is pending, or a probe reports that a read has blocked. Handlers parked on an event
 * must be released before their server is torn down, since the teardown joins its thread.
 */
#include "runtime/http/client.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/http/server.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/testing_blocked.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_env.h"

namespace rt::http {
namespace {

// Counts the connections a listener hands out.
class CountingListener : public net::Listener {
 public:
  // The counter is shared, not owned, because the listener is moved into the server while the test
  // goes on reading the number.
  CountingListener(std::unique_ptr<net::Listener> inner, std::shared_ptr<std::atomic<int>> n)
      : inner_(std::move(inner)), n_(std::move(n)) {}
  absl::StatusOr<net::ConnPtr> Accept() override {
    auto c = inner_->Accept();
    // Only successful accepts count, so the failing Accept that follows a Close does not disturb
    // the total.
    if (c.ok()) ++*n_;
    return c;
  }
  absl::Status Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<net::Listener> inner_;
  std::shared_ptr<std::atomic<int>> n_;
};

// A server on a loopback port.
struct TestServer {
  std::unique_ptr<Server> srv;
  std::string addr;
  std::string url;
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  std::thread th;

  // Port 0 lets the kernel pick a free port, and Addr reads it back. The socket is already
  // listening when the thread starts, so a test may connect as soon as the constructor returns,
  // even if Serve has not run yet.
  explicit TestServer(Handler h, std::shared_ptr<const tls::Config> tls_cfg = nullptr) {
    ServerOptions o;
    o.tls = tls_cfg;
    srv = std::make_unique<Server>(std::move(h), o);
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.status();
    addr = (*l)->Addr();
    url = absl::StrCat(tls_cfg ? "https://" : "http://", addr);
    auto counted = std::make_unique<CountingListener>(std::move(*l), accepted);
    th = std::thread([this, counted = std::move(counted)]() mutable { (void)srv->Serve(std::move(counted)); });
  }
  // Serve occupies th until the server is closed, so joining first would wait for ever.
  ~TestServer() {
    srv->Close();
    th.join();
  }
};

// Takes the result by reference, so the caller can still look at the status, header or trailer
// afterwards. A failure is recorded and gives "", which lets the test run on to its next check.
std::string Body(absl::StatusOr<std::unique_ptr<Response>>& r) {
  EXPECT_TRUE(r.ok()) << r.status();
  if (!r.ok()) return "";
  auto b = (*r)->ReadBody();
  EXPECT_TRUE(b.ok()) << b.status();
  return b.ok() ? *b : "";
}

TEST(Request, FormValuesBodyFirstThenQuery) {
  // The body yields a=b1, c="x y" and a=b2, and the query adds a=q1, b=q and c=qc behind them.
  // FormValue returns the first value of a name, so the body wins for a and c, while b comes from
  // the query.
  Request r = NewRequest(Context(), "POST", "http://h.zu/p?a=q1&b=q&c=qc", "a=b1&c=x+y&bad=%zz&a=b2");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(r.FormValue("a"), "b1");
  EXPECT_EQ(*r.Form().All("a"), (std::vector<std::string>{"b1", "b2", "q1"}));
  EXPECT_EQ(r.FormValue("c"), "x y");
  EXPECT_EQ(r.FormValue("b"), "q");
  // %zz is no valid escape, so that pair is dropped and its neighbours stay.
  EXPECT_FALSE(r.Form().Has("bad"));
  // The body's values alone.
  EXPECT_EQ(*r.PostForm().All("a"), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_FALSE(r.PostForm().Has("b"));

  // A GET has no body values; a bad escape is reported, the rest kept.
  Request get = NewRequest(Context(), "GET", "http://h.zu/p?a=1&b=%zz");
  EXPECT_FALSE(get.ParseForm().ok());
  EXPECT_EQ(get.FormValue("a"), "1");
  EXPECT_TRUE(get.PostForm().empty());

  // Other content types leave the body alone.
  Request plain = NewRequest(Context(), "POST", "http://h.zu/", "a=1");
  plain.header.Set("Content-Type", "text/plain");
  EXPECT_EQ(plain.FormValue("a"), "");
  // The body must still be readable in full: looking for form values consumed nothing of it.
  EXPECT_EQ(*ReadAll(*plain.body), "a=1");

  // A body over 10 MB is refused.
  Request big = NewRequest(Context(), "POST", "http://h.zu/", std::string((10 << 20) + 1, 'a'));
  big.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(std::string(big.ParseForm().message()), "http: POST too large");
}

TEST(Request, BasicAuthAndCookies) {
  Request r;
  EXPECT_FALSE(r.BasicAuth().has_value());
  // The password holds a colon itself, so reading it back must split at the first colon only.
  r.SetBasicAuth("user", "pa:ss");
  EXPECT_EQ(r.header.Get("Authorization"), "Basic dXNlcjpwYTpzcw==");
  auto got = r.BasicAuth();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "user");
  EXPECT_EQ(got->second, "pa:ss");
  // The first header names another scheme and the second holds characters outside the base64
  // alphabet.
  for (const char* bad : {"Bearer x", "Basic !!!", "Basic dXNlcg=="}) {
    r.header.Set("Authorization", bad);
    EXPECT_FALSE(r.BasicAuth().has_value()) << bad;
  }
  // The scheme's name is matched without regard to case.
  r.header.Set("Authorization", "basic dTpw");
  EXPECT_EQ(r.BasicAuth()->first, "u");

  r.AddCookie("a", "1");
  r.AddCookie("b", "has space");
  r.AddCookie("c", "x;\"y\\");
  EXPECT_EQ(r.header.Get("Cookie"), "a=1; b=\"has space\"; c=xy");
  EXPECT_EQ(r.Cookie("b"), "has space");
  EXPECT_EQ(r.Cookie("c"), "xy");
  EXPECT_FALSE(r.Cookie("missing").has_value());
}

TEST(Client, ReusesOneConnectionForSequentialRequests) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    // 200000 bytes are far more than the ten the test reads, so most of the answer is unread when
    // the body is closed.
    if (r.url.path == "/big") {
      w.Write(std::string(200000, 'b')).IgnoreError();
      return;
    }
    w.Write("hi " + r.url.path).IgnoreError();
  });
  Client c;
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get(Context(), ts.url + "/n" + std::to_string(i));
    EXPECT_EQ(Body(r), "hi /n" + std::to_string(i));
    EXPECT_EQ((*r)->status, "200 OK");
    EXPECT_EQ((*r)->status_code, 200);
  }
  // Each body was read to its end, which returned the connection to the pool in time for the next
  // request.
  EXPECT_EQ(ts.accepted->load(), 1);
  // A body closed before its end costs the connection.
  auto r = c.Get(Context(), ts.url + "/big");
  ASSERT_TRUE(r.ok());
  char buf[10];
  ASSERT_TRUE((*r)->body->Read(buf, sizeof buf).ok());
  // The rest of the answer is still due on this connection, where it would be taken for the next
  // answer, so the client gives it up and the following request dials the second one.
  ASSERT_TRUE((*r)->body->Close().ok());
  auto again = c.Get(Context(), ts.url + "/x");
  EXPECT_EQ(Body(again), "hi /x");
  EXPECT_EQ(ts.accepted->load(), 2);

  // An answer without a body frees the connection even if never read.
  auto head = c.Do(NewRequest(Context(), "HEAD", ts.url + "/x"));
  ASSERT_TRUE(head.ok()) << head.status();
  // Dropping the response without touching its body is enough here, since a HEAD answer has none.
  head->reset();
  auto after_head = c.Get(Context(), ts.url + "/y");
  EXPECT_EQ(Body(after_head), "hi /y");
  EXPECT_EQ(ts.accepted->load(), 2);

  // Connections idle for longer than the idle time-out are not used again.
  ClientOptions o;
  o.idle_conn_timeout = absl::Milliseconds(50);
  FakeClock* clock = rt::testutil::NewLastingFakeClock();  // the reaper task may outlive the test
  o.clock = clock;
  Client brief(o);
  auto r1 = brief.Get(Context(), ts.url + "/1");
  EXPECT_EQ(Body(r1), "hi /1");
  // 150 ms is past the 50 ms limit, so the first connection cannot be used again, whether the
  // reaper or GetIdle gets to it first.
  clock->Advance(absl::Milliseconds(150));
  auto r2 = brief.Get(Context(), ts.url + "/2");
  EXPECT_EQ(Body(r2), "hi /2");
  // Two connections from the first client, and one for each of the two requests of this one.
  EXPECT_EQ(ts.accepted->load(), 4);
}

TEST(Client, ClosesIdleConnectionsInTime) {
  // The server sees the idle connection close without any further request.
  Event closed;
  auto [a, b] = net::PipeConns();
  auto srv = std::make_shared<Server>([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); });
  // ServeConn returns when the client's end closes, and that return is what fires the event. The
  // capture b = b copies the binding, since structured bindings cannot be captured by plain name
  // before C++20.
  std::thread serve([srv, b = b, &closed] {
    srv->ServeConn(b);
    closed.Fire();
  });
  FakeClock& clock = *testutil::NewLastingFakeClock();  // the reaper task may outlive the client
  ClientOptions o;
  o.idle_conn_timeout = absl::Milliseconds(100);
  o.clock = &clock;
  // Hands out the same end on every call, which is enough because the test sends a single request.
  o.dial = [a = a](const Context&, const std::string&, const std::string&) -> absl::StatusOr<net::ConnPtr> {
    return a;
  };
  Client c(o);
  auto r = c.Get(Context(), "http://pipe.zu.example/");
  EXPECT_EQ(Body(r), "ok");
  // The reaper checks every half time-out: it keeps the connection at 50 and
  // 100 ms of idling and closes it at 150 ms.
  for (int tick = 1; tick <= 2; ++tick) {
    // The round's timer must be pending before the clock moves; otherwise the step could pass
    // before the reaper has armed itself again and the ticks would no longer line up with the
    // rounds.
    ASSERT_TRUE(clock.WaitForPending(1)) << "tick " << tick;
    clock.Advance(absl::Milliseconds(50));
  }
  // The second tick left exactly 100 ms of idling, and Prune asks for more than the time-out, so
  // the connection is still open here.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(closed.Fired());
  clock.Advance(absl::Milliseconds(50));
  EXPECT_TRUE(closed.WaitFor(absl::Seconds(5)));
  serve.join();
}

// Clients sharing an idle budget keep no more connections between them
// than it allows; a place comes free when its connection leaves the pool.
TEST(Client, SharedIdleBudgetBoundsPooledConnections) {
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); });
  auto budget = std::make_shared<IdleBudget>(1);
  ClientOptions o;
  o.idle_budget = budget;
  // Both clients copy the options and with them the pointer to one budget, though each has a pool
  // of its own.
  Client a(o), b(o);
  auto get = [&](Client& c) {
    auto r = c.Get(Context(), ts.url + "/");
    EXPECT_EQ(Body(r), "ok");
  };
  get(a);  // kept: the one place
  EXPECT_EQ(budget->held(), 1);
  get(b);  // closed after its answer
  get(b);
  // One connection from a and two from b, whose first was closed for want of a place.
  EXPECT_EQ(ts.accepted->load(), 3);
  get(a);  // reuses its own
  EXPECT_EQ(ts.accepted->load(), 3);
  EXPECT_EQ(budget->held(), 1);
  a.CloseIdleConnections();
  // Closing the idle connections gives the place back, which lets b keep its next one.
  EXPECT_EQ(budget->held(), 0);
  get(b);
  get(b);  // now b's is kept and used again
  // Only the first of these two requests dialled: three connections before, four now.
  EXPECT_EQ(ts.accepted->load(), 4);
  EXPECT_EQ(budget->held(), 1);
  // Lowering the cap evicts nothing, so b's connection stays until the next request. GetIdle then
  // gives its place back, and TryTake refuses a new one because 0 held is not below a cap of 0.
  budget->SetMax(0);
  get(b);  // taken from the pool, and not kept again
  EXPECT_EQ(budget->held(), 0);
}

TEST(Client, RetriesWhenThePooledConnectionWasClosed) {
  FakeClock& clock = *testutil::NewLastingFakeClock();  // the server's connection task may outlive the test
  ServerOptions o;
  // Only the server has a short idle time-out; the client keeps the default, so it still holds the
  // connection as usable when the server closes it.
  o.idle_timeout = absl::Milliseconds(50);
  o.clock = &clock;
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  Server srv([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, o);
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string url = "http://" + (*l)->Addr() + "/";
  // accepted is copied into the listener, so the count below and the one made on the server's
  // thread are the same object.
  std::thread th([&, l = std::make_unique<CountingListener>(std::move(*l), accepted)]() mutable {
    (void)srv.Serve(std::move(l));
  });
  // The test keeps the connections the client dials, to see the server close one.
  absl::Mutex mu;
  std::vector<net::ConnPtr> dialled;
  ClientOptions co;
  // The function captures mu and dialled by reference, so both are declared before the client and
  // outlive it. net::ConnPtr is shared, which lets the test hold a connection the pool also holds.
  co.dial = [&](const Context& ctx, const std::string& network,
                const std::string& addr) -> absl::StatusOr<net::ConnPtr> {
    auto conn = net::Dial(ctx, network, addr);
    absl::MutexLock lock(&mu);
    if (conn.ok()) dialled.push_back(*conn);
    return conn;
  };
  Client c(co);
  auto r1 = c.Get(Context(), url);
  EXPECT_EQ(Body(r1), "ok");
  net::ConnPtr first;
  {
    absl::MutexLock lock(&mu);
    ASSERT_EQ(dialled.size(), 1u);
    first = dialled[0];
  }
  // The server closes the idle connection; the client has not noticed yet.
  Event gone;
  // The watch reports when the close has reached this end, without reading from the connection and
  // without the client learning of it.
  ASSERT_TRUE(first->WatchPeerClose([gone] { gone.Fire(); }));
  // The server arms its idle timer some time after its answer is out. Advancing before that would
  // leave the time-out counting from the later time, and the close would not come.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(absl::Milliseconds(50));
  ASSERT_TRUE(gone.WaitFor(absl::Seconds(20)));
  // The watch ends before the client takes the connection up again.
  first->StopWatchPeerClose();
  // A POST with a body is the harder case: the retry has to send the payload again from its start
  // on a new connection.
  auto r2 = c.Post(Context(), url, "text/plain", "payload");
  EXPECT_EQ(Body(r2), "ok");
  EXPECT_EQ(accepted->load(), 2);
  srv.Close();
  th.join();
}

// A server that answers one request a connection and then closes it, at
// once or a moment later, sometimes after the next request has begun to
// arrive (the kernel then resets the connection): the client finds each
// pooled connection closed, at every point of its next exchange.
class OneShotServer {
 public:
  OneShotServer() {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.status();
    l_ = std::shared_ptr<net::Listener>(std::move(*l));
    url = "http://" + l_->Addr() + "/";
    // The accept loop and the connection tasks belong to one group, so a single Wait covers them
    // all.
    EXPECT_TRUE(tasks_.Spawn([this] { AcceptLoop(); }).ok());
  }
  ~OneShotServer() { Stop(); }
  // Stops taking connections and waits for those taken to end: served is
  // then final (each is counted after its answer is written, which the
  // client may have read already).
  void Stop() {
    (void)l_->Close();
    // The closed listener makes Accept fail, which ends AcceptLoop; without that the wait would
    // not return.
    tasks_.Wait();
  }
  std::string url;
  std::atomic<int> served{0};

 private:
  void AcceptLoop() {
    // n numbers the connections and selects in ServeOne how each one is closed.
    for (int n = 0;; ++n) {
      auto c = l_->Accept();
      if (!c.ok()) return;
      if (!tasks_.Spawn([this, c = *c, n] { ServeOne(c, n); }).ok()) (void)(*c)->Close();
    }
  }
  void ServeOne(const net::ConnPtr& c, int n) {
    std::string in;
    char buf[4096];
    size_t end;
    // Gathers input until the blank line that ends the head, which may arrive in several pieces;
    // end is left at the offset of that line break.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      auto r = c->Read(buf, sizeof buf);
      if (!r.ok() || *r == 0) return (void)c->Close();
      in.append(buf, *r);
    }
    size_t length = 0;
    for (absl::string_view line : absl::StrSplit(in.substr(0, end), "\r\n")) {
      // "content-length:" is 15 characters long, hence the cut at 15. Without such a line length
      // stays 0 and no body is awaited.
      if (absl::StartsWithIgnoreCase(line, "content-length:")) {
        (void)absl::SimpleAtoi(absl::StripAsciiWhitespace(line.substr(15)), &length);
      }
    }
    // The 4 covers the two line breaks after the head: with end at 96 and a length of 9001, the
    // loop runs until 9101 bytes are in. Closing with part of the body unread could reset the
    // connection and lose the answer.
    while (in.size() < end + 4 + length) {
      auto r = c->Read(buf, sizeof buf);
      if (!r.ok() || *r == 0) return (void)c->Close();
      in.append(buf, *r);
    }
    if (!c->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").ok()) return (void)c->Close();
    // Counts only answers written without an error.
    ++served;
    // Connections 0, 4, 8 close at once, 1, 5, 9 after a short spin, and so on, so that all four
    // ways turn up throughout the run.
    switch (n % 4) {
      case 0:  // at once
        break;
      case 1:  // a moment later, about when the client sends again
        // Spins instead of sleeping, because a sleep would easily overshoot 30 microseconds.
        for (absl::Time until = absl::Now() + absl::Microseconds(30); absl::Now() < until;) {
        }
        break;
      case 2:  // as the next request arrives: a reset, not a clean end
        (void)c->SetReadDeadline(absl::Now() + absl::Milliseconds(2));
        (void)c->Read(buf, 1);
        break;
      case 3:
        std::this_thread::yield();
        break;
    }
    (void)c->Close();
  }

  std::shared_ptr<net::Listener> l_;
  TaskGroup tasks_;
};

// Every pooled connection is one the server has closed or is closing: each
// request still succeeds on a fresh connection, whatever the moment the
// client learns of the close (the head's write, the body's write, the
// answer's read) and whether the close was clean or a reset.
TEST(Client, RetriesOnPooledConnectionsTheServerClosesUnderLoad) {
  OneShotServer ts;
  Client c;
  // 8 threads with 150 requests each make 1200 in all, sharing one client and therefore one pool.
  constexpr int kThreads = 8, kRounds = 150;
  absl::Mutex mu;
  std::vector<std::string> failures;
  {
    TaskGroup g;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(g.Spawn([&, t] {
                     for (int i = 0; i < kRounds; ++i) {
                       // A third of the requests are GETs. The POST bodies run from 1 byte (i % 7
                       // is 0) to 54001 (i % 7 is 6), so that a close can also fall in the middle
                       // of writing a body.
                       Request req = (i + t) % 3 == 0
                                         ? NewRequest(Context(), "GET", ts.url)
                                         : NewRequest(Context(), "POST", ts.url, std::string(1 + (i % 7) * 9000, 'p'));
                       auto r = c.Do(std::move(req));
                       // Folds a failed exchange and a failed body read into one status, so both
                       // are recorded the same way.
                       absl::StatusOr<std::string> body = r.ok() ? (*r)->ReadBody() : r.status();
                       if (!body.ok() || *body != "ok") {
                         absl::MutexLock l(&mu);
                         failures.push_back(body.ok() ? "answer " + rt::Quote(*body) : std::string(body.status().message()));
                       }
                     }
                   }).ok());
    }
  }
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kThreads * kRounds << " failed, the first: "
                                << failures.front();
  // Must come before reading served: a client can have its answer before the server has counted
  // it.
  ts.Stop();
  // Equality proves more than success: a request that was answered and then sent again would push
  // the count above 1200.
  EXPECT_EQ(ts.served.load(), kThreads * kRounds);
}

TEST(Client, RefusesHeaderInjectionAndClosesFromAnotherThread) {
  // Holds the handler open after its first flush, so that the client's second read finds no data
  // and blocks. It is declared before the server because the handler refers to it.
  Event release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.Write("seen " + r.header.Get("X-Zu-Note") + "|" + r.header.Get("Injected")).IgnoreError();
    w.Flush().IgnoreError();
    release.WaitFor(absl::Seconds(10));
  });
  Client c;
  // A line break in a value, a space in a name and a NUL in a value. The last string is given its
  // length of 5, since building it from the literal alone would stop at the NUL.
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"X-Zu-Note", "a\r\nInjected: 1"},
                             {"Bad Name", "x"}, {"X-Zu-Note", std::string("nul\0x", 5)}}) {
    Request req = NewRequest(Context(), "GET", ts.url + "/");
    req.header.Set(k, v);
    auto r = c.Do(std::move(req));
    EXPECT_FALSE(r.ok()) << k;
  }
  // The refusal comes before any connection is made, so not even part of such a head reaches a
  // server.
  EXPECT_EQ(ts.accepted->load(), 0);

  auto r = c.Get(Context(), ts.url + "/");
  ASSERT_TRUE(r.ok()) << r.status();
  char buf[64];
  auto n = (*r)->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "seen |");
  testutil::BlockProbe reading;
  // Closes the body only once the probe has seen the main thread blocked in its read; an earlier
  // close would test a read on a closed body instead.
  std::thread closer([&] {
    EXPECT_TRUE(reading.WaitBlocked());
    (*r)->body->Close().IgnoreError();
  });
  absl::Time start = absl::Now();
  reading.Arrive();
  auto blocked = (*r)->body->Read(buf, sizeof buf);
  // Well below the 10 s the handler would wait, so it was the Close that ended the read and not
  // the server.
  EXPECT_LT(absl::Now() - start, absl::Seconds(3));
  EXPECT_FALSE(blocked.ok());
  closer.join();
  // Lets the handler return, so that tearing down the server does not have to sit out its wait.
  release.Fire();
}

// Answers every connection with a fixed byte string, then closes it.
struct RawServer {
  std::unique_ptr<net::Listener> l;
  std::string addr;
  std::thread th;
  // Serves one connection after another on a single thread. The close after the answer matters to
  // the tests: it marks the end of a body without a length and cuts short one that announced more.
  explicit RawServer(std::string answer) {
    auto lis = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(lis.ok());
    l = std::move(*lis);
    addr = l->Addr();
    th = std::thread([this, answer] {
      while (true) {
        auto c = l->Accept();
        if (!c.ok()) return;
        char buf[4096];
        (void)(*c)->Read(buf, sizeof buf);  // the request head
        (void)(*c)->Write(answer);
        (void)(*c)->Close();
      }
    });
  }
  // The close makes the pending Accept fail, which ends the thread's loop.
  ~RawServer() {
    (void)l->Close();
    th.join();
  }
};

TEST(Client, ParsesWhatServersSend) {
  // ok tells whether the head is accepted. A head can be fine and its body broken, in which case
  // ok is true and body holds the text of the read error.
  struct Case {
    std::string answer;
    bool ok;
    std::string body;  // or the body read error
    int status;
  };
  // The first answer has no length, so its body runs to the close. In the second, the 100 head is
  // skipped and the 201 is the answer. The third promises 10 bytes and sends 5, and the fourth
  // breaks off inside a chunk of 5: both pass as heads and fail while the body is read.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nread until the end", true, "read until the end", 200},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", true, "ok", 201},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, "unexpected EOF", 200},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, "unexpected EOF", 200},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, "", 204},
      {"NOT HTTP AT ALL\r\n\r\n", false, "", 0},
      {"", false, "", 0},
      // One field too large for the parser's field store: an error, in the
      // head, in a skipped informational head, or in the trailer.
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'x') + "\r\nContent-Length: 0\r\n\r\n", false, "", 0},
      {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'n') + ": v\r\nContent-Length: 0\r\n\r\n", false, "", 0},
      {"HTTP/1.1 100 Continue\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false, "", 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " + std::string(70000, 'x') +
           "\r\n\r\n",
       true, "malformed HTTP response: header limit exceeded", 200},
  };
  for (const auto& k : cases) {
    // A new server and client for each case, so no connection is carried over from the one before.
    RawServer rs(k.answer);
    Client c;
    auto r = c.Get(Context(), "http://" + rs.addr + "/");
    ASSERT_EQ(r.ok(), k.ok) << k.answer << ": " << r.status();
    if (!r.ok()) continue;
    EXPECT_EQ((*r)->status_code, k.status) << k.answer;
    auto b = (*r)->ReadBody();
    EXPECT_EQ(b.ok() ? *b : std::string(b.status().message()), k.body) << k.answer;
  }
}

TEST(Client, ChunkedUploadWithTrailers) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    ASSERT_TRUE(body.ok());
    // Echoes the transfer encoding, length, body and trailer joined by bars, so one comparison
    // covers all four. The trailer is read after the body because it arrives behind it.
    w.Write(absl::StrCat(r.header.Get("Transfer-Encoding"), "|", r.content_length, "|", *body, "|",
                         r.trailer.Get("Digest")))
        .IgnoreError();
  });
  Client c;
  auto [pr, pw] = Pipe();
  Request req = NewRequest(Context(), "PUT", ts.url + "/up");
  req.body = pr;
  // -1 stands for a length that is not known in advance, which makes the client send the body in
  // chunks; the trailer follows the last one.
  req.content_length = -1;
  req.trailer.Set("Digest", "sha=1");
  // The writer needs its own thread: each write blocks until Do reads the pipe, so writing from
  // here before calling Do would hang.
  std::thread writer([pw = pw] {
    // A pipe's write returns once read: the client has the parts one at a time.
    pw->Write("part one, ").IgnoreError();
    pw->Write("part two").IgnoreError();
    pw->Close().IgnoreError();
  });
  auto r = c.Do(std::move(req));
  EXPECT_EQ(Body(r), "chunked|-1|part one, part two|sha=1");
  writer.join();

  // A known length is sent as Content-Length.
  auto fixed = c.Post(Context(), ts.url, "text/plain", "abc");
  // The first and last fields are empty because a body of known length carries no
  // Transfer-Encoding and this request has no trailer.
  EXPECT_EQ(Body(fixed), "|3|abc|");
  EXPECT_EQ(ts.accepted->load(), 1);  // uploads keep the connection too
}

TEST(Client, StreamsTheAnswerAndReadsTrailersAfterIt) {
  Event first_seen;
  TestServer ts([&](ResponseWriter& w, Request&) {
    // The trailer's name has to be announced in the header, before the first write sends it; the
    // value is set only after the body.
    w.header().Set("Trailer", "Process-State");
    w.Write("first").IgnoreError();
    w.Flush().IgnoreError();
    // The rest only comes once the client has read the first part.
    if (!first_seen.WaitFor(absl::Seconds(10))) return;
    w.Write("second").IgnoreError();
    w.header().Set("Process-State", "exit status 0");
  });
  Client c;
  auto r = c.Get(Context(), ts.url);
  ASSERT_TRUE(r.ok()) << r.status();
  // The length is unknown while the handler is still writing.
  EXPECT_EQ((*r)->content_length, -1);
  char buf[64];
  auto n = (*r)->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "first");
  // Trailers follow the body on the wire, so there are none to see until the body has been read to
  // its end.
  EXPECT_TRUE((*r)->trailer.empty());
  // A client that held the answer back until it was complete would never get this far in time: the
  // handler would give up after 10 s without writing "second".
  first_seen.Fire();
  auto rest = ReadAll(*(*r)->body);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "second");
  EXPECT_EQ((*r)->trailer.Get("Process-State"), "exit status 0");
}

TEST(Client, CancelDuringBodyAndTimeOut) {
  Event release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    // Two ways of stalling: this path sends no head at all, any other sends its head and the first
    // bytes and then stops.
    if (r.url.path == "/slowhead") {
      release.WaitFor(absl::Seconds(10));
      return;
    }
    w.Write("start").IgnoreError();
    w.Flush().IgnoreError();
    release.WaitFor(absl::Seconds(10));
  });
  {
    auto [ctx, cancel] = WithCancel(Context());
    Client c;
    auto r = c.Do(NewRequest(ctx, "GET", ts.url + "/slowbody"));
    ASSERT_TRUE(r.ok()) << r.status();
    char buf[16];
    auto n = (*r)->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    testutil::BlockProbe reading;
    // Cancels only after the read below has blocked, so the test covers a read in progress and not
    // one started with a cancelled context.
    std::thread canceller([&reading, cancel = cancel] {
      EXPECT_TRUE(reading.WaitBlocked());
      cancel();
    });
    absl::Time start = absl::Now();
    reading.Arrive();
    auto blocked = (*r)->body->Read(buf, sizeof buf);
    EXPECT_LT(absl::Now() - start, absl::Seconds(3));
    ASSERT_FALSE(blocked.ok());
    // The caller sees the context's own error, not whatever the closed connection reported.
    EXPECT_EQ(std::string(blocked.status().message()), "context canceled");
    canceller.join();
  }
  {
    // Long enough for a loaded machine to answer the head of /slowbody.
    ClientOptions o;
    // The handler stalls for 10 s, so an end within 3 s can only come from this time-out.
    o.timeout = absl::Seconds(1);
    Client c(o);
    absl::Time start = absl::Now();
    auto r = c.Get(Context(), ts.url + "/slowhead");
    EXPECT_LT(absl::Now() - start, absl::Seconds(3));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(rt::IsDeadlineExceeded(r.status())) << r.status();
    // Errors from the exchange carry the method and the URL in front of the cause.
    EXPECT_EQ(std::string(r.status().message()),
              absl::StrCat("Get \"", ts.url, "/slowhead\": context deadline exceeded"));
    // The time-out also bounds reading the body.
    auto slow = c.Get(Context(), ts.url + "/slowbody");
    ASSERT_TRUE(slow.ok()) << slow.status();
    auto all = ReadAll(*(*slow)->body);
    EXPECT_TRUE(rt::IsDeadlineExceeded(all.status())) << all.status();
  }
  // Frees the stalled handlers before the server's destructor joins its thread.
  release.Fire();
}

TEST(Client, Redirects) {
  // A second host name for the same machine, to see what crosses hosts.
  TestServer other([](ResponseWriter& w, Request& r) {
    w.Write(absl::StrCat("other auth=", r.header.Get("Authorization"), " cookie=", r.header.Get("Cookie")))
        .IgnoreError();
  });
  std::string other_url = "http://localhost:" + other.addr.substr(other.addr.rfind(':') + 1);
  TestServer ts([&](ResponseWriter& w, Request& r) {
    const std::string& p = r.url.path;
    // The three characters after "/to/" are the code and whatever follows is the target. "/to/302"
    // is 7 characters long and so goes to /final, while "/to/302/x" would go to /x.
    if (absl::StartsWith(p, "/to/")) {
      int code = std::stoi(p.substr(4, 3));
      w.header().Set("Location", p.size() > 7 ? p.substr(7) : "/final");
      w.WriteHeader(code);
      return;
    }
    if (p == "/loop") {
      w.header().Set("Location", "/loop");
      w.WriteHeader(302);
      return;
    }
    if (p == "/cross") {
      w.header().Set("Location", other_url + "/x");
      w.WriteHeader(302);
      return;
    }
    auto body = ReadAll(*r.body);
    w.Write(absl::StrCat(r.method, " ", p, " body=", body.ok() ? *body : "?", " auth=", r.header.Get("Authorization")))
        .IgnoreError();
  });
  Client c;
  struct Case {
    int code;
    std::string want;
  };
  // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat the method and
  // the body. Authorization stays in all five, because the host does not change.
  for (const Case& k : {Case{301, "GET /final body= auth=a"}, Case{302, "GET /final body= auth=a"},
                        Case{303, "GET /final body= auth=a"}, Case{307, "POST /final body=data auth=a"},
                        Case{308, "POST /final body=data auth=a"}}) {
    Request req = NewRequest(Context(), "POST", absl::StrCat(ts.url, "/to/", k.code));
    req.header.Set("Authorization", "a");
    // NewRequest leaves the body replayable.
    req.body = std::make_shared<StringReader>("data");
    req.content_length = 4;
    // The first send uses up the reader in req.body, so 307 and 308 ask this function for a fresh
    // one.
    req.get_body = [] { return std::make_shared<StringReader>("data"); };
    auto r = c.Do(std::move(req));
    EXPECT_EQ(Body(r), k.want) << k.code;
    // The response carries the URL of the last hop, not the one first asked for.
    EXPECT_EQ((*r)->url.path, "/final");
  }
  {
    // A body that cannot be sent again stops at the 307.
    auto [pr, pw] = Pipe();
    Request req = NewRequest(Context(), "POST", ts.url + "/to/307");
    // What has been read from a pipe is gone, and with no get_body there is no second copy. The
    // client therefore hands back the 307 itself instead of following it with an empty or partial
    // body.
    req.body = pr;
    req.content_length = -1;
    req.get_body = nullptr;
    std::thread t([pw = pw] {
      pw->Write("once").IgnoreError();
      pw->Close().IgnoreError();
    });
    auto r = c.Do(std::move(req));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ((*r)->status_code, 307);
    (void)(*r)->ReadBody();
    t.join();
  }
  auto loop = c.Get(Context(), ts.url + "/loop");
  ASSERT_FALSE(loop.ok());
  // The limit is the default max_redirects, and the error names the URL as the caller gave it.
  EXPECT_EQ(std::string(loop.status().message()), absl::StrCat("Get \"", ts.url, "/loop\": stopped after 10 redirects"));

  ClientOptions none;
  none.max_redirects = 0;
  Client no_follow(none);
  auto first = no_follow.Get(Context(), ts.url + "/to/302");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->status_code, 302);
  EXPECT_EQ((*first)->header.Get("Location"), "/final");
  (void)(*first)->ReadBody();

  Request cross = NewRequest(Context(), "GET", ts.url + "/cross");
  // Both headers were set by the caller for the first host. Neither may travel to the second, so
  // the other server sees them empty.
  cross.header.Set("Authorization", "secret");
  cross.header.Set("Cookie", "mine=1");
  auto crossed = c.Do(std::move(cross));
  EXPECT_EQ(Body(crossed), "other auth= cookie=");
}

TEST(Client, CookiesRoundTrip) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/login") {
      // sid is limited to /a. theme names no path and gets the default one derived from /login,
      // which is the root.
      w.header().Add("Set-Cookie", "sid=s1; Path=/a; HttpOnly");
      w.header().Add("Set-Cookie", "theme=dark");
      w.header().Set("Location", "/a/home");
      w.WriteHeader(302);
      return;
    }
    w.Write(r.header.Get("Cookie")).IgnoreError();
  });
  ClientOptions o;
  o.jar = std::make_shared<CookieJar>();
  Client c(o);
  // The cookies set on the redirect are sent on the next hop already.
  auto home = c.Get(Context(), ts.url + "/login");
  // The jar is filled from the redirect answer before the next hop is sent, so /a/home already
  // receives both cookies.
  EXPECT_EQ(Body(home), "sid=s1; theme=dark");
  auto deeper = c.Get(Context(), ts.url + "/a/changes/1");
  EXPECT_EQ(Body(deeper), "sid=s1; theme=dark");
  auto elsewhere = c.Get(Context(), ts.url + "/b");
  // /b lies outside /a, so only the cookie for the root is sent.
  EXPECT_EQ(Body(elsewhere), "theme=dark");
}

TEST(Client, BasicAuthFromURLAndRedactedErrors) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto a = r.BasicAuth();
    w.Write(a ? a->first + "/" + a->second : "none").IgnoreError();
  });
  Client c;
  // The %3A in the password is decoded before the credentials are encoded for the header, so the
  // server sees a plain colon.
  auto r = c.Get(Context(), "http://bob:s%3Acret@" + ts.addr + "/");
  EXPECT_EQ(Body(r), "bob/s:cret");

  // A port nobody listens on.
  std::string dead = rt::testutil::FreeLoopbackAddr();
  ASSERT_FALSE(dead.empty());
  auto failed = c.Get(Context(), "http://bob:hunter2@" + dead + "/p");
  ASSERT_FALSE(failed.ok());
  std::string msg(failed.status().message());
  // Messages end up in logs, so the password is replaced by xxxxx while the user name is kept.
  EXPECT_TRUE(absl::StartsWith(msg, "Get \"http://bob:xxxxx@" + dead + "/p\": ")) << msg;
  EXPECT_FALSE(absl::StrContains(msg, "hunter2"));

  // An unsupported scheme, a missing host and a broken escape: each is an error of Get.
  for (const char* bad : {"ftp://h.zu/x", "http:///nohost", "http://h.zu/%zz"}) {
    EXPECT_FALSE(c.Get(Context(), bad).ok()) << bad;
  }
  EXPECT_EQ(std::string(c.Get(Context(), "ftp://h.zu/x").status().message()),
            "Get \"ftp://h.zu/x\": unsupported protocol scheme \"ftp\"");
}

TEST(Client, TLSWithATestCA) {
  tls::testing::TestPKI pki;
  // The certificates are made with the openssl tool, so without it the test is skipped and not
  // failed.
  if (!pki.Init()) GTEST_SKIP() << "the openssl tool is not available";
  auto cfg = std::make_shared<tls::Config>();
  cfg->certificates.push_back(pki.Issue("srv", {"DNS:farmer.zu.example", "IP:127.0.0.1"}));
  ASSERT_FALSE(cfg->certificates[0].cert_pem.empty());
  TestServer ts([](ResponseWriter& w, Request& r) { w.Write(absl::StrCat("tls=", r.tls, " sni=", r.tls_server_name)).IgnoreError(); },
                cfg);
  ClientOptions o;
  // Makes the client trust the test authority; the last block shows that the default settings do
  // not.
  o.tls.root_cas_pem = pki.ca_pem;
  {
    Client c(o);
    auto r = c.Get(Context(), ts.url + "/");
    EXPECT_TRUE(absl::StartsWith(Body(r), "tls=1"));
    auto again = c.Get(Context(), ts.url + "/");
    EXPECT_TRUE(absl::StartsWith(Body(again), "tls=1"));
    // The second request ran over the first one's TLS connection, so pooling works the same as for
    // plain ones.
    EXPECT_EQ(ts.accepted->load(), 1);
  }
  {
    // A name in the certificate, dialled at the loopback address.
    ClientOptions named = o;
    // Ignores the address it is asked for and dials the test server. The name checked in the
    // handshake still comes from the URL, which is what this block is about.
    named.dial = [addr = ts.addr](const Context& ctx, const std::string& network, const std::string&) {
      return net::Dial(ctx, network, addr);
    };
    Client c(named);
    auto r = c.Get(Context(), "https://farmer.zu.example/");
    EXPECT_EQ(Body(r), "tls=1 sni=farmer.zu.example");
    auto wrong = c.Get(Context(), "https://other.zu.example/");
    // This dial reaches the same server, but the certificate does not cover the name, so the
    // handshake must fail.
    EXPECT_FALSE(wrong.ok());
  }
  {
    Client untrusting;  // system roots only
    EXPECT_FALSE(untrusting.Get(Context(), ts.url + "/").ok());
  }
}

TEST(Client, CustomDialOverPipeConnsAndTakeOver) {
  auto srv = std::make_shared<Server>([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/upgrade") {
      w.header().Set("Upgrade", "echo");
      w.header().Set("Connection", "Upgrade");
      w.WriteHeader(101);
      // After the 101 the handler takes the connection from the server and speaks its own
      // protocol: five bytes in, "echo:" and the same five out.
      auto t = w.TakeOver();
      if (!t.ok()) return;
      char buf[5];
      if (ReadFull(*t->conn, buf, 5).ok()) t->conn->Write(absl::StrCat("echo:", std::string(buf, 5))).IgnoreError();
      t->conn->Close().IgnoreError();
      return;
    }
    w.Write("over a pipe " + r.host).IgnoreError();
  });
  auto dialled = std::make_shared<std::atomic<int>>(0);
  ClientOptions o;
  o.dial = [srv, dialled](const Context&, const std::string&, const std::string& addr) -> absl::StatusOr<net::ConnPtr> {
    // The URL names no port, so the address handed to the dial function carries the default of its
    // scheme.
    EXPECT_EQ(addr, "revdial.zu.example:80");
    ++*dialled;
    auto [a, b] = net::PipeConns();
    // The detached thread holds a shared pointer to the server, so the server outlives it even if
    // the test returns first.
    std::thread([srv, b = b] { srv->ServeConn(b); }).detach();
    return a;
  };
  Client c(o);
  for (int i = 0; i < 2; ++i) {
    auto r = c.Get(Context(), "http://revdial.zu.example/x");
    EXPECT_EQ(Body(r), "over a pipe revdial.zu.example");
  }
  // Two requests and one dial: connections from a custom dial function are pooled like any others.
  EXPECT_EQ(dialled->load(), 1);

  Request up = NewRequest(Context(), "GET", "http://revdial.zu.example/upgrade");
  up.header.Set("Connection", "Upgrade");
  up.header.Set("Upgrade", "echo");
  auto r = c.Do(std::move(up));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->status_code, 101);
  auto t = (*r)->TakeConn();
  ASSERT_TRUE(t.ok()) << t.status();
  // The connection can be taken only once; a second call is an error.
  EXPECT_FALSE((*r)->TakeConn().ok());
  ASSERT_TRUE(t->conn->Write("hello").ok());
  // ReadAll returns because the handler closes its end after the echo.
  auto back = ReadAll(*t->conn);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "echo:hello");
  srv->Close();
}

TEST(Client, TransparentGzip) {
  // Two gzip members of "hello, compressed world " x 20 each.
  static const char kMember[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d"
      "\x51\x28\xcf\x2f\xca\x49\x51\xc8\x18\x15\x1f\x16\xe2\x00\xba\x97\xd9\x8e\xe0\x01\x00\x00";
  // Built with an explicit length because the data contains NUL bytes; the 1 taken off is the
  // literal's own terminator.
  const std::string member(kMember, sizeof kMember - 1);
  std::string want;
  // 40 repeats are the two members of 20: decoding must carry on after the first member ends.
  for (int i = 0; i < 40; ++i) want += "hello, compressed world ";
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.header.Get("Accept-Encoding") != "gzip") {
      w.Write("plain:" + r.header.Get("Accept-Encoding")).IgnoreError();
      return;
    }
    w.header().Set("Content-Encoding", "gzip");
    std::string data = member + member;
    // A gzip member ends in a 4-byte CRC and a 4-byte length, so the sixth byte from the end lies
    // within the CRC of the second member.
    if (r.url.path == "/corrupt") data[data.size() - 6] ^= 1;  // the checksum
    w.Write(data).IgnoreError();
  });
  ClientOptions o;
  o.transparent_gzip = true;
  Client c(o);
  auto r = c.Get(Context(), ts.url + "/");
  EXPECT_EQ(Body(r), want);
  // The caller receives decoded data, so a header that still said gzip would be wrong.
  EXPECT_FALSE((*r)->header.Has("Content-Encoding"));
  auto bad = c.Get(Context(), ts.url + "/corrupt");
  ASSERT_TRUE(bad.ok());
  // The head is sound, so Get succeeds; the damage only shows when the body is read.
  EXPECT_FALSE((*bad)->ReadBody().ok());

  Request own = NewRequest(Context(), "GET", ts.url + "/");
  // A caller that sets its own Accept-Encoding gets the answer as the server sent it, and the
  // client adds nothing.
  own.header.Set("Accept-Encoding", "br");
  auto mine = c.Do(std::move(own));
  EXPECT_EQ(Body(mine), "plain:br");
  Client off;
  auto plain = off.Get(Context(), ts.url + "/");
  EXPECT_EQ(Body(plain), "plain:");
}

}  // namespace
}  // namespace rt::http

namespace rt::http {
namespace {

using rt::testutil::ScopedEnv;

TEST(Proxy, FromEnvironmentAndNoProxyRule) {
  struct Case {
    std::string https_proxy, http_proxy, no_proxy, url;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://p:3128", "", "", "https://coord.example/", "http://p:3128"},
           {"http://p:3128", "", "", "http://coord.example/", std::nullopt},  // https proxy only
           {"", "p:8080", "", "http://coord.example/", "p:8080"},
           {"http://p", "", "", "https://127.0.0.1/", std::nullopt},
           {"http://p", "", "", "https://localhost:8119/", std::nullopt},
           {"http://p", "", "", "https://[::1]/", std::nullopt},
           {"http://p", "", "example.com", "https://coord.example.com/", std::nullopt},
           {"http://p", "", "example.com", "https://example.com/", std::nullopt},
           {"http://p", "", ".example.com", "https://example.com/", "http://p"},
           {"http://p", "", "*.example.com", "https://a.example.com/", std::nullopt},
           {"http://p", "", " other.org , *", "https://coord.example/", std::nullopt},
           {"http://p", "", "coord.example:8443", "https://coord.example/", "http://p"},
           {"http://p", "", "coord.example:443", "https://coord.example/", std::nullopt},
           {"http://p", "", "10.0.0.0/8", "https://10.1.2.3/", std::nullopt},
           {"http://p", "", "10.0.0.0/8", "https://11.1.2.3/", "http://p"},
           {"http://p", "", "notexample.com", "https://example.com/", "http://p"},
       }) {
    SCOPED_TRACE(absl::StrCat(c.https_proxy, "|", c.http_proxy, "|", c.no_proxy, "|", c.url));
    // An empty string in the table stands for a variable that is not set.
    auto set = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
    // All six variables are named in every case, so that proxy settings of the machine running the
    // test cannot change the result.
    ScopedEnv env({{"HTTPS_PROXY", set(c.https_proxy)},
                   {"https_proxy", std::nullopt},
                   {"HTTP_PROXY", set(c.http_proxy)},
                   {"http_proxy", std::nullopt},
                   {"NO_PROXY", set(c.no_proxy)},
                   {"no_proxy", std::nullopt}});
    EXPECT_EQ(ProxyFromEnvironment(*ParseURL(c.url)), c.want);
  }
  // The lower-case forms count when the upper-case ones are unset.
  ScopedEnv env({{"HTTPS_PROXY", std::nullopt},
                 {"https_proxy", "http://low"},
                 {"NO_PROXY", std::nullopt},
                 {"no_proxy", "coord.example"}});
  EXPECT_EQ(ProxyFromEnvironment(*ParseURL("https://other.example/")), "http://low");
  EXPECT_EQ(ProxyFromEnvironment(*ParseURL("https://coord.example/")), std::nullopt);
  {
    // An upper-case form set to "" counts as unset.
    ScopedEnv empty({{"HTTPS_PROXY", ""}, {"NO_PROXY", ""}});
    EXPECT_EQ(ProxyFromEnvironment(*ParseURL("https://other.example/")), "http://low");
    EXPECT_EQ(ProxyFromEnvironment(*ParseURL("https://coord.example/")), std::nullopt);
  }

  EXPECT_EQ(ParseProxyURL("proxy.example").value().String(), "http://proxy.example");
  // The port is filled in only by ProxyAddr; the parsed URL keeps its text without one.
  EXPECT_EQ(ProxyAddr(*ParseProxyURL("proxy.example")), "proxy.example:80");
  EXPECT_EQ(ParseProxyURL("socks5://p:1080").status().message(), "unsupported proxy scheme \"socks5\"");
}

// A CONNECT proxy on loopback that records the requests and tunnels them.
class TunnelProxy {
 public:
  // A refusal, when given, is written as the whole answer to every request instead of opening a
  // tunnel.
  explicit TunnelProxy(std::string refusal = "") : refusal_(std::move(refusal)) {
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    addr_ = ln_->Addr();
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        EXPECT_TRUE(tasks_.Spawn([this, c = *c] { Serve(c); }).ok());
      }
    });
  }
  // The order matters: closing ends the accept loop, the join makes sure no further task is
  // spawned, and only then can Wait cover the last of them.
  ~TunnelProxy() {
    (void)ln_->Close();
    th_.join();
    tasks_.Wait();
  }
  const std::string& addr() const { return addr_; }
  // Returns a copy made under the lock, since the connection tasks append to the list while a test
  // looks at it.
  std::vector<std::string> heads() {
    absl::MutexLock l(&mu_);
    return heads_;
  }

 private:
  void Serve(net::ConnPtr c) {
    BufReader br(*c, 4096);
    std::string head, first;
    // The lines keep their line ends, so a bare "\r\n" is the blank line that closes the head, and
    // the recorded text is exactly what was sent.
    for (bool eof = false; !eof;) {
      auto line = br.ReadLine(&eof, 4096);
      if (!line.ok()) break;
      if (first.empty()) first = *line;
      head += *line;
      if (*line == "\r\n") break;
    }
    {
      absl::MutexLock l(&mu_);
      // Recorded before the request is judged, so refused ones appear in the list too.
      heads_.push_back(head);
    }
    // In "CONNECT host:port HTTP/1.1" the second word is the address to dial.
    std::vector<std::string> words = absl::StrSplit(first, ' ');
    if (!refusal_.empty() || words.size() < 2 || words[0] != "CONNECT") {
      (void)c->Write(refusal_.empty() ? "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n" : refusal_);
      (void)c->Close();
      return;
    }
    auto up = net::Dial(Context(), "tcp", words[1]);
    if (!up.ok()) {
      (void)c->Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      (void)c->Close();
      return;
    }
    (void)c->Write("HTTP/1.1 200 Connection established\r\n\r\n");
    net::ConnPtr u = *up;
    // The two directions need a thread each, as either side may speak at any time. Whichever copy
    // ends first closes both connections, which ends the other copy too, so the join below
    // returns.
    std::thread back([c, u] {
      (void)Copy(*c, *u);
      (void)c->Close();
      (void)u->Close();
    });
    (void)Copy(*u, *c);
    (void)u->Close();
    (void)c->Close();
    back.join();
  }

  std::string refusal_;
  std::unique_ptr<net::Listener> ln_;
  std::string addr_;
  std::thread th_;
  TaskGroup tasks_;
  absl::Mutex mu_;
  std::vector<std::string> heads_ ABSL_GUARDED_BY(mu_);
};

TEST(Proxy, ClientGoesThroughTheProxy) {
  // "http": the whole URL as the request target, to the proxy itself.
  TestServer proxy([](ResponseWriter& w, Request& r) {
    (void)w.Write(absl::StrCat("proxied ", r.request_uri, " host=", r.host));
  });
  TestServer direct([](ResponseWriter& w, Request& r) { (void)w.Write("direct " + r.request_uri); });
  ClientOptions o;
  o.proxy = [&proxy](const URL& u) -> std::optional<std::string> {
    // No proxy for loopback, so one client can show both routes: origin.example through the proxy
    // and the direct server without it.
    if (u.Hostname() == "127.0.0.1") return std::nullopt;
    return proxy.url;
  };
  {
    Client c(o);
    auto r = c.Get(Context(), "http://origin.example/path?q=1");
    EXPECT_EQ(Body(r), "proxied http://origin.example/path?q=1 host=origin.example");
    auto again = c.Get(Context(), "http://origin.example/again");
    EXPECT_EQ(Body(again), "proxied http://origin.example/again host=origin.example");
    EXPECT_EQ(proxy.accepted->load(), 1);  // the proxy connection is kept
    auto d = c.Get(Context(), direct.url + "/d");
    EXPECT_EQ(Body(d), "direct /d");
    // Still one, so the direct request did not pass through the proxy.
    EXPECT_EQ(proxy.accepted->load(), 1);
  }

  // "https": a CONNECT tunnel, then TLS with the origin over it.
  tls::testing::TestPKI pki;
  if (!pki.Init()) GTEST_SKIP() << "the openssl tool is not available";
  auto cfg = std::make_shared<tls::Config>();
  cfg->certificates.push_back(pki.Issue("srv", {"DNS:localhost", "IP:127.0.0.1"}));
  TestServer origin([](ResponseWriter& w, Request& r) { (void)w.Write(absl::StrCat("tls=", r.tls, " ", r.url.path)); },
                    cfg);
  TunnelProxy tunnel;
  ClientOptions to;
  to.tls.root_cas_pem = pki.ca_pem;
  // Gives the bare "host:port" form; the refusing proxy further down is named by a full URL, so
  // both spellings are used.
  to.proxy = [&tunnel](const URL&) -> std::optional<std::string> { return tunnel.addr(); };
  {
    Client c(to);
    auto r = c.Get(Context(), origin.url + "/secret");
    EXPECT_EQ(Body(r), "tls=1 /secret");
    ASSERT_EQ(tunnel.heads().size(), 1u);
    // The target and the Host field are both the origin's address, and nothing of the request's
    // path appears in what the proxy sees.
    EXPECT_EQ(tunnel.heads()[0], absl::StrCat("CONNECT ", origin.addr, " HTTP/1.1\r\nHost: ", origin.addr, "\r\n\r\n"));
  }
  // A proxy that refuses the tunnel.
  TunnelProxy refusing("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  to.proxy = [&refusing](const URL&) -> std::optional<std::string> { return "http://" + refusing.addr(); };
  Client c(to);
  auto r = c.Get(Context(), origin.url + "/secret");
  ASSERT_FALSE(r.ok());
  // The error names the proxy, the address wanted and the proxy's own status, so a refusal by the
  // proxy cannot be mistaken for an answer of the origin.
  EXPECT_EQ(r.status().message(),
            absl::StrCat("Get \"", origin.url, "/secret\": proxy ", refusing.addr(), " refused the tunnel to ",
                         origin.addr, ": 407 Proxy Authentication Required"));
}

// Answers read from a connection on which the request was written by hand.
TEST(RawExchange, ReadResponse) {
  struct Case {
    std::string name, method, answer;
    int status;            // 0: an error is expected
    std::string body;      // or the error's text
    std::string after;     // TakeConn: what the connection reads first
  };
  // In "length" the body is the 5 bytes of "no!" and two line feeds, and the rest is left out.
  // "upgrade" and "tunnel" have no body, so the bytes behind the head belong to the connection.
  // The "cut" rows end early, once inside the head, which is an error of ReadResponse, and once
  // inside the body, which is an error of the read.
  for (const Case& c : std::vector<Case>{
           {"length", "GET", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nno!\n\nignored", 403, "no!\n\n", ""},
           {"chunked", "GET", "HTTP/1.1 412 Precondition Failed\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", 412, "abcde", ""},
           {"until EOF", "GET", "HTTP/1.0 500 Oops\r\n\r\nall of it", 500, "all of it", ""},
           {"big head", "GET", "HTTP/1.1 404 Not Found\r\nX-Big: " + std::string(10000, 'x') +
                               "\r\nContent-Length: 2\r\n\r\nok", 404, "ok", ""},
           {"upgrade", "POST", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ssh\r\n\r\nSSH-2.0-x", 101, "", "SSH-2.0-x"},
           {"tunnel", "CONNECT", "HTTP/1.1 200 OK\r\n\r\nhello", 200, "", "hello"},
           {"cut head", "GET", "HTTP/1.1 200 OK\r\nContent-", 0, "unexpected EOF", ""},
           {"nothing", "GET", "", 0, "unexpected EOF", ""},
           {"cut body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "unexpected EOF", ""},
           {"field too large", "POST", "HTTP/1.1 101 Switching Protocols\r\nX-Big: " + std::string(70000, 'x') +
                                       "\r\n\r\n", 0, "malformed HTTP response: header limit exceeded", ""},
           {"trailer too large", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
                                        std::string(70000, 'x') + "\r\n\r\n", 200,
            "malformed HTTP response: header limit exceeded", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto ln = *net::Listen("tcp", "127.0.0.1:0");
    std::thread server([&] {
      auto s = ln->Accept();
      if (!s.ok()) return;
      (void)(*s)->Write(c.answer);
      (void)(*s)->Close();
    });
    auto conn = net::Dial(Context(), "tcp", ln->Addr());
    ASSERT_TRUE(conn.ok());
    auto [ctx, cancel] = WithCancel(Context());
    auto resp = ReadResponse(ctx, *conn, c.method);
    if (c.status == 0) {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.status().message(), c.body);
    } else {
      ASSERT_TRUE(resp.ok()) << resp.status();
      EXPECT_EQ((*resp)->status_code, c.status);
      if (c.status == 101 || c.method == "CONNECT") {
        auto t = (*resp)->TakeConn();
        ASSERT_TRUE(t.ok());
        // Cancelled on purpose before the connection is read: had the context kept its hold, the
        // read below would find it closed.
        cancel();  // a connection handed over is free of the context
        // The server wrote these bytes in one call with the head, and they are expected to have
        // been read along with it.
        EXPECT_EQ(t->buffered, c.after.size());
        EXPECT_EQ(ReadAll(*t->conn).value_or("?"), c.after);
      } else {
        auto b = (*resp)->ReadBody();
        EXPECT_EQ(b.ok() ? *b : std::string(b.status().message()), c.body);
        // The trailer stands after the last chunk, so it can be checked only once the body has
        // been read.
        if (c.name == "chunked") { EXPECT_EQ((*resp)->trailer.Get("X-T"), "1"); }
      }
    }
    cancel();
    server.join();
  }
  // A request written on the connection, and a malformed answer.
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  std::thread server([&] {
    auto s = ln->Accept();
    if (!s.ok()) return;
    // Reads one line of the request before answering, so the answer does not go out before the
    // request has begun to arrive.
    BufReader br(**s, 4096);
    bool eof = false;
    (void)br.ReadLine(&eof);
    (void)(*s)->Write("garbage\r\n\r\n");
    (void)(*s)->Close();
  });
  auto conn = net::Dial(Context(), "tcp", ln->Addr());
  ASSERT_TRUE(conn.ok());
  auto resp = Connect(Context(), *conn, "coord.example:443", "proxy.example");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(absl::StartsWith(resp.status().message(), "malformed HTTP response: ")) << resp.status();
  server.join();
}


// The 101 answer: its exact bytes, and both ends of an upgrade.
TEST(RawExchange, Upgrade) {
  // With no protocol named, both the Upgrade and the Connection field are left out.
  EXPECT_EQ(SwitchingProtocols(""), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  EXPECT_EQ(SwitchingProtocols("ssh"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ssh\r\nConnection: Upgrade\r\n\r\n");
  // The second argument replaces the value of the Connection field, here with a lower-case
  // spelling.
  EXPECT_EQ(SwitchingProtocols("tcpproxy", "upgrade"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: tcpproxy\r\nConnection: upgrade\r\n\r\n");
  TestServer ts([](ResponseWriter& w, Request& r) {
    // The path without its slash is the protocol: "/ssh" asks for ssh and "/" for an upgrade
    // without a name.
    auto up = Upgrade(w, r.url.path.substr(1));
    ASSERT_TRUE(up.ok()) << up.status();
    ASSERT_TRUE(up->write_error.ok());
    EXPECT_FALSE(Upgrade(w, "again").ok());  // taken already
    (void)up->conn->Write("after the upgrade");
    (void)up->conn->Close();
  });
  for (const std::string proto : {"ssh", ""}) {
    auto c = net::Dial(Context(), "tcp", ts.addr);
    ASSERT_TRUE(c.ok());
    // The request is written by hand, with an empty Host and an explicit length of 0, so the
    // server knows that no body follows.
    ASSERT_TRUE((*c)->Write("POST /" + proto + " HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n\r\n").ok());
    auto resp = ReadResponse(Context(), *c, "POST");
    ASSERT_TRUE(resp.ok()) << resp.status();
    EXPECT_EQ((*resp)->status, "101 Switching Protocols");
    // For the empty protocol the field is missing, and Get gives "", so one check serves both
    // rounds.
    EXPECT_EQ((*resp)->header.Get("Upgrade"), proto);
    auto t = (*resp)->TakeConn();
    ASSERT_TRUE(t.ok());
    // The handler closes after its one write, which ends the read; any bytes that arrived together
    // with the 101 head come first.
    EXPECT_EQ(ReadAll(*t->conn).value_or("?"), "after the upgrade");
  }
}

}  // namespace
}  // namespace rt::http
