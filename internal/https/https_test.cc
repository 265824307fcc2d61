/*
 * Checks ListenAndServe over loopback sockets in plain mode, with addresses already taken and with
 * redirects, then HostPolicy and the keep-alive listener directly. No test completes a TLS
 * handshake, so no certificate authority is needed. Running holds the server on a thread until
 * Stop, and the fixture points the HTTPS address and the object store at a free port and a
 * temporary directory. A test has to wait for the listener before its first request and stop the
 * server before looking at the final status.
 */
#include "internal/https/https.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/acme/testing_pebble.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/testing_blocked.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace https {
namespace {

using rt::testutil::FreeLoopbackPort;

std::string Loop(int port) { return absl::StrCat("127.0.0.1:", port); }

// Sends raw request text and returns the whole answer.
std::string RawRequest(const std::string& addr, const std::string& text) {
  // Failures come back as text, so that a failed expectation prints the cause.
  auto c = rt::net::Dial(rt::Background(), "tcp", addr);
  if (!c.ok()) return "dial: " + std::string(c.status().message());
  (*c)->SetDeadline(absl::Now() + absl::Seconds(10)).IgnoreError();
  if (!(*c)->Write(text).ok()) return "write failed";
  // Reads until the server closes the connection. The request must therefore lead to a close, or
  // the read ends in an error at the ten-second deadline.
  auto all = rt::ReadAll(**c);
  (*c)->Close().IgnoreError();
  return all.ok() ? *all : std::string(all.status().message());
}

// The server runs on a thread of the test and says nothing when it listens.
bool WaitListening(const std::string& addr) { return rt::testutil::WaitUntilAccepting(addr, absl::Seconds(5)); }

// Runs ListenAndServe on a thread until Stop.
class Running {
 public:
  // Without options the server is passed a null pointer and so takes its defaults. Otherwise it
  // gets a pointer to the member, which lasts until the join.
  Running(rt::http::Handler h, std::optional<Options> opt) : opt_(opt) {
    auto [c, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, h, c = c] { result_ = internal::ListenAndServe(c, h, opt_ ? &*opt_ : nullptr); });
  }
  absl::Status Stop() {
    cancel_();
    // Joining first makes result_ final before it is read. On a second call there is nothing to
    // join and the same status is returned.
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  ~Running() { Stop().IgnoreError(); }

 private:
  std::optional<Options> opt_;
  rt::CancelFunc cancel_;
  std::thread thread_;
  absl::Status result_;
};

class HTTPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_port_ = FreeLoopbackPort();
    dir_ = tmp_.path();
    // These overrides must be in place before a server starts, and they stay until TearDown, after
    // the test's own Running has stopped.
    settings_.emplace(settings::ScopedOverride::Values{{"https.tls_addr", Loop(tls_port_)}, {"objstore.dir", dir_}});
  }
  void TearDown() override { settings_.reset(); }
  int tls_port_ = 0;
  rt::testutil::TempDir tmp_{"https-test-"};
  std::string dir_;
  std::optional<settings::ScopedOverride> settings_;
};

rt::http::Handler Hello() {
  return [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("hello").IgnoreError(); };
}

TEST_F(HTTPSTest, DefaultOptionsServePlainHTTPOnLoopback6343Only) {
  // The default port is fixed, so another process may hold it; the test is then skipped. If it is
  // free, the probe has to be closed before the server can take it.
  auto probe = rt::net::Listen("tcp", "localhost:6343");
  if (!probe.ok()) GTEST_SKIP() << "port 6343 is busy here: " << probe.status();
  (*probe)->Close().IgnoreError();
  probe->reset();

  Running run(Hello(), std::nullopt);
  ASSERT_TRUE(WaitListening("localhost:6343"));
  auto r = rt::http::DefaultClient().Get(rt::Background(), "http://localhost:6343/x");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->ReadBody().value(), "hello");
  // Nothing on the HTTPS address.
  EXPECT_FALSE(rt::net::Dial(rt::Background(), "tcp", Loop(tls_port_)).ok());
  absl::Status s = run.Stop();
  // Stop closes the server through the context, and even this orderly end is reported as an error
  // carrying the plain mode's prefix.
  EXPECT_TRUE(absl::StartsWith(s.message(), "https: serving HTTP: ")) << s;
}

