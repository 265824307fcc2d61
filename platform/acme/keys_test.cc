#include "platform/acme/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/digest.h"
#include "runtime/json/json.h"

namespace platform::acme {
namespace {

std::string FromB64URL(const std::string& s) {
  std::string out;
  absl::WebSafeBase64Unescape(s, &out);
  return out;
}

TEST(KeysTest, ES256SignaturesVerifyWithTheJWKPublicKey) {
  auto key = NewECKeyPEM();
  ASSERT_TRUE(key.ok()) << key.status();
  auto jwk = JWKJSON(*key);
  ASSERT_TRUE(jwk.ok());
  // Members in the order the thumbprint hashes, coordinates of 32 bytes.
  rt::json::Value j = *rt::json::Parse(*jwk);
  EXPECT_EQ(jwk->find("\"crv\""), 1u);
  EXPECT_LT(jwk->find("\"kty\""), jwk->find("\"x\""));
  EXPECT_LT(jwk->find("\"x\""), jwk->find("\"y\""));
  std::string x = FromB64URL(j["x"].str()), y = FromB64URL(j["y"].str());
  ASSERT_EQ(x.size(), 32u);
  ASSERT_EQ(y.size(), 32u);

  EXPECT_EQ(JWKThumbprint(*key).value(), Base64URL(rt::Digest(rt::DigestKind::kSHA256, *jwk)));

  const std::string msg = "protected.payload";
  auto sig = SignES256(*key, msg);
  ASSERT_TRUE(sig.ok());
  ASSERT_EQ(sig->size(), 64u);

  // Rebuild the public key from the JWK alone and check the signature.
  std::string point = "\x04" + x + y;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pub = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(pctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(pctx, &pub, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(pctx);
  ASSERT_NE(pub, nullptr);
  // The JWS form (r || s) as the DER signature the verifier reads.
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  ASSERT_GT(der_len, 0);
  auto verifies = [&](const std::string& m) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(mctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
              EVP_DigestVerify(mctx, der, static_cast<size_t>(der_len), reinterpret_cast<const unsigned char*>(m.data()),
                               m.size()) == 1;
    EVP_MD_CTX_free(mctx);
    return ok;
  };
  EXPECT_TRUE(verifies(msg));
  EXPECT_FALSE(verifies("other"));
  OPENSSL_free(der);
  EVP_PKEY_free(pub);
}

TEST(KeysTest, TLSALPNCertCarriesTheCriticalDigestOfTheKeyAuthorization) {
  auto c = TLSALPN01Cert("a.zu.example", "token.thumb");
  ASSERT_TRUE(c.ok()) << c.status();
  auto names = rt::tls::CertificateNames(c->cert_pem);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"a.zu.example"});
  EXPECT_TRUE(rt::tls::LoadX509KeyPair(c->cert_pem, c->key_pem).ok());

  BIO* b = BIO_new_mem_buf(c->cert_pem.data(), static_cast<int>(c->cert_pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(x, nullptr);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int idx = X509_get_ext_by_OBJ(x, oid, -1);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(x, idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  std::string want = std::string("\x04\x20", 2) + rt::Digest(rt::DigestKind::kSHA256, "token.thumb");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)), want);
  ASN1_OBJECT_free(oid);
  X509_free(x);
}

TEST(KeysTest, CSRNamesEveryHostAndRefusesOddNames) {
  auto key = NewECKeyPEM();
  ASSERT_TRUE(key.ok());
  auto der = CreateCSR(*key, {"a.zu.example", "b.zu.example"});
  ASSERT_TRUE(der.ok()) << der.status();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  EXPECT_EQ(X509_REQ_verify(req, pub), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  std::string sans;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); i++) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
    for (int k = 0; k < sk_GENERAL_NAME_num(gens); k++) {
      auto* g = sk_GENERAL_NAME_value(gens, k);
      sans += std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))) + ";";
    }
    GENERAL_NAMES_free(gens);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  EXPECT_EQ(sans, "a.zu.example;b.zu.example;");

  // Names go into OpenSSL's extension syntax: nothing else may ride along.
  for (const char* bad : {"a.zu.example,DNS:evil.example", "a b", ""}) {
    EXPECT_FALSE(CreateCSR(*key, {bad}).ok()) << bad;
    EXPECT_FALSE(TLSALPN01Cert(bad, "ka").ok()) << bad;
  }
}

TEST(KeysTest, SplitKeyAndChain) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----\n";
  const std::string c1 = "-----BEGIN CERTIFICATE-----\nBBB\n-----END CERTIFICATE-----\n";
  const std::string c2 = "-----BEGIN CERTIFICATE-----\nCCC\n-----END CERTIFICATE-----\n";
  std::string k, chain;
  ASSERT_TRUE(SplitKeyAndChain(key + c1 + c2, &k, &chain).ok());
  EXPECT_EQ(k, key);
  EXPECT_EQ(chain, c1 + c2);
  for (const std::string& bad : std::vector<std::string>{c1, key, key + key + c1, key + "-----BEGIN CERTIFICATE-----\nBBB\n", std::string()}) {
    EXPECT_FALSE(SplitKeyAndChain(bad, &k, &chain).ok()) << bad;
  }
}

}  // namespace
}  // namespace platform::acme
