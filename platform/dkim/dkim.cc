/*
 * Verifies and creates DKIM signatures over mail header fields, using OpenSSL for the keys. Both
 * directions parse the header block into raw fields and build the signed bytes through the same
 * SignedData(), so a change to canonicalization there affects signing and verifying alike.
 * Verification takes the signature fields in turn, checks the tags, fetches key records through
 * the caller's lookup and tries each record until one verifies. Signing hashes the body, composes
 * a signature field with an empty b= and appends the signature to it. No state is kept between
 * calls.
 */
#include "platform/dkim/dkim.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/digest.h"

namespace platform::dkim {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool IsWSP(char c) { return c == ' ' || c == '\t'; }

struct Field {
  std::string name;  // as written
  std::string raw;   // the whole field, continuation lines and CRLFs included
};

// The fields of a header block, in order, up to its empty line.
std::vector<Field> ParseFields(std::string_view block) {
  std::vector<Field> out;
  size_t at = 0;
  while (at < block.size()) {
    size_t nl = block.find('\n', at);
    size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
    std::string_view line = block.substr(at, end - at);
    at = end;
    if (line == "\r\n" || line == "\n") break;
    // A line starting with a blank continues the field before it and is kept byte for byte, since
    // simple canonicalization signs the folding as well.
    if (IsWSP(line[0]) && !out.empty()) {
      out.back().raw.append(line);
      continue;
    }
    size_t colon = line.find(':');
    // A line with no colon is dropped without ending the block, so the fields after it are still
    // read.
    if (colon == std::string_view::npos) continue;
    Field f;
    // Blanks before the colon are left out of the name, so "Subject : x" is found as "Subject";
    // raw still holds them.
    f.name = std::string(absl::StripTrailingAsciiWhitespace(absl::string_view(line.data(), colon)));
    f.raw = std::string(line);
    out.push_back(std::move(f));
  }
  return out;
}

// A field in relaxed form (RFC 6376 3.4.2), "name:value\r\n".
std::string Relaxed(const Field& f) {
  std::string_view raw = f.raw;
  std::string_view value = raw.substr(raw.find(':') + 1);
  std::string v;
  bool space = false;
  // A run of blanks is only remembered, and becomes one space when another character follows.
  // Leading and trailing runs therefore vanish: " a \t b \r\n" becomes "a b". Line breaks are
  // skipped, and the blank that starts a continuation line supplies the space.
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    if (IsWSP(c)) {
      space = true;
      continue;
    }
    if (space && !v.empty()) v.push_back(' ');
    space = false;
    v.push_back(c);
  }
  return absl::StrCat(absl::AsciiStrToLower(f.name), ":", v, "\r\n");
}

std::string Canon(const Field& f, bool relaxed) {
  if (relaxed) return Relaxed(f);
  std::string r = f.raw;
  // A field that ended in a bare LF, or in nothing at the end of the block, still gets CRLF.
  // SignedData() relies on this when it cuts two bytes off the signature field.
  if (!absl::EndsWith(r, "\r\n")) {
    if (absl::EndsWith(r, "\n")) r.pop_back();
    r += "\r\n";
  }
  return r;
}

