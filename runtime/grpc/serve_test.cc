#include "runtime/grpc/serve.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/grpc/h2guard.h"
#include "runtime/grpc/testing_h2.h"
#include "runtime/grpc/testing_echo.grpc.pb.h"
#include "runtime/grpc/testing_echo_service.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/status.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/testing_log.h"
#include "runtime/testing_threads.h"

namespace rt::grpcutil {
namespace {

// grpc++ ends its library when its last server or channel goes, and may
// then wait up to 10 s for a poller of its own: the tests keep it up.
const bool kGrpcUp = [] {
  grpc_init();
  return true;
}();

using testutil::EchoService;

// A TCP connection that parks as the runtime's poller parks connections:
// its readable notice is a task of its own that polls the socket.
class ParkingConn : public net::Conn {
 public:
  explicit ParkingConn(net::ConnPtr inner) : inner_(std::move(inner)), s_(std::make_shared<State>()) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  absl::Status Write(std::string_view d) override { return inner_->Write(d); }
  absl::Status Close() override {
    s_->closed = true;
    return inner_->Close();
  }
  absl::Status CloseWrite() override { return inner_->CloseWrite(); }
  absl::Status SetReadDeadline(absl::Time t) override {
    s_->deadline = absl::ToUnixNanos(t);
    return inner_->SetReadDeadline(t);
  }
  absl::Status SetWriteDeadline(absl::Time t) override { return inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool NotifyReadable(std::function<void()> fn) override {
    const int fd = net::SocketFD(*inner_);
    if (fd < 0) return false;
    parks++;
    return rt::Spawn([fd, inner = inner_, s = s_, fn = std::move(fn)] {
             while (!s->closed && absl::Now() < absl::FromUnixNanos(s->deadline)) {
               pollfd p{fd, POLLIN, 0};
               if (::poll(&p, 1, 20) != 0) break;
             }
             fn();
           }).ok();
  }
  static inline std::atomic<int> parks{0};

 private:
  struct State {
    std::atomic<bool> closed{false};
    std::atomic<int64_t> deadline{std::numeric_limits<int64_t>::max()};
  };
  net::ConnPtr inner_;
  std::shared_ptr<State> s_;
};

class ParkingListener : public net::Listener {
 public:
  explicit ParkingListener(std::shared_ptr<net::Listener> l) : l_(std::move(l)) {}
  absl::StatusOr<net::ConnPtr> Accept() override {
    RT_ASSIGN_OR_RETURN(net::ConnPtr c, l_->Accept());
    return net::ConnPtr(std::make_shared<ParkingConn>(std::move(c)));
  }
  absl::Status Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::shared_ptr<net::Listener> l_;
};

struct PortOptions {
  std::shared_ptr<const tls::Config> cfg;
  ServeOptions serve{};
  // Connections that park (as they will on the runtime's poller), not
  // read on a task each.
  bool parked = false;
  // The HTTP routes' server.
  http::ServerOptions web;
};

// One port serving the RPC service and the HTTP routes, plain or over TLS.
class Port {
 public:
  explicit Port(std::shared_ptr<const tls::Config> cfg = nullptr) : Port(PortOptions{cfg, {}, false, {}}) {}
  explicit Port(const PortOptions& o)
      : web_([](http::ResponseWriter& w, http::Request& r) {
          w.Write(absl::StrCat("web ", r.url.path, " ", r.proto)).IgnoreError();
        }, o.web) {
    grpc::ServerBuilder b;
    ApplyServerLimits(b, o.serve.limits);
    b.RegisterService(&svc);
    rpc_ = b.BuildAndStart();
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    std::shared_ptr<net::Listener> lp(std::move(*l));
    if (o.parked) lp = std::make_shared<ParkingListener>(lp);
    addr = lp->Addr();
    port = addr.substr(addr.rfind(':') + 1);
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    EXPECT_TRUE(
        g_.Spawn([this, lp, cfg = o.cfg, so = o.serve, ctx = ctx] { end_ = Serve(ctx, lp, web_, rpc_.get(), cfg, so); })
            .ok());
  }
  ~Port() {
    cancel_();
    g_.Wait();
    web_.Close();
    rpc_->Shutdown(std::chrono::system_clock::now());
  }
  absl::Status Stop() {
    cancel_();
    g_.Wait();
    return end_;
  }

