// The eventrelay program on loopback ports: HTTPS with a certificate from
// the ACME test authority, a webhook signed by openssl and posted by curl
// reaching a waiting long poll, signed mail sent by swaks, and SIGINT.
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gtest/gtest.h"
#include "platform/acme/testing_pebble.h"
#include "platform/dkim/testing_opendkim.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_dns.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_output.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

// Drives the built eventrelay binary from outside, as its users would: curl and swaks deliver
// webhooks and mail, and the tests judge the HTTP answers, the relay's log and its exit status.
// Listeners on port 0 get a port from the system, which the first test reads back from the log,
// while HTTPS ports are chosen beforehand because the relay's settings must name them. Each
// long-running relay is started, watched in the log until its HTTP line appears, used, and then
// ended with SIGINT; the failing ones are simply run to their end.
std::string Binary(const std::string& name) { return rt::testutil::BinaryDir() + "/bin/" + name; }

// Returns standard output, or on failure a text that begins with "error: ", so a caller can
// compare or search one string and still see why a tool failed. It never fails the test by itself.
std::string Output(const std::vector<std::string>& argv) {
  std::string out;
  rt::Command c(argv);
  absl::Status s = c.Output(&out);
  return s.ok() ? out : "error: " + std::string(s.message()) + ": " + out;
}

