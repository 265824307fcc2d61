// "/exec" over real HTTP on loopback.
#include <signal.h>
#include <sys/stat.h>

#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "cmd/taskling/agent.h"
#include "cmd/taskling/fsutil.h"
#include "cmd/taskling/testing_agent.h"
#include "gtest/gtest.h"
#include "runtime/testing_log.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/testing_process.h"
#include "settings/settings.h"

namespace taskling_agent {
namespace {

using testing::AgentServer;
using testing::Do;
using testing::TempDir;

// Encodes the pairs in the given order and keeps repeated names, so a test can post several "env"
// or "path" values. Escaping keeps an inner "=" apart from the separator: {"env", "A=1"} becomes
// env=A%3D1.
std::string Form(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string s;
  for (const auto& [k, v] : kv) {
    if (!s.empty()) s += "&";
    s += rt::http::QueryEscape(k) + "=" + rt::http::QueryEscape(v);
  }
  return s;
}

// ConsumePrefix cuts the name off line, so what is left is the value alone. The fallback text
// makes a comparison fail readably when the response had no such trailer.
std::string State(const testing::RawResponse& r) {
  for (absl::string_view line : absl::StrSplit(r.trailer, "\r\n")) {
    if (absl::ConsumePrefix(&line, "Process-State: ")) return std::string(line);
  }
  return "<no trailer>";
}

// Each test gets its own directory and server. wd_ is declared before srv_, so the server is
// destroyed first, while its directory still exists.
class ExecTest : public ::testing::Test {
 protected:
  ExecTest() {
    Config cfg;
    cfg.work_dir = wd_.path() + "/work";
    cfg.tmp_dir = cfg.work_dir + "/tmp";
    cfg.zucache_dir = cfg.work_dir + "/zucache";
    cfg.inherited_zuroot_bootstrap = "/inherited/bootstrap";
    // The values differ from those the tests post, so the output shows where a variable came from.
    // ZUROOT_BOOTSTRAP names a directory that does not exist yet, and both secrets share the text
    // "secret-", so one search covers them.
    cfg.base_env = {"PATH=/usr/bin:/bin", "ZUROOT_BOOTSTRAP=" + cfg.work_dir + "/zu1.4", "KEEP=agent",
                    "WORKDIR=" + cfg.work_dir, "META_TLS_KEY=secret-key", "META_PASSWORD=secret-pw",
                    "META_TLS_CERT=public-cert"};
    srv_ = std::make_unique<AgentServer>(cfg);
    // Commands of mode "sys" start in the work directory by default, and some tests run one before
    // any Script call has created it.
    MkdirAll(work(), 0755).IgnoreError();
  }
  std::string work() const { return wd_.path() + "/work"; }
  testing::RawResponse Exec(const std::vector<std::pair<std::string, std::string>>& kv,
                            const std::string& proto = "HTTP/1.1") {
    return Do(srv_->addr(), "POST", "/exec", Form(kv), "", proto);
  }
  // A failed ASSERT here returns from this helper only; the test goes on and fails at the command
  // that misses its script.
  void Script(const std::string& rel, const std::string& body) {
    std::string p = work() + "/" + rel;
    MkdirAll(p.substr(0, p.rfind('/')), 0755).IgnoreError();
    ASSERT_TRUE(rt::WriteFile(p, "#!/bin/sh\n" + body, 0755).ok());
  }