// The tags of a tag list; values trimmed, folding removed.
std::map<std::string, std::string> Tags(std::string_view list) {
  std::map<std::string, std::string> out;
  for (absl::string_view part : absl::StrSplit(absl::string_view(list.data(), list.size()), ';')) {
    size_t eq = part.find('=');
    if (eq == absl::string_view::npos) continue;
    std::string name(absl::StripAsciiWhitespace(part.substr(0, eq)));
    std::string value;
    for (char c : absl::StripAsciiWhitespace(part.substr(eq + 1))) {
      if (c != '\r' && c != '\n') value.push_back(c);
    }
    // emplace does not overwrite, so the first of two tags with the same name counts.
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::string NoSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!absl::ascii_isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// The signature field with the value of its b= tag emptied.
Field WithoutB(const Field& f) {
  Field g = f;
  size_t colon = g.raw.find(':') + 1;
  // Leaves the line ending outside the scanned range, so that emptying a b= at the very end of the
  // field does not remove its CRLF.
  size_t end = g.raw.size();
  while (end > colon && (g.raw[end - 1] == '\n' || g.raw[end - 1] == '\r')) end--;
  size_t start = colon;
  while (start < end) {
    size_t semi = g.raw.find(';', start);
    if (semi == std::string::npos || semi > end) semi = end;
    size_t eq = g.raw.find('=', start);
    if (eq != std::string::npos && eq < semi) {
      absl::string_view name = absl::StripAsciiWhitespace(absl::string_view(g.raw).substr(start, eq - start));
      // The whole name must match, which keeps bh= intact. "v=1; b=abc; d=x" becomes "v=1; b=;
      // d=x", with every other byte unchanged.
      if (name == "b") {
        g.raw.erase(eq + 1, semi - eq - 1);
        return g;
      }
    }
    start = semi + 1;
  }
  return g;
}

struct Alg {
  int key_type;    // EVP_PKEY_RSA or EVP_PKEY_ED25519
  const EVP_MD* md;  // the hash of the data (SHA-256 before Ed25519)
  std::string hash;  // "sha256", "sha1"
};

bool AlgOf(const std::string& a, Alg* out) {
  if (a == "rsa-sha256") *out = {EVP_PKEY_RSA, EVP_sha256(), "sha256"};
  else if (a == "rsa-sha1") *out = {EVP_PKEY_RSA, EVP_sha1(), "sha1"};
  else if (a == "ed25519-sha256") *out = {EVP_PKEY_ED25519, EVP_sha256(), "sha256"};
  else return false;
  return true;
}

// Turns one TXT record into a public key, refusing records that do not fit the signature's
// algorithm. The returned pointer owns the key.
absl::StatusOr<PKey> KeyFromRecord(const std::string& record, const Alg& alg) {
  std::map<std::string, std::string> t = Tags(record);
  // The version may be missing, but if present it must be DKIM1.
  if (auto v = t.find("v"); v != t.end() && v->second != "DKIM1") return absl::InvalidArgumentError("key record version");
  std::string k = t.count("k") ? t["k"] : "rsa";
  // The first half catches an RSA key for an Ed25519 signature and the reverse. The second catches
  // an unknown k=, which would otherwise pass as "not rsa" beside an Ed25519 signature.
  if ((k == "rsa") != (alg.key_type == EVP_PKEY_RSA) || (k != "rsa" && k != "ed25519")) {
    return absl::InvalidArgumentError("key type does not match the algorithm");
  }
  if (auto h = t.find("h"); h != t.end()) {
    std::vector<std::string> hs = absl::StrSplit(NoSpace(h->second), ':');
    if (std::find(hs.begin(), hs.end(), alg.hash) == hs.end()) return absl::InvalidArgumentError("hash not allowed by key");
  }
  // Indexing yields an empty string when p= is missing, so a record without the tag is refused in
  // the same way as one with an empty value.
  std::string p = NoSpace(t["p"]);
  if (p.empty()) return absl::InvalidArgumentError("key revoked");
  std::string der;
  if (!absl::Base64Unescape(p, &der)) return absl::InvalidArgumentError("key is not base64");
  const unsigned char* d = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = nullptr;
  if (alg.key_type == EVP_PKEY_ED25519) {
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, d, der.size());
  } else {
    // RSA keys are read as a SubjectPublicKeyInfo first, then as a bare RSAPublicKey. The pointer
    // is set back before the second attempt because the d2i functions take its address and may
    // move it.
    key = d2i_PUBKEY(nullptr, &d, static_cast<long>(der.size()));
    if (key == nullptr) {
      d = reinterpret_cast<const unsigned char*>(der.data());
      key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &d, static_cast<long>(der.size()));
    }
  }
  // A SubjectPublicKeyInfo can hold another kind of key, so the parsed type is checked as well as
  // k=. The key has no owner yet at this point and must be freed by hand.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != alg.key_type) {
    if (key != nullptr) EVP_PKEY_free(key);
    return absl::InvalidArgumentError("unusable key");
  }
  return PKey(key, EVP_PKEY_free);
}

bool VerifyWith(EVP_PKEY* key, const Alg& alg, const std::string& data, const std::string& sig) {
  MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx == nullptr) return false;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(sig.data());
  if (alg.key_type == EVP_PKEY_ED25519) {
    // For Ed25519 the message is the SHA-256 digest of the header data. The digest argument stays
    // null because OpenSSL accepts no separate hash for this key type.
    std::string h = rt::Digest(rt::DigestKind::kSHA256, data);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), s, sig.size(), reinterpret_cast<const unsigned char*>(h.data()), h.size()) == 1;
  }
  return EVP_DigestVerifyInit(ctx.get(), nullptr, alg.md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), s, sig.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
             1;
}

// The signed data: the fields h= names (each name taking the last unused
// field of that name, from the bottom), then the signature field without
// its b= value and its CRLF.
std::string SignedData(const std::vector<Field>& fields, const std::vector<std::string>& names, const Field& sig,
                       bool relaxed) {
  std::string data;
  std::map<std::string, int> used;
  for (const std::string& n : names) {
    std::string ln = absl::AsciiStrToLower(absl::StripAsciiWhitespace(n));
    // Counts how often a name has been listed. With two To fields, "to:to" takes the lower one and
    // then the upper one; a third "to" finds nothing and adds no bytes.
    int skip = used[ln]++;
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
      if (absl::AsciiStrToLower(it->name) != ln) continue;
      if (skip-- > 0) continue;
      data += Canon(*it, relaxed);
      break;
    }
  }
  std::string s = Canon(WithoutB(sig), relaxed);
  s.resize(s.size() - 2);
  return data + s;
}

