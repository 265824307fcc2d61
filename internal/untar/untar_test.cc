/*
 * Builds tar archives byte by byte, compresses them with zlib and extracts them into a temporary
 * directory. Tests describe archives as lists of Entry, which Tar turns into ustar blocks and Gzip
 * wraps; the fixture's Run passes the result to Untar with default options. Checks then look at
 * the files, modes and times on disk, the returned error, and the summary line captured in log_.
 */
#include "internal/untar/untar.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/testing_tempdir.h"

namespace untar {
namespace {

using ::testing::HasSubstr;

// One ustar entry, written by hand so that tests can hold names no archiver
// would write.
struct Entry {
  // Only the first 100 bytes, the width of the ustar name field, are written.
  std::string name;
  char type = '0';  // '0' file, '5' directory, '2' symbolic link, '1' hard link
  std::string body{};
  int mode = 0644;
  int64_t mtime = 1600000000;
  // Target of a link entry; it has to fit the 100-byte link field.
  std::string link{};
};

// Fills all but the last byte of a field, which stays NUL from the zeroed header: 0644 at width 8
// becomes "0000644".
std::string Octal(int64_t v, int width) { return absl::StrFormat("%0*o", width - 1, v); }

std::string Tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    char h[512] = {};
    memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    auto put = [&](int off, const std::string& s) { memcpy(h + off, s.data(), s.size()); };
    put(100, Octal(e.mode, 8));
    put(108, Octal(0, 8));
    put(116, Octal(0, 8));
    // Only regular files carry data, so other types declare size 0 to match the missing body
    // below.
    put(124, Octal(e.type == '0' ? e.body.size() : 0, 12));
    put(136, Octal(e.mtime, 12));
    h[156] = e.type;
    put(157, e.link);
    // The explicit length keeps the NUL, which belongs to the magic; built from the literal alone,
    // the string would stop after five characters.
    put(257, std::string("ustar\0", 6));
    put(263, "00");
    // The checksum is defined over the header with its own field filled with spaces, so they must
    // be in place before summing.
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six octal digits, then a NUL at 154; byte 155 keeps its space from the fill above.
    put(148, absl::StrFormat("%06o", sum));
    h[154] = 0;
    out.append(h, 512);
    if (e.type == '0') {
      out += e.body;
      // Pads the body to whole 512-byte blocks: 10 bytes need 502 more. The outer remainder turns
      // 512 into 0 for a body that already ends on a boundary.
      out.append((512 - e.body.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream z = {};
  // 16 added to the 15 window bits selects the gzip wrapper, whose magic Untar looks for.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = data.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class UntarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // Log text accumulates here, so a test that runs several extractions clears log_ to see one
    // run alone.
    rt::log::SetOutput([this](std::string_view l) { log_ += l; });
  }
  void TearDown() override {
    // The installed function captures this fixture and must not be called once it is gone.
    rt::log::SetOutput(nullptr);
  }
  absl::Status Run(const std::string& tgz) {
    rt::StringReader r(tgz);
    return Untar(r, dir_);
  }
  struct stat Stat(const std::string& rel) {
    // Zeroed so that a failed stat returns defined values; the failure is recorded but the test
    // continues.
    struct stat st = {};
    EXPECT_EQ(::stat((dir_ + "/" + rel).c_str(), &st), 0) << rel;
    return st;
  }

  rt::testutil::TempDir tmp_{"untar-test-"};
  std::string dir_;
  std::string log_;
};

TEST_F(UntarTest, FilesDirectoriesModesAndTimes) {
  const int64_t future = absl::ToUnixSeconds(absl::Now() + absl::Hours(48));
  ::umask(022);
  // before and after bracket the start time taken inside Untar, which is not visible from here.
  absl::Time before = absl::Now();
  // "sub/deeper/tool" has no directory entries of its own, so its parents must be created
  // implicitly.
  const std::string tgz = Gzip(Tar({
      {.name = "sub/deeper/tool", .body = "#!/bin/sh\n", .mode = 0755},
      {.name = "empty/", .type = '5', .mode = 0700},
      {.name = "future.txt", .body = "later", .mode = 0600, .mtime = future},
  }));
  ASSERT_TRUE(Run(tgz).ok()) << log_;
  absl::Time after = absl::Now();
  EXPECT_EQ(*rt::ReadFile(dir_ + "/sub/deeper/tool"), "#!/bin/sh\n");
  EXPECT_EQ(Stat("sub/deeper/tool").st_mode & 0777, 0755);
  EXPECT_EQ(Stat("sub/deeper/tool").st_mtime, 1600000000);
  EXPECT_EQ(Stat("sub/deeper").st_mode & 0777, 0755);
  EXPECT_TRUE(S_ISDIR(Stat("empty").st_mode));
  EXPECT_EQ(Stat("future.txt").st_mode & 0777, 0600);
  // A time in the future becomes the start of the extraction.
  absl::Time ft = absl::TimeFromTimespec(Stat("future.txt").st_mtim);
  EXPECT_GE(ft, before);
  EXPECT_LE(ft, after);
  // Directories made: "sub/deeper" (a file's parent), "empty" and the top for future.txt.
  EXPECT_THAT(log_, HasSubstr("extracted tarball into " + dir_ + ": 2 files, 3 dirs ("));
}

TEST_F(UntarTest, OneFileInAnUnlistedDirectory) {
  ASSERT_TRUE(Run(Gzip(Tar({{.name = "d/f", .body = "x"}}))).ok());
  EXPECT_EQ(Stat("d").st_mode & 0777, 0755);
  // Only "d" is counted; no entry lies directly in the top directory.
  EXPECT_THAT(log_, HasSubstr(": 1 files, 1 dirs ("));
}

// Directories that exist already keep their modes.
TEST_F(UntarTest, ExistingDirectoriesAreLeftAlone) {
  // 0711 and 0700 differ from the 0755 given to new directories, so any change of mode would show.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::mkdir((dir_ + "/keep").c_str(), 0700), 0);
  ASSERT_TRUE(Run(Gzip(Tar({{.name = "./", .type = '5'}, {.name = "keep/", .type = '5'}, {.name = "keep/f", .body = "x"}})))
                  .ok())
      << log_;
  EXPECT_EQ(Stat(".").st_mode & 0777, 0711);
  EXPECT_EQ(Stat("keep").st_mode & 0777, 0700);
  // A file where a directory should be fails cleanly.
  ASSERT_TRUE(rt::WriteFile(dir_ + "/plain", "").ok());
  // MkdirAll finds a regular file at the parent's path and returns an error before "f" is opened.
  EXPECT_FALSE(Run(Gzip(Tar({{.name = "plain/f", .body = "x"}}))).ok());
}

TEST_F(UntarTest, RefusesUnsafeNamesAndOtherKinds) {
  struct {
    Entry e;
    std::string want;
  } cases[] = {
      {{.name = "/etc/passwd", .body = "x"}, "tar contained invalid name error \"/etc/passwd\""},
      {{.name = "../escape", .body = "x"}, "tar contained invalid name error \"../escape\""},
      {{.name = "a/../../escape", .body = "x"}, "tar contained invalid name error \"a/../../escape\""},
      {{.name = "a\\b", .body = "x"}, "tar contained invalid name error \"a\\\\b\""},
      {{.name = "link", .type = '2', .mode = 0777, .link = "/etc"},
       "tar file entry link contained unsupported file type Lrwxrwxrwx"},
      {{.name = "hard", .type = '1', .link = "ok"}, "tar file entry hard contained unsupported file type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.name);
    log_.clear();
    // The good entry comes first, so each failing run reports exactly one file and one directory,
    // the top one.
    absl::Status s = Run(Gzip(Tar({{.name = "ok", .body = "fine"}, c.e})));
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(std::string(s.message()), HasSubstr(c.want));
    EXPECT_THAT(log_, HasSubstr("error extracting tarball into " + dir_ + " after 1 files, 1 dirs, "));
  }
  // Both climbing names would resolve to this path, next to the extraction directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / "escape"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/link"));
}

TEST_F(UntarTest, EmptyNameIsRefused) {
  absl::Status s = Run(Gzip(Tar({{.name = "", .body = "x"}})));
  EXPECT_FALSE(s.ok());
}

TEST_F(UntarTest, BrokenStreams) {
  // Uncompressed, the stream starts with the "pl" of the entry name instead of the gzip magic.
  absl::Status s = Run(Tar({{.name = "plain", .body = "x"}}));
  EXPECT_EQ(s.message(), "requires gzip-compressed body: gzip: invalid header");
  EXPECT_FALSE(Run("").ok());

  // The data of a file stops in the middle.
  std::string tgz = Gzip(Tar({{.name = "big", .body = std::string(200000, 'b')}}));
  std::string raw = Tar({{.name = "big", .body = std::string(200000, 'b')}});
  // The gzip stream is whole but the tar inside is cut: after the 512-byte header, 99488 of the
  // 200000 declared bytes remain. The error must name the file.
  s = Run(Gzip(raw.substr(0, 100000)));
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr("big"));
  // Here the compressed stream itself breaks off halfway.
  s = Run(tgz.substr(0, tgz.size() / 2));
  EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace untar
