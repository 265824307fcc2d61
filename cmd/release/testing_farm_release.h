// Test-only: the release program and lorrin run against the farm on one
// machine (build/bin/farm), as a remote-machine user of its coordinator,
// which they reach as the production coordinator.
//
//   farmrelease::Farm f(tmp);                  // the farm, every release host type served
//   ASSERT_TRUE(f.Up());
//   auto r = f.Release({"-target=linux-amd64", "-rev=" + f.Head(), "-version=zu1.14"}, dir);
//   f.Lorrin({"list"}).out;                    // "" once every lease ended
#ifndef ZU_CMD_RELEASE_TESTING_FARM_RELEASE_H_
#define ZU_CMD_RELEASE_TESTING_FARM_RELEASE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/farm/testing_farm.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_program.h"
#include "settings/settings.h"

namespace farmrelease {

// Each line written, with the time it arrived.
class TimedLines : public rt::Writer {
 public:
  absl::Status Write(std::string_view d) override {
    absl::MutexLock l(&mu_);
    part_.append(d);
    size_t nl;
    while ((nl = part_.find('\n')) != std::string::npos) {
      lines_.push_back({absl::Now(), part_.substr(0, nl)});
      part_.erase(0, nl + 1);
    }
    return absl::OkStatus();
  }
  std::vector<std::pair<absl::Time, std::string>> Lines() const {
    absl::MutexLock l(&mu_);
    return lines_;
  }
  std::string Text() const {
    std::string s;
    for (const auto& [t, l] : Lines()) s += l + "\n";
    return s;
  }

 private:
  mutable absl::Mutex mu_;
  std::string part_;
  std::vector<std::pair<absl::Time, std::string>> lines_;
};

struct Result {
  int code = -1;
  std::string out;
  std::vector<std::pair<absl::Time, std::string>> err;  // standard error's lines, timed
  absl::Duration wall;
  std::string Err() const {
    std::string s;
    for (const auto& [t, l] : err) s += l + "\n";
    return s;
  }
};

// The host types of the release targets whose machines are reverse agents.
inline const char kReverseTypes[] =
    "host-linux-arm-armfleet,host-linux-arm64-packet,host-darwin-10_15,host-linux-ppc64le-osu,host-linux-s390x";

class Farm {
 public:
  // reverseTypes: the host types of the farm's reverse agents. pathFirst:
  // a directory put first on the PATH of the farm and its machines.
  // vmCPUs: the local VM service's quota (a builder's VM takes its
  // machine type's CPUs of it).
  explicit Farm(const std::string& dir, const std::string& user = "rel1", const std::string& reverseTypes = kReverseTypes,
                const std::string& pathFirst = "", int vmCPUs = 8)
      : dir_(dir), user_(user), pathFirst_(pathFirst) {
    rt::MkdirAll(dir_ + "/home/.config/lorrin").IgnoreError();
    base_ = farmtest::FreePorts();
    rt::testutil::ScopedEnv::Vars vars = {{"HOME", dir_ + "/home"}};
    if (!pathFirst_.empty()) vars["PATH"] = pathFirst_ + ":" + rt::Getenv("PATH");
    rt::testutil::ScopedEnv env(vars);
    launcher_ = std::make_unique<farmtest::Launcher>(
        dir_ + "/state", base_, std::vector<std::string>{absl::StrCat("farm.vm_cpus=", vmCPUs), "farm.reverse_types=" + reverseTypes});
  }

  // Waits for the farm, then writes the user's token file.
  bool Up() {
    if (base_ == 0 || !launcher_->WaitUp(absl::Minutes(3))) return false;
    auto key = rt::ReadFile(dir_ + "/state/platform/secrets/builder-master-key");
    if (!key.ok()) return false;
    const std::string token = platform::builderkey::Key(std::string(absl::StripAsciiWhitespace(*key)), "user-" + user_);
    return rt::WriteFile(dir_ + "/home/.config/lorrin/user-" + user_ + ".token", token + "\n").ok();
  }
  farmtest::Launcher& launcher() { return *launcher_; }
  std::string Review() const { return launcher_->Review(); }

  // The head of the farm's toolchain repository.
  std::string Head() const {
    auto out = farmtest::Run({"git", "ls-remote", Review() + "/zu", "refs/heads/master"});
    if (!out.ok()) return "";
    return std::string(absl::StripAsciiWhitespace(out->substr(0, out->find('\t'))));
  }

  // The environment of the user's tools: the coordinator is the farm's,
  // trusted by its certificate; the source comes from its review server,
  // the bootstrap toolchains from its object store.
  std::vector<std::string> Env() const {
    return {"HOME=" + dir_ + "/home", "USER=" + user_, "SSL_CERT_FILE=" + dir_ + "/state/tls/roots.pem",
            settings::EnvName("coordinator_instance.prod_host") + "=" + absl::StrCat("localhost:", base_ + 4),
            settings::EnvName("release.git_url") + "=" + Review(),
            // The bootstrap archives are on the farm's object store.
            settings::EnvName("buildenv.objstore_public_host") + "=" + absl::StrCat("127.0.0.1:", base_ + 6)};
  }

  Result Release(const std::vector<std::string>& args, const std::string& dir) {
    return Run(rt::testutil::BinaryPath("release"), args, dir);
  }
  Result Lorrin(const std::vector<std::string>& args) { return Run(rt::testutil::BinaryPath("lorrin"), args, dir_); }
  // A program of the tree run as the user, with extra "KEY=value" entries
  // (a PATH among them replaces the one passed on).
  Result Run(const std::string& bin, const std::vector<std::string>& args, const std::string& dir,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::Command c(argv);
    std::vector<std::string> env = Env();
    bool path = false;
    for (const auto& e : extra) path = path || absl::StartsWith(e, "PATH=");
    env.insert(env.end(), extra.begin(), extra.end());
    if (!path) env.push_back("PATH=" + (pathFirst_.empty() ? "" : pathFirst_ + ":") + rt::Getenv("PATH"));
    c.env = env;
    c.dir = dir;
    rt::StringWriter out;
    TimedLines err;
    c.stdout_writer = &out;
    c.stderr_writer = &err;
    const absl::Time start = absl::Now();
    auto st = c.Run();
    Result r;
    r.wall = absl::Now() - start;
    r.code = st.ok() && st->exited ? st->exit_code : -1;
    r.out = out.str();
    r.err = err.Lines();
    return r;
  }

 private:
  std::string dir_, user_, pathFirst_;
  int base_ = 0;
  std::unique_ptr<farmtest::Launcher> launcher_;
};

}  // namespace farmrelease

#endif  // ZU_CMD_RELEASE_TESTING_FARM_RELEASE_H_
