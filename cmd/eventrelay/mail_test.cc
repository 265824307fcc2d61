/*
 * Tests the mail intake at two levels. MailTest signs a sample notification with a fresh key,
 * answers key look-ups from a map and calls handleMail directly, then asks the relay whether an
 * event came out. MailSMTPTest puts a real SMTP server on a loopback port in front of the same
 * intake, to cover the recipient replies, the size limit and a mail signed and sent by outside
 * tools. Refusals are told apart by their log text, since the intake returns nothing to its
 * caller.
 */
#include "cmd/eventrelay/mail.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/dns.h"
#include "platform/dkim/testing_opendkim.h"
#include "runtime/net/testing_dns.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"

namespace eventrelay {
namespace {

// Recipients are compared byte for byte, so the case of this address matters in the SMTP tests.
constexpr char kBot[] = "zubberbot@relay.quarvel.example";
// Serves as both envelope sender and signed From; its host must equal gerrit_sender_host in
// Options().
constexpr char kSender[] = "noreply-gerrit@gerrit.quarvel.example";
// What the last hop puts before the signature.
const std::string kReceived = "Received: from gerrit.quarvel.example by relay.quarvel.example\r\n";

// The three parameters are the fields the tests vary. Every line ends in CRLF, and the empty one
// supplies the header separator that handleMail looks for.
std::string Notification(const std::string& list_id = "<gerrit-zu.zu-review.quarvel.example>",
                         const std::string& change = "123", const std::string& from = kSender) {
  return absl::StrCat("From: Review Server <", from,
                      ">\r\n"
                      "To: ",
                      kBot,
                      "\r\n"
                      "Subject: Change in zu/zu[master]: fix it\r\n"
                      "Date: Sun, 27 Dec 2026 10:00:00 +0000\r\n"
                      "Message-ID: <m1@gerrit.quarvel.example>\r\n"
                      "List-Id: ",
                      list_id,
                      "\r\n"
                      "X-Gerrit-Change-Number: ",
                      change,
                      "\r\n"
                      "X-Gerrit-ChangeURL: <https://zu-review.quarvel.example/c/zu/+/123>\r\n"
                      "X-Gerrit-Commit: 0123456789abcdef0123456789abcdef01234567\r\n"
                      "\r\n"
                      "A new patch set.\r\n");
}

// Holds what the intake needs: a key pair, the key records by DNS name, and a relay. relay_ is a
// base-class member, so it is destroyed after the intake_ and srv_ of MailSMTPTest that use it.
class MailTest : public ::testing::Test {
 protected:
  // Needs the openssl program on the path; the test fails here with its output if the key can't be
  // made.
  void SetUp() override {
    std::string path = dir_ / "key.pem";
    rt::Command c({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", path});
    std::string out;
    ASSERT_TRUE(c.CombinedOutput(&out).ok()) << out;
    key_ = *rt::ReadFile(path);
    std::string rec = *platform::dkim::PublicKeyRecord(key_);
    // All three domains publish the same key. A mail signed for "evilquarvel.example" therefore
    // verifies, and only the domain comparison in handleMail can refuse it.
    for (const char* d : {"quarvel.example", "mail.quarvel.example", "evilquarvel.example"}) {
      keys_[absl::StrCat("s._domainkey.", d)] = {rec};
    }
  }
  // Signs msg, then puts the Received line and the signature in front of it. The Received line is
  // added after signing and isn't in the signed list; its line feed is what lets kSigMarker match
  // the signature field that follows. The default domain lies under mail_domain, so the subdomain
  // rule is exercised by most callers.
  std::string Signed(const std::string& msg, const std::string& domain = "mail.quarvel.example") {
    absl::StatusOr<std::string> f = platform::dkim::Sign(
        msg, {.domain = domain, .selector = "s", .private_key_pem = key_,
              .headers = {"From", "To", "Subject", "List-Id", "X-Gerrit-Change-Number", "X-Gerrit-ChangeURL",
                          "X-Gerrit-Commit"}});
    EXPECT_TRUE(f.ok()) << f.status();
    return kReceived + f.value_or("") + msg;
  }
  // The look-up captures this and reads keys_ at call time, so the fixture must outlive any intake
  // built from these options. An unknown name gives NotFound, as a failed DNS look-up would.
  MailOptions Options() {
    return {.rcpt = kBot,
            .mail_domain = "quarvel.example",
            .gerrit_sender_host = "gerrit.quarvel.example",
            .lookup = [this](const rt::Context&, const std::string& name) -> absl::StatusOr<std::vector<std::string>> {
              auto it = keys_.find(name);
              if (it == keys_.end()) return absl::NotFoundError("lookup " + name + ": no such host");
              return it->second;
            }};
  }
  // The Gerrit part of the one buffered event, or null.
  std::shared_ptr<pubsubtypes::GerritEvent> Published() {
    // Registering from the infinite past asks for events already published, so this can be called
    // after handleMail has returned. TryRecv doesn't block, which makes "no event" a quick null;
    // the channel is then unregistered so that it doesn't stay behind as a waiter.
    auto ch = std::make_shared<WaitChan>(1);
    relay_.Register(ch, absl::InfinitePast());
    std::optional<EventPtr> e;
    if (!ch->TryRecv(&e)) {
      relay_.Unregister(ch);
      return nullptr;
    }
    return (*e)->e.Gerrit;
  }

  rt::testutil::TempDir dir_;
  std::string key_;
  std::map<std::string, std::vector<std::string>> keys_;
  Relay relay_{{.webhook_secret = "", .clock = nullptr}};
};

TEST_F(MailTest, SignedNotificationBecomesEvent) {
  MailIntake intake(relay_, Options());
  intake.handleMail(kSender, Signed(Notification()));
  auto g = Published();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->ChangeNumber, 123);
  EXPECT_EQ(g->Project, "zu");
  EXPECT_EQ(g->URL, "https://zu-review.quarvel.example/c/zu/+/123");
  EXPECT_EQ(g->CommitHash, "0123456789abcdef0123456789abcdef01234567");
}

// Checks how odd header values map to fields once a mail has passed every check: they empty or
// zero a field but don't stop the event.
TEST_F(MailTest, HeaderFieldsToEvent) {
  struct Case {
    std::string list_id, change, project;
    int64_t number;
  };
  for (const Case& c : std::vector<Case>{
           {"<gerrit-net.zu-review.quarvel.example>", "7", "net", 7},
           {"<gerrit-nodot>", "x12", "", 0},  // no "." and a non-number
           {"zu.lists.quarvel.example", "", "zu", 0},  // without the prefix: only cut
       }) {
    // A fresh relay for each case, because the channel holds one event and must receive the one
    // from this case.
    Relay relay({.webhook_secret = "", .clock = nullptr});
    MailIntake intake(relay, Options());
    intake.handleMail(kSender, Signed(Notification(c.list_id, c.change)));
    auto ch = std::make_shared<WaitChan>(1);
    relay.Register(ch, absl::InfinitePast());
    std::optional<EventPtr> e;
    ASSERT_TRUE(ch->TryRecv(&e)) << c.list_id;
    EXPECT_EQ((*e)->e.Gerrit->Project, c.project) << c.list_id;
    EXPECT_EQ((*e)->e.Gerrit->ChangeNumber, c.number) << c.list_id;
    // A zero number must be absent from the JSON, so clients don't see a change 0 where the header
    // held no number.
    if (c.number == 0) {
      EXPECT_EQ((*e)->json.find("ChangeNumber"), std::string::npos);
    }
  }
}

// Each case spoils one thing in an otherwise acceptable mail, in roughly the order of handleMail's
// checks, so each refusal is reached with the earlier checks passed.
TEST_F(MailTest, IgnoredMailPublishesNothing) {
  const std::string good = Signed(Notification());
  struct Case {
    std::string name, from, body, log;
  };
  // Validly signed by an accepted domain and sent with the right envelope sender, so only the host
  // of the signed From is wrong.
  std::string other_from = Signed(Notification("<gerrit-zu.x>", "1", "someone@build.quarvel.example"));
  for (const Case& c : std::vector<Case>{
           {"unsigned", kSender, Notification(), "Ignoring unsigned (~spam) email from \"noreply-gerrit@"},
           // The signature's field must follow a line feed.
           {"signature first", kSender, good.substr(kReceived.size()), "Ignoring unsigned (~spam) email"},
           {"bare line feeds", kSender, absl::StrReplaceAll(good, {{"\r\n", "\n"}}),
            "Ignoring email without header separator"},
           {"edited", kSender, absl::StrReplaceAll(good, {{"Number: 123", "Number: 124"}}),
            "didn't pass DKIM verifications"},
           {"look-alike domain", kSender, Signed(Notification(), "evilquarvel.example"),
            "non-Quarvel domain \"evilquarvel.example\""},
           {"other envelope host", "x@build.quarvel.example", good, "non-Gerrit email from \"x@build.quarvel.example\""},
           {"other signed From", kSender, other_from, "non-Gerrit email from"},
       }) {
    rt::testutil::LogCapture log;
    MailIntake intake(relay_, Options());
    intake.handleMail(c.from, c.body);
    // The log text shows which check refused the mail; a null event alone would also pass if an
    // earlier check had caught it.
    EXPECT_GE(log.Count(c.log), 1) << c.name;
    EXPECT_EQ(Published(), nullptr) << c.name;
  }
  // The domain itself is accepted as signer.
  MailIntake intake(relay_, Options());
  // Comes after the loop because it publishes to the shared relay_, from which Published() asks
  // for events of any age.
  intake.handleMail(kSender, Signed(Notification(), "quarvel.example"));
  EXPECT_NE(Published(), nullptr);
}

// Through the SMTP server: the recipient rules, the size limit, and a mail
// sent by swaks that opendkim-testmsg signed, its key served by a name
// server.
class MailSMTPTest : public MailTest {
 protected:
  // The listener is bound before the serving task starts, so a client may connect as soon as this
  // returns. Port 0 lets the system choose, and addr_ holds the result.
  void Start(MailOptions o) {
    intake_ = std::make_unique<MailIntake>(relay_, std::move(o));
    srv_ = std::make_unique<platform::smtpd::Server>(*intake_);
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    addr_ = (*l)->Addr();
    ASSERT_TRUE(serving_.Spawn([this, lp = std::shared_ptr<rt::net::Listener>(std::move(*l))] {
      srv_->Serve(lp).IgnoreError();
    }).ok());
  }
  void TearDown() override {
    // Close must come before Wait, since it is what makes Serve return. srv_ is null when a test
    // was skipped before Start.
    if (srv_) srv_->Close();
    serving_.Wait();
  }
  // The replies to lines sent one by one (message lines between DATA and
  // "." get none).
  std::vector<std::string> Talk(const std::vector<std::string>& lines) {
    // The server's greeting is read and dropped first, so that out[0] answers lines[0].
    auto c = rt::net::Dial(rt::Background(), "tcp", addr_);
    EXPECT_TRUE(c.ok());
    rt::BufReader in(**c);
    std::vector<std::string> out;
    bool eof = false;
    (void)in.ReadLine(&eof);
    bool data = false;
    for (const std::string& l : lines) {
      EXPECT_TRUE((*c)->Write(l).ok());
      // After a 354 reply the server is silent until the lone dot; waiting for a reply to a
      // message line would hang. The dot's own reply isn't 354, which ends this mode.
      if (data && l != ".\r\n") continue;
      // A failed read is stored as an empty reply, so the later indexes still match their lines.
      std::string r = in.ReadLine(&eof).value_or("");
      data = absl::StartsWith(r, "354");
      out.push_back(r);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the server goes before the intake it was built on.
  std::unique_ptr<MailIntake> intake_;
  std::unique_ptr<platform::smtpd::Server> srv_;
  rt::TaskGroup serving_;
  std::string addr_;
};

TEST_F(MailSMTPTest, RecipientsAndSize) {
  Start(Options());
  // DATA is sent before any recipient to reach BeginData's refusal. The upper-case address is then
  // refused without using up the one recipient allowed, so the exact one succeeds and its repeat
  // is the duplicate.
  std::vector<std::string> r = Talk({"HELO t\r\n", "MAIL FROM:<a@b>\r\n", "DATA\r\n",
                                     "RCPT TO:<ZUBBERBOT@relay.quarvel.example>\r\n", absl::StrCat("RCPT TO:<", kBot, ">\r\n"),
                                     absl::StrCat("RCPT TO:<", kBot, ">\r\n"), "QUIT\r\n"});
  // One reply for each of the seven lines, as the refused DATA never starts a message.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[2], "554 5.5.1 Error: no valid recipients\r\n");
  EXPECT_TRUE(absl::StartsWith(r[3], "550 ")) << r[3];
  EXPECT_EQ(r[4], "250 2.1.5 Ok\r\n");
  EXPECT_EQ(r[5], "554 5.5.1 Error: dup recipients\r\n");

  rt::testutil::LogCapture log;
  std::string signed_mail = Signed(Notification());
  std::vector<std::string> big = {"HELO t\r\n", absl::StrCat("MAIL FROM:<", kSender, ">\r\n"),
                                  absl::StrCat("RCPT TO:<", kBot, ">\r\n"), "DATA\r\n"};
  for (absl::string_view l : absl::StrSplit(signed_mail, "\r\n")) big.push_back(absl::StrCat(l, "\r\n"));
  // The mail ends in CRLF, so the split yields an empty last piece; without this the body would
  // gain a blank line.
  big.pop_back();
  const std::string line(1000, 'x');
  // Adds 5,233 lines of 1,002 bytes, 5,243,466 in all. With the signed mail ahead of them, the
  // body is already over 5,242,880 when the last one arrives, and that is what sets tooBig.
  for (size_t n = 0; n <= kMaxMailBytes; n += line.size() + 2) big.push_back(line + "\r\n");
  big.push_back(".\r\n");
  r = Talk(big);
  // The sender gets the normal success reply although the mail is dropped; only the log tells.
  EXPECT_EQ(r.back(), "250 2.0.0 Ok: queued\r\n");
  EXPECT_TRUE(log.WaitFor("Ignoring too-large email from \"noreply-gerrit@"));
  EXPECT_EQ(Published(), nullptr);
}

TEST_F(MailSMTPTest, SwaksAndOpendkim) {
  // Skips before Start, so no server is running when TearDown is called.
  if (!platform::dkim::testing::HaveOpendkim("swaks")) GTEST_SKIP() << "swaks or opendkim-tools not installed";
  const std::string d = dir_.path();
  std::string out;
  absl::StatusOr<std::string> rec = platform::dkim::testing::GenKey(d, "quarvel.example", "gm");
  ASSERT_TRUE(rec.ok()) << rec.status();
  rt::net::testing::TXTServer dns({{"gm._domainkey.quarvel.example", {*rec}}});
  rt::net::Resolver resolver({.server = dns.addr(), .timeout = absl::Seconds(15)});
  MailOptions o = Options();
  // Captures resolver by reference; it and the name server live until the test body ends, which
  // covers the one mail sent here.
  o.lookup = [&](const rt::Context& ctx, const std::string& name) { return resolver.LookupTXT(ctx, name); };
  Start(o);

  // The signature comes from another DKIM implementation, so this checks the verifier against more
  // than the project's own Sign.
  absl::StatusOr<std::string> signed_msg = platform::dkim::testing::SignWithOpendkim(d, "quarvel.example", "gm", Notification());
  ASSERT_TRUE(signed_msg.ok()) << signed_msg.status();
  ASSERT_TRUE(rt::WriteFile(d + "/mail.eml", kReceived + *signed_msg).ok());
  size_t colon = addr_.rfind(':');
  rt::Command swaks({"swaks", "--server", addr_.substr(0, colon), "--port", addr_.substr(colon + 1), "--from", kSender,
                     "--to", kBot, "--data", d + "/mail.eml"});
  ASSERT_TRUE(swaks.CombinedOutput(&out).ok()) << out;
  // Read without waiting, so it relies on the event being published by the time swaks has its
  // final reply and exits.
  auto g = Published();
  ASSERT_NE(g, nullptr) << out;
  EXPECT_EQ(g->ChangeNumber, 123);
  EXPECT_EQ(g->Project, "zu");
  EXPECT_EQ(g->URL, "https://zu-review.quarvel.example/c/zu/+/123");
  EXPECT_EQ(g->CommitHash, "0123456789abcdef0123456789abcdef01234567");
}

}  // namespace
}  // namespace eventrelay
