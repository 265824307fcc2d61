#include "runtime/net/conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "runtime/context.h"
#include "runtime/net/testing_ports.h"
#include "runtime/sync.h"
#include "runtime/testing_blocked.h"

namespace rt::net {
namespace {

struct TCPPair {
  ConnPtr client, server;
};

TCPPair Connect() {
  auto l = Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.status();
  ConnPtr srv;
  std::thread t([&] {
    auto c = (*l)->Accept();
    EXPECT_TRUE(c.ok()) << c.status();
    if (c.ok()) srv = *c;
  });
  auto c = Dial(Context(), "tcp", (*l)->Addr());
  EXPECT_TRUE(c.ok()) << c.status();
  t.join();
  return {c.ok() ? *c : nullptr, srv};
}

std::string ReadExactly(Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(out.data() + got, n - got);
    if (!r.ok() || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// Both transports must behave the same for the Conn contract.
class ConnContract : public ::testing::TestWithParam<std::string> {
 protected:
  std::pair<ConnPtr, ConnPtr> Make() {
    if (GetParam() == "pipe") return PipeConns();
    auto p = Connect();
    return {p.client, p.server};
  }
};

TEST_P(ConnContract, BytesFlowBothWaysAndCloseWriteGivesEOF) {
  auto [a, b] = Make();
  ASSERT_TRUE(a->Write("hello").ok());
  EXPECT_EQ(ReadExactly(*b, 5), "hello");
  ASSERT_TRUE(b->Write("world!").ok());
  EXPECT_EQ(ReadExactly(*a, 6), "world!");
  ASSERT_TRUE(a->CloseWrite().ok());
  char c;
  auto r = b->Read(&c, 1);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*r, 0u);
  // The other direction still works after a half close.
  ASSERT_TRUE(b->Write("x").ok());
  EXPECT_EQ(ReadExactly(*a, 1), "x");
}

TEST_P(ConnContract, ReadDeadlinePassesAndCanBeCleared) {
  auto [a, b] = Make();
  ASSERT_TRUE(a->SetReadDeadline(absl::Now() + absl::Milliseconds(50)).ok());
  char c;
  absl::Time start = absl::Now();
  auto r = a->Read(&c, 1);
  EXPECT_TRUE(absl::IsDeadlineExceeded(r.status())) << r.status();
  EXPECT_EQ(r.status().message(), "i/o timeout");
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(45));
  ASSERT_TRUE(a->SetReadDeadline(absl::InfiniteFuture()).ok());
  ASSERT_TRUE(b->Write("z").ok());
  EXPECT_EQ(ReadExactly(*a, 1), "z");
}

TEST_P(ConnContract, NewDeadlineWakesBlockedRead) {
  auto [a, b] = Make();
  std::atomic<bool> returned{false};
  absl::Status st;
  testutil::BlockProbe reading;
  std::thread t([&, a = a] {
    char c;
    reading.Arrive();
    st = a->Read(&c, 1).status();
    returned = true;
  });
  ASSERT_TRUE(reading.WaitBlocked());
  EXPECT_FALSE(returned);
  ASSERT_TRUE(a->SetReadDeadline(absl::Now()).ok());
  t.join();
  EXPECT_TRUE(absl::IsDeadlineExceeded(st)) << st;
}

TEST_P(ConnContract, CloseFromAnotherThreadUnblocksReadAndWrite) {
  auto [a, b] = Make();
  absl::Status rs, ws;
  testutil::BlockProbe reading, writing;
  std::thread reader([&, a = a] {
    char c;
    reading.Arrive();
    rs = a->Read(&c, 1).status();
  });
  // Fill the peer's buffers so that Write blocks.
  std::thread writer([&, a = a] {
    std::string chunk(1 << 20, 'x');
    writing.Arrive();
    for (int i = 0; i < 1000; ++i) {
      ws = a->Write(chunk);
      if (!ws.ok()) return;
    }
  });
  ASSERT_TRUE(reading.WaitBlocked());
  ASSERT_TRUE(writing.WaitBlocked());
  ASSERT_TRUE(a->Close().ok());
  // The close itself ends both calls: they return, with errors.
  reader.join();
  writer.join();
  EXPECT_FALSE(rs.ok());
  EXPECT_FALSE(ws.ok());
  char c;
  EXPECT_FALSE(a->Read(&c, 1).ok());
  EXPECT_FALSE(a->Close().ok());  // second close reports it
}

TEST_P(ConnContract, WriteDeadlineWhenPeerDoesNotRead) {
  auto [a, b] = Make();
  ASSERT_TRUE(a->SetWriteDeadline(absl::Now() + absl::Milliseconds(100)).ok());
  std::string chunk(1 << 20, 'x');
  absl::Status st;
  for (int i = 0; i < 1000 && st.ok(); ++i) st = a->Write(chunk);
  EXPECT_TRUE(absl::IsDeadlineExceeded(st)) << st;
}

// A read and a write blocked at once: each deadline change reaches its own
// direction, and the other one stays blocked and later completes.
TEST_P(ConnContract, DeadlineChangesReachBothBlockedDirections) {
  auto [a, b] = Make();
  Event read_done, write_done;
  absl::Status rs, ws;
  std::thread reader([&, a = a] {
    char c;
    rs = a->Read(&c, 1).status();
    read_done.Fire();
  });
  std::thread writer([&, a = a] {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 1000 && ws.ok(); ++i) ws = a->Write(chunk);
    write_done.Fire();
  });
  ASSERT_TRUE(a->SetWriteDeadline(absl::Now()).ok());
  ASSERT_TRUE(write_done.WaitFor(absl::Seconds(10)));
  EXPECT_TRUE(absl::IsDeadlineExceeded(ws)) << ws;
  EXPECT_FALSE(read_done.Fired());
  // Again, now for the read, while the write side is idle.
  ASSERT_TRUE(a->SetReadDeadline(absl::Now() + absl::Milliseconds(20)).ok());
  ASSERT_TRUE(read_done.WaitFor(absl::Seconds(10)));
  EXPECT_TRUE(absl::IsDeadlineExceeded(rs)) << rs;
  reader.join();
  writer.join();
  // Waits after the changes still block until data comes.
  ASSERT_TRUE(a->SetReadDeadline(absl::InfiniteFuture()).ok());
  std::thread late([b = b] { ASSERT_TRUE(b->Write("z").ok()); });
  char c;
  auto r = a->Read(&c, 1);
  late.join();
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(c, 'z');
}

TEST_P(ConnContract, PeerCloseWatch) {
  struct Case {
    const char* name;
    bool close_write;  // the peer only shuts down its sending side
    bool before_arm;   // the peer is gone before the watch starts
  };
  for (const Case& c : {Case{"close", false, false}, Case{"close-write", true, false},
                        Case{"already gone", false, true}}) {
    auto [a, b] = Make();
    std::atomic<int> fired{0};
    Event gone;
    auto hang_up = [&, a = a] { ASSERT_TRUE((c.close_write ? a->CloseWrite() : a->Close()).ok()); };
    if (c.before_arm) hang_up();
    ASSERT_TRUE(b->WatchPeerClose([&] {
      fired++;
      gone.Fire();
    })) << c.name;
    // Data from the peer is no hang-up.
    ASSERT_TRUE(c.before_arm || a->Write("x").ok());
    if (!c.before_arm) {
      EXPECT_EQ(ReadExactly(*b, 1), "x");
      EXPECT_EQ(fired.load(), 0) << c.name;
      hang_up();
    }
    ASSERT_TRUE(gone.WaitFor(absl::Seconds(10))) << c.name;
    b->StopWatchPeerClose();
    EXPECT_EQ(fired.load(), 1) << c.name;
  }

  // A stopped watch never runs; a new one on a gone peer runs at once.
  auto [a, b] = Make();
  std::atomic<int> old_fired{0};
  Event again;
  ASSERT_TRUE(b->WatchPeerClose([&] { old_fired++; }));
  b->StopWatchPeerClose();
  ASSERT_TRUE(a->Close().ok());
  ASSERT_TRUE(b->WatchPeerClose([&] { again.Fire(); }));
  ASSERT_TRUE(again.WaitFor(absl::Seconds(10)));
  b->StopWatchPeerClose();
  EXPECT_EQ(old_fired.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnContract, ::testing::Values("tcp", "pipe"));

TEST(TCP, PortsOutOfRangeAreInvalid) {
  for (const char* addr : {"127.0.0.1:70000", "127.0.0.1:65536", ":123456", "127.0.0.1:99999999999999999999"}) {
    auto l = Listen("tcp", addr);
    EXPECT_TRUE(absl::IsInvalidArgument(l.status())) << addr << ": " << l.status();
    auto c = Dial(Context(), "tcp", addr);
    EXPECT_TRUE(absl::IsInvalidArgument(c.status())) << addr << ": " << c.status();
  }
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.status();
}

// The keep-alive period (idle time and probe interval) of a socket; 0 when off.
int KeepAliveSeconds(const Conn& c) {
  int fd = SocketFD(c);
  int on = 0, idle = -1, intvl = -2;
  socklen_t n = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &n);
  if (!on) return 0;
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &n);
  return idle == intvl ? idle : -1;
}