// Checks one signature field against the header fields. All tag checks come before the lookup, so
// a malformed or expired signature costs no query. No body is passed in: bh= has to be present,
// and success speaks for the header fields only.
absl::StatusOr<Signature> VerifyOne(const rt::Context& ctx, const std::vector<Field>& fields, const Field& f,
                                    const TXTLookup& lookup, absl::Time now) {
  std::map<std::string, std::string> t = Tags(std::string_view(f.raw).substr(f.raw.find(':') + 1));
  for (const char* req : {"v", "a", "b", "bh", "d", "h", "s"}) {
    if (!t.count(req)) return absl::InvalidArgumentError(absl::StrCat("signature lacks the ", req, "= tag"));
  }
  if (t["v"] != "1") return absl::InvalidArgumentError("unsupported signature version");
  Alg alg;
  if (!AlgOf(t["a"], &alg)) return absl::InvalidArgumentError(absl::StrCat("unsupported algorithm ", t["a"]));
  std::string c = t.count("c") ? t["c"] : "simple/simple";
  // Only the half before the slash matters for header fields; "relaxed" and "relaxed/simple" both
  // give "relaxed".
  std::string hc = c.substr(0, c.find('/'));
  if (hc != "simple" && hc != "relaxed") return absl::InvalidArgumentError(absl::StrCat("unsupported canonicalization ", c));
  std::vector<std::string> names = absl::StrSplit(NoSpace(t["h"]), ':', absl::SkipEmpty());
  bool from = false;
  for (const std::string& n : names) from = from || absl::EqualsIgnoreCase(n, "from");
  if (!from) return absl::InvalidArgumentError("From field not signed");
  // This reference stays valid although later t[...] calls may insert, because std::map does not
  // move its elements.
  const std::string& d = t["d"];
  if (auto i = t.find("i"); i != t.end()) {
    std::string idom = absl::AsciiStrToLower(i->second.substr(i->second.find('@') + 1));
    std::string ld = absl::AsciiStrToLower(d);
    // The added dot makes the match stop at a label border: for d=example.com, "mail.example.com"
    // passes and "myexample.com" does not. An i= without "@" is compared whole.
    if (idom != ld && !absl::EndsWith(idom, "." + ld)) return absl::InvalidArgumentError("i= is not under d=");
  }
  if (auto x = t.find("x"); x != t.end()) {
    int64_t xs = 0;
    if (!absl::SimpleAtoi(x->second, &xs)) return absl::InvalidArgumentError("bad x= tag");
    // A signature whose expiry equals now is still accepted.
    if (absl::FromUnixSeconds(xs) < now) return absl::InvalidArgumentError("signature expired");
  }
  std::string sig;
  if (!absl::Base64Unescape(NoSpace(t["b"]), &sig) || sig.empty()) return absl::InvalidArgumentError("bad b= tag");

  std::string name = absl::StrCat(t["s"], "._domainkey.", d);
  absl::StatusOr<std::vector<std::string>> records = lookup(ctx, name);
  if (!records.ok()) return records.status();
  if (records->empty()) return absl::NotFoundError(absl::StrCat("no key for signature at ", name));
  // Built once, since the signed bytes do not depend on which key record is tried.
  std::string data = SignedData(fields, names, f, hc == "relaxed");
  absl::Status last = absl::NotFoundError(absl::StrCat("no key for signature at ", name));
  // One record that verifies is enough, whatever the earlier ones gave. If none does, the caller
  // sees the error of the last record.
  for (const std::string& r : *records) {
    absl::StatusOr<PKey> key = KeyFromRecord(r, alg);
    if (!key.ok()) {
      last = absl::InvalidArgumentError(absl::StrCat(name, ": ", key.status().message()));
      continue;
    }
    if (VerifyWith(key->get(), alg, data, sig)) return Signature{d, t["s"], t["a"]};
    last = absl::PermissionDeniedError("signature did not verify");
  }
  return last;
}

}  // namespace

