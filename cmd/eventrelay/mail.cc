/*
 * Takes mail from the SMTP server and publishes a GerritEvent for each one that proves to be a
 * review notification. OnNewMail creates one env per message; the server feeds it the recipient
 * and the lines, and its Close hands the collected text to MailIntake::handleMail. That method
 * runs its checks from the cheapest text search to the DKIM verification and the sender
 * comparison, and reads the event's fields only after all of them pass.
 */
#include "cmd/eventrelay/mail.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/strip.h"
#include "runtime/format.h"
#include "runtime/http/header.h"
#include "runtime/log.h"

namespace eventrelay {

namespace {

// The leading line feed ties the name to the start of a line, so a signature field at offset 0
// doesn't match. This is only a quick filter; VerifyHeaders decides whether the signature holds.
constexpr std::string_view kSigMarker = "\nDKIM-Signature:";
constexpr std::string_view kHeaderSep = "\r\n\r\n";

class env : public platform::smtpd::Envelope {
 public:
  // rcpt_ refers to the intake's own opts_.rcpt, so the MailIntake must outlive its envelopes; the
  // sender is held by value.
  env(MailIntake* intake, const std::string& rcpt, std::string from)
      : intake_(intake), rcpt_(rcpt), from(std::move(from)) {}

  absl::Status AddRecipient(const std::string& addr) override {
    // Tested before the address, so once one recipient is accepted any further one gets this
    // reply. A refused address leaves hasRcpt false, and a correct one may still follow.
    if (hasRcpt) return platform::smtpd::ReplyError("554 5.5.1 Error: dup recipients");
    if (addr != rcpt_) return absl::InvalidArgumentError("bogus recipient");
    hasRcpt = true;
    return absl::OkStatus();
  }
  absl::Status BeginData() override {
    if (!hasRcpt) return platform::smtpd::ReplyError("554 5.5.1 Error: no valid recipients");
    return absl::OkStatus();
  }
  absl::Status Write(std::string_view line) override {
    // The size is compared before appending, so a body of exactly 5,242,880 bytes still takes one
    // more line and may end above the limit.
    if (body.size() > kMaxMailBytes) {
      tooBig = true;
      return absl::OkStatus();
    }
    body.append(line);
    return absl::OkStatus();
  }
  absl::Status Close() override {
    if (tooBig) {
      rt::log::Printf("Ignoring too-large email from %s", rt::Quote(from));
      return absl::OkStatus();
    }
    intake_->handleMail(from, body);
    return absl::OkStatus();
  }

