/*
 * Runs Download against an in-process file server whose HEAD and GET counters tell a full transfer
 * from a mere check of the headers. The fixture gives each test its own directory, destination
 * path and server; a test puts a file on the server, downloads it, changes one side and downloads
 * again, then looks at the local content and at what the server counted. The tests of
 * CacheBustedURL and ParseHTTPTime need no server and compare fixed inputs with fixed results.
 */
#include "internal/httpdl/httpdl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/httpdl/testing_fileserver.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace httpdl {
namespace {

using ::testing::HasSubstr;
using testing::FileServer;

// The leading :: matters: inside namespace httpdl a plain "testing" finds httpdl::testing, the
// file server's namespace, before GoogleTest's.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    file_ = dir_ + "/out.bin";
  }

  // A missing file gives InfinitePast, so a comparison with a served time fails instead of ending
  // the test.
  absl::Time MTime() const {
    struct stat st;
    if (::stat(file_.c_str(), &st) != 0) return absl::InfinitePast();
    return absl::TimeFromTimespec(st.st_mtim);
  }
  bool Exists(const std::string& p) const { return ::access(p.c_str(), F_OK) == 0; }

  rt::testutil::TempDir tmp_{"httpdl-test-"};
  std::string dir_, file_;
  FileServer srv_;
};

TEST_F(DownloadTest, DownloadsOnceThenOnlyAsksWhetherItChanged) {
  FileServer::File f;
  f.body = "first version";
  srv_.Put("/bin", f);

  ASSERT_TRUE(Download(file_, srv_.URL("/bin")).ok());
  EXPECT_EQ(*rt::ReadFile(file_), "first version");
  // The local file takes the server's time. Equality is exact because the default time is a whole
  // second and an HTTP date carries no fraction.
  EXPECT_EQ(MTime(), f.modified);
  EXPECT_EQ(srv_.heads(), 1);
  EXPECT_EQ(srv_.gets(), 1);

  // Unchanged on the server: HEAD only.
  ASSERT_TRUE(Download(file_, srv_.URL("/bin")).ok());
  EXPECT_EQ(srv_.heads(), 2);
  EXPECT_EQ(srv_.gets(), 1);

  // A new modification time (same size) fetches it again.
  f.body = "second versio";
  // Both bodies are 13 bytes long, so the added hour is the only thing that can cause the second
  // GET.
  f.modified += absl::Hours(1);
  srv_.Put("/bin", f);
  ASSERT_TRUE(Download(file_, srv_.URL("/bin")).ok());
  EXPECT_EQ(*rt::ReadFile(file_), "second versio");
  EXPECT_EQ(srv_.gets(), 2);

  // A local copy of another size is not current either.
  ASSERT_TRUE(rt::WriteFile(file_, "tampered").ok());
  // Writing the 8-byte "tampered" also moved the file's time. Setting it back to the server's
  // leaves the size, 8 against 13, as the only difference.
  struct timespec ts[2] = {absl::ToTimespec(f.modified), absl::ToTimespec(f.modified)};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), ts, 0), 0);
  ASSERT_TRUE(Download(file_, srv_.URL("/bin")).ok());
  EXPECT_EQ(*rt::ReadFile(file_), "second versio");
  EXPECT_EQ(srv_.gets(), 3);
  EXPECT_FALSE(Exists(file_ + ".tmp"));
}

