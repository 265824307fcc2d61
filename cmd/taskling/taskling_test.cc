// The taskling program end to end: started on loopback, driven by curl and
// tar, stopped by a signal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "cmd/taskling/testing_agent.h"
#include "envutil/envutil.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/http/server.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_output.h"
#include "runtime/testing_program.h"
#include <atomic>

namespace taskling_agent {
namespace {

using testing::Do;
using testing::TempDir;

// Path of the agent's executable, which SetUp checks and Taskling normally puts first in argv; the
// noexec test places it inside a longer command line itself.
std::string Binary() {
  return rt::testutil::BinaryPath("taskling");
}

// A running taskling process with its log.
class Taskling {
 public:
  // Starts the process at once. A failed start is only remembered in started_, so the destructor
  // knows there is nothing to kill. With whole_argv, args is the complete command line, for
  // running the agent under another program.
  Taskling(std::vector<std::string> args, std::vector<std::string> env, bool whole_argv = false) {
    std::vector<std::string> argv;
    if (!whole_argv) argv.push_back(Binary());
    argv.insert(argv.end(), args.begin(), args.end());
    cmd_ = std::make_unique<rt::Command>(argv);
    std::vector<std::string> e = rt::Environ();
    e.insert(e.end(), env.begin(), env.end());
    cmd_->env = envutil::Dedup(false, e);  // the given entries win
    // Both streams go into one recorder, so a test can look for a message without knowing which
    // stream carries it.
    cmd_->stdout_writer = &log_;
    cmd_->stderr_writer = &log_;
    started_ = cmd_->Start().ok();
  }
  // Cleans up after a test that returned early on a failed assertion: the process is killed and
  // then reaped, so it neither keeps the port nor stays behind as a zombie. After Wait() there is
  // nothing left to do.
  ~Taskling() {
    if (started_ && !waited_) {
      cmd_->Kill().IgnoreError();
      cmd_->Wait().IgnoreError();
    }
  }
  bool WaitReady(const std::string& addr) {
    return rt::testutil::WaitUntilAccepting(addr, absl::Seconds(5), [this] {
      return Log().find("taskling starting.") != std::string::npos && exited();
    });
  }
  // Turns true when Wait() has returned; it does not ask the system about the process.
  bool exited() const { return waited_; }
  // Blocks until the process ends, so a test must have signalled a serving agent first. The result
  // is -1 when the wait fails or a signal killed the process, which keeps such an end apart from a
  // normal exit status. Setting waited_ stops the destructor from waiting a second time.
  int Wait() {
    auto st = cmd_->Wait();
    waited_ = true;
    return st.ok() && st->exited ? st->exit_code : -1;
  }
  void Signal(int sig) { cmd_->Signal(sig).IgnoreError(); }
  std::string Log() const { return log_.Text(); }
  // For messages that may arrive after the event a test has just caused; Log() gives only what has
  // been recorded so far.
  bool WaitForLog(std::string_view text) const { return log_.WaitForText(text); }

