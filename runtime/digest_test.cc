/*
 * Checks the digest functions against published vectors and against each other. The fixed vectors
 * establish that the one-shot form is right, and the piecewise, reader and file forms are then
 * compared with it on longer input. The remaining tests cover file errors and links, HMAC, and the
 * byte comparison.
 */
#include "runtime/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "runtime/hex.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"

namespace rt {
namespace {

// Published test vectors: the digests of "" and of "abc".
struct Vector {
  DigestKind kind;
  const char* name;
  // Raw bytes, so the hex texts below have twice as many digits: 16 bytes give 32.
  size_t size;
  const char* empty;
  const char* abc;
};
// The order matters: later tests take kVectors[3] as the SHA-256 entry.
const Vector kVectors[] = {
    {DigestKind::kMD5, "MD5", 16, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
    {DigestKind::kSHA1, "SHA-1", 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DigestKind::kSHA224, "SHA-224", 28, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {DigestKind::kSHA256, "SHA-256", 32, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
};

TEST(DigestTest, KnownVectorsEveryForm) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(DigestSize(v.kind), v.size);
    EXPECT_EQ(DigestHex(v.kind, ""), v.empty);
    EXPECT_EQ(DigestHex(v.kind, "abc"), v.abc);
    EXPECT_EQ(HexEncode(Digest(v.kind, "abc")), v.abc);
    EXPECT_EQ(Digest(v.kind, "abc").size(), v.size);
    Hasher h(v.kind);
    // Taking the digest before the first write also checks that a fresh hasher is ready and that
    // the writes below still count.
    EXPECT_EQ(h.Hex(), v.empty);
    ASSERT_TRUE(h.Write("a").ok());
    // An empty write between two pieces must leave the digest as it was.
    ASSERT_TRUE(h.Write("").ok());
    ASSERT_TRUE(h.Write("bc").ok());
    EXPECT_EQ(h.Hex(), v.abc);
    EXPECT_EQ(HexEncode(h.Sum()), v.abc);
  }
}

// Reading the digest midway must not end the running state: what is written
// afterwards still counts, as if nothing had been read.
TEST(DigestTest, SumMidwayKeepsWriting) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  Hasher h(DigestKind::kSHA256);
  for (size_t i = 0; i < text.size(); ++i) {
    ASSERT_TRUE(h.Write(text.substr(i, 1)).ok());
    // The 43 bytes of text are fewer than SHA-256's 64-byte block, so the copy made by Sum must
    // carry over input the library is still holding, not just finished blocks.
    ASSERT_EQ(h.Hex(), DigestHex(DigestKind::kSHA256, text.substr(0, i + 1))) << "after " << i + 1 << " bytes";
  }
  h.Reset();
  EXPECT_EQ(h.Hex(), DigestHex(DigestKind::kSHA256, ""));
  ASSERT_TRUE(h.Write("abc").ok());
  // The old text must leave no trace after Reset, or this would differ from the plain digest of
  // "abc".
  EXPECT_EQ(h.Hex(), kVectors[3].abc);
}

TEST(DigestTest, FileAndReader) {
  testutil::TempDir dir("digest-test-");
  // Larger than one read, and not a whole number of reads.
  std::string big;
  // The loop stops at the first size of at least 307217, which is 307220 bytes, 20 past 300 KiB.
  // The running numbers make the pieces differ, so one read twice or out of order would change the
  // digest.
  for (int i = 0; big.size() < (300 << 10) + 17; ++i) big += std::to_string(i) + ",";
  ASSERT_TRUE(WriteFile(dir / "big", big).ok());
  ASSERT_TRUE(WriteFile(dir / "empty", "").ok());

  EXPECT_EQ(*FileDigestHex(DigestKind::kSHA1, dir / "big"), DigestHex(DigestKind::kSHA1, big));
  EXPECT_EQ(*FileDigestHex(DigestKind::kSHA256, dir / "empty"), kVectors[3].empty);
  StringReader r(big);
  EXPECT_EQ(*ReaderDigestHex(DigestKind::kMD5, r), DigestHex(DigestKind::kMD5, big));

  auto missing = FileDigestHex(DigestKind::kSHA256, dir / "nope");
  EXPECT_TRUE(absl::IsNotFound(missing.status())) << missing.status();
  // The division binds tighter than the plus signs, so the path is joined before the message is
  // put together.
  EXPECT_EQ(missing.status().message(), "open " + dir / "nope" + ": no such file or directory");

  // A link is followed unless the caller adds O_NOFOLLOW.
  ASSERT_EQ(::symlink((dir / "big").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(*FileDigestHex(DigestKind::kSHA1, dir / "link"), DigestHex(DigestKind::kSHA1, big));
  EXPECT_FALSE(FileDigestHex(DigestKind::kSHA1, dir / "link", O_NOFOLLOW).ok());

  // A directory opens but cannot be read: the read's error, not a digest.
  auto d = FileDigestHex(DigestKind::kSHA256, dir.path());
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(d.status().message(), "read " + dir.path() + ": is a directory");
}

// RFC 2202 and RFC 4231 test case 2, and a key longer than a hash block
// (hashed first).
TEST(DigestTest, HMACKnownVectors) {
  EXPECT_EQ(HexEncode(HMAC(DigestKind::kSHA1, "Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(HexEncode(HMAC(DigestKind::kSHA256, "Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The key's 131 bytes exceed the 64-byte block of SHA-256.
  EXPECT_EQ(HexEncode(HMAC(DigestKind::kSHA256, std::string(131, '\xaa'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Takes the path where both pointers are replaced by the placeholder byte; only the result's
  // length is checked.
  EXPECT_EQ(HMAC(DigestKind::kSHA256, "", "").size(), 32u);
}

TEST(DigestTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  // The explicit length 3 keeps the bytes after the NUL. They hold the sole difference, which a
  // comparison stopping at the NUL would miss.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

}  // namespace
}  // namespace rt