  EchoService svc;
  std::string addr, port;

 private:
  std::unique_ptr<grpc::Server> rpc_;
  http::Server web_;
  CancelFunc cancel_;
  TaskGroup g_;
  absl::Status end_;
};

// The port's address without a name to look up (the name resolver keeps
// memory of its own until the process ends).
std::string Target(const Port& p) { return "ipv4:" + p.addr; }

absl::StatusOr<std::string> Say(zutest::Echo::Stub& stub, const std::string& text) {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  zutest::EchoRequest req;
  req.set_text(text);
  zutest::EchoReply rep;
  grpc::Status st = stub.Say(&cc, req, &rep);
  if (!st.ok()) return absl::UnavailableError(st.error_message());
  return rep.text();
}

TEST(GrpcServe, OnePortForTheRPCServiceAndTheHTTPRoutes) {
  tls::testing::TestPKI pki;
  if (!pki.Init()) GTEST_SKIP() << "no openssl tool";
  auto cfg = std::make_shared<tls::Config>();
  cfg->certificates.push_back(pki.Issue("server", {"DNS:localhost"}));
  for (bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS ? "TLS" : "plain");
    Port p(useTLS ? cfg : nullptr);
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (useTLS) {
      grpc::SslCredentialsOptions so;
      so.pem_root_certs = pki.ca_pem;
      creds = grpc::SslCredentials(so);
    }
    // HTTP/2: by ALPN "h2" over TLS, by the preface in the clear.
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    auto stub = zutest::Echo::NewStub(grpc::CreateCustomChannel(Target(p), creds, args));
    absl::StatusOr<std::string> got = Say(*stub, "hello");
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, "hello");

    http::ClientOptions co;
    co.tls.root_cas_pem = pki.ca_pem;
    http::Client hc(co);
    auto res = hc.Get(Context(), absl::StrCat(useTLS ? "https" : "http", "://localhost:", p.port, "/page"));
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ(*(*res)->ReadBody(), "web /page HTTP/1.1");
    // A client offering both protocols, as browsers do, is served by the
    // routes; one offering only "h2" reaches the RPC service.
    if (useTLS) {
      for (const auto& [offer, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
               {{"h2", "http/1.1"}, "http/1.1"}, {{"h2"}, "h2"}}) {
        tls::Config cc;
        cc.root_cas_pem = pki.ca_pem;
        cc.server_name = "localhost";
        cc.next_protos = offer;
        auto c = tls::Dial(Context(), "tcp", p.addr, cc);
        ASSERT_TRUE(c.ok()) << c.status();
        EXPECT_EQ((*c)->NegotiatedProtocol(), want);
        (*c)->Close().IgnoreError();
      }
    }
    // An HTTP/1.1 request that begins like the preface is still one.
    if (!useTLS) {
      auto c = net::Dial(Context(), "tcp", p.addr);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE((*c)->Write("PRI /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").ok());
      auto r = http::ReadResponse(Context(), *c, "PRI");
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(*(*r)->ReadBody(), "web /x HTTP/1.1");
    }
    EXPECT_TRUE(IsCanceled(p.Stop()));
  }
}

// Makes n Hold calls on stub, each answered once all of them wait at the
// server together (so they cannot have gone one after the other): the
// status and text of each.
std::vector<std::pair<grpc::Status, std::string>> HoldTogether(zutest::Echo::Stub& stub, int n) {
  std::vector<std::pair<grpc::Status, std::string>> out(n);
  TaskGroup g;
  for (int i = 0; i < n; i++) {
    EXPECT_TRUE(g.Spawn([&, i] {
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      zutest::EchoRequest req;
      req.set_text(absl::StrCat("call ", i));
      req.set_together(n);
      zutest::EchoReply rep;
      out[i].first = stub.Hold(&cc, req, &rep);
      out[i].second = rep.text();
    }).ok());
  }
  g.Wait();
  return out;
}

TEST(GrpcServe, ManyConcurrentCallsOnOneConnection) {
  Port p;
  auto ch = grpc::CreateChannel(Target(p), grpc::InsecureChannelCredentials());
  auto stub = zutest::Echo::NewStub(ch);
  constexpr int kCalls = 64;
  auto got = HoldTogether(*stub, kCalls);
  for (int i = 0; i < kCalls; i++) {
    EXPECT_TRUE(got[i].first.ok()) << i << ": " << got[i].first.error_message();
    EXPECT_EQ(got[i].second, absl::StrCat("call ", i));
  }
}

TEST(GrpcServe, AClientThatGoesAwayCancelsItsCalls) {
  Port p;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  ASSERT_TRUE(absl::SimpleAtoi(p.port, &port));
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The channel runs over our socket, so the test can cut it.
  auto ch = grpc::CreateInsecureChannelFromFd("held", fd);
  auto stub = zutest::Echo::NewStub(ch);
  grpc::ClientContext cc;
  zutest::EchoRequest req;
  req.set_text("never answered");
  zutest::EchoReply rep;
  grpc::Status st;
  rt::Event done;
  stub->async()->Hold(&cc, &req, &rep, [&](grpc::Status s) {
    st = s;
    done.Fire();
  });
  // Once the call has reached the server, the connection goes.
  ASSERT_TRUE(Say(*stub, "first").ok());
  ASSERT_EQ(p.svc.Waiting(), 1);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  EXPECT_TRUE(p.svc.cancelled.WaitFor(absl::Seconds(30)));
  EXPECT_TRUE(done.WaitFor(absl::Seconds(30)));
  EXPECT_FALSE(st.ok());
  // The port serves on.
  auto fresh = zutest::Echo::NewStub(grpc::CreateChannel(Target(p), grpc::InsecureChannelCredentials()));
  absl::StatusOr<std::string> got = Say(*fresh, "again");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, "again");
}

