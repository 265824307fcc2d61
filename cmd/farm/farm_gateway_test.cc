// The README's terminal step on a farm of its own: a lease made with lorrin,
// a real ssh login through the coordinator's SSH gateway to the leased
// machine, and the host's /root/.ssh, /home and "/" as they were before,
// with the gateway's key added under the farm's state directory instead
// and no key file of the gateway's left in the temporary directory.
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/farm/testing_farm.h"
#include "cmd/farm/testing_readme.h"
#include "gtest/gtest.h"
#include "runtime/digest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"
#include "runtime/testing_terminal.h"

namespace {

// What a directory holds: each entry below it (down to depth levels; 0:
// the entries themselves), with its type, size and, for files, a digest.
std::map<std::string, std::string> Snapshot(const std::string& dir, int depth) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() >= depth) it.disable_recursion_pending();
    struct stat st;
    const std::string p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = absl::StrCat(st.st_mode, " ");
    if (S_ISREG(st.st_mode) && depth > 0) absl::StrAppend(&what, rt::FileDigestHex(rt::DigestKind::kSHA256, p).value_or("?"));
    out[p] = what;
  }
  return out;
}

// The entries whose snapshot differs, for a failure's message.
std::string Changed(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [p, v] : after) {
    auto it = before.find(p);
    if (it == before.end()) absl::StrAppend(&out, "new: ", p, "\n");
    else if (it->second != v) absl::StrAppend(&out, "changed: ", p, "\n");
  }
  for (const auto& [p, v] : before) {
    if (!after.count(p)) absl::StrAppend(&out, "gone: ", p, "\n");
  }
  return out;
}

std::vector<std::string> GatewayKeyFiles(const std::string& tmpdir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tmpdir, ec)) {
    if (absl::StartsWith(e.path().filename().string(), "ssh-priv-key-")) out.push_back(e.path().string());
  }
  return out;
}

