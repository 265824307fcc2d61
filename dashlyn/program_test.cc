// The dashlyn program over a corpus server's log, with curl as the client:
// the plain listener, gzip, the development TLS listener with HSTS, and the
// plain listener's redirect once automatic certificates are on.
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "corpex/corpexd/qcslog/testing_server.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "dashlyn/server.h"
#include "gtest/gtest.h"
#include "runtime/net/testing_ports.h"
#include "platform/acme/testing_pebble.h"
#include "platform/objstore/objstore.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace dashlyn {
namespace {

// The page templates of the source tree.
std::string templates() { return rt::testutil::SourceDir() + "/dashlyn/templates"; }


using rt::testutil::RunProgram;

// With -D - the response headers go to stdout ahead of the body, so a reply begins with its status
// line and ends with its body. Errors are appended from stderr, so a request that gets no reply
// yields text that does not start with "HTTP/".
std::string curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "-D", "-", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProgram(argv);
  return r.out + r.err;
}

// Gives each test its own directory and a log server holding one repository, zuorg/zu, with one
// help-wanted issue. A test starts the program itself, using env() to point it at that log.
class DashlynProgram : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running. Both mutations are logged and flushed
  // before a test starts the program that reads them.
  void SetUp() override {
    if (!rt::LookPath("curl").ok()) GTEST_SKIP() << "curl is not installed";
    ASSERT_TRUE(log_.ok());
    corpexpb::Mutation m;
    m.mutable_github()->set_owner("zuorg");
    m.mutable_github()->set_repo("zu");
    ASSERT_TRUE(log_.log().Log(m).ok());
    corpexpb::Mutation i;
    auto* im = i.mutable_github_issue();
    im->set_owner("zuorg");
    im->set_repo("zu");
    // The number and the "net/mail" prefix of the title matter: the /helpmenow check asks for that
    // package and expects issue 17.
    im->set_number(17);
    im->set_id(9017);
    im->set_title("net/mail: a help-wanted issue");
    // 1767225600 is 2026-01-01 00:00:00 UTC.
    im->mutable_created()->set_seconds(1767225600);
    im->mutable_updated()->set_seconds(1767225600);
    auto* l = im->add_add_label();
    l->set_id(kHelpWantedLabelID);
    l->set_name("help wanted");
    ASSERT_TRUE(log_.log().Log(i).ok());
    ASSERT_TRUE(log_.log().Flush(rt::Context()).ok());
  }
  std::map<std::string, std::string> env() {
    return {{"HOME", tmp_.path()},
            {"XDG_CACHE_HOME", tmp_.path() + "/cache"},
            {"ZU_SETTING_ZUDATA_PUBLIC_LOG_URL", log_.LogsURL()}};
  }

  // Must stay ahead of log_, whose initializer uses tmp_.path(). Members are built in this order
  // and destroyed in reverse, so the directory object outlives the server.
  rt::testutil::TempDir tmp_;
  qcslog::testing::LogServer log_{tmp_.path() + "/store"};
};

