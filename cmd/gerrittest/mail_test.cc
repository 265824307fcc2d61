/*
 * Runs a mail from PushMail through the event relay's own intake and checks the event that comes
 * out. A fresh RSA key signs the mail, and its public half is served to the intake by a fake DNS
 * lookup, so signing and reading are tested together without a network.
 */
#include "cmd/gerrittest/mail.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/eventrelay/mail.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"

namespace gerrittest {
namespace {

// The stand-in's mail as the relay's intake reads it: a change's update
// carries its number (so the relay's event does), a push to a branch none.
TEST(GerrittestMail, TheRelayReadsTheChangeNumber) {
  rt::testutil::TempDir dir;
  const std::string path = dir.path() + "/key.pem";
  // Needs the openssl program on the path; its output is shown when it fails.
  rt::Command gen({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", path});
  std::string out;
  ASSERT_TRUE(gen.CombinedOutput(&out).ok()) << out;
  const std::string key = *rt::ReadFile(path);
  const std::string record = *platform::dkim::PublicKeyRecord(key);
  // These values must agree with the intake's options below: the recipient, the mail domain, the
  // host of the sender, and the selector and domain that form the name looked up.
  const MailConfig mc{.private_key_pem = key,
                      .domain = "quarvel.example",
                      .selector = "gerrittest",
                      .from = "noreply-gerrit@gerrit.quarvel.example",
                      .to = "zubberbot@eventrelay.zu.example",
                      .review_host = "r.example"};
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";

  struct Case {
    int64_t change;
    std::string url;
  } cases[] = {{77, "https://r.example/c/zu/+/77"}, {0, "https://r.example/q/project:zu"}};
  for (const Case& c : cases) {
    // A new relay for each case, so the event received cannot be one left from the case before.
    eventrelay::Relay relay({.webhook_secret = "", .clock = nullptr});
    eventrelay::MailIntake intake(
        relay, {.rcpt = mc.to,
                .mail_domain = "quarvel.example",
                .gerrit_sender_host = "gerrit.quarvel.example",
                .lookup = [&](const rt::Context&, const std::string& name) -> absl::StatusOr<std::vector<std::string>> {
                  // DKIM looks for the key under selector._domainkey.domain; another name gets no
                  // record.
                  if (name != "gerrittest._domainkey.quarvel.example") return absl::NotFoundError(name);
                  return std::vector<std::string>{record};
                }});
    absl::StatusOr<std::string> mail = PushMail(mc, "zu", commit, c.url, c.change, absl::Now());
    ASSERT_TRUE(mail.ok()) << mail.status();
    intake.handleMail(mc.from, *mail);
    // The mail has been handled before the channel is registered, so registering from the infinite
    // past asks for events already published. TryRecv does not wait: the event must be in the
    // channel by then.
    auto ch = std::make_shared<eventrelay::WaitChan>(1);
    relay.Register(ch, absl::InfinitePast());
    std::optional<eventrelay::EventPtr> e;
    ASSERT_TRUE(ch->TryRecv(&e)) << "change " << c.change << ": no event";
    relay.Unregister(ch);
    // Stops the test before the lines below would follow a null pointer.
    ASSERT_NE((*e)->e.Gerrit, nullptr);
    EXPECT_EQ((*e)->e.Gerrit->ChangeNumber, c.change);
    EXPECT_EQ((*e)->e.Gerrit->URL, c.url);
    EXPECT_EQ((*e)->e.Gerrit->CommitHash, commit);
  }
}

}  // namespace
}  // namespace gerrittest