 private:
  // Declared before cmd_ and so destroyed after it, because the command holds pointers to this
  // recorder.
  rt::testutil::OutputRecorder log_;
  std::unique_ptr<rt::Command> cmd_;
  bool started_ = false, waited_ = false;
};

// Runs a shell pipeline; returns its exit status.
int Sh(const std::string& script, std::string* out = nullptr) {
  // The status of a pipeline is that of its last command: in "tar ... | curl ..." a failure of tar
  // alone goes unreported, and the tests compare the transferred content as well.
  rt::Command c({"/bin/sh", "-c", script});
  std::string o;
  absl::Status s = c.CombinedOutput(&o);
  // The output is stored on failure too, so that assertions can print it.
  if (out) *out = o;
  // Every failure becomes 1, whatever the script's own status, so callers can only tell zero from
  // non-zero.
  if (s.ok()) return 0;
  return 1;
}

class TasklingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may rely on the binary,
    // curl and tar being there.
    if (access(Binary().c_str(), X_OK) != 0) GTEST_SKIP() << "taskling binary not built at " << Binary();
    if (Sh("command -v curl && command -v tar") != 0) GTEST_SKIP() << "curl or tar missing";
    port_ = rt::testutil::FreeLoopbackPort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  TempDir tmp_;
  int port_ = 0;
  std::string addr_;
};

TEST_F(TasklingTest, CurlAndTarRoundTripExecAndGracefulStop) {
  // A stale work directory under TMPDIR is emptied at start.
  ASSERT_EQ(Sh("mkdir -p " + tmp_.path() + "/workdir/stale && chmod 555 " + tmp_.path() + "/workdir/stale"), 0);
  Taskling t({"-listen=" + addr_}, {"TMPDIR=" + tmp_.path(), "META_PASSWORD="});
  ASSERT_TRUE(t.WaitReady(addr_)) << t.Log();
  const std::string work = tmp_.path() + "/workdir";
  EXPECT_FALSE(testing::Exists(work + "/stale"));
  EXPECT_TRUE(testing::Exists(work + "/tmp"));
  EXPECT_TRUE(testing::Exists(work + "/zucache"));
  EXPECT_NE(t.Log().find("** WARNING ***  This server is unsafe and offers no security. Be careful."), std::string::npos);

  std::string src = tmp_.path() + "/src";
  // The sizes and names matter below: "package main" with its newline is 13 bytes, and the random
  // blob hardly compresses, so its transfer stays near 300,000 bytes.
  ASSERT_EQ(Sh("mkdir -p " + src + "/pkg/sub && printf 'package main\\n' > " + src + "/main.zu && head -c 300000 /dev/urandom > " +
               src + "/pkg/blob && printf 'x' > " + src + "/pkg/sub/x && chmod 755 " + src + "/main.zu"),
            0);
  std::string base = "http://" + addr_;
  std::string out;
  // With "-T -" curl uploads from standard input without knowing the length, so this covers a
  // request body of undeclared size.
  ASSERT_EQ(Sh("tar czf - -C " + src + " . | curl -sS -f -T - '" + base + "/writetgz?dir=unpacked'", &out), 0) << out;
  EXPECT_EQ(out, "OK");
  ASSERT_EQ(Sh("curl -sS -f '" + base + "/ls?dir=unpacked&recursive=1&digest=1'", &out), 0);
  std::vector<std::string> lines = absl::StrSplit(out, '\n', absl::SkipEmpty());
  // Directories are listed too: main.zu, pkg, pkg/blob, pkg/sub and pkg/sub/x make five lines,
  // with the blob at index 2.
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_TRUE(absl::StartsWith(lines[0], "-rwxr-xr-x\tmain.zu\t13\t")) << lines[0];
  std::string sha;
  ASSERT_EQ(Sh("sha1sum " + src + "/pkg/blob | cut -c1-40", &sha), 0);
  EXPECT_TRUE(absl::EndsWith(lines[2], "\t" + std::string(absl::StripAsciiWhitespace(sha)))) << lines[2];
  // Fetches the tree once with the default compression and once with pargzip=0, into back1 and
  // back2. diff -r compares names and contents but not permissions.
  for (const std::string q : {"", "&pargzip=0"}) {
    std::string back = tmp_.path() + "/back" + (q.empty() ? "1" : "2");
    ASSERT_EQ(Sh("mkdir -p " + back + " && curl -sS -f '" + base + "/tgz?dir=unpacked" + q + "' | tar xzf - -C " + back +
                 " && diff -r " + src + " " + back, &out),
              0)
        << out;
  }

  auto r = Do(addr_, "POST", "/exec", "mode=sys&cmd=/bin/echo&cmdArg=hi");
  EXPECT_EQ(r.body, "hi\n");
  EXPECT_EQ(r.trailer, "Process-State: ok\r\n");
  // The body is form-encoded, so "exit+1" reaches the shell as "exit 1". The command's failure is
  // reported in the trailer, after any output has been sent.
  r = Do(addr_, "POST", "/exec", "mode=sys&cmd=/bin/sh&cmdArg=-c&cmdArg=exit+1");
  EXPECT_EQ(r.trailer, "Process-State: exit status 1\r\n");
  // Without mode=sys the command is looked up under the work directory, which is why the error
  // names work + "/missing".
  r = Do(addr_, "POST", "/exec", "cmd=missing");
  EXPECT_EQ(r.trailer, "Process-State: fork/exec " + work + "/missing: no such file or directory\r\n");
  ASSERT_EQ(Sh("curl -sS -f -d mode=sys -d cmd=/bin/echo -d cmdArg=hi " + base + "/exec", &out), 0);
  EXPECT_EQ(out, "hi\n");

  // Closing the connection kills a running sleep.
  {
    // A raw connection lets the test hang up at a chosen moment, while the command is still
    // running.
    auto c = rt::net::Dial(rt::Background(), "tcp", addr_);
    ASSERT_TRUE(c.ok());
    std::string body = "mode=sys&cmd=/bin/sleep&cmdArg=1234";
    ASSERT_TRUE((*c)->Write("POST /exec HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
                    .ok());
    char buf[512];
    ASSERT_TRUE((*c)->Read(buf, sizeof buf).ok());  // the header: the command runs
    EXPECT_EQ(Sh("pgrep -f 'sleep 1234'"), 0);
    (*c)->Close().IgnoreError();
    // The kill follows the hang-up on the agent's side, so the log line has to be waited for.
    EXPECT_TRUE(t.WaitForLog("Run = signal: killed")) << t.Log();
  }

  // A graceful stop must end in status 0. Wait comes before the log checks because the last
  // message is written just as the process shuts down.
  t.Signal(SIGTERM);
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_NE(t.Log().find("received signal terminated; shutting down gracefully."), std::string::npos);
  EXPECT_NE(t.Log().find("graceful shutdown complete."), std::string::npos) << t.Log();
}

TEST_F(TasklingTest, PasswordFromAFileAndTLS) {
  if (Sh("command -v openssl") != 0) GTEST_SKIP() << "openssl missing";
  std::string cert = tmp_ / "cert.pem", key = tmp_ / "key.pem", pw = tmp_ / "pw";
  // The certificate is self-signed, hence -k in the curl calls below, and -nodes leaves the key
  // without a passphrase so the agent can load it unattended.
  ASSERT_EQ(Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
               " -days 1 -subj /CN=localhost 2>&1"),
            0);
  ASSERT_TRUE(rt::WriteFile(pw, "pw\n").ok());  // the file's bytes, newline included
  // A value starting with @ names a file whose contents become the value.
  Taskling t({"-listen=" + addr_, "-workdir=" + tmp_.path()},
             {"META_PASSWORD=@" + pw, "META_TLS_CERT=@" + cert, "META_TLS_KEY=@" + key});
  ASSERT_TRUE(t.WaitReady(addr_)) << t.Log();
  std::string base = "https://localhost:" + std::to_string(port_), out;
  // The root page answers without credentials, while /status below demands the password.
  ASSERT_EQ(Sh("curl -sS -k " + base + "/", &out), 0) << out;
  EXPECT_EQ(out, "taskling running on linux-amd64\n");
  // There is no -f here, so curl prints the error body and still exits 0. -w then appends a space
  // and the status code, which gives the body's newline followed by " 403".
  ASSERT_EQ(Sh("curl -sS -k -w ' %{http_code}' " + base + "/status", &out), 0);
  EXPECT_EQ(out, "invalid password\n 403");
  ASSERT_EQ(Sh("curl -sS -k -u 'u:pw' -w ' %{http_code}' " + base + "/status", &out), 0);
  EXPECT_EQ(out, "invalid password\n 403");  // the newline is part of the password
  // printf supplies the newline that curl's -u leaves out, so the encoded credentials match the
  // file byte for byte.
  ASSERT_EQ(Sh("curl -sS -k -H \"Authorization: Basic $(printf 'u:pw\\n' | base64)\" " + base + "/status", &out), 0);
  EXPECT_EQ(out, "{\"Version\":25}");
  // The streamed routes work over TLS too.
  std::string auth = " -H \"Authorization: Basic $(printf 'u:pw\\n' | base64)\" ";
  // -workdir is the temporary directory itself, so a file written there is at once visible to the
  // agent's routes without an upload.
  ASSERT_TRUE(rt::WriteFile(tmp_ / "f.txt", "over tls").ok());
  ASSERT_EQ(Sh("curl -sS -k -f" + auth + "'" + base + "/tgz?dir=' | tar xzOf - f.txt", &out), 0) << out;
  EXPECT_EQ(out, "over tls");
  ASSERT_EQ(Sh("curl -sS -k -f" + auth + "'" + base + "/ls'", &out), 0) << out;
  EXPECT_NE(out.find("\tf.txt\t8\t"), std::string::npos) << out;
}

TEST_F(TasklingTest, StartUpFailures) {
  // Each case pairs a bad command line or environment with text the agent must log before it gives
  // up.
  struct Case {
    std::vector<std::string> args, env;
    std::string log;
  } cases[] = {
      {{"-listen=" + addr_, "-workdir=" + tmp_.path()}, {"META_TLS_CERT=x", "META_TLS_KEY="},
       "tls-cert and tls-key must both be supplied, or neither."},
      {{"-listen=" + addr_, "-workdir=" + tmp_.path() + "/nope"}, {}, "invalid --workdir"},
      {{"-listen=" + addr_, "-workdir=" + tmp_.path()}, {"META_PASSWORD=@" + tmp_.path() + "/missing"},
       "Error reading file for QCEMETA_password: "},
      {{"-bogus-flag"}, {}, "flag provided but not defined"},
  };
  for (const auto& c : cases) {
    Taskling t(c.args, c.env);
    // No signal is sent: the process has to end by itself, and a case that started serving would
    // block here.
    int code = t.Wait();
    EXPECT_NE(code, 0) << c.log;
    EXPECT_NE(t.Log().find(c.log), std::string::npos) << t.Log();
  }
  // localhost: listen addresses give no warning.
  Taskling t({"-listen=localhost:" + std::to_string(port_), "-workdir=" + tmp_.path()}, {});
  ASSERT_TRUE(t.WaitReady(addr_)) << t.Log();
  EXPECT_EQ(t.Log().find("WARNING"), std::string::npos);
  t.Signal(SIGINT);
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_NE(t.Log().find("received signal interrupt"), std::string::npos);
}

// No -coordinator is given, so the default localhost:8119 is dialled, and the expected end is a
// failed dial with status 1. The work directory exists all the same, because it is set up before
// dialling, and its name carries the reverse type so that it differs from the direct-mode one.
TEST_F(TasklingTest, ReverseModeUsesItsOwnWorkdirAndNeverListens) {
  Taskling t({"-reverse-type=host-x", "-listen=" + addr_}, {"TMPDIR=" + tmp_.path()});
  EXPECT_EQ(t.Wait(), 1);
  EXPECT_TRUE(testing::Exists(tmp_.path() + "/workdir-host-x/tmp"));
  EXPECT_FALSE(testing::Exists(tmp_.path() + "/workdir"));
  EXPECT_EQ(t.Log().find("Listening on"), std::string::npos) << t.Log();
  EXPECT_NE(t.Log().find("Error dialing coordinator: "), std::string::npos) << t.Log();
}

TEST_F(TasklingTest, NoexecTmpfsIsRemountedAndUsed) {
  // Tries the mount in a throwaway namespace first, since it needs privileges that many test
  // environments lack. The mount disappears with that namespace.
  if (Sh("unshare -m sh -c 'mount -t tmpfs tmpfs " + tmp_.path() + "'") != 0) {
    GTEST_SKIP() << "cannot mount inside a new mount namespace here";
  }
  std::string d = tmp_ / "ramdisk";
  ASSERT_EQ(Sh("mkdir -p " + d), 0);
  // unshare runs sh in its own process, and exec then replaces sh with env and env with the agent.
  // The process id therefore stays the same throughout, and Signal reaches the agent rather than a
  // wrapper.
  Taskling t({"unshare", "-m", "sh", "-c",
              "mount -t tmpfs -o noexec tmpfs " + d + " && exec env ZU_SETTING_TASKLING_TMPFS_WORKDIR=" + d + " " +
                  Binary() + " -listen=" + addr_},
             {}, /*whole_argv=*/true);
  ASSERT_TRUE(t.WaitReady(addr_)) << t.Log();
  EXPECT_NE(t.Log().find("tmpfs " + d + " is noexec; remounting"), std::string::npos) << t.Log();
  EXPECT_NE(t.Log().find("using tmpfs " + d + " as workdir."), std::string::npos) << t.Log();
  // The tmpfs is mounted only in the agent's namespace; the test sees an empty directory at the
  // same path. Everything about its content is therefore asked of the agent over HTTP.
  EXPECT_EQ(Do(addr_, "GET", "/workdir").body, d);
  // Commands can run from it.
  ASSERT_EQ(Do(addr_, "PUT", "/write?path=run.sh&mode=493", "#!/bin/sh\necho ran\n",
               "Content-Type: application/octet-stream\r\n").body, "OK");
  // Mode 493 is octal 0755, so the script was stored as executable. Its output shows that the
  // remount really lifted noexec.
  EXPECT_EQ(Do(addr_, "POST", "/exec", "cmd=run.sh").body, "ran\n");
  t.Signal(SIGTERM);
  t.Wait();
}

TEST_F(TasklingTest, CommandsAreRefusedOnceTheAndroidEmulatorEnds) {
  std::string emu = tmp_ / "emulator";
  // This emulator prints its arguments and exits with 0 straight away, so the agent sees it end
  // soon after the start, and the printed line reveals the options it was given.
  ASSERT_TRUE(rt::WriteFile(emu, "#!/bin/sh\necho \"emulator $*\"\n", 0755).ok());
  Taskling t({"-listen=" + addr_, "-workdir=" + tmp_.path()},
             {"ZU_BUILDER_ENV=android-amd64-emu", "ZU_SETTING_TASKLING_ANDROID_EMULATOR=" + emu});
  ASSERT_TRUE(t.WaitReady(addr_)) << t.Log();
  // The agent takes note of the emulator's end on a task of its own, and
  // says so once it has.
  ASSERT_TRUE(t.WaitForLog("Android emulator ended: exited without error; commands are refused from now on"))
      << t.Log();
  // /bin/true would succeed on its own, so the 500 can come only from the emulator check. The
  // request must follow the awaited log line, as commands may still be accepted before it.
  testing::RawResponse r = Do(addr_, "POST", "/exec", "mode=sys&cmd=/bin/true");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "android emulator not running: exited without error\n");
  // The agent passes the emulator's output on to its own, which reaches the
  // test on a copier task of its own.
  EXPECT_TRUE(t.WaitForLog("emulator @android-avd -no-audio -no-window -no-boot-anim -no-snapshot-save -wipe-data"))
      << t.Log();
}

