/*
 * Joins a client's HTTP connection to the SSH server on localhost. A request is checked, may add a
 * key on disk, passes the once-only start decision, and dials the local port before the HTTP
 * connection is taken over and bridged. That order lets a failed dial still be answered with an
 * HTTP status; after a successful takeover, failures can only close the connections. The start
 * decision is shared by all requests and guarded by a mutex, while a started sshd is kept running
 * by a task that outlives the request.
 */
#include "cmd/taskling/ssh.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "cmd/taskling/agent.h"
#include "cmd/taskling/serveutil.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/bridge.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/stdio.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace taskling_agent {

namespace {

settings::Int kSSHPort("taskling.ssh_port", 2200, "port of the machine's SSH server on localhost", 1, 65535);
settings::Setting kSSHRootBase("taskling.ssh_root_base", "/", "directory holding root's home directory");
settings::Setting kSSHHomeBase("taskling.ssh_home_base", "/home", "directory holding the other users' homes");
settings::Setting kSSHD("taskling.sshd", "/usr/sbin/sshd", "SSH server started in Linux containers");
settings::Setting kSSHDRunDir("taskling.sshd_run_dir", "/var/run/sshd", "run directory the SSH server needs");
settings::Setting kBootstub("taskling.bootstub", "/usr/local/bin/bootstub",
                            "the first-stage loader, whose presence marks an agent container");

// Guards the decision to start an SSH server, made on the bridge's first use.
absl::Mutex ssh_server_mu;
// Replaced as a whole rather than rearmed: a request that already copied the pointer keeps its own
// object alive and finishes with it.
std::shared_ptr<rt::Once> ssh_server_once ABSL_GUARDED_BY(ssh_server_mu) = std::make_shared<rt::Once>();

std::shared_ptr<rt::Once> SSHServerOnce() {
  absl::MutexLock l(&ssh_server_mu);
  return ssh_server_once;
}

// A base ending in a slash gets no second one: "/" and "root" give "/root", "/home" and "builder"
// give "/home/builder".
std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return absl::EndsWith(a, "/") ? a + b : a + "/" + b;
}

// Creates each prefix in turn: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4, the end counting as
// a slash. The empty prefix before a leading slash is skipped. The mode reaches new directories
// only, and the umask can narrow it.
absl::Status MkdirAllMode(const std::string& path, mode_t mode) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    cur = path.substr(0, i);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return rt::ErrnoError(errno, "mkdir " + cur);
  }
  // EEXIST is also reported for a plain file, so the final path must still be shown to be a
  // directory.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return rt::ErrnoError(errno, "stat " + path);
  if (!S_ISDIR(st.st_mode)) return absl::FailedPreconditionError(absl::StrCat("mkdir ", path, ": not a directory"));
  return absl::OkStatus();
}

std::string SSHAddr() { return "localhost:" + std::to_string(kSSHPort.Get()); }

// The SSH server loop: sshd in debug mode serves one connection and ends, so
// it is started again, at most once a second.
void SSHServerLoop() {
  rt::Writer* errw = rt::Stderr();
  for (;;) {
    absl::Time start = absl::Now();
    rt::Command c({kSSHD.Get(), "-D", "-p", std::to_string(kSSHPort.Get()), "-d", "-d"});
    c.stderr_writer = errw;
    absl::Status s = c.Start();
    if (!s.ok()) {
      rt::log::Printf("starting sshd: %s", s.message());
      return;
    }
    rt::log::Print("sshd started.");
    auto st = c.Wait();
    rt::log::Printf("sshd exited: %s; restarting", st.ok() ? st->String() : std::string(st.status().message()));
    // The second is measured from the start: a run of 0.3 s is followed by a sleep of 0.7 s, a
    // longer run than 1 s by none.
    absl::Duration since = absl::Now() - start;
    if (since < absl::Seconds(1)) rt::SleepFor(rt::Background(), absl::Seconds(1) - since).IgnoreError();
  }
}

// Pauses grow from 10 ms to 400 ms, 8.2 s in total besides the dials. Running out is only logged,
// since the handler makes its own dials afterwards.
void WaitLocalSSH() {
  for (int i = 1; i <= 40; ++i) {
    rt::SleepFor(rt::Background(), absl::Milliseconds(10) * i).IgnoreError();
    auto c = rt::net::Dial(rt::Background(), "tcp", SSHAddr());
    if (c.ok()) {
      (*c)->Close().IgnoreError();
      rt::log::Print("sshd connected.");
      return;
    }
  }
  rt::log::Print("timeout waiting for sshd to come up");
}

void StartSSHServerLinux() {
  rt::log::Print("start ssh server for linux");
  if (absl::Status s = MkdirAllMode(kSSHDRunDir.Get(), 0700); !s.ok()) {
    rt::log::Printf("creating /var/run/sshd: %s", s.message());
    return;
  }
  // The loop gets its own task because it normally does not return; the run directory must exist
  // before its first sshd.
  if (absl::Status s = rt::Spawn(SSHServerLoop); !s.ok()) {
    rt::log::Printf("starting the ssh server: %s", s.message());
    return;
  }
  WaitLocalSSH();
}

void StartSSHServer() {
  if (InLinuxContainer()) {
    StartSSHServerLinux();
    return;
  }
  // Nothing fails here: the handler still dials, so an SSH server that is already running gets
  // used.
  rt::log::Print("start ssh server: don't know how to start SSH server on this host type");
}

}  // namespace

