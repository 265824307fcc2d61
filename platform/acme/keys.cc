#include "platform/acme/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "runtime/digest.h"
#include "runtime/json/json.h"

namespace platform::acme {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

absl::Status SSLError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return absl::InternalError(absl::StrCat("acme: ", what, ": ", buf));
}

absl::StatusOr<Ptr<EVP_PKEY>> ParseKey(const std::string& pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return SSLError("BIO_new_mem_buf");
  Ptr<EVP_PKEY> k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!k) return SSLError("parsing private key");
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) return absl::InvalidArgumentError("acme: key is not an EC key");
  return k;
}

std::string BIOString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

absl::StatusOr<std::string> KeyPEM(EVP_PKEY* k) {
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SSLError("encoding private key");
  }
  return BIOString(out.get());
}

absl::Status AddExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return SSLError("adding certificate extension");
  return absl::OkStatus();
}

std::string SANValue(const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  for (const auto& n : names) parts.push_back("DNS:" + n);
  return absl::StrJoin(parts, ",");
}

absl::Status CheckName(const std::string& n) {
  // Names go into OpenSSL's configuration syntax; only host-name bytes pass.
  if (n.empty() || n.size() > 253) return absl::InvalidArgumentError("acme: invalid host name");
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '*' || c == '_';
    if (!ok) return absl::InvalidArgumentError(absl::StrCat("acme: invalid host name \"", absl::CEscape(n), "\""));
  }
  return absl::OkStatus();
}

// An elliptic-curve public key (RFC 7517).
struct JWK {
  std::string crv, kty, x, y;
};
RT_JSON_RECORD(JWK, Field("crv", &R::crv), Field("kty", &R::kty), Field("x", &R::x), Field("y", &R::y));

}  // namespace

std::string Base64URL(const std::string& data) {
  std::string out;
  absl::WebSafeBase64Escape(absl::string_view(data.data(), data.size()), &out);
  return out;
}

absl::StatusOr<std::string> NewECKeyPEM() {
  Ptr<EVP_PKEY> k(EVP_EC_gen("P-256"));
  if (!k) return SSLError("generating key");
  return KeyPEM(k.get());
}

absl::StatusOr<std::string> JWKJSON(const std::string& key_pem) {
  auto k = ParseKey(key_pem);
  if (!k.ok()) return k.status();
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(k->get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(k->get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    BN_free(x);
    BN_free(y);
    return SSLError("reading public key");
  }
  Ptr<BIGNUM> px(x), py(y);
  unsigned char bx[32], by[32];
  if (BN_bn2binpad(x, bx, 32) != 32 || BN_bn2binpad(y, by, 32) != 32) return SSLError("encoding public key");
  // The members the thumbprint hashes, in its order (RFC 7638).
  return rt::json::Marshal(JWK{"P-256", "EC", Base64URL(std::string(reinterpret_cast<char*>(bx), 32)),
                               Base64URL(std::string(reinterpret_cast<char*>(by), 32))});
}

absl::StatusOr<std::string> JWKThumbprint(const std::string& key_pem) {
  auto jwk = JWKJSON(key_pem);
  if (!jwk.ok()) return jwk.status();
  return Base64URL(rt::Digest(rt::DigestKind::kSHA256, *jwk));
}

absl::StatusOr<std::string> SignES256(const std::string& key_pem, const std::string& data) {
  auto k = ParseKey(key_pem);
  if (!k.ok()) return k.status();
  Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, k->get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return SSLError("signing");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return SSLError("signing");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Ptr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return SSLError("decoding signature");
  unsigned char rs[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32) != 32) {
    return SSLError("encoding signature");
  }
  return std::string(reinterpret_cast<char*>(rs), sizeof rs);
}

