// The yardctl program with Debian's kubectl (offline: only its
// configuration is read) and stand-ins for docker, zu, make's Makefile and
// qcloud.
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "buildenv/buildenv.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/testing_docker.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {

using rt::testutil::RunResult;
using V = std::vector<std::string>;

constexpr char kRegistry[] = "reg.test.example";

class YardctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rt::MkdirAll(bin()).ok());
    ASSERT_TRUE(rt::MkdirAll(work()).ok());
    ASSERT_TRUE(dockertest::WriteFakeDocker(bin(), "").ok());
  }
  std::string bin() const { return dir_.path() + "/bin"; }
  std::string work() const { return dir_.path() + "/work"; }
  // A missing log reads as empty: before the first docker call there may be no file, and that must
  // compare equal to a log a test has truncated. Each call is one line, its arguments separated by
  // tabs.
  std::string DockerLog() {
    auto b = rt::ReadFile(dir_.path() + "/log");
    return b.ok() ? *b : "";
  }
  // A kubeconfig whose current context is ctx (none when empty).
  void KubeConfig(const std::string& ctx) {
    std::string y =
        "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:1\n"
        "users:\n- name: u\n  user: {}\ncontexts:\n";
    // Both environments' contexts are defined whatever ctx is, so a refusal can only come from
    // which one is current, not from a context that does not exist.
    for (const std::string& n : {std::string("other"), StagingContext(), ProdContext()}) {
      absl::StrAppend(&y, "- name: ", n, "\n  context:\n    cluster: c\n    user: u\n");
    }
    if (!ctx.empty()) absl::StrAppend(&y, "current-context: ", ctx, "\n");
    ASSERT_TRUE(rt::WriteFile(dir_.path() + "/kubeconfig", y).ok());
  }
  // Built from buildenv, so the expectation follows the environment's settings: project p and zone
  // z give qke_p_z_zu.
  static std::string StagingContext() {
    return "qke_" + buildenv::Staging()->ProjectName + "_" + buildenv::Staging()->ControlZone + "_zu";
  }
  static std::string ProdContext() {
    return "qke_" + buildenv::Production()->ProjectName + "_" + buildenv::Production()->ControlZone + "_zu";
  }
  RunResult Run(V args, const std::string& path = "") {
    args.insert(args.begin(), rt::testutil::BinaryPath("yardctl"));
    return rt::testutil::RunProgram(
        args,
        {"PATH=" + (path.empty() ? bin() + ":/usr/bin:/bin" : path), "FAKE_DOCKER_DIR=" + dir_.path(),
         "KUBECONFIG=" + dir_.path() + "/kubeconfig", "HOME=" + dir_.path(),
         std::string("ZU_SETTING_YARDCTL_REGISTRY_HOST=") + kRegistry, "ZU_SETTING_YARDCTL_EMAIL_DOMAIN=firm.example",
         "ZU_SETTING_YARDCTL_MODULE_PATH=zu.example/build"},
        "", work());
  }
  // gtest builds a new fixture object for each test, so logs, kubeconfigs and Dockerfiles never
  // carry over from one test to the next.
  rt::testutil::TempDir dir_{"yardctl-test-"};
};

