/*
 * Tests DKIM signing and verification end to end. The fixture makes an RSA and an Ed25519 key pair
 * with openssl and publishes their public halves in an in-memory record map, whose lookup function
 * VerifyHeaders calls. Tests sign one fixed message, cut it down to its header block, alter it and
 * check the status text or the number of key lookups. The last test replaces our signer with
 * opendkim's and the map with a DNS server and resolver.
 */
#include "platform/dkim/dkim.h"

#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gtest/gtest.h"
#include "absl/strings/match.h"
#include "runtime/io.h"
#include "runtime/net/dns.h"
#include "platform/dkim/testing_opendkim.h"
#include "runtime/net/testing_dns.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"

namespace platform::dkim {
namespace {

// Returns the PEM text of a new private key, or an empty string when openssl or the file read
// fails; SetUp turns that into a test failure. The file is named after alg, so a second RSA key in
// the same directory overwrites the first file, while keys already read stay intact in memory.
std::string GenKey(const std::string& dir, const std::string& alg) {
  std::string path = dir + "/" + alg + ".pem";
  std::vector<std::string> argv = {"openssl", "genpkey", "-algorithm", alg, "-out", path};
  // Only RSA takes a size option; ED25519 has one fixed size.
  if (alg == "RSA") argv.insert(argv.end(), {"-pkeyopt", "rsa_keygen_bits:1024"});
  rt::Command c(argv);
  std::string out;
  if (!c.CombinedOutput(&out).ok()) return "";
  return rt::ReadFile(path).value_or("");
}

// The three spaces in the subject give relaxed canonicalisation a run to collapse.
// X-Gerrit-Change-Number is not in the default list of fields that Sign covers, and the empty line
// is what Head cuts at.
const char kMessage[] =
    "From: Review Server <noreply-gerrit@gerrit.mail.zu.example>\r\n"
    "To: bot@relay.zu.example\r\n"
    "Subject: [zu] Change in zu/zu[master]: fix the   thing\r\n"
    "Date: Sun, 27 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <abc@gerrit.mail.zu.example>\r\n"
    "X-Gerrit-Change-Number: 123\r\n"
    "\r\n"
    "Body text.\r\n";

// Stands in for DNS: txt maps a full record name to its TXT strings, and lookups counts every
// query, found or not. The function from Lookup holds a pointer to this object, so the object must
// outlive it and stay in place.
struct Keys {
  std::map<std::string, std::vector<std::string>> txt;
  int lookups = 0;
  TXTLookup Lookup() {
    return [this](const rt::Context&, const std::string& name) -> absl::StatusOr<std::vector<std::string>> {
      ++lookups;
      auto it = txt.find(name);
      if (it == txt.end()) return absl::NotFoundError("lookup " + name + ": no such host");
      return it->second;
    };
  }
};

// The leading :: matters: inside platform::dkim, plain testing names the opendkim helper
// namespace, not GoogleTest's.
class DKIMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rsa_ = GenKey(dir_.path(), "RSA");
    ed_ = GenKey(dir_.path(), "ED25519");
    // Both keys must exist before the records are built, since the PublicKeyRecord results below
    // are dereferenced unchecked.
    ASSERT_FALSE(rsa_.empty());
    ASSERT_FALSE(ed_.empty());
    keys_.txt["s1._domainkey.mail.zu.example"] = {*PublicKeyRecord(rsa_)};
    keys_.txt["ed._domainkey.mail.zu.example"] = {*PublicKeyRecord(ed_)};
  }
  // A failed Sign is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value; the message then comes back without a signature.
  std::string Signed(const std::string& msg, SignOptions o) {
    absl::StatusOr<std::string> f = Sign(msg, o);
    EXPECT_TRUE(f.ok()) << f.status();
    return f.value_or("") + msg;
  }
  // Adding 4 keeps the CRLF of the last header and the empty line. The message must contain an
  // empty line.
  static std::string Head(const std::string& m) { return m.substr(0, m.find("\r\n\r\n") + 4); }

  rt::testutil::TempDir dir_;
  std::string rsa_, ed_;
  Keys keys_;
};

