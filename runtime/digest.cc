/*
 * Computes digests and HMACs through OpenSSL's EVP interface. A Hasher owns one EVP context: the
 * constructor allocates and initialises it, Write feeds it, and Sum finishes a copy. Since a
 * Hasher is a Writer, the reader and file forms simply copy their source into one and take its hex
 * text. Digest and HMAC skip the Hasher and make one library call each.
 */
#include "runtime/digest.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "runtime/hex.h"

namespace rt {
namespace {

const EVP_MD* Algorithm(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMD5: return EVP_md5();
    case DigestKind::kSHA1: return EVP_sha1();
    case DigestKind::kSHA224: return EVP_sha224();
    case DigestKind::kSHA256: return EVP_sha256();
  }
  // Reached only by a value outside the enum, which is treated as SHA-256.
  return EVP_sha256();
}

EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

[[noreturn]] void NoDigest() {
  std::fputs("rt::Hasher: the crypto library gave no digest state\n", stderr);
  std::abort();
}

}  // namespace

size_t DigestSize(DigestKind kind) { return static_cast<size_t>(EVP_MD_get_size(Algorithm(kind))); }

Hasher::Hasher(DigestKind kind) : kind_(kind), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) NoDigest();
  // Allocation alone leaves the context without an algorithm; Reset selects it, so Write and Sum
  // can count on an initialised state.
  Reset();
}

Hasher::~Hasher() { EVP_MD_CTX_free(Ctx(ctx_)); }

void Hasher::Reset() {
  if (EVP_DigestInit_ex(Ctx(ctx_), Algorithm(kind_), nullptr) != 1) NoDigest();
}

absl::Status Hasher::Write(std::string_view data) {
  // An empty view may hold a null pointer, and adding nothing leaves the digest unchanged, so the
  // library is not called.
  if (data.empty()) return absl::OkStatus();
  if (EVP_DigestUpdate(Ctx(ctx_), data.data(), data.size()) != 1) {
    return absl::InternalError("digest: the crypto library failed");
  }
  return absl::OkStatus();
}

std::string Hasher::Sum() const {
  // The final step ends a state, so it runs on a copy and writing may go on.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (c == nullptr || EVP_MD_CTX_copy_ex(c.get(), Ctx(ctx_)) != 1) NoDigest();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(c.get(), out, &n) != 1) NoDigest();
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Hasher::Hex() const { return HexEncode(Sum()); }

std::string Digest(DigestKind kind, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, Algorithm(kind), nullptr) != 1) NoDigest();
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string HMAC(DigestKind kind, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Stands in for the null pointer an empty view may hold. The length passed is still 0, so this
  // byte is not part of the input.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const unsigned char* d = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  // The leading :: picks the library's function; inside rt the plain name finds the wrapper
  // itself.
  if (::HMAC(Algorithm(kind), k, static_cast<int>(key.size()), d, data.size(), out, &n) == nullptr) NoDigest();
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string DigestHex(DigestKind kind, std::string_view data) { return HexEncode(Digest(kind, data)); }

absl::StatusOr<std::string> ReaderDigestHex(DigestKind kind, Reader& src) {
  Hasher h(kind);
  // Copy drives the hasher through its Writer interface. If it fails, the digest of the part
  // already read is dropped and the error returned.
  absl::StatusOr<int64_t> n = Copy(h, src);
  if (!n.ok()) return n.status();
  return h.Hex();
}

absl::StatusOr<std::string> FileDigestHex(DigestKind kind, const std::string& path, int open_flags) {
  absl::StatusOr<std::unique_ptr<File>> f = File::OpenFile(path, O_RDONLY | open_flags);
  if (!f.ok()) return f.status();
  return ReaderDigestHex(kind, **f);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths must be compared first, as CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rt