// Every failure after the HEAD keeps the old copy and leaves no temporary file.
TEST_F(DownloadTest, FailuresKeepTheOldFile) {
  struct Case {
    std::string name;
    FileServer::File file;
    std::function<absl::Status(const std::string&)> verify;
    std::string want;
  };
  // The server announces 100000 bytes and sends 5000, so the copy ends early.
  FileServer::File truncated{.body = std::string(100000, 'x'), .truncate_to = 5000};
  // Only the GET answer lacks the header; HEAD still carries it, which lets the download get past
  // its first step.
  FileServer::File no_lm{.body = "new", .no_last_modified = true};
  FileServer::File ok{.body = "new body"};
  FileServer::File missing{.status = 404};
  std::vector<Case> cases = {
      {"truncated", truncated, nullptr, "error copying"},
      {"no Last-Modified", no_lm, nullptr, "invalid or missing Last-Modified header \"\": "},
      {"verify refuses", ok, [](const std::string&) { return absl::DataLossError("bad digest"); }, "bad digest"},
      {"not found", missing, nullptr, " was 404 Not Found (after HEAD request)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the starting state for each case. "old copy" and "new body" are both 8 bytes, so in
    // the verify case the file counts as outdated by its fresh modification time alone.
    ASSERT_TRUE(rt::WriteFile(file_, "old copy").ok());
    srv_.Put("/bin", c.file);
    absl::Status s = Download(file_, srv_.URL("/bin"), Options{c.verify});
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(std::string(s.message()), HasSubstr(c.want));
    EXPECT_EQ(rt::ReadFile(file_).value_or(""), "old copy");
    EXPECT_FALSE(Exists(file_ + ".tmp"));
  }
}

TEST_F(DownloadTest, VerifySeesTheCompleteTemporaryFile) {
  srv_.Put("/bin", FileServer::File{.body = "payload"});
  std::string seen;
  auto verify = [&](const std::string& tmp) {
    // An unreadable file gives "?", so the empty string expected after the second download can
    // only mean that verify was not called.
    seen = rt::ReadFile(tmp).value_or("?");
    EXPECT_EQ(tmp, file_ + ".tmp");
    return absl::OkStatus();
  };
  ASSERT_TRUE(Download(file_, srv_.URL("/bin"), Options{verify}).ok());
  EXPECT_EQ(seen, "payload");
  // Current: no second check.
  seen.clear();
  ASSERT_TRUE(Download(file_, srv_.URL("/bin"), Options{verify}).ok());
  EXPECT_EQ(seen, "");
}

TEST(CacheBustedURLTest, OnlyQuerylessObjectStoreURLs) {
  settings::ScopedOverride host("buildenv.objstore_public_host", "store.test.example");
  const absl::Time now = absl::FromUnixSeconds(1700000123);
  // Only the first URL changes: https, exactly the configured host, and no query. The others each
  // break one of these conditions and must come back untouched; the fourth shows that a host
  // merely beginning with the configured name does not match.
  struct {
    std::string in, want;
  } cases[] = {
      {"https://store.test.example/bucket/taskling.linux-amd64",
       "https://store.test.example/bucket/taskling.linux-amd64?1700000123"},
      {"https://store.test.example/bucket/x?v=1", "https://store.test.example/bucket/x?v=1"},
      {"http://store.test.example/bucket/x", "http://store.test.example/bucket/x"},
      {"https://store.test.example.evil/bucket/x", "https://store.test.example.evil/bucket/x"},
      {"https://other.example/bucket/x", "https://other.example/bucket/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CacheBustedURL(c.in, now), c.want) << c.in;
}

TEST(ParseHTTPTimeTest, ThreeForms) {
  // All three spellings name this instant. The second has a two-digit year, 06 for 2006, and the
  // third pads the day with a space and names no zone.
  const absl::Time want = absl::FromCivil(absl::CivilSecond(2006, 1, 2, 15, 4, 5), absl::UTCTimeZone());
  for (const std::string s : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                              "Mon Jan  2 15:04:05 2006"}) {
    auto t = ParseHTTPTime(s);
    ASSERT_TRUE(t.ok()) << s << ": " << t.status();
    EXPECT_EQ(*t, want) << s;
  }
  // An empty string, an ISO 8601 time and a zone other than GMT are refused.
  for (const std::string s : {"", "2006-01-02T15:04:05Z", "Mon, 02 Jan 2006 15:04:05 PST"}) {
    EXPECT_FALSE(ParseHTTPTime(s).ok()) << s;
  }
}

}  // namespace
}  // namespace httpdl
