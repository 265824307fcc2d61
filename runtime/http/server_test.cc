#include "runtime/http/server.h"

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/testing_blocked.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_threads.h"
#include "runtime/http/client.h"
#include "runtime/status.h"
#include "runtime/net/testing_certs.h"
#include "runtime/chan.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace rt::http {
namespace {

// A server on a loopback port, served on its own thread.
struct TestServer {
  std::unique_ptr<Server> srv;
  std::string addr;
  std::thread th;
  absl::Status served;

  TestServer(Handler h, ServerOptions o = {}) {
    srv = std::make_unique<Server>(std::move(h), std::move(o));
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.status();
    addr = (*l)->Addr();
    th = std::thread([this, l = std::move(*l)]() mutable { served = srv->Serve(std::move(l)); });
  }
  ~TestServer() {
    srv->Close();
    th.join();
    srv.reset();
  }
};

struct Resp {
  int status = 0;
  std::map<std::string, std::string> h;  // lower-case names
  std::string body;
  std::map<std::string, std::string> trailer;
  bool chunked = false;
};

// A hand-driven HTTP/1.1 client on one connection.
class Raw {
 public:
  explicit Raw(const std::string& addr) {
    auto c = net::Dial(Context(), "tcp", addr);
    EXPECT_TRUE(c.ok()) << c.status();
    c_ = *c;
    c_->SetReadDeadline(absl::Now() + absl::Seconds(20)).IgnoreError();
  }
  explicit Raw(net::ConnPtr c) : c_(std::move(c)) {}
  net::Conn& conn() { return *c_; }

  void Send(const std::string& s) { ASSERT_TRUE(c_->Write(s).ok()); }
  // False at EOF or error.
  bool Fill() {
    char b[16384];
    auto r = c_->Read(b, sizeof b);
    if (!r.ok() || *r == 0) return false;
    buf_.append(b, *r);
    return true;
  }
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t p = buf_.find("\r\n");
      if (p != std::string::npos) {
        *line = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }
  std::string ReadN(size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  bool ReadHead(Resp* r) {
    std::string line;
    if (!ReadLine(&line)) return false;
    std::vector<std::string> parts = absl::StrSplit(line, absl::MaxSplits(' ', 2));
    if (parts.size() < 2 || !absl::SimpleAtoi(parts[1], &r->status)) return false;
    while (ReadLine(&line) && !line.empty()) {
      size_t c = line.find(':');
      std::string k = absl::AsciiStrToLower(line.substr(0, c));
      std::string v(absl::StripAsciiWhitespace(line.substr(c + 1)));
      r->h[k] = r->h.count(k) ? r->h[k] + ", " + v : v;
    }
    r->chunked = r->h["transfer-encoding"] == "chunked";
    return true;
  }
  // One chunk of a chunked body; false after the last chunk (trailers read).
  bool ReadChunk(Resp* r, std::string* data) {
    std::string line;
    if (!ReadLine(&line)) return false;
    size_t n = std::stoul(line, nullptr, 16);
    if (n == 0) {
      while (ReadLine(&line) && !line.empty()) {
        size_t c = line.find(':');
        r->trailer[absl::AsciiStrToLower(line.substr(0, c))] = std::string(absl::StripAsciiWhitespace(line.substr(c + 1)));
      }
      return false;
    }
    *data = ReadN(n);
    ReadN(2);
    return true;
  }
  Resp Read(bool head = false) {
    Resp r;
    if (!ReadHead(&r)) return r;
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.chunked) {
      std::string d;
      while (ReadChunk(&r, &d)) r.body += d;
    } else if (r.h.count("content-length")) {
      r.body = ReadN(std::stoul(r.h["content-length"]));
    } else {
      while (Fill()) {
      }
      r.body.swap(buf_);
    }
    return r;
  }
  Resp Do(const std::string& req, bool head = false) {
    Send(req);
    return Read(head);
  }
  // True if the server closed the connection (EOF) within d.
  bool ClosedWithin(absl::Duration d) {
    c_->SetReadDeadline(absl::Now() + d).IgnoreError();
    char b;
    auto r = c_->Read(&b, 1);
    return r.ok() && *r == 0;
  }
  std::string& buffered() { return buf_; }