void ResetSSHServerDecisionForTest() {
  absl::MutexLock l(&ssh_server_mu);
  ssh_server_once = std::make_shared<rt::Once>();
}

int NumProcs() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    const char* p = e->d_name;
    // An empty name would otherwise pass the digit test below, which starts out true.
    if (*p == '\0') continue;
    bool digits = true;
    for (; *p; ++p) digits = digits && absl::ascii_isdigit(static_cast<unsigned char>(*p));
    if (digits) ++n;
  }
  ::closedir(d);
  return n;
}

bool InLinuxContainer() {
  // Three processes still qualify and four do not; the count includes the agent itself.
  if (NumProcs() >= 4) return false;
  struct stat st;
  return ::stat(kBootstub.Get().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string AuthorizedKeysPath(const std::string& user) {
  std::string base = user == "root" ? kSSHRootBase.Get() : kSSHHomeBase.Get();
  return JoinPath(JoinPath(JoinPath(base, user), ".ssh"), "authorized_keys");
}

absl::Status AppendSSHAuthorizedKey(const std::string& user, const std::string& key) {
  // The name becomes one element of a path used to create directories, so it must not climb or
  // branch. A NUL byte would cut the path short in the system calls.
  if (user.empty() || user == "." || user == ".." || absl::StrContains(user, "/") ||
      absl::StrContains(user, std::string(1, '\0'))) {
    return absl::InvalidArgumentError(absl::StrCat("invalid user name ", rt::Quote(user)));
  }
  // One line only: a line break would smuggle further entries into the file.
  if (key.find_first_of("\r\n") != std::string::npos || absl::StrContains(key, std::string(1, '\0'))) {
    return absl::InvalidArgumentError("authorized key must be a single line");
  }
  const std::string file = AuthorizedKeysPath(user);
  const std::string dir = file.substr(0, file.rfind('/'));
  RT_RETURN_IF_ERROR(MkdirAllMode(dir, 0700));
  // An existing directory keeps its old mode through MkdirAllMode, so the mode is set explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) return rt::ErrnoError(errno, "chmod " + dir);
  auto existing = rt::ReadFile(file);
  // A missing file is the normal first-key case; other read errors stop here, before anything is
  // appended.
  if (!existing.ok() && !absl::IsNotFound(existing.status())) return existing.status();
  if (existing.ok() && absl::StrContains(*existing, key)) return absl::OkStatus();
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f, rt::File::OpenFile(file, O_WRONLY | O_APPEND | O_CREAT, 0600));
  RT_RETURN_IF_ERROR(f->Write(key + "\n"));
  // The result of closing is passed on, so a failure reported only then is not lost.
  return f->Close();
}

void HandleConnectSSH(rt::http::ResponseWriter& w, rt::http::Request& r, rt::Clock& clock) {
  if (r.method != "POST") {
    Refuse(w, "requires POST method", 400);
    return;
  }
  if (r.content_length != 0) {
    Refuse(w, "requires zero Content-Length", 400);
    return;
  }
  const std::string user = r.header.Get("X-Zu-Ssh-User");
  const std::string key = r.header.Get("X-Zu-Authorized-Key");
  if (!user.empty() && !key.empty()) {
    if (absl::Status s = AppendSSHAuthorizedKey(user, key); !s.ok()) {
      Refuse(w, absl::StrCat("adding ssh authorized key: ", s.message()), 400);
      return;
    }
  }
  SSHServerOnce()->Do(StartSSHServer);

  absl::StatusOr<rt::net::ConnPtr> sshc;
  for (int i = 1; i <= 5; ++i) {
    sshc = rt::net::Dial(r.ctx, "tcp", SSHAddr());
    if (sshc.ok()) break;
    // No wait follows the fifth dial: five attempts, at most four seconds of waiting.
    if (i < 5 && !rt::SleepFor(r.ctx, absl::Seconds(1), clock).ok()) break;  // the caller went away
  }
  if (!sshc.ok()) {
    Refuse(w, std::string(sshc.status().message()), 502);
    return;
  }
  rt::net::ConnPtr ssh = *sshc;
  auto up = rt::http::Upgrade(w, "ssh");
  if (!up.ok()) {
    rt::log::Printf("ssh hijack error: %s", up.status().message());
    ssh->Close().IgnoreError();
    Refuse(w, absl::StrCat("ssh hijack error: ", up.status().message()), 500);
    return;
  }
  rt::net::ConnPtr client = up->conn;
  // The connection already belongs to this function, so no HTTP refusal can be sent; both ends are
  // closed instead.
  if (!up->write_error.ok()) {
    client->Close().IgnoreError();
    ssh->Close().IgnoreError();
    return;
  }
  // Bytes pass when they arrive; while the session is quiet the bridge
  // holds no thread (where both connections can be parked).
  if (absl::Status s = rt::net::Bridge(client, ssh); !s.ok()) {
    rt::log::Printf("ssh bridge: %s", s.message());
  }
}

rt::http::Handler WithSSHBridge(rt::http::Handler h, std::string password, rt::Clock* clock) {
  rt::Clock* c = clock ? clock : &rt::RealClock();
  rt::http::Handler bridge = RequirePassword(
      std::move(password), [c](rt::http::ResponseWriter& w, rt::http::Request& r) { HandleConnectSSH(w, r, *c); });
  // The password guards the bridge alone; other paths reach h without a check here. The path must
  // match exactly.
  return [h = std::move(h), bridge](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.url.path == "/connect-ssh") {
      bridge(w, r);
      return;
    }
    h(w, r);
  };
}

}  // namespace taskling_agent
