// sshprobe against a stand-in docker command, and end to end through a real
// agent and a test sshd on loopback.
#include "cmd/taskling/sshprobe/sshprobe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/testing_docker.h"
#include "internal/httpdl/testing_fileserver.h"
#include "runtime/io.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace sshprobe {
namespace {

using httpdl::testing::FileServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using V = std::vector<std::string>;

// Answers "run" with an identifier (and pull chatter on stderr), "inspect"
// with the file "inspect" (fails when it is missing), "logs" with a line.
constexpr char kDockerAnswers[] = R"(run) echo "Unable to find image locally" >&2; echo "c0ffee"; exit 0;;
inspect)
  if [ -f "$d/inspect" ]; then cat "$d/inspect"; exit 0; fi
  echo "Error: No such object: $2" >&2; echo "[]"; exit 1;;
logs) echo "agent log line"; exit 0;;
)";

// Put first on the PATH by Env, this records the arguments of each call and then becomes the real
// ssh-keygen, so the tests can count how often a key was made while the key itself stays usable.
constexpr char kFakeKeygen[] = R"(#!/bin/sh
echo "$@" >> "$FAKE_DOCKER_DIR/keygen"
exec /usr/bin/ssh-keygen "$@"
)";

// Gives each test its own temporary directory: "bin" holds the fake commands, "docker" their
// answers and call records, "cache" the key pair. Run leaves the program's output in out_ and
// err_, and Calls tells which docker commands it ran. Inspect must come first in a test that needs
// docker inspect to succeed.
class SSHProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(rt::testutil::BinaryPath("sshprobe").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "sshprobe program not built";
    }
    bin_ = rt::testutil::BinaryDir() + "/bin";
    dir_ = tmp_.path();
    for (const char* d : {"bin", "docker", "cache"}) std::filesystem::create_directories(dir_ + "/" + d);
    ASSERT_TRUE(dockertest::WriteFakeDocker(dir_ + "/bin", kDockerAnswers).ok());
    ASSERT_TRUE(rt::WriteFile(dir_ + "/bin/ssh-keygen", kFakeKeygen, 0755).ok());
  }

  void Inspect(const std::string& ip) {
    ASSERT_TRUE(rt::WriteFile(dir_ + "/docker/inspect",
                              R"([{"Id": "c0ffee", "NetworkSettings": {"IPAddress": ")" + ip + R"("}}])")
                    .ok());
  }
  // The test's bin directory comes first in PATH so that the fakes are found before the system's
  // commands, and XDG_CACHE_HOME sends the key pair into the temporary directory.
  V Env(const std::string& agent_port) const {
    return {"PATH=" + dir_ + "/bin:/usr/bin:/bin", "FAKE_DOCKER_DIR=" + dir_ + "/docker",
            "XDG_CACHE_HOME=" + dir_ + "/cache", "HOME=/root", "ZU_SETTING_SSHPROBE_AGENT_PORT=" + agent_port,
            "ZU_SETTING_BUILDENV_OBJSTORE_PUBLIC_HOST=store.test.example"};
  }
  // Runs sshprobe; with private_root, in a mount namespace whose /root is
  // an empty tmpfs, so the ssh client leaves nothing in the real one.
  int Run(V args, const std::string& agent_port, bool private_root = false) {
    V argv = {bin_ + "/sshprobe"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The mount happens inside the new namespace and goes away with it, so the machine's own /root
    // is untouched. The arguments pass through a shell here, each in single quotes, so none may
    // contain a single quote.
    if (private_root) {
      std::string cmdline = "mount -t tmpfs none /root && exec";
      for (const std::string& a : argv) cmdline += " '" + a + "'";
      argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", cmdline};
    }
    rt::Command cmd(argv);
    cmd.env = Env(agent_port);
    rt::StringWriter o, e;
    cmd.stdout_writer = &o;
    cmd.stderr_writer = &e;
    auto st = cmd.Run();
    out_ = o.str();
    err_ = e.str();
    // -1 stands for a program that could not be run or did not exit by itself, which no exit
    // status equals.
    return st.ok() && st->exited ? st->exit_code : -1;
  }
  // Hands back the docker calls since the last time, one vector of arguments per call. The log is
  // removed after reading, so each run in a test is judged on its own; no log file means no calls.
  std::vector<V> Calls() {
    std::vector<V> out;
    std::string log = rt::ReadFile(dir_ + "/docker/log").value_or("");
    std::filesystem::remove(dir_ + "/docker/log");
    for (absl::string_view line : absl::StrSplit(log, '\n', absl::SkipEmpty())) out.push_back(absl::StrSplit(line, '\t'));
    return out;
  }
  static V DockerRun(const std::string& object, const std::string& image) {
    return {"run", "-d", "--stop-timeout=300", "-e",
            "META_TASKLING_BINARY_URL=https://store.test.example/zu-builder-data/" + object, image};
  }

  rt::testutil::TempDir tmp_{"sshprobe-test-"};
  std::string bin_, dir_, out_, err_;
};