TEST(TCP, KeepAliveOptions) {
  struct Case {
    absl::Duration listen, dial;
    int accepted, dialled;  // seconds; 0: off
  };
  for (const Case& c : {Case{absl::ZeroDuration(), absl::ZeroDuration(), 15, 15},
                        Case{absl::Minutes(3), absl::Seconds(42), 180, 42},
                        Case{absl::Seconds(-1), absl::Seconds(-1), 0, 0}}) {
    auto l = Listen("tcp", "127.0.0.1:0", ListenOptions{.keep_alive = c.listen});
    ASSERT_TRUE(l.ok()) << l.status();
    auto d = Dial(Context(), "tcp", (*l)->Addr(), DialOptions{.keep_alive = c.dial});
    ASSERT_TRUE(d.ok()) << d.status();
    auto a = (*l)->Accept();
    ASSERT_TRUE(a.ok()) << a.status();
    EXPECT_EQ(KeepAliveSeconds(**a), c.accepted) << c.listen;
    EXPECT_EQ(KeepAliveSeconds(**d), c.dialled) << c.dial;
  }
  auto [p, q] = PipeConns();
  EXPECT_EQ(SocketFD(*p), -1);
}

// A dial from a chosen local host comes from it; one of no matching family
// fails.
TEST(TCP, DialFromALocalHost) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.status();
  auto d = Dial(Context(), "tcp", (*l)->Addr(), DialOptions{.local_host = "127.0.0.2"});
  ASSERT_TRUE(d.ok()) << d.status();
  auto a = (*l)->Accept();
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ((*a)->RemoteAddr().rfind("127.0.0.2:", 0), 0u) << (*a)->RemoteAddr();
  EXPECT_EQ((*d)->LocalAddr(), (*a)->RemoteAddr());
  EXPECT_FALSE(Dial(Context(), "tcp", (*l)->Addr(), DialOptions{.local_host = "::1"}).ok());
}