// An HTTP/1.1 connection on the port, plain or over TLS ("http/1.1" by
// ALPN), that asks for path and reads the answer: its body, or the error.
class WebConn {
 public:
  WebConn(const Port& p, const tls::testing::TestPKI* pki) {
    if (pki == nullptr) {
      auto c = net::Dial(Context(), "tcp", p.addr);
      if (c.ok()) conn_ = *c;
      return;
    }
    tls::Config cc;
    cc.root_cas_pem = pki->ca_pem;
    cc.server_name = "localhost";
    cc.next_protos = {"http/1.1"};
    auto c = tls::Dial(Context(), "tcp", p.addr, cc);
    if (c.ok()) conn_ = *c;
  }
  bool ok() const { return conn_ != nullptr; }
  absl::StatusOr<std::string> Get(const std::string& path) {
    conn_->SetDeadline(absl::Now() + absl::Seconds(20)).IgnoreError();
    RT_RETURN_IF_ERROR(conn_->Write(absl::StrCat("GET ", path, " HTTP/1.1\r\nHost: h\r\n\r\n")));
    // The head, then Content-Length bytes of body (the routes' answers
    // are short and carry one); the connection stays open.
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) RT_RETURN_IF_ERROR(More());
    const std::string head = absl::AsciiStrToLower(in_.substr(0, end));
    in_.erase(0, end + 4);
    size_t cl = head.find("content-length: ");
    size_t len = 0;
    if (cl == std::string::npos ||
        !absl::SimpleAtoi(head.substr(cl + 16, head.find("\r\n", cl) - cl - 16), &len)) {
      return absl::DataLossError("no Content-Length in " + head);
    }
    while (in_.size() < len) RT_RETURN_IF_ERROR(More());
    std::string body = in_.substr(0, len);
    in_.erase(0, len);
    return body;
  }

 private:
  absl::Status More() {
    char buf[4096];
    RT_ASSIGN_OR_RETURN(size_t n, conn_->Read(buf, sizeof buf));
    if (n == 0) return absl::UnavailableError("closed");
    in_.append(buf, n);
    return absl::OkStatus();
  }
  net::ConnPtr conn_;
  std::string in_;
};

