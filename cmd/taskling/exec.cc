/*
 * Runs one command for an HTTP client and streams its output back while it runs. The handler
 * checks the request, works out program and directory, sends status 200, and then builds the
 * environment from the agent's own values, the posted ones and the agent's directories. From that
 * point a failure can no longer change the status, so the outcome travels in the trailer
 * Process-State: "ok", an exit state or an error text. A request can also ask for the outbound
 * firewall, which is installed at most once per agent.
 */
#include "cmd/taskling/exec.h"

#include <sys/stat.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "cmd/taskling/agent.h"
#include "cmd/taskling/fsutil.h"
#include "cmd/taskling/serveutil.h"
#include "envutil/envutil.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "settings/settings.h"

namespace taskling_agent {
namespace {

settings::Setting kIptables("taskling.iptables", "/sbin/iptables",
                            "iptables program of the outbound firewall; empty: the firewall is not installed (an "
                            "agent that shares its machine, whose firewall is not its own)");

using rt::http::Request;
using rt::http::ResponseWriter;

// Passes each write to the answer and flushes it at once.
class FlushWriter : public rt::Writer {
 public:
  explicit FlushWriter(ResponseWriter& rw) : rw_(rw) {}
  // The command's stdout and stderr share this writer, so the lock keeps a write and its flush
  // together. Without the flush, short output could sit in a buffer until the command ends.
  absl::Status Write(std::string_view data) override {
    absl::MutexLock l(&mu_);
    absl::Status s = rw_.Write(data);
    if (s.ok()) s = rw_.Flush();
    return s;
  }

 private:
  absl::Mutex mu_;
  ResponseWriter& rw_;
};

// The part before the last slash: "/wd/src/run" gives "/wd/src", "/run" gives "/", and a name
// without a slash gives ".".
std::string Dirname(const std::string& p) {
  size_t i = p.rfind('/');
  if (i == std::string::npos) return ".";
  return i == 0 ? "/" : p.substr(0, i);
}

std::string Quoted(const std::vector<std::string>& v) {
  std::vector<std::string> q;
  for (const auto& s : v) q.push_back(rt::Quote(s));
  return rt::FormatList(q);
}

}  // namespace

// Returns the value of the first entry with that name. The result is empty both for "NAME=" and
// for a missing name; found, which may be null, tells the two apart.
std::string EnvValue(const std::vector<std::string>& env, const std::string& name, bool* found) {
  const std::string prefix = name + "=";
  for (const auto& e : env) {
    if (e.compare(0, prefix.size(), prefix) == 0) {
      if (found) *found = true;
      return e.substr(prefix.size());
    }
  }
  if (found) *found = false;
  return "";
}

// Works on its own copy, so the caller's list keeps the secrets. The "=" is part of the match, so
// a longer name such as META_PASSWORD_FILE stays.
std::vector<std::string> WithoutAgentSecrets(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) {
    return e.rfind("META_TLS_KEY=", 0) == 0 || e.rfind("META_PASSWORD=", 0) == 0;
  });
  return env;
}

// Builds PATH from the requested elements. With the work directory "/wd" and PATH=/bin, the
// elements "$WORKDIR/bin" and "$PATH" give PATH=/wd/bin:/bin. An empty request leaves the
// environment as it is.
std::vector<std::string> SetPathEnv(std::vector<std::string> env, const std::vector<std::string>& path,
                                    const std::string& workdir) {
  if (path.empty()) return env;
  int idx = -1;
  std::string prev;
  for (size_t i = 0; i < env.size(); i++) {
    if (env[i].rfind("PATH=", 0) == 0) {
      idx = static_cast<int>(i);
      prev = env[i].substr(5);
      break;
    }
  }
  // Counts only as the sole element, and removes the variable instead of setting it to an empty
  // value.
  if (path.size() == 1 && path[0] == "$EMPTY") {
    if (idx >= 0) env.erase(env.begin() + idx);
    return env;
  }
  std::vector<std::string> elems;
  for (const auto& p : path) {
    // Replaced only when it is the whole element, whereas $WORKDIR is replaced anywhere inside
    // one.
    if (p == "$PATH") {
      elems.push_back(prev);
    } else {
      elems.push_back(absl::StrReplaceAll(p, {{"$WORKDIR", workdir}}));
    }
  }
  std::string entry = "PATH=" + absl::StrJoin(elems, ":");
  if (idx >= 0) {
    env[idx] = entry;
  } else {
    env.push_back(entry);
  }
  return env;
}

