/*
 * Checks the log framing byte for byte: what appends put in a file, what the reader delivers from
 * whole, malformed and cut input, and how a torn last record is removed. In-memory input goes
 * through ReadAllRecords, which copies the delivered records and passes the final status back; the
 * file tests each work in their own temporary directory. The expected offsets all follow from one
 * rule, that a header names the number of bytes before it. Error texts are compared exactly, so
 * rewording a message in the reader breaks these tests.
 */
#include "corpex/reclog/reclog.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/status.h"
#include "runtime/testing_tempdir.h"

namespace reclog {
namespace {

// Owns copies, because the views given to the callback end with the call.
struct Rec {
  int64_t off;
  std::string header, payload;
};

// Reads all records of data; the error (OK at a clean end) goes to *err.
std::vector<Rec> ReadAllRecords(const std::string& data, absl::Status* err, int64_t start = 0) {
  std::vector<Rec> out;
  rt::StringReader r(data);
  *err = ForeachRecord(r, start, [&](int64_t off, std::string_view h, std::string_view p) {
    out.push_back({off, std::string(h), std::string(p)});
    return absl::OkStatus();
  });
  return out;
}

using rt::testutil::TempDir;

TEST(Reclog, AppendWritesExactHeaders) {
  TempDir dir;
  std::string path = dir / "log";
  ASSERT_TRUE(AppendRecordToFile(path, "hello").ok());
  ASSERT_EQ(*rt::ReadFile(path), "REC@0+5=hello");
  ASSERT_TRUE(AppendRecordToFile(path, "0123456789abcdef").ok());
  // The first record takes 8 header and 5 payload bytes, so the second starts at 13, hex d; its 16
  // payload bytes are hex 10.
  EXPECT_EQ(*rt::ReadFile(path), "REC@0+5=helloREC@d+10=0123456789abcdef");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  std::vector<Rec> got;
  ASSERT_TRUE(ForeachFileRecord(path, [&](int64_t off, std::string_view h, std::string_view p) {
                got.push_back({off, std::string(h), std::string(p)});
                return absl::OkStatus();
              }).ok());
  // Stops here on a wrong count, since the lines below index got.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].off, 0);
  EXPECT_EQ(got[0].header, "REC@0+5=");
  EXPECT_EQ(got[1].off, 13);
  EXPECT_EQ(got[1].header, "REC@d+10=");
  EXPECT_EQ(got[1].payload, "0123456789abcdef");
}

TEST(Reclog, HeaderForm) {
  EXPECT_EQ(Header(0, 0), "REC@0+0=");
  EXPECT_EQ(Header(0xabc, 255), "REC@abc+ff=");
  rt::StringWriter w;
  // WriteRecord frames the offset it is given (26 is hex 1a) and does not look at how much w
  // already holds.
  ASSERT_TRUE(WriteRecord(w, 26, "xy").ok());
  EXPECT_EQ(w.str(), "REC@1a+2=xy");
}

TEST(Reclog, ReadsRecordsOfEverySize) {
  // Records around and far beyond the read buffer, so payloads cross its
  // end and large ones are read past it.
  std::string data;
  // The first two records take 17 bytes. The third has a 12-byte header and 65500 payload bytes,
  // so it just fits the 65536-byte buffer and ends at 65529; the fourth header then straddles byte
  // 65536. The 3 MiB payload cannot fit and is read directly in steps, and "tail" shows that
  // reading resumes at the right byte after it.
  std::vector<std::string> payloads = {"", "a", std::string(65500, 'b'), std::string(40, 'c'),
                                       std::string(3 << 20, 'd'), "tail"};
  rt::StringWriter w;
  for (const std::string& p : payloads) ASSERT_TRUE(WriteRecord(w, w.str().size(), p).ok());
  absl::Status err;
  std::vector<Rec> got = ReadAllRecords(w.str(), &err);
  ASSERT_TRUE(err.ok()) << err;
  ASSERT_EQ(got.size(), payloads.size());
  int64_t off = 0;
  for (size_t i = 0; i < payloads.size(); i++) {
    EXPECT_EQ(got[i].off, off) << i;
    EXPECT_EQ(got[i].header, Header(off, payloads[i].size())) << i;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of payload.
    EXPECT_TRUE(got[i].payload == payloads[i]) << i;
    off += got[i].header.size() + payloads[i].size();
  }
}

TEST(Reclog, StartOffsetAndUpperCaseHex) {
  absl::Status err;
  // 31 is hex 1F; 9 header bytes and 3 of payload lead to 43, hex 2B. Headers are written in lower
  // case, but either case is read.
  std::vector<Rec> got = ReadAllRecords("REC@1F+3=abcREC@2B+0=", &err, 31);
  ASSERT_TRUE(err.ok()) << err;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].off, 31);
  EXPECT_EQ(got[0].payload, "abc");
  EXPECT_EQ(got[1].off, 43);
}