TEST_F(HTTPSTest, ListenFailuresNameTheirStep) {
  // This listener stays open for the whole test, so each attempt to listen on addr fails.
  auto busy = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  std::string addr = (*busy)->Addr();

  // The plain address: the listen step, "tcp" and the quoted address, then the cause.
  for (const char* bucket : {"", "certs"}) {
    Options opt{addr, bucket};
    absl::Status s = ListenAndServe(Hello(), &opt);
    // The bucket makes no difference here, since the plain address is opened before the mode is
    // chosen. The first letter of the cause is left out so that "Address" and "address" both
    // match.
    EXPECT_TRUE(absl::StartsWith(s.message(), absl::StrCat("https: listen \"tcp\" \"", addr, "\": ")) &&
                absl::EndsWith(s.message(), "ddress already in use"))
        << bucket << ": " << s;
  }

  // The HTTPS address: its error unchanged, once the redirect listener is closed.
  settings::ScopedOverride tls_addr("https.tls_addr", addr);
  int plain = FreeLoopbackPort();
  Options opt{Loop(plain), "certs"};
  absl::Status s = ListenAndServe(Hello(), &opt);
  EXPECT_TRUE(absl::StartsWith(s.message(), absl::StrCat("listen tcp ", addr, ": ")) &&
              absl::EndsWith(s.message(), "ddress already in use"))
      << s;
  // Listening again on the same port works only if the redirect listener has let go of it.
  auto again = rt::net::Listen("tcp", Loop(plain));
  EXPECT_TRUE(again.ok()) << again.status();
}