 private:
  net::ConnPtr c_;
  std::string buf_;
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return absl::StrCat("GET ", path, " HTTP/1.1\r\nHost: t.example\r\n", extra, "\r\n");
}

TEST(Server, SmallAnswersKeepAliveAndHead) {
  std::atomic<int> calls{0};
  std::set<std::string> remotes;
  absl::Mutex mu;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ++calls;
    {
      absl::MutexLock l(&mu);
      remotes.insert(r.remote_addr);
    }
    if (r.url.path == "/html") {
      w.Write("<html><body>hi</body></html>").IgnoreError();
      return;
    }
    if (r.url.path == "/empty") return;
    if (r.url.path == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x").ok());
      return;
    }
    if (r.proto == "HTTP/1.1") { EXPECT_EQ(r.host, "t.example"); }
    EXPECT_FALSE(r.header.Has("Host"));
    w.header().Set("X-Path", r.url.path);
    w.Write("hello, ").IgnoreError();
    w.Write(r.method).IgnoreError();
    EXPECT_EQ(w.written(), 7 + static_cast<int64_t>(r.method.size()));
  });
  Raw c(ts.addr);
  Resp r = c.Do(Get("/a"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello, GET");
  EXPECT_EQ(r.h["content-length"], "10");
  EXPECT_EQ(r.h["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.h["x-path"], "/a");
  EXPECT_FALSE(r.h["date"].empty());
  EXPECT_FALSE(r.chunked);

  r = c.Do("HEAD /b HTTP/1.1\r\nHost: t.example\r\n\r\n", /*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.h["content-length"], "11");  // what GET would have sent
  r = c.Do(Get("/html"));
  EXPECT_EQ(r.h["content-type"], "text/html; charset=utf-8");
  r = c.Do(Get("/empty"));
  EXPECT_EQ(r.h["content-length"], "0");
  r = c.Do(Get("/nocontent"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.h.count("content-length"), 0u);
  // Still the same connection, and nothing stray was sent.
  r = c.Do(Get("/again"));
  EXPECT_EQ(r.body, "hello, GET");
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(remotes.size(), 1u);

  // Connection: close ends it after the answer; HTTP/1.0 without keep-alive too.
  Resp rc = c.Do(Get("/last", "Connection: close\r\n"));
  EXPECT_EQ(rc.h["connection"], "close");
  EXPECT_TRUE(c.ClosedWithin(absl::Seconds(5)));
  Raw old(ts.addr);
  Resp r10 = old.Do("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r10.body, "hello, GET");
  EXPECT_TRUE(old.ClosedWithin(absl::Seconds(5)));
}

TEST(Server, MalformedRequestsGetPlainErrors) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, o);
  struct Case {
    std::string req;
    int status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(8000, 'x') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", 400},
  };
  for (const auto& cs : cases) {
    Raw c(ts.addr);
    Resp r = c.Do(cs.req);
    EXPECT_EQ(r.status, cs.status) << cs.req.substr(0, 60);
    EXPECT_EQ(r.h["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.h["connection"], "close");
    EXPECT_TRUE(c.ClosedWithin(absl::Seconds(5)));
  }
}

// A single field too large for the field store (64 KiB and more) in the head
// or in a chunked body's trailer: the server answers or closes, and serves the
// next client. Heads of this size are within max_header_bytes.
TEST(Server, OversizedFieldsInHeadsAndTrailersAreRefused) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/read") {
      auto body = ReadAll(*r.body);
      if (!body.ok()) return Error(w, std::string(body.status().message()), absl::IsResourceExhausted(body.status()) ? 431 : 400);
    }
    w.Write("ok").IgnoreError();
  });
  const std::string big(70000, 'x');
  const std::string huge(900 << 10, 'y');
  const std::string chunked = "POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  struct Case {
    std::string name, req;
    int status;  // 0: the connection ends without an answer
  } cases[] = {
      {"value", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"value at the store's limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(65534, 'x') + "\r\n\r\n", 431},
      {"900 KiB value", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + huge + "\r\n\r\n", 431},
      {"name", "GET / HTTP/1.1\r\nHost: a\r\n" + big + ": v\r\n\r\n", 431},
      {"Host", "GET / HTTP/1.1\r\nHost: " + big + "\r\n\r\n", 431},
      {"trailer read by the handler", chunked + "X-T: " + big + "\r\n\r\n", 431},
      {"trailer name read by the handler", chunked + big + ": v\r\n\r\n", 431},
      {"trailer of an unread body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + big + "\r\n\r\n", 200},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Raw c(ts.addr);
    Resp r = c.Do(cs.req);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_TRUE(c.ClosedWithin(absl::Seconds(5)));
    Raw next(ts.addr);
    EXPECT_EQ(next.Do(Get("/")).body, "ok");
  }
  // A field just below the limit still passes.
  Raw c(ts.addr);
  EXPECT_EQ(c.Do(Get("/", "X-Big: " + std::string(60000, 'x') + "\r\n")).body, "ok");
}

TEST(Server, ErrorHelperFormat) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Length", "99");
    if (r.url.path == "/nf") return NotFound(w, r);
    Error(w, "boom", 503);
  });
  Raw c(ts.addr);
  Resp r = c.Do(Get("/"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "boom\n");
  EXPECT_EQ(r.h["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.h["x-content-type-options"], "nosniff");
  EXPECT_EQ(r.h["content-length"], "5");
  r = c.Do(Get("/nf"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST(Server, HandlerThatThrowsCostsOnlyItsConnection) {
  absl::Mutex mu;
  std::vector<std::string> logged;
  ServerOptions o;
  o.error_log = [&](const std::string& m) {
    absl::MutexLock l(&mu);
    logged.push_back(m);
  };
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.url.path == "/throw") throw std::runtime_error("bad state");
        w.Write("fine").IgnoreError();
      },
      o);
  Raw bad(ts.addr);
  bad.Send(Get("/throw"));
  EXPECT_TRUE(bad.ClosedWithin(absl::Seconds(5)));
  Raw good(ts.addr);
  EXPECT_EQ(good.Do(Get("/")).body, "fine");
  absl::MutexLock l(&mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("bad state"), std::string::npos);
}

TEST(Server, StreamsWithFlushEachWriteAndTrailers) {
  Event first_seen;
  std::atomic<bool> handler_done{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    w.header().Set("Trailer", "Process-State");
    w.SetFlushEachWrite(true);
    w.Write("first").IgnoreError();
    // The client must see the first chunk while the handler is still running.
    EXPECT_TRUE(first_seen.WaitFor(absl::Seconds(10)));
    w.Write("second").IgnoreError();
    w.header().Set("Process-State", "exit status 3");
    handler_done = true;
  });
  Raw c(ts.addr);
  c.Send(Get("/exec"));
  Resp r;
  ASSERT_TRUE(c.ReadHead(&r));
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.h["trailer"], "Process-State");
  EXPECT_EQ(r.h.count("process-state"), 0u);
  std::string d;
  ASSERT_TRUE(c.ReadChunk(&r, &d));
  EXPECT_EQ(d, "first");
  EXPECT_FALSE(handler_done);
  first_seen.Fire();
  ASSERT_TRUE(c.ReadChunk(&r, &d));
  EXPECT_EQ(d, "second");
  EXPECT_FALSE(c.ReadChunk(&r, &d));
  EXPECT_EQ(r.trailer["process-state"], "exit status 3");
  // Keep-alive still works after a chunked answer.
  EXPECT_EQ(c.Do(Get("/x")).status, 200);
}

TEST(Server, BuffersSmallWritesUntilFlushAndStreamsLargeOnes) {
  Event go;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/big") {
      std::string chunk(100000, 'b');
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.Write(chunk).ok());
      return;
    }
    w.Write("a").IgnoreError();
    w.Write("b").IgnoreError();
    ASSERT_TRUE(w.Flush().ok());
    EXPECT_TRUE(go.WaitFor(absl::Seconds(10)));
    w.Write("c").IgnoreError();
  });
  Raw c(ts.addr);
  c.Send(Get("/"));
  Resp r;
  ASSERT_TRUE(c.ReadHead(&r));
  std::string d;
  ASSERT_TRUE(c.ReadChunk(&r, &d));
  EXPECT_EQ(d, "ab");  // two writes, one flush, one chunk
  go.Fire();
  ASSERT_TRUE(c.ReadChunk(&r, &d));
  EXPECT_EQ(d, "c");
  EXPECT_FALSE(c.ReadChunk(&r, &d));
  Resp big = c.Do(Get("/big"));
  EXPECT_TRUE(big.chunked);
  EXPECT_EQ(big.body, std::string(1000000, 'b'));
}

TEST(Server, DeclaredContentLengthIsEnforced) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Length", "4");
    if (r.url.path == "/over") {
      EXPECT_TRUE(w.Write("abc").ok());
      EXPECT_FALSE(w.Write("de").ok());
      EXPECT_TRUE(w.Write("d").ok());
    } else {
      w.Write("ab").IgnoreError();  // short: the connection must not be reused
    }
  });
  Raw c(ts.addr);
  Resp r = c.Do(Get("/over"));
  EXPECT_EQ(r.body, "abcd");
  Raw s(ts.addr);
  s.Send(Get("/short"));
  Resp sr;
  ASSERT_TRUE(s.ReadHead(&sr));
  EXPECT_EQ(sr.h["content-length"], "4");
  EXPECT_EQ(s.ReadN(2), "ab");
  EXPECT_TRUE(s.ClosedWithin(absl::Seconds(5)));
}

TEST(Server, StreamsRequestBodiesAndTrailers) {
  Event got_first;
  std::string seen_body;
  Header seen_trailer;
  int64_t seen_len = 0;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    seen_len = r.content_length;
    char buf[64];
    auto n = r.body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.status();
    seen_body.assign(buf, *n);
    got_first.Fire();
    auto rest = ReadAll(*r.body);
    ASSERT_TRUE(rest.ok()) << rest.status();
    seen_body += *rest;
    seen_trailer = r.trailer;
    w.Write(absl::StrCat("got ", seen_body.size())).IgnoreError();
  });
  Raw c(ts.addr);
  c.Send("POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: Digest\r\n\r\n5\r\nhello\r\n");
  // The handler reads the first chunk before the rest exists.
  ASSERT_TRUE(got_first.WaitFor(absl::Seconds(10)));
  EXPECT_EQ(seen_body, "hello");
  c.Send("6\r\n world\r\n0\r\nDigest: sha-256=abc\r\n\r\n");
  Resp r = c.Read();
  EXPECT_EQ(r.body, "got 11");
  EXPECT_EQ(seen_body, "hello world");
  EXPECT_EQ(seen_len, -1);
  EXPECT_EQ(seen_trailer.Get("Digest"), "sha-256=abc");

  // Content-Length bodies, and a 100-continue handshake.
  c.Send("PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
  Resp cont = c.Read();
  EXPECT_EQ(cont.status, 100);
  c.Send("abcdefghijk");
  r = c.Read();
  EXPECT_EQ(r.body, "got 11");
  EXPECT_EQ(seen_len, 11);
  EXPECT_EQ(seen_body, "abcdefghijk");
}

TEST(Server, UnreadBodiesAreDrainedOrTheConnectionClosed) {
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ignored body").IgnoreError(); });
  Raw c(ts.addr);
  // A small unread body is discarded and the connection kept.
  Resp r = c.Do("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n12345");
  EXPECT_EQ(r.body, "ignored body");
  EXPECT_EQ(c.Do(Get("/")).status, 200);
  // A large one: the answer still arrives, then the connection ends.
  Raw big(ts.addr);
  big.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\nxxxx");
  Resp br = big.Read();
  EXPECT_EQ(br.body, "ignored body");
  EXPECT_EQ(br.h["connection"], "close");
  EXPECT_TRUE(big.ClosedWithin(absl::Seconds(5)));
}

TEST(Server, PipelinedRequestsAndReadAheadByte) {
  Event slow_in, after_sent;
  std::atomic<bool> gone{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") {
      slow_in.Fire();
      // The handler's work, during which /after arrives.
      after_sent.WaitFor(absl::Seconds(20));
      // Then a while for the watcher to see the arrived bytes, which are no
      // sign of the client going away. (A pause: what is checked is that
      // ClientGone does not fire.)
      gone = w.ClientGone().WaitFor(absl::Milliseconds(100));
    }
    w.Write(r.url.path).IgnoreError();
  });
  Raw c(ts.addr);
  c.Send(Get("/one") + Get("/two"));
  EXPECT_EQ(c.Read().body, "/one");
  EXPECT_EQ(c.Read().body, "/two");
  // The next request arrives while the handler runs: the byte read ahead
  // to watch for the client going away must not be lost.
  c.Send(Get("/slow"));
  ASSERT_TRUE(slow_in.WaitFor(absl::Seconds(20)));
  c.Send(Get("/after"));
  after_sent.Fire();
  EXPECT_EQ(c.Read().body, "/slow");
  EXPECT_EQ(c.Read().body, "/after");
  EXPECT_FALSE(gone);
}

TEST(Server, ClientGoneFiresAndEndsContext) {
  // Without a body, and with one the handler reads exactly to its length
  // (never seeing the end of the stream itself).
  for (const std::string& req : {Get("/wait"), std::string("POST /wait HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc")}) {
    Event entered, observed;
    std::atomic<bool> gone{false}, ctx_done{false};
    TestServer ts([&](ResponseWriter& w, Request& r) {
      if (r.content_length > 0) {
        std::string b(r.content_length, '\0');
        ASSERT_TRUE(ReadFull(*r.body, b.data(), b.size()).ok());
      }
      entered.Fire();
      gone = w.ClientGone().WaitFor(absl::Seconds(10));
      ctx_done = r.ctx.WaitFor(absl::Seconds(1));
      observed.Fire();
    });
    {
      Raw c(ts.addr);
      c.Send(req);
      ASSERT_TRUE(entered.WaitFor(absl::Seconds(10)));
      c.conn().Close().IgnoreError();
    }
    ASSERT_TRUE(observed.WaitFor(absl::Seconds(15)));
    EXPECT_TRUE(gone) << req;
    EXPECT_TRUE(ctx_done) << req;
  }
}

// The threads of this process.
int ThreadCount() {
  auto st = rt::ReadFile("/proc/self/status");
  if (!st.ok()) return -1;
  size_t at = st->find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(st->c_str() + at + 9);
}

// Handlers that run long are watched for their clients leaving without a
// thread of their own: the connections' tasks are all it takes.
TEST(Server, SlowRequestsShareOnePeerCloseWatcher) {
  constexpr int kConns = 40;
  std::atomic<int> entered{0}, gone{0};
  std::atomic<int> want{1};
  Event all_in[2], all_gone[2], release;
  std::atomic<int> round{0};
  TestServer ts([&](ResponseWriter& w, Request&) {
    int k = round;
    if (++entered == want) all_in[k].Fire();
    Select()
        .On(w.ClientGone(),
            [&] {
              if (++gone == want) all_gone[k].Fire();
            })
        .On(release, [] {})
        .Wait();
  });
  // One slow request first, so that the watcher is running before the count.
  {
    Raw warm(ts.addr);
    warm.Send(Get("/"));
    ASSERT_TRUE(all_in[0].WaitFor(absl::Seconds(20)));
    warm.conn().Close().IgnoreError();
    ASSERT_TRUE(all_gone[0].WaitFor(absl::Seconds(20)));
  }
  entered = 0;
  gone = 0;
  want = kConns;
  round = 1;
  int before = ThreadCount();
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<Raw>(ts.addr));
    clients.back()->Send(Get("/"));
  }
  ASSERT_TRUE(all_in[1].WaitFor(absl::Seconds(20)));
  // Long past any delay before a watch starts: still one thread per connection.
  // (A sleep: what is checked is that no thread appears, which has no event.)
  absl::SleepFor(absl::Milliseconds(50));
  EXPECT_LE(ThreadCount() - before, kConns + 2);
  for (auto& c : clients) c->conn().Close().IgnoreError();
  EXPECT_TRUE(all_gone[1].WaitFor(absl::Seconds(20)));
  EXPECT_EQ(gone.load(), kConns);
  release.Fire();
}

TEST(Server, ClientThatStaysDoesNotFireClientGone) {
  std::atomic<bool> gone{true};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    gone = w.ClientGone().WaitFor(absl::Milliseconds(150)) || r.ctx.Done();
    w.Write("done").IgnoreError();
  });
  Raw c(ts.addr);
  EXPECT_EQ(c.Do(Get("/")).body, "done");
  EXPECT_FALSE(gone);
}

TEST(Server, TakeOverAfter101KeepsBufferedBytes) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/late") {
      w.Write("x").IgnoreError();
      w.Flush().IgnoreError();
      EXPECT_FALSE(w.TakeOver().ok());
      return;
    }
    w.header().Set("Upgrade", "revdial");
    w.header().Set("Connection", "Upgrade");
    w.WriteHeader(101);
    auto t = w.TakeOver();
    ASSERT_TRUE(t.ok()) << t.status();
    EXPECT_FALSE(w.Write("no").ok());
    // The bytes the client sent right behind the request reach us first.
    char buf[5];
    ASSERT_TRUE(ReadFull(*t->conn, buf, 5).ok());
    EXPECT_EQ(std::string(buf, 5), "hello");
    net::ConnPtr conn = t->conn;
    EXPECT_TRUE(rt::Spawn([conn] {
      // The handler owns the connection; it outlives the handler.
      conn->Write("world").IgnoreError();
      conn->Close().IgnoreError();
    }).ok());
  });
  Raw c(ts.addr);
  c.Send(Get("/up", "Connection: Upgrade\r\nUpgrade: revdial\r\n") + "hello");
  Resp r;
  ASSERT_TRUE(c.ReadHead(&r));
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.h["upgrade"], "revdial");
  EXPECT_EQ(c.ReadN(5), "world");
  EXPECT_TRUE(c.ClosedWithin(absl::Seconds(5)));

  Raw late(ts.addr);
  EXPECT_EQ(late.Do(Get("/late")).body, "x");
}

TEST(Server, ShutdownDoesNotWaitForTakenOverConnections) {
  Event taken, release, read;
  std::string got;
  TestServer ts([&](ResponseWriter& w, Request&) {
    auto t = w.TakeOver();
    ASSERT_TRUE(t.ok());
    taken.Fire();
    release.WaitFor(absl::Seconds(10));  // the handler keeps serving the taken connection
    char buf[4];
    if (ReadFull(*t->conn, buf, 4).ok()) got.assign(buf, 4);
    read.Fire();
    t->conn->Close().IgnoreError();
  });
  Raw c(ts.addr);
  c.Send(Get("/tunnel"));
  ASSERT_TRUE(taken.WaitFor(absl::Seconds(10)));
  // Shutdown does not wait for the taken connection: it returns before its
  // context ends (which it would report).
  auto [ctx, cancel] = WithTimeout(Context(), absl::Seconds(30));
  EXPECT_TRUE(ts.srv->Shutdown(ctx).ok());
  EXPECT_TRUE(ctx.Err().ok());
  cancel();
  // Nor does Close touch it.
  ts.srv->Close();
  ASSERT_TRUE(c.conn().Write("ping").ok());
  release.Fire();
  ASSERT_TRUE(read.WaitFor(absl::Seconds(10)));
  EXPECT_EQ(got, "ping");
}

TEST(Server, TimeOuts) {
  ServerOptions o;
  o.read_header_timeout = absl::Milliseconds(150);
  o.idle_timeout = absl::Milliseconds(150);
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, o);
  {
    // A request whose header never completes is dropped. The limit runs
    // from the accept, so the time is taken before the connection is made:
    // a loaded machine may let any time pass between the accept and the
    // client's next step.
    absl::Time start = absl::Now();
    Raw c(ts.addr);
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_TRUE(c.ClosedWithin(absl::Seconds(5)));
    EXPECT_GE(absl::Now() - start, absl::Milliseconds(100));
  }
  {
    // An idle keep-alive connection is closed after the idle time-out, on
    // the server's clock.
    FakeClock* clock = rt::testutil::NewLastingFakeClock();  // connection tasks may outlive the block
    ServerOptions fo = o;
    fo.clock = clock;
    TestServer fs([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, fo);
    Raw c(fs.addr);
    EXPECT_EQ(c.Do(Get("/")).body, "ok");
    ASSERT_TRUE(clock->WaitForPendingWithin(1, absl::Milliseconds(150)));
    EXPECT_FALSE(clock->WaitForPendingWithin(1, absl::Milliseconds(149), absl::ZeroDuration()));
    // The next request within the limit is served and waits anew.
    clock->Advance(absl::Milliseconds(100));
    EXPECT_EQ(c.Do(Get("/")).body, "ok");
    ASSERT_TRUE(clock->WaitForPendingWithin(1, absl::Milliseconds(150)));
    EXPECT_FALSE(clock->WaitForPendingWithin(1, absl::Milliseconds(149), absl::ZeroDuration()));
    clock->Advance(absl::Milliseconds(150));
    EXPECT_TRUE(c.ClosedWithin(absl::Seconds(5)));
  }
  {
    // A client that sends its header in two parts, with a pause between
    // them, within the limit is served. The limit is the connection's
    // real-time deadline, so it is ample here: on a loaded machine the
    // client's steps may lag by far more than the pause.
    ServerOptions so;
    so.read_header_timeout = absl::Seconds(20);
    TestServer ss([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, so);
    Raw c(ss.addr);
    c.Send("GET / HTTP/1.1\r\n");
    // (A sleep: the pause is what must fit within the real-time limit.)
    absl::SleepFor(absl::Milliseconds(50));
    c.Send("Host: a\r\n\r\n");
    EXPECT_EQ(c.Read().body, "ok");
  }
}

TEST(Server, ReadTimeoutCoversTheBody) {
  ServerOptions o;
  o.read_timeout = absl::Milliseconds(200);
  absl::Status body_err;
  std::atomic<bool> ran{false};
  Event done;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        ran = true;
        body_err = ReadAll(*r.body).status();
        done.Fire();
        Error(w, "body timed out", 408);
      },
      o);
  // The limit runs from the accept, in real time: on a loaded machine the
  // head itself may come after it, and the connection is closed before any
  // handler runs. Such a try shows nothing and is made again.
  for (int attempt = 1;; ++attempt) {
    Raw c(ts.addr);
    c.conn().Write("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc").IgnoreError();  // 7 bytes never come
    Resp r = c.Read();
    if (!ran) {
      ASSERT_LT(attempt, 5) << "the head never came within the limit";
      continue;
    }
    ASSERT_TRUE(done.WaitFor(absl::Seconds(10)));
    EXPECT_TRUE(absl::IsDeadlineExceeded(body_err)) << body_err;
    EXPECT_EQ(r.status, 408);
    EXPECT_TRUE(c.ClosedWithin(absl::Seconds(5)));
    break;
  }
}

TEST(Server, WriteTimeoutEndsAStuckAnswer) {
  ServerOptions o;
  o.write_timeout = absl::Milliseconds(200);
  absl::Status last;
  Event done;
  TestServer ts(
      [&](ResponseWriter& w, Request&) {
        std::string chunk(1 << 20, 'z');
        for (int i = 0; i < 512 && last.ok(); ++i) last = w.Write(chunk);
        done.Fire();
      },
      o);
  Raw c(ts.addr);
  c.Send(Get("/"));  // and never read
  ASSERT_TRUE(done.WaitFor(absl::Seconds(20)));
  EXPECT_TRUE(absl::IsDeadlineExceeded(last)) << last;
}

TEST(Server, ManyConcurrentConnections) {
  constexpr int kConns = 200;
  // Only a server that does not serve them all at once fails: the limits
  // outlast a loaded host's stalls (a CPU can stop for half a minute), and
  // the clients wait longer than the handlers, so a late connection shows
  // as the handlers' "timeout" and never as a client giving up first.
  constexpr absl::Duration kAllInside = absl::Seconds(120);
  absl::Mutex mu;
  int inside = 0;
  TestServer ts([&](ResponseWriter& w, Request&) {
    absl::MutexLock l(&mu);
    ++inside;
    // Every handler waits until all are running at once.
    auto all = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu) { return inside >= kConns; };
    bool ok = mu.AwaitWithTimeout(absl::Condition(&all), kAllInside);
    w.Write(ok ? "all" : "timeout").IgnoreError();
  });
  std::vector<std::thread> ths;
  std::atomic<int> good{0};
  for (int i = 0; i < kConns; ++i) {
    ths.emplace_back([&] {
      Raw c(ts.addr);
      c.conn().SetReadDeadline(absl::Now() + kAllInside + absl::Seconds(60)).IgnoreError();
      if (c.Do(Get("/")).body == "all") ++good;
    });
  }
  for (auto& t : ths) t.join();
  EXPECT_EQ(good, kConns);
}

TEST(Server, MaxConnectionsHoldsFurtherConnections) {
  ServerOptions o;
  o.max_connections = 1;
  Event release, held;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.url.path == "/hold") {
          held.Fire();
          release.WaitFor(absl::Seconds(10));
        }
        w.Write("ok").IgnoreError();
      },
      o);
  Raw a(ts.addr);
  a.Send(Get("/hold", "Connection: close\r\n"));
  ASSERT_TRUE(held.WaitFor(absl::Seconds(10)));  // a holds the one place
  Raw b(ts.addr);  // the kernel accepts; the server does not serve it yet
  b.Send(Get("/"));
  b.conn().SetReadDeadline(absl::Now() + absl::Milliseconds(200)).IgnoreError();
  char ch;
  EXPECT_FALSE(b.conn().Read(&ch, 1).ok());
  release.Fire();
  EXPECT_EQ(a.Read().body, "ok");
  b.conn().SetReadDeadline(absl::Now() + absl::Seconds(10)).IgnoreError();
  EXPECT_EQ(b.Read().body, "ok");
}

TEST(Server, GracefulShutdownWaitsForActiveRequests) {
  Event entered, release;
  auto srv = std::make_unique<Server>([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/quick") {
      w.Write("quick").IgnoreError();
      return;
    }
    entered.Fire();
    release.WaitFor(absl::Seconds(10));
    w.Write("finished").IgnoreError();
  });
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr();
  absl::Status served;
  std::thread st([&, l = std::move(*l)]() mutable { served = srv->Serve(std::move(l)); });

  Raw idle(addr);
  EXPECT_EQ(idle.Do(Get("/quick")).body, "quick");
  Raw busy(addr);
  busy.Send(Get("/"));
  ASSERT_TRUE(entered.WaitFor(absl::Seconds(10)));
  std::atomic<bool> returned{false};
  absl::Status shut;
  testutil::BlockProbe shutting;
  std::thread sh([&] {
    shutting.Arrive();
    shut = srv->Shutdown(Context());
    returned = true;
  });
  // Idle connections go at once; the busy one is waited for.
  EXPECT_TRUE(idle.ClosedWithin(absl::Seconds(5)));
  ASSERT_TRUE(shutting.WaitBlocked());
  EXPECT_FALSE(returned);
  EXPECT_FALSE(net::Dial(Context(), "tcp", addr).ok());  // no longer listening
  release.Fire();
  Resp r = busy.Read();
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.h["connection"], "close");
  sh.join();
  EXPECT_TRUE(shut.ok()) << shut;
  st.join();
  EXPECT_TRUE(IsServerClosed(served)) << served;
  srv.reset();
}

TEST(Server, ShutdownContextEndsTheWaitAndClosesTheRest) {
  Event entered;
  std::atomic<bool> ctx_ended{false};
  TestServer ts([&](ResponseWriter&, Request& r) {
    entered.Fire();
    ctx_ended = r.ctx.WaitFor(absl::Seconds(10));
  });
  Raw busy(ts.addr);
  busy.Send(Get("/"));
  ASSERT_TRUE(entered.WaitFor(absl::Seconds(10)));
  auto [ctx, cancel] = WithTimeout(Context(), absl::Milliseconds(100));
  absl::Status s = ts.srv->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(absl::IsDeadlineExceeded(s)) << s;
  EXPECT_TRUE(busy.ClosedWithin(absl::Seconds(5)));
}

TEST(Server, ServeConnOverPipeAndTLS) {
  tls::testing::TestPKI pki;
  if (!pki.Init()) GTEST_SKIP() << "openssl tool not available";
  const std::string& dir = pki.dir;
  auto cert = pki.Issue("local", {"DNS:localhost", "IP:127.0.0.1"});
  ASSERT_FALSE(cert.cert_pem.empty());

  auto scfg = std::make_shared<tls::Config>();
  scfg->certificates = {cert};
  ServerOptions o;
  o.tls = scfg;
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        w.Write(absl::StrCat(r.tls ? "tls " : "plain ", r.tls_negotiated_protocol, " ", r.tls_server_name))
            .IgnoreError();
      },
      o);
  tls::Config ccfg;
  ccfg.root_cas_pem = pki.ca_pem;
  ccfg.server_name = "localhost";
  ccfg.next_protos = {"h2", "http/1.1"};
  auto tc = tls::Dial(Context(), "tcp", ts.addr, ccfg);
  ASSERT_TRUE(tc.ok()) << tc.status();
  EXPECT_EQ((*tc)->NegotiatedProtocol(), "http/1.1");
  Raw c(*tc);
  EXPECT_EQ(c.Do(Get("/")).body, "tls http/1.1 localhost");
  EXPECT_EQ(c.Do(Get("/")).body, "tls http/1.1 localhost");  // keep-alive over TLS

  // curl as an independent client, when present.
  if (std::system("command -v curl >/dev/null 2>&1") == 0) {
    std::string port = ts.addr.substr(ts.addr.rfind(':') + 1);
    std::string out = dir + "/curl.out";
    std::string cmd = absl::StrCat("curl -sS --max-time 10 --cacert '", dir, "/ca.pem' https://localhost:", port,
                                   "/ -o '", out, "'");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(tls::testing::Slurp(out), "tls http/1.1 localhost");
  }

  // ServeConn speaks over any Conn: here an in-memory pipe.
  Server direct([](ResponseWriter& w, Request& r) { w.Write("pipe " + r.remote_addr).IgnoreError(); });
  auto [a, b] = net::PipeConns();
  std::thread sc([&direct, b = b] { direct.ServeConn(b); });
  Raw pc(a);
  EXPECT_EQ(pc.Do(Get("/")).body, "pipe pipe");
  a->Close().IgnoreError();
  sc.join();
}

// ServeContent through a real server: ranges, conditions, HEAD.
TEST(ServeContent, RangesAndConditions) {
  const std::string data = "0123456789abcdefghij";
  const absl::Time mod = absl::FromUnixSeconds(1700000000);
  TestServer ts([&](ResponseWriter& w, Request& r) {
    StringReader rd(data);
    ServeContent(w, r, r.url.path == "/blob" ? "blob" : "file.txt", mod, rd, data.size());
  });
  std::string lm = absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", mod, absl::UTCTimeZone());
  std::string older = absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", mod - absl::Hours(1), absl::UTCTimeZone());
  struct Case {
    std::string extra;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"", 200, data, ""},
      {"Range: bytes=2-5\r\n", 206, "2345", "bytes 2-5/20"},
      {"Range: bytes=15-\r\n", 206, "fghij", "bytes 15-19/20"},
      {"Range: bytes=-3\r\n", 206, "hij", "bytes 17-19/20"},
      {"Range: bytes=18-100\r\n", 206, "ij", "bytes 18-19/20"},
      {"Range: bytes=30-40\r\n", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"Range: bytes=5-2\r\n", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"Range: bytes=0-1,5-6\r\n", 200, data, ""},
      {"Range: bytes=2-5\r\nIf-Range: " + older + "\r\n", 200, data, ""},
      {"Range: bytes=2-5\r\nIf-Range: " + lm + "\r\n", 206, "2345", "bytes 2-5/20"},
      {"If-Modified-Since: " + lm + "\r\n", 304, "", ""},
      {"If-Modified-Since: " + older + "\r\n", 200, data, ""},
      {"If-Unmodified-Since: " + older + "\r\n", 412, "", ""},
  };
  Raw c(ts.addr);
  for (const auto& cs : cases) {
    Resp r = c.Do(Get("/f", cs.extra));
    EXPECT_EQ(r.status, cs.status) << cs.extra;
    EXPECT_EQ(r.body, cs.body) << cs.extra;
    EXPECT_EQ(r.h["content-range"], cs.content_range) << cs.extra;
    if (cs.status == 200 || cs.status == 206) {
      EXPECT_EQ(r.h["content-length"], std::to_string(cs.body.size())) << cs.extra;
      EXPECT_EQ(r.h["last-modified"], lm);
      EXPECT_EQ(r.h["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.h["accept-ranges"], "bytes");
    }
  }
  Resp head = c.Do("HEAD /f HTTP/1.1\r\nHost: a\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.h["content-length"], "20");
  EXPECT_EQ(c.Do(Get("/f")).body, data);  // HEAD sent no body bytes
  // Without a known extension the type is sniffed and the bytes still all arrive.
  Resp blob = c.Do(Get("/blob", "Range: bytes=1-3\r\n"));
  EXPECT_EQ(blob.body, "123");
  EXPECT_EQ(blob.h["content-type"], "text/plain; charset=utf-8");
}

// An aborted answer ends without its terminating chunk (or without the rest
// of its declared length), so the client can tell it from a complete one.
TEST(Server, AbortCutsTheAnswer) {
  struct Case {
    std::string path;
    std::string want_prefix;  // what the client gets before the connection closes
  };
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/sized") w.header().Set("Content-Length", "100");
    if (r.url.path != "/nothing") {
      (void)w.Write("part");
      (void)w.Flush();
    }
    (void)w.Write("buffered, never sent");
    w.Abort();
    EXPECT_FALSE(w.Write("more").ok());
  });
  for (const Case& c : std::vector<Case>{{"/chunked", "4\r\npart\r\n"}, {"/sized", "part"}, {"/nothing", ""}}) {
    SCOPED_TRACE(c.path);
    Raw raw(ts.addr);
    ASSERT_TRUE(raw.conn().Write(Get(c.path)).ok());
    auto all = ReadAll(raw.conn());
    ASSERT_TRUE(all.ok()) << all.status();
    if (c.want_prefix.empty()) {
      EXPECT_EQ(*all, "");
      continue;
    }
    size_t body = all->find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << *all;
    EXPECT_EQ(all->substr(body + 4), c.want_prefix);
  }
  // Through the client: the body read fails.
  Client client;
  auto resp = client.Get(Context(), "http://" + ts.addr + "/chunked");
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ((*resp)->ReadBody().status(), UnexpectedEOFError());
}

}  // namespace
}  // namespace rt::http

namespace rt::http {
namespace {

int ProcessThreads() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Dials the server, plain or over TLS, for the parked-connection tests.
class Dialer {
 public:
  explicit Dialer(bool tls) : tls_(tls) {}
  // False when this host cannot make the test's certificates.
  bool Init() {
    if (!tls_) return true;
    if (!pki_.Init()) return false;
    auto cert = pki_.Issue("local", {"DNS:localhost", "IP:127.0.0.1"});
    if (cert.cert_pem.empty()) return false;
    auto scfg = std::make_shared<tls::Config>();
    scfg->certificates = {cert};
    server_tls_ = scfg;
    return true;
  }
  ServerOptions Options() const {
    ServerOptions o;
    o.tls = server_tls_;
    return o;
  }
  net::ConnPtr Dial(const std::string& addr) const {
    if (!tls_) {
      auto c = net::Dial(Context(), "tcp", addr);
      EXPECT_TRUE(c.ok()) << c.status();
      return c.ok() ? *c : nullptr;
    }
    tls::Config ccfg;
    ccfg.root_cas_pem = pki_.ca_pem;
    ccfg.server_name = "localhost";
    auto c = tls::Dial(Context(), "tcp", addr, ccfg);
    EXPECT_TRUE(c.ok()) << c.status();
    return c.ok() ? net::ConnPtr(*c) : nullptr;
  }

 private:
  bool tls_;
  tls::testing::TestPKI pki_;
  std::shared_ptr<const tls::Config> server_tls_;
};

class ParkedTest : public ::testing::TestWithParam<bool> {};

// Keep-alive connections between requests, heads that have only partly
// arrived and (over TLS) connections that finished the handshake hold no
// thread; each is taken up again when its bytes come.
TEST_P(ParkedTest, WaitingConnectionsHoldNoThread) {
  Dialer d(GetParam());
  if (!d.Init()) GTEST_SKIP() << "openssl tool not available";
  TestServer ts([](ResponseWriter& w, Request& r) { w.Write("ok " + r.url.path).IgnoreError(); }, d.Options());
  {
    Raw warm(d.Dial(ts.addr));  // the poller and a pooled task are there from now on
    EXPECT_EQ(warm.Do(Get("/warm")).body, "ok /warm");
  }
  const int before = ProcessThreads();
  constexpr int kEach = 6;
  std::vector<std::unique_ptr<Raw>> idle, half, silent;
  for (int i = 0; i < kEach; ++i) {
    idle.push_back(std::make_unique<Raw>(d.Dial(ts.addr)));
    EXPECT_EQ(idle.back()->Do(Get("/idle")).body, "ok /idle");
    half.push_back(std::make_unique<Raw>(d.Dial(ts.addr)));
    half.back()->Send("GET /half HTTP/1.1\r\nHo");
    silent.push_back(std::make_unique<Raw>(d.Dial(ts.addr)));
  }
  // Far fewer threads than connections (today's pooled tasks may linger).
  EXPECT_LT(ProcessThreads() - before, kEach) << "threads before: " << before;
  for (int i = 0; i < kEach; ++i) {
    half[i]->Send("st: a\r\n\r\n");
    EXPECT_EQ(half[i]->Read().body, "ok /half");
    EXPECT_EQ(idle[i]->Do(Get("/again")).body, "ok /again");
    EXPECT_EQ(silent[i]->Do(Get("/late")).body, "ok /late");
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ParkedTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? std::string("TLS") : std::string("Plain"); });

// Without options a server still closes connections that send no complete
// head within 30 s of opening, or nothing for 120 s between requests (here
// on the server's clock); kNoLimit asks for neither.
TEST(Server, HeadAndIdleLimitsHoldByDefault) {
  FakeClock* clock = testutil::NewLastingFakeClock();  // connections may outlive the test
  ServerOptions o;
  o.clock = clock;
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, o);
  {
    Raw c(ts.addr);
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n");  // never finished
    ASSERT_TRUE(clock->WaitForPendingWithin(1, absl::Seconds(30)));
    // (From the opening: what passed since in real time is taken off.)
    EXPECT_FALSE(clock->WaitForPendingWithin(1, absl::Seconds(29), absl::ZeroDuration()));
    clock->Advance(absl::Seconds(30));
    EXPECT_TRUE(c.ClosedWithin(absl::Seconds(10)));
  }
  {
    Raw c(ts.addr);
    EXPECT_EQ(c.Do(Get("/")).body, "ok");
    ASSERT_TRUE(clock->WaitForPendingWithin(1, absl::Seconds(120)));
    EXPECT_FALSE(clock->WaitForPendingWithin(1, absl::Seconds(119), absl::ZeroDuration()));
    clock->Advance(absl::Seconds(120));
    EXPECT_TRUE(c.ClosedWithin(absl::Seconds(10)));
  }
  FakeClock* none_clock = testutil::NewLastingFakeClock();
  ServerOptions none;
  none.clock = none_clock;
  none.read_header_timeout = ServerOptions::kNoLimit;
  none.idle_timeout = ServerOptions::kNoLimit;
  TestServer ns([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, none);
  Raw half(ns.addr);
  half.Send("GET / HTTP/1.1\r\n");
  Raw idle(ns.addr);
  EXPECT_EQ(idle.Do(Get("/")).body, "ok");
  EXPECT_FALSE(none_clock->WaitForPendingWithin(1, absl::Hours(24 * 365), absl::Milliseconds(100)));
  half.Send("Host: a\r\n\r\n");
  EXPECT_EQ(half.Read().body, "ok");
}

// Past the cap further connections wait unserved, the server says so in
// its log once (not once per connection), and each is served when a place
// comes free.
TEST(Server, ConnectionCapHoldsFurtherConnectionsAndLogsOnce) {
  absl::Mutex mu;
  std::vector<std::string> logged;
  ServerOptions o;
  o.max_connections = 2;
  o.error_log = [&](const std::string& m) {
    absl::MutexLock l(&mu);
    logged.push_back(m);
  };
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, o);
  auto a = std::make_unique<Raw>(ts.addr);
  EXPECT_EQ(a->Do(Get("/")).body, "ok");
  Raw b(ts.addr);
  EXPECT_EQ(b.Do(Get("/")).body, "ok");  // two idle connections fill the server
  Raw c(ts.addr), d(ts.addr);
  c.Send(Get("/"));
  d.Send(Get("/"));
  c.conn().SetReadDeadline(absl::Now() + absl::Milliseconds(200)).IgnoreError();
  char ch;
  EXPECT_FALSE(c.conn().Read(&ch, 1).ok());
  a.reset();  // a place comes free
  c.conn().SetReadDeadline(absl::Now() + absl::Seconds(10)).IgnoreError();
  EXPECT_EQ(c.Read().body, "ok");
  EXPECT_TRUE(b.conn().Close().ok());
  EXPECT_EQ(d.Read().body, "ok");
  absl::MutexLock l(&mu);
  int full = 0;
  for (const auto& m : logged) full += absl::StrContains(m, "the most this server takes");
  EXPECT_EQ(full, 1) << absl::StrJoin(logged, "\n");
  // The cap never exceeds what the process's descriptors allow.
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_LE(EffectiveMaxConnections(1 << 30), static_cast<int64_t>(rl.rlim_cur));
  EXPECT_LE(EffectiveMaxConnections(1 << 30), ThreadBudget());
  EXPECT_EQ(EffectiveMaxConnections(3), 3);
}

// Request heads a handler must never see get 400 at once.
TEST(Server, UnfitContentLengthsAndNULsInPathsAre400) {
  std::atomic<int> handled{0};
  TestServer ts([&](ResponseWriter& w, Request&) {
    ++handled;
    w.Write("ok").IgnoreError();
  });
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"2^63", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n"},
      {"2^64-1", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551615\r\n\r\n"},
      {"past 2^64", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"garbage", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12ab\r\n\r\n"},
      {"negative", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n"},
      {"%00 in path", "GET /static/style.css%00.png HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"raw NUL in path", std::string("GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n", 30)},
  };
  for (const auto& tc : cases) {
    Raw c(ts.addr);
    Resp r = c.Do(tc.head);
    EXPECT_EQ(r.status, 400) << tc.name;
    EXPECT_TRUE(c.ClosedWithin(absl::Seconds(5))) << tc.name;
  }
  EXPECT_EQ(handled, 0);
  Raw fine(ts.addr);
  EXPECT_EQ(fine.Do("POST /%2500 HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n").status, 200);
}

// Shutdown closes parked idle connections at once; Close ends the parked
// half-sent ones too, and the server is gone with no task left behind.
TEST(Server, ShutdownAndCloseEndParkedConnections) {
  auto srv = std::make_unique<Server>([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); });
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr();
  std::thread st([&, l = std::move(*l)]() mutable { srv->Serve(std::move(l)).IgnoreError(); });
  std::vector<std::unique_ptr<Raw>> idle, half;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Raw>(addr));
    EXPECT_EQ(idle.back()->Do(Get("/")).body, "ok");
    half.push_back(std::make_unique<Raw>(addr));
    half.back()->Send("GET / HTTP/1.1\r\n");
  }
  auto [ctx, cancel] = WithTimeout(Context(), absl::Milliseconds(300));
  absl::Time start = absl::Now();
  absl::Status s = srv->Shutdown(ctx);  // the half-sent heads are requests under way: waited for
  cancel();
  EXPECT_TRUE(absl::IsDeadlineExceeded(s)) << s;
  for (auto& c : idle) EXPECT_TRUE(c->ClosedWithin(absl::Seconds(5)));
  for (auto& c : half) {
    // Closed, or reset when the server had not read the half head yet.
    c->conn().SetReadDeadline(absl::Now() + absl::Seconds(5)).IgnoreError();
    char b;
    auto r = c->conn().Read(&b, 1);
    EXPECT_TRUE(r.ok() ? *r == 0 : !absl::IsDeadlineExceeded(r.status())) << r.status();
  }
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  st.join();
  srv.reset();  // waits for every connection's end
}

}  // namespace
}  // namespace rt::http

namespace rt::http {
namespace {

// A long poll's state: the answer waits for the event (a generation of
// it, made again after each fire) or its deadline.
struct Poll {
  absl::Mutex mu;
  Event next ABSL_GUARDED_BY(mu);
  int fired ABSL_GUARDED_BY(mu) = 0;
  int parked ABSL_GUARDED_BY(mu) = 0;  // answers waiting now
  int gone ABSL_GUARDED_BY(mu) = 0;    // resumed for a client that left
  Clock* clock = nullptr;

  // Whether *count reached n within 10 s.
  bool Await(int* count, int n) {
    absl::MutexLock l(&mu);
    auto reached = [count, n]() { return *count >= n; };
    return mu.AwaitWithTimeout(absl::Condition(&reached), absl::Seconds(10));
  }
  int Parked() {
    absl::MutexLock l(&mu);
    return parked;
  }

  void Fire() {
    Event e;
    {
      absl::MutexLock l(&mu);
      e = next;
      next = Event();
      ++fired;
    }
    e.Fire();
  }
  // "/wait?n=K": answers once K events fired, with "fired K", or
  // "timeout" at the deadline (a second on clock, each time it parks).
  Handler Handle() {
    return [this](ResponseWriter& w, Request& r) {
      int want = 0;
      (void)absl::SimpleAtoi(r.url.Query().Get("n"), &want);
      Wait(w, r, want);
    };
  }
  void Wait(ResponseWriter& w, Request& r, int want) {
    Event e;
    {
      absl::MutexLock l(&mu);
      if (fired >= want) {
        w.Write(absl::StrCat("fired ", fired)).IgnoreError();
        return;
      }
      e = next;
    }
    absl::Time deadline = clock->Now() + absl::Seconds(1);
    {
      absl::MutexLock l(&mu);
      ++parked;
    }
    ParkUntil(w, r, {.event = e, .deadline = deadline, .clock = clock}, [this, want, deadline](ResponseWriter& w, Request& r) {
      {
        absl::MutexLock l(&mu);
        --parked;
        if (r.ctx.Done()) {
          ++gone;
          return;
        }
        if (fired < want && clock->Now() >= deadline) {
          w.Write("timeout").IgnoreError();
          return;
        }
      }
      Wait(w, r, want);  // parks again until enough have fired
    });
  }
};

// Parked answers hold no thread: a hundred of them wait on a few, are all
// answered by the events they wait for (one parks again for the second),
// and their connections carry the next request.
TEST(ParkedAnswers, WaitWithoutThreadsAndAnswerOnTheEvent) {
  Poll poll;
  poll.clock = testutil::NewLastingFakeClock();  // no deadline passes
  TestServer ts(poll.Handle());
  { Raw warm(ts.addr); EXPECT_EQ(warm.Do(Get("/wait?n=0")).body, "fired 0"); }
  const int base = testutil::AwaitThreadsAtMost(0, absl::Milliseconds(100));
  constexpr int kPolls = 100;
  std::vector<std::unique_ptr<Raw>> raws;
  for (int i = 0; i < kPolls; ++i) {
    raws.push_back(std::make_unique<Raw>(ts.addr));
    raws.back()->Send(Get(i == 0 ? "/wait?n=2" : "/wait?n=1"));
  }
  ASSERT_TRUE(poll.Await(&poll.parked, kPolls));
  EXPECT_LE(testutil::AwaitThreadsAtMost(base + 4, absl::Seconds(10)), base + 4);
  poll.Fire();
  for (int i = 1; i < kPolls; ++i) EXPECT_EQ(raws[i]->Read().body, "fired 1") << i;
  for (int i = 1; i < kPolls; ++i) EXPECT_EQ(raws[i]->Do(Get("/wait?n=1")).body, "fired 1");
  poll.Fire();
  EXPECT_EQ(raws[0]->Read().body, "fired 2");
}

// The deadline is on the poll's clock; a client that goes away resumes
// its answer with the request's context ended; closing the server
// resumes the rest.
TEST(ParkedAnswers, DeadlineClientGoneAndClose) {
  Poll poll;
  auto* clock = testutil::NewLastingFakeClock();
  poll.clock = clock;
  auto ts = std::make_unique<TestServer>(poll.Handle());
  Raw timed(ts->addr);
  timed.Send(Get("/wait?n=1"));
  ASSERT_TRUE(clock->WaitForPending(1));
  clock->Advance(absl::Seconds(1));
  EXPECT_EQ(timed.Read().body, "timeout");

  {
    Raw leaving(ts->addr);
    leaving.Send(Get("/wait?n=1"));
    ASSERT_TRUE(clock->WaitForPending(1));
  }
  EXPECT_TRUE(poll.Await(&poll.gone, 1));

  Raw left(ts->addr);
  left.Send(Get("/wait?n=1"));
  ASSERT_TRUE(clock->WaitForPending(1));
  ts.reset();  // returns once the parked answer has ended
  EXPECT_EQ(poll.Parked(), 0);
  EXPECT_TRUE(left.ClosedWithin(absl::Seconds(10)));
}

// Hands out the accepted connections and counts those the server has let
// go of since (their last reference gone), so a test can wait for that.
class FreeCountingListener : public net::Listener {
 public:
  struct Counts {
    absl::Mutex mu;
    int accepted ABSL_GUARDED_BY(mu) = 0;
    int freed ABSL_GUARDED_BY(mu) = 0;
    // Whether every accepted connection was freed within 10 s.
    bool AwaitAllFreed() {
      absl::MutexLock l(&mu);
      auto all = [this]() ABSL_SHARED_LOCKS_REQUIRED(mu) { return freed == accepted; };
      return mu.AwaitWithTimeout(absl::Condition(&all), absl::Seconds(10));
    }
  };
  FreeCountingListener(std::unique_ptr<net::Listener> in, std::shared_ptr<Counts> counts)
      : in_(std::move(in)), counts_(std::move(counts)) {}
  absl::StatusOr<net::ConnPtr> Accept() override {
    RT_ASSIGN_OR_RETURN(net::ConnPtr c, in_->Accept());
    {
      absl::MutexLock l(&counts_->mu);
      ++counts_->accepted;
    }
    net::Conn* p = c.get();
    return net::ConnPtr(p, [c = std::move(c), counts = counts_](net::Conn*) mutable {
      c.reset();
      absl::MutexLock l(&counts->mu);
      ++counts->freed;
    });
  }
  absl::Status Close() override { return in_->Close(); }
  std::string Addr() const override { return in_->Addr(); }

 private:
  std::unique_ptr<net::Listener> in_;
  std::shared_ptr<Counts> counts_;
};

// Once their connections end, answers that were parked and resumed (by the
// event, the deadline, the client leaving or the server closing) leave
// nothing of them behind: the connection no longer holds its own answer.
TEST(ParkedAnswers, ResumedAnswersLetGoOfTheirConnections) {
  Poll poll;
  auto* clock = testutil::NewLastingFakeClock();
  poll.clock = clock;
  auto counts = std::make_shared<FreeCountingListener::Counts>();
  auto srv = std::make_unique<Server>(poll.Handle());
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.status();
  const std::string addr = (*l)->Addr();
  std::thread serving([&srv, counts, l = std::move(*l)]() mutable {
    srv->Serve(std::make_unique<FreeCountingListener>(std::move(l), counts)).IgnoreError();
  });
  {
    Raw fired(addr), timed(addr), again(addr);
    fired.Send(Get("/wait?n=1"));
    timed.Send(Get("/wait?n=5"));
    ASSERT_TRUE(poll.Await(&poll.parked, 2));
    poll.Fire();
    EXPECT_EQ(fired.Read().body, "fired 1");
    again.Send(Get("/wait?n=2"));  // parks, then waits for a second fire
    ASSERT_TRUE(poll.Await(&poll.parked, 2));
    ASSERT_TRUE(clock->WaitForPending(2));
    clock->Advance(absl::Seconds(1));
    EXPECT_EQ(timed.Read().body, "timeout");
    EXPECT_EQ(again.Read().body, "timeout");
    {
      Raw leaving(addr);
      leaving.Send(Get("/wait?n=9"));
      ASSERT_TRUE(clock->WaitForPending(1));
    }
    EXPECT_TRUE(poll.Await(&poll.gone, 1));
  }
  EXPECT_TRUE(counts->AwaitAllFreed());
  Raw left(addr);
  left.Send(Get("/wait?n=9"));
  ASSERT_TRUE(clock->WaitForPending(1));
  srv->Close();
  serving.join();
  EXPECT_TRUE(left.ClosedWithin(absl::Seconds(10)));
  srv.reset();
  EXPECT_TRUE(counts->AwaitAllFreed());
  absl::MutexLock lk(&counts->mu);
  EXPECT_EQ(counts->accepted, 5);
}

// A connection served on the caller's thread cannot park: ParkUntil waits
// there instead, with the same answers.
TEST(ParkedAnswers, ServeConnWaitsOnItsThread) {
  Poll poll;
  auto* clock = testutil::NewLastingFakeClock();
  poll.clock = clock;
  Server srv(poll.Handle());
  auto [a, b] = net::PipeConns();
  std::thread serve([&srv, b = b] { srv.ServeConn(b); });
  Raw raw(a);
  raw.Send(Get("/wait?n=1"));
  ASSERT_TRUE(clock->WaitForPending(1));
  poll.Fire();
  EXPECT_EQ(raw.Read().body, "fired 1");
  raw.Send(Get("/wait?n=5"));
  ASSERT_TRUE(clock->WaitForPending(1));
  clock->Advance(absl::Seconds(1));
  EXPECT_EQ(raw.Read().body, "timeout");
  a->Close().IgnoreError();
  serve.join();
}

}  // namespace
}  // namespace rt::http
