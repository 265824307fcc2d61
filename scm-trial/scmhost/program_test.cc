// The scmhost program: usage, the loopback listener, and socket activation
// under systemd-socket-activate with readiness and watchdog messages and
// HTTPS certificates from a local ACME authority.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "runtime/testing_program.h"
#include "platform/acme/testing_pebble.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/testing_output.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {

using V = std::vector<std::string>;

std::string Bin() { return rt::testutil::BinaryPath("scmhost"); }

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed struct and the one byte held back keep the path NUL-terminated.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    // A constructor cannot return a failure, so it is kept for ok(), which the test asserts before
    // it starts the server.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The next message, or "" when none comes within limit.
  std::string Next(int limit_ms) {
    // Polling first bounds the wait, since recv alone would block for as long as the server stays
    // silent. A datagram socket keeps message boundaries, so one recv yields one whole message and
    // two notifications never run together.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, limit_ms) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// Returns "" when the request fails and then leaves *code untouched, so callers set it to 0
// beforehand and their check for 200 fails too.
std::string GetBody(const std::string& url, int* code) {
  auto resp = rt::http::DefaultClient().Get(rt::Background(), url);
  if (!resp.ok()) return "";
  *code = (*resp)->status_code;
  return *(*resp)->ReadBody();
}

class ProgramTest : public ::testing::Test {
 protected:
  // Settings reach the server as ZU_SETTING_ variables. The object store lives under the test's
  // own directory, and the public host is the name that the page, redirect and certificate checks
  // below look for.
  V Env() {
    return {"PATH=/usr/bin:/bin", "HOME=" + tmp_.path(), "ZU_SETTING_OBJSTORE_DIR=" + tmp_ / "objstore",
            "ZU_SETTING_SCMHOST_PUBLIC_HOST=scm.test"};
  }
  rt::testutil::TempDir tmp_{"scmhost-prog-"};
};

TEST_F(ProgramTest, UsageExits2) {
  // "extra" parses as a plain argument and is turned down by the count check in main; the other
  // two end inside flag parsing.
  for (const V& args : {V{"extra"}, V{"-bogus"}, V{"-h"}}) {
    V argv = {Bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::Command cmd(argv);
    cmd.env = Env();
    rt::StringWriter err;
    cmd.stderr_writer = &err;
    auto st = cmd.Run();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->exit_code, 2) << args[0];
    // Only the end is compared, which leaves room for a message ahead of the usage text.
    EXPECT_TRUE(absl::EndsWith(err.str(), "usage: scmhost [-d dir] [-staging]\n")) << err.str();
  }
}

TEST_F(ProgramTest, WithoutSocketsServesLoopbackAndMakesRelativeDirAbsolute) {
  const std::string addr = rt::testutil::FreeLoopbackAddr();
  std::filesystem::create_directories(tmp_ / "cwd");
  rt::Command cmd({Bin(), "-d", "rel/data"});
  V env = Env();
  env.push_back("ZU_SETTING_SCMHOST_LOOPBACK_ADDR=" + addr);
  cmd.env = env;
  // The relative -d is resolved against this directory, so "rel/data" must end up as cwd/rel/data
  // under the temporary directory.
  cmd.dir = tmp_ / "cwd";
  cmd.new_process_group = true;
  rt::testutil::OutputRecorder err;
  cmd.stderr_writer = &err;
  ASSERT_TRUE(cmd.Start().ok());
  // The server logs its address once it listens there.
  ASSERT_TRUE(err.WaitForText("serving on " + addr + "\n", absl::Seconds(30))) << err.Text();
  int code = 0;
  EXPECT_NE(GetBody("http://" + addr + "/", &code).find("<b>scm.test</b>"), std::string::npos);
  EXPECT_EQ(code, 200);
  // The Mercurial configuration names the absolute data directory.
  EXPECT_EQ(*rt::ReadFile(tmp_ / "cwd/rel/data/hgweb.cfg"),
            "\n[paths]\n/hg/ = /" + tmp_ / "cwd/rel/data" + "/hg/*\n");
  cmd.Kill().IgnoreError();
  cmd.Wait().IgnoreError();
}

// The steps depend on their order: the authority and the notify socket must exist before the
// server runs, the first plain HTTP connection starts it, and the TLS page comes last because it
// reports on the connections made before it.
TEST_F(ProgramTest, SocketActivatedWithWatchdogAndCertificates) {
  if (!rt::LookPath("systemd-socket-activate").ok()) GTEST_SKIP() << "systemd-socket-activate is not installed";
  // The call returns the first of two neighbouring ports: port carries plain HTTP and port + 1
  // HTTPS.
  const int port = rt::testutil::FreeLoopbackPorts(2);
  const std::string plain = absl::StrCat("127.0.0.1:", port), secure = absl::StrCat("127.0.0.1:", port + 1);
  const int acmeHTTP = rt::testutil::FreeLoopbackPort();
  std::filesystem::create_directories(tmp_ / "pebble");
  // The authority's tls_port is the server's own HTTPS port, so its tls-alpn-01 check connects
  // back to the server under test.
  auto ca = platform::acme::testing::Pebble::Start({.http_port = acmeHTTP, .tls_port = port + 1}, tmp_ / "pebble");
  // An authority that is unavailable here skips the test; any other start error fails it.
  if (!ca.ok() && absl::IsUnavailable(ca.status())) GTEST_SKIP() << ca.status();
  ASSERT_TRUE(ca.ok()) << ca.status();
  // Two separate trust roots are in play. This certificate lets the server trust the authority's
  // directory endpoint, while the issuer root below lets the test's clients trust the certificates
  // the authority issues.
  ASSERT_TRUE(rt::WriteFile(tmp_ / "pebble-ca.pem", (*ca)->ServerCertPEM()).ok());
  auto root = (*ca)->IssuerRootPEM();
  ASSERT_TRUE(root.ok()) << root.status();

  // Bound before the server starts, so that its messages have somewhere to go; they queue in the
  // socket until Next reads them.
  NotifySocket notify(tmp_ / "notify.sock");
  ASSERT_TRUE(notify.ok());
  // The names in --fdname pair up with the -l addresses in order, so the plain address must come
  // first. WATCHDOG_USEC is in microseconds: 400000 is 0.4 s, which the server halves for its
  // ticker.
  V argv = {"systemd-socket-activate", "-l", plain, "-l", secure, "--fdname=scmhost-http.socket:scmhost-https.socket",
            "-E", "NOTIFY_SOCKET=" + tmp_ / "notify.sock", "-E", "WATCHDOG_USEC=400000"};
  // The activator builds the server's environment itself, so each variable has to be handed on
  // with -E.
  for (const std::string& e : Env()) argv.insert(argv.end(), {"-E", e});
  argv.insert(argv.end(), {"-E", "ZU_SETTING_SCMHOST_ACME_DIRECTORY_URL=" + (*ca)->DirectoryURL(), "-E",
                           "ZU_SETTING_ACME_CA_ROOTS_FILE=" + tmp_ / "pebble-ca.pem", Bin(), "-d", tmp_ / "data"});
  rt::Command cmd(argv);
  rt::testutil::OutputRecorder err;
  cmd.stderr_writer = &err;
  cmd.new_process_group = true;
  ASSERT_TRUE(cmd.Start().ok());

  // The activator says when it holds both sockets; it starts the server on
  // the first connection.
  ASSERT_TRUE(err.WaitForText("Listening on " + secure, absl::Seconds(30))) << err.Text();
  int code = 0;
  // This request is also what launches the server, so it has to come before the wait for READY=1.
  EXPECT_NE(GetBody("http://" + plain + "/", &code).find("This server serves"), std::string::npos);
  EXPECT_EQ(code, 200);
  // The server sends this before it creates the watchdog ticker, so it must be the first message
  // in the queue.
  EXPECT_EQ(notify.Next(20000), "READY=1") << err.Text();
  // WATCHDOG=1 every half interval (0.2 s here).
  for (int i = 0; i < 3; i++) EXPECT_EQ(notify.Next(5000), "WATCHDOG=1");

  // HTTPS: a certificate for the public host from the authority, also for a
  // hello that names no server.
  for (const std::string sni : {"scm.test", ""}) {
    rt::tls::Config tc;
    tc.root_cas_pem = *root;
    tc.server_name = sni;
    // Dialled by address without a name, the client sends no SNI and cannot
    // check the name; the handshake itself shows a certificate was chosen.
    tc.insecure_skip_verify = sni.empty();
    // With an empty name the server's certificate hook fills in the public host before it asks for
    // a certificate; a failure there would fail this handshake.
    auto conn = rt::tls::Dial(rt::Background(), "tcp", secure, tc);
    ASSERT_TRUE(conn.ok()) << conn.status() << "\n" << err.Text();
    // The request is written by hand on the raw TLS connection. "Connection: close" makes the
    // server end the stream, without which ReadAll would have no end to reach.
    ASSERT_TRUE((*conn)
                    ->Write("GET /insecure/git/r/info/refs?service=git-upload-pack HTTP/1.1\r\nHost: scm.test\r\n"
                            "Connection: close\r\n\r\n")
                    .ok());
    auto answer = rt::ReadAll(**conn);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(absl::StartsWith(*answer, "HTTP/1.1 301")) << *answer;
    // The redirect drops the "/insecure" prefix and leads from HTTPS to plain HTTP, keeping the
    // query.
    EXPECT_NE(answer->find("Location: http://scm.test/git/r/info/refs?service=git-upload-pack\r\n"),
              std::string::npos)
        << *answer;
  }

  // The TLS page: a hello with no request stays unmatched; curl's own
  // request over HTTP/2 shows TLS 1.3 and its suite in hex; a TLS 1.2
  // request shows the version's name and a named suite.
  ASSERT_TRUE(rt::WriteFile(tmp_ / "root.pem", *root).ok());
  // Empty standard input ends s_client after the handshake, so the server sees a hello and no
  // request. The groups and protocols given here are the ones looked for in the unmatched section
  // below.
  ASSERT_EQ(std::system(absl::StrCat("openssl s_client -connect ", secure,
                                     " -servername scm.test -groups X25519:P-256 -alpn h2,http/1.1 "
                                     "</dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  // Maps the public host to loopback inside curl, so that SNI and the certificate's name check use
  // scm.test without any DNS entry.
  const std::string resolve = absl::StrCat("scm.test:", port + 1, ":127.0.0.1");
  const std::string https = absl::StrCat("https://scm.test:", port + 1);
  // Fetched before the TLS page so that this TLS 1.2 request is already among the recent ones when
  // the page is drawn.
  auto old = rt::testutil::RunProgram({"/usr/bin/curl", "-sS", "--tlsv1.2", "--tls-max", "1.2", "--cacert",
                                       tmp_ / "root.pem", "--resolve", resolve, https + "/"});
  EXPECT_EQ(old.code, 0) << old.err;
  auto page = rt::testutil::RunProgram({"/usr/bin/curl", "-sS", "--http2", "--cacert", tmp_ / "root.pem", "--resolve",
                                        resolve, https + "/tls"});
  ASSERT_EQ(page.code, 0) << page.err;
  const size_t recent = page.out.find("<b><u>Recent Requests</u></b>");
  const size_t unmatched = page.out.find("<b><u>Recent unmatched ClientHelloInfo</u></b>");
  ASSERT_NE(recent, std::string::npos) << page.out;
  ASSERT_NE(unmatched, std::string::npos) << page.out;
  // The page is cut at its two headings into the current request, the recent requests and the
  // unmatched hellos, so text found in the wrong section does not satisfy a check.
  const std::string own = page.out.substr(0, recent);
  EXPECT_NE(own.find(" GET /tls HTTP/2.0 # "), std::string::npos) << own;
  // 0x304 is the protocol number of TLS 1.3. The suite is matched only up to "0x130", since which
  // TLS 1.3 suite is chosen, such as 0x1301 or 0x1302, depends on both ends.
  EXPECT_NE(own.find("\t\tVersion: 0x304\n\t\tCipherSuite: 0x130"), std::string::npos) << own;
  const std::string logged = page.out.substr(recent, unmatched - recent);
  EXPECT_NE(logged.find("\t\tVersion: TLS1.2\n\t\tCipherSuite: TLS_ECDHE_"), std::string::npos) << logged;
  const std::string hellos = page.out.substr(unmatched);
  // The page escapes quotes for HTML, hence &#34; in the expected text.
  EXPECT_NE(hellos.find("\t\tServerName: &#34;scm.test&#34;\n"), std::string::npos) << hellos;
  EXPECT_NE(hellos.find("\t\tSupportedCurves: x25519 secp256r1\n"), std::string::npos) << hellos;
  EXPECT_NE(hellos.find("\t\tSupportedProtos: &#34;h2&#34; &#34;http/1.1&#34;\n"), std::string::npos) << hellos;
  cmd.Kill().IgnoreError();
  cmd.Wait().IgnoreError();
}

}  // namespace