void Agent::DisableOutboundNetwork() {
  if (kIptables.Get().empty()) {
    rt::log::Print("outbound firewall not installed: no iptables program (setting taskling.iptables)");
    return;
  }
  // The first matching rule decides, so the two exceptions must stand before the rejections. Each
  // insertion pushes later rules down: the last one, also put at 3, moves the rule for port 443 to
  // 4. Matching NEW leaves connections that are already open alone, and ports other than 443 and
  // 22 are not rejected here.
  const std::vector<std::vector<std::string>> rules = {
      {"-I", "OUTPUT", "1", "-m", "state", "--state", "NEW", "-d", buildenv::ProdStaticIP(), "-p", "tcp", "-j",
       "ACCEPT"},
      {"-I", "OUTPUT", "2", "-m", "state", "--state", "NEW", "-d", "10.0.0.0/8", "-p", "tcp", "-j", "ACCEPT"},
      {"-I", "OUTPUT", "3", "-m", "state", "--state", "NEW", "-p", "tcp", "--dport", "443", "-j", "REJECT",
       "--reject-with", "icmp-host-prohibited"},
      {"-I", "OUTPUT", "3", "-m", "state", "--state", "NEW", "-p", "tcp", "--dport", "22", "-j", "REJECT",
       "--reject-with", "icmp-host-prohibited"},
  };
  for (const auto& args : rules) {
    std::vector<std::string> argv = {kIptables.Get()};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::Command c(argv);
    std::string out;
    if (absl::Status s = c.CombinedOutput(&out); !s.ok()) {
      // A rule that fails is logged and the rest are still tried; the command that asked for the
      // firewall runs either way.
      rt::log::Printf("failed to run %s: %s, %s", rt::FormatList(argv), s.message(), out);
    }
  }
}