TEST_F(HTTPSTest, PlainListenerOnlyRedirectsToTheHTTPSListener) {
  int plain = FreeLoopbackPort();
  Running run(Hello(), Options{Loop(plain), "certs"});
  // Waiting for the plain side is enough: the redirects are the same whether or not the HTTPS side
  // has already put its challenge handler in place.
  ASSERT_TRUE(WaitListening(Loop(plain)));
  std::string https_base = absl::StrCat("https://h.zu.example:", tls_port_);
  struct Case {
    std::string request, location;
  } cases[] = {
      {"GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: h.zu.example\r\n\r\n", https_base + "/a/b?x=1&y=%20"},
      // The plain port is no HTTPS port: the HTTPS listener's port replaces it.
      {"GET /p HTTP/1.1\r\nHost: h.zu.example:8080\r\n\r\n", https_base + "/p"},
      {"POST /.well-known/acme-challenge/nosuch HTTP/1.1\r\nHost: h.zu.example\r\nContent-Length: 0\r\n\r\n",
       https_base + "/.well-known/acme-challenge/nosuch"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", absl::StrCat("https://[::1]:", tls_port_, "/")},
  };
  for (const auto& c : cases) {
    // Cuts off the blank line that ends the headers and adds one more header with a new blank
    // line: "...example\r\n\r\n" becomes "...example\r\nConnection: close\r\n\r\n". Without it the
    // connection could stay open and RawRequest would wait for its deadline.
    std::string ans = RawRequest(Loop(plain), absl::StrCat(c.request.substr(0, c.request.size() - 2),
                                                           "Connection: close\r\n\r\n"));
    EXPECT_TRUE(absl::StartsWith(ans, "HTTP/1.1 302")) << ans;
    EXPECT_TRUE(absl::StrContains(ans, "\r\nLocation: " + c.location + "\r\n")) << ans;
  }
  // HTTP/1.0 allows a request without Host, and with no host to redirect to the answer is 404.
  std::string ans = RawRequest(Loop(plain), "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(absl::StartsWith(ans, "HTTP/1.0 404") || absl::StartsWith(ans, "HTTP/1.1 404")) << ans;
  EXPECT_TRUE(absl::EndsWith(ans, "\r\n\r\n404 page not found\n")) << ans;

  // Stopping it stops both listeners.
  absl::Status s = run.Stop();
  EXPECT_TRUE(absl::StartsWith(s.message(), "https: serving HTTP redirect: ")) << s;
  EXPECT_FALSE(rt::net::Dial(rt::Background(), "tcp", Loop(tls_port_)).ok());
}

TEST_F(HTTPSTest, HostPolicyNeedsTheSuffixAndAConfiguredHost) {
  // Held in an optional so that emplace can end this override and start another within the test.
  // With an empty list the suffix alone decides.
  std::optional<settings::ScopedOverride> hosts(std::in_place, "https.hosts", "");
  for (const char* ok : {"a.zu.example", "x.y.z.zu.example"}) EXPECT_TRUE(internal::HostPolicy(ok).ok()) << ok;
  // In turn: no leading dot, no dot before the suffix, the suffix not at the end, upper case with
  // a trailing dot, and an empty name.
  for (const char* bad : {"zu.example", "evilzu.example", "a.zu.example.evil.example", "A.ZU.EXAMPLE.", ""}) {
    EXPECT_FALSE(internal::HostPolicy(bad).ok()) << bad;
  }
  EXPECT_EQ(internal::HostPolicy("zu.example").message(),
            "refusing to serve autocert on provided domain (\"zu.example\"), must have the suffix \".zu.example\"");
  // The blank after the comma checks that entries are trimmed.
  hosts.emplace("https.hosts", "vannabot.zu.example, b.zu.example");
  EXPECT_TRUE(internal::HostPolicy("vannabot.zu.example").ok());
  EXPECT_TRUE(internal::HostPolicy("b.zu.example").ok());
  // Has the right suffix but is not in the list.
  EXPECT_FALSE(internal::HostPolicy("other.zu.example").ok());
}

TEST(KeepAliveListenerTest, AcceptedConnectionsHaveThreeMinuteKeepAlive) {
  auto ln = internal::tcpKeepAliveListener("127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.status();
  rt::net::Listener& l = **ln;
  std::string addr = l.Addr();
  auto client = rt::net::Dial(rt::Background(), "tcp", addr);
  ASSERT_TRUE(client.ok());
  // The dial above has already succeeded, because the system completes the connection before
  // Accept is called; one thread is enough for both ends.
  auto c = l.Accept();
  ASSERT_TRUE(c.ok()) << c.status();
  int fd = rt::net::SocketFD(**c);
  ASSERT_GE(fd, 0);
  // Starting from 0 means that a failed getsockopt shows up as a failed expectation below.
  int on = 0, idle = 0, intvl = 0;
  socklen_t n = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &n);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &n);
  EXPECT_EQ(on, 1);
  // The socket option counts in seconds: 3 minutes are 180.
  EXPECT_EQ(idle, 180);
  EXPECT_EQ(intvl, 180);

  // Data both ways, a read deadline, and Close unblocking Accept.
  ASSERT_TRUE((*client)->Write("ping").ok());
  char buf[8];
  auto got = (*c)->Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "ping");
  (*c)->SetReadDeadline(absl::Now() + absl::Milliseconds(50)).IgnoreError();
  // Nothing more was sent after "ping", so the read can only end by its deadline.
  EXPECT_TRUE(absl::IsDeadlineExceeded((*c)->Read(buf, sizeof buf).status()));
  rt::testutil::BlockProbe accepting;
  std::thread closer([&] {
    // Close is held back until the main thread is seen to be blocked, so it has to wake a waiting
    // Accept instead of running ahead of it.
    EXPECT_TRUE(accepting.WaitBlocked());
    l.Close().IgnoreError();
  });
  accepting.Arrive();
  EXPECT_FALSE(l.Accept().ok());
  // Destroying a std::thread that is still joinable would end the program.
  closer.join();
}

}  // namespace
}  // namespace https
