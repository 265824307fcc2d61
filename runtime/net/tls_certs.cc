// Certificates and keys for the TLS layer: PEM parsing, the names a
// certificate holds, loading one for a server, self-signed ones.
#include "runtime/net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <time.h>

#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "runtime/net/tls_impl.h"
#include "runtime/process.h"
#include "runtime/status.h"

namespace rt::tls {
namespace internal {
namespace {

// The BIO reads the bytes of s in place without a copy, so s must outlive the returned BIO.
std::unique_ptr<BIO, BIOFree> MemBIO(const std::string& s) {
  return std::unique_ptr<BIO, BIOFree>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

absl::StatusOr<PKeyPtr> ParseKey(const std::string& pem) {
  auto bio = MemBIO(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) {
    // A failed read leaves entries on the thread's OpenSSL error queue, and clearing them keeps a
    // later OpenSSLErrors() from reporting them against an unrelated call.
    ERR_clear_error();
    return absl::InvalidArgumentError("tls: no private key found in PEM data");
  }
  return PKeyPtr(k);
}

}  // namespace

std::string OpenSSLErrors() {
  std::string out;
  unsigned long e;
  // ERR_get_error removes the oldest entry on each call, so the loop both collects the errors in
  // order and empties the queue for this thread.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

absl::Status SSLError(const std::string& what) { return absl::UnknownError(absl::StrCat("tls: ", what, ": ", OpenSSLErrors())); }

absl::StatusOr<std::vector<X509Ptr>> ParseCerts(const std::string& pem) {
  auto bio = MemBIO(pem);
  std::vector<X509Ptr> out;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.emplace_back(x);
  }
  // The loop above ends only on a failed read, so even a good bundle leaves an end-of-input error
  // on the queue. It is cleared on success too.
  ERR_clear_error();
  // A successful result holds at least one certificate, and Load and Leaf rely on that when they
  // take certs[0].
  if (out.empty()) return absl::InvalidArgumentError("tls: no certificate found in PEM data");
  return out;
}

std::string DER(X509* x) {
  unsigned char* buf = nullptr;
  // With buf null, i2d_X509 allocates the output itself, so it has to be released with
  // OPENSSL_free once copied.
  int n = i2d_X509(x, &buf);
  if (n <= 0) return "";
  std::string s(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return s;
}

// Collects only the DNS entries of the subject alternative names. Address entries are skipped, so
// a certificate whose extension lists nothing but IP addresses falls through to its common name.
std::vector<std::string> NamesOf(X509* x) {
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_DNS) {
        const unsigned char* d = ASN1_STRING_get0_data(g->d.dNSName);
        // The length is passed explicitly because an ASN.1 string may contain a zero byte.
        // Stopping there would cut the name short and let it match a host it was not issued for.
        names.emplace_back(reinterpret_cast<const char*>(d), ASN1_STRING_length(g->d.dNSName));
      }
    }
    GENERAL_NAMES_free(sans);
  }
  if (names.empty()) {
    // Unlike sans, which is a decoded copy to be freed, the subject and its entries belong to x
    // and must not be freed here.
    X509_NAME* subj = X509_get_subject_name(x);
    int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1);
    if (idx >= 0) {
      ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx));
      const unsigned char* d = ASN1_STRING_get0_data(cn);
      names.emplace_back(reinterpret_cast<const char*>(d), ASN1_STRING_length(cn));
    }
  }
  return names;
}

// Host-name match with a single left-most wildcard label.
bool NameMatches(const std::string& pattern, const std::string& host) {
  std::string p = absl::AsciiStrToLower(pattern), h = absl::AsciiStrToLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (p == h) return true;
  if (absl::StartsWith(p, "*.")) {
    // For "*.zu.example" and "farmer.zu.example", dot is 6 and ".zu.example" equals the pattern
    // without its star. "a.b.zu.example" leaves ".b.zu.example" and fails, so the star covers
    // exactly one label; dot > 0 requires that label to be non-empty.
    size_t dot = h.find('.');
    return dot != std::string::npos && dot > 0 && h.substr(dot) == p.substr(1);
  }
  return false;
}

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