TEST_F(TasklingTest, MacOSSetUpDerivesTheHostTypeUnlessAFlagNamesIt) {
  // Stand-ins for the macOS tools, found on PATH; the guest tools via their setting.
  std::string bin = tmp_ / "bin";
  ASSERT_EQ(Sh("mkdir -p " + bin), 0);
  ASSERT_TRUE(rt::WriteFile(bin + "/sw_vers", "#!/bin/sh\necho 10.15.7\n", 0755).ok());
  // Accepts any arguments and does nothing, so set-up steps that call defaults succeed on Linux.
  ASSERT_TRUE(rt::WriteFile(bin + "/defaults", "#!/bin/sh\nexit 0\n", 0755).ok());
  ASSERT_TRUE(rt::WriteFile(bin + "/vmtools", "#!/bin/sh\necho ' mac_10_15_host07b '\n", 0755).ok());
  std::vector<std::string> env = {"ZU_BUILDER_ENV=macstadium_vm", "PATH=" + bin + ":/usr/bin:/bin",
                                  "ZU_SETTING_TASKLING_VMWARE_TOOLS_DAEMON=" + bin + "/vmtools",
                                  "TMPDIR=" + tmp_.path()};
  {
    // The address is one where no coordinator is expected, so the dial fails and the process ends
    // by itself. The derived host type then shows in the directory name: version 10.15.7 and guest
    // value mac_10_15_host07b both agree with host-darwin-10_15.
    Taskling t({"-coordinator=127.0.0.1:1"}, env);
    t.Wait();
    EXPECT_TRUE(testing::Exists(tmp_.path() + "/workdir-host-darwin-10_15")) << t.Log();
  }
  {
    // Same machine, but the flag names the type, and it must win over the derived one.
    Taskling t({"-coordinator=127.0.0.1:1", "-reverse-type=host-flag"}, env);
    t.Wait();
    EXPECT_TRUE(testing::Exists(tmp_.path() + "/workdir-host-flag")) << t.Log();
  }
}

