/*
 * Builds one notification mail as text: the header fields, a short body, then a DKIM signature
 * over both, put in front.
 */
#include "cmd/gerrittest/mail.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "platform/dkim/dkim.h"
#include "runtime/status.h"

namespace gerrittest {

absl::StatusOr<std::string> PushMail(const MailConfig& c, const std::string& project, const std::string& commit,
                                     const std::string& url, int64_t change, absl::Time now) {
  // The time in nanoseconds keeps the Message-IDs of two mails about one commit apart. The date is
  // formatted in UTC, which the fixed "+0000" relies on.
  std::string msg = absl::StrCat(
      "From: Review Server <", c.from, ">\r\n", "To: ", c.to, "\r\n",
      "Subject: Push to ", project, ": ", commit.substr(0, 12), "\r\n",
      "Date: ", absl::FormatTime("%a, %d %b %Y %H:%M:%S +0000", now, absl::UTCTimeZone()), "\r\n",
      "Message-ID: <", commit, ".", absl::ToUnixNanos(now), "@", c.review_host, ">\r\n",
      "List-Id: <gerrit-", project, ".", c.review_host, ">\r\n");
  // Names the fields the signature covers. A field added to msg has to be added here too, or it
  // goes out unsigned.
  std::vector<std::string> signed_fields = {"From", "To", "Subject", "Date", "Message-ID", "List-Id"};
  if (change != 0) {
    absl::StrAppend(&msg, "X-Gerrit-Change-Number: ", change, "\r\n");
    signed_fields.push_back("X-Gerrit-Change-Number");
  }
  // The empty line ends the header, so header fields must be appended before it.
  absl::StrAppend(&msg, "X-Gerrit-ChangeURL: <", url, ">\r\n", "X-Gerrit-Commit: ", commit, "\r\n", "\r\n",
                  "A push to ", project, ".\r\n");
  signed_fields.push_back("X-Gerrit-ChangeURL");
  signed_fields.push_back("X-Gerrit-Commit");
  RT_ASSIGN_OR_RETURN(std::string sig, platform::dkim::Sign(msg, {.domain = c.domain,
                                                                  .selector = c.selector,
                                                                  .private_key_pem = c.private_key_pem,
                                                                  .headers = signed_fields}));
  // Received is added after signing and is not among the signed fields, so it does not disturb the
  // signature.
  return absl::StrCat("Received: from ", c.review_host, " by gerrittest\r\n", sig, msg);
}

}  // namespace gerrittest