// HTTP/1.1 keep-alive connections sorted from the RPC traffic hold no
// thread between their requests, as the routes' own connections do, and
// each is served again when its next request comes.
TEST(GrpcServe, IdleWebConnectionsHoldNoThread) {
  tls::testing::TestPKI pki;
  if (!pki.Init()) GTEST_SKIP() << "no openssl tool";
  auto cfg = std::make_shared<tls::Config>();
  cfg->certificates.push_back(pki.Issue("server", {"DNS:localhost"}));
  Port plain, secure(cfg);
  const std::vector<const tls::testing::TestPKI*> kinds = {nullptr, &pki};  // plain, TLS
  for (const tls::testing::TestPKI* pk : kinds) {
    WebConn warm(pk ? secure : plain, pk);  // the poller is there from now on
    ASSERT_TRUE(warm.ok());
    EXPECT_EQ(warm.Get("/warm").value_or("?"), "web /warm HTTP/1.1");
  }
  const int before = rt::testutil::ThreadCount();
  constexpr int kEach = 6;
  std::vector<std::unique_ptr<WebConn>> idle;
  for (int i = 0; i < kEach; ++i) {
    for (const tls::testing::TestPKI* pk : kinds) {
      SCOPED_TRACE(pk ? "TLS" : "plain");
      idle.push_back(std::make_unique<WebConn>(pk ? secure : plain, pk));
      ASSERT_TRUE(idle.back()->ok());
      EXPECT_EQ(idle.back()->Get("/a").value_or("?"), "web /a HTTP/1.1");
    }
  }
  // A thread each before (less the idle pooled tasks the warm-up left);
  // now the pooled tasks that served them at most.
  const int after = rt::testutil::AwaitThreadsAtMost(before + kEach, absl::Seconds(10));
  EXPECT_LE(after - before, kEach) << "threads before: " << before;
  for (auto& c : idle) EXPECT_EQ(c->Get("/b").value_or("?"), "web /b HTTP/1.1");
}

// The routes' cap on connections holds for the ones the port hands them:
// past it a new one is closed (and logged), while the RPC service and the
// connections within the cap are still served.
TEST(GrpcServe, TheRoutesCapHoldsOnThePort) {
  rt::testutil::LogCapture log;
  PortOptions po;
  po.web.max_connections = 1;
  Port p(po);
  WebConn first(p, nullptr);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.Get("/1").value_or("?"), "web /1 HTTP/1.1");
  WebConn second(p, nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.Get("/2").ok());
  EXPECT_TRUE(log.WaitFor("1 connections open, the most this server takes; closing one from"));
  EXPECT_EQ(first.Get("/1").value_or("?"), "web /1 HTTP/1.1");
  auto stub = zutest::Echo::NewStub(grpc::CreateChannel(Target(p), grpc::InsecureChannelCredentials()));
  EXPECT_TRUE(Say(*stub, "still").ok());
}

// A connection that closes before it has said anything, or in the middle
// of the preface, is let go without reaching either server.
// The caller's own protocols (a certificate manager's challenge protocol)
// stay on the list beside HTTP/2 and HTTP/1.1.
TEST(GrpcServe, KeepsTheCallersOtherProtocols) {
  tls::testing::TestPKI pki;
  if (!pki.Init()) GTEST_SKIP() << "no openssl tool";
  auto cfg = std::make_shared<tls::Config>();
  cfg->certificates.push_back(pki.Issue("server", {"DNS:localhost"}));
  cfg->next_protos = {"http/1.1", "acme-tls/1"};
  Port p(cfg);
  for (const char* proto : {"acme-tls/1", "h2", "http/1.1"}) {
    SCOPED_TRACE(proto);
    auto raw = net::Dial(Context(), "tcp", p.addr);
    ASSERT_TRUE(raw.ok());
    tls::Config cc;
    cc.root_cas_pem = pki.ca_pem;
    cc.server_name = "localhost";
    cc.next_protos = {proto};
    auto c = tls::Client(Context(), *raw, cc);
    ASSERT_TRUE(c.ok()) << c.status();
    ASSERT_TRUE((*c)->Handshake(Context()).ok());
    EXPECT_EQ((*c)->NegotiatedProtocol(), proto);
    (*c)->Close().IgnoreError();
  }
}

TEST(GrpcServe, ConnectionsThatEndEarly) {
  Port p;
  for (std::string sent : {std::string(), std::string(kHTTP2Preface.substr(0, 10))}) {
    auto c = net::Dial(Context(), "tcp", p.addr);
    ASSERT_TRUE(c.ok());
    if (!sent.empty()) { ASSERT_TRUE((*c)->Write(sent).ok()); }
    ASSERT_TRUE((*c)->CloseWrite().ok());
    char buf[256];
    std::string back;
    while (true) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      back.append(buf, *n);
    }
    EXPECT_EQ(back.find("web"), std::string::npos) << back;
  }
  auto stub = zutest::Echo::NewStub(grpc::CreateChannel(Target(p), grpc::InsecureChannelCredentials()));
  EXPECT_TRUE(Say(*stub, "still").ok());
}

