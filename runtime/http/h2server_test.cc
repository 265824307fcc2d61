// The HTTP/2 side of the server, with real clients (curl, nghttp) and raw
// frames for the floods no well-behaved client sends.
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/grpc/testing_h2.h"
#include "runtime/http/http.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_server.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_program.h"
#include "runtime/testing_threads.h"

namespace rt::http {
namespace {

namespace h2 = rt::grpcutil::h2;
using rt::grpcutil::testutil::Frame;
using rt::grpcutil::testutil::RawH2;
using rt::grpcutil::testutil::RequestBlock;

// An HTTPS server with HTTP/2 on 127.0.0.1, its certificate for "localhost".
class H2Server : public testutil::TLSLoopbackServer {
 public:
  explicit H2Server(Handler h, ServerOptions o = {}) : TLSLoopbackServer(std::move(h), o) {}
  std::string url(const std::string& path) const { return base() + path; }
  std::string ca() const { return ca_file(); }
};

bool Have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

testutil::RunResult RunTool(const std::vector<std::string>& argv) { return testutil::RunProgram(argv, {"PATH=/usr/bin:/bin"}); }

// Two requests on one connection: curl's and nghttp's streams share it,
// each request with its own stream and the connection under TLS.
TEST(HTTP2Server, RealClientsShareOneConnection) {
  absl::Mutex mu;
  std::set<net::Conn*> raws;
  std::set<uint32_t> streams;
  H2Server ts([&](ResponseWriter& w, Request& r) {
    ConnOf c = w.Connection();
    {
      absl::MutexLock l(&mu);
      raws.insert(c.raw.get());
      streams.insert(c.stream);
    }
    std::string body;
    if (r.body) body = ReadAllAtMost(*r.body, 1 << 20).value_or("?");
    w.header().Set("X-Proto", r.proto);
    if (r.url.path == "/big") {
      std::string chunk(64 << 10, 'x');
      for (int i = 0; i < 32; ++i) w.Write(chunk).IgnoreError();
      return;
    }
    w.Write(absl::StrCat(r.method, " ", r.request_uri, " ", r.proto, " ", r.host, " tls=", r.tls_version > 0,
                         " body=", body, " suite=", r.tls_cipher_suite != 0))
        .IgnoreError();
  });
  ASSERT_TRUE(ts.ok());
  if (!Have("curl")) GTEST_SKIP() << "no curl";
  auto r = RunTool({"/usr/bin/curl", "-sS", "--http2", "--cacert", ts.ca(), "-d", "hello", ts.url("/a?x=1"), "-:",
                "--http2", "--cacert", ts.ca(), ts.url("/b")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, absl::StrCat("POST /a?x=1 HTTP/2.0 localhost:", ts.url("").substr(18),
                                        " tls=1 body=hello suite=1GET /b HTTP/2.0 localhost:", ts.url("").substr(18),
                                        " tls=1 body= suite=1"));
  {
    absl::MutexLock l(&mu);
    EXPECT_EQ(raws.size(), 1u);
    EXPECT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams.count(0), 0u);
  }
  // A 2 MiB answer passes the flow-control windows.
  auto big = RunTool({"/usr/bin/curl", "-sS", "--http2", "--cacert", ts.ca(), "-o", "/dev/null", "-w",
                  "%{http_version} %{size_download}", ts.url("/big")});
  EXPECT_EQ(big.out, "2 2097152") << big.err;
  // HTTP/1.1 still answers on the same listener.
  auto one = RunTool({"/usr/bin/curl", "-sS", "--http1.1", "--cacert", ts.ca(), ts.url("/c")});
  EXPECT_TRUE(absl::StartsWith(one.out, "GET /c HTTP/1.1 ")) << one.out;
  if (Have("nghttp")) {
    {
      absl::MutexLock l(&mu);
      raws.clear();
      streams.clear();
    }
    auto n = RunTool({"/usr/bin/nghttp", "-n", "--no-verify-peer", ts.url("/1"), ts.url("/2"), ts.url("/3")});
    EXPECT_EQ(n.code, 0) << n.err << n.out;
    absl::MutexLock l(&mu);
    EXPECT_EQ(raws.size(), 1u);
    EXPECT_EQ(streams.size(), 3u);
  }
}

struct FloodCase {
  std::string name;
  std::function<std::string()> frames;
  uint32_t code;
};

// Past each limit the client gets GOAWAY with ENHANCE_YOUR_CALM and a closed connection.
TEST(HTTP2Server, FloodsEndTheConnection) {
  ServerOptions o;
  o.http2_limits.max_header_block = 16 << 10;
  o.http2_limits.max_resets = 10;
  H2Server ts([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, o);
  ASSERT_TRUE(ts.ok());
  std::vector<FloodCase> cases = {
      {"continuation",
       [] {
         std::string f = Frame(h2::kHeaders, 0, 1, RequestBlock("/x"));
         std::string pad;
         rt::grpcutil::testutil::AppendHeader(&pad, "x-pad", std::string(4000, 'p'));
         for (int i = 0; i < 8; ++i) f += Frame(h2::kContinuation, 0, 1, pad);
         return f;
       },
       h2::kEnhanceYourCalm},
      {"resets",
       [] {
         std::string f;
         for (uint32_t id = 1; id < 2 * 40; id += 2) {
           f += Frame(h2::kHeaders, h2::kEndHeaders, id, RequestBlock("/x"));
           f += Frame(h2::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
         }
         return f;
       },
       h2::kEnhanceYourCalm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = RawH2::Dial(ts.addr(), &ts.client());
    ASSERT_TRUE(raw.ok()) << raw.status();
    ASSERT_TRUE((*raw)->conn->Write(c.frames()).ok());
    auto code = (*raw)->GoAwayThenClose();
    ASSERT_TRUE(code.ok()) << code.status();
    EXPECT_EQ(*code, c.code);
  }
  // The advertised stream limit.
  auto raw = RawH2::Dial(ts.addr(), &ts.client());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)->Setting(h2::kSettingsMaxConcurrentStreams), 100u);
}

// An idle connection holds no thread, and goes after the idle limit (on the server's clock).
TEST(HTTP2Server, IdleConnectionsParkAndTimeOut) {
  FakeClock clock;
  ServerOptions o;
  o.clock = &clock;
  o.idle_timeout = absl::Seconds(60);
  H2Server ts([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, o);
  ASSERT_TRUE(ts.ok());
  const int base = testutil::AwaitThreadsAtMost(0, absl::Milliseconds(200));
  std::vector<std::unique_ptr<RawH2>> conns;
  for (int i = 0; i < 40; ++i) {
    auto raw = RawH2::Dial(ts.addr(), &ts.client());
    ASSERT_TRUE(raw.ok());
    // A request answered, then nothing.
    ASSERT_TRUE((*raw)->conn->Write(Frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, RequestBlock("/x"))).ok());
    bool answered = false;
    for (int n = 0; n < 10 && !answered; ++n) {
      auto f = (*raw)->Next();
      ASSERT_TRUE(f.ok()) << f.status();
      answered = f->h.type == h2::kData && (f->h.flags & h2::kEndStream);
    }
    ASSERT_TRUE(answered);
    conns.push_back(*std::move(raw));
  }
  EXPECT_LE(testutil::AwaitThreadsAtMost(base + 8, absl::Seconds(10)), base + 8);
  ASSERT_TRUE((conns[0])->Ping(absl::Seconds(5)));
  clock.Advance(absl::Seconds(61));
  for (auto& c : conns) {
    auto code = c->GoAwayThenClose();
    ASSERT_TRUE(code.ok()) << code.status();
    EXPECT_EQ(*code, h2::kNoError);
  }
}

// A parked answer waits on its stream's task and then finishes.
TEST(HTTP2Server, ParkUntilFallsBackOnStreams) {
  Event ev;
  H2Server ts([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/fire") {
      ev.Fire();
      w.Write("fired").IgnoreError();
      return;
    }
    ParkUntil(w, r, Wake{.event = ev}, [](ResponseWriter& w2, Request&) { w2.Write("woke").IgnoreError(); });
  });
  ASSERT_TRUE(ts.ok());
  if (!Have("curl")) GTEST_SKIP() << "no curl";
  TaskGroup g;
  testutil::RunResult waited;
  ASSERT_TRUE(g.Spawn([&] { waited = RunTool({"/usr/bin/curl", "-sS", "--http2", "--cacert", ts.ca(), ts.url("/wait")}); }).ok());
  auto f = RunTool({"/usr/bin/curl", "-sS", "--http2", "--cacert", ts.ca(), ts.url("/fire")});
  EXPECT_EQ(f.out, "fired");
  g.Wait();
  EXPECT_EQ(waited.out, "woke") << waited.err;
}

// A header block begun and never finished is cut at the head limit (on the
// server's clock), with no answer.
TEST(HTTP2Server, UnfinishedHeaderBlockTimesOut) {
  FakeClock clock;
  ServerOptions o;
  o.clock = &clock;
  o.read_header_timeout = absl::Seconds(10);
  H2Server ts([](ResponseWriter& w, Request&) { w.Write("ok").IgnoreError(); }, o);
  ASSERT_TRUE(ts.ok());
  auto raw = RawH2::Dial(ts.addr(), &ts.client());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE((*raw)->conn->Write(Frame(h2::kHeaders, 0, 1, RequestBlock("/x"))).ok());
  // A pause that shows the connection stays open until the clock moves
  // (only the server's SETTINGS and its ACK come).
  for (;;) {
    auto f = (*raw)->Next(absl::Milliseconds(300));
    if (!f.ok()) {
      ASSERT_TRUE(absl::IsDeadlineExceeded(f.status())) << f.status();
      break;
    }
  }
  clock.Advance(absl::Seconds(11));
  auto code = (*raw)->GoAwayThenClose();
  EXPECT_TRUE(absl::IsFailedPrecondition(code.status())) << code.status();  // closed, no GOAWAY
}

}  // namespace
}  // namespace rt::http
