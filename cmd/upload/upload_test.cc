// The upload program against an embedded object store (the settings name
// its directory), the review-server test server's archive endpoint and a
// stand-in zu command on PATH.
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <map>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "platform/objstore/objstore.h"
#include "runtime/gzip.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "testdata/toolchain/fixture.h"

namespace {

namespace fs = std::filesystem;
namespace objstore = platform::objstore;

// Runs the real upload program as a child process and judges it by its exit code, its stderr and
// the objects it leaves behind. The program and the fixture's store_ client are pointed at the
// same temporary directory, so a test writes through the program and reads back through the
// client. Object generations tell whether a second run wrote or skipped. The zu command and the
// archive server are swapped in through the environment of a run.
class UploadToolTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = *objstore::OpenLocal(tmp_ / "store"); }
  rt::testutil::RunResult Upload(std::vector<std::string> args, const std::string& input = "",
                                 std::vector<std::string> env = {}) {
    args.insert(args.begin(), rt::testutil::BinaryPath("upload"));
    env.push_back("ZU_SETTING_OBJSTORE_DIR=" + std::string(tmp_ / "store"));
    env.push_back("ZU_SETTING_UPLOAD_PROJECT_RELEASE=4242");
    env.push_back("HOME=" + tmp_.path());
    // A caller's own PATH replaces the default instead of standing beside it, so that a directory
    // with a fake command can come before /usr/bin.
    if (!std::any_of(env.begin(), env.end(), [](const std::string& e) { return absl::StartsWith(e, "PATH="); })) {
      env.push_back("PATH=/usr/bin:/bin");
    }
    return rt::testutil::RunProgram(args, env, input);
  }
  // A lookup that fails is recorded but does not stop the test; the empty attributes returned then
  // let the caller's comparisons run without dereferencing an error.
  objstore::ObjectAttrs Attrs(const std::string& b, const std::string& n) {
    auto a = store_->Attrs(rt::Background(), b, n);
    EXPECT_TRUE(a.ok()) << b << "/" << n << ": " << a.status();
    return a.ok() ? *a : objstore::ObjectAttrs{};
  }

  // Declared before store_ so that the client is destroyed before the directory it was opened in.
  rt::testutil::TempDir tmp_{"upload-tool-"};
  std::shared_ptr<objstore::Client> store_;
};

TEST_F(UploadToolTest, UsageAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each text need only occur somewhere in stderr. For "bin.linux-" the message quotes "linux-",
  // which shows that the part up to the dot is dropped before the value is checked; what is left
  // has no architecture, while a-b-c-d has too many parts.
  const std::vector<Case> cases = {
      {{}, "Usage: upload [--public] [--file=...] <bucket/object>\n\n"},
      {{"zuorg"}, "Usage: upload"},
      {{"zuorg/a", "zuorg/b"}, "Usage: upload"},
      {{"nobucket/x"}, "bucket \"nobucket\" doesn't have an associated project in upload\n"},
      {{"-gzip", "zuorg/x.tar"}, "--gzip flag requires object ending in .gz\n"},
      {{"-file", "f", "zuorg/zu1.4-bootstrap-20140101.tar.gz"}, "invalid use of --file with Zu 1.4 tarball zu1.4-bootstrap-20140101.tar.gz\n"},
      {{"-file", "zu:example.com/cmd", "-osarch", "a-b-c-d", "zuorg/x"}, "invalid -osarch value \"a-b-c-d\"\n"},
      {{"-file", "zu:example.com/cmd", "-osarch", "bin.linux-", "zuorg/x"}, "invalid -osarch value \"linux-\"\n"},
      {{"-nosuchflag", "zuorg/x"}, "-nosuchflag"},
  };
  for (const Case& c : cases) {
    auto r = Upload(c.args);
    EXPECT_EQ(r.code, 1) << absl::StrJoin(c.args, " ");
    EXPECT_TRUE(absl::StrContains(r.err, c.want)) << absl::StrJoin(c.args, " ") << ": " << r.err;
  }
  // Nothing reached the store.
  EXPECT_FALSE(fs::exists(tmp_ / "store/zuorg"));
  // Asking for help is a success, unlike the empty command line above, which exits with 1.
  EXPECT_EQ(Upload({"-help"}).code, 0);
}

