/*
 * Makes ECDSA P-256 certificates with OpenSSL and hands them out as PEM text. NewAuthority builds
 * a self-signed CA and keeps only its PEM pair in an Authority; Issue parses that pair again on
 * each call, makes a fresh key and signs a leaf with the CA's key. Both take the same steps: key,
 * bare certificate, issuer name, extensions, signature, PEM. The signature covers the names and
 * extensions, so it has to come after the last change to the certificate.
 */
#include "platform/kubeapi/pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace platform::kubeapi {
namespace {

// Lets unique_ptr own OpenSSL objects, so that the early error returns below release whatever was
// made so far.
struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

absl::Status Err(const char* what) { return absl::InternalError(absl::StrCat("pki: ", what)); }

std::string BioText(BIO* b) {
  char* p = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the caller's Bio
  // frees it.
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

absl::StatusOr<PKey> NewKey() {
  PKey k(EVP_EC_gen("P-256"));
  if (!k) return Err("generating a key");
  return k;
}

absl::StatusOr<std::string> KeyPEM(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) return Err("writing a key");
  return BioText(b.get());
}

absl::StatusOr<std::string> CertPEM(X509* x) {
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(b.get(), x) != 1) return Err("writing a certificate");
  return BioText(b.get());
}

// value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// The context carries issuer and subject because some extensions are computed from them: "hash"
// for the subject key identifier digests the public key already set in x.
absl::Status AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (e == nullptr) return Err("making an extension");
  // X509_add_ext appends a copy (-1 means at the end), so e is still ours and is freed whether or
  // not that worked.
  int ok = X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  return ok == 1 ? absl::OkStatus() : Err("adding an extension");
}

absl::StatusOr<Cert> NewCert(const std::string& cn, EVP_PKEY* pub, absl::Duration valid) {
  Cert x(X509_new());
  // Versions count from 0: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes in DER, which would otherwise need a leading
  // zero byte to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starting an hour back tolerates peers whose clocks run behind. The end is counted from now, so
  // a valid of 24 hours spans 25 in all.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(absl::ToInt64Seconds(valid)));
  X509_set_pubkey(x.get(), pub);
  X509_NAME* n = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

absl::StatusOr<PKey> ParseKey(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return Err("reading the CA key");
  return k;
}

absl::StatusOr<Cert> ParseCert(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!x) return Err("reading the CA certificate");
  return x;
}

}  // namespace

absl::StatusOr<Authority> NewAuthority(const std::string& cn, absl::Duration valid) {
  auto k = NewKey();
  if (!k.ok()) return k.status();
  auto x = NewCert(cn, k->get(), valid);
  if (!x.ok()) return x.status();
  X509_set_issuer_name(x->get(), X509_get_subject_name(x->get()));
  if (auto s = AddExt(x->get(), x->get(), NID_basic_constraints, "critical,CA:TRUE"); !s.ok()) return s;
  if (auto s = AddExt(x->get(), x->get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"); !s.ok()) {
    return s;
  }
  if (auto s = AddExt(x->get(), x->get(), NID_subject_key_identifier, "hash"); !s.ok()) return s;
  if (X509_sign(x->get(), k->get(), EVP_sha256()) == 0) return Err("signing the CA");
  Authority a;
  auto cp = CertPEM(x->get());
  auto kp = KeyPEM(k->get());
  if (!cp.ok()) return cp.status();
  if (!kp.ok()) return kp.status();
  a.ca = {*cp, *kp};
  return a;
}

absl::StatusOr<rt::tls::Certificate> Authority::Issue(const std::string& cn, const std::vector<std::string>& ips,
                                                      const std::vector<std::string>& dns, bool client,
                                                      absl::Duration valid) const {
  auto cak = ParseKey(ca.key_pem);
  if (!cak.ok()) return cak.status();
  auto cax = ParseCert(ca.cert_pem);
  if (!cax.ok()) return cax.status();
  auto k = NewKey();
  if (!k.ok()) return k.status();
  auto x = NewCert(cn, k->get(), valid);
  if (!x.ok()) return x.status();
  // A verifier finds the CA by matching this name against the CA's subject, so it is taken from
  // the CA certificate itself.
  X509_set_issuer_name(x->get(), X509_get_subject_name(cax->get()));
  if (auto s = AddExt(x->get(), cax->get(), NID_basic_constraints, "critical,CA:FALSE"); !s.ok()) return s;
  if (auto s = AddExt(x->get(), cax->get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"); !s.ok()) {
    return s;
  }
  if (auto s = AddExt(x->get(), cax->get(), NID_ext_key_usage, client ? "clientAuth" : "serverAuth"); !s.ok()) {
    return s;
  }
  std::vector<std::string> sans;
  for (const auto& ip : ips) sans.push_back("IP:" + ip);
  for (const auto& d : dns) sans.push_back("DNS:" + d);
  if (!sans.empty()) {
    if (auto s = AddExt(x->get(), cax->get(), NID_subject_alt_name, absl::StrJoin(sans, ",")); !s.ok()) return s;
  }
  if (X509_sign(x->get(), cak->get(), EVP_sha256()) == 0) return Err("signing a certificate");
  auto cp = CertPEM(x->get());
  auto kp = KeyPEM(k->get());
  if (!cp.ok()) return cp.status();
  if (!kp.ok()) return kp.status();
  return rt::tls::Certificate{*cp, *kp};
}

}  // namespace platform::kubeapi
