// The relay's mail intake: the SMTP backend that turns the review server's
// DKIM-signed notification mail into GerritEvents published on the relay.
// Mail to any other address is refused at RCPT TO; every later problem
// (too big, unsigned, a bad or foreign signature, another sender) is only
// logged and the mail dropped, with the SMTP success reply.
#ifndef ZU_CMD_EVENTRELAY_MAIL_H_
#define ZU_CMD_EVENTRELAY_MAIL_H_

#include <memory>
#include <string>

#include "cmd/eventrelay/relay.h"
#include "platform/dkim/dkim.h"
#include "platform/smtpd/smtpd.h"

namespace eventrelay {

struct MailOptions {
  std::string rcpt;  // the bot's address; recipients must equal it byte for byte
  // Every accepted signature's d= is this domain or lies under it.
  std::string mail_domain;
  // The host of the review server's notification sender (envelope and
  // signed From alike).
  std::string gerrit_sender_host;
  // The signers' keys (TXT records; 15 seconds a look-up in production).
  platform::dkim::TXTLookup lookup;
};

// The mail limit: a line arriving when the body holds more than this is
// dropped and the mail marked too big.
inline constexpr size_t kMaxMailBytes = 5 << 20;

class MailIntake : public platform::smtpd::Backend {
 public:
  // relay must outlive the intake.
  MailIntake(Relay& relay, MailOptions opts);

  absl::Status OnNewConnection(const platform::smtpd::ConnInfo& c) override;
  absl::StatusOr<std::unique_ptr<platform::smtpd::Envelope>> OnNewMail(const platform::smtpd::ConnInfo& c,
                                                                      const std::string& from) override;

  // The checks of a finished mail, in order; publishes its event when it
  // passes them all.
  void handleMail(const std::string& from, const std::string& body);

 private:
  Relay& relay_;
  const MailOptions opts_;
};

}  // namespace eventrelay

#endif  // ZU_CMD_EVENTRELAY_MAIL_H_