// A connection still silent when serving ends is closed then, not left to
// be handed on to servers the caller shuts down next.
TEST(GrpcServe, EndingClosesTheConnectionsNotYetSorted) {
  Port p;
  auto silent = net::Dial(Context(), "tcp", p.addr);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE((*silent)->Write(std::string(kHTTP2Preface.substr(0, 10))).ok());
  // Accepted in order: once a later connection is answered, the silent one
  // has been taken in too.
  auto later = net::Dial(Context(), "tcp", p.addr);
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE((*later)->Write("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").ok());
  auto r = http::ReadResponse(Context(), *later, "GET");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*(*r)->ReadBody(), "web /x HTTP/1.1");
  EXPECT_TRUE(IsCanceled(p.Stop()));
  (*silent)->SetReadDeadline(absl::Now() + absl::Seconds(10)).IgnoreError();
  char c;
  auto n = (*silent)->Read(&c, 1);
  EXPECT_FALSE(n.ok() && *n > 0);
  EXPECT_FALSE(!n.ok() && absl::IsDeadlineExceeded(n.status())) << "still open after serving ended";
}

// --- HTTP/2 limits, seen by a client that writes frames itself.

using testutil::AppendHpackInt;
using testutil::Frame;
using testutil::RawH2;
using testutil::RequestBlock;

// A raw client of p (over TLS when pki is set).
std::unique_ptr<RawH2> DialRaw(const Port& p, const tls::testing::TestPKI* pki) {
  tls::Config cc;
  if (pki) {
    cc.root_cas_pem = pki->ca_pem;
    cc.server_name = "localhost";
  }
  auto r = RawH2::Dial(p.addr, pki ? &cc : nullptr);
  EXPECT_TRUE(r.ok()) << r.status();
  return r.ok() ? std::move(*r) : nullptr;
}

size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A request message of the Echo service, framed as gRPC frames it.
std::string GrpcMessage(const std::string& text, int together) {
  zutest::EchoRequest req;
  req.set_text(text);
  req.set_together(together);
  std::string body = req.SerializeAsString();
  std::string m(5, '\0');
  m[1] = static_cast<char>((body.size() >> 24) & 0xff);
  m[2] = static_cast<char>((body.size() >> 16) & 0xff);
  m[3] = static_cast<char>((body.size() >> 8) & 0xff);
  m[4] = static_cast<char>(body.size() & 0xff);
  return m + body;
}