TEST(EventRelayProgram, WebhookMailAndSignal) {
  if (absl::Status s = platform::acme::testing::PebbleAvailable(); !s.ok()) GTEST_SKIP() << s;
  if (!platform::dkim::testing::HaveOpendkim("curl swaks")) GTEST_SKIP() << "needs curl, swaks and opendkim-tools";
  rt::testutil::TempDir t;
  const std::string dir = t.path();

  // The mail signing key, published by a name server.
  absl::StatusOr<std::string> rec = platform::dkim::testing::GenKey(dir, "quarvel.example", "gm");
  ASSERT_TRUE(rec.ok()) << rec.status();
  // The record's name is the selector "gm", then "_domainkey", then the signing domain, which is
  // where DKIM verifiers look for the key. The server is declared before the relay and so outlives
  // it.
  rt::net::testing::TXTServer dns({{"gm._domainkey.quarvel.example", {*rec}}});

  // The relay's HTTP and SMTP listeners take ports of the system's and the
  // relay logs which. The authority validates on the relay's HTTPS port, so
  // that one is picked before either starts; when another program takes it
  // first, the relay ends at once and both start again on a new one.
  const std::string host = "relay.zu.example";
  // Declared before the relay, which keeps a pointer to it as its output; locals are destroyed in
  // reverse order, so the recorder goes last.
  rt::testutil::OutputRecorder log;
  std::unique_ptr<platform::acme::testing::Pebble> ca;
  std::unique_ptr<rt::Command> relay;
  int tls_port = 0;
  std::string started;  // the running relay's output up to its last start line
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, 5) << log.Text();
    // The old relay is let go before the authority that it was configured to use.
    relay.reset();
    ca.reset();
    tls_port = rt::testutil::FreeLoopbackPort();
    // Each attempt has its own directory, ca1, ca2 and so on, so files of an earlier authority
    // cannot be taken for those of the current one.
    const std::string run = absl::StrCat(dir, "/ca", attempt);
    std::filesystem::create_directories(run);
    auto pebble = platform::acme::testing::Pebble::Start(
        {.http_port = rt::testutil::FreeLoopbackPort(), .tls_port = tls_port}, run);
    ASSERT_TRUE(pebble.ok()) << pebble.status();
    ca = std::move(*pebble);
    auto root = ca->IssuerRootPEM();
    ASSERT_TRUE(root.ok()) << root.status();
    // Overwritten on each attempt, so that the root curl trusts further down belongs to the
    // authority that is running.
    ASSERT_TRUE(rt::WriteFile(dir + "/root.pem", *root).ok());

    std::vector<std::string> env;
    for (const std::string& v : rt::Environ()) {
      // Settings inherited from the developer's shell are dropped, leaving the relay with its
      // defaults and those given below; other variables are passed on.
      if (!absl::StartsWith(v, "ZU_SETTING")) env.push_back(v);
    }
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"acme.directory_url", ca->DirectoryURL()},
             {"acme.ca_roots_file", run + "/wfe-cert.pem"},
             {"eventrelay.https_addr", absl::StrCat("127.0.0.1:", tls_port)},
             {"eventrelay.autocert_cache_dir", dir + "/no-cache"},
             {"eventrelay.dns_server", dns.addr()},
         }) {
      env.push_back(settings::EnvName(k) + "=" + v);
    }
    // The recorder is shared by all attempts. Text before this offset belongs to earlier relays,
    // and their "Address already in use" would otherwise be read as a failure of the new one.
    const size_t from = log.Size();
    relay = std::make_unique<rt::Command>(std::vector<std::string>{
        Binary("eventrelay"), "-http=127.0.0.1:0", "-smtp=127.0.0.1:0", "-autocert=" + host,
        "-webhook-secret=dev-secret"});
    relay->env = env;
    relay->stdout_writer = &log;
    relay->stderr_writer = &log;
    ASSERT_TRUE(relay->Start().ok());
    // Every listener is bound once the HTTP one's line is out; a taken port
    // ends the relay with its listener's error. Looked for after each line.
    const absl::Time end = absl::Now() + absl::Minutes(1);
    bool taken = false;
    for (;;) {
      // The size is taken before the text is copied. A line that arrives between the copy and the
      // wait lies past this offset, so the wait finds it at once instead of sleeping until the
      // next one.
      const size_t seen = log.Size();
      const std::string text = log.Text().substr(from);
      if (absl::StrContains(text, "running eventrelay HTTP on ")) {
        started = text;
        break;
      }
      // Both texts are required, so another HTTPS failure is not retried but runs into the
      // assertion below with the log printed.
      if (absl::StrContains(text, "HTTPS ListenAndServe: ") && absl::StrContains(text, "Address already in use")) {
        taken = true;
        break;
      }
      ASSERT_TRUE(log.WaitForText("\n", end - absl::Now(), seen)) << log.Text();
    }
    if (!taken) break;
    // The relay is ending by itself; waiting reaps the process before the next attempt replaces
    // it.
    relay->Wait().IgnoreError();
  }
  // "running eventrelay <what>on <address>\n"
  auto addrOf = [&](const std::string& what) {
    // The argument carries its own trailing space: "HTTP " gives "running eventrelay HTTP on ",
    // which the HTTPS line does not match, and "" gives "running eventrelay on ", the SMTP line.
    const std::string mark = "running eventrelay " + what + "on ";
    size_t at = started.find(mark);
    if (at == std::string::npos) return std::string();
    at += mark.size();
    return started.substr(at, started.find_first_of(" \n", at) - at);
  };
  const std::string http = addrOf("HTTP ");
  const std::string smtp = addrOf("");
  ASSERT_TRUE(absl::StartsWith(http, "127.0.0.1:") && absl::StartsWith(smtp, "127.0.0.1:")) << started;
  const std::string smtp_port = smtp.substr(smtp.rfind(':') + 1);
  EXPECT_TRUE(absl::StrContains(started, "Warning: running acme/autocert without cache")) << started;

  // A long poll waits while the webhook comes in over HTTPS.
  rt::testutil::OutputRecorder polled;
  // Started without waiting, so the request stays open in the background while the webhook is
  // posted; the time limit keeps a poll that is never answered from hanging the test.
  rt::Command poll({"curl", "-sS", "--max-time", "120", "http://" + http + "/waitevent"});
  poll.stdout_writer = &polled;
  ASSERT_TRUE(poll.Start().ok());

  const std::string body =
      R"({"action":"labeled","repository":{"full_name":"zu/zu"},"issue":{"number":42},"sender":{"login":"x"}})";
  ASSERT_TRUE(rt::WriteFile(dir + "/body.json", body).ok());
  // With -r openssl prints the hex digest, a space and then the file name, so the part before the
  // first space is the signature. The HMAC covers exact bytes, which is why openssl and curl read
  // the same file and curl sends it with --data-binary.
  std::string dgst = Output({"openssl", "dgst", "-sha256", "-hmac", "dev-secret", "-r", dir + "/body.json"});
  std::string sig = "sha256=" + dgst.substr(0, dgst.find(' '));
  // --resolve sends the connection to loopback while the host name stays in the TLS handshake and
  // the certificate check. -w appends the status code to the answer's body, so a result of exactly
  // "200" also means that the body was empty.
  std::string posted = Output({"curl", "-sS", "--max-time", "120", "--cacert", dir + "/root.pem", "--resolve",
                            absl::StrCat(host, ":", tls_port, ":127.0.0.1"), "-H", "X-Hub-Signature: " + sig,
                            "--data-binary", "@" + dir + "/body.json", "-w", "%{http_code}",
                            absl::StrCat("https://", host, ":", tls_port, "/github-webhook")});
  EXPECT_EQ(posted, "200") << log.Text();
  // curl ends when the poll is answered, so its output is complete only after this wait.
  absl::StatusOr<rt::ProcessState> st = poll.Wait();
  ASSERT_TRUE(st.ok() && st->Success()) << polled.Text();
  // The owner is the part of "zu/zu" before the slash, and the issue number comes from the nested
  // issue object.
  EXPECT_TRUE(absl::StrContains(polled.Text(), "\"RepoOwner\": \"zu\"")) << polled.Text();
  EXPECT_TRUE(absl::StrContains(polled.Text(), "\"IssueNumber\": 42")) << polled.Text();
  EXPECT_TRUE(absl::StrContains(Output({"curl", "-sS", "http://" + http + "/recent"}), "\"Action\": \"labeled\""));
  // Over plain HTTP the webhook is refused even when signed.
  EXPECT_EQ(Output({"curl", "-sS", "-H", "X-Hub-Signature: " + sig, "--data-binary", "@" + dir + "/body.json",
                 "http://" + http + "/github-webhook"}),
            "HTTPS required\n");

  // Mail signed by opendkim and sent by swaks.
  const std::string mail =
      "From: Review Server <noreply-gerrit@gerrit.quarvel.example>\r\n"
      "To: zubberbot@eventrelay.zu.example\r\n"
      "Subject: Change in zu/zu[master]: fix it\r\n"
      "Date: Sun, 27 Dec 2026 10:00:00 +0000\r\n"
      "Message-ID: <m77@gerrit.quarvel.example>\r\n"
      "List-Id: <gerrit-zu.zu-review.quarvel.example>\r\n"
      "X-Gerrit-Change-Number: 77\r\n"
      "X-Gerrit-ChangeURL: <https://zu-review.quarvel.example/c/zu/+/77>\r\n"
      "X-Gerrit-Commit: 89abcdef0123456789abcdef0123456789abcdef\r\n"
      "\r\n"
      "A new patch set.\r\n";
  // The signing domain is quarvel.example while the From address is at gerrit.quarvel.example, so
  // the mail is signed by the parent domain.
  absl::StatusOr<std::string> signed_mail = platform::dkim::testing::SignWithOpendkim(dir, "quarvel.example", "gm", mail);
  ASSERT_TRUE(signed_mail.ok()) << signed_mail.status();
  // The Received line is put on top after signing, as happens to mail in transit, so the signature
  // has to verify on a message that has since gained a header.
  ASSERT_TRUE(rt::WriteFile(dir + "/mail.eml", "Received: from gerrit by relay\r\n" + *signed_mail).ok());
  std::string sent = Output({"swaks", "--server", "127.0.0.1", "--port", smtp_port, "--from",
                          "noreply-gerrit@gerrit.quarvel.example", "--to", "zubberbot@eventrelay.zu.example", "--data",
                          dir + "/mail.eml"});
  EXPECT_FALSE(absl::StartsWith(sent, "error")) << sent;
  // Asked once, without a retry: the event must be listed by the time swaks has finished its SMTP
  // session.
  std::string recent = Output({"curl", "-sS", "http://" + http + "/recent"});
  EXPECT_TRUE(absl::StrContains(recent, "\"ChangeNumber\": 77")) << recent << log.Text();
  // The header holds the address in angle brackets, and the event must carry it without them.
  EXPECT_TRUE(absl::StrContains(recent, "\"URL\": \"https://zu-review.quarvel.example/c/zu/+/77\"")) << recent;
  // The recorder has both output streams, so this covers everything the relay printed up to now.
  EXPECT_FALSE(absl::StrContains(log.Text(), "dev-secret"));

  ASSERT_TRUE(relay->Signal(SIGINT).ok());
  st = relay->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "exit status 0") << log.Text();
  EXPECT_TRUE(absl::StrContains(log.Text(), "Signal interrupt received; exiting with status 0."));
}

