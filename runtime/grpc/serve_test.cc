#include "runtime/grpc/serve.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "runtime/grpc/testing_echo.grpc.pb.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace rt::grpcutil {
namespace {

// Say echoes; Hold keeps each call until `together` calls wait, then
// answers them all, and notes the calls whose client went away.
class EchoService : public zutest::Echo::CallbackService {
 public:
  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* ctx, const zutest::EchoRequest* req,
                                zutest::EchoReply* rep) override {
    rep->set_text(req->text());
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

  grpc::ServerUnaryReactor* Hold(grpc::CallbackServerContext*, const zutest::EchoRequest* req,
                                 zutest::EchoReply* rep) override {
    auto* r = new Held(this, rep, req->text());
    std::vector<Held*> ready;
    {
      absl::MutexLock l(&mu_);
      held_.push_back(r);
      waiting_++;
      if (req->together() > 0 && static_cast<int>(held_.size()) >= req->together()) ready.swap(held_);
    }
    for (Held* h : ready) h->Answer();
    return r;
  }

  int Waiting() {
    absl::MutexLock l(&mu_);
    return waiting_;
  }
  rt::Event cancelled;

 private:
  class Held : public grpc::ServerUnaryReactor {
   public:
    Held(EchoService* s, zutest::EchoReply* rep, std::string text) : s_(s), rep_(rep), text_(std::move(text)) {}
    void Answer() {
      rep_->set_text(text_);
      Finish(grpc::Status::OK);
    }
    void OnCancel() override {
      {
        absl::MutexLock l(&s_->mu_);
        auto& h = s_->held_;
        h.erase(std::remove(h.begin(), h.end(), this), h.end());
      }
      s_->cancelled.Fire();
      Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

   private:
    EchoService* s_;
    zutest::EchoReply* rep_;
    std::string text_;
  };

  absl::Mutex mu_;
  std::vector<Held*> held_ ABSL_GUARDED_BY(mu_);
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;
};

// One port serving the RPC service and the HTTP routes, plain or over TLS.
class Port {
 public:
  explicit Port(std::shared_ptr<const tls::Config> cfg = nullptr) {
    grpc::ServerBuilder b;
    b.RegisterService(&svc);
    rpc_ = b.BuildAndStart();
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    std::shared_ptr<net::Listener> lp(std::move(*l));
    addr = lp->Addr();
    port = addr.substr(addr.rfind(':') + 1);
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    EXPECT_TRUE(g_.Spawn([this, lp, cfg, ctx = ctx] { end_ = Serve(ctx, lp, web_, rpc_.get(), cfg); }).ok());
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
  http::Server web_{[](http::ResponseWriter& w, http::Request& r) {
    w.Write(absl::StrCat("web ", r.url.path, " ", r.proto)).IgnoreError();
  }};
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

TEST(GrpcServe, ManyConcurrentCallsOnOneConnection) {
  Port p;
  auto ch = grpc::CreateChannel(Target(p), grpc::InsecureChannelCredentials());
  auto stub = zutest::Echo::NewStub(ch);
  constexpr int kCalls = 64;
  // Each call is answered only once all of them are open at the server at
  // the same time, so they cannot have gone one after the other.
  std::vector<std::string> got(kCalls);
  std::vector<grpc::Status> st(kCalls);
  TaskGroup g;
  for (int i = 0; i < kCalls; i++) {
    ASSERT_TRUE(g.Spawn([&, i] {
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      zutest::EchoRequest req;
      req.set_text(absl::StrCat("call ", i));
      req.set_together(kCalls);
      zutest::EchoReply rep;
      st[i] = stub->Hold(&cc, req, &rep);
      got[i] = rep.text();
    }).ok());
  }
  g.Wait();
  for (int i = 0; i < kCalls; i++) {
    EXPECT_TRUE(st[i].ok()) << i << ": " << st[i].error_message();
    EXPECT_EQ(got[i], absl::StrCat("call ", i));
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
    if (!sent.empty()) ASSERT_TRUE((*c)->Write(sent).ok());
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

}  // namespace
}  // namespace rt::grpcutil
