/*
 * Computes SHA-224 digests piece by piece through OpenSSL's EVP interface. Each object owns one
 * digest context, made ready for writing by the constructor and freed by the destructor.
 */
#include "corpex/sha224.h"

#include <openssl/evp.h>

#include "runtime/hex.h"

namespace corpex {

namespace {
EVP_MD_CTX* C(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Sha224::Sha224() : ctx_(EVP_MD_CTX_new()) { Reset(); }
Sha224::~Sha224() { EVP_MD_CTX_free(C(ctx_)); }

void Sha224::Reset() { EVP_DigestInit_ex(C(ctx_), EVP_sha224(), nullptr); }

bool Sha224::Write(std::string_view b) { return EVP_DigestUpdate(C(ctx_), b.data(), b.size()) == 1; }

std::string Sha224::Hex() const {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // Finalising ends a context, so the digest is taken from a copy and ctx_ can still take further
  // writes.
  EVP_MD_CTX_copy_ex(c, C(ctx_));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, out, &n);
  EVP_MD_CTX_free(c);
  return rt::HexEncode(std::string_view(reinterpret_cast<char*>(out), n));
}

std::string Sha224::Of(std::string_view b) {
  Sha224 h;
  h.Write(b);
  return h.Hex();
}

}  // namespace corpex