absl::StatusOr<std::string> CreateCSR(const std::string& key_pem, const std::vector<std::string>& names) {
  if (names.empty()) return absl::InvalidArgumentError("acme: no names for the certificate request");
  for (const auto& n : names) {
    if (auto s = CheckName(n); !s.ok()) return s;
  }
  auto k = ParseKey(key_pem);
  if (!k.ok()) return k.status();
  Ptr<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return SSLError("X509_REQ_new");
  X509_NAME* subj = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(names[0].c_str()),
                                 -1, -1, 0) != 1) {
    return SSLError("setting subject");
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, SANValue(names).c_str());
  if (!exts || !san) {
    sk_X509_EXTENSION_free(exts);
    return SSLError("building subject alternative names");
  }
  sk_X509_EXTENSION_push(exts, san);
  int ok = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (ok != 1) return SSLError("adding extensions");
  if (X509_REQ_set_pubkey(req.get(), k->get()) != 1 || X509_REQ_sign(req.get(), k->get(), EVP_sha256()) <= 0) {
    return SSLError("signing certificate request");
  }
  int n = i2d_X509_REQ(req.get(), nullptr);
  if (n <= 0) return SSLError("encoding certificate request");
  std::string der(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

absl::StatusOr<rt::tls::Certificate> TLSALPN01Cert(const std::string& name, const std::string& key_authorization) {
  if (auto s = CheckName(name); !s.ok()) return s;
  auto key_pem = NewECKeyPEM();
  if (!key_pem.ok()) return key_pem.status();
  auto k = ParseKey(*key_pem);
  if (!k.ok()) return k.status();
  Ptr<X509> x(X509_new());
  if (!x || X509_set_version(x.get(), 2) != 1) return SSLError("X509_new");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return SSLError("RAND_bytes");
  serial[0] &= 0x7f;
  Ptr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) return SSLError("setting serial");
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_NAME* subj = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("acme-tls-alpn"), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), subj);
  if (X509_set_pubkey(x.get(), k->get()) != 1) return SSLError("setting public key");
  if (auto s = AddExt(x.get(), NID_subject_alt_name, SANValue({name})); !s.ok()) return s;
  // id-pe-acmeIdentifier: critical, an OCTET STRING holding the DER of an
  // OCTET STRING with the SHA-256 of the key authorization.
  std::string digest = rt::Digest(rt::DigestKind::kSHA256, key_authorization);
  std::string inner = std::string("\x04\x20", 2) + digest;
  Ptr<ASN1_OCTET_STRING> os(ASN1_OCTET_STRING_new());
  Ptr<ASN1_OBJECT> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  if (!os || !oid ||
      ASN1_OCTET_STRING_set(os.get(), reinterpret_cast<const unsigned char*>(inner.data()),
                            static_cast<int>(inner.size())) != 1) {
    return SSLError("building acmeIdentifier");
  }
  Ptr<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, os.get()));
  if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) return SSLError("adding acmeIdentifier");
  if (X509_sign(x.get(), k->get(), EVP_sha256()) <= 0) return SSLError("signing challenge certificate");
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), x.get()) != 1) return SSLError("encoding challenge certificate");
  return rt::tls::Certificate{BIOString(out.get()), *key_pem};
}

absl::Status SplitKeyAndChain(const std::string& pem, std::string* key_pem, std::string* chain_pem) {
  key_pem->clear();
  chain_pem->clear();
  size_t pos = 0;
  while (true) {
    size_t b = pem.find("-----BEGIN ", pos);
    if (b == std::string::npos) break;
    size_t te = pem.find("-----", b + 11);
    if (te == std::string::npos) break;
    std::string type = pem.substr(b + 11, te - (b + 11));
    std::string end_marker = "-----END " + type + "-----";
    size_t e = pem.find(end_marker, te);
    if (e == std::string::npos) return absl::InvalidArgumentError("acme: truncated PEM block");
    e += end_marker.size();
    std::string block = pem.substr(b, e - b) + "\n";
    if (absl::EndsWith(type, "PRIVATE KEY")) {
      if (!key_pem->empty()) return absl::InvalidArgumentError("acme: more than one private key");
      *key_pem = block;
    } else if (type == "CERTIFICATE") {
      *chain_pem += block;
    }
    pos = e;
  }
  if (key_pem->empty()) return absl::InvalidArgumentError("acme: no private key");
  if (chain_pem->empty()) return absl::InvalidArgumentError("acme: no certificate");
  return absl::OkStatus();
}

}  // namespace platform::acme