TEST_F(UploadToolTest, FilesStdinAttributesAndSkips) {
  const std::string f = tmp_ / "f.txt";
  ASSERT_TRUE(rt::WriteFile(f, "hello, world\n").ok());
  auto r = Upload({"-verbose", "-public", "-file", f, "zuorg/x"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "Uploaded x")) << r.err;
  objstore::ObjectAttrs a = Attrs("zuorg", "x");
  EXPECT_EQ(a.acl, (std::vector<objstore::ACLRule>{{"project-owners-4242", "OWNER"}, {"allUsers", "READER"}}));
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(a.cache_control, "");
  r = Upload({"-verbose", "-public", "-file", f, "zuorg/x"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(absl::StrContains(r.err, "Already uploaded.")) << r.err;
  EXPECT_EQ(Attrs("zuorg", "x").generation, a.generation);
  // The same size with other bytes is uploaded again.
  ASSERT_TRUE(rt::WriteFile(f, "hello, World\n").ok());
  ASSERT_EQ(Upload({"-file", f, "zuorg/x"}).code, 0);
  // Both texts are 13 bytes long, so a check by size alone would have skipped this upload.
  EXPECT_NE(Attrs("zuorg", "x").generation, a.generation);
  // This run had no -public, and the allUsers rule is gone: a new upload sets the ACL afresh
  // rather than keeping the old one.
  EXPECT_EQ(Attrs("zuorg", "x").acl, (std::vector<objstore::ACLRule>{{"project-owners-4242", "OWNER"}}));

  // Standard input always writes; -public -cacheable=false sets no-cache; a
  // name with slashes; -project for a bucket without a row.
  ASSERT_EQ(Upload({"-public", "-cacheable=false", "zuorg/a/b/c.png"}, "\x89PNG\r\n\x1a\nrest").code, 0);
  a = Attrs("zuorg", "a/b/c.png");
  EXPECT_EQ(a.cache_control, "no-cache");
  EXPECT_EQ(a.content_type, "image/png");
  ASSERT_EQ(Upload({"-public", "-cacheable=false", "zuorg/a/b/c.png"}, "\x89PNG\r\n\x1a\nrest").code, 0);
  // The bytes are the same as in the first run, yet the generation moves, because the skip seen
  // for -file does not apply to stdin.
  EXPECT_NE(Attrs("zuorg", "a/b/c.png").generation, a.generation);
  ASSERT_EQ(Upload({"-cacheable=false", "--project", "p9", "other/y"}, "\x01\x02").code, 0);
  a = Attrs("other", "y");
  // Without -public the same -cacheable=false leaves the header empty.
  EXPECT_EQ(a.cache_control, "");
  EXPECT_EQ(a.content_type, "application/octet-stream");
  EXPECT_EQ(a.acl, (std::vector<objstore::ACLRule>{{"project-owners-p9", "OWNER"}}));

  // -gzip stores the compressed bytes, without a content encoding.
  ASSERT_EQ(Upload({"-gzip", "zuorg/t.txt.gz"}, "some text").code, 0);
  a = Attrs("zuorg", "t.txt.gz");
  EXPECT_EQ(a.content_type, "application/octet-stream");
  EXPECT_EQ(a.content_encoding, "");
  auto rd = *store_->NewReader(rt::Background(), "zuorg", "t.txt.gz");
  // The gzip reader is given a raw pointer, so rd has to stay alive until the read below is done.
  rt::GzipReader gz(rd.get());
  EXPECT_EQ(*rt::ReadAllAtMost(gz, 100), "some text");
}

// "zu:" builds with the zu command on PATH: its list names the program file
// that install writes.
TEST_F(UploadToolTest, BuildsAZuTarget) {
  const std::string bin = tmp_ / "bin";
  fs::create_directories(bin);
  // Nothing exists at this path yet, which is what sends the program down its building branch.
  const std::string out = tmp_ / "built-prog";
  // The script logs its arguments with ZUOS and ZUARCH, one line per call. For list it prints the
  // target path padded with spaces, so the caller has to trim it; for install it writes the file,
  // with the ZUOS it saw as content. Mode 0755 makes it executable.
  ASSERT_TRUE(rt::WriteFile(bin + "/zu",
                            "#!/bin/sh\necho \"$@ ZUOS=$ZUOS ZUARCH=$ZUARCH\" >> " + std::string(tmp_ / "calls") +
                                "\ncase $1 in\nlist) echo '  " + out + "  ' ;;\ninstall) printf 'built %s' \"$ZUOS\" > " +
                                out + " ;;\nesac\n",
                            0755)
                  .ok());
  // The -osarch value gives linux and arm64 once "tool." and ".gz" are taken off. The -extraenv
  // entry then wins over linux, while ZUARCH stays arm64.
  auto r = Upload({"-file", "zu:example.com/cmd/tool", "-osarch", "tool.linux-arm64.gz", "-extraenv", "ZUOS=plan9",
                   "-verbose", "zuorg/tool.linux-arm64"},
                  "", {"PATH=" + bin + ":/usr/bin:/bin", "USER=rel"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "File " + out + " doesn't exist; building...")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "File " + out + " rebuilt.")) << r.err;
  auto rd = *store_->NewReader(rt::Background(), "zuorg", "tool.linux-arm64");
  EXPECT_EQ(*rt::ReadAllAtMost(*rd, 100), "built plan9");
  std::string calls = *rt::ReadFile(tmp_ / "calls");
  // The order matters: list must run first to learn the path. Only the start is compared, as the
  // version goes on after the USER value and a dash.
  EXPECT_TRUE(absl::StartsWith(calls, "list --tags= --installsuffix= -f {{.Target}} example.com/cmd/tool ZUOS=plan9 ZUARCH=arm64\n"
                                      "install --tags= --installsuffix= -x --ldflags=-X main.Version=rel-"))
      << calls;
}

TEST_F(UploadToolTest, Zu14BootstrapArchive) {
  const std::string repo = tmp_ / "repo";
  ASSERT_TRUE(toolchainfixture::MakeRepo(repo).ok());
  rt::Command br({"git", "-C", repo, "branch", "release-branch.zu1.4"});
  ASSERT_TRUE(br.Run().ok());
  auto srv = gerrit::gerrittest::Server::Start();
  ASSERT_TRUE(srv.ok());
  (*srv)->SetArchiveRepo("zu", repo);
  const std::vector<std::string> env = {"ZU_SETTING_UPLOAD_GIT_FRONT_END=" + (*srv)->URL()};
  const std::string name = "zuorg/zu1.4-bootstrap-20141210.tar.gz";
  auto r = Upload({name}, "stdin is not read", env);
  ASSERT_EQ(r.code, 0) << r.err;
  objstore::ObjectAttrs a = Attrs("zuorg", "zu1.4-bootstrap-20141210.tar.gz");
  // No -public was passed; the bootstrap name alone makes the object public.
  EXPECT_TRUE(a.public_read);
  EXPECT_EQ(a.cache_control, "");
  EXPECT_EQ(a.content_type, "application/octet-stream");
  // Every entry is under "zu/".
  auto data = *store_->NewReader(rt::Background(), "zuorg", "zu1.4-bootstrap-20141210.tar.gz");
  ASSERT_TRUE(rt::WriteFile(tmp_ / "b.tgz", *rt::ReadAllAtMost(*data, 64 << 20)).ok());
  rt::Command list({"tar", "tzf", tmp_ / "b.tgz"});
  std::string names;
  ASSERT_TRUE(list.Output(&names).ok());
  EXPECT_TRUE(absl::StrContains(names, "zu/src/make.bash\n")) << names;
  for (absl::string_view l : absl::StrSplit(names, '\n', absl::SkipEmpty())) EXPECT_TRUE(absl::StartsWith(l, "zu/")) << l;

  r = Upload({name}, "", env);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::StrContains(r.err, "object zu1.4-bootstrap-20141210.tar.gz already exists; refusing to overwrite.\n"));
  // The refusal came before any write: the object is still the first run's.
  EXPECT_EQ(Attrs("zuorg", "zu1.4-bootstrap-20141210.tar.gz").generation, a.generation);
  // The same name elsewhere is an ordinary upload.
  EXPECT_EQ(Upload({"-project", "p", "frost/zu1.4-bootstrap-20141210.tar.gz"}, "x", env).code, 0);
}

}  // namespace
