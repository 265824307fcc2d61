// The agent process from start to end: the command line, the platform
// set-up chosen by ZU_BUILDER_ENV, configuration from the machine's
// metadata, the work directory, and serving in direct mode.
#ifndef ZU_CMD_TASKLING_STARTUP_H_
#define ZU_CMD_TASKLING_STARTUP_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "cmd/taskling/agent.h"
#include "runtime/net/conn.h"
#include "runtime/http/server.h"

namespace taskling_agent {

// Process-wide state, set during start-up and only read afterwards.
struct Process {
  std::string work_dir;
  bool halt_entire_os = true;
  bool reboot_on_halt = false;
  std::string listen_addr = "AUTO";
  std::string reverse_type;
  std::string coordinator = "localhost:8119";
  std::string hostname;
  bool in_kube = false;
  std::string tmp_dir;      // processTmpDirEnv
  std::string zucache_dir;  // processZuCacheEnv
  std::string inherited_zuroot_bootstrap;
  std::string password;
};

// Reverse mode (dialCoordinator) is linked in by the reverse-mode package,
// which registers it here; it serves the agent over connections it opens and
// returns when the coordinator closes the registered connection.
using ReverseDialer = std::function<absl::Status(Process& p, std::shared_ptr<Agent> agent)>;
void SetReverseDialer(ReverseDialer d);

// Whether the machine is on the firm's cloud (its metadata server answers).
bool OnCloud();
// Whether the EC2 instance metadata service is available (setting
// "taskling.ec2_metadata_url"; empty: not on EC2).
bool OnEC2();

// metadataValue: the text configured for key on this machine, or "".
// Failures to read configuration that exists end the process.
std::string MetadataValue(const Process& p, const std::string& key);
// Makes the next MetadataValue read the EC2 user data again (tests).
void ForgetEC2UserDataForTest();

// vmwareGetInfo: the VMware guest-info value of key (setting
// "taskling.vmware_tools_daemon"), "" when the tools report "No value
// found"; any other failure of the tools ends the process.
std::string VMwareGetInfo(const std::string& key);

// defaultListenAddr.
std::string DefaultListenAddr(const Process& p);

// setWorkdirToTmpfsLinux on the tmpfs at path (setting
// "taskling.tmpfs_workdir", "/workdir"): the path when usable, else "".
std::string TmpfsWorkdir(const std::string& path);

// Step 11 to 14 of start-up: chooses, empties and creates the work
// directories and sets WORKDIR and ZUROOT_BOOTSTRAP. Errors are fatal to
// the caller.
absl::Status SetUpWorkDir(Process& p);

// The whole start-up; never returns.
[[noreturn]] void Main(int argc, char** argv);

// The options of the agent's server: a connection must send a complete
// request head within the "taskling.read_header_timeout" setting (also the
// longest wait between requests); a request in progress has no time limit.
rt::http::ServerOptions AgentServerOptions();

// listenForCoordinator: serves agent on l until SIGINT or SIGTERM (when
// handle_signals) or until stop fires, then shuts down gracefully within 5
// seconds. Returns the exit status the process should end with.
int ServeDirect(std::shared_ptr<Agent> agent, std::unique_ptr<rt::net::Listener> l, const std::string& cert_pem,
                const std::string& key_pem, bool handle_signals);

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_STARTUP_H_