// Covers four combinations: each key type under both header canonicalisations.
TEST_F(DKIMTest, SignedHeadersVerify) {
  for (bool relaxed : {true, false}) {
    for (const auto& [sel, key] : {std::pair{"s1", &rsa_}, std::pair{"ed", &ed_}}) {
      std::string m = Signed(kMessage, {.domain = "mail.zu.example", .selector = sel, .private_key_pem = *key,
                                        .relaxed = relaxed});
      // The header block alone verifies; the body is not needed.
      absl::StatusOr<Signature> s = VerifyHeaders(rt::Background(), Head(m), keys_.Lookup());
      ASSERT_TRUE(s.ok()) << sel << " relaxed=" << relaxed << ": " << s.status();
      EXPECT_EQ(s->domain, "mail.zu.example");
      EXPECT_EQ(s->selector, sel);
      // Simple canonicalisation signs the field's exact bytes, so only the relaxed signature can
      // outlive this edit. The new fold and the doubled space each reduce to a single space, and
      // the name is lowercased before hashing.
      if (relaxed) {
        // Relaxed form survives refolding and case changes of names.
        std::string refolded = absl::StrReplaceAll(Head(m), {{"Subject: [zu]", "SUBJECT:  [zu]\r\n\t"}});
        EXPECT_TRUE(VerifyHeaders(rt::Background(), refolded, keys_.Lookup()).ok()) << sel;
      }
    }
  }
}

TEST_F(DKIMTest, RefusedSignatures) {
  SignOptions o{.domain = "mail.zu.example", .selector = "s1", .private_key_pem = rsa_};
  std::string good = Head(Signed(kMessage, o));
  SignOptions nofrom = o;
  // Replaces the whole default list, so the signature itself is correct but leaves From uncovered,
  // which must be refused all the same.
  nofrom.headers = {"To", "Subject"};
  struct Case {
    std::string name, head, want;
  };
  // Most cases make one edit to a block that would otherwise verify, so want pins down which check
  // refused it. The s= and d= edits change the name looked up, for example to
  // s9._domainkey.mail.zu.example, which has no record. The pattern "; b=" cannot hit the body
  // hash, whose tag reads "; bh=".
  for (const Case& c : std::vector<Case>{
           {"unsigned", Head(kMessage), "no DKIM-Signature field"},
           {"edited subject", absl::StrReplaceAll(good, {{"fix the", "break the"}}), "did not verify"},
           {"other sender", absl::StrReplaceAll(good, {{"From: Review Server <noreply-gerrit@", "From: <x@"}}),
            "did not verify"},
           {"From not signed", Head(Signed(kMessage, nofrom)), "From field not signed"},
           {"no key", absl::StrReplaceAll(good, {{"s=s1", "s=s9"}}), "no such host"},
           {"wrong domain's key", absl::StrReplaceAll(good, {{"d=mail.zu.example", "d=zu.example"}}), "no such host"},
           {"bad b=", absl::StrReplaceAll(good, {{"; b=", "; b=!!"}}), "bad b= tag"},
           {"version", absl::StrReplaceAll(good, {{"v=1;", "v=2;"}}), "unsupported signature version"},
           {"algorithm", absl::StrReplaceAll(good, {{"a=rsa-sha256", "a=rsa-md5"}}), "unsupported algorithm"},
       }) {
    absl::StatusOr<Signature> s = VerifyHeaders(rt::Background(), c.head, keys_.Lookup());
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.status().message().find(c.want), std::string::npos) << c.name << ": " << s.status();
  }
  // A key of another pair, and a revoked key.
  keys_.txt["s1._domainkey.mail.zu.example"] = {*PublicKeyRecord(GenKey(dir_.path(), "RSA"))};
  EXPECT_FALSE(VerifyHeaders(rt::Background(), good, keys_.Lookup()).ok());
  // An empty p= is how DKIM marks a key as revoked, and it must be reported as such rather than as
  // a failed verification.
  keys_.txt["s1._domainkey.mail.zu.example"] = {"v=DKIM1; k=rsa; p="};
  EXPECT_NE(VerifyHeaders(rt::Background(), good, keys_.Lookup()).status().message().find("revoked"),
            std::string::npos);
}

TEST_F(DKIMTest, ExpiredSignature) {
  std::string m = Head(Signed(kMessage, {.domain = "mail.zu.example", .selector = "s1", .private_key_pem = rsa_}));
  // x= is part of the signed field, so an edited one cannot verify either;
  // expiry is judged before the key.
  std::string with_x = absl::StrReplaceAll(m, {{"; bh=", "; x=1000; bh="}});
  // No time is passed, so the current time applies; x= counts seconds from 1970, which puts 1000
  // long in the past. The right key is published, so an expiry error shows that the date was
  // judged first.
  absl::StatusOr<Signature> s = VerifyHeaders(rt::Background(), with_x, keys_.Lookup());
  EXPECT_NE(s.status().message().find("expired"), std::string::npos) << s.status();
}