TEST(Reclog, BadInput) {
  struct Case {
    const char* name;
    std::string data;
    int whole;  // records delivered before the error
    std::string err;
    bool torn;
  };
  std::string overlong = "REC@" + std::string(34, '0') + "+5=hello";  // 41-byte header
  // A cut payload reports "unexpected EOF" if some of its bytes were there and "EOF" if none were.
  // The length 7fffffffffffffff is the largest int64 and parses, so that case fails only when the
  // input runs out, while 10000000000000000 is 2^64 and is refused as a size. The two overlong
  // cases take different paths: one finds its "=" as byte 41, the other has none within the first
  // 41 bytes.
  std::vector<Case> cases = {
      {"empty", "", 0, "", false},
      {"ends in header", "REC@0+", 0, "EOF", true},
      {"ends after a record, in a header", "REC@0+1=xREC@9", 1, "EOF", true},
      {"payload cut", "REC@0+5=hel", 0, "truncated record at offset 0: unexpected EOF", true},
      {"payload missing", "REC@0+5=", 0, "truncated record at offset 0: EOF", true},
      {"huge length in a short file", "REC@0+7fffffffffffffff=abc", 0,
       "truncated record at offset 0: unexpected EOF", true},
      {"offset mismatch", "REC@1+0=", 0,
       "malformed header \"REC@1+0=\" with offset 1 doesn't match expected offset 0", false},
      {"two plus signs", "REC@0+5+1=hello", 0, "malformed header \"REC@0+5+1=\" at offset 0", false},
      {"no plus", "REC@05=hello", 0, "malformed header \"REC@05=\" at offset 0", false},
      {"bad magic", "RAC@0+1=x", 0, "malformed header \"RAC@0+1=\" at offset 0", false},
      {"offset not hex", "REC@zz+1=x", 0, "malformed header \"REC@zz+1=\" (malformed offset) at offset 0",
       false},
      {"empty offset", "REC@+1=x", 0, "malformed header \"REC@+1=\" (malformed offset) at offset 0", false},
      {"size not hex", "REC@0+g=x", 0, "malformed header \"REC@0+g=\" (bad size) at offset 0", false},
      {"negative size", "REC@0+-5=x", 0, "malformed header \"REC@0+-5=\" (bad size) at offset 0", false},
      {"size overflows", "REC@0+10000000000000000=x", 0,
       "malformed header \"REC@0+10000000000000000=\" (bad size) at offset 0", false},
      {"overlong but well formed", overlong, 0,
       "malformed overlong header \"REC@" + std::string(34, '0') + "+5\" at offset 0", false},
      {"no equals sign at all", std::string(100, 'R'), 0,
       "malformed overlong header \"" + std::string(40, 'R') + "\" at offset 0", false},
      {"garbage after a record", "REC@0+1=x\x01\x02=", 1,
       "malformed header \"\\x01\\x02=\" at offset 9", false},
      {"control bytes quoted", std::string("REC@0+\n=", 8), 0,
       "malformed header \"REC@0+\\n=\" (bad size) at offset 0", false},
  };
  for (const Case& c : cases) {
    absl::Status err;
    std::vector<Rec> got = ReadAllRecords(c.data, &err);
    // Records ahead of the bad one must still have been delivered.
    EXPECT_EQ(static_cast<int>(got.size()), c.whole) << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err;
      continue;
    }
    EXPECT_EQ(err.message(), c.err) << c.name;
    EXPECT_EQ(IsTornTail(err), c.torn) << c.name;
  }
}

