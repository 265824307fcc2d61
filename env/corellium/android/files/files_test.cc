// The files compiler wrapper with Debian's clang and lld, and with a
// stand-in clang that records its arguments and exits as told.
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {

using rt::testutil::RunResult;
using V = std::vector<std::string>;

// Runs the wrapper program in a fresh temporary directory, either with a scripted clang that
// records its arguments or with the installed one. Tests call FakeClang first and put the PATH it
// returns into the environment given to Run; Args then reads what the script recorded.
class FilesTest : public ::testing::Test {
 protected:
  RunResult Run(const V& args, V env) {
    V argv = {rt::testutil::BinaryPath("files")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The temporary directory is the working directory, which is why tests can name sources and
    // outputs without a path.
    return rt::testutil::RunProgram(argv, env, "", dir_.path());
  }
  // A clang on PATH that writes its arguments one a line to args and then
  // runs the shell code given.
  std::string FakeClang(const std::string& then) {
    const std::string bin = dir_.path() + "/fake";
    EXPECT_TRUE(rt::MkdirAll(bin).ok());
    // One argument a line shows whether "a b" arrived as a single argument. The file is
    // overwritten on each run, and the given code comes last so that it decides the exit status.
    EXPECT_TRUE(rt::WriteFile(bin + "/clang",
                              "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + dir_.path() + "/args\n" + then +
                                  "\n",
                              0755)
                    .ok());
    // The script's directory leads the search path, so it is found before an installed clang.
    return "PATH=" + bin + ":/usr/bin:/bin";
  }
  std::string Args() {
    auto b = rt::ReadFile(dir_.path() + "/args");
    return b.ok() ? *b : "<none>";
  }
  rt::testutil::TempDir dir_{"files-test-"};
};

TEST_F(FilesTest, FixedOptionsComeFirst) {
  const std::string path = FakeClang("exit 0");
  // The 32-bit ARM case starts with a target and has no -fuse-ld=lld; the other cases have it the
  // other way round.
  const std::string arm = "-target\narmv7a-linux-androideabi\n-Qunused-arguments\n";
  struct Case {
    V env;
    V args;
    std::string want;
  } cases[] = {
      {{"ZUARCH=arm64"}, {"-c", "x.c"}, "-Qunused-arguments\n-fuse-ld=lld\n-c\nx.c\n"},
      {{}, {"-o", "a b", "x.c"}, "-Qunused-arguments\n-fuse-ld=lld\n-o\na b\nx.c\n"},  // ZUARCH unset
      {{"ZUARCH=arm", "PREFIX=/p"}, {"-c", "x.c"},
       arm + "-Wl,-rpath-link=/p/../home/arm-linux-androideabi/lib\n-L/p/../home/arm-linux-androideabi/lib\n"
             "-B/p/../home/arm-linux-androideabi/lib\n-c\nx.c\n"},
      {{"ZUARCH=arm"}, {},
       arm + "-Wl,-rpath-link=/../home/arm-linux-androideabi/lib\n-L/../home/arm-linux-androideabi/lib\n"
             "-B/../home/arm-linux-androideabi/lib\n"},
      // Only "arm" exactly is 32-bit ARM.
      {{"ZUARCH=ARM", "PREFIX=/p"}, {}, "-Qunused-arguments\n-fuse-ld=lld\n"},
  };
  for (const Case& c : cases) {
    V env = c.env;
    // PATH is added to a copy because the table rows are const.
    env.push_back(path);
    RunResult r = Run(c.args, env);
    EXPECT_EQ(r.code, 0) << r.err;
    // The first variable of the row labels a failure; the row with an empty environment has none
    // to show.
    EXPECT_EQ(Args(), c.want) << (c.env.empty() ? "" : c.env[0]);
  }
}

TEST_F(FilesTest, ClangsStatusIsPassedOn) {
  struct Case {
    const char* then;
    // A clang killed by a signal has no exit status of its own, and the wrapper is expected to
    // report 255 for it.
    int code;
  } cases[] = {{"echo out; echo err >&2; exit 3", 3}, {"kill -9 $$", 255}, {"exit 0", 0}};
  for (const Case& c : cases) {
    // The script is written anew for each row, before the wrapper starts.
    RunResult r = Run({"-c", "x.c"}, {"ZUARCH=amd64", FakeClang(c.then)});
    EXPECT_EQ(r.code, c.code) << c.then;
    // Just the first row prints anything; its two texts show that output and errors stay on
    // separate streams.
    if (c.code == 3) {
      EXPECT_EQ(r.out, "out\n");
      EXPECT_EQ(r.err, "err\n");
    }
  }
  // No clang on the search path: status 1 and no message.
  RunResult r = Run({"-c", "x.c"}, {"ZUARCH=amd64", "PATH=" + dir_.path() + "/none"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
}

TEST_F(FilesTest, RealClang) {
  ASSERT_TRUE(rt::WriteFile(dir_.path() + "/hello.c",
                            "#include <stdio.h>\nint main(void) { printf(\"hello\\n\"); return 0; }\n")
                  .ok());
  // amd64: linked with lld, and the program runs.
  RunResult r = Run({"-o", "hello", "hello.c"}, {"ZUARCH=amd64"});
  ASSERT_EQ(r.code, 0) << r.err;
  // lld leaves its version text in the .comment section, so this shows which linker really ran.
  // The expected wording ties the test to Debian's build of lld.
  rt::Command readelf({"readelf", "-p", ".comment", dir_.path() + "/hello"});
  std::string comment;
  ASSERT_TRUE(readelf.CombinedOutput(&comment).ok()) << comment;
  EXPECT_TRUE(absl::StrContains(comment, "Linker: Debian LLD")) << comment;
  r = rt::testutil::RunProgram({dir_.path() + "/hello"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "hello\n");

  // 32-bit ARM: an ARM object.
  ASSERT_TRUE(rt::WriteFile(dir_.path() + "/x.c", "int f(int a) { return a + 1; }\n").ok());
  // The prefix need not exist: -c stops before linking, and -Qunused-arguments silences the linker
  // options left unused.
  r = Run({"-c", "x.c"}, {"ZUARCH=arm", "PREFIX=/p"});
  ASSERT_EQ(r.code, 0) << r.err;
  rt::Command header({"readelf", "-h", dir_.path() + "/x.o"});
  std::string h;
  ASSERT_TRUE(header.CombinedOutput(&h).ok()) << h;
  // The run of spaces is readelf's column layout and must match exactly.
  EXPECT_TRUE(absl::StrContains(h, "Machine:                           ARM")) << h;
  EXPECT_TRUE(absl::StrContains(h, "ELF32")) << h;

  // A compile error: clang's own status and message.
  ASSERT_TRUE(rt::WriteFile(dir_.path() + "/bad.c", "int f( {\n").ok());
  r = Run({"-c", "bad.c"}, {"ZUARCH=amd64"});
  // Status 1 is also what a missing clang gives, so it is the message check below that proves
  // clang ran and reported the error.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::StrContains(r.err, "bad.c:1:")) << r.err;
}

}  // namespace
