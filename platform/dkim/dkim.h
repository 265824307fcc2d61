// DKIM signatures (RFC 6376): verifying a message's header block against
// the signer's published key, and signing (for our own senders and tests).
//
//   auto sig = platform::dkim::VerifyHeaders(ctx, header_block, lookup);
//   if (sig.ok()) ... sig->domain ...
//
// Algorithms rsa-sha256, rsa-sha1 and ed25519-sha256; header
// canonicalisation "simple" and "relaxed". VerifyHeaders judges the
// signature over the signed headers alone: the body hash (bh=) is not
// compared, so the body need not be present. Calls may run at once.
#ifndef ZU_PLATFORM_DKIM_DKIM_H_
#define ZU_PLATFORM_DKIM_DKIM_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"

namespace platform::dkim {

// The TXT records of a name (rt::net::Resolver::LookupTXT in production).
using TXTLookup = std::function<absl::StatusOr<std::vector<std::string>>(const rt::Context&, const std::string&)>;

struct Signature {
  std::string domain;    // d=
  std::string selector;  // s=
  std::string algorithm;  // a=
};

// What one message may cost a verifier: the signatures tried (the first
// ones from the top; later ones are not looked at, as the standard lets a
// verifier limit them) and the header block's size.
inline constexpr int kMaxSignatures = 5;
inline constexpr size_t kMaxHeaderBlock = 256 << 10;

// Verifies the DKIM-Signature fields of header_block (the message's header
// lines with their CRLF line ends, up to and including the empty line or
// without it), each in turn up to kMaxSignatures, and returns the first
// that verifies. Keys come from the TXT records of "<s>._domainkey.<d>".
// Fails naming the last signature's problem: none present, a malformed or
// expired signature, a From field left unsigned, no usable key, or a
// signature that does not verify; and a header block over kMaxHeaderBlock
// (ResourceExhausted) is not read at all.
absl::StatusOr<Signature> VerifyHeaders(const rt::Context& ctx, std::string_view header_block, const TXTLookup& lookup,
                                        absl::Time now = absl::Now());

struct SignOptions {
  std::string domain, selector;
  std::string private_key_pem;  // RSA (rsa-sha256) or Ed25519 (ed25519-sha256)
  // The header fields signed, in this order ("From" must be among them).
  std::vector<std::string> headers = {"From", "To", "Subject", "Date", "Message-ID"};
  bool relaxed = true;  // relaxed/simple, else simple/simple
};

// The "DKIM-Signature: ..." field (with its CRLF) that signs message (a
// whole message with CRLF line ends) under opts; put it before the
// message's first header.
absl::StatusOr<std::string> Sign(std::string_view message, const SignOptions& opts);

// The TXT record publishing the public half of private_key_pem
// ("v=DKIM1; k=rsa; p=...").
absl::StatusOr<std::string> PublicKeyRecord(const std::string& private_key_pem);

}  // namespace platform::dkim

#endif  // ZU_PLATFORM_DKIM_DKIM_H_
