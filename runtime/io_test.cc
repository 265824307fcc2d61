/*
 * Exercises the stream helpers, buffered lines, files, directories and the pipe. ChunkReader
 * forces short reads and FailingReader fails at once, which drives the loops through partial
 * results and errors without special files. File tests work on real files in a testutil::TempDir.
 * Where a pipe call would block, the other end runs on a second thread, which is joined before its
 * scope closes.
 */
#include "runtime/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/status.h"
#include "runtime/testing_blocked.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"

namespace rt {
namespace {

// Returns at most `chunk` bytes per Read, to exercise short reads.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string s, size_t chunk) : s_(std::move(s)), chunk_(chunk) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // chunk_ must be above 0: a k of 0 before the end of s_ would read as EOF.
    size_t k = std::min({n, chunk_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t chunk_, pos_ = 0;
};

// Fails from the first read, with a text the tests look for to see that the source's own error
// came through unchanged.
class FailingReader : public Reader {
 public:
  absl::StatusOr<size_t> Read(char*, size_t) override { return absl::DataLossError("boom"); }
};

TEST(IoTest, CopyReadAllAndReadFull) {
  std::string big(100000, 'x');
  // A repeating alphabet instead of one letter makes misplaced bytes visible: 777 is 29 * 26 + 23,
  // so a chunk copied to the wrong place shifts the letters.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  ChunkReader r(big, 777);
  StringWriter w;
  auto n = Copy(w, r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 100000);
  EXPECT_EQ(w.str(), big);

  // Chunks of 3 do not divide the first 4096 bytes of room: 1365 reads fill 4095, and the next may
  // take only 1 byte before the text has to grow.
  ChunkReader r2(big, 3);
  auto all = ReadAll(r2);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, big);

  ChunkReader r3("abcdef", 2);
  StringWriter w3;
  // The limit of 5 over chunks of 2 gives reads of 2, 2 and 1. The "f" stays in r3, so the next
  // call copies just that byte.
  EXPECT_EQ(*CopyN(w3, r3, 5), 5);
  EXPECT_EQ(w3.str(), "abcde");
  EXPECT_EQ(*CopyN(w3, r3, 5), 1);  // fewer only at EOF

  char buf[4];
  ChunkReader r4("abcdef", 1);
  EXPECT_TRUE(ReadFull(r4, buf, 4).ok());
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Two bytes are left, so this call takes "ef" and then meets the end with 2 of 4 read. The call
  // after it finds nothing at all, which is the plain EOF.
  EXPECT_EQ(ReadFull(r4, buf, 4).message(), "unexpected EOF");
  EXPECT_TRUE(IsEOF(ReadFull(r4, buf, 4)));

  FailingReader bad;
  EXPECT_EQ(Copy(w, bad).status().message(), "boom");
  EXPECT_EQ(ReadAll(bad).status().message(), "boom");
}

TEST(IoTest, LimitReader) {
  StringReader s("hello world");
  LimitReader l(s, 5);
  EXPECT_EQ(*ReadAll(l), "hello");
  EXPECT_EQ(l.left(), 0);
}

TEST(IoTest, ReadAllAtMost) {
  StringReader fits("hello");
  EXPECT_EQ(*ReadAllAtMost(fits, 5), "hello");
  // Too long: one byte more than allowed is read, no more.
  StringReader over("hello!world");
  LimitReader counted(over, 100);
  EXPECT_EQ(*ReadAllAtMost(counted, 5), "hello!");
  // The outer limit serves as a meter: of its 100 bytes, 6 are gone, the 5 allowed and the one
  // that shows the excess.
  EXPECT_EQ(counted.left(), 100 - 6);
  StringReader empty("");
  EXPECT_EQ(*ReadAllAtMost(empty, 0), "");
  FailingReader bad;
  EXPECT_EQ(ReadAllAtMost(bad, 10).status().message(), "boom");
}

TEST(BufReaderTest, ReadLine) {
  struct Case {
    std::string input;
    size_t buf_size;
    std::vector<std::string> lines;  // the last one is what is left at EOF
  };
  std::string long_line(300, 'z');
  std::vector<Case> cases = {
      {"a\nbb\n", 16, {"a\n", "bb\n", ""}},
      {"a\nno newline", 16, {"a\n", "no newline"}},
      {"", 16, {""}},
      {"\n\n", 16, {"\n", "\n", ""}},
      {long_line + "\nx", 16, {long_line + "\n", "x"}},  // a line longer than the buffer
  };
  for (const Case& c : cases) {
    // Chunks of 5 cut the input without regard to newlines: "a\nno newline" arrives as 5, 5 and 2
    // bytes, so a line has to be joined across refills.
    ChunkReader r(c.input, 5);
    BufReader br(r, c.buf_size);
    for (size_t i = 0; i < c.lines.size(); i++) {
      // Starts as true so that the check below fails if ReadLine does not clear it.
      bool eof = true;
      auto line = br.ReadLine(&eof);
      ASSERT_TRUE(line.ok());
      EXPECT_EQ(*line, c.lines[i]) << c.input;
      EXPECT_EQ(eof, i + 1 == c.lines.size()) << c.input << " line " << i;
    }
  }
  StringReader r(long_line + "\n");
  BufReader br(r, 64);
  bool eof;
  // The first 64 bytes fit within 100; with the next 64 the line would be 128, so the error comes
  // long before its newline is reached.
  EXPECT_TRUE(absl::IsResourceExhausted(br.ReadLine(&eof, 100).status()));
  StringReader ok_r("12345\n");
  BufReader ok_br(ok_r);
  EXPECT_EQ(*ok_br.ReadLine(&eof, 5), "12345\n");  // the newline is not counted
}

TEST(BufReaderTest, MixesLinesAndReads) {
  ChunkReader r("head\nbody bytes", 4);
  BufReader br(r, 16);
  bool eof;
  EXPECT_EQ(*br.ReadLine(&eof), "head\n");
  // After "head" and "\nbod" have arrived, the line ends with "bod" still buffered. The read must
  // hand that out first; later requests exceed the 16-byte buffer and go straight to the source.
  EXPECT_EQ(*ReadAll(br), "body bytes");
}

// A temporary directory is private and unique, lands under $TMPDIR, and is
// removed whole, read-only parts included.
TEST(FileTest, MakeTempDirAndRemoveAll) {
  testutil::TempDir base("iotest-");
  absl::StatusOr<std::string> a, b;
  {
    testutil::ScopedEnv env(testutil::ScopedEnv::Vars{{"TMPDIR", base.path()}});
    a = MakeTempDir("x-");
    b = MakeTempDir("x-");
  }
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a->rfind(base.path() + "/x-", 0), 0u) << *a;
  struct stat st;
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(MakeTempDir("x-", base / "missing").ok());