TEST(TCP, AddressesAndPeerClose) {
  auto p = Connect();
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
  EXPECT_EQ(p.client->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
  ASSERT_TRUE(p.server->Close().ok());
  char c;
  auto r = p.client->Read(&c, 1);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*r, 0u);
}

TEST(TCP, CloseUnblocksAccept) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  absl::Status st;
  testutil::BlockProbe accepting;
  std::thread t([&] {
    accepting.Arrive();
    st = (*l)->Accept().status();
  });
  ASSERT_TRUE(accepting.WaitBlocked());
  const std::string addr = (*l)->Addr();
  ASSERT_TRUE((*l)->Close().ok());
  // Refused at once, whether or not the Accept has returned yet.
  EXPECT_FALSE(Dial(Context(), "tcp", addr).ok());
  t.join();
  EXPECT_FALSE(st.ok());
}

// An accept that failed for want of descriptors takes the queued
// connections soon after descriptors come free, however long it failed.
TEST(TCP, AcceptResumesSoonAfterDescriptorsComeFree) {
#if defined(__SANITIZE_ADDRESS__)
  // Not ours: UBSan's vptr check (built with ASan here) looks at an object
  // it has not seen before by writing it to a pipe, and with no descriptor
  // left it reports that object (the new thread's state, then the accepted
  // connection) as having an invalid vptr and ends the program.
  GTEST_SKIP() << "UBSan's vptr check needs free descriptors";
#endif
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::vector<ConnPtr> dialled;  // queued before the descriptors run out
  for (int i = 0; i < 3; ++i) {
    auto c = Dial(Context(), "tcp", (*l)->Addr());
    ASSERT_TRUE(c.ok());
    dialled.push_back(*c);
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Every descriptor up to a lowered limit taken.
  std::vector<int> fill = {::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(fill[0], 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(fill[0]) + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fill.push_back(fd);
  }
  absl::Mutex mu;
  absl::Time accepted = absl::InfinitePast();
  std::thread acc([&] {
    auto c = (*l)->Accept();
    absl::MutexLock m(&mu);
    accepted = c.ok() ? absl::Now() : absl::InfiniteFuture();
  });
  absl::SleepFor(absl::Milliseconds(1300));  // a pause: the accept keeps failing meanwhile
  {
    absl::MutexLock m(&mu);
    EXPECT_EQ(accepted, absl::InfinitePast());
  }
  ::close(fill.back());
  fill.pop_back();
  const absl::Time freed = absl::Now();
  acc.join();
  for (int fd : fill) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  absl::MutexLock m(&mu);
  EXPECT_LT(accepted - freed, absl::Milliseconds(250));
}

TEST(TCP, DialErrors) {
  // A port nobody listens on.
  std::string addr = rt::testutil::FreeLoopbackAddr();
  ASSERT_FALSE(addr.empty());
  auto c = Dial(Context(), "tcp", addr);
  EXPECT_TRUE(absl::IsUnavailable(c.status())) << c.status();
  EXPECT_NE(c.status().message().find("dial tcp " + addr), std::string::npos);

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(absl::IsCancelled(Dial(ctx, "tcp", "127.0.0.1:1").status()));
  EXPECT_FALSE(Dial(Context(), "tcp", "no-port").ok());
  EXPECT_FALSE(Dial(Context(), "udp", "127.0.0.1:1").ok());
}

TEST(TCP, DialContextEndsAHangingConnect) {
  // A listener with a full accept queue drops further SYNs, so a connect hangs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  std::vector<ConnPtr> filled;
  bool hung = false;
  for (int i = 0; i < 8 && !hung; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), absl::Milliseconds(300));
    auto c = Dial(ctx, "tcp", addr);
    cancel();
    if (c.ok()) {
      filled.push_back(*c);
      continue;
    }
    hung = true;
    // The context's end, not the connect's own time-out, ended the dial.
    EXPECT_TRUE(absl::IsDeadlineExceeded(c.status())) << c.status();
    EXPECT_TRUE(absl::EndsWith(c.status().message(), "context deadline exceeded")) << c.status();
  }
  ::close(fd);
  if (!hung) GTEST_SKIP() << "the kernel accepted every connection";

  // Cancelling (rather than a deadline) ends the wait too.
  int fd2 = ::socket(AF_INET, SOCK_STREAM, 0);
  sin.sin_port = 0;
  ASSERT_EQ(::bind(fd2, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(fd2, 0), 0);
  len = sizeof sin;
  ::getsockname(fd2, reinterpret_cast<sockaddr*>(&sin), &len);
  addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  std::vector<ConnPtr> filled2;
  absl::Status last;
  for (int i = 0; i < 8; ++i) {
    auto [ctx, cancel] = WithCancel(Context());
    testutil::BlockProbe dialing;
    std::atomic<bool> returned{false};
    std::thread t([&, cancel = cancel] {
      // A dial the backlog still takes returns at once: nothing to cancel.
      dialing.WaitBlocked(absl::Seconds(20), [&] { return returned.load(); });
      cancel();
    });
    dialing.Arrive();
    auto c = Dial(ctx, "tcp", addr);
    returned = true;
    t.join();
    if (!c.ok()) {
      last = c.status();
      break;
    }
    filled2.push_back(*c);
  }
  ::close(fd2);
  EXPECT_TRUE(absl::IsCancelled(last)) << last;
}

TEST(TCP, DialByNameAndUnixSocket) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string host, port;
  ASSERT_TRUE(SplitHostPort((*l)->Addr(), &host, &port).ok());
  std::thread t([&] { (*l)->Accept().IgnoreError(); });
  auto c = Dial(Context(), "tcp4", "localhost:" + port);
  t.join();
  EXPECT_TRUE(c.ok()) << c.status();

  std::string path = testing::TempDir() + "/conn_test.sock";
  ::unlink(path.c_str());
  auto ul = Listen("unix", path);
  ASSERT_TRUE(ul.ok()) << ul.status();
  std::thread ut([&] {
    auto s = (*ul)->Accept();
    ASSERT_TRUE(s.ok());
    (*s)->Write("unix").IgnoreError();
  });
  auto uc = Dial(Context(), "unix", path);
  ASSERT_TRUE(uc.ok()) << uc.status();
  EXPECT_EQ(ReadExactly(**uc, 4), "unix");
  ut.join();
}

