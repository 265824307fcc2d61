// The README's terminal step on a farm of its own: a lease made with lorrin,
// a real ssh login through the coordinator's SSH gateway to the leased
// machine, and the host's /root/.ssh, /home and "/" as they were before,
// with the gateway's key added under the farm's state directory instead
// and no key file of the gateway's left in the temporary directory.
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/farm/testing_farm.h"
#include "gtest/gtest.h"
#include "runtime/digest.h"
#include "runtime/io.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"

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
    // The README's steps, with this farm's state directory and ports.
    const std::string script = absl::StrCat(R"sh(set -e
S=)sh", state, R"sh(
export HOME=)sh", tmp.path(), R"sh(/user
mkdir -p $HOME/.config/lorrin
printf user-kai | openssl dgst -md5 -r -hmac "$(cat $S/platform/secrets/builder-master-key)" \
  | cut -d' ' -f1 > $HOME/.config/lorrin/user-kai.token
export ZU_SETTING_TASKLING_LOCALDEV_COORDINATOR=localhost:)sh", base + 4, R"sh(
export ZU_SETTING_COORDINATOR_INSTANCE_DEV_CERT="$(cat $S/tls/cert.pem)"
ssh-keygen -q -t ed25519 -N '' -f $HOME/kai_key
cp $HOME/kai_key.pub $S/ssh/keys/kailindqvist.keys
L=$(USER=kai )sh", farmtest::BinaryDir(), R"sh(/bin/lorrin -localdev create linux-amd64)
echo "lease $L"
echo 'echo marker-$((40+2)); exit 0' | ssh -F /dev/null -o UserKnownHostsFile=$HOME/known_hosts \
  -o StrictHostKeyChecking=no -o BatchMode=yes -tt -i $HOME/kai_key -p )sh", base + farmtest::kGatewayPort, R"sh( $L@127.0.0.1
USER=kai )sh", farmtest::BinaryDir(), R"sh(/bin/lorrin -localdev destroy $L
)sh");
    auto out = farmtest::Run({"bash", "-c", script});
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
    EXPECT_EQ(farm.Stop(), "exit status 0");
  }
  for (size_t i = 0; i < std::size(watched); i++) {
    EXPECT_EQ(Changed(before[i], Snapshot(watched[i].dir, watched[i].depth)), "") << watched[i].dir;
  }
  EXPECT_TRUE(GatewayKeyFiles(tmpdir).empty()) << "the coordinator left its key file";
}

}  // namespace