// Each flood, past the limit it meets, gets GOAWAY with the code listed
// and a closed connection; the server holds none of it and serves on.
TEST(GrpcServeLimits, FloodsPastALimitGetGoAwayAndAClose) {
  tls::testing::TestPKI pki;
  const bool haveTLS = pki.Init();
  auto cfg = std::make_shared<tls::Config>();
  if (haveTLS) cfg->certificates.push_back(pki.Issue("server", {"DNS:localhost"}));
  struct Case {
    const char* name;
    uint32_t code;
    // Writes the flood until it fails or stop is set.
    std::function<void(net::Conn&, const std::atomic<bool>& stop)> flood;
  };
  const std::vector<Case> cases = {
      {"one header block of 32 MB in CONTINUATION frames", h2::kEnhanceYourCalm,
       [](net::Conn& c, const std::atomic<bool>& stop) {
         // One header whose value says 64 MB, sent 16 KB a frame.
         std::string start = {'\0', '\1', 'x'};
         AppendHpackInt(&start, 0, 7, 64 << 20);
         std::string block = RequestBlock("/zutest.Echo/Say") + start;
         if (!c.Write(Frame(h2::kHeaders, 0, 1, block)).ok()) return;
         const std::string cont = Frame(h2::kContinuation, 0, 1, std::string(16 << 10, 'a'));
         for (int i = 0; i < 2048 && !stop; i++) {
           if (!c.Write(cont).ok()) return;
         }
       }},
      {"streams opened and reset in a loop", h2::kEnhanceYourCalm,
       [](net::Conn& c, const std::atomic<bool>& stop) {
         const std::string block = RequestBlock("/zutest.Echo/Say");
         std::string rst(4, '\0');
         rst[3] = static_cast<char>(h2::kCancel);
         for (uint32_t id = 1; id < 20000 && !stop; id += 2) {
           if (!c.Write(Frame(h2::kHeaders, h2::kEndHeaders, id, block) + Frame(h2::kRstStream, 0, id, rst)).ok()) {
             return;
           }
         }
       }},
      {"more streams open than advertised", h2::kProtocolError,
       [](net::Conn& c, const std::atomic<bool>& stop) {
         const std::string block = RequestBlock("/zutest.Echo/Hold");
         for (uint32_t id = 1; id <= 11 && !stop; id += 2) {
           if (!c.Write(Frame(h2::kHeaders, h2::kEndHeaders, id, block)).ok()) return;
         }
       }},
  };
  for (bool useTLS : {false, true}) {
    if (useTLS && !haveTLS) continue;
    PortOptions po;
    if (useTLS) po.cfg = cfg;
    po.serve.limits.max_concurrent_streams = 5;
    po.serve.limits.max_resets = 100;
    po.serve.limits.reset_window = absl::Seconds(10);
    Port p(po);
    for (const Case& tc : cases) {
      SCOPED_TRACE(absl::StrCat(tc.name, useTLS ? " over TLS" : " in the clear"));
      auto raw = DialRaw(p, useTLS ? &pki : nullptr);
      ASSERT_NE(raw, nullptr);
      const size_t before = ResidentBytes();
      std::atomic<bool> stop{false};
      TaskGroup g;
      ASSERT_TRUE(g.Spawn([&] { tc.flood(*raw->conn, stop); }).ok());
      absl::StatusOr<uint32_t> code = raw->GoAwayThenClose();
      stop = true;
      raw->conn->Close().IgnoreError();
      g.Wait();
      ASSERT_TRUE(code.ok()) << code.status();
      EXPECT_EQ(*code, tc.code);
      // Far below the 32 MB the header flood sends (a server that keeps
      // what it is sent grows by all of it), with room for the sanitizers'
      // own bookkeeping of freed memory.
      EXPECT_LT(ResidentBytes(), before + (16 << 20)) << "the server kept what it was sent";
      auto stub = zutest::Echo::NewStub(grpc::CreateChannel(Target(p), grpc::InsecureChannelCredentials()));
      if (!useTLS) { EXPECT_TRUE(Say(*stub, "still").ok()); }
    }
  }
}

// The limit on streams is advertised, and a client within it is served.
TEST(GrpcServeLimits, TheStreamLimitIsAdvertised) {
  PortOptions po;
  po.serve.limits.max_concurrent_streams = 7;
  Port p(po);
  auto raw = DialRaw(p, nullptr);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Setting(h2::kSettingsMaxConcurrentStreams), 7u);
}

// A handed-off connection with no stream open for the idle limit is
// closed; one with a stream open is not, however long it waits.
TEST(GrpcServeLimits, IdleConnectionsAreClosed) {
  FakeClock clock;
  PortOptions po;
  po.serve.limits.idle_timeout = absl::Minutes(1);
  po.serve.limits.clock = &clock;
  Port p(po);
  auto busy = DialRaw(p, nullptr);
  ASSERT_NE(busy, nullptr);
  // A Hold call that waits for 2 calls: its stream stays open.
  ASSERT_TRUE(busy->conn
                  ->Write(Frame(h2::kHeaders, h2::kEndHeaders, 1, RequestBlock("/zutest.Echo/Hold")) +
                          Frame(h2::kData, h2::kEndStream, 1, GrpcMessage("held", 2)))
                  .ok());
  ASSERT_TRUE(p.svc.held.WaitFor(absl::Seconds(20)));
  auto idle = DialRaw(p, nullptr);
  ASSERT_NE(idle, nullptr);
  // The idle connection's timer (the busy one's went when its stream opened).
  ASSERT_TRUE(clock.WaitForPending(1, absl::Seconds(10)));
  clock.Advance(absl::Minutes(2));
  absl::StatusOr<uint32_t> code = idle->GoAwayThenClose();
  ASSERT_TRUE(code.ok()) << code.status();
  EXPECT_EQ(*code, h2::kNoError);
  // The busy connection answers a PING.
  EXPECT_TRUE(busy->Ping(absl::Seconds(20)));
}