TEST(Pipe, CloseGivesPeerEOFAndWriteError) {
  auto [a, b] = PipeConns();
  ASSERT_TRUE(a->Write("left").ok());
  ASSERT_TRUE(a->Close().ok());
  EXPECT_EQ(ReadExactly(*b, 4), "left");  // data written before Close is still delivered
  char c;
  EXPECT_EQ(*b->Read(&c, 1), 0u);
  EXPECT_FALSE(b->Write("x").ok());
}

TEST(WithPrefix, ReadsPrefixThenInner) {
  auto [a, b] = PipeConns();
  ConnPtr p = WithPrefix(b, "abc");
  ASSERT_TRUE(a->Write("def").ok());
  char buf[2];
  std::string got;
  while (got.size() < 6) {
    auto r = p->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "abcdef");
  ASSERT_TRUE(p->Write("up").ok());
  EXPECT_EQ(ReadExactly(*a, 2), "up");
  EXPECT_EQ(WithPrefix(b, ""), b);
}

TEST(ChanListener, HandsOverInOrderAndClosesLeftovers) {
  ChanListener l("test");
  auto [a1, b1] = PipeConns();
  auto [a2, b2] = PipeConns();
  auto [a3, b3] = PipeConns();
  ASSERT_TRUE(l.Push(a1).ok());
  ASSERT_TRUE(l.Push(a2).ok());
  auto c = l.Accept();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, a1);
  ASSERT_TRUE(l.Close().ok());
  // a2 was never accepted: closing the listener closes it.
  char ch;
  EXPECT_EQ(*b2->Read(&ch, 1), 0u);
  EXPECT_FALSE(l.Accept().ok());
  EXPECT_FALSE(l.Push(a3).ok());
  EXPECT_EQ(*b3->Read(&ch, 1), 0u);
  EXPECT_EQ(l.Addr(), "test");
}