  ASSERT_EQ(::mkdir((*a + "/ro").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(*a + "/ro/f", "x").ok());
  // Without write permission on the directory, an ordinary user cannot unlink the file in it, so
  // RemoveAll has to restore the permission first.
  ASSERT_EQ(::chmod((*a + "/ro").c_str(), 0500), 0);
  EXPECT_TRUE(RemoveAll(*a).ok());
  EXPECT_NE(::stat(a->c_str(), &st), 0);
  EXPECT_TRUE(RemoveAll(*a).ok()) << "a missing path";
}

TEST(FileTest, WriteReadAndErrors) {
  testutil::TempDir tmp("iotest-");
  const std::string& dir = tmp.path();
  std::string path = dir + "/f.txt";
  ASSERT_TRUE(WriteFile(path, "one").ok());
  EXPECT_EQ(*ReadFile(path), "one");
  ASSERT_TRUE(WriteFile(path, "two!").ok());  // truncates
  EXPECT_EQ(*ReadFile(path), "two!");

  auto missing = ReadFile(dir + "/nope");
  EXPECT_TRUE(absl::IsNotFound(missing.status()));
  EXPECT_EQ(missing.status().message(), "open " + dir + "/nope: no such file or directory");

  auto f = File::Open(path);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_TRUE((*f)->Close().ok());
  char c;
  // Close has set the descriptor to -1, so the read is refused before any system call.
  EXPECT_FALSE((*f)->Read(&c, 1).ok());

  // Descriptors are close-on-exec.
  auto g = File::Create(dir + "/g");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(::fcntl((*g)->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(FileTest, WriteFileAtomicReplacesWholeAndLeavesNoTemporary) {
  testutil::TempDir tmp("iotest-");
  const std::string& dir = tmp.path();
  std::string path = dir + "/state.json";
  ASSERT_TRUE(WriteFile(path, "old").ok());
  // The mode differs from the 0644 asked for when the old file was written, which shows that the
  // replacement brings its own.
  ASSERT_TRUE(WriteFileAtomic(path, "new content", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "new content");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the file itself is in the directory.
  std::string listing;
  // The -A option lists names that start with a dot, as the temporary file's does, so a leftover
  // would show up.
  FILE* p = ::popen(("ls -A " + dir).c_str(), "r");
  char buf[256];
  while (fgets(buf, sizeof buf, p)) listing += buf;
  ::pclose(p);
  EXPECT_EQ(listing, "state.json\n");
  // A directory that does not exist fails and creates nothing.
  EXPECT_FALSE(WriteFileAtomic(dir + "/no/such/x", "y").ok());
}

TEST(PipeTest, WriteBlocksUntilReadAndCloseGivesEOF) {
  auto [r, w] = Pipe();
  // The init capture copies the shared pointer, so the test body still owns the writer too. It is
  // the explicit Close in the thread that ends the stream, not the destructor.
  std::thread t([w = w] {
    EXPECT_TRUE(w->Write("hello ").ok());
    EXPECT_TRUE(w->Write("world").ok());
    EXPECT_TRUE(w->Close().ok());
    EXPECT_EQ(w->Write("x").message(), "io: read/write on closed pipe");
  });
  EXPECT_EQ(*ReadAll(*r), "hello world");
  t.join();
  char c;
  EXPECT_EQ(*r->Read(&c, 1), 0u);  // stays at EOF
}

TEST(PipeTest, CloseSemantics) {
  // Reader closed while a writer waits: the write fails.
  {
    auto [r, w] = Pipe();
    testutil::BlockProbe writing;
    std::thread t([&writing, r = r] {
      EXPECT_TRUE(writing.WaitBlocked());
      r->Close().IgnoreError();
    });
    writing.Arrive();
    // The text is the same whether the reader closes before this write starts or while it waits.
    EXPECT_EQ(w->Write("data").message(), "io: read/write on closed pipe");
    t.join();
    char c;
    EXPECT_EQ(r->Read(&c, 1).status().message(), "io: read/write on closed pipe");
  }
  // Errors passed on by CloseWithError.
  {
    auto [r, w] = Pipe();
    // No second thread is needed: with the writer already closed, the read returns its error
    // without waiting.
    w->CloseWithError(absl::DataLossError("upstream failed"));
    char c;
    EXPECT_EQ(r->Read(&c, 1).status().message(), "upstream failed");
    r->CloseWithError(absl::AbortedError("consumer gone"));
    auto [r2, w2] = Pipe();
    r2->CloseWithError(absl::AbortedError("consumer gone"));
    EXPECT_EQ(w2->Write("x").message(), "consumer gone");
  }
  // Dropping the writer end makes the reader see EOF rather than hang.
  {
    auto [r, w] = Pipe();
    // Moving leaves the thread as the only owner, so reset destroys the writer. With a copy, the
    // writer would live on in this scope and the read below would wait forever.
    std::thread t([w = std::move(w)]() mutable { w.reset(); });
    char c;
    EXPECT_EQ(*r->Read(&c, 1), 0u);
    t.join();
  }
  // Partial reads of one write.
  {
    auto [r, w] = Pipe();
    std::thread t([w = w] { EXPECT_TRUE(w->Write("abcdef").ok()); });
    char buf[4];
    // The first read leaves 2 of the 6 bytes and the writer still blocked. The second returns
    // those 2 rather than waiting to fill its buffer, and that releases the writer.
    EXPECT_EQ(*r->Read(buf, 4), 4u);
    EXPECT_EQ(*r->Read(buf, 4), 2u);
    t.join();
  }
}

TEST(IoTest, ErrnoErrorCodes) {
  EXPECT_TRUE(absl::IsNotFound(ErrnoError(ENOENT, "open x")));
  EXPECT_TRUE(absl::IsPermissionDenied(ErrnoError(EACCES, "open x")));
  EXPECT_EQ(ErrnoError(EACCES, "open x").message(), "open x: permission denied");
}

}  // namespace
}  // namespace rt

namespace rt {
namespace {

TEST(IoTest, MkdirAll) {
  testutil::TempDir tmp("mkdirall-");
  // The trailing slash must not count as an empty last component.
  EXPECT_TRUE(MkdirAll(tmp / "a/b/c/").ok());
  struct stat st;
  ASSERT_EQ(::stat((tmp / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MkdirAll(tmp / "a/b").ok());  // exists already
  ASSERT_TRUE(WriteFile(tmp / "f", "x").ok());
  EXPECT_FALSE(MkdirAll(tmp / "f").ok());
  // "f" is a regular file, so the climb to the parent stops there with an error and nothing is
  // created.
  EXPECT_FALSE(MkdirAll(tmp / "f/sub").ok());
}

}  // namespace
}  // namespace rt