TEST_F(DashlynProgram, ServesPlainAndDevelopmentTLS) {
  int port = rt::testutil::FreeLoopbackPort(), tlsPort = rt::testutil::FreeLoopbackPort();
  std::string plain = absl::StrCat("http://127.0.0.1:", port), secure = absl::StrCat("https://localhost:", tlsPort);
  rt::testutil::Program p({rt::testutil::BinaryPath("dashlyn"), "-listen", absl::StrCat("127.0.0.1:", port),
                           "-dev-tls-port", std::to_string(tlsPort), "-static-dir", tmp_.path() + "/static/", "-template-dir", templates()},
                          env());
  ASSERT_TRUE(p.started());
  // Requests start only once stderr has named both listeners; a curl sent earlier could be
  // refused.
  ASSERT_TRUE(p.err.WaitForText("Serving self-signed TLS at https://")) << p.err.Text();
  ASSERT_TRUE(p.err.WaitForText("Listening on 127.0.0.1:")) << p.err.Text();

  std::string a = curl({plain + "/healthz"});
  EXPECT_TRUE(absl::StartsWith(a, "HTTP/1.1 200")) << a;
  EXPECT_TRUE(absl::EndsWith(a, "\r\n\r\nok")) << a;
  EXPECT_EQ(a.find("Strict-Transport-Security"), std::string::npos) << a;

  // Issue 17 is the only issue in the log, so the redirect target is fixed.
  a = curl({plain + "/helpmenow?pkg=net/mail"});
  EXPECT_NE(a.find("Location: https://zu.example/issue/17\r\n"), std::string::npos) << a;

  // --compressed makes curl ask for an encoded body and decode it, so the header shows gzip while
  // the JSON can be compared as plain text. -d makes the request a POST.
  a = curl({"--compressed", "-d", R"({"payload":{"paths":["zu/src/net/mail/message.zu"]},"v":1})", plain + "/owners"});
  EXPECT_NE(a.find("Content-Encoding: gzip"), std::string::npos) << a;
  EXPECT_NE(a.find(R"({"payload":{"entries":{"zu/src/net/mail/message.zu":{"primary":[)"), std::string::npos) << a;
  // A POST to "/owners/" is sent on to "/owners" with its body.
  a = curl({"-L", "--post301", "-d", R"({"payload":{"paths":["zu"]}})", plain + "/owners/"});
  // With -L the output holds the headers of both replies, so the 308 and the final body are found
  // in the same text.
  EXPECT_NE(a.find("HTTP/1.1 308"), std::string::npos) << a;
  EXPECT_NE(a.find(R"({"payload":{"entries":{"zu":null}}})"), std::string::npos) << a;

  // The development TLS listener speaks HTTP/2 to a client that offers it,
  // HTTP/1.1 to one that does not; HSTS on both.
  a = curl({"-k", "--http2", secure + "/healthz"});
  // HTTP/2 carries header names in lower case, hence the two spellings of the HSTS header in these
  // checks. -k accepts the self-signed certificate.
  EXPECT_TRUE(absl::StartsWith(a, "HTTP/2 200")) << a;
  EXPECT_NE(a.find("strict-transport-security: max-age=31536000; preload"), std::string::npos) << a;
  EXPECT_TRUE(absl::EndsWith(a, "ok")) << a;
  a = curl({"-k", "--http1.1", secure + "/healthz"});
  EXPECT_TRUE(absl::StartsWith(a, "HTTP/1.1 200")) << a;
  EXPECT_NE(a.find("Strict-Transport-Security: max-age=31536000; preload"), std::string::npos) << a;
}

TEST_F(DashlynProgram, RedirectsPlainRequestsWithAutocert) {
  int port = rt::testutil::FreeLoopbackPort(), httpsPort = rt::testutil::FreeLoopbackPort();
  auto e = env();
  e["ZU_SETTING_DASHLYN_HTTPS_ADDR"] = absl::StrCat("127.0.0.1:", httpsPort);
  e["ZU_SETTING_OBJSTORE_DIR"] = tmp_.path() + "/objstore";
  rt::testutil::Program p({rt::testutil::BinaryPath("dashlyn"), "-listen", absl::StrCat("127.0.0.1:", port),
                           "-autocert-bucket", "dashlyn-certs", "-template-dir", templates()},
                          e);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.err.WaitForText("Serving TLS at ")) << p.err.Text();
  std::string plain = absl::StrCat("http://127.0.0.1:", port);
  std::string a = curl({plain + "/release?x=1"});
  EXPECT_TRUE(absl::StartsWith(a, "HTTP/1.1 302")) << a;
  // The target keeps the host, port, path and query of the request and changes only the scheme:
  // the port is that of the plain listener, not httpsPort.
  EXPECT_NE(a.find(absl::StrCat("Location: https://127.0.0.1:", port, "/release?x=1\r\n")), std::string::npos) << a;
  // There is no -L here, so the "ok" body shows that /healthz is answered on the plain listener
  // and not redirected.
  a = curl({plain + "/healthz"});
  EXPECT_TRUE(absl::EndsWith(a, "ok")) << a;
  // HTTP/1.0 without a Host header.
  a = curl({"-0", "-H", "Host:", plain + "/release"});
  // -0 sends HTTP/1.0 and the empty "Host:" removes the header. With no host to build a Location
  // from, the expected reply is 404.
  EXPECT_TRUE(absl::StartsWith(a, "HTTP/1.1 404")) << a;
  EXPECT_NE(a.find("404 page not found"), std::string::npos) << a;
}