TEST(ChanListener, CloseUnblocksAccept) {
  ChanListener l;
  absl::Status st;
  testutil::BlockProbe accepting;
  std::thread t([&] {
    accepting.Arrive();
    st = l.Accept().status();
  });
  ASSERT_TRUE(accepting.WaitBlocked());
  l.Close().IgnoreError();
  t.join();
  EXPECT_FALSE(st.ok());
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"a.example:80", "a.example", "80", true},
      {":0", "", "0", true},
      {"[::1]:443", "::1", "443", true},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", true},
      {"127.0.0.1:", "127.0.0.1", "", true},
      {"noport", "", "", false},
      {"::1:80", "", "", false},
      {"[::1]", "", "", false},
      {"[::1]x:80", "", "", false},
  };
  for (const auto& c : cases) {
    std::string h, p;
    absl::Status s = SplitHostPort(c.in, &h, &p);
    EXPECT_EQ(s.ok(), c.ok) << c.in << " " << s;
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
      if (!c.host.empty()) { EXPECT_EQ(JoinHostPort(h, p), c.in); }
    }
  }
}

}  // namespace
}  // namespace rt::net

namespace rt::net {
namespace {

// What one readable notice saw: the Read it made when it ran.
struct Noticed {
  Event ran;
  absl::Status status;
  std::string got;
  // The notice's fn: one Read, which must not wait (its deadline is far).
  std::function<void()> Fn(ConnPtr c) {
    return [this, c] {
      char buf[64];
      auto r = c->Read(buf, sizeof buf);
      status = r.status();
      if (r.ok()) got.assign(buf, *r);
      ran.Fire();
    };
  }
};

// The readable notice of a TCP connection fires once for each way a Read
// stops waiting, and the Read it makes then returns at once.
TEST(Readable, FiresWhenAReadWouldNotWait) {
  const struct {
    const char* name;
    std::function<void(TCPPair&)> before, after;  // around arming the notice
    std::string got;
    absl::StatusCode code;
  } cases[] = {
      {"bytes arrive", nullptr, [](TCPPair& p) { ASSERT_TRUE(p.client->Write("hi").ok()); }, "hi",
       absl::StatusCode::kOk},
      {"bytes already there",
       [](TCPPair& p) {
         ASSERT_TRUE(p.client->Write("early").ok());
         pollfd pf{SocketFD(*p.server), POLLIN, 0};
         ASSERT_EQ(::poll(&pf, 1, 10000), 1);  // in the socket before the notice is armed
       },
       nullptr, "early", absl::StatusCode::kOk},
      {"peer closes", nullptr, [](TCPPair& p) { ASSERT_TRUE(p.client->Close().ok()); }, "", absl::StatusCode::kOk},
      {"closed here", nullptr, [](TCPPair& p) { ASSERT_TRUE(p.server->Close().ok()); }, "",
       absl::StatusCode::kFailedPrecondition},
      {"deadline passes", nullptr,
       [](TCPPair& p) { ASSERT_TRUE(p.server->SetReadDeadline(absl::Now() + absl::Milliseconds(30)).ok()); }, "",
       absl::StatusCode::kDeadlineExceeded},
      {"deadline already past",
       [](TCPPair& p) { ASSERT_TRUE(p.server->SetReadDeadline(absl::InfinitePast()).ok()); }, nullptr, "",
       absl::StatusCode::kDeadlineExceeded},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TCPPair p = Connect();
    if (tc.before) tc.before(p);
    Noticed n;
    ASSERT_TRUE(p.server->NotifyReadable(n.Fn(p.server)));
    if (tc.after) tc.after(p);
    ASSERT_TRUE(n.ran.WaitFor(absl::Seconds(10)));
    EXPECT_EQ(n.status.code(), tc.code) << n.status;
    EXPECT_EQ(n.got, tc.got);
    EXPECT_FALSE(p.server->CancelReadable());  // it ran
  }
}

// A cancelled notice never runs; a notice armed from inside its own fn
// (a server parking a connection again) fires for the next bytes.
TEST(Readable, CancelTakesBackAndFnMayArmAgain) {
  TCPPair p = Connect();
  std::atomic<int> cancelled_ran{0};
  ASSERT_TRUE(p.server->NotifyReadable([&] { ++cancelled_ran; }));
  EXPECT_TRUE(p.server->CancelReadable());
  EXPECT_FALSE(p.server->CancelReadable());

  Noticed second;
  Event first_ran;
  ConnPtr srv = p.server;
  ASSERT_TRUE(srv->NotifyReadable([&, srv] {
    char b[8];
    auto r = srv->Read(b, sizeof b);
    EXPECT_TRUE(r.ok() && *r == 1) << r.status();
    EXPECT_TRUE(srv->NotifyReadable(second.Fn(srv)));
    first_ran.Fire();
  }));
  ASSERT_TRUE(p.client->Write("1").ok());
  ASSERT_TRUE(first_ran.WaitFor(absl::Seconds(10)));
  EXPECT_FALSE(second.ran.WaitFor(absl::Milliseconds(50)));  // nothing new yet
  ASSERT_TRUE(p.client->Write("2").ok());
  ASSERT_TRUE(second.ran.WaitFor(absl::Seconds(10)));
  EXPECT_EQ(second.got, "2");
  EXPECT_EQ(cancelled_ran, 0);
}

// A prefix still to read fires at once; then the inner Conn's bytes do.
// Connections that cannot be parked say so.
TEST(Readable, PrefixFiresAtOnceAndPipesCannotPark) {
  TCPPair p = Connect();
  ConnPtr c = WithPrefix(p.server, "pre");
  Noticed first, second;
  ASSERT_TRUE(c->NotifyReadable(first.Fn(c)));
  ASSERT_TRUE(first.ran.WaitFor(absl::Seconds(10)));
  EXPECT_EQ(first.got, "pre");
  ASSERT_TRUE(c->NotifyReadable(second.Fn(c)));
  ASSERT_TRUE(p.client->Write("inner").ok());
  ASSERT_TRUE(second.ran.WaitFor(absl::Seconds(10)));
  EXPECT_EQ(second.got, "inner");

  auto [a, b] = PipeConns();
  EXPECT_FALSE(a->NotifyReadable([] { ADD_FAILURE() << "ran"; }));
}

// A fn may run long (a request being served): the poller's tasks that run
// such fns do not keep other parked connections from their turn, however
// many of them block at once.
TEST(Readable, FnsThatBlockDoNotHoldUpOtherConnections) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int blockers = 2 * std::max(2, CPU_COUNT(&set)) + 2;  // more than the tasks that wait
  Event release;
  absl::Mutex mu;
  int blocked = 0;  // guarded by mu
  std::vector<TCPPair> pairs;
  for (int i = 0; i < blockers; ++i) {
    pairs.push_back(Connect());
    // release by value (copies share the event): a fn still waking from
    // it may outlive this test's frame.
    ASSERT_TRUE(pairs.back().server->NotifyReadable([&mu, &blocked, release] {
      {
        absl::MutexLock l(&mu);
        ++blocked;
      }
      release.WaitFor(absl::Seconds(30));
    }));
  }
  absl::Cleanup unblock = [&] { release.Fire(); };
  for (auto& p : pairs) ASSERT_TRUE(p.client->Write("x").ok());
  {
    absl::MutexLock l(&mu);
    auto all = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu) { return blocked == blockers; };
    ASSERT_TRUE(mu.AwaitWithTimeout(absl::Condition(&all), absl::Seconds(10))) << blocked << " of " << blockers;
  }
  TCPPair last = Connect();
  Noticed n;
  ASSERT_TRUE(last.server->NotifyReadable(n.Fn(last.server)));
  ASSERT_TRUE(last.client->Write("next").ok());
  ASSERT_TRUE(n.ran.WaitFor(absl::Seconds(10)));
  EXPECT_EQ(n.got, "next");
}

