// The notification mail the stand-in review server sends for each event it
// publishes, DKIM-signed as the real server's mail is, for the event relay.
#ifndef ZU_CMD_GERRITTEST_MAIL_H_
#define ZU_CMD_GERRITTEST_MAIL_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace gerrittest {

struct MailConfig {
  std::string private_key_pem;  // signs the mail
  std::string domain;           // d= of the signature
  std::string selector;         // s= of the signature
  std::string from;             // the sender (envelope and From)
  std::string to;               // the recipient
  std::string review_host;      // names the server in List-Id and Message-ID
};

// The signed mail of an event: a push of commit to project (change 0), or
// a new patch set or review of change (its number in
// "X-Gerrit-Change-Number"), url the event's URL, sent at now. Fails when
// the key cannot sign.
absl::StatusOr<std::string> PushMail(const MailConfig& c, const std::string& project, const std::string& commit,
                                     const std::string& url, int64_t change, absl::Time now);

}  // namespace gerrittest

#endif  // ZU_CMD_GERRITTEST_MAIL_H_
