// Test-only: the real agent program started on loopback in a temporary
// directory, with its halt command pointed at a harmless stand-in.
#ifndef ZU_TASKLING_AGENTPROC_H_
#define ZU_TASKLING_AGENTPROC_H_

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "runtime/io.h"
#include "runtime/testing_output.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/testing_process.h"
#include "runtime/testing_program.h"
#include "settings/settings.h"
#include "taskling/client.h"

namespace taskling::testing {

inline std::string AgentBinary() {
  return rt::testutil::BinaryPath("taskling");
}

class LockedLog : public rt::testutil::OutputRecorder {
 public:
  std::string str() const { return Text(); }
};

class AgentProcess {
 public:
  struct Options {
    KeyPair kp;                      // served TLS pair and password
    std::vector<std::string> args;   // replaces the listening flags (reverse mode)
    std::vector<std::string> env;    // added to the environment
  };

  // Starts the agent; in direct mode waits until it accepts connections.
  static std::unique_ptr<AgentProcess> Start(Options o) {
    auto tmp = rt::MakeTempDir("taskling-client-");
    if (!tmp.ok()) return nullptr;
    std::unique_ptr<AgentProcess> a(new AgentProcess());
    a->tmp_ = *tmp;
    a->work_ = a->tmp_ + "/work";
    std::filesystem::create_directories(a->work_);
    a->halt_marker_ = a->tmp_ + "/halted";
    std::string standin = a->tmp_ + "/halt-standin.sh";
    rt::WriteFile(standin, "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + a->halt_marker_ + "'\n", 0755).IgnoreError();

    std::vector<std::string> argv = {AgentBinary()};
    if (o.args.empty()) {
      a->addr_ = rt::testutil::FreeLoopbackAddr();
      if (a->addr_.empty()) return nullptr;
      argv.insert(argv.end(), {"--workdir=" + a->work_, "--listen=" + a->addr_});
    } else {
      argv.insert(argv.end(), o.args.begin(), o.args.end());
    }
    std::vector<std::string> env;
    // An entry of o.env replaces the inherited one of its name (the first
    // of a name is the one a program sees).
    auto given = [&o](const std::string& e) {
      const std::string key = e.substr(0, e.find('=') + 1);
      for (const auto& x : o.env) {
        if (absl::StartsWith(x, key)) return true;
      }
      return false;
    };
    for (const auto& e : rt::Environ()) {
      if (!absl::StartsWith(e, "META_") && !absl::StartsWith(e, "ZU_SETTING_") && !given(e)) env.push_back(e);
    }
    env.push_back("TMPDIR=" + a->tmp_);
    env.push_back(settings::EnvName("taskling.halt_command") + "=" + standin);
    // The agent shares this machine: its outbound firewall would be the host's.
    env.push_back(settings::EnvName("taskling.iptables") + "=");
    if (!o.kp.IsZero()) {
      env.push_back("META_TLS_CERT=" + o.kp.CertPEM);
      env.push_back("META_TLS_KEY=" + o.kp.KeyPEM);
      env.push_back("META_PASSWORD=" + o.kp.Password());
    }
    env.insert(env.end(), o.env.begin(), o.env.end());
    a->cmd_ = std::make_unique<rt::Command>(argv);
    a->cmd_->env = env;
    a->cmd_->stdout_writer = &a->log_;
    a->cmd_->stderr_writer = &a->log_;
    a->cmd_->new_process_group = true;
    if (!a->cmd_->Start().ok()) return nullptr;
    a->running_ = true;
    if (!a->addr_.empty()) {
      AgentProcess* p = a.get();
      if (!rt::testutil::WaitUntilAccepting(a->addr_, absl::Seconds(20), [p] { return !p->ProcessAlive(); })) {
        return nullptr;
      }
    }
    return a;
  }

  ~AgentProcess() {
    Kill();
    rt::RemoveAll(tmp_).IgnoreError();
  }

  // Waits for the agent to end by itself within limit; its state text.
  std::string WaitExit(absl::Duration limit) {
    rt::testutil::ExitWatch exit;
    if (exit.Add(cmd_->Pid()) && !exit.Wait(limit)) return "still running";
    running_ = false;
    auto st = cmd_->Wait();
    return st.ok() ? st->String() : std::string(st.status().message());
  }

  void Kill() {
    if (!running_) return;
    running_ = false;
    cmd_->Kill().IgnoreError();
    cmd_->Wait().IgnoreError();
  }

  // Sends sig to the agent process alone.
  absl::Status Signal(int sig) { return cmd_->Signal(sig); }

  const std::string& addr() const { return addr_; }
  const std::string& tmp() const { return tmp_; }
  const std::string& work() const { return work_; }
  const std::string& halt_marker() const { return halt_marker_; }
  std::string log() { return log_.str(); }

 private:
  AgentProcess() = default;
  bool ProcessAlive() {
    // A zombie counts as ended.
    auto st = rt::ReadFile("/proc/" + std::to_string(cmd_->Pid()) + "/stat");
    if (!st.ok()) return false;
    size_t p = st->rfind(')');
    return p != std::string::npos && p + 2 < st->size() && (*st)[p + 2] != 'Z';
  }

  std::string tmp_, work_, addr_, halt_marker_;
  std::unique_ptr<rt::Command> cmd_;
  LockedLog log_;
  bool running_ = false;
};

}  // namespace taskling::testing

#endif  // ZU_TASKLING_AGENTPROC_H_
