// The build agent's HTTP service: the route table and its handlers (files,
// archives, listings, status, halt, debug and command execution), shared by
// direct mode and by the reverse mode, which serves the same handler over
// connections it opens itself.
//
//   auto agent = std::make_shared<taskling_agent::Agent>(cfg);
//   rt::http::Server srv(agent->Handler());
//   srv.Serve(std::move(listener));   // any rt::net::Listener
//
// Every path a request names is relative to the work directory.
#ifndef ZU_CMD_TASKLING_AGENT_H_
#define ZU_CMD_TASKLING_AGENT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"
#include "runtime/sync.h"

namespace taskling_agent {

// The agent protocol version reported by "/status".
inline constexpr int kProtocolVersion = 25;

// Settings for the machine facilities the handlers reach (tests point them
// at stand-ins): "taskling.halt_command" ("/bin/halt"), "taskling.reboot_command"
// ("reboot"), "taskling.iptables" ("/sbin/iptables"),
// "buildenv.prod.static_ip" (address the outbound firewall still allows).

// What start-up hands to the handlers; read-only once serving starts.
struct Config {
  std::string work_dir;                    // workDir
  std::string password;                    // empty: no check
  std::string tmp_dir;                     // processTmpDirEnv (TMPDIR of commands)
  std::string zucache_dir;                 // processZuCacheEnv (ZUCACHE of commands)
  std::string inherited_zuroot_bootstrap;  // ZUROOT_BOOTSTRAP the process started with
  bool halt_entire_os = true;              // -halt
  bool reboot_on_halt = false;             // -reboot
  // Environment of commands before the posted entries; empty: the process's
  // own environment at the time of the request.
  std::vector<std::string> base_env;
  // Ends the process (doHalt). Tests replace it; default std::exit.
  std::function<void(int)> exit;
  // Times the halt's delays; null: the real clock. Must outlive the halt.
  rt::Clock* clock = nullptr;
};

class Agent {
 public:
  explicit Agent(Config cfg);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The route table with the password wrapper on the protected routes. The
  // handler holds a reference to this Agent; keep the Agent alive (shared_ptr)
  // while any server uses it.
  rt::http::Handler Handler();

  // Marks the Android emulator as ended: every later "/exec" is refused.
  void SetAndroidEmuDead(const std::string& why);

  const Config& config() const { return cfg_; }

  // Handlers, exposed for the reverse mode and for tests.
  void HandleRoot(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleZuroutines(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleX(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleGetTGZ(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleWriteTGZ(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleWrite(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleRemoveAll(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleWorkDir(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleStatus(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleLs(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleHalt(rt::http::ResponseWriter& w, rt::http::Request& r);
  void HandleExec(rt::http::ResponseWriter& w, rt::http::Request& r);

 private:
  bool MkdirAllWorkdirOr500(rt::http::ResponseWriter& w);
  // MkdirAllWorkdirOr500, then the work directory opened (O_PATH); the
  // caller owns the descriptor. -1 once the error is answered.
  int OpenWorkdirOr500(rt::http::ResponseWriter& w);
  static void DoHalt(const Config& cfg);
  void DisableOutboundNetwork();

  Config cfg_;
  rt::Once disable_net_once_;
  rt::Event android_emu_dead_;
  absl::Mutex emu_mu_;
  std::string android_emu_err_ ABSL_GUARDED_BY(emu_mu_);
};

// Wraps h: when password is non-empty, a request whose Basic authorization
// password differs (or is missing) gets 403 "invalid password".
rt::http::Handler RequirePassword(std::string password, rt::http::Handler h);

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_AGENT_H_