// Forged signatures cost a few verifications at most, however many there
// are; a good one among the first few still verifies; an oversized header
// block is not read.
TEST_F(DKIMTest, FewSignaturesAndABoundedHeaderBlock) {
  std::string good = Head(Signed(kMessage, {.domain = "mail.zu.example", .selector = "s1", .private_key_pem = rsa_}));
  // Cuts off the signature field with its own CRLF, so copies can be stacked. Putting AAAA in
  // front of b= adds one whole base64 group, three bytes, so the value still decodes but is wrong.
  std::string sig = good.substr(0, good.find("\r\nFrom:") + 2);
  // Well formed, with a key to look up, and wrong.
  std::string forged = absl::StrReplaceAll(sig, {{"; b=", "; b=AAAA"}});
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string rest = good.substr(sig.size());
  struct Case {
    std::string name, head;
    bool ok;
    int lookups;
    std::string want;
  };
  // With a limit of 5, four forged fields and the good one use all five lookups. After 500 forged
  // fields the good one is never reached, yet the cost is still five. Each pad line is 1009 bytes,
  // so 300 make 302700, above the limit of 262144, and no key is fetched.
  for (const Case& c : std::vector<Case>{
           {"good after a few forged", repeat(forged, kMaxSignatures - 1) + sig + rest, true, kMaxSignatures, ""},
           {"good after many forged", repeat(forged, 500) + sig + rest, false, kMaxSignatures, "did not verify"},
           {"oversized block", sig + repeat("X-Pad: " + std::string(1000, 'x') + "\r\n", 300) + rest, false, 0,
            "header block larger than"},
       }) {
    // The counter lives in the fixture and would otherwise carry over from the previous case.
    keys_.lookups = 0;
    absl::StatusOr<Signature> s = VerifyHeaders(rt::Background(), c.head, keys_.Lookup());
    EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << s.status();
    EXPECT_EQ(keys_.lookups, c.lookups) << c.name;
    if (!c.ok) {
      EXPECT_NE(s.status().message().find(c.want), std::string::npos) << c.name << ": " << s.status();
    }
  }
}

// Mail signed by Debian's opendkim-testmsg with a key from opendkim-genkey.
TEST_F(DKIMTest, VerifiesOpendkimSignatures) {
  if (!testing::HaveOpendkim()) GTEST_SKIP() << "opendkim-tools not installed";
  const std::string d = dir_.path();
  absl::StatusOr<std::string> rec = testing::GenKey(d, "gerrit.zu.example", "sel");
  ASSERT_TRUE(rec.ok()) << rec.status();
  // The key is served by a name server and found through the resolver.
  rt::net::testing::TXTServer dns({{"sel._domainkey.gerrit.zu.example", {*rec}}});
  rt::net::Resolver resolver({.server = dns.addr(), .timeout = absl::Seconds(5)});
  TXTLookup lookup = [&](const rt::Context& ctx, const std::string& name) { return resolver.LookupTXT(ctx, name); };

  absl::StatusOr<std::string> signed_or = testing::SignWithOpendkim(d, "gerrit.zu.example", "sel", kMessage);
  ASSERT_TRUE(signed_or.ok()) << signed_or.status();
  const std::string signed_msg = *signed_or;
  ASSERT_TRUE(absl::StartsWith(signed_msg, "DKIM-Signature:")) << signed_msg;
  absl::StatusOr<Signature> s = VerifyHeaders(rt::Background(), Head(signed_msg), lookup);
  ASSERT_TRUE(s.ok()) << s.status() << "\n" << signed_msg;
  EXPECT_EQ(s->domain, "gerrit.zu.example");
  EXPECT_EQ(s->algorithm, "rsa-sha1");
  // Checked before the second verification, which may send another query.
  EXPECT_EQ(dns.queries(), 1);
  // This field is outside our own default list, but opendkim's signature covers it, so changing
  // one digit must break verification.
  std::string edited = absl::StrReplaceAll(Head(signed_msg), {{"X-Gerrit-Change-Number: 123", "X-Gerrit-Change-Number: 124"}});
  EXPECT_FALSE(VerifyHeaders(rt::Background(), edited, lookup).ok());
}

}  // namespace
}  // namespace platform::dkim
