// The release tool's parts that need no coordinator: the target table and
// the command environment, the zip re-packing, the gzip and file checks,
// the token file, the embedded stagewright source, and the tree checks
// against a real agent whose work directory the test fills.
#include "cmd/release/release.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "cmd/release/stagewright.h"
#include "gtest/gtest.h"
#include "runtime/gzip.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "taskling/agentproc.h"
#include "taskling/client.h"

namespace release {
namespace {

// Returns a reference into the table. For an unknown name the test is marked failed but goes on,
// so the fallback is static to keep the reference valid.
const Build& Row(const std::string& target) {
  for (const auto& b : Builds()) {
    if (b.String() == target) return b;
  }
  static Build none;
  ADD_FAILURE() << "no row " << target;
  return none;
}

// The Builder must be a key of the dashboard's map, since at() does not tolerate a missing one;
// NamesOrderAndBuilders checks that for each row.
const dashboard::BuildConfig& Conf(const Build& b) { return *dashboard::Builders().at(b.Builder); }

bool Has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Runs a command and returns its standard output and error together. A failing command fails the
// test without stopping it, and the output so far is still returned.
std::string Sh(const std::vector<std::string>& argv, const std::string& dir = "") {
  rt::Command c(argv);
  if (!dir.empty()) c.dir = dir;
  std::string out;
  absl::Status s = c.CombinedOutput(&out);
  EXPECT_TRUE(s.ok()) << absl::StrJoin(argv, " ") << ": " << s << "\n" << out;
  return out;
}

TEST(ReleaseTable, NamesOrderAndBuilders) {
  std::vector<std::string> names;
  for (const auto& b : Builds()) {
    names.push_back(b.String());
    EXPECT_TRUE(dashboard::Builders().contains(b.Builder)) << b.Builder;
  }
  // Comparing one joined string catches a missing, added, renamed or reordered row at once.
  EXPECT_EQ(absl::StrJoin(names, " "),
            "src linux-386 linux-armv6l linux-amd64 linux-arm64 freebsd-386 freebsd-amd64 windows-386 "
            "windows-amd64 darwin-amd64 linux-s390x linux-ppc64le");
  EXPECT_EQ(Row("linux-amd64").pkgDir(), "zu/pkg/linux_amd64");
  EXPECT_EQ(Row("linux-amd64").toolDir(), "zu/pkg/tool/linux_amd64");
}

TEST(ReleaseTable, CommandEnvironment) {
  const std::string wd = "/w";
  // The work directory is fixed at "/w", so the expected paths below show exactly what CommandEnv
  // joins to it.
  auto env = [&](const std::string& t, const std::string& v) { return CommandEnv(Row(t), Conf(Row(t)), v, wd); };
  auto arm = env("linux-armv6l", "zu1.14");
  for (const char* e : {"ZUARM=6", "CZU_CFLAGS=-march=armv6", "CZU_LDFLAGS=-march=armv6", "ZUROOT_FINAL=/usr/local/zu",
                        "ZUROOT=/w/zu", "ZUPATH=/w/zupath", "ZUBIN=", "ZU_BUILDER_NAME=linux-arm"}) {
    EXPECT_TRUE(Has(arm, e)) << e << " in " << absl::StrJoin(arm, " ");
  }
  // The minimum macOS version follows the toolchain version: 1.13 and 1.14.2 give 10.11, 1.15
  // gives 10.12. back() also pins the flag as the last entry.
  EXPECT_EQ(env("darwin-amd64", "zu1.14.2").back(), "CZU_CFLAGS=-mmacosx-version-min=10.11");
  EXPECT_EQ(env("darwin-amd64", "zu1.13").back(), "CZU_CFLAGS=-mmacosx-version-min=10.11");
  EXPECT_EQ(env("darwin-amd64", "zu1.15").back(), "CZU_CFLAGS=-mmacosx-version-min=10.12");
  auto win = env("windows-amd64", "zu1.14");
  // Windows paths are joined with a backslash, while the work directory itself is kept as given,
  // hence the mixed "/w\zu".
  EXPECT_TRUE(Has(win, "ZUROOT=/w\\zu")) << absl::StrJoin(win, " ");
  EXPECT_TRUE(Has(win, "ZUPATH=/w\\zupath"));
  EXPECT_TRUE(Has(win, "ZUROOT_FINAL=c:\\zu"));
  // The builder's own entries come first, the build's after them.
  EXPECT_EQ(win.front(), "ZU_BUILDER_NAME=windows-amd64-2008");
}

TEST(ReleaseTable, HostProcessorOverride) {
  // Only a make-only container builder of another processor runs "zu run"
  // as amd64.
  struct Case {
    std::string target;
    bool override;
  } cases[] = {{"linux-s390x", true}, {"linux-ppc64le", false}, {"linux-armv6l", false},
               {"linux-amd64", false}, {"linux-386", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(HostArchOverride(Row(c.target), Conf(Row(c.target))).has_value(), c.override) << c.target;
  }
  // Duplicates are each replaced in place, so neither the length nor the order of the list
  // changes; whichever entry a process reads, it finds amd64.
  EXPECT_EQ(absl::StrJoin(WithHostArch({"A=1", "ZUARCH=s390x", "ZUARCH=x"}, "amd64"), " "),
            "A=1 ZUARCH=amd64 ZUARCH=amd64");
  EXPECT_EQ(absl::StrJoin(WithHostArch({"A=1"}, "amd64"), " "), "A=1 ZUARCH=amd64");
}

class ReleaseFiles : public ::testing::Test {
 protected:
  std::string P(const std::string& name) { return tmp_.path() + "/" + name; }
  // A tar.gz of the tree below dir made by tar itself.
  std::string Tgz(const std::string& dir, const std::vector<std::string>& members) {
    // With -C the member names are relative to dir. Each call overwrites t.tgz, which is harmless
    // because the bytes are returned as a string.
    std::vector<std::string> argv = {"tar", "-C", dir, "-czf", P("t.tgz")};
    argv.insert(argv.end(), members.begin(), members.end());
    Sh(argv);
    return rt::ReadFile(P("t.tgz")).value_or("");
  }
  std::string Gz(const std::string& data) {
    rt::StringWriter w;
    rt::GzipWriter zw(&w);
    EXPECT_TRUE(zw.Write(data).ok());
    // Close writes the end of the gzip member, so w.str() is complete only after it. Gz("") is
    // therefore still one whole member, a case the tests below use.
    EXPECT_TRUE(zw.Close().ok());
    return w.str();
  }
  rt::testutil::TempDir tmp_;
  // Gives writeFile its log prefix, "linux-amd64: ".
  Build b_{.OS = "linux", .Arch = "amd64", .Builder = "linux-amd64-jessie"};
};

TEST_F(ReleaseFiles, TgzToZipStoresImagesAndDirectories) {
  const std::string tree = P("tree");
  ASSERT_TRUE(rt::MkdirAll(tree + "/zu/doc/img").ok());
  // A run of one letter deflates very well, so a "Stored" entry below can only come from the
  // choice made by name, not from data that would not shrink.
  const std::string text(20000, 'x');
  // The upper-case extension checks that images are recognized whatever the case of their name.
  ASSERT_TRUE(rt::WriteFile(tree + "/zu/doc/img/pencil.PNG", text).ok());
  ASSERT_TRUE(rt::WriteFile(tree + "/zu/doc/x.jpeg", text).ok());
  ASSERT_TRUE(rt::WriteFile(tree + "/zu/doc/x.txt", text).ok());
  // A name that is nothing but a dot and a word must not pass for an image.
  ASSERT_TRUE(rt::WriteFile(tree + "/zu/doc/.hidden", text).ok());
  ASSERT_TRUE(rt::WriteFile(tree + "/zu/run.bash", "#!/bin/sh\n", 0755).ok());
  rt::StringReader in(Tgz(tree, {"zu"}));
  auto out = rt::File::Create(P("x.zip"));
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(tgzToZip(**out, in).ok());
  ASSERT_TRUE((*out)->Close().ok());

  EXPECT_TRUE(absl::StrContains(Sh({"unzip", "-t", P("x.zip")}), "No errors detected")) ;
  const std::string v = Sh({"unzip", "-v", P("x.zip")});
  // Reads the method column of the unzip -v listing: the length takes eight characters and two
  // blanks follow, so the method is the six characters from 10. The blank put before the name
  // keeps a longer path with the same ending from matching.
  auto method = [&v](const std::string& name) {
    for (absl::string_view line : absl::StrSplit(v, '\n')) {
      if (absl::EndsWith(line, " " + name)) return std::string(line.substr(10, 6));
    }
    return std::string("missing");
  };
  EXPECT_EQ(method("zu/doc/img/pencil.PNG"), "Stored") << v;
  EXPECT_EQ(method("zu/doc/x.jpeg"), "Stored") << v;
  EXPECT_EQ(method("zu/doc/x.txt"), "Defl:N") << v;
  EXPECT_EQ(method("zu/doc/.hidden"), "Defl:N") << v;
  EXPECT_EQ(method("zu/doc/"), "Stored") << v;
  // Contents and modes survive.
  ASSERT_TRUE(rt::MkdirAll(P("back")).ok());
  Sh({"unzip", "-q", P("x.zip"), "-d", P("back")});
  EXPECT_EQ(rt::ReadFile(P("back/zu/doc/x.txt")).value_or(""), text);
  struct stat st;
  ASSERT_EQ(stat(P("back/zu/run.bash").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions that went from tar through the zip
  // and back.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ReleaseFiles, TgzToZipEdges) {
  // No entries: a valid empty zip (its end record alone).
  rt::StringWriter empty;
  // A tar archive ends with two 512-byte blocks of zeros, so these 1024 bytes are an archive
  // without entries.
  rt::StringReader none(Gz(std::string(1024, '\0')));
  ASSERT_TRUE(tgzToZip(empty, none).ok());
  EXPECT_EQ(empty.str().size(), 22u);
  EXPECT_EQ(empty.str().substr(0, 4), "PK\x05\x06");
  // Not gzip, and a cut stream: errors, not a short zip reported as made.
  rt::StringWriter w;
  rt::StringReader junk("not a tarball");
  EXPECT_FALSE(tgzToZip(w, junk).ok());
  ASSERT_TRUE(rt::MkdirAll(P("t2")).ok());
  ASSERT_TRUE(rt::WriteFile(P("t2/f"), std::string(100000, 'y')).ok());
  std::string whole = Tgz(P("t2"), {"f"});
  // Half the stream lacks the gzip trailer and the tar end. Entries may already have gone to w2 by
  // then, so the returned status alone tells whether a zip is whole.
  rt::StringReader cut(whole.substr(0, whole.size() / 2));
  rt::StringWriter w2;
  EXPECT_FALSE(tgzToZip(w2, cut).ok());
}

// A gzip reader that joins members would accept two of them as one longer stream, so the check has
// to look for a byte after the first. That is why a second member and a single stray "x" give the
// same message. The cut case keeps 30 bytes, more than the ten-byte header, so it fails while
// reading the data and not as an invalid header.
TEST_F(ReleaseFiles, VerifyGzipSingleStream) {
  struct Case {
    std::string name, data, want;  // want: "" passes, else a part of the error
  } cases[] = {
      {"one", Gz("a tree"), ""},
      {"empty-member", Gz(""), ""},
      {"two", Gz("a") + Gz("b"), "unexpected peek of 1, <nil> after first gzip stream"},
      {"trailing-byte", Gz("a") + "x", "unexpected peek of 1, <nil> after first gzip stream"},
      {"not-gzip", "plain text here", "gzip: invalid header"},
      {"cut", Gz(std::string(5000, 'q')).substr(0, 30), "reading first stream: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rt::WriteFile(P(c.name), c.data).ok());
    absl::Status s = verifyGzipSingleStream(P(c.name));
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s;
    } else {
      EXPECT_TRUE(absl::StrContains(s.message(), c.want)) << c.name << ": " << s;
    }
  }
}

TEST_F(ReleaseFiles, WriteFileChecksThenRenames) {
  rt::testutil::LogCapture log;
  // A good archive reaches its name; no temporary file stays.
  rt::StringReader good(Gz("tree"));
  ASSERT_TRUE(writeFile(b_, P("zu1.14.src.tar.gz"), good).ok());
  EXPECT_TRUE(log.Has("linux-amd64: Wrote \"" + P("zu1.14.src.tar.gz") + "\"."));
  EXPECT_FALSE(std::filesystem::exists(P("zu1.14.src.tar.gz.tmp")));
  // Two members: the final name is never written, under either naming.
  for (const std::string name : {"zu1.14.linux-386.tar.gz", "zu1.14.linux-386.tar.gz.untested"}) {
    // The reader is made anew for each name because writeFile consumes it.
    rt::StringReader two(Gz("a") + Gz("b"));
    absl::Status s = writeFile(b_, P(name), two);
    // The message names the final file although the bytes checked were in the temporary one.
    EXPECT_EQ(s.message(), "error verifying that " + P(name) +
                               " is a single-stream gzip: unexpected peek of 1, <nil> after first gzip stream")
        << name;
    EXPECT_FALSE(std::filesystem::exists(P(name))) << name;
    EXPECT_FALSE(std::filesystem::exists(P(name + ".tmp"))) << name;
  }
  // A file that is no gzip is written as it comes.
  rt::StringReader plain("installer");
  // The ".msi.untested" ending is outside the gzip check, so these bytes, which would fail it,
  // pass through unchanged.
  ASSERT_TRUE(writeFile(b_, P("zu1.14.windows-amd64.msi.untested"), plain).ok());
  EXPECT_EQ(rt::ReadFile(P("zu1.14.windows-amd64.msi.untested")).value_or(""), "installer");
  // A directory that does not exist: an error, nothing made.
  rt::StringReader any("x");
  // The temporary file goes beside the final name, so a missing parent directory already stops its
  // creation.
  EXPECT_FALSE(writeFile(b_, P("missing/dir/x.tar.gz"), any).ok());
}

TEST(ReleaseToken, LorrinTokenFile) {
  rt::testutil::TempDir home;
  ASSERT_TRUE(rt::MkdirAll(home.path() + "/.config/lorrin").ok());
  // The blanks and the newline around the token must be trimmed, since the checks below compare
  // with the bare "tok123".
  ASSERT_TRUE(rt::WriteFile(home.path() + "/.config/lorrin/user-ann.token", "  tok123\n").ok());
  {
    // An empty XDG_CONFIG_HOME counts as unset.
    rt::testutil::ScopedEnv e({{"HOME", home.path()}, {"XDG_CONFIG_HOME", ""}});
    EXPECT_EQ(userToken("ann").value_or("?"), "tok123");
    rt::testutil::LogCapture log;
    // A missing file yields an error and also a log line with the full path where the token
    // belongs.
    EXPECT_FALSE(userToken("bob").ok());
    EXPECT_TRUE(log.Has("Missing file " + home.path() + "/.config/lorrin/user-bob.token for user \"bob\". Change "
                        "--user or obtain a token and place it there."));
    EXPECT_EQ(userToken("").status().message(), "userToken called with user flag empty");
  }
  {
    ASSERT_TRUE(rt::MkdirAll(home.path() + "/xdg/lorrin").ok());
    ASSERT_TRUE(rt::WriteFile(home.path() + "/xdg/lorrin/user-ann.token", "xdgtok").ok());
    // HOME still leads to the file holding "tok123", so getting "xdgtok" shows that
    // XDG_CONFIG_HOME takes precedence.
    rt::testutil::ScopedEnv e({{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/xdg"}});
    EXPECT_EQ(userToken("ann").value_or("?"), "xdgtok");
  }
}

// Guards against the two copies drifting apart: editing the .zu file without updating the embedded
// text fails here.
TEST(ReleaseStagewright, EmbeddedSourceIsTheFile) {
  auto file = rt::ReadFile(rt::testutil::SourceDir() + "/cmd/release/stagewright/stagewright.zu");
  ASSERT_TRUE(file.ok()) << file.status();
  EXPECT_EQ(std::string(StagewrightSource()), *file);
}

// A real agent whose work directory the test fills, for the tree checks.
class ReleaseChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = taskling::testing::AgentProcess::Start({});
    // A fatal failure here skips the test body, but TearDown still runs, so it has to allow for a
    // null c_.
    ASSERT_NE(agent_, nullptr);
    c_ = taskling::NewClient(agent_->addr(), taskling::NoKeyPair());
  }
  void TearDown() override {
    if (c_) c_->Close().IgnoreError();
  }
  void Put(const std::string& path, uint32_t mode, const std::string& data = "x") {
    // An ASSERT in a helper leaves the helper alone; the calling test carries on after a failed
    // Put.
    ASSERT_TRUE(c_->Put(ctx_, std::make_shared<rt::StringReader>(data), path, mode).ok()) << path;
  }
  void Chmod(const std::string& path, uint32_t mode) {
    // Changes the mode directly in the agent's work directory on this machine, not through the
    // client. It is needed for directories, which Put creates on the way to a file without taking
    // a mode for them.
    ASSERT_EQ(::chmod((agent_->work() + "/" + path).c_str(), mode), 0) << path;
  }
  // The list covers the top-level names that the tree tests put, and absent ones must not be an
  // error: the first call in a test runs before anything was put.
  void Reset() { ASSERT_TRUE(c_->RemoveAll(ctx_, {"zu", "zu1.4", "stray.txt", "tmp", "zucache", "zupath"}).ok()); }
  // A Linux-like tree: a command in bin, a library file, a script.
  void LinuxTree() {
    // Starting from nothing keeps an extra file of one case, such as zu/bin/README, from failing
    // the next.
    Reset();
    Put("zu/bin/zu", 0755);
    Put("zu/src/lib.zu", 0644);
    Put("zu/src/make.bash", 0755);
  }

  rt::Context ctx_ = rt::Background();
  std::unique_ptr<taskling::testing::AgentProcess> agent_;
  // Declared after agent_, so the client is destroyed before the agent it talks to.
  std::shared_ptr<taskling::Client> c_;
  Build linux_{.OS = "linux", .Arch = "amd64", .Builder = "linux-amd64-jessie"};
  Build windows_{.OS = "windows", .Arch = "amd64", .Builder = "windows-amd64-2008"};
  Build src_{.Source = true, .Builder = "linux-amd64"};
};

TEST_F(ReleaseChecks, TopLevelDirsAndPermissions) {
  rt::testutil::LogCapture log;
  LinuxTree();
  { absl::Status s0 = checkTopLevelDirs(ctx_, linux_, *c_); EXPECT_TRUE(s0.ok()) << s0; }
  EXPECT_TRUE(checkPerm(ctx_, linux_, *c_).ok());

  // Something left beside the tree, named as the listing writes it.
  Put("zu1.4/bin/zu", 0755);
  Put("stray.txt", 0644);
  absl::Status s = checkTopLevelDirs(ctx_, linux_, *c_);
  // Two names are unexpected and the error quotes one, so the test accepts either; both must be in
  // the log, which means the check does not stop at the first.
  EXPECT_TRUE(absl::StartsWith(s.message(), "unexpected filename \"")) << s;
  EXPECT_TRUE(absl::EndsWith(s.message(), "\" found after cleaning")) << s;
  EXPECT_TRUE(log.Has("linux-amd64: unexpected file: \"zu1.4/\""));
  EXPECT_TRUE(log.Has("linux-amd64: unexpected file: \"stray.txt\""));

  // Permissions, row by row.
  struct Case {
    std::string what;
    const Build* b;
    // Builds the tree just before the check, so each row states its own starting point and does
    // not depend on the rows before it.
    std::function<void()> tree;
    // Names in the messages are relative to the directory listed: "src/lib.zu" comes from listing
    // zu, while "README" and "linux_s390x/" come from the separate look at zu/bin.
    std::string want;  // "" passes
  } cases[] = {
      {"group-writable on linux", &linux_, [&] { LinuxTree(); Chmod("zu/src/lib.zu", 0664); },
       "unexpected file \"src/lib.zu\" perm \"-rw-rw-r--\" found"},
      {"directory in bin on linux", &linux_, [&] { LinuxTree(); Put("zu/bin/linux_s390x/zu", 0755); },
       "unexpected file \"linux_s390x/\" perm \"drwxr-xr-x\" found"},
      {"data file in bin on linux", &linux_, [&] { LinuxTree(); Put("zu/bin/README", 0644); },
       "unexpected file \"README\" perm \"-rw-r--r--\" found"},
      {"source row skips bin", &src_, [&] { LinuxTree(); Put("zu/bin/README", 0644); }, ""},
      {"windows modes", &windows_,
       [&] {
         Reset();
         // On Windows a command without execute bits is accepted: files are expected as 0666 and
         // directories as 0777.
         Put("zu/bin/zu.exe", 0666);
         Put("zu/src/lib.zu", 0666);
         // Put leaves the directories it makes at 0755, as the last row shows, so each has to be
         // opened up to the Windows mode.
         for (const char* d : {"zu", "zu/bin", "zu/src"}) Chmod(d, 0777);
       },
       ""},
      {"group-writable on windows", &windows_,
       [&] {
         Reset();
         Put("zu/bin/zu.exe", 0666);
         Put("zu/src/lib.zu", 0664);
         // With the directories at the accepted mode, the 0664 of lib.zu is the one thing left to
         // object to.
         for (const char* d : {"zu", "zu/bin", "zu/src"}) Chmod(d, 0777);
       },
       "unexpected file \"src/lib.zu\" perm \"-rw-rw-r--\" found"},
      {"linux modes on windows", &windows_, [&] { LinuxTree(); }, "perm \"drwxr-xr-x\" found"},
  };
  for (const auto& c : cases) {
    c.tree();
    absl::Status st = checkPerm(ctx_, *c.b, *c_);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st;
    } else {
      EXPECT_TRUE(absl::StrContains(st.message(), c.want)) << c.what << ": " << st;
    }
  }
}

TEST_F(ReleaseChecks, Relocations) {
  // The C runtime archive built by gcc, with and without relaxed loads.
  rt::testutil::TempDir tmp;
  // The variable is external and the code position-independent, so its address is loaded through
  // the global offset table, which is what produces the relocation under test.
  ASSERT_TRUE(rt::WriteFile(tmp.path() + "/c.c", "extern int g;\nint f(void) { return ++g; }\n").ok());
  auto archive = [&](const std::string& relax) {
    // The assembler switch decides the kind: "no" gives R_X86_64_GOTPCREL, "yes" gives the
    // relaxable R_X86_64_REX_GOTPCRELX, which the check refuses.
    Sh({"gcc", "-O1", "-fPIC", "-Wa,-mrelax-relocations=" + relax, "-c", "-o", tmp.path() + "/c.o",
         tmp.path() + "/c.c"});
    // ar adds to an archive that already exists, so the old one is removed to start each from this
    // object alone.
    std::filesystem::remove(tmp.path() + "/czu.a");
    Sh({"ar", "rc", tmp.path() + "/czu.a", tmp.path() + "/c.o"});
    return rt::ReadFile(tmp.path() + "/czu.a").value_or("");
  };
  const std::string path = "zu/pkg/linux_amd64/runtime/czu.a";
  Put(path, 0644, archive("no"));
  EXPECT_TRUE(checkRelocations(ctx_, linux_, *c_).ok());
  Put(path, 0644, archive("yes"));
  EXPECT_EQ(checkRelocations(ctx_, linux_, *c_).message(), path + " contained a R_X86_64_REX_GOTPCRELX relocation");
  // Not an object at all: readelf fails, which the message shows.
  Put(path, 0644, "junk");
  // Absence of the refused relocation is not enough to pass: the check also demands the plain one,
  // so a file readelf cannot read is an error.
  absl::Status s = checkRelocations(ctx_, linux_, *c_);
  EXPECT_TRUE(absl::StartsWith(s.message(), path + " did not contain a R_X86_64_GOTPCREL relocation; remoteErr=exit "
                                                   "status 1, "))
      << s;
  // Only linux/amd64 is checked.
  Build darwin{.OS = "darwin", .Arch = "amd64", .Builder = "darwin-amd64-10_15"};
  // The junk archive is still on the agent, so success here means the check was skipped, not that
  // the content passed.
  EXPECT_TRUE(checkRelocations(ctx_, darwin, *c_).ok());
}

TEST_F(ReleaseChecks, FetchFileTakesTheFirstRegularFile) {
  rt::testutil::TempDir tmp;
  Put("msi/zu.msi", 0644, "the installer");
  // The destination is a local path, while "msi" is a directory in the agent's work directory.
  ASSERT_TRUE(fetchFile(ctx_, windows_, *c_, tmp.path() + "/a.msi.untested", "msi").ok());
  EXPECT_EQ(rt::ReadFile(tmp.path() + "/a.msi.untested").value_or(""), "the installer");
  // A directory with no regular file in it.
  ASSERT_TRUE(c_->RemoveAll(ctx_, {"msi"}).ok());
  Put("msi/sub/.keep", 0644);
  // Put writes files only, so putting one and removing it is how the test gets an empty msi/sub.
  // The fetch then meets directories and no regular file, and reports the end of the stream as
  // unexpected.
  ASSERT_TRUE(c_->RemoveAll(ctx_, {"msi/sub/.keep"}).ok());
  absl::Status s = fetchFile(ctx_, windows_, *c_, tmp.path() + "/b.msi.untested", "msi");
  EXPECT_EQ(s.message(), rt::UnexpectedEOFError().message()) << s;
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/b.msi.untested"));
}

}  // namespace
}  // namespace release