// With pebble as the authority: a certificate for a name under the
// project's domain is obtained over tls-alpn-01, kept in the bucket and
// served again after a restart without a new order; the bare domain and a
// foreign name get none.
TEST_F(DashlynProgram, AutocertWithPebble) {
  if (auto st = platform::acme::testing::PebbleAvailable(); !st.ok()) GTEST_SKIP() << st;
  int port = rt::testutil::FreeLoopbackPort(), httpsPort = rt::testutil::FreeLoopbackPort();
  ASSERT_TRUE(rt::MkdirAll(tmp_.path() + "/pebble").ok());
  // Pebble checks tls-alpn-01 by connecting to tls_port, so this must be the port the program
  // serves TLS on.
  auto ca = platform::acme::testing::Pebble::Start({.http_port = rt::testutil::FreeLoopbackPort(), .tls_port = httpsPort},
                                                    tmp_.path() + "/pebble");
  if (!ca.ok()) GTEST_SKIP() << ca.status();
  // Two roots are in play: this one lets the program trust pebble's own HTTPS endpoint, while
  // issuer.pem below lets curl verify the certificates that pebble issues.
  ASSERT_TRUE(rt::WriteFile(tmp_.path() + "/pebble-https.pem", (*ca)->ServerCertPEM()).ok());
  auto root = (*ca)->IssuerRootPEM();
  ASSERT_TRUE(root.ok()) << root.status();
  ASSERT_TRUE(rt::WriteFile(tmp_.path() + "/issuer.pem", *root).ok());
  auto e = env();
  e["ZU_SETTING_DASHLYN_HTTPS_ADDR"] = absl::StrCat("127.0.0.1:", httpsPort);
  e["ZU_SETTING_OBJSTORE_DIR"] = tmp_.path() + "/objstore";
  e["ZU_SETTING_ACME_DIRECTORY_URL"] = (*ca)->DirectoryURL();
  e["ZU_SETTING_ACME_CA_ROOTS_FILE"] = tmp_.path() + "/pebble-https.pem";
  auto ask = [&](const std::string& host) {
    return curl({"--cacert", tmp_.path() + "/issuer.pem", "--resolve", absl::StrCat(host, ":", httpsPort, ":127.0.0.1"),
                 absl::StrCat("https://", host, ":", httpsPort, "/healthz")});
  };
  // p lives in the loop body, so each run has its own process, while ca and the objstore directory
  // last through both.
  for (int run = 0; run < 2; ++run) {
    rt::testutil::Program p({rt::testutil::BinaryPath("dashlyn"), "-listen", absl::StrCat("127.0.0.1:", port),
                             "-autocert-bucket", "dashlyn-certs", "-template-dir", templates()},
                            e);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.err.WaitForText("Serving TLS at ")) << p.err.Text();
    std::string a = ask("dash.zu.example");
    EXPECT_TRUE(absl::StartsWith(a, "HTTP/2 200")) << a << p.err.Text();
    EXPECT_NE(a.find("strict-transport-security: max-age=31536000; preload"), std::string::npos) << a;
    // ca counts over both runs, so a new order in the second would make this 2.
    EXPECT_EQ((*ca)->OrdersPlaced(), 1) << "run " << run;  // the second run reads the bucket
    for (const std::string& refused : {std::string("zu.example"), std::string("dash.other.example")}) {
      a = ask(refused);
      // A refused name gets no TLS session, so curl prints an error and no status line.
      EXPECT_FALSE(absl::StartsWith(a, "HTTP/")) << refused << ": " << a;
    }
    EXPECT_NE(p.err.Text().find("refusing to serve autocert on provided domain"), std::string::npos) << p.err.Text();
  }
  // Opens the directory the program was given as ZU_SETTING_OBJSTORE_DIR; the certificate is
  // looked up in the bucket by its host name.
  auto store = platform::objstore::OpenLocal(tmp_.path() + "/objstore");
  ASSERT_TRUE(store.ok()) << store.status();
  auto cached = (*store)->Attrs(rt::Context(), "dashlyn-certs", "dash.zu.example");
  EXPECT_TRUE(cached.ok()) << cached.status();
}

}  // namespace
}  // namespace dashlyn