// The README's lorrin steps and its terminal step, typed as they stand
// into a root shell without USER (only the ports are the test farm's, and
// the key and known-hosts files are the test's), end at the leased
// machine's prompt. Skipped without tmux.
void TheREADMEsStepsInARootShell(const farmtest::Launcher& farm, const std::string& dir) {
  if (!rt::LookPath("tmux").ok()) {
    std::printf("the README's steps in a root shell: skipped, tmux is not installed\n");
    return;
  }
  auto readme = rt::ReadFile(farmtest::SourceDir() + "/README.md");
  ASSERT_TRUE(readme.ok()) << readme.status();
  auto lease = farmtest::ReadmeBlock(*readme, "Developers lease one of the farm's machines");
  auto login = farmtest::ReadmeBlock(*readme, "The coordinator's SSH gateway (port 8165) gives");
  ASSERT_TRUE(lease.ok()) << lease.status();
  ASSERT_TRUE(login.ok()) << login.status();
  // The README's paths as they are, from a tree whose build directory holds
  // the farm's state and programs.
  const std::string tree = dir + "/tree", home = dir + "/root", tmp = dir + "/tmp";
  for (const std::string& d : {tree + "/build", home, tmp}) ASSERT_TRUE(rt::MkdirAll(d).ok()) << d;
  std::error_code ec;
  std::filesystem::create_directory_symlink(farm.State(), tree + "/build/state", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::create_directory_symlink(farmtest::BinaryDir() + "/bin", tree + "/build/bin", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto line = [&](const std::string& l) { return farmtest::OnPorts(l, farm.Base(), "/tmp/", tmp + "/"); };

  rt::testutil::Terminal t(dir + "/tmux.sock",
                           {"env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                            "HOME=" + home, "TERM=xterm", "bash", "--norc", "--noprofile", "-i"},
                           tree);
  ASSERT_TRUE(t.Start().ok());
  for (const auto& l : *lease) ASSERT_TRUE(t.TypeLine(line(l)).ok());
  ASSERT_TRUE(t.TypeLine("echo lease-steps-$?").ok());
  ASSERT_TRUE(t.WaitFor("lease-steps-0", absl::Minutes(8))) << t.Screen();
  std::string screen = t.Screen();
  EXPECT_TRUE(absl::StrContains(screen, "Linux vm ")) << screen;
  EXPECT_TRUE(absl::StrContains(screen, "user-root-linux-amd64-0\tlinux-amd64") ||
              absl::StrContains(screen, "user-root-linux-amd64-0 "))
      << screen;
  EXPECT_FALSE(absl::StrContains(screen, "user flag must be specified")) << screen;

  for (const auto& l : *login) ASSERT_TRUE(t.TypeLine(line(l)).ok());
  ASSERT_TRUE(t.WaitFor("Are you sure you want to continue connecting", absl::Minutes(8))) << t.Screen();
  ASSERT_TRUE(t.TypeLine("yes").ok());
  ASSERT_TRUE(t.WaitFor("# Happy debugging.", absl::Minutes(1))) << t.Screen();
  ASSERT_TRUE(t.TypeLine("echo marker-$((40+2)) on $(hostname)").ok());
  EXPECT_TRUE(t.WaitFor("marker-42 on ", absl::Minutes(1))) << t.Screen();
  ASSERT_TRUE(t.TypeLine("exit").ok());
  // Typed before ssh has let go of the terminal, the next line would go to
  // the closing session.
  ASSERT_TRUE(t.WaitFor("Connection to 127.0.0.1 closed.", absl::Minutes(1))) << t.Screen();
  ASSERT_TRUE(t.TypeLine("USER=kai build/bin/lorrin -localdev destroy $L; echo destroyed-$?").ok());
  EXPECT_TRUE(t.WaitFor("destroyed-0", absl::Minutes(1))) << t.Screen();
}

TEST(FarmGateway, TheREADMEsTerminalStepLeavesTheHostAlone) {
  if (::geteuid() != 0 || ::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0) {
    GTEST_SKIP() << "needs root, sshd and ssh (the farm's machines' SSH server)";
  }
  rt::testutil::TempDir tmp;
  const std::string state = tmp.path() + "/state", tmpdir = tmp.path() + "/tmp";
  ASSERT_TRUE(rt::MkdirAll(tmpdir).ok());
  const int base = farmtest::FreePorts();
  ASSERT_NE(base, 0);
  struct Watched {
    std::string dir;
    int depth;
  } watched[] = {{"/root/.ssh", 8}, {"/home", 8}, {"/", 0}};
  std::vector<std::map<std::string, std::string>> before;
  for (const auto& w : watched) before.push_back(Snapshot(w.dir, w.depth));

  {
    std::unique_ptr<farmtest::Launcher> started;
    {
      rt::testutil::ScopedEnv env({{"TMPDIR", tmpdir}});
      started = std::make_unique<farmtest::Launcher>(state, base, std::vector<std::string>{"farm.vm_cpus=4"});
    }
    farmtest::Launcher& farm = *started;
    ASSERT_TRUE(farm.WaitUp()) << farm.Output();
    // (On the way: the corpus server names its completed segments by the
    // download host's address, which its reader fetches them from, trusting
    // the farm's certificate.)
    for (const char* program : {"corpexd", "reposync"}) {
      const pid_t pid = farm.ChildRunning(program);
      ASSERT_NE(pid, 0) << program;
      std::string environ = rt::ReadFile(absl::StrCat("/proc/", pid, "/environ")).value_or("");
      EXPECT_TRUE(absl::StrContains(environ, absl::StrCat(std::string(1, '\0'), "ZU_SETTING_QCSLOG_OBJSTORE_PUBLIC_HOST=127.0.0.1:",
                                                          base + 6, std::string(1, '\0'))))
          << program;
    }
    auto out = farmtest::GatewayLogin(farm, tmp.path() + "/user");
    if (!out.ok()) {
      const std::string log = rt::ReadFile(state + "/logs/coordinator.log").value_or("");
      FAIL() << out.status() << "\nthe coordinator's log ends:\n" << log.substr(log.size() - std::min<size_t>(log.size(), 4000));
    }
    EXPECT_TRUE(absl::StrContains(*out, "marker-42")) << *out;
    EXPECT_TRUE(absl::StrContains(*out, "# Welcome to the lorrin ssh proxy, kai.")) << *out;
    // The gateway's key went to the farm's own root home.
    const std::string pub = rt::ReadFile(state + "/ssh/gateway_key.pub").value_or("?");
    EXPECT_TRUE(absl::StrContains(rt::ReadFile(state + "/machines/root/.ssh/authorized_keys").value_or(""),
                                  pub.substr(0, pub.find(" farm-ssh-gateway"))));
    EXPECT_EQ(GatewayKeyFiles(tmpdir).size(), 1u) << "the coordinator's key file while it runs";
    TheREADMEsStepsInARootShell(farm, tmp.path() + "/readme");
    EXPECT_EQ(farm.Stop(), "exit status 0");
  }
  for (size_t i = 0; i < std::size(watched); i++) {
    EXPECT_EQ(Changed(before[i], Snapshot(watched[i].dir, watched[i].depth)), "") << watched[i].dir;
  }
  EXPECT_TRUE(GatewayKeyFiles(tmpdir).empty()) << "the coordinator left its key file";
}

}  // namespace
