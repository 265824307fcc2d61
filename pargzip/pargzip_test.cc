/*
 * Compresses into a recording destination and decodes the result with zlib, which gives an
 * independent view of the stream. Members returns the input size of each gzip member, so the tests
 * can check where chunks were cut as well as the round trip. Destination fields are checked after
 * Close, or while the input is still only buffered.
 */
#include "pargzip/pargzip.h"

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"

namespace pargzip {
namespace {

// Decodes a multi-member gzip stream; returns the input size of each member.
std::vector<size_t> Members(const std::string& gz, std::string* out) {
  std::vector<size_t> sizes;
  size_t pos = 0;
  while (pos < gz.size()) {
    z_stream zs{};
    // Adding 16 makes zlib expect a gzip header and trailer, so the checksum of each member is
    // verified too.
    EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + pos));
    zs.avail_in = static_cast<uInt>(gz.size() - pos);
    size_t before = out->size();
    char buf[65536];
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        ADD_FAILURE() << "inflate: " << rc;
        inflateEnd(&zs);
        return sizes;
      }
      out->append(buf, sizeof buf - zs.avail_out);
    } while (rc != Z_STREAM_END);
    // What inflate left unread begins the next member: with 100 bytes in all and 40 left, the next
    // one starts at 60.
    pos = gz.size() - zs.avail_in;
    inflateEnd(&zs);
    sizes.push_back(out->size() - before);
  }
  return sizes;
}

// The same seed gives the same input on each run. About one word in seven is followed by a random
// byte, so the data is not plain text.
std::string Input(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  static const char* words[] = {"func ", "return ", "if err != nil ", "{\n", "}\n", "x := ", "\t", "0x", "// note\n"};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 9];
    if (rng() % 7 == 0) s.push_back(static_cast<char>(rng()));
  }
  s.resize(n);
  return s;
}

// Counts writes and can fail them.
class RecordingWriter : public rt::Writer {
 public:
  absl::Status Write(std::string_view d) override {
    absl::MutexLock l(&mu);
    // Counted before the failure check, so a failed attempt shows in writes but adds no data.
    ++writes;
    if (fail) return absl::UnavailableError("dest broken");
    data.append(d);
    return absl::OkStatus();
  }
  absl::Mutex mu;
  int writes = 0;
  bool fail = false;
  std::string data;
};

TEST(PargzipTest, MembersFollowChunksInOrder) {
  std::string in = Input(5 * (1 << 19));  // 2.5 MiB
  RecordingWriter dst;
  Writer zw(&dst);
  ASSERT_TRUE(zw.Write(in).ok());
  ASSERT_TRUE(zw.Close().ok());
  std::string out;
  std::vector<size_t> sizes = Members(dst.data, &out);
  EXPECT_EQ(sizes, (std::vector<size_t>{1 << 20, 1 << 20, 1 << 19}));
  EXPECT_EQ(out, in);
  EXPECT_EQ(dst.writes, 3);  // each member in one write
}

TEST(PargzipTest, RoundTripsOddWriteSizes) {
  std::string in = Input(700000, 7);
  for (long parallel : {1L, 3L, 16L}) {
    RecordingWriter dst;
    Writer zw(&dst);
    zw.ChunkSize = 4096 + 17;
    zw.Parallel = parallel;
    std::mt19937 rng(parallel);
    size_t pos = 0;
    while (pos < in.size()) {
      // From 0 to 19999 bytes against chunks of 4113, so writes can be empty, fall inside a chunk
      // or span several.
      size_t n = std::min<size_t>(rng() % 20000, in.size() - pos);
      ASSERT_TRUE(zw.Write(std::string_view(in).substr(pos, n)).ok());
      pos += n;
    }
    ASSERT_TRUE(zw.Close().ok());
    std::string out;
    std::vector<size_t> sizes = Members(dst.data, &out);
    EXPECT_EQ(out, in) << "parallel " << parallel;
    for (size_t s : sizes) {
      EXPECT_GT(s, 0u);
      EXPECT_LE(s, 4096u + 17);
    }
  }
}

TEST(PargzipTest, SameOutputWhateverTheParallelism) {
  std::string in = Input(3 << 20, 3);
  std::string outs[2];
  long par[2] = {1, 8};
  for (int i = 0; i < 2; i++) {
    RecordingWriter dst;
    Writer zw(&dst);
    zw.Parallel = par[i];
    ASSERT_TRUE(zw.Write(in).ok());
    ASSERT_TRUE(zw.Close().ok());
    outs[i] = dst.data;
  }
  // The cuts depend on ChunkSize and the sizes of the writes, and the queue fixes the order, so
  // Parallel must not change a byte.
  EXPECT_EQ(outs[0], outs[1]);
}

TEST(PargzipTest, SmallInputWaitsForClose) {
  RecordingWriter dst;
  Writer zw(&dst);
  ASSERT_TRUE(zw.Write("0123456789").ok());
  // Ten bytes are below ChunkSize, so no chunk has been started and the read does not race with
  // the writer task.
  EXPECT_EQ(dst.writes, 0);
  ASSERT_TRUE(zw.Close().ok());
  std::string out;
  EXPECT_EQ(Members(dst.data, &out).size(), 1u);
  EXPECT_EQ(out, "0123456789");
  // A member carries no name and mtime zero.
  ASSERT_GE(dst.data.size(), 10u);
  // Byte 3 of a gzip header holds the flags, where 0x08 announces a file name; bytes 4 to 7 hold
  // the time.
  EXPECT_EQ(dst.data[3] & 0x08, 0);
  EXPECT_EQ(dst.data.substr(4, 4), std::string(4, '\0'));
  EXPECT_TRUE(zw.Close().ok());  // second Close
  EXPECT_EQ(dst.writes, 1);
}

TEST(PargzipTest, NeverWrittenWritesNothing) {
  RecordingWriter dst;
  {
    Writer zw(&dst);
    EXPECT_TRUE(zw.Close().ok());
  }
  EXPECT_EQ(dst.writes, 0);
}

TEST(PargzipTest, DestinationErrorSurfacesInClose) {
  RecordingWriter dst;
  dst.fail = true;
  Writer zw(&dst);
  zw.ChunkSize = 1000;
  zw.Parallel = 2;
  std::string in = Input(100000);
  // Each write is one byte short of a chunk, so chunks join parts of two writes. The input makes
  // 100 chunks while the queue holds 3, so Write would hang after the failure if the error did not
  // release it.
  for (size_t i = 0; i < in.size(); i += 999) {
    ASSERT_TRUE(zw.Write(std::string_view(in).substr(i, 999)).ok());
  }
  absl::Status st = zw.Close();
  EXPECT_EQ(st.message(), "dest broken");
  EXPECT_EQ(dst.writes, 1);  // nothing after the failed member
  // The error is reported once; a second Close returns OK.
  EXPECT_TRUE(zw.Close().ok());
}

}  // namespace
}  // namespace pargzip