 private:
  MailIntake* intake_;
  const std::string& rcpt_;
  std::string from;
  std::string body;
  bool tooBig = false;
  bool hasRcpt = false;
};

// The host of an address ("a@B" -> "b"; empty without "@").
std::string hostOf(std::string_view addr) {
  // Cuts at the first "@", so "a@b@c" gives "b@c", which then fails the comparison with a plain
  // host.
  size_t at = addr.find('@');
  if (at == std::string_view::npos) return "";
  return absl::AsciiStrToLower(absl::string_view(addr.data() + at + 1, addr.size() - at - 1));
}

// The address of a From value ("Name <a@b>" or "a@b").
std::string addressOf(const std::string& v) {
  // The last "<" counts, so one inside a display name doesn't win. For "Review Server <a@b>", lt
  // is 14 and gt is 18, giving the 3 characters from 15. Without a ">" the rest of the value is
  // taken.
  size_t lt = v.rfind('<');
  if (lt != std::string::npos) {
    size_t gt = v.find('>', lt);
    return v.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
  }
  return std::string(absl::StripAsciiWhitespace(v));
}

}  // namespace

MailIntake::MailIntake(Relay& relay, MailOptions opts) : relay_(relay), opts_(std::move(opts)) {}

absl::Status MailIntake::OnNewConnection(const platform::smtpd::ConnInfo& c) {
  rt::log::Printf("smtpd: new connection from %s", c.remote_addr);
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<platform::smtpd::Envelope>> MailIntake::OnNewMail(const platform::smtpd::ConnInfo&,
                                                                                 const std::string& from) {
  return std::unique_ptr<platform::smtpd::Envelope>(std::make_unique<env>(this, opts_.rcpt, from));
}

void MailIntake::handleMail(const std::string& from, const std::string& body) {
  if (body.find(kSigMarker) == std::string::npos) {
    rt::log::Printf("Ignoring unsigned (~spam) email from %s", rt::Quote(from));
    return;
  }
  size_t sep = body.find(kHeaderSep);
  if (sep == std::string::npos) {
    rt::log::Printf("Ignoring email without header separator from %s", rt::Quote(from));
    return;
  }
  // Keeps the closing blank line. The same bytes are verified and later parsed, so the fields read
  // are those the verifier saw.
  std::string headers = body.substr(0, sep + kHeaderSep.size());

  absl::StatusOr<platform::dkim::Signature> sig =
      platform::dkim::VerifyHeaders(rt::Background(), headers, opts_.lookup);
  if (!sig.ok()) {
    rt::log::Printf("Email from %s didn't pass DKIM verifications: %s", rt::Quote(from), sig.status().message());
    return;
  }
  // The added dot makes "mail.quarvel.example" pass and "evilquarvel.example" fail.
  if (sig->domain != opts_.mail_domain && !absl::EndsWith(sig->domain, "." + opts_.mail_domain)) {
    rt::log::Printf("Ignoring DKIM-verified Gerrit email from non-Quarvel domain %s", rt::Quote(sig->domain));
    return;
  }
  absl::StatusOr<rt::http::Header> h = rt::http::ParseMIMEHeader(headers);
  if (!h.ok()) {
    rt::log::Printf("Ignoring ReadMIMEHeader error: %s    from email:\n%s", h.status().message(), headers);
    return;
  }
  // The envelope sender is not signed: the signed From (the signature
  // always covers it, and only one may stand) must name the same host.
  std::vector<std::string> froms = h->Values("From");
  // The size test must stay ahead of froms[0], which would be out of range for a mail without
  // From. hostOf lowercases, so gerrit_sender_host must be given in lower case.
  if (hostOf(from) != opts_.gerrit_sender_host || froms.size() != 1 ||
      hostOf(addressOf(froms[0])) != opts_.gerrit_sender_host) {
    rt::log::Printf("Ignoring signed, DKIM-verified, non-Gerrit email from %s:\n%s", rt::Quote(from), body);
    return;
  }

  auto g = std::make_shared<pubsubtypes::GerritEvent>();
  int64_t n = 0;
  // Parsed into n because SimpleAtoi may leave its output unspecified on failure; ChangeNumber
  // then keeps its default.
  if (absl::SimpleAtoi(h->Get("X-Gerrit-Change-Number"), &n)) g->ChangeNumber = n;
  const std::string list_id = h->Get("List-Id");
  // project is a view into list_id, which must stay alive. "<gerrit-zu.zu-review.quarvel.example>"
  // becomes "zu.zu-review.quarvel.example>", and the cut at index 2 leaves "zu".
  absl::string_view project = absl::StripPrefix(list_id, "<gerrit-");
  size_t dot = project.find('.');
  g->Project = dot == absl::string_view::npos ? "" : std::string(project.substr(0, dot));
  std::string url = h->Get("X-Gerrit-ChangeURL");
  size_t b = url.find_first_not_of("<>"), e = url.find_last_not_of("<>");
  g->URL = b == std::string::npos ? "" : url.substr(b, e - b + 1);
  g->CommitHash = h->Get("X-Gerrit-Commit");
  pubsubtypes::Event ev;
  ev.Gerrit = std::move(g);
  relay_.Publish(std::move(ev));
}

}  // namespace eventrelay