TEST_F(TasklingTest, EC2UserDataGivesThePassword) {
  // A stand-in of the EC2 instance metadata service on loopback.
  std::atomic<int> user_data_fetches{0};
  rt::http::Server md([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.url.path == "/latest/meta-data/") {
      w.Write("instance-id\n").IgnoreError();
    } else if (r.url.path == "/latest/user-data") {
      user_data_fetches++;
      w.Write(R"({"tls_password":"ec2pw","hostType":"host-linux-arm"})").IgnoreError();
    } else {
      rt::http::NotFound(w, r);
    }
  });
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The address is taken before the listener is moved into the serving task, after which *l no
  // longer owns it.
  std::string md_addr = (*l)->Addr();
  rt::TaskGroup g;
  EXPECT_TRUE(g.Spawn([&md, l = std::shared_ptr<rt::net::Listener>(std::move(*l))]() mutable {
    md.ServeShared(l).IgnoreError();
  }).ok());
  {
    // The password in the environment differs from the one in the user data, so the status checks
    // below show which source wins.
    Taskling t({"-listen=" + addr_, "-workdir=" + tmp_.path()},
               {"ZU_SETTING_TASKLING_EC2_METADATA_URL=http://" + md_addr, "META_PASSWORD=ignored"});
    ASSERT_TRUE(t.WaitReady(addr_)) << t.Log();
    EXPECT_EQ(t.Log().find("WARNING"), std::string::npos) << t.Log();  // EC2 machines are not warned about
    EXPECT_EQ(Do(addr_, "GET", "/status").status, 403);
    EXPECT_EQ(Do(addr_, "GET", "/status", "", "Authorization: Basic dTplYzJwdw==\r\n").status, 200);  // u:ec2pw
    EXPECT_EQ(user_data_fetches, 1);  // read once for all three keys
    t.Signal(SIGTERM);
    EXPECT_EQ(t.Wait(), 0);
  }
  // Close comes before the wait because it makes ServeShared return; the other way round, g.Wait()
  // would block. The agent has already ended in the inner block and needs the service no more.
  md.Close();
  g.Wait();
}

