// lorrin end to end: the program against a coordinator with local agents
// (create, list, ping, the file commands, push, run, destroy, expiry), and
// its command frame.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "cmd/coordinator/testing_remote.h"
#include "cmd/lorrin/lorrin.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

// Runs the built lorrin binary as a child process against an in-process farm and checks its exit
// code, output text and effects on the machine. The LorrinTest fixture holds the farm and a
// temporary directory that serves as home, configuration directory and scratch space, and its
// Lorrin() method turns one command line into a Result. State between calls lives in the farm and
// on the leased machine, so the long lease test depends on the order of its steps. The editor-file
// test calls the linked function directly and needs neither farm nor process.
std::string LorrinBinary() {
  return rt::testutil::BinaryPath("lorrin");
}

// A code of -1 means that the program could not be run or did not exit normally, so it can't be
// mistaken for lorrin's own 0 or 1.
struct Result {
  int code = -1;
  std::string out, err;
};

// The farm's coordinator, one user's token file, and lorrin run as that user.
class LorrinTest : public ::testing::Test {
 protected:
  // The token's directory and file name must agree with the XDG_CONFIG_HOME and USER values that
  // Lorrin() passes to the child.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/config/lorrin");
    ASSERT_TRUE(rt::WriteFile(dir_.path() + "/config/lorrin/user-dev1.token", farm_.Token("dev1") + "\n").ok());
  }

  // Runs lorrin once and waits for it; args begin with the command name, because -localdev is
  // already placed before them. The child gets only the environment built here, not the caller's,
  // so the tester's own settings can't change a result.
  Result Lorrin(std::vector<std::string> args, const std::string& in = "", std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> argv = {LorrinBinary(), "-localdev"};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::Command c(argv);
    std::vector<std::string> env = {"PATH=" + rt::Getenv("PATH"), "USER=dev1", "HOME=" + dir_.path(),
                                    "XDG_CONFIG_HOME=" + dir_.path() + "/config",
                                    settings::EnvName("taskling.localdev_coordinator") + "=" + farm_.Instance()};
    for (const auto& e : extraEnv) {
      // The key keeps its "=", so "PATH=/nonexistent" replaces the default PATH entry but leaves a
      // longer name that begins with PATH alone. An entry without "=" would give an empty key,
      // which matches and removes every default.
      const std::string key = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&key](const std::string& x) { return absl::StartsWith(x, key); });
      env.push_back(e);
    }
    c.env = env;
    rt::StringReader stdinR(in);
    rt::StringWriter out, err;
    c.stdin_reader = &stdinR;
    c.stdout_writer = &out;
    c.stderr_writer = &err;
    auto st = c.Run();
    Result r;
    r.code = st.ok() && st->exited ? st->exit_code : -1;
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  rt::testutil::TempDir dir_;
  coordinator::testutil::RemoteFarm farm_;
};

