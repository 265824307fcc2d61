// The pinned-key TLS dialer: an agent proves who it is by holding the key
// its creator gave it, not by a certificate chain.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "absl/strings/str_format.h"
#include "runtime/format.h"
#include "runtime/net/tls.h"
#include "runtime/status.h"
#include "taskling/internal.h"

namespace taskling::internal {
namespace {

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

// Given a null pointer, OpenSSL allocates the number and hands it over, so the result is
// independent of k and outlives it. Null means that the key has no such parameter.
BN RSAModulus(EVP_PKEY* k) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return nullptr;
  return BN(n);
}

// A name for a public key's type, for "peer cert was a %T; expected RSA".
std::string KeyTypeName(EVP_PKEY* k) {
  // Types not listed fall back to OpenSSL's short name; an RSA-PSS key, for one, has its own id
  // and is not counted as RSA here.
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_EC: return "ECDSA public key";
    case EVP_PKEY_ED25519: return "Ed25519 public key";
    case EVP_PKEY_DSA: return "DSA public key";
    default: {
      const char* sn = OBJ_nid2sn(EVP_PKEY_get_base_id(k));
      return sn ? sn : "unknown key type";
    }
  }
}

}  // namespace

// Parses the key once, so a bad key pair fails here and not at the first dial. The returned
// function keeps only the modulus, so neither kp nor the private key has to outlive this call.
absl::StatusOr<rt::net::DialFunc> PinnedKeyDialer(const KeyPair& kp) {
  BIO* b = BIO_new_mem_buf(kp.KeyPEM.data(), static_cast<int>(kp.KeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (key == nullptr) return absl::InvalidArgumentError("taskling: key pair: failed to parse private key PEM");
  const bool is_rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  std::shared_ptr<BIGNUM> want;
  if (is_rsa) want = std::shared_ptr<BIGNUM>(RSAModulus(key).release(), BN_free);
  // The key is freed before the two checks below, so no return path leaks it. That is why is_rsa
  // and want are worked out first.
  EVP_PKEY_free(key);
  if (!is_rsa) return absl::InvalidArgumentError("taskling: key pair: private key is not RSA");
  if (!want) return absl::InternalError("taskling: key pair: reading RSA modulus failed");
  rt::tls::Config cfg;
  // Turns off the chain and name checks, since the agent is known by its key. The modulus
  // comparison below takes their place and must run before a connection is handed out.
  cfg.insecure_skip_verify = true;
  return rt::net::DialFunc(
      [want, cfg](const rt::Context& ctx, const std::string& network,
                  const std::string& addr) -> absl::StatusOr<rt::net::ConnPtr> {
        if (network != "tcp") return rt::Errorf("unexpected network %s", rt::Quote(network));
        RT_ASSIGN_OR_RETURN(rt::net::ConnPtr raw, rt::net::Dial(ctx, "tcp", addr));
        // Until the handshake succeeds raw is the connection to close; afterwards conn is, which
        // is what the fail helper does.
        auto tc = rt::tls::Client(ctx, raw, cfg);
        if (!tc.ok()) {
          (void)raw->Close();
          return tc.status();
        }
        std::shared_ptr<rt::tls::TLSConn> conn = *tc;
        auto fail = [&](absl::Status s) -> absl::StatusOr<rt::net::ConnPtr> {
          (void)conn->Close();
          return s;
        };
        std::vector<std::string> chain = conn->PeerCertificates();
        if (chain.empty()) return fail(rt::Errorf("no server peer certificate"));
        // The server's own certificate comes first in the chain. d2i_X509 moves the pointer it is
        // given, so it gets a separate variable.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(chain[0].data());
        X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(chain[0].size()));
        if (leaf == nullptr) return fail(rt::Errorf("no server peer certificate"));
        // The key is borrowed from leaf and must not be used after X509_free. The checks therefore
        // store their verdict in bad, and leaf is released once for all outcomes.
        EVP_PKEY* pub = X509_get0_pubkey(leaf);
        absl::Status bad;
        if (pub == nullptr) {
          bad = rt::Errorf("peer cert was a %s; expected RSA", "unknown key type");
        } else if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
          bad = rt::Errorf("peer cert was a %s; expected RSA", KeyTypeName(pub));
        } else {
          // The handshake has shown that the peer holds the private key of this certificate, so an
          // equal modulus ties it to the key pair. Names, dates and issuer play no part: a new
          // certificate for the same key still passes.
          BN got = RSAModulus(pub);
          if (!got || BN_cmp(got.get(), want.get()) != 0) bad = rt::Errorf("unexpected TLS certificate");
        }
        X509_free(leaf);
        if (!bad.ok()) return fail(bad);
        return rt::net::ConnPtr(conn);
      });
}

}  // namespace taskling::internal
