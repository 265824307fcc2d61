// The TLS page: its name tables, and the page for real clients (openssl
// s_client, curl over HTTP/2 and HTTP/1.1) against a TLS server that
// serves both, and for hellos no well-behaved client sends.
#include "scm-trial/scmhost/tlsdebug.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_server.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/task.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_program.h"

namespace scmhost {
namespace {

// Each table must keep its exact row count, so a row lost from or added to the data fails here.
// The rows further down then sample names, plus codes with no row, to pin the fallback: 0x0304
// comes out as "0x304" and suite 0x0a0a as "0xa0a", without zero padding, while curve 4588 stays
// decimal.
TEST(TLSNames, TablesHoldTheirRows) {
  const TLSNameTables& t = tlsNames();
  EXPECT_EQ(t.versions.size(), 4u);
  EXPECT_EQ(t.points.size(), 3u);
  EXPECT_EQ(t.sigs.size(), 12u);
  EXPECT_EQ(t.curves.size(), 37u);
  EXPECT_EQ(t.suites.size(), 330u);
  struct Row {
    std::string (*name)(uint16_t);
    uint16_t code;
    std::string want;
  };
  // pointName takes a uint8_t, so it does not fit Row's function pointer; a lambda without
  // captures converts to one.
  auto point = [](uint16_t v) { return pointName(static_cast<uint8_t>(v)); };
  std::vector<Row> rows = {
      {versionName, 0x0300, "SSL3.0"}, {versionName, 0x0301, "TLS1.0"}, {versionName, 0x0302, "TLS1.1"},
      {versionName, 0x0303, "TLS1.2"}, {versionName, 0x0304, "0x304"},
      {point, 0, "uncompressed"}, {point, 1, "ansiX962_compressed_prime"}, {point, 2, "ansiX962_compressed_char2"},
      {point, 3, "3"},
      {sigName, 0x0201, "rsa_pkcs1_sha1"}, {sigName, 0x0401, "rsa_pkcs1_sha256"}, {sigName, 0x0501, "rsa_pkcs1_sha384"},
      {sigName, 0x0601, "rsa_pkcs1_sha512"}, {sigName, 0x0403, "ecdsa_secp256r1_sha256"},
      {sigName, 0x0503, "ecdsa_secp384r1_sha384"}, {sigName, 0x0603, "ecdsa_secp521r1_sha512"},
      {sigName, 0x0804, "rsa_pss_sha256"}, {sigName, 0x0805, "rsa_pss_sha384"}, {sigName, 0x0806, "rsa_pss_sha512"},
      {sigName, 0x0807, "ed25519"}, {sigName, 0x0808, "ed448"}, {sigName, 0x0809, "0x809"},
      {curveName, 1, "sect163k1"}, {curveName, 23, "secp256r1"}, {curveName, 29, "x25519"}, {curveName, 30, "x448"},
      {curveName, 256, "ffdhe2048"}, {curveName, 260, "ffdhe8192"},
      {curveName, 65281, "arbitrary_explicit_prime_curves"}, {curveName, 65282, "arbitrary_explicit_char2_curves"},
      {curveName, 4588, "4588"}, {curveName, 31, "31"},
      {suiteName, 0x0000, "TLS_NULL_WITH_NULL_NULL"}, {suiteName, 0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
      {suiteName, 0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"}, {suiteName, 0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {suiteName, 0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"}, {suiteName, 0x5600, "TLS_FALLBACK_SCSV"},
      {suiteName, 0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {suiteName, 0xC0AF, "TLS_ECDHE_ECDSA_WITH_AES_256_CCM_8"},
      {suiteName, 0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {suiteName, 0xD005, "TLS_ECDHE_PSK_WITH_AES_128_CCM_SHA256"},
      {suiteName, 0x1301, "0x1301"}, {suiteName, 0x1305, "0x1305"}, {suiteName, 0x0a0a, "0xa0a"},
      {suiteName, 0x001C, "0x1c"}, {suiteName, 0xD004, "0xd004"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.name(r.code), r.want) << std::hex << r.code;
}

// A TLS server (HTTP/2 and HTTP/1.1) and a plain one with the page, its
// hook feeding the hello ring as scmhost's does.
class TLSPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests use the
    // servers and debug_ without checking them.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
    debug_ = std::make_unique<TLSDebug>(TLSDebug::Options{
        .public_host = "scm.test.example", .clock = nullptr, .stderr_line = [this](std::string_view l) {
          absl::MutexLock lk(&mu_);
          stderr_.append(l);
        }});
    // Requests for "/tls" are drawn but not logged, so the page never lists itself under Recent
    // Requests. The others are logged before "ok" is written: once a client has its answer, its
    // entry is in the ring.
    rt::http::Handler h = [this](rt::http::ResponseWriter& w, rt::http::Request& r) {
      if (r.url.path == "/tls") return debug_->handleTLS(w, r);
      debug_->addTLSLog(w, r);
      w.Write("ok").IgnoreError();
    };
    // The certificate hook feeds the hello ring, as scmhost's does.
    tls_ = std::make_unique<rt::testutil::TLSLoopbackServer>(h, rt::http::ServerOptions{}, [this](rt::tls::Config& c) {
      // The hello is stored before the hook answers, so it is in the ring before its handshake can
      // finish and a request can look for it.
      c.get_certificate = [this](const rt::tls::ClientHelloInfo& hello) -> absl::StatusOr<rt::tls::Certificate> {
        debug_->saveHello(hello);
        return rt::tls::Certificate{};
      };
    });
    ASSERT_TRUE(tls_->ok());
    tls_port_ = tls_->port();
    // The plain server runs the same handler, and so shares debug_ and its rings with the TLS one.
    plain_ = std::make_unique<rt::testutil::LoopbackServer>(h);
    plain_port_ = plain_->base().substr(plain_->base().rfind(':') + 1);
  }
  // The host is a name and not an address because clients send no server name for an IP literal,
  // and the tests look for "localhost" in the hello.
  std::string Https(const std::string& path) { return absl::StrCat("https://localhost:", tls_port_, path); }
  rt::testutil::RunResult Curl(std::vector<std::string> args) {
    // The fixed user agent is the one the page tests search for; with -sS curl shows no progress
    // but still reports errors, which the assertions print.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--cacert", tls_->ca_file(), "-A", "zu-test/1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return rt::testutil::RunProgram(argv);
  }
  // Makes a handshake and sends no request, which leaves an unmatched hello. The flags go into the
  // shell line unquoted, so they must hold no blanks or shell characters. A failed ASSERT here
  // leaves just this helper; the calling test goes on.
  void SClient(const std::vector<std::string>& flags) {
    std::string cmd = "openssl s_client -connect 127.0.0.1:" + tls_port_;
    for (const auto& f : flags) cmd += " " + f;
    // With empty standard input s_client meets end of file at once and leaves instead of waiting
    // for typing.
    cmd += " </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The page's section titled title, up to the next title.
  static std::string Section(const std::string& page, const std::string& title) {
    size_t at = page.find("<b><u>" + title + "</u></b>\n\n");
    if (at == std::string::npos) return "";
    // Skips the heading: 16 is "<b><u>" (6) plus "</u></b>" (8) plus the two line breaks (2).
    at += title.size() + 16;
    size_t end = page.find("<b><u>", at);
    // The last section has no title after it and runs to the end of the page. An empty result can
    // mean a missing title or an empty section.
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  // Members are destroyed in reverse order, so both servers, whose handler and hook call into
  // debug_, go before it.
  std::unique_ptr<TLSDebug> debug_;
  std::unique_ptr<rt::testutil::TLSLoopbackServer> tls_;
  std::unique_ptr<rt::testutil::LoopbackServer> plain_;
  std::string tls_port_, plain_port_;
  // Guards stderr_, which the stderr_line callback appends to and a test body reads.
  absl::Mutex mu_;
  std::string stderr_;
};

TEST_F(TLSPageTest, OwnRequestRecentRequestsAndUnmatchedHellos) {
  // Both sections start with their headings alone.
  auto first = Curl({"--http1.1", Https("/tls")});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(absl::StartsWith(first.out, "<html>\n<title>scm.test.example/tls</title>\n<pre>\n"
                                          "<b>scm.test.example/tls</b>\n\n"
                                          "This page shows debug information about TLS client connections.\n\n"
                                          "\n<b><u>Your Request</u></b>\n\n<b>127.0.0.1:"))
      << first.out;
  // The page's own hello is already in the ring, but drawing "Your Request" has marked it used, so
  // the unmatched list is empty.
  EXPECT_TRUE(absl::EndsWith(first.out, "<b><u>Recent Requests</u></b>\n\n<b><u>Recent unmatched ClientHelloInfo</u></b>\n\n"))
      << first.out;

  // A hello with no request, then two requests on one HTTP/1.1 connection
  // and two streams of one HTTP/2 connection.
  SClient({"-groups", "X25519:P-256", "-alpn", "h2,http/1.1", "-servername", "localhost"});
  // Both requests share one connection and thus one hello, so a hello marked used by /a must still
  // be found for /b. curl prints both bodies one after the other, hence "okok".
  ASSERT_EQ(Curl({"--http1.1", Https("/a"), Https("/b")}).out, "okok");
  ASSERT_EQ(Curl({"--http2", Https("/c"), Https("/d")}).out, "okok");
  // A second hello without a request, this one limited to TLS 1.2 and without a server name, so
  // that it can be told from the first.
  SClient({"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-noservername"});
  auto page = Curl({"--http2", Https("/tls")});
  ASSERT_EQ(page.code, 0) << page.err;
  std::string own = Section(page.out, "Your Request");
  EXPECT_NE(own.find(" GET /tls HTTP/2.0 # "), std::string::npos) << own;
  // The last digit of the suite is left out because client and server may settle on different TLS
  // 1.3 suites; 0x1301 and 0x1302 both pass. They show as numbers, as does version 0x304, because
  // the name tables lack them.
  EXPECT_NE(own.find("\tUser-Agent: zu-test/1\n\tTLS ConnectionState:\n\t\tVersion: 0x304\n\t\tCipherSuite: 0x130"),
            std::string::npos)
      << own;
  // Quotes appear as &#34; because the values are quoted first and HTML-escaped afterwards.
  EXPECT_NE(own.find("\t\tNegotiatedProtocol: &#34;h2&#34;\n\t\tServerName: &#34;localhost&#34;\n\tTLS ClientHello:\n"
                     "\t\tServerName: &#34;localhost&#34;\n\t\tCipherSuites:\n\t\t\t"),
            std::string::npos)
      << own;
  EXPECT_NE(own.find("\t\tSupportedProtos: &#34;h2&#34; &#34;http/1.1&#34;\n\n"), std::string::npos) << own;

  std::string recent = Section(page.out, "Recent Requests");
  // Entries are parted by a blank line and open with a bold address. The first has no blank line
  // before it, so it keeps its "<b>" and is still one block.
  std::vector<std::string> blocks = absl::StrSplit(recent, "\n\n<b>", absl::SkipEmpty());
  ASSERT_EQ(blocks.size(), 4u) << recent;  // the first page's own request is not logged; a, b, c, d are
  // Each request is looked for anywhere in the section, so the order of the entries is not tested.
  for (const char* p : {" GET /a HTTP/1.1 # ", " GET /b HTTP/1.1 # ", " GET /c HTTP/2.0 # ", " GET /d HTTP/2.0 # "}) {
    EXPECT_NE(recent.find(p), std::string::npos) << p;
  }
  EXPECT_EQ(recent.find("unavailable"), std::string::npos) << recent;  // each matched its connection's hello
  EXPECT_EQ(recent.find("/tls"), std::string::npos);

  std::string unmatched = Section(page.out, "Recent unmatched ClientHelloInfo");
  // The s_client hellos: X25519 and P-256 by name; the TLS 1.2 one without SNI.
  EXPECT_NE(unmatched.find("\t\tSupportedCurves: x25519 secp256r1\n"), std::string::npos) << unmatched;
  EXPECT_NE(unmatched.find("\t\tServerName: &#34;&#34;\n\t\tCipherSuites:\n\t\t\tTLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"),
            std::string::npos)
      << unmatched;
  // A hello limited to TLS 1.2 states just its highest version, and the list runs from there down
  // to TLS 1.0.
  EXPECT_NE(unmatched.find("\t\tSupportedVersions: TLS1.2 TLS1.1 TLS1.0\n"), std::string::npos) << unmatched;
  // Only those two: the curl hellos were all matched.
  int hellos = 0;
  // Counts entries by their address headings; ++at moves past the match just found, or the search
  // would return it forever. Six hellos have arrived by now: four from curl, each matched, and two
  // from s_client.
  for (size_t at = 0; (at = unmatched.find("<b>127.0.0.1:", at)) != std::string::npos; ++at) ++hellos;
  EXPECT_EQ(hellos, 2) << unmatched;
}

TEST_F(TLSPageTest, PlainHTTPShowsNoTLSAndTheLookupFailure) {
  auto page = rt::testutil::RunProgram({"/usr/bin/curl", "-sS", absl::StrCat("http://127.0.0.1:", plain_port_, "/tls")});
  ASSERT_EQ(page.code, 0) << page.err;
  std::string own = Section(page.out, "Your Request");
  // Without a TLS layer no hello can be matched, and the lookup's message comes first in the
  // section, with its apostrophe HTML-escaped. The request's own lines must still follow.
  EXPECT_TRUE(absl::StartsWith(own, "PANIC: the request&#39;s connection (")) << own;
  EXPECT_NE(own.find(" GET /tls HTTP/1.1 # "), std::string::npos);
  EXPECT_NE(own.find("\tUser-Agent: curl/"), std::string::npos);
  EXPECT_NE(own.find("\n\tNo TLS\n\n"), std::string::npos) << own;
}

// Hellos no well-behaved client sends: control characters and markup in
// the server name, GREASE values, a thousand suites; and more than 100 of
// them, the oldest leaving the ring.
TEST_F(TLSPageTest, HostileHellosAreQuotedAndTheRingKeepsTheLast100) {
  // A connection whose hello the 101 below push out of the ring.
  rt::tls::Config cc;
  cc.root_cas_pem = tls_->pki().ca_pem;
  cc.server_name = "localhost";
  // Only HTTP/1.1 is offered because the request is later written by hand as plain HTTP/1.1 text,
  // which an HTTP/2 connection would not take.
  cc.next_protos = {"http/1.1"};
  auto early = rt::tls::Dial(rt::Background(), "tcp", "127.0.0.1:" + tls_port_, cc);
  ASSERT_TRUE(early.ok()) << early.status();
  // Holds the other end of each pipe until the test is over, so the connections in the ring keep
  // their peers.
  std::vector<rt::net::ConnPtr> keep;
  for (int i = 0; i < 101; ++i) {
    auto [a, b] = rt::net::PipeConns();
    keep.push_back(a);
    rt::tls::ClientHelloInfo h;
    h.conn = b;
    // Entry 0 carries a name of its own so that its leaving the ring can be seen. The others mix a
    // control character, a quote, a tag and a line break.
    h.server_name = i == 0 ? "first" : "ev\x01l\"<b>\n";
    h.supported_curves = {0x0a0a, 29, 4588};
    // The suites run from 0x0a0a to 0x0df1, well within 16 bits.
    for (int s = 0; s < 1000; ++s) h.cipher_suites.push_back(static_cast<uint16_t>(0x0a0a + s));
    h.supported_protos = {"h2<"};
    debug_->saveHello(h);
  }
  // By now 101 newer hellos have gone through a ring of 100, so the hello of this still open
  // connection is gone when its request arrives.
  ASSERT_TRUE((*early)->Write("GET /late HTTP/1.1\r\nHost: localhost\r\n\r\n").ok());
  char buf[512];
  // Waiting for the answer orders the checks: the handler logs the request before it writes, so
  // the lookup's line is in stderr_ once a byte has come back.
  ASSERT_TRUE((*early)->Read(buf, sizeof buf).ok());
  {
    // The block frees mu_ before the next request, whose lookup might need it in the callback.
    absl::MutexLock l(&mu_);
    EXPECT_TRUE(absl::StartsWith(stderr_, "FINDHELLO: ")) << stderr_;
  }
  auto page = Curl({"--http2", Https("/tls")});
  ASSERT_EQ(page.code, 0) << page.err;
  std::string unmatched = Section(page.out, "Recent unmatched ClientHelloInfo");
  // The page's own hello takes a slot too: of the loop's entries 2 to 100 remain, and "first",
  // entry 0, is gone.
  EXPECT_EQ(unmatched.find("first"), std::string::npos);
  // Shows both steps in order: quoting turns the quote into \" and the line break into \n, then
  // HTML escaping turns the quote into &#34; and "<b>" into &lt;b&gt;.
  EXPECT_NE(unmatched.find("\t\tServerName: &#34;ev\\x01l\\&#34;&lt;b&gt;\\n&#34;\n"), std::string::npos)
      << unmatched.substr(0, 400);
  // 0x0a0a is 2570; a curve without a name is written in decimal, while the same number as a suite
  // gives 0xa0a below.
  EXPECT_NE(unmatched.find("\t\tSupportedCurves: 2570 x25519 4588\n"), std::string::npos);
  EXPECT_NE(unmatched.find("\n\t\t\t0xa0a\n"), std::string::npos);
  EXPECT_NE(unmatched.find("\t\tSupportedProtos: &#34;h2&lt;&#34;\n"), std::string::npos);
  // Printed raw, the server name would put "<b>" right before a line break; the page's own
  // headings have an address after "<b>".
  EXPECT_EQ(unmatched.find("<b>\n"), std::string::npos);  // no markup from a hello
  std::string recent = Section(page.out, "Recent Requests");
  EXPECT_NE(recent.find(" GET /late HTTP/1.1 # "), std::string::npos) << recent;
  // The request stays in its own ring although its hello is lost.
  EXPECT_NE(recent.find("\tTLS ClientHello:\n\t\tunavailable\n\n"), std::string::npos) << recent;
}

// A browser renders the page with its own hello (GREASE values and all).
TEST_F(TLSPageTest, ChromiumRendersItsOwnHello) {
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  std::string dom;
  // The browser's fresh profile does not know the test's CA, so certificate errors have to be
  // ignored for the page to load.
  ASSERT_TRUE(rt::testutil::Chromium(tls_->pki().dir + "/profile", {"--ignore-certificate-errors", "--dump-dom", Https("/tls")},
                                     &dom)
                  .ok());
  // Cutting here keeps the later sections from satisfying the checks on the browser's own request.
  const size_t recent = dom.find("Recent Requests");
  ASSERT_NE(recent, std::string::npos) << dom;
  const std::string own = dom.substr(0, recent);
  EXPECT_NE(own.find("HeadlessChrome"), std::string::npos) << own;
  // The quotes are plain here, unlike in the curl tests: the dump is written from the parsed
  // document, where &#34; has become a character again.
  EXPECT_NE(own.find("TLS ClientHello:\n\t\tServerName: \"localhost\""), std::string::npos) << own;
  EXPECT_NE(own.find("Version: 0x304"), std::string::npos) << own;
  EXPECT_EQ(own.find("unavailable"), std::string::npos) << own;
}

}  // namespace
}  // namespace scmhost