TEST(Reclog, CallbackErrorStopsTheWalkUnchanged) {
  int calls = 0;
  // The second record is well formed, so a single call can only mean that the callback's error
  // ended the walk. That error has the same code as the reader's end-of-input errors and must
  // still keep its own message.
  rt::StringReader r("REC@0+1=aREC@9+1=b");
  absl::Status err = ForeachRecord(r, 0, [&](int64_t, std::string_view, std::string_view) {
    calls++;
    return absl::OutOfRangeError("stop here");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err, absl::OutOfRangeError("stop here"));
}

TEST(Reclog, FileErrorsNameThePath) {
  TempDir dir;
  std::string path = dir / "log";
  // The first record is 9 bytes long, so the second should name offset 9 and not 1.
  ASSERT_TRUE(rt::WriteFile(path, "REC@0+1=xREC@1+0=").ok());
  absl::Status err = ForeachFileRecord(path, [](int64_t, std::string_view, std::string_view) {
    return absl::OkStatus();
  });
  EXPECT_EQ(err.message(), "error in " + path +
                               ": malformed header \"REC@1+0=\" with offset 1 doesn't match expected offset 9");
  err = ForeachFileRecord(dir / "missing", [](int64_t, std::string_view, std::string_view) {
    return absl::OkStatus();
  });
  // The path prefix must keep the status code, or callers could not tell a missing file from a bad
  // one.
  EXPECT_TRUE(absl::IsNotFound(err)) << err;
}

TEST(Reclog, TornTailIsCutAndAppendsFollowTheWholeRecords) {
  TempDir dir;
  std::string path = dir / "log";
  ASSERT_TRUE(AppendRecordToFile(path, "first").ok());
  ASSERT_TRUE(AppendRecordToFile(path, "second").ok());
  std::string whole = *rt::ReadFile(path);
  // A crash in the middle of the third append's write, at every cut point.
  std::string third = Header(whole.size(), 5) + "third";
  // The whole records take 27 bytes, so the third is "REC@1b+5=third", 14 bytes. Cuts 1 to 8 end
  // inside its header and 9 to 13 at or inside its payload; both kinds must count as torn. Cuts of
  // 0 and 14 are left out because both give a whole file.
  for (size_t cut = 1; cut < third.size(); cut++) {
    ASSERT_TRUE(rt::WriteFile(path, whole + third.substr(0, cut)).ok());
    absl::StatusOr<int64_t> n = CutTornTail(path);
    ASSERT_TRUE(n.ok()) << cut << ": " << n.status();
    EXPECT_EQ(*n, static_cast<int64_t>(cut));
    ASSERT_EQ(*rt::ReadFile(path), whole) << cut;
  }
  // The new record's offset comes from the file's size, so it reads back only if the cut ended
  // exactly at a record boundary.
  ASSERT_TRUE(AppendRecordToFile(path, "again").ok());
  absl::Status err;
  std::vector<Rec> got = ReadAllRecords(*rt::ReadFile(path), &err);
  ASSERT_TRUE(err.ok()) << err;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].payload, "again");

  // A whole file is left as it is; a corrupt one too, with its error.
  EXPECT_EQ(*CutTornTail(path), 0);
  // This last record is complete but names offset 0 where 27 is due, so it is malformed, not torn,
  // and nothing may be cut.
  std::string corrupt = whole + "REC@0+1=x";
  ASSERT_TRUE(rt::WriteFile(path, corrupt).ok());
  EXPECT_FALSE(CutTornTail(path).ok());
  EXPECT_EQ(*rt::ReadFile(path), corrupt);
}

}  // namespace
}  // namespace reclog