TEST(EventRelayProgram, UsageAndListenerFailure) {
  std::string out;
  rt::Command bad({Binary("eventrelay"), "-no-such-flag"});
  // Run reports a non-zero exit as a process state, not as an error, so the status is still ok and
  // the exit code is read from the state.
  absl::StatusOr<rt::ProcessState> st = bad.Run();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "exit status 2");
  rt::Command help({Binary("eventrelay"), "-help"});
  st = help.Run();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "exit status 0");

  // A taken port ends the relay with status 1 and the listener's message.
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The listener l stays open until the test ends, so the port it was given is certain to be taken
  // when the relay tries it.
  rt::Command taken({Binary("eventrelay"), "-http=" + (*l)->Addr(), "-smtp=127.0.0.1:0", "-autocert=",
                     "-webhook-secret=x"});
  // Unlike Run, CombinedOutput turns a non-zero exit into an error, whose message is the exit
  // status.
  absl::Status s = taken.CombinedOutput(&out);
  EXPECT_EQ(s.message(), "exit status 1") << out;
  EXPECT_TRUE(absl::StrContains(out, "HTTP ListenAndServe: ")) << out;
}

// On one machine, without -autocert, the development certificate's HTTPS
// listener takes signed webhooks; a certificate that cannot be read ends the
// relay at once with status 1, naming the file.
TEST(EventRelayProgram, DevelopmentHTTPS) {
  rt::tls::testing::TestPKI pki;
  if (!pki.Init()) GTEST_SKIP() << "no openssl tool";
  pki.Issue("relay", {"IP:127.0.0.1"});
  const std::string https = rt::testutil::FreeLoopbackAddr();
  std::vector<std::string> env;
  for (const auto& e : rt::Environ()) env.push_back(e);
  env.push_back(settings::EnvName("eventrelay.https_addr") + "=" + https);
  env.push_back(settings::EnvName("eventrelay.dev_tls_cert") + "=" + pki.dir + "/relay.pem");
  // Copied before the key setting is added, so the two environments differ only in the key file,
  // and the second relay's failure can be put down to that.
  std::vector<std::string> bad_env = env;
  env.push_back(settings::EnvName("eventrelay.dev_tls_key") + "=" + pki.dir + "/relay.key");
  bad_env.push_back(settings::EnvName("eventrelay.dev_tls_key") + "=" + pki.dir + "/missing.key");

  rt::Command relay({Binary("eventrelay"), "-http=127.0.0.1:0", "-smtp=127.0.0.1:0", "-autocert=",
                     "-webhook-secret=dev-secret"});
  relay.env = env;
  rt::testutil::OutputRecorder log;
  relay.stderr_writer = &log;
  ASSERT_TRUE(relay.Start().ok());
  ASSERT_TRUE(log.WaitForText("running eventrelay HTTP on ", absl::Seconds(30))) << log.Text();
  // Checked without waiting, so the HTTPS line must come out before the HTTP one.
  EXPECT_TRUE(absl::StrContains(log.Text(), "running eventrelay HTTPS on " + https + " with the development certificate"))
      << log.Text();
  const std::string body = R"({"action":"opened","repository":{"full_name":"zuorg/zu"},"pull_request":{"number":6}})";
  rt::testutil::TempDir tmp;
  ASSERT_TRUE(rt::WriteFile(tmp.path() + "/body.json", body).ok());
  std::string dgst = Output({"openssl", "dgst", "-sha256", "-hmac", "dev-secret", "-r", tmp.path() + "/body.json"});
  std::string posted = Output({"curl", "-sS", "--max-time", "30", "--cacert", pki.dir + "/ca.pem", "-H",
                               "X-Hub-Signature: sha256=" + dgst.substr(0, dgst.find(' ')), "--data-binary",
                               "@" + tmp.path() + "/body.json", "-w", "%{http_code}",
                               "https://" + https + "/github-webhook"});
  EXPECT_EQ(posted, "200") << log.Text();
  // This waits because the event's log line may reach the recorder after curl already has its
  // answer.
  EXPECT_TRUE(log.WaitForText("\"PullRequestNumber\": 6", absl::Seconds(10))) << log.Text();
  ASSERT_TRUE(relay.Signal(SIGINT).ok());
  absl::StatusOr<rt::ProcessState> st = relay.Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "exit status 0") << log.Text();

  rt::Command broken({Binary("eventrelay"), "-http=127.0.0.1:0", "-smtp=127.0.0.1:0", "-autocert=",
                      "-webhook-secret=dev-secret"});
  broken.env = bad_env;
  std::string out;
  // Returns only when the process has ended, so the relay must stop by itself; no signal is sent.
  absl::Status s = broken.CombinedOutput(&out);
  EXPECT_EQ(s.message(), "exit status 1") << out;
  EXPECT_TRUE(absl::StrContains(out, "development HTTPS: ")) << out;
  EXPECT_TRUE(absl::StrContains(out, "missing.key")) << out;
}

}  // namespace
