/*
 * Checks the gzip writer and reader against each other in memory. Compress and Decompress cover
 * whole round trips, while tests of partial reads, flushes and failures drive the objects
 * directly. The expected "?" never occurs as real data, so a decoding error shows up as a
 * mismatch.
 */
#include "runtime/gzip.h"

#include <string>

#include "gtest/gtest.h"
#include "runtime/status.h"

namespace rt {
namespace {

std::string Compress(const std::string& data) {
  StringWriter out;
  GzipWriter zw(&out);
  EXPECT_TRUE(zw.Write(data).ok());
  EXPECT_TRUE(zw.Close().ok());
  return out.str();
}

absl::StatusOr<std::string> Decompress(const std::string& gz) {
  StringReader in(gz);
  GzipReader zr(&in);
  return ReadAll(zr);
}

TEST(Gzip, RoundTripAndMembers) {
  std::string big;
  // The 1000 remainders take 2,890 digits and come round 100 times, which makes 289,000 bytes.
  for (int i = 0; i < 100000; ++i) big += std::to_string(i * 7919 % 1000);
  EXPECT_EQ(Decompress(Compress(big)).value_or("?"), big);
  // Empty data still gives a header and a trailer, so this is a valid member and not an empty
  // stream.
  EXPECT_EQ(Decompress(Compress("")).value_or("?"), "");
  // Concatenated members read as one stream.
  EXPECT_EQ(Decompress(Compress("one, ") + Compress("") + Compress("two")).value_or("?"), "one, two");
}

TEST(Gzip, FirstMemberOnly) {
  const std::string two = Compress("one") + Compress("two");
  StringReader in(two);
  GzipReader zr(&in);
  zr.SetMultistream(false);
  EXPECT_EQ(ReadAll(zr).value_or("?"), "one");
  // Both members are far smaller than the 256 KiB Fill asks for, so the second is already buffered
  // when the first ends.
  EXPECT_EQ(zr.Rest(), Compress("two"));
  StringReader in1(Compress("alone"));
  GzipReader z1(&in1);
  z1.SetMultistream(false);
  EXPECT_EQ(ReadAll(z1).value_or("?"), "alone");
  EXPECT_EQ(z1.Rest(), "");
}

TEST(Gzip, BrokenStreams) {
  const std::string gz = Compress("a stream long enough to be cut somewhere in its middle");
  // Cut short anywhere after the header: unexpected EOF, never a short success.
  for (size_t cut : {size_t{12}, gz.size() / 2, gz.size() - 4, gz.size() - 1}) {
    auto r = Decompress(gz.substr(0, cut));
    EXPECT_EQ(r.status(), UnexpectedEOFError()) << "cut at " << cut;
  }
  // A corrupted checksum or body is data loss.
  std::string bad = gz;
  // Six from the end falls in the CRC-32, so the text inflates correctly and just the check fails.
  bad[bad.size() - 6] ^= 0x55;
  EXPECT_EQ(Decompress(bad).status().code(), absl::StatusCode::kDataLoss);

  // Init tells a stream that is not gzip.
  struct Case {
    std::string in;
    absl::Status want;
  };
  // The plain text has 20 bytes; under 10 it would fail as cut short before its first bytes were
  // looked at.
  for (const Case& c : {Case{"", EOFError()}, Case{"\x1f\x8b", UnexpectedEOFError()},
                        Case{"plain text, not gzip", absl::InvalidArgumentError("gzip: invalid header")},
                        Case{gz, absl::OkStatus()}}) {
    StringReader in(c.in);
    GzipReader zr(&in);
    EXPECT_EQ(zr.Init(), c.want) << c.in.size();
  }
}

// A flush makes everything written so far decodable; the level is honoured.
TEST(Gzip, FlushAndLevels) {
  StringWriter out;
  GzipWriter zw(&out, GzipWriter::kBestCompression);
  ASSERT_TRUE(zw.Write("first part, ").ok());
  ASSERT_TRUE(zw.Flush().ok());
  {
    StringReader in(out.str());
    GzipReader zr(&in);
    char buf[64];
    auto n = zr.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(std::string(buf, *n), "first part, ");
    // The flushed bytes are used up but the member has not ended, which the reader cannot tell
    // from a cut stream.
    EXPECT_EQ(zr.Read(buf, sizeof buf).status(), UnexpectedEOFError());  // no trailer yet
  }
  ASSERT_TRUE(zw.Write("second part").ok());
  ASSERT_TRUE(zw.Close().ok());
  EXPECT_EQ(Decompress(out.str()).value_or("?"), "first part, second part");
  EXPECT_FALSE(zw.Flush().ok());

  std::string text;
  // The lines repeat every 97, or 766 bytes, well within deflate's 32 KiB window, hence the 4 to 1
  // bound below.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  StringWriter stored;
  GzipWriter none(&stored, 0);
  ASSERT_TRUE(none.Write(text).ok());
  ASSERT_TRUE(none.Close().ok());
  // Level 0 stores the text as it is, so headers and trailer make the result larger. At 157,930
  // bytes it also needs at least three of Deflate's 64 KiB buffers.
  EXPECT_GT(stored.str().size(), text.size());
  EXPECT_LT(Compress(text).size(), text.size() / 4);
  EXPECT_EQ(Decompress(stored.str()).value_or("?"), text);
}

// Write errors of the destination come back and stay.
TEST(Gzip, WriterKeepsDestinationError) {
  FuncWriter broken([](std::string_view) { return absl::UnavailableError("disk gone"); });
  GzipWriter zw(&broken);
  std::string noise;
  for (int i = 0; i < 200000; ++i) noise += static_cast<char>((i * 2654435761u) >> 24);
  absl::Status s = zw.Write(noise);
  // zlib may hold output back until the end, so either call may be the first to meet the error.
  if (s.ok()) s = zw.Close();
  EXPECT_EQ(s, absl::UnavailableError("disk gone"));
  EXPECT_EQ(zw.Close(), absl::UnavailableError("disk gone"));
}

}  // namespace
}  // namespace rt
