/*
 * Checks the archive stream by reading it to the end and unpacking it again with libarchive, and
 * checks its two early ends: Close by the reader and a content source that runs short. Untar and
 * Reg serve the round-trip tests as reader and header maker. The empty archive is also unzipped
 * without libarchive to measure the bare tar bytes.
 */
#include "dovazul/dovazul.h"

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/gzip.h"
#include "runtime/io.h"

namespace dovazul {
namespace {

struct Got {
  std::string name;
  int64_t size;
  int perm;
  std::string content;
};

// Reads a .tar.gz held in memory back into its entries.
absl::StatusOr<std::vector<Got>> Untar(const std::string& tgz) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, tgz.data(), tgz.size()) != ARCHIVE_OK) {
    // Copied before the free, because the message belongs to the archive object.
    std::string m = archive_error_string(a);
    archive_read_free(a);
    return absl::InvalidArgumentError(m);
  }
  std::vector<Got> out;
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Got g{archive_entry_pathname(e), archive_entry_size(e), static_cast<int>(archive_entry_perm(e)), ""};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) g.content.append(buf, n);
    out.push_back(g);
  }
  // The header loop ends both at the end of the archive and on an error, and r tells which. The
  // message is again copied before the archive is freed.
  absl::Status s = r == ARCHIVE_EOF ? absl::OkStatus() : absl::InvalidArgumentError(archive_error_string(a));
  archive_read_free(a);
  if (!s.ok()) return s;
  return out;
}

// Leaves size at 0, since AddRegular fills it in for regular files.
TarHeader Reg(std::string name, int64_t mode = 0644) {
  TarHeader h;
  h.name = std::move(name);
  h.mode = mode;
  return h;
}

TEST(FileList, EntriesRoundTripInOrder) {
  FileList fl;
  std::string big(300000, 'x');
  // The letters advance by 15 (7919 mod 26), so the text runs a, p, e, t and repeats after 26
  // bytes. A 32768-byte chunk is 8 past a multiple of 26, so a lost or repeated chunk shifts the
  // pattern and the comparison fails. At 300000 bytes the content takes ten such chunks.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  fl.AddRegular(Reg("VERSION"), 6, std::make_shared<StringReaderAt>("devel\n"));
  fl.AddRegular(Reg("bin/run.sh", 0755), static_cast<int64_t>(big.size()), std::make_shared<StringReaderAt>(big));
  // No content source: the header alone (an empty file).
  fl.AddRegular(Reg("empty"), 0, nullptr);
  auto s = fl.TarGz();
  auto tgz = rt::ReadAll(*s);
  ASSERT_TRUE(tgz.ok()) << tgz.status();
  // These two bytes open any gzip stream, so this fails early if the archive came out
  // uncompressed.
  ASSERT_EQ(tgz->substr(0, 2), "\x1f\x8b");
  auto got = Untar(*tgz);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "VERSION");
  EXPECT_EQ((*got)[0].content, "devel\n");
  EXPECT_EQ((*got)[1].name, "bin/run.sh");
  EXPECT_EQ((*got)[1].perm, 0755);
  EXPECT_EQ((*got)[1].content, big);
  EXPECT_EQ((*got)[2].name, "empty");
  EXPECT_EQ((*got)[2].size, 0);
}

TEST(FileList, EmptyListIsAValidEmptyArchive) {
  FileList fl;
  auto s = fl.TarGz();
  auto tgz = rt::ReadAll(*s);
  ASSERT_TRUE(tgz.ok()) << tgz.status();
  auto got = Untar(*tgz);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_TRUE(got->empty());
  // Only the end blocks: two zero records of 512 bytes.
  rt::StringReader in(*tgz);
  rt::GzipReader zr(&in);
  auto raw = rt::ReadAll(zr);
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_EQ(raw->size(), 1024u);
}

TEST(FileList, CloseBeforeTheEndFailsLaterReads) {
  FileList fl;
  // Deflate shrinks by about 1000 to 1 at best, so 4 MiB still gives some 4000 bytes. The 100
  // bytes read below therefore cannot reach the end of the stream, and the later failure must come
  // from Close.
  std::string big(4 << 20, 'z');
  fl.AddRegular(Reg("big"), static_cast<int64_t>(big.size()), std::make_shared<StringReaderAt>(big));
  auto s = fl.TarGz();
  char buf[100];
  auto n = s->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.status();
  ASSERT_TRUE(s->Close().ok());
  auto again = s->Read(buf, sizeof buf);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), "dovazul: .tar.gz generation aborted with Close");
}

TEST(FileList, ShortContentEndsTheStreamWithAnError) {
  FileList fl;
  fl.AddRegular(Reg("short"), 100, std::make_shared<StringReaderAt>("only 20 bytes here.."));
  auto s = fl.TarGz();
  auto tgz = rt::ReadAll(*s);
  ASSERT_FALSE(tgz.ok());
  // The source holds 20 bytes. The first ReadAt returns them, the next one at offset 20 returns 0,
  // and 100 - 20 leaves the 80 in the message.
  EXPECT_NE(tgz.status().message().find("80 bytes short"), std::string::npos) << tgz.status();
}

}  // namespace
}  // namespace dovazul