TEST_F(LorrinTest, CommandFrame) {
  Result none = Lorrin({});
  EXPECT_EQ(none.code, 1);
  const std::string want =
      "Commands:\n\n"
      "  create     create a taskling; with no args, list types of tasklings\n"
      "  destroy    destroy a taskling\n"
      "  gettar     extract a tar.gz from a taskling\n"
      "  list       list active tasklings\n"
      "  ls         list the contents of a directory on a taskling\n"
      "  ping       test whether a taskling is alive and reachable \n"
      "  push       sync your ZUROOT directory to the taskling\n"
      "  put        put files on a taskling\n"
      "  put14      put Zu 1.4 in place\n"
      "  puttar     extract a tar.gz to a taskling\n"
      "  rdp        RDP (Remote Desktop Protocol) to a Windows taskling\n"
      "  rm         delete files or directories\n"
      "  run        run a command on a taskling\n"
      "  ssh        ssh to a taskling\n";
  EXPECT_TRUE(absl::StartsWith(none.err, "Usage of lorrin: lorrin [global-flags] <cmd> [cmd-flags]\n\nGlobal flags:\n"))
      << none.err;
  // Only the start and the end of the text are pinned; the global flags' defaults between them may
  // change without breaking the test.
  EXPECT_TRUE(absl::EndsWith(none.err, want)) << none.err;

  Result frob = Lorrin({"frob"});
  EXPECT_EQ(frob.code, 1);
  EXPECT_TRUE(absl::StartsWith(frob.err, "Unknown command \"frob\"\nUsage of lorrin:")) << frob.err;

  // Wrong word counts print the command's usage before anything is contacted.
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"ls", "a", "b", "c"}, "ls usage: lorrin ls <instance> [-R] [dir]\n"},
      {{"rm", "a"}, "rm usage: lorrin rm <instance> <file-or-dir>+\n          lorrin rm <instance> .  (to delete everything)\n"},
      {{"gettar", "a", "b"}, "gettar usage: lorrin gettar [get-opts] <taskling-name>\n"},
      {{"run", "a"}, "run usage: lorrin run [run-opts] <instance> <cmd> [args...]\n"},
      {{"puttar", "--zurev=abc", "--url=http://x", "a"}, "--zurev and --url are mutually exclusive\nputtar usage:"},
  };
  // The puttar case has a correct word count and fails on its pair of flags, so the conflict
  // message comes ahead of the usage. The comparison is by prefix because the flags' defaults
  // follow the usage text.
  for (const auto& c : cases) {
    Result r = Lorrin(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_TRUE(absl::StartsWith(r.err, c.usage)) << r.err;
  }
  // Covers all the runs above, the missing and unknown commands included: none of them may have
  // started a machine.
  EXPECT_EQ(farm_.machines.Started(), 0);

  // A lease name the user does not hold.
  Result unknown = Lorrin({"ping", "user-dev1-linux-amd64-9"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "Error running ping: unknown builder \"user-dev1-linux-amd64-9\"\n");
}

TEST_F(LorrinTest, LeaseFilesPushRunAndExpiry) {
  Result created = Lorrin({"create", "linux-amd64"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.out, "user-dev1-linux-amd64-0\n");
  const std::string lease = "user-dev1-linux-amd64-0";

  Result listed = Lorrin({"list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  // The remaining time is left out of the expected text because it depends on when the command
  // runs.
  EXPECT_TRUE(absl::StartsWith(listed.out, lease + "\tlinux-amd64\thost-linux-stretch\texpires in ")) << listed.out;

  Result ping = Lorrin({"ping", "--status", lease});
  ASSERT_EQ(ping.code, 0) << ping.err;
  EXPECT_TRUE(absl::StartsWith(ping.out, "workdir: /")) << ping.out;
  EXPECT_TRUE(absl::StrContains(ping.out, "\nstatus: {Version:")) << ping.out;
  EXPECT_EQ(Lorrin({"ping", lease}).out, "");

  // put: a file with its mode, standard input with a name.
  const std::string local = dir_.path() + "/a/b/script.sh";
  std::filesystem::create_directories(dir_.path() + "/a/b");
  // Mode 0755 matters twice: ls must show it as -rwxr-xr-x, and run must be able to execute the
  // script. No destination name is given below, so the file lands under its base name, script.sh.
  ASSERT_TRUE(rt::WriteFile(local, "#!/bin/sh\necho from-script\n", 0755).ok());
  ASSERT_EQ(Lorrin({"put", lease, local}).code, 0);
  Result stdinPut = Lorrin({"put", lease, "-", "notes.txt"}, "some notes");
  ASSERT_EQ(stdinPut.code, 0) << stdinPut.err;
  Result noDest = Lorrin({"put", lease, "-"});
  EXPECT_EQ(noDest.err, "Error running put: must specify destination file name when source is standard input\n");
  // Read as octal, the value is 2 * 8^10 = 2^31, a single file-type bit with no permission bits,
  // which the error shows as "d---------".
  Result badMode = Lorrin({"put", "--mode=20000000000", lease, local});
  EXPECT_EQ(badMode.err, "Error running put: bad mode: d---------\n") << badMode.err;

  // puttar from standard input, gettar back.
  {
    std::filesystem::create_directories(dir_.path() + "/t/sub");
    ASSERT_TRUE(rt::WriteFile(dir_.path() + "/t/sub/x.txt", "x").ok());
    // With -C the archive's names start at "sub", so unpacking under --dir=unpacked must give
    // unpacked/sub/x.txt.
    rt::Command tar({"tar", "-C", dir_.path() + "/t", "-czf", dir_.path() + "/t.tgz", "sub"});
    ASSERT_TRUE(tar.Run().ok());
  }
  auto tgz = rt::ReadFile(dir_.path() + "/t.tgz");
  ASSERT_TRUE(tgz.ok());
  Result putTar = Lorrin({"puttar", "--dir=unpacked", lease}, *tgz);
  ASSERT_EQ(putTar.code, 0) << putTar.err;
  Result ls = Lorrin({"ls", "-R", lease});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_TRUE(absl::StrContains(ls.out, "\tscript.sh\t")) << ls.out;
  EXPECT_TRUE(absl::StrContains(ls.out, "\tnotes.txt\t")) << ls.out;
  EXPECT_TRUE(absl::StrContains(ls.out, "\tunpacked/sub/x.txt\t")) << ls.out;
  EXPECT_TRUE(absl::StrContains(ls.out, "-rwxr-xr-x\tscript.sh")) << ls.out;
  Result getTar = Lorrin({"gettar", "--dir=unpacked", lease});
  ASSERT_EQ(getTar.code, 0) << getTar.err;
  // Standard output is the archive itself, so anything else gettar printed there would corrupt it.
  // Listing the saved file with tar shows that it is still readable.
  ASSERT_TRUE(rt::WriteFile(dir_.path() + "/back.tgz", getTar.out).ok());
  {
    rt::Command tar({"tar", "-tzf", dir_.path() + "/back.tgz"});
    std::string names;
    ASSERT_TRUE(tar.Output(&names).ok());
    EXPECT_TRUE(absl::StrContains(names, "sub/x.txt")) << names;
  }
  ASSERT_EQ(Lorrin({"rm", lease, "notes.txt"}).code, 0);
  EXPECT_FALSE(absl::StrContains(Lorrin({"ls", lease}).out, "notes.txt"));

  // run: output streams, the exit status propagates.
  Result ran = Lorrin({"run", lease, "./script.sh"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "from-script\n");
  // The remote status 3 shows up in the message, while lorrin's own exit code is 1. The trailing
  // "-l" comes after the command's name and so belongs to the remote sh, not to lorrin's flags.
  Result failed = Lorrin({"run", lease, "/bin/sh", "-c", "echo $FOO; exit 3", "-l"}, "", {});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "Error running run: exit status 3\n");
  // No local shell is involved, so $FOO is expanded on the machine. Of two settings for one name
  // the last wins, giving "2"; the "false" comes from a variable this command line does not set.
  Result env = Lorrin({"run", "-e", "FOO=1", "-e", "FOO=2", lease, "/bin/sh", "-c", "echo $FOO $ZU_DISABLE_OUTBOUND_NETWORK"});
  EXPECT_EQ(env.out, "2 false\n") << env.err;

  // push: a tree under git with an ignored file; a second push sends
  // nothing; a removed file is deleted remotely.
  const std::string root = dir_.path() + "/zuroot";
  std::filesystem::create_directories(root + "/src/pkg");
  std::filesystem::create_directories(root + "/bin");
  ASSERT_TRUE(rt::WriteFile(root + "/src/a.zu", "a").ok());
  ASSERT_TRUE(rt::WriteFile(root + "/src/pkg/b.zu", "b").ok());
  ASSERT_TRUE(rt::WriteFile(root + "/src/.a.zu.swp", "swap").ok());
  ASSERT_TRUE(rt::WriteFile(root + "/src/skip.log", "ignored").ok());
  ASSERT_TRUE(rt::WriteFile(root + "/bin/zu", "binary").ok());
  ASSERT_TRUE(rt::WriteFile(root + "/.gitignore", "*.log\n").ok());
  // Makes the tree a repository of its own, so that git check-ignore applies the .gitignore
  // written above.
  ASSERT_TRUE(rt::Command({"git", "init", "-q", root}).Run().ok());
  // The bootstrap toolchain is already there.
  ASSERT_EQ(Lorrin({"put", lease, "-", "zu1.4/marker"}, "m").code, 0);
  const std::string zuroot = "ZUROOT=" + root;
  // Run from elsewhere: the ignore rules are the tree's own.
  Result push1 = Lorrin({"push", lease}, "", {zuroot});
  ASSERT_EQ(push1.code, 0) << push1.err;
  EXPECT_TRUE(absl::StrContains(push1.err, "Remote lacks a VERSION file; sending a fake one")) << push1.err;
  // The four are .gitignore, src/a.zu, src/pkg/b.zu and the fake VERSION. The swap file, skip.log,
  // bin and .git are left out.
  EXPECT_TRUE(absl::StrContains(push1.err, "Uploading 4 new/changed files")) << push1.err;
  Result pushedLs = Lorrin({"ls", "-R", lease, "zu"});
  EXPECT_TRUE(absl::StrContains(pushedLs.out, "\tsrc/pkg/b.zu\t")) << pushedLs.out;
  EXPECT_FALSE(absl::StrContains(pushedLs.out, "skip.log")) << pushedLs.out;
  EXPECT_FALSE(absl::StrContains(pushedLs.out, ".swp")) << pushedLs.out;
  EXPECT_FALSE(absl::StrContains(pushedLs.out, "bin/zu")) << pushedLs.out;
  Result version = Lorrin({"run", lease, "/bin/cat", "zu/VERSION"});
  // Exactly the 18 bytes of the fake version, with no newline after them.
  EXPECT_EQ(version.out, "devel lorrin.XXXXX");

  Result push2 = Lorrin({"push", lease}, "", {zuroot});
  ASSERT_EQ(push2.code, 0) << push2.err;
  // An empty log means that every digest matched and that VERSION, which the local tree lacks, was
  // neither sent again nor deleted.
  EXPECT_EQ(push2.err, "");

  // Only a.zu goes, so src stays in the local tree and the deletion list must hold just the one
  // file.
  std::filesystem::remove(root + "/src/a.zu");
  Result push3 = Lorrin({"push", lease}, "", {zuroot});
  ASSERT_EQ(push3.code, 0) << push3.err;
  EXPECT_TRUE(absl::StrContains(push3.err, "Deleting remote files: [\"zu/src/a.zu\"]")) << push3.err;
  EXPECT_FALSE(absl::StrContains(push3.err, "Uploading")) << push3.err;

  // ssh without an ssh program: the command line to run, and a failure.
  Result noSSH = Lorrin({"ssh", lease}, "", {"PATH=/nonexistent"});
  EXPECT_EQ(noSSH.code, 1);
  EXPECT_TRUE(absl::StartsWith(noSSH.out, "$ ssh -p 2222 " + lease + "@")) << noSSH.out;
  EXPECT_TRUE(absl::EndsWith(noSSH.out, " # auth using https://github.com/dev1.keys\n")) << noSSH.out;
  EXPECT_TRUE(absl::StrContains(noSSH.err, "No 'ssh' binary found in path so can't run:")) << noSSH.err;

  // destroy ends the lease.
  ASSERT_EQ(Lorrin({"destroy", lease}).code, 0);
  EXPECT_EQ(Lorrin({"list"}).out, "");

  // A lease not used for 30 minutes expires.
  Result again = Lorrin({"create", "--status=false", "linux-amd64"});
  ASSERT_EQ(again.code, 0) << again.err;
  // Once the first lease is destroyed its number is free again, so the new lease has the same
  // name.
  EXPECT_EQ(again.out, lease + "\n");
  EXPECT_EQ(again.err, "");
  // Moves the farm's clock one minute past the limit without any real waiting.
  farm_.clock.Advance(absl::Minutes(31));
  EXPECT_EQ(Lorrin({"list"}).out, "");
  Result expired = Lorrin({"ping", lease});
  EXPECT_EQ(expired.code, 1);
}

TEST(LorrinPush, EditorFiles) {
  for (const char* p : {".lex.zu.swp", "src/.lex.zu.swp", "lex.zu~", ".#lex.zu", "#lex.zu#", "a/#b"}) {
    EXPECT_TRUE(lorrin::isEditorBackup(p)) << p;
  }
  // Near misses: "a.swp" lacks the leading dot, and ".swpx" does not end in ".swp".
  for (const char* p : {"lex.zu", "a.swp", ".swpx", "src/x.zu"}) {
    EXPECT_FALSE(lorrin::isEditorBackup(p)) << p;
  }
}

}  // namespace
