// For tests and benchmarks of the whole farm: the launcher (build/bin/farm)
// started on a state directory and free loopback ports, the results grid
// and the coordinator's running builds as JSON, commits pushed to the
// farm's review server, and the processes that belong to a farm.
//
//   farmtest::Launcher farm(tmp + "/state", farmtest::FreePorts(), {"farm.vm_cpus=4"});
//   if (!farm.WaitUp()) ...;
//   auto grid = farm.Grid();                               // hostdeck's "/?mode=json"
//   auto rev = farmtest::PushCommit(farm.Review() + "/zu", work, "fixture/tests",
//                                   [](const std::string& old) { return old + "t 0\n"; }, "fixture: t");
//   farm.Stop();                                           // SIGTERM; "exit status 0"
#ifndef ZU_CMD_FARM_TESTING_FARM_H_
#define ZU_CMD_FARM_TESTING_FARM_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/process.h"
#include "runtime/testing_output.h"
#include "types/status.h"

namespace farmtest {

// The build directory (ZU_BINARY_DIR, else the directory above the
// running program's) and the source tree (ZU_SOURCE_DIR, else the current
// directory).
std::string BinaryDir();
std::string SourceDir();

// The farm's ports: the launcher's -port and the twenty-four above it (the
// SSH gateway's is kGatewayPort above -port, the GitHub stand-in's
// kGitHubPort, dashlyn's kDashlynPort, tip's kTipPort, scmhost's
// kSCMHostPort).
inline constexpr int kFarmPorts = 25;
inline constexpr int kGatewayPort = 15;
inline constexpr int kRelayPort = 12;
inline constexpr int kGitHubPort = 17;
inline constexpr int kVannabotPort = 19;
inline constexpr int kDashlynPort = 20;
inline constexpr int kTipPort = 21;
inline constexpr int kSCMHostPort = 24;

// The first of kFarmPorts free loopback ports in a row
// (rt::testutil::FreeLoopbackPorts); 0 when none is found.
int FreePorts();

// Whether something accepts connections on the loopback port.
bool Answers(int port);

// Polls cond every `every` (on the runtime's clock) until it holds or
// limit passes. For what the farm's programs show only in their pages (the
// grid's cells, the running builds): they tell nobody when those change, so
// the pages are asked again. A line the launcher prints is waited for with
// WaitOutput instead.
bool Eventually(const std::function<bool()>& cond, absl::Duration limit,
                absl::Duration every = absl::Milliseconds(200));

// The farm's launcher as a child process. Settings are "name=value" pairs
// given to it as ZU_SETTING_<NAME> (settings of our own environment are not
// passed on).
class Launcher {
 public:
  Launcher(const std::string& state, int base, const std::vector<std::string>& settings = {});
  ~Launcher();  // SIGTERM and wait, unless Stop ran

  // Waits for the launcher's "The farm is up" line.
  bool WaitUp(absl::Duration limit = absl::Minutes(2));
  // Waits for text to appear in the launcher's output.
  bool WaitOutput(std::string_view text, absl::Duration limit) const { return out_.WaitForText(text, limit); }
  // SIGTERM; how the launcher ended ("exit status 0").
  std::string Stop();
  std::string Output() const { return out_.Text(); }
  // The process started: the farm's guard, whose one child is the launcher
  // proper, the parent of the farm's programs.
  pid_t Pid() const { return cmd_->Pid(); }
  // The launcher proper; 0 when it is not running.
  pid_t LauncherPid() const;
  const std::string& State() const { return state_; }

  std::string Review() const;     // the review server, http://127.0.0.1:<base>
  std::string Dashboard() const;  // hostdeck, http://127.0.0.1:<base+3>
  std::string Coordinator() const;  // https://localhost:<base+4>
  int Base() const { return base_; }

  // hostdeck's grid; an error while it does not answer.
  absl::StatusOr<types::BuildStatus> Grid() const;
  // The coordinator's running post-submit builds
  // ("/status/post-submit-active.json", over TLS with the farm's
  // certificate).
  absl::StatusOr<std::vector<types::ActivePostSubmitBuild>> ActiveBuilds() const;
  // A page of the coordinator, over TLS with the farm's certificate.
  absl::StatusOr<std::string> CoordinatorPage(const std::string& path) const;

  // The launcher's child that runs bin/<program>; 0 when there is none.
  pid_t ChildRunning(const std::string& program) const;

 private:
  std::string state_;
  int base_;
  rt::testutil::OutputRecorder out_;
  std::unique_ptr<rt::Command> cmd_;
  bool started_ = false, waited_ = false;
};

// The grid's cell of (repo, revision, builder): "ok", a failure's log URL,
// "" when empty; nullopt while the grid does not show it.
std::optional<std::string> Cell(const types::BuildStatus& grid, const std::string& repo, const std::string& rev,
                                const std::string& builder);
// The revisions of the repository's rows, newest first.
std::vector<std::string> Revisions(const types::BuildStatus& grid, const std::string& repo);

// The README's terminal step on farm, as a user with home directory home:
// the token of the lorrin user "user-kai", a key published for kai, a
// lease of linux-amd64, a login through the SSH gateway that runs
// "echo marker-$((40+2)); exit 0" on the machine, and the lease destroyed.
// The steps' combined output (the login's holds "marker-42"), or the
// error with it.
absl::StatusOr<std::string> GatewayLogin(const Launcher& farm, const std::string& home);

// Runs argv in dir; its combined output, or the error with that output.
absl::StatusOr<std::string> Run(std::vector<std::string> argv, const std::string& dir = "");

// In the clone work of repoURL (made when missing, else brought up to
// date), replaces file's text (empty when missing) by edit's answer,
// commits it with message and pushes it to master; the new commit's hash.
absl::StatusOr<std::string> PushCommit(const std::string& repoURL, const std::string& work, const std::string& file,
                                       const std::function<std::string(const std::string&)>& edit,
                                       const std::string& message);

// The files below dir whose bytes hold text, as they are or inside any gzip
// stream they hold (the dashboard's stored logs are gzip members in its
// database file).
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& text);

// Processes that belong to the farm of state: run in it, or given it in
// their environment (the local VMs' boot programs and agents among them),
// as "/proc/<pid> <command line>".
std::vector<std::string> ProcessesOf(const std::string& state);

}  // namespace farmtest

#endif  // ZU_CMD_FARM_TESTING_FARM_H_