TEST_F(TasklingTest, OutboundFirewallInANetworkNamespace) {
  if (Sh("command -v ip && unshare -n sh -c 'iptables -S OUTPUT'") != 0) {
    GTEST_SKIP() << "no ip tool, or no iptables in a new network namespace here";
  }
  // The agent's output comes through a pipe, read up to the line it logs
  // once it listens, and then on into its log.
  const std::string out_pipe = tmp_.path() + "/out", log = tmp_.path() + "/log";
  // A new network namespace starts with loopback down, hence "ip link set lo up", and has all
  // ports free, so a fixed one will do. The agent must run in the background, since opening the
  // pipe for writing blocks until descriptor 3 opens it for reading. That descriptor stays open
  // between the read loop and cat, so the agent does not lose its reader while the requests are
  // made.
  std::string script = absl::StrCat(
      "set -e\nip link set lo up\nmkfifo ", out_pipe, "\nZU_SETTING_TASKLING_IPTABLES=$(command -v iptables) ", Binary(), " -listen=127.0.0.1:5936 -workdir=", tmp_.path(),
      " >", out_pipe, " 2>&1 &\npid=$!\nexec 3<", out_pipe, "\n",
      "while IFS= read -r line <&3; do echo \"$line\" >>", log,
      "; case $line in *\"Listening on \"*) break;; esac; done\n",
      "cat <&3 >>", log, " &\n",
      "for i in 1 2; do curl -sS -d mode=sys -d cmd=/bin/true -d env=ZU_DISABLE_OUTBOUND_NETWORK=1 "
      "http://127.0.0.1:5936/exec; done\n",
      "iptables -S OUTPUT\nkill $pid\nwait $pid || true\n");
  std::string out;
  // The script is wrapped in single quotes, so it must contain none itself; its variables are then
  // expanded by the inner shell.
  ASSERT_EQ(Sh("unshare -n sh -c '" + script + "'", &out), 0) << out;
  std::vector<std::string> rules;
  // Keeps the appended rules and drops the chain's policy line and whatever the curl calls
  // printed.
  for (absl::string_view l : absl::StrSplit(out, '\n')) {
    if (absl::StartsWith(l, "-A OUTPUT")) rules.emplace_back(l);
  }
  ASSERT_EQ(rules.size(), 4u) << out;  // installed once, though asked twice
  // iptables lists rules in the order it tests them, so checking by index fixes their order as
  // well as their presence.
  EXPECT_NE(rules[0].find("-d 192.0.2.1/32"), std::string::npos) << rules[0];
  EXPECT_NE(rules[1].find("-d 10.0.0.0/8"), std::string::npos) << rules[1];
  EXPECT_NE(rules[2].find("--dport 22"), std::string::npos) << rules[2];
  EXPECT_NE(rules[3].find("--dport 443"), std::string::npos) << rules[3];
}

}  // namespace
}  // namespace taskling_agent