// Past the cap on handed-off connections a new one gets GOAWAY and a close
// (and a log line); a connection that ends gives its place back.
TEST(GrpcServeLimits, CapsOnConnections) {
  rt::testutil::LogCapture log;
  PortOptions po;
  po.serve.max_handed_off = 2;
  Port p(po);
  auto a = DialRaw(p, nullptr);
  auto b = DialRaw(p, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both handed off once the server has spoken on them.
  ASSERT_TRUE(a->Next().ok());
  ASSERT_TRUE(b->Next().ok());
  auto c = DialRaw(p, nullptr);
  ASSERT_NE(c, nullptr);
  absl::StatusOr<uint32_t> code = c->GoAwayThenClose();
  ASSERT_TRUE(code.ok()) << code.status();
  EXPECT_EQ(*code, h2::kEnhanceYourCalm);
  EXPECT_TRUE(log.WaitFor("2 connections handed off to the RPC server"));
  a->conn->Close().IgnoreError();
  // A bounded poll: nothing tells the test when the server let go of a.
  bool served = false;
  for (int i = 0; i < 200 && !served; i++) {
    auto d = DialRaw(p, nullptr);
    ASSERT_NE(d, nullptr);
    auto f = d->Next();
    served = f.ok() && f->h.type == h2::kSettings;
    if (!served) absl::SleepFor(absl::Milliseconds(20));
  }
  EXPECT_TRUE(served) << "the closed connection's place was not given back";

  // Past the cap on connections still sorting, the one silent longest goes.
  PortOptions one;
  one.serve.max_sorting = 1;
  Port q(one);
  auto silent = net::Dial(Context(), "tcp", q.addr);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE((*silent)->Write(std::string(kHTTP2Preface.substr(0, 10))).ok());
  auto next = net::Dial(Context(), "tcp", q.addr);
  ASSERT_TRUE(next.ok());
  (*silent)->SetReadDeadline(absl::Now() + absl::Seconds(20)).IgnoreError();
  char ch;
  auto n = (*silent)->Read(&ch, 1);
  EXPECT_TRUE(n.ok() ? *n == 0 : !absl::IsDeadlineExceeded(n.status())) << n.status();
  EXPECT_TRUE(log.WaitFor("1 connections are showing their protocol; closing the oldest"));
  ASSERT_TRUE((*next)->Write("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").ok());
  auto r = http::ReadResponse(Context(), *next, "GET");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*(*r)->ReadBody(), "web /x HTTP/1.1");
}

// Normal calls pass the limits: many at once within the stream limit, and
// a long stream of large messages both ways, also across the idle limit,
// with connections read on a task each or parked.
TEST(GrpcServeLimits, CallsWithinTheLimitsAreServed) {
  for (bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "parked" : "a task each");
    FakeClock clock;
    PortOptions po;
    po.parked = parked;
    po.serve.limits.clock = &clock;
    po.serve.limits.idle_timeout = absl::Minutes(1);
    Port p(po);
    const int parks = ParkingConn::parks;
    auto ch = grpc::CreateChannel(Target(p), grpc::InsecureChannelCredentials());
    auto stub = zutest::Echo::NewStub(ch);
    constexpr int kCalls = 90;
    auto got = HoldTogether(*stub, kCalls);
    for (int i = 0; i < kCalls; i++) EXPECT_TRUE(got[i].first.ok()) << i << ": " << got[i].first.error_message();

    TaskGroup g;
    grpc::ClientContext cc;
    auto stream = stub->Chat(&cc);
    const std::string big(256 << 10, 'z');
    constexpr int kMessages = 64;
    std::atomic<int> echoed{0};
    ASSERT_TRUE(g.Spawn([&] {
      zutest::EchoReply rep;
      while (stream->Read(&rep)) {
        if (rep.text() == big) echoed++;
      }
    }).ok());
    for (int i = 0; i < kMessages; i++) {
      if (i == kMessages / 2) clock.Advance(absl::Minutes(10));
      zutest::EchoRequest req;
      req.set_text(big);
      ASSERT_TRUE(stream->Write(req)) << i;

    }
    stream->WritesDone();
    g.Wait();
    grpc::Status fin = stream->Finish();
    EXPECT_TRUE(fin.ok()) << fin.error_message();
    EXPECT_EQ(echoed, kMessages);
    if (parked) { EXPECT_GT(ParkingConn::parks, parks) << "the connection was never parked"; }
  }
}

}  // namespace
}  // namespace rt::grpcutil