absl::StatusOr<Signature> VerifyHeaders(const rt::Context& ctx, std::string_view header_block, const TXTLookup& lookup,
                                        absl::Time now) {
  if (header_block.size() > kMaxHeaderBlock) {
    return absl::ResourceExhaustedError(absl::StrCat("header block larger than ", kMaxHeaderBlock, " bytes"));
  }
  std::vector<Field> fields = ParseFields(header_block);
  // Returned unchanged only when no signature field is found; otherwise the status of the last one
  // tried replaces it.
  absl::Status last = absl::NotFoundError("no DKIM-Signature field");
  int tried = 0;
  for (const Field& f : fields) {
    if (!absl::EqualsIgnoreCase(f.name, "DKIM-Signature")) continue;
    // Bounds the lookups and key operations one message can cause. With a limit of 2, the third
    // signature field ends the loop and the second one's error is returned.
    if (tried++ == kMaxSignatures) break;
    absl::StatusOr<Signature> s = VerifyOne(ctx, fields, f, lookup, now);
    if (s.ok()) return s;
    last = s.status();
  }
  return last;
}

// Returns the complete signature field, CRLF included, ready to stand before the message. Names in
// opts.headers that the message lacks are still listed in h= but add nothing to the signed data.
// VerifyOne() refuses a signature whose list has no From.
absl::StatusOr<std::string> Sign(std::string_view message, const SignOptions& opts) {
  // The BIO reads the PEM text in place without copying it, so the string must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(opts.private_key_pem.data(),
                                                                static_cast<int>(opts.private_key_pem.size())),
                                                BIO_free);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (key == nullptr) return absl::InvalidArgumentError("dkim: unreadable private key");
  Alg alg;
  std::string a = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? "ed25519-sha256" : "rsa-sha256";
  AlgOf(a, &alg);

  size_t sep = message.find("\r\n\r\n");
  // The head keeps the CRLF of its last field, and the body starts after the empty line. Without
  // an empty line the whole message counts as header and the body is empty.
  std::string_view head = sep == std::string_view::npos ? message : message.substr(0, sep + 2);
  // All trailing CRLFs are removed and one is put back, so "hi\r\n\r\n\r\n" is hashed as "hi\r\n"
  // and an empty body as a single CRLF.
  std::string body(sep == std::string_view::npos ? "" : message.substr(sep + 4));
  while (absl::EndsWith(body, "\r\n")) body.resize(body.size() - 2);
  body += "\r\n";  // simple body canonicalization
  std::string bh = absl::Base64Escape(rt::Digest(rt::DigestKind::kSHA256, body));

  // b= comes last so that the signature can simply be appended. A verifier that empties b= then
  // gets these same bytes back, and under simple canonicalization this includes the fold before
  // h=.
  std::string unsigned_field = absl::StrCat("DKIM-Signature: v=1; a=", a, "; c=", opts.relaxed ? "relaxed" : "simple",
                                            "/simple; d=", opts.domain, "; s=", opts.selector,
                                            ";\r\n\th=", absl::StrJoin(opts.headers, ":"), "; bh=", bh, "; b=");
  std::vector<Field> fields = ParseFields(head);
  // The CRLF completes the field for canonicalization; SignedData() cuts it off again.
  Field self{"DKIM-Signature", unsigned_field + "\r\n"};
  std::string data = SignedData(fields, opts.headers, self, opts.relaxed);

  MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string to_sign = alg.key_type == EVP_PKEY_ED25519 ? rt::Digest(rt::DigestKind::kSHA256, data) : data;
  // The first EVP_DigestSign call, with no buffer, only reports the largest size a signature may
  // have. The second one signs and sets n to the real length, to which the string is then cut.
  size_t n = 0;
  if (ctx == nullptr ||
      EVP_DigestSignInit(ctx.get(), nullptr, alg.key_type == EVP_PKEY_ED25519 ? nullptr : alg.md, nullptr, key.get()) !=
          1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size()) != 1) {
    return absl::InternalError("dkim: signing failed");
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size()) != 1) {
    return absl::InternalError("dkim: signing failed");
  }
  sig.resize(n);
  return absl::StrCat(unsigned_field, absl::Base64Escape(sig), "\r\n");
}

// Writes the forms KeyFromRecord() reads: the raw key bytes for Ed25519, and a
// SubjectPublicKeyInfo for RSA.
absl::StatusOr<std::string> PublicKeyRecord(const std::string& private_key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), BIO_free);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (key == nullptr) return absl::InvalidArgumentError("dkim: unreadable private key");
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519) {
    // An Ed25519 public key is exactly 32 bytes long.
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1) return absl::InternalError("dkim: no public key");
    return absl::StrCat("v=DKIM1; k=ed25519; p=", absl::Base64Escape(std::string(reinterpret_cast<char*>(raw), len)));
  }
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is copied and then
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return absl::InternalError("dkim: no public key");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return absl::StrCat("v=DKIM1; k=rsa; p=", absl::Base64Escape(out));
}

}  // namespace platform::dkim