// A descriptor that is no Conn is watched once per arming, for what was
// asked.
TEST(WatchFD, OnePerArmingUntilUnwatched) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  absl::Mutex mu;
  std::vector<uint32_t> got;  // guarded by mu
  uint64_t id = WatchFD(sv[0], [&](uint32_t events) {
    absl::MutexLock l(&mu);
    got.push_back(events);
  });
  ASSERT_NE(id, 0u);
  auto calls_reach = [&](size_t n) {
    absl::MutexLock l(&mu);
    auto enough = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu) { return got.size() >= n; };
    return mu.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(10));
  };
  ArmFD(id, sv[0], EPOLLOUT);  // writable at once
  ASSERT_TRUE(calls_reach(1));
  ASSERT_EQ(::write(sv[1], "x", 1), 1);  // not asked for: no call
  ArmFD(id, sv[0], EPOLLIN);
  ASSERT_TRUE(calls_reach(2));
  {
    absl::MutexLock l(&mu);
    EXPECT_TRUE(got[0] & EPOLLOUT);
    EXPECT_TRUE(got[1] & EPOLLIN);
  }
  UnwatchFD(id, sv[0]);
  ArmFD(id, sv[0], EPOLLIN);  // refused: no longer registered
  {
    absl::MutexLock l(&mu);
    EXPECT_EQ(got.size(), 2u);  // one call per arming
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace rt::net

namespace rt::net {
namespace {

TEST(FileListenerTest, AcceptsOnAPassedSocketAndRefusesOthers) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // A second descriptor of the same listening socket, as a service manager
  // would pass it.
  int fd = ::dup(SocketFD(*Dial(Background(), "tcp", (*l)->Addr()).value()));
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(FileListener(fd).ok());  // a connected socket, not a listener
  ::close(fd);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  auto fl = FileListener(lfd);
  ASSERT_TRUE(fl.ok()) << fl.status();
  auto c = Dial(Background(), "tcp", (*fl)->Addr());
  ASSERT_TRUE(c.ok()) << c.status();
  auto s = (*fl)->Accept();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*c)->Write("hi").ok());
  char buf[2];
  auto n = (*s)->Read(buf, 2);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
  EXPECT_TRUE((*fl)->Close().ok());
}

}  // namespace
}  // namespace rt::net

namespace rt::net {
namespace {

// A descriptor sent over a socket pair works on the other side; a byte
// without one, or the peer's close, is an error.
TEST(FDPassing, SendAndReceive) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok()) << pair.status();
  auto [conn, fd] = *pair;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_TRUE(SendFD(fd, p[1]).ok());
  ::close(p[1]);
  auto got = RecvFD(SocketFD(*conn));
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(::write(*got, "via", 3), 3);
  ::close(*got);
  char buf[8];
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 3);
  ::close(p[0]);

  // The Conn end carries bytes as any Conn does.
  ASSERT_TRUE(conn->Write("x").ok());
  ASSERT_EQ(::read(fd, buf, 1), 1);
  ASSERT_EQ(::write(fd, "y", 1), 1);
  EXPECT_FALSE(RecvFD(SocketFD(*conn)).ok());  // a byte alone
  ::close(fd);
  EXPECT_FALSE(RecvFD(SocketFD(*conn)).ok());  // closed
}

}  // namespace
}  // namespace rt::net