TEST_F(SSHProbeTest, NoAddress) {
  EXPECT_EQ(Run({}, "80"), 1);
  EXPECT_THAT(err_, HasSubstr("no address specified"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SSHProbeTest, ImageChoiceAndFailedInspect) {
  struct {
    std::string image, object;
  } cases[] = {
      {"zuorg/linux-x86-alpine:3.12", "taskling.linux-amd64-static"},
      {"zuorg/linux-x86-stretch", "taskling.linux-amd64"},
  };
  // Inspect is not called in this test, so the fake docker inspect fails and the run stops right
  // after creating the container.
  for (const auto& c : cases) {
    EXPECT_EQ(Run({"-start-image=" + c.image}, "80"), 1);
    EXPECT_THAT(err_, HasSubstr("creating container with image " + c.image + " ..."));
    EXPECT_THAT(err_, HasSubstr("created container c0ffee ..."));
    // getIPPort logs standard output and then standard error, so the "[]" from stdout comes before
    // the message although the fake wrote the message first.
    EXPECT_THAT(err_, HasSubstr("exit status 1: []\nError: No such object: c0ffee"));
    // Only a failed ConnectSSH or ssh run removes the container.
    EXPECT_THAT(Calls(), ElementsAre(DockerRun(c.object, c.image), V{"inspect", "c0ffee"}));
  }
}

TEST_F(SSHProbeTest, FailedConnectSSHShowsTheContainerLog) {
  FileServer not_an_agent;  // answers /connect-ssh with 404
  const std::string port = not_an_agent.addr().substr(not_an_agent.addr().rfind(':') + 1);
  Inspect("127.0.0.1");
  for (bool started : {false, true}) {
    SCOPED_TRACE(started);
    EXPECT_EQ(Run({started ? "-start-image=zuorg/builder" : "-container=c0ffee"}, port), 1);
    EXPECT_THAT(err_, HasSubstr("hitting taskling's /connect-ssh ..."));
    EXPECT_THAT(err_, HasSubstr("image logs: agent log line"));
    EXPECT_THAT(err_, HasSubstr(" (logs above)"));
    std::vector<V> calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_THAT(calls, ::testing::Contains(V{"logs", "c0ffee"}));
    // Removal has to be the last docker call, after the logs were read; a container named by
    // -container must survive the run.
    if (started) {
      EXPECT_EQ(calls.back(), (V{"rm", "-f", "c0ffee"}));
    } else {
      EXPECT_THAT(calls, Not(::testing::Contains(V{"rm", "-f", "c0ffee"})));
    }
  }
  // The key pair was made once and reused.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/cache/sshprobe/testkey"));
  // One line for two runs shows that the second found the pair. The blank after -N is the
  // separator before the empty last argument, as echo joins its arguments with spaces.
  EXPECT_EQ(rt::ReadFile(dir_ + "/docker/keygen").value_or(""),
            "-t ed25519 -f " + dir_ + "/cache/sshprobe/testkey -N \n");
}

// The whole road: container address, the agent's bridge, sshd, ssh.
TEST_F(SSHProbeTest, SSHWorksThroughARealAgent) {
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/unshare"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " missing";
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root for private mount namespaces";
  if (::access((bin_ + "/taskling").c_str(), X_OK) != 0) GTEST_SKIP() << "taskling program not built";

  // A test sshd on loopback with its own configuration.
  std::string out;
  rt::Command hk({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"});
  ASSERT_TRUE(hk.CombinedOutput(&out).ok()) << out;
  const std::string sshd_port = std::to_string(rt::testutil::FreeLoopbackPort());
  // This path has to fit ZU_SETTING_TASKLING_SSH_ROOT_BASE below: the agent writes root's key file
  // under that base, and sshd must look in the same place.
  const std::string authorized = dir_ + "/rootbase/root/.ssh/authorized_keys";
  // StrictModes is off because sshd would otherwise check the owner and mode of the key file and
  // the directories above it. prohibit-password lets root in by key but not by password, and the
  // probe logs in by key.
  ASSERT_TRUE(rt::WriteFile(dir_ + "/sshd_config",
                            absl::StrCat("Port ", sshd_port, "\nListenAddress 127.0.0.1\nHostKey ", dir_,
                                         "/host_key\nPidFile ", dir_, "/sshd.pid\nAuthorizedKeysFile ", authorized,
                                         "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"))
                  .ok());
  // sshd gets its /run/sshd directory on a tmpfs seen only in this mount namespace. exec and -D
  // keep sshd in the process that was started, so stopping that process stops the server; -e sends
  // its log to standard error and so into sshd_log.
  rt::Command sshd({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs none /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f " + dir_ +
                        "/sshd_config"});
  rt::StringWriter sshd_log;
  sshd.stderr_writer = &sshd_log;
  sshd.new_process_group = true;
  ASSERT_TRUE(sshd.Start().ok());
  // Ends a child on every way out of the test, including a failed ASSERT or a skip, which return
  // early. Each guard is declared after its command and log writer, so it runs before they are
  // destroyed, and the agent is stopped before sshd.
  struct Stop {
    rt::Command& c;
    ~Stop() {
      c.Kill().IgnoreError();
      c.Wait().IgnoreError();
    }
  } stop_sshd{sshd};

  // The agent, bridging to that sshd.
  const std::string agent_port = std::to_string(rt::testutil::FreeLoopbackPort());
  std::filesystem::create_directories(dir_ + "/wd");
  rt::Command agent({bin_ + "/taskling", "--listen=127.0.0.1:" + agent_port, "--workdir=" + dir_ + "/wd"});
  agent.env = V{"PATH=/usr/bin:/bin", "TMPDIR=" + dir_, "ZU_SETTING_TASKLING_SSH_PORT=" + sshd_port,
                "ZU_SETTING_TASKLING_SSH_ROOT_BASE=" + dir_ + "/rootbase",
                "ZU_SETTING_TASKLING_SSH_HOME_BASE=" + dir_ + "/home"};
  rt::StringWriter agent_log;
  agent.stdout_writer = &agent_log;
  agent.stderr_writer = &agent_log;
  agent.new_process_group = true;
  ASSERT_TRUE(agent.Start().ok());
  Stop stop_agent{agent};

  bool up = rt::testutil::WaitUntilAccepting("127.0.0.1:" + sshd_port, absl::Seconds(5));
  if (!up) GTEST_SKIP() << "test sshd did not start: " << sshd_log.str();

  Inspect("127.0.0.1");
  ASSERT_EQ(Run({"-start-image=zuorg/builder"}, agent_port, true), 0)
      << err_ << "\nagent:\n" << agent_log.str() << "\nsshd:\n" << sshd_log.str();
  EXPECT_EQ(out_, "SSH works\n");
  EXPECT_THAT(err_, HasSubstr("ConnectSSH succeeded; testing connection..."));
  std::vector<V> calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (V{"rm", "-f", "c0ffee"}));

  // A second run with the running container reuses the key and removes nothing.
  ASSERT_EQ(Run({"-container=c0ffee"}, agent_port, true), 0) << err_;
  EXPECT_EQ(out_, "SSH works\n");
  EXPECT_THAT(Calls(), ElementsAre(V{"inspect", "c0ffee"}));
  std::string keygen = rt::ReadFile(dir_ + "/docker/keygen").value_or("");
  EXPECT_EQ(std::count(keygen.begin(), keygen.end(), '\n'), 1) << keygen;
  // The agent installed the test key for root.
  std::string pub = *rt::ReadFile(dir_ + "/cache/sshprobe/testkey.pub");
  // This compares the whole file, not a part of it: two runs with the same key must leave a single
  // line.
  EXPECT_EQ(rt::ReadFile(authorized).value_or(""), std::string(absl::StripTrailingAsciiWhitespace(pub)) + "\n");
}

// Changes the variables of the test process itself, so the old values are put back at the end; a
// failed EXPECT does not stop the test before that.
TEST(CacheDirTest, XDGThenHome) {
  const std::string old_xdg = rt::Getenv("XDG_CACHE_HOME"), old_home = rt::Getenv("HOME");
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(userCacheDir().value_or(""), "/x/cache");
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(userCacheDir().value_or(""), "/home/u/.cache");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(userCacheDir().ok());
  ::setenv("XDG_CACHE_HOME", old_xdg.c_str(), 1);
  ::setenv("HOME", old_home.c_str(), 1);
  if (old_xdg.empty()) ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace sshprobe