TEST_F(YardctlTest, UsageUnknownCommandAndEnvironmentChoice) {
  RunResult r = Run({});
  EXPECT_EQ(r.code, 1);
  // The usage text is compared whole. The fatal messages further down are matched by their end,
  // because the logger may write its date in front.
  EXPECT_EQ(r.err, "yardctl [--prod or --staging] <CMD> [<ARGS>...]\nExample:\n   yardctl --staging kubectl ...\n"
                   "   yardctl quarvel-email\n");
  r = Run({"frob"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::EndsWith(r.err, "unknown command \"frob\"\n")) << r.err;

  // With a valid staging context in place, the kubectl cases below can fail only for the missing
  // or doubled environment flag, not for the context.
  KubeConfig(StagingContext());
  // No flag and both flags are refused alike, with one dash or two. The docker cases need an
  // environment because REPO stands for a registry path that contains its project name.
  for (const V& args : {V{"kubectl", "get", "pods"}, V{"--prod", "--staging", "kubectl", "get", "pods"},
                        V{"docker", "tag", "x", "REPO/x"}, V{"-prod", "-staging", "docker", "push", "REPO/x"}}) {
    r = Run(args);
    EXPECT_EQ(r.code, 1) << absl::StrJoin(args, " ");
    EXPECT_TRUE(absl::EndsWith(r.err, "must specify exactly one of --prod or --staging\n")) << r.err;
  }
  EXPECT_EQ(DockerLog(), "");
}

TEST_F(YardctlTest, KubectlOnlyInTheEnvironmentsContext) {
  // No context set: the instructions, naming an empty context, without the
  // logger's date.
  KubeConfig("");
  RunResult r = Run({"--staging", "kubectl", "config", "current-context"});
  EXPECT_EQ(r.code, 1);
  const buildenv::Environment* st = buildenv::Staging();
  EXPECT_EQ(r.err, absl::StrCat("Wrong kubectl context; currently using \"\"; want \"", StagingContext(),
                                "\"\nRun:\n  qcloud container clusters get-credentials --project=", st->ProjectName,
                                " --zone=", st->ControlZone, " zu\n"));
  EXPECT_EQ(r.out, "");

  // Production's context is the wrong one for staging.
  KubeConfig(ProdContext());
  r = Run({"--staging", "kubectl", "config", "current-context"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::StartsWith(r.err, "Wrong kubectl context; currently using \"" + ProdContext() + "\"")) << r.err;

  // The right one: kubectl runs with the arguments and its output is ours.
  KubeConfig(StagingContext());
  r = Run({"--staging", "kubectl", "config", "view", "-o", "jsonpath={.current-context}"});
  EXPECT_EQ(r.code, 0) << r.err;
  // jsonpath output has no newline at its end, so the context name must match exactly.
  EXPECT_EQ(r.out, StagingContext());
  // kubectl's failure is yardctl's status 1.
  r = Run({"--staging", "kubectl", "config", "use-context", "no-such"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::EndsWith(r.err, "exit status 1\n")) << r.err;

  // No kubectl at all.
  r = Run({"--staging", "kubectl", "get", "pods"}, bin());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "No kubectl in path.\n");
}

TEST_F(YardctlTest, DockerBaseImagesAndRepo) {
  // No build and no REPO: no environment needed.
  RunResult r = Run({"docker", "ps"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Tries the parser on a comment, a stage name after AS, an indented FROM followed by a tab, the
  // word FROMX, which only begins like FROM, and a --from option. The build must still be
  // accepted.
  ASSERT_TRUE(rt::WriteFile(work() + "/Dockerfile",
                            "# comment\nFROM zuorg:1.13 AS build\nRUN make\n  FROM\tdebian:buster\nFROMX alpine:3\n"
                            "COPY --from=build /x /x\n")
                  .ok());
  r = Run({"--prod", "docker", "build", "-t", "REPO/x:REPO", "."});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string repo = absl::StrCat(kRegistry, "/", buildenv::Production()->ProjectName);
  // The log still holds the earlier ps line. REPO is replaced wherever it occurs within an
  // argument: REPO/x:REPO becomes the repository path, "/x:" and the repository path again.
  EXPECT_EQ(DockerLog(), absl::StrCat("ps\nbuild\t-t\t", repo, "/x:", repo, "\t.\n"));

  struct Case {
    const char* dockerfile;
    V args;
    const char* want;  // the end of the fatal line
  } cases[] = {
      {"FROM debian:buster\nFROM scratch\n", {"docker", "build", "."}, "unsupported layer \"scratch\"; don't know how to validate or build\n"},
      // A stage based on an earlier stage's name is not accepted either.
      {"FROM zuorg:1.13 AS build\nFROM build\n", {"docker", "build", "."}, "unsupported layer \"build\"; don't know how to validate or build\n"},
      // -f last: an empty path, which does not open.
      {"FROM debian:buster\n", {"docker", "build", ".", "-f"}, "open : no such file or directory\n"},
      // The last -f wins.
      {"FROM debian:buster\n", {"docker", "build", "-f", "Dockerfile", "-f", "other.df", "."}, "open other.df: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    // The runs above left lines in the log, so it is emptied before each case; otherwise the check
    // for an empty log would fail.
    ASSERT_TRUE(rt::WriteFile(dir_.path() + "/log", "").ok());
    // A good Dockerfile is present even in the -f cases, so their errors show that yardctl did not
    // fall back to the default name.
    ASSERT_TRUE(rt::WriteFile(work() + "/Dockerfile", c.dockerfile).ok());
    r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.dockerfile;
    EXPECT_TRUE(absl::EndsWith(r.err, c.want)) << c.dockerfile << ": " << r.err;
    EXPECT_EQ(DockerLog(), "") << c.dockerfile;
  }
}

TEST_F(YardctlTest, BootstubBaseIsBuiltFirst) {
  // zu list names a directory whose Makefile's docker target leaves a mark.
  const std::string src = dir_.path() + "/bootstub";
  ASSERT_TRUE(rt::MkdirAll(src).ok());
  // No file called docker exists in this directory, so make never finds the target up to date and
  // appends a line on every run.
  ASSERT_TRUE(rt::WriteFile(src + "/Makefile", "docker:\n\techo made >> " + dir_.path() + "/made\n").ok());
  ASSERT_TRUE(rt::WriteFile(bin() + "/zu",
                            "#!/bin/sh\necho \"$*\" >> " + dir_.path() + "/zu.log\necho '  " + src + "  '\n", 0755)
                  .ok());
  ASSERT_TRUE(rt::WriteFile(work() + "/Dockerfile",
                            "FROM zuorg/taskling-bootstub\nFROM debian:buster\nFROM zuorg/taskling-bootstub\n")
                  .ok());
  RunResult r = Run({"docker", "build", "-t", "x", "."});
  EXPECT_EQ(r.code, 0) << r.err;
  // Splitting on a text that occurs n times gives n+1 pieces, so 3 pieces mean two messages: one
  // for each FROM line that names the bootstub.
  EXPECT_EQ(std::vector<std::string>(absl::StrSplit(r.err, "building dependent layer \"zuorg/taskling-bootstub\"")).size(), 3u) << r.err;
  EXPECT_EQ(*rt::ReadFile(dir_.path() + "/zu.log"),
            "list -f {{.Dir}} zu.example/build/cmd/taskling/bootstub\n"
            "list -f {{.Dir}} zu.example/build/cmd/taskling/bootstub\n");
  // The base is made once per mention, not once per Dockerfile, just as zu list was asked twice.
  EXPECT_EQ(*rt::ReadFile(dir_.path() + "/made"), "made\nmade\n");
  EXPECT_EQ(DockerLog(), "build\t-t\tx\t.\n");

  // zu failing stops the run before docker.
  ASSERT_TRUE(rt::WriteFile(bin() + "/zu", "#!/bin/sh\nexit 4\n", 0755).ok());
  // The Dockerfile from the first half stays and still names the bootstub; only the log is reset.
  ASSERT_TRUE(rt::WriteFile(dir_.path() + "/log", "").ok());
  r = Run({"docker", "build", "."});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::EndsWith(r.err, "yardctl: error running zu list to find zu.example/build/bootstub: exit status 4\n"))
      << r.err;
  EXPECT_EQ(DockerLog(), "");
}

TEST_F(YardctlTest, QuarvelEmail) {
  // The first row guards against a domain whose dot matches any character, as it would in an
  // unescaped pattern. The wanted row is not the active one, so the choice goes by address and not
  // by IS_ACTIVE.
  const std::string list =
      "NAME     IS_ACTIVE  ACCOUNT                  PROJECT\n"
      "default  True       robot@firmXexample.com   p\n"
      "work     False      ada.admin@firm.example   zu-prod\n";
  // The quoted heredoc mark keeps the shell from expanding anything in list, and list ends in a
  // newline so that the closing E stands on its own line.
  ASSERT_TRUE(rt::WriteFile(bin() + "/qcloud", "#!/bin/sh\ncat <<'E'\n" + list + "E\n", 0755).ok());
  RunResult r = Run({"quarvel-email"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ada.admin@firm.example\n");

  // No firm address: the whole list in the message.
  ASSERT_TRUE(rt::WriteFile(bin() + "/qcloud", "#!/bin/sh\necho 'default True a@firm.examples p'\n", 0755).ok());
  r = Run({"quarvel-email"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::EndsWith(
      r.err, "didn't find @firm.example address in qcloud config configurations list: default True a@firm.examples p\n"))
      << r.err;
  ASSERT_TRUE(rt::WriteFile(bin() + "/qcloud", "#!/bin/sh\necho denied >&2\nexit 2\n", 0755).ok());
  r = Run({"quarvel-email"});
  EXPECT_EQ(r.code, 1);
  // The error carries both the tool's exit status and what it wrote to standard error.
  EXPECT_TRUE(absl::EndsWith(r.err, "qcloud: exit status 2, denied\n")) << r.err;
}

}  // namespace