absl::StatusOr<std::shared_ptr<LoadedCert>> Load(const Certificate& c) {
  RT_ASSIGN_OR_RETURN(auto certs, ParseCerts(c.cert_pem));
  RT_ASSIGN_OR_RETURN(auto key, ParseKey(c.key_pem));
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return absl::InvalidArgumentError("tls: private key does not match public key");
  }
  auto lc = std::make_shared<LoadedCert>();
  // The names are read before the leaf is moved out, since the move leaves certs[0] null.
  lc->names = NamesOf(certs[0].get());
  lc->leaf = std::move(certs[0]);
  for (size_t i = 1; i < certs.size(); ++i) lc->chain.push_back(std::move(certs[i]));
  lc->key = std::move(key);
  return lc;
}

// The temporary stack only borrows the pointers in c.chain, so sk_X509_free releases the stack and
// not the certificates. OpenSSL takes its own references to leaf, key and chain, so c may be
// destroyed after this returns. The last argument, 1, lets the call replace a certificate already
// set on ssl.
absl::Status Install(SSL* ssl, const LoadedCert& c) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (auto& x : c.chain) sk_X509_push(chain, x.get());
  int ok = SSL_use_cert_and_key(ssl, c.leaf.get(), c.key.get(), chain, 1);
  sk_X509_free(chain);
  if (ok != 1) return SSLError("installing certificate");
  return absl::OkStatus();
}

absl::StatusOr<X509Ptr> Leaf(const std::string& cert_pem) {
  RT_ASSIGN_OR_RETURN(auto certs, ParseCerts(cert_pem));
  return std::move(certs[0]);
}

}  // namespace internal

using internal::Leaf;
using internal::Load;
using internal::NamesOf;

absl::StatusOr<Certificate> LoadX509KeyPair(const std::string& cert_pem, const std::string& key_pem) {
  Certificate c{cert_pem, key_pem};
  // Load runs only as a check that both texts parse and belong together; its parsed result is
  // dropped and the PEM texts are returned unchanged.
  RT_RETURN_IF_ERROR(Load(c).status());
  return c;
}

absl::StatusOr<std::vector<std::string>> CertificateNames(const std::string& cert_pem) {
  RT_ASSIGN_OR_RETURN(auto leaf, Leaf(cert_pem));
  return NamesOf(leaf.get());
}

absl::StatusOr<absl::Time> CertificateNotAfter(const std::string& cert_pem) {
  RT_ASSIGN_OR_RETURN(auto leaf, Leaf(cert_pem));
  const ASN1_TIME* t = X509_get0_notAfter(leaf.get());
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return absl::InvalidArgumentError("tls: bad NotAfter time");
  // ASN1_TIME_to_tm yields UTC, so timegm is needed; mktime would shift the result by the local
  // time zone.
  return absl::FromTimeT(timegm(&tm));
}

std::string SystemRootsFile() {
  std::string env = rt::Getenv(X509_get_default_cert_file_env());
  return !env.empty() ? env : X509_get_default_cert_file();
}

absl::StatusOr<Certificate> SelfSignedCertificate(const std::vector<std::string>& names, absl::Duration valid) {
  if (names.empty()) return absl::InvalidArgumentError("self-signed certificate: no names");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) return absl::InternalError("self-signed certificate: out of memory");
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(x.get(), 2);
  std::string serial;
  serial.resize(16);
  RAND_bytes(reinterpret_cast<unsigned char*>(serial.data()), 16);
  // Clearing the top bit keeps the serial within 16 bytes in DER: a first byte of 0xf3 would need
  // a zero byte before it to stay positive, while 0x73 does not.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
  // Starting an hour in the past tolerates peers whose clocks run behind. The end is counted from
  // now, so a valid of 24 hours gives a 25-hour window.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(absl::ToInt64Seconds(valid)));
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subj = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), subj);
  std::vector<std::string> sans;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    sans.push_back((ip ? "IP:" : "DNS:") + n);
  }
  std::string san = absl::StrJoin(sans, ",");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : std::vector<std::pair<int, std::string>>{{NID_subject_alt_name, san},
                                                                    {NID_basic_constraints, "critical,CA:FALSE"},
                                                                    {NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr) return absl::InvalidArgumentError("self-signed certificate: bad names " + san);
    X509_add_ext(x.get(), ext, -1);
    // X509_add_ext stores a copy, so ext is still owned here.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return absl::InternalError("self-signed certificate: signing failed");
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
    write(b.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    // data points into the BIO's own buffer, so it is copied into a string before b is freed.
    return std::string(data, n);
  };
  Certificate c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x.get()); });
  // The null cipher writes the key unencrypted, so it can be read back without a passphrase.
  c.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return c;
}

}  // namespace rt::tls