  TempDir wd_;
  std::unique_ptr<AgentServer> srv_;
};

TEST_F(ExecTest, OutcomesInTheTrailer) {
  auto r = Exec({{"mode", "sys"}, {"cmd", "/bin/echo"}, {"cmdArg", "hi"}});
  EXPECT_EQ(r.status, 200);
  // The 200 goes out before the outcome of the command is known, so the outcome has to follow the
  // body as an announced trailer.
  EXPECT_NE(r.head.find("Trailer: Process-State"), std::string::npos);
  EXPECT_EQ(r.body, "hi\n");
  EXPECT_EQ(State(r), "ok");

  Script("fail.sh", "echo out; echo err >&2; exit 1\n");
  r = Exec({{"cmd", "fail.sh"}});
  EXPECT_EQ(r.status, 200);
  // Both output streams land in one body, in the order they were written.
  EXPECT_EQ(r.body, "out\nerr\n");
  EXPECT_EQ(State(r), "exit status 1");

  Script("killself.sh", "kill -9 $$\n");
  EXPECT_EQ(State(Exec({{"cmd", "killself.sh"}})), "signal: killed");

  // Without mode "sys" the command is looked up beneath the work directory, which is why the error
  // names a full path there and no search of PATH.
  r = Exec({{"cmd", "nocmd"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(State(r), "fork/exec " + work() + "/nocmd: no such file or directory");

  r = Exec({{"mode", "sys"}, {"cmd", "no-such-program-xyz"}});
  EXPECT_EQ(State(r), "exec: \"no-such-program-xyz\": executable file not found in $PATH");

  // Form values of the body come before those of the query string.
  r = Do(srv_->addr(), "POST", "/exec?mode=sys&cmd=/bin/false", "cmd=/bin/echo&cmdArg=from+body");
  // cmd is given twice and the body's /bin/echo wins over /bin/false, while mode is taken from the
  // query because the body has none. The "+" decodes to a space.
  EXPECT_EQ(r.body, "from body\n");

  // A bare name is found on the agent's PATH, not the command's.
  r = Exec({{"mode", "sys"}, {"cmd", "echo"}, {"cmdArg", "found"}, {"path", "/nonexistent"}});
  EXPECT_EQ(r.body, "found\n");
}

// A NUL byte in the command, an argument or an environment entry fails the
// start instead of running a shortened command.
TEST_F(ExecTest, NulBytesFailTheStart) {
  using namespace std::string_literals;
  // The s suffix in the rows below keeps the bytes after the NUL. A plain literal would be cut
  // there, and the row would test an ordinary command.
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    std::string state;
  } cases[] = {
      {{{"mode", "sys"}, {"cmd", "/bin/echo\0ignored"s}}, "exec: argument contains a NUL byte"},
      {{{"mode", "sys"}, {"cmd", "/bin/echo"}, {"cmdArg", "shown\0hidden"s}}, "exec: argument contains a NUL byte"},
      {{{"mode", "sys"}, {"cmd", "/bin/echo"}, {"env", "A=1\0B=2"s}}, "exec: environment entry contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.form);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // rfind with position 0 is a prefix test, so the state may carry more text after the expected
    // words.
    EXPECT_EQ(State(r).rfind(c.state, 0), 0u) << State(r);
  }
}

TEST_F(ExecTest, Refusals) {
  // These requests are turned down before anything runs, so the HTTP status carries the failure.
  // Outside mode "sys", a cmd that is absolute or climbs out gets the same answer as a missing
  // one.
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    std::string text;
  } cases[] = {
      {{{"mode", "sys"}}, "requires 'cmd' parameter\n"},
      {{{"cmd", "../x"}}, "requires 'cmd' parameter\n"},
      {{{"cmd", "/bin/echo"}}, "requires 'cmd' parameter\n"},
      {{{"cmd", "x"}, {"dir", "../.."}}, "bogus 'dir' parameter\n"},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.form);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
  }
  // Trailers need chunked encoding, which HTTP/1.0 does not have, so the outcome could not be
  // reported.
  auto r = Exec({{"mode", "sys"}, {"cmd", "/bin/true"}}, "HTTP/1.0");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "HTTP/1.1 or higher required\n");

  srv_->agent().SetAndroidEmuDead("exited without error");
  r = Exec({{"mode", "sys"}, {"cmd", "/bin/true"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "android emulator not running: exited without error\n");
}

TEST_F(ExecTest, WorkingDirectory) {
  Script("src/make.bash", "pwd\n");
  // By default a script runs in its own directory, here src, and a "sys" command in the work
  // directory; dir overrides both, and the absolute "/" is accepted in mode "sys".
  EXPECT_EQ(Exec({{"cmd", "src/make.bash"}}).body, work() + "/src\n");
  ASSERT_TRUE(MkdirAll(work() + "/other", 0755).ok());
  EXPECT_EQ(Exec({{"cmd", "src/make.bash"}, {"dir", "other"}}).body, work() + "/other\n");
  EXPECT_EQ(Exec({{"mode", "sys"}, {"cmd", "/bin/pwd"}}).body, work() + "\n");
  EXPECT_EQ(Exec({{"mode", "sys"}, {"cmd", "/bin/pwd"}, {"dir", "/"}}).body, "/\n");
  EXPECT_EQ(Exec({{"mode", "sys"}, {"cmd", "/bin/pwd"}, {"dir", "other"}}).body, work() + "/other\n");
}

TEST_F(ExecTest, Environment) {
  // ${PATH-unset} prints "unset" only if PATH is absent, which tells a removed PATH from an empty
  // one.
  Script("env.sh", "echo \"TMPDIR=$TMPDIR ZUCACHE=$ZUCACHE KEEP=$KEEP FOO=$FOO PATH=${PATH-unset} "
                   "BOOT=$ZUROOT_BOOTSTRAP\"\n");
  auto r = Exec({{"cmd", "env.sh"}, {"env", "TMPDIR=/x"}, {"env", "KEEP=posted"}, {"env", "FOO=1"}, {"env", "FOO=2"},
                 {"path", "$WORKDIR/bin"}, {"path", "$PATH"}});
  // The agent's TMPDIR beats the posted /x, the posted KEEP beats the base value, and the later
  // FOO wins. PATH is the expanded $WORKDIR/bin joined with the old PATH. BOOT is the inherited
  // value because work/zu1.4 is still missing.
  EXPECT_EQ(r.body, "TMPDIR=" + work() + "/tmp ZUCACHE=" + work() + "/zucache KEEP=posted FOO=2 PATH=" + work() +
                        "/bin:/usr/bin:/bin BOOT=/inherited/bootstrap\n");
  // Once the bootstrap toolchain is unpacked the agent's own value stays.
  ASSERT_TRUE(MkdirAll(work() + "/zu1.4", 0755).ok());
  r = Exec({{"cmd", "env.sh"}});
  EXPECT_NE(r.body.find("BOOT=" + work() + "/zu1.4\n"), std::string::npos) << r.body;
  // env is run directly because a shell may supply a PATH of its own and hide the removal.
  r = Exec({{"mode", "sys"}, {"cmd", "/usr/bin/env"}, {"path", "$EMPTY"}});
  EXPECT_EQ(r.body.find("PATH="), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("KEEP=agent\n"), std::string::npos) << r.body;
  // Query values reach cmd but never the list parameters.
  r = Do(srv_->addr(), "POST", "/exec?cmd=env.sh&env=FOO=q", "");
  // The space after "FOO=" comes from the script's echo line and proves that the value is empty.
  EXPECT_NE(r.body.find("FOO= "), std::string::npos) << r.body;

  r = Exec({{"mode", "sys"}, {"cmd", "/bin/true"}, {"debug", "1"}});
  EXPECT_EQ(r.body.rfind(":: Running /bin/true with args [\"/bin/true\"] and env [", 0), 0u) << r.body;
}

// The agent's key and password (environment values of a pod) stay out of
// commands' environments and of the "/exec" log line.
TEST_F(ExecTest, AgentSecretsKeptFromCommands) {
  rt::testutil::LogCapture logs;
  auto r = Exec({{"mode", "sys"}, {"cmd", "/usr/bin/env"}});
  EXPECT_EQ(r.body.find("secret-"), std::string::npos) << r.body;
  // A variable with the same META_ prefix must pass, so the filter cannot simply drop the prefix.
  EXPECT_NE(r.body.find("META_TLS_CERT=public-cert\n"), std::string::npos) << r.body;
  // Without this line the next check would also hold if nothing had been logged.
  EXPECT_GE(logs.Count("Running /usr/bin/env"), 1);
  EXPECT_EQ(logs.Count("secret-"), 0);
}

TEST_F(ExecTest, OutboundFirewallRunsOnce) {
  TempDir d;
  std::string script = d / "iptables";
  // The script appends its arguments as one line per call, so the file lists the calls in order.
  ASSERT_TRUE(rt::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + d.path() + "/calls\n", 0755).ok());
  {
    settings::ScopedOverride firewall({{"taskling.iptables", script}, {"buildenv.prod.static_ip", "192.0.2.99"}});
    for (int i = 0; i < 2; i++) {
      auto r = Exec({{"mode", "sys"}, {"cmd", "/bin/true"}, {"env", "ZU_DISABLE_OUTBOUND_NETWORK=1"}});
      EXPECT_EQ(State(r), "ok");
    }
  }
  std::vector<std::string> calls = absl::StrSplit(*rt::ReadFile(d / "calls"), '\n', absl::SkipEmpty());
  // Two requests leave four calls; installing the rules for each request would leave eight.
  ASSERT_EQ(calls.size(), 4u);
  // iptables acts on the first rule that matches, so the order counts: the accept for the
  // configured address is inserted at position 1, the reject for port 22 at position 3.
  EXPECT_EQ(calls[0], "-I OUTPUT 1 -m state --state NEW -d 192.0.2.99 -p tcp -j ACCEPT");
  EXPECT_EQ(calls[3], "-I OUTPUT 3 -m state --state NEW -p tcp --dport 22 -j REJECT --reject-with icmp-host-prohibited");
}

// An agent that shares its machine (no iptables program set) runs the
// command and says the firewall was not installed: its rules would be the
// host's.
TEST_F(ExecTest, OutboundFirewallNotInstalledWithoutAProgram) {
  rt::testutil::LogCapture logs;
  settings::ScopedOverride none({{"taskling.iptables", ""}});
  auto r = Exec({{"mode", "sys"}, {"cmd", "/bin/true"}, {"env", "ZU_DISABLE_OUTBOUND_NETWORK=1"}});
  EXPECT_EQ(State(r), "ok");
  EXPECT_EQ(logs.Count("outbound firewall not installed"), 1);
}

TEST_F(ExecTest, OutputStreamsAndClientGoneKills) {
  // The background sleep gives up the command's output, so it does not hold that stream open. The
  // final exec keeps the shell's process id, so fg.pid names the sleep that must die.
  Script("slow.sh",
         "sleep 30 >/dev/null 2>&1 &\necho $! > " + work() + "/bg.pid\necho $$ > " + work() +
             "/fg.pid\necho started\nexec sleep 30\n");
  auto c = rt::net::Dial(rt::Background(), "tcp", srv_->addr());
  ASSERT_TRUE(c.ok());
  std::string body = "cmd=slow.sh";
  ASSERT_TRUE((*c)->Write("POST /exec HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
                  .ok());
  // The header and the first line arrive while the command still runs.
  std::string got;
  char buf[4096];
  (*c)->SetReadDeadline(absl::Now() + absl::Seconds(10)).IgnoreError();
  // The response may arrive in pieces, so reads are gathered until the word appears; the deadline
  // turns a response held back until exit into a failure.
  while (got.find("started") == std::string::npos) {
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0) << got;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
  int fg = 0, bg = 0;
  // The script writes both files before it prints "started", so they are complete by now.
  ASSERT_TRUE(absl::SimpleAtoi(absl::StripAsciiWhitespace(*rt::ReadFile(work() + "/fg.pid")), &fg));
  ASSERT_TRUE(absl::SimpleAtoi(absl::StripAsciiWhitespace(*rt::ReadFile(work() + "/bg.pid")), &bg));
  // The watch has to be in place before the connection closes, while the process is certain to be
  // there.
  rt::testutil::ExitWatch command;
  ASSERT_TRUE(command.Add(fg));
  (*c)->Close().IgnoreError();
  EXPECT_TRUE(command.Wait(absl::Seconds(5))) << "the command outlived its client";
  // Signal 0 delivers nothing and only asks whether the process exists. The kill after it spares
  // the machine the rest of the 30 seconds.
  EXPECT_EQ(kill(bg, 0), 0) << "the background process should survive";
  kill(bg, SIGKILL);
}

}  // namespace
}  // namespace taskling_agent
