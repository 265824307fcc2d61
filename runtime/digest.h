// Message digests: MD5, SHA-1, SHA-224 and SHA-256 of bytes written in
// pieces, of bytes at once, and of a file read in pieces; keyed digests
// (HMAC) and a constant-time comparison for checking them.
//
//   rt::Hasher h(rt::DigestKind::kSHA256); h.Write(a); h.Write(b); h.Hex();
//   rt::DigestHex(rt::DigestKind::kSHA1, bytes);
//   rt::FileDigestHex(rt::DigestKind::kSHA256, path);
//
// Hex texts are lower case, two digits a byte (rt::HexEncode); raw digests are
// the digest's bytes (16, 20, 28 or 32 of them). Nothing here is for keys or
// passwords: MD5 and SHA-1 are here only because peers and stored names use them.
// Should the crypto library be unable to give a digest state at all (no
// memory), the process stops.
#ifndef ZU_RUNTIME_DIGEST_H_
#define ZU_RUNTIME_DIGEST_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/io.h"

namespace rt {

enum class DigestKind { kMD5, kSHA1, kSHA224, kSHA256 };

// The number of bytes of a raw digest of kind.
size_t DigestSize(DigestKind kind);

// A running digest, fed through Write; it never holds what was written.
// One hasher is not for use by several tasks at once; separate hashers are.
class Hasher : public Writer {
 public:
  explicit Hasher(DigestKind kind);
  ~Hasher() override;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // Adds data. OK, unless the crypto library fails (Internal), which it
  // does not on a supported system.
  absl::Status Write(std::string_view data) override;
  // The raw digest and its hex text of all written since construction or
  // the last Reset; writing may go on after either.
  std::string Sum() const;
  std::string Hex() const;
  // Starts again from nothing.
  void Reset();
  DigestKind kind() const { return kind_; }

 private:
  DigestKind kind_;
  void* ctx_;  // the library's digest state, owned
};

// The raw HMAC (RFC 2104) of data under key with the hash kind.
std::string HMAC(DigestKind kind, std::string_view key, std::string_view data);

// The raw digest and the hex text of data.
std::string Digest(DigestKind kind, std::string_view data);
// Whether a and b hold the same bytes, in time that depends on their
// lengths only (for secrets: passwords, keys, tokens).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string DigestHex(DigestKind kind, std::string_view data);

// The hex text of everything src gives until its end; src's error when a
// read fails.
absl::StatusOr<std::string> ReaderDigestHex(DigestKind kind, Reader& src);
// The hex text of the file at path, read in pieces (never held whole). The
// file is opened read-only with open_flags added (O_NOFOLLOW: a link at path
// is refused). Errors as rt::File's: "open /x: no such file or directory"
// (NotFound), "read /x: ...".
absl::StatusOr<std::string> FileDigestHex(DigestKind kind, const std::string& path, int open_flags = 0);

}  // namespace rt

#endif  // ZU_RUNTIME_DIGEST_H_