void Agent::HandleExec(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return Refuse(w, "requires POST method", 400);
  // The result is sent as a trailer, which needs the chunked bodies of HTTP/1.1.
  if (r.proto == "HTTP/1.0" || r.proto == "HTTP/0.9") return Refuse(w, "HTTP/1.1 or higher required", 400);
  if (!MkdirAllWorkdirOr500(w)) return;
  for (const std::string& d : {cfg_.tmp_dir, cfg_.zucache_dir}) {
    if (d.empty()) continue;
    if (absl::Status s = MkdirAll(d, 0755); !s.ok()) return Refuse(w, std::string(s.message()), 500);
  }
  if (android_emu_dead_.Fired()) {
    std::string why;
    {
      // The reason is written elsewhere under this lock, so it is copied out before the answer is
      // sent.
      absl::MutexLock l(&emu_mu_);
      why = android_emu_err_;
    }
    return Refuse(w, "android emulator not running: " + why, 500);
  }
  // A trailer has to be announced in the headers, before they are sent below; its value follows at
  // the end.
  w.header().Set("Trailer", "Process-State");
  r.ParseForm().IgnoreError();  // what parses counts
  std::string cmd_param = r.FormValue("cmd");
  std::string dir_param = r.FormValue("dir");
  const bool sys_mode = r.FormValue("mode") == "sys";
  const bool debug = ParseBool(r.FormValue("debug"));
  std::string abs_cmd, dir;
  // In sys mode the command may be a bare name or any path. Otherwise it must be a valid relative
  // path below the work directory, and it runs in its own directory unless another is given:
  // "src/run" under "/wd" runs in "/wd/src".
  if (sys_mode) {
    if (cmd_param.empty()) return Refuse(w, "requires 'cmd' parameter", 400);
    abs_cmd = cmd_param;
    if (dir_param.empty()) {
      dir = cfg_.work_dir;
    } else if (dir_param[0] == '/') {
      dir = dir_param;
    } else {
      dir = JoinPath(cfg_.work_dir, dir_param);
    }
  } else {
    if (!ValidRelPath(cmd_param)) return Refuse(w, "requires 'cmd' parameter", 400);
    abs_cmd = JoinPath(cfg_.work_dir, cmd_param);
    if (!dir_param.empty()) {
      if (!ValidRelPath(dir_param)) return Refuse(w, "bogus 'dir' parameter", 400);
      dir = JoinPath(cfg_.work_dir, dir_param);
    } else {
      dir = Dirname(abs_cmd);
    }
  }
  // Sent before the command starts, so the client can follow the output; the checks that answer
  // with an error status must all come before this.
  w.WriteHeader(200);
  w.Flush().IgnoreError();

  // The environment: the agent's own, less its secrets (a pod's key and
  // password arrive as environment values), then what the request adds.
  std::vector<std::string> env = WithoutAgentSecrets(cfg_.base_env.empty() ? rt::Environ() : cfg_.base_env);
  std::vector<std::string> posted = AllValues(r.PostForm(), "env");
  bool found = false;
  std::string disable = EnvValue(posted, "ZU_DISABLE_OUTBOUND_NETWORK", &found);
  // Only the posted values can ask for this. The rules apply to the machine and are not taken out
  // here, so later commands run under them too.
  if (found && ParseBool(disable)) disable_net_once_.Do([this] { DisableOutboundNetwork(); });
  env.insert(env.end(), posted.begin(), posted.end());
  if (!cfg_.tmp_dir.empty()) env.push_back("TMPDIR=" + cfg_.tmp_dir);
  if (!cfg_.zucache_dir.empty()) env.push_back("ZUCACHE=" + cfg_.zucache_dir);
  std::string bootstrap = EnvValue(env, "ZUROOT_BOOTSTRAP");
  if (!bootstrap.empty() && !cfg_.inherited_zuroot_bootstrap.empty()) {
    struct stat st;
    // Falls back only when the path does not exist; another lstat error keeps the requested value.
    // lstat does not follow links, so a dangling link counts as existing.
    if (lstat(bootstrap.c_str(), &st) != 0 && errno == ENOENT) {
      env.push_back("ZUROOT_BOOTSTRAP=" + cfg_.inherited_zuroot_bootstrap);
    }
  }
  env = SetPathEnv(std::move(env), AllValues(r.PostForm(), "path"), cfg_.work_dir);
  env = envutil::Dedup(false, env);

  std::vector<std::string> argv = {abs_cmd};
  std::vector<std::string> args = AllValues(r.PostForm(), "cmdArg");
  argv.insert(argv.end(), args.begin(), args.end());

  FlushWriter out(w);
  // The writer's address tells apart the log lines of commands that run at the same time.
  const std::string id = absl::StrFormat("%p", static_cast<const void*>(&out));
  rt::log::Printf("[%s] Running %s with args %s and env %s in dir %s", id, abs_cmd, Quoted(argv), Quoted(env), dir);
  if (debug) {
    out.Write(absl::StrFormat(":: Running %s with args %s and env %s in dir %s\n\n", abs_cmd, Quoted(argv),
                              Quoted(env), dir))
        .IgnoreError();
  }

  absl::Time t0 = absl::Now();
  std::string state;
  // A bare command name is found on the agent's own PATH, not the command's.
  std::string program = abs_cmd;
  absl::Status start_err;
  if (abs_cmd.find('/') == std::string::npos) {
    auto lp = rt::LookPath(abs_cmd);
    if (lp.ok()) {
      program = *lp;
    } else {
      // Kept instead of returned, since status 200 is already out; it becomes the Process-State
      // below.
      start_err = lp.status();
    }
  }
  if (!start_err.ok()) {
    state = std::string(start_err.message());
  } else {
    argv[0] = program;
    rt::Command c(argv);
    c.env = env;
    c.dir = dir;
    c.stdout_writer = &out;
    c.stderr_writer = &out;
    absl::Status s = c.Start();
    if (!s.ok()) {
      state = std::string(s.message());
    } else {
      // Killer: the client going away kills the command's own process.
      rt::Registration killer = w.ClientGone().OnFire([&c] {
        if (absl::Status ks = c.Kill(); !ks.ok()) rt::log::Printf("Kill failed: %s", ks.message());
      });
      auto ps = c.Wait();
      // The callback holds a reference to the command, so it is withdrawn as soon as the wait is
      // over and before the command goes out of scope.
      killer.Reset();
      if (!ps.ok()) {
        state = std::string(ps.status().message());
      } else if (ps->Success()) {
        state = "ok";
      } else {
        state = ps->String();
      }
    }
  }
  // Set after the last output, because the trailer follows the body. Each outcome, a failed start
  // included, passes through here.
  w.header().Set("Process-State", state);
  rt::log::Printf("[%s] Run = %s, after %s", id, state, rt::FormatDuration(absl::Now() - t0));
}

}  // namespace taskling_agent
