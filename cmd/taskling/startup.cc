/*
 * Brings the build agent up and runs it until it is stopped. Main works out the defaults for where
 * it runs, reads the flags over them, prepares the work directory and builds the Agent from the
 * resulting Process. It then takes one of two roads: with a reverse type it calls the dialer set
 * through SetReverseDialer, otherwise it binds a listener and ServeDirect answers until the server
 * fails or a stop signal comes. MetadataValue supplies the password and the TLS pair. The emulator
 * watcher runs beside all this and meets Main through the globals under g_mu.
 */
#include "cmd/taskling/startup.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/taskling/fsutil.h"
#include "coordinator_instance.h"
#include "cmd/taskling/ssh.h"
#include "platform/metadata/metadata.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/signal.h"
#include "runtime/stdio.h"
#include "runtime/task.h"
#include "settings/settings.h"
#include "taskling/machineconf.h"

namespace taskling_agent {
namespace {

settings::Duration kReadHeaderTimeout("taskling.read_header_timeout", absl::Seconds(30),
                                      "time a connection has to send a complete request head, and the longest wait "
                                      "between requests on one connection; requests in progress have no limit",
                                      absl::Milliseconds(1));
settings::Setting kTmpfsWorkdir("taskling.tmpfs_workdir", "/workdir", "RAM-backed work directory, when mounted");
settings::Setting kVMwareToolsDaemon("taskling.vmware_tools_daemon",
                                     "/Library/Application Support/VMware Tools/vmware-tools-daemon",
                                     "VMware guest tools daemon of macOS VMs");
// The macOS tools a Mac VM's agent runs at start-up.
settings::String kSwVers("taskling.sw_vers", "sw_vers", "macOS tool that prints the system's version");
settings::String kDefaults("taskling.macos_defaults", "defaults", "macOS tool that writes user defaults (the screen saver's)");
settings::String kSudo("taskling.sudo", "/usr/bin/sudo", "runs the developer-mode tool of macOS VMs as the superuser");
settings::Address kListenAddr("taskling.listen_addr", "",
                              "address the agent listens on when -listen is AUTO; empty: chosen by where it runs");
settings::Setting kAndroidEmulator("taskling.android_emulator", "/android/sdk/emulator/emulator",
                                   "Android emulator of android-amd64-emu hosts");

absl::Mutex g_mu;
ReverseDialer* g_reverse ABSL_GUARDED_BY(g_mu) = nullptr;
std::shared_ptr<Agent>* g_agent ABSL_GUARDED_BY(g_mu) = nullptr;
// Keeps the reason of an emulator that ended before Main had set g_agent; Main passes it on when
// it creates the agent.
std::optional<std::string>* g_emu_dead ABSL_GUARDED_BY(g_mu) = nullptr;

// The EC2 user data, read once (start-up is single-task).
bool g_ec2_ud_read = false;
taskling::EC2UserData g_ec2_ud;

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return absl::StrCat("signal ", sig);
  }
}

// Makes a GET with limit as the client's timeout. Any answer but 200 is an error, so an error page
// is not taken for metadata.
absl::StatusOr<std::string> HTTPGet(const std::string& url, absl::Duration limit) {
  rt::http::ClientOptions o;
  o.timeout = limit;
  rt::http::Client c(o);
  auto resp = c.Get(rt::Background(), url);
  if (!resp.ok()) return resp.status();
  auto body = (*resp)->ReadBody();
  if (!body.ok()) return body.status();
  if ((*resp)->status_code != 200) return absl::UnavailableError(absl::StrCat(url, ": ", (*resp)->status));
  return body;
}

// Checks that both texts parse as PEM and that the private key belongs to the certificate, so that
// a bad pair stops the start instead of showing up later in handshakes. Only the first certificate
// in cert is read; a chain behind it is not looked at.
absl::Status ValidatePEMPair(const std::string& cert, const std::string& key) {
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (x == nullptr) return absl::InvalidArgumentError("tls: failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  absl::Status s;
  if (k == nullptr) {
    s = absl::InvalidArgumentError("tls: failed to find any PEM data in key input");
  } else if (X509_check_private_key(x, k) != 1) {
    s = absl::InvalidArgumentError("tls: private key does not match public key");
  }
  EVP_PKEY_free(k);
  X509_free(x);
  return s;
}

}  // namespace

// Asks the VMware tools daemon for one guest variable and returns it trimmed. A key without a
// value gives an empty string, while any other failure is fatal; the two are told apart by the
// daemon's "No value found" on standard error.
std::string VMwareGetInfo(const std::string& key) {
  rt::StringWriter out, err;
  rt::Command c({kVMwareToolsDaemon.Get(), "--cmd", "info-get " + key});
  c.stdout_writer = &out;
  c.stderr_writer = &err;
  auto st = c.Run();
  absl::Status e = st.ok() ? (st->Success() ? absl::OkStatus() : absl::UnknownError(st->String())) : st.status();
  if (!e.ok()) {
    if (absl::StrContains(err.str(), "No value found")) return "";
    rt::log::Fatalf("Error running vmware-tools-daemon --cmd 'info-get %s': %s, %s\n%s", key, e.message(), err.str(),
                    out.str());
  }
  return std::string(absl::StripAsciiWhitespace(out.str()));
}

namespace {

// Fills in p before the flags are read, so these values become flag defaults. The screen saver and
// developer mode steps merely log a failure; without a usable macOS version there is no reverse
// type, so that is fatal.
void ConfigureMacStadium(Process& p) {
  p.halt_entire_os = true;
  std::string out;
  {
    rt::Command c({kDefaults.Get(), "-currentHost", "write", "com.apple.screensaver", "idleTime", "0"});
    if (absl::Status s = c.CombinedOutput(&out); !s.ok()) rt::log::Printf("disabling screensaver: %s", s.message());
  }
  {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(5));
    rt::Command c({kSudo.Get(), "/usr/sbin/DevToolsSecurity", "-enable"});
    c.ctx = ctx;
    out.clear();
    if (absl::Status s = c.CombinedOutput(&out); !s.ok()) {
      rt::log::Printf("Error enabling developer mode: %s, %s", s.message(), out);
    } else {
      rt::log::Printf("DevToolsSecurity: %s", out);
    }
    cancel();
  }
  rt::StringWriter ver;
  rt::Command c({kSwVers.Get(), "-productVersion"});
  c.stdout_writer = &ver;
  auto st = c.Run();
  if (!st.ok() || !st->Success()) {
    rt::log::Fatalf("failed to find sw_vers -productVersion: %s", st.ok() ? st->String() : st.status().message());
  }
  // The version starts "<major>.<minor>", each in decimal digits.
  const std::string v = ver.str();
  // Traced with "12.6.1": dot is 2 and the search from 3 stops at the second dot, so end is 4 and
  // the type becomes "host-darwin-12_6". With "12.6" and nothing after it the search finds no end
  // and min gives the size, 4. A missing major, dot or minor is refused.
  const size_t dot = v.find_first_not_of("0123456789");
  const size_t end = dot == std::string::npos ? dot : std::min(v.size(), v.find_first_not_of("0123456789", dot + 1));
  if (dot == 0 || dot == std::string::npos || v[dot] != '.' || end == dot + 1) {
    rt::log::Fatalf("unsupported sw_vers version %s", rt::Quote(v));
  }
  p.reverse_type = absl::StrCat("host-darwin-", v.substr(0, dot), "_", v.substr(dot + 1, end - dot - 1));
  p.coordinator = *zuinfra::CoordinatorInstance::Prod().TLSHostPort();
  std::string name = VMwareGetInfo("guestinfo.name");
  // A name such as "mac_12_host05a" keeps its part from "_host" on and becomes
  // "macstadium_host05a"; a name without "_host" is used unchanged, an empty one included.
  size_t i = name.find("_host");
  p.hostname = i != std::string::npos ? "macstadium" + name.substr(i) : name;
}

// Starts the emulator and leaves a task waiting for its end. Main calls this before the agent
// exists, so the watcher must cope with both orders: an end noticed early is parked in g_emu_dead,
// a later one goes to the agent directly. Even an exit without error counts as death.
void StartAndroidEmulator() {
  std::vector<std::string> argv = {kAndroidEmulator.Get(), "@android-avd", "-no-audio", "-no-window",
                                   "-no-boot-anim",        "-no-snapshot-save", "-wipe-data"};
  auto* cmd = new rt::Command(argv);  // lives as long as the process
  cmd->stdout_writer = rt::Stdout();
  cmd->stderr_writer = rt::Stderr();
  rt::log::Printf("running Android emulator: %s", rt::FormatList(std::vector<std::string>(argv.begin() + 1, argv.end())));
  if (absl::Status s = cmd->Start(); !s.ok()) rt::log::Fatalf("failed to start Android emulator: %s", s.message());
  absl::Status watching = rt::Spawn([cmd] {
    auto st = cmd->Wait();
    std::string why = !st.ok() ? std::string(st.status().message())
                               : (st->Success() ? "exited without error" : st->String());
    {
      absl::MutexLock l(&g_mu);
      if (g_agent != nullptr) {
        (*g_agent)->SetAndroidEmuDead(why);
      } else {
        g_emu_dead = new std::optional<std::string>(why);
      }
    }
    rt::log::Printf("Android emulator ended: %s; commands are refused from now on", why);
  });
  // An emulator nobody watches could die unseen while builds are sent to it.
  if (!watching.ok()) rt::log::Fatalf("failed to watch the Android emulator: %s", watching.message());
}

}  // namespace

void SetReverseDialer(ReverseDialer d) {
  absl::MutexLock l(&g_mu);
  delete g_reverse;
  g_reverse = new ReverseDialer(std::move(d));
}

bool OnCloud() { return platform::metadata::OnCloud(); }

// Probes the metadata service with a request on each call, waiting up to two seconds; an empty
// base URL turns the probe off.
bool OnEC2() {
  std::string base = taskling::EC2MetadataURL();
  if (base.empty()) return false;
  return HTTPGet(base + "/latest/meta-data/", absl::Seconds(2)).ok();
}

// Looks a key up in one source, chosen by where the process runs: instance attributes on the
// cloud, user data on EC2, environment variables otherwise. In Kubernetes the cloud attributes are
// skipped. A key that is not defined gives an empty string and a source that cannot be read is
// fatal, so callers can take an empty result as "not configured".
std::string MetadataValue(const Process& p, const std::string& key) {
  if (OnCloud() && !p.in_kube) {
    auto v = platform::metadata::InstanceAttributeValue(key);
    if (v.ok()) return *v;
    if (platform::metadata::IsNotDefined(v.status())) return "";
    rt::log::Fatalf("metadata.InstanceAttributeValue(%s) = %s", rt::Quote(key), v.status().message());
  }
  if (OnEC2()) {
    // One fetch serves the keys asked for later; the flag is set only after the JSON was parsed.
    if (!g_ec2_ud_read) {
      auto ud = HTTPGet(taskling::EC2MetadataURL() + "/latest/user-data", absl::Seconds(5));
      if (!ud.ok()) rt::log::Fatalf("unable to retrieve EC2 user data: %s", ud.status().message());
      auto parsed = taskling::EC2UserData::FromJSON(*ud);
      if (!parsed.ok()) rt::log::Fatalf("unable to unmarshal user data json: %s", parsed.status().message());
      g_ec2_ud = *std::move(parsed);
      g_ec2_ud_read = true;
    }
    if (key == "tls-cert") return g_ec2_ud.TLSCert;
    if (key == "tls-key") return g_ec2_ud.TLSKey;
    if (key == "password") return g_ec2_ud.TLSPassword;
    return "";
  }
  // "tls-cert" is looked up as META_TLS_CERT. A value starting with "@" names a file whose
  // contents are returned, so "@/etc/cert.pem" gives the text of that file.
  std::string env = "META_" + absl::StrReplaceAll(absl::AsciiStrToUpper(key), {{"-", "_"}});
  std::string v = rt::Getenv(env);
  if (v.empty()) {
    rt::log::Printf("Warning: not running on QCE, and no %s environment variable defined", env);
    return "";
  }
  if (v[0] == '@') {
    auto c = rt::ReadFile(v.substr(1));
    if (!c.ok()) rt::log::Fatalf("Error reading file for QCEMETA_%s: %s", key, c.status().message());
    return *c;
  }
  return v;
}

void ForgetEC2UserDataForTest() {
  g_ec2_ud_read = false;
  g_ec2_ud = taskling::EC2UserData();
}

// The setting wins; off the cloud and EC2 the agent stays on localhost. On them the port follows
// from the certificate, :443 when tls-cert is present and :80 when not, matching the TLS choice
// ServeDirect makes later.
std::string DefaultListenAddr(const Process& p) {
  if (std::string a = kListenAddr.Get(); !a.empty()) return a;
  if (!OnCloud() && !OnEC2()) return "localhost:5936";
  return MetadataValue(p, "tls-cert").empty() ? ":80" : ":443";
}

// Returns path when it is a tmpfs that allows running programs, else an empty string, which makes
// SetUpWorkDir fall back to a plain directory.
std::string TmpfsWorkdir(const std::string& path) {
  constexpr long kTmpfsMagic = 0x01021994;
  constexpr long kNoExec = 8;
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0 || static_cast<long>(fs.f_type) != kTmpfsMagic) return "";
  rt::log::Printf("detected tmpfs %s", path);
  if (fs.f_flags & kNoExec) {
    rt::log::Printf("tmpfs %s is noexec; remounting", path);
    std::string out;
    rt::Command c({"mount", "-o", "remount,exec", path});
    if (absl::Status s = c.CombinedOutput(&out); !s.ok()) {
      rt::log::Printf("error remounting tmpfs %s as exec: %s, %s", path, s.message(), out);
      return "";
    }
    // The remount command's success is not taken as proof: the flags are read again, and a mount
    // still marked noexec is refused.
    if (statfs(path.c_str(), &fs) != 0) {
      rt::log::Printf("second stat of %s failed after remount: %s", path, rt::ErrnoError(errno, "statfs").message());
      return "";
    }
    if (fs.f_flags & kNoExec) {
      rt::log::Printf("remount of %s failed; still marked noexec", path);
      return "";
    }
    rt::log::Printf("remounted tmpfs %s to remove noexec", path);
  }
  rt::log::Printf("using tmpfs %s as workdir.", path);
  return path;
}

// Settles p.work_dir in order of preference: the flag, the tmpfs, a fresh directory under $TMPDIR
// or /tmp. It needs p.reverse_type to be final, so it runs after the flags. It also sets WORKDIR
// and ZUROOT_BOOTSTRAP in the process environment, which commands started later can inherit.
absl::Status SetUpWorkDir(Process& p) {
  if (p.work_dir.empty()) p.work_dir = TmpfsWorkdir(kTmpfsWorkdir.Get());
  if (p.work_dir.empty()) {
    // With TMPDIR unset and the type "host-darwin-12_6" this gives /tmp/workdir-host-darwin-12_6.
    // That directory is removed and made anew on each start; one chosen by flag or tmpfs loses
    // just its tmp and zucache parts, below.
    std::string name = p.reverse_type.empty() ? "workdir" : "workdir-" + p.reverse_type;
    std::string parent = rt::Getenv("TMPDIR");
    if (parent.empty()) parent = "/tmp";
    std::string dir = JoinPath(parent, name);
    RT_RETURN_IF_ERROR(RemoveAllIncludingReadonly(dir));
    if (mkdir(dir.c_str(), 0755) != 0) return PathError("mkdir", dir, errno);
    p.work_dir = dir;
  }
  setenv("WORKDIR", p.work_dir.c_str(), 1);
  struct stat st;
  if (lstat(p.work_dir.c_str(), &st) != 0) {
    return absl::InvalidArgumentError(absl::StrFormat("invalid --workdir %s: %s", rt::Quote(p.work_dir),
                                                      PathError("lstat", p.work_dir, errno).message()));
  }
  p.tmp_dir = JoinPath(p.work_dir, "tmp");
  p.zucache_dir = JoinPath(p.work_dir, "zucache");
  for (const std::string& d : {p.tmp_dir, p.zucache_dir}) {
    RT_RETURN_IF_ERROR(RemoveAllIncludingReadonly(d));
    if (mkdir(d.c_str(), 0755) != 0) return PathError("mkdir", d, errno);
  }
  // Read before the next line overwrites the variable; the old value is still wanted in the
  // agent's Config.
  p.inherited_zuroot_bootstrap = rt::Getenv("ZUROOT_BOOTSTRAP");
  setenv("ZUROOT_BOOTSTRAP", JoinPath(p.work_dir, "zu1.4").c_str(), 1);
  return absl::OkStatus();
}

rt::http::ServerOptions AgentServerOptions() {
  rt::http::ServerOptions opts;  // no read, write or idle limits once a request head is in
  opts.read_header_timeout = kReadHeaderTimeout.Get();
  return opts;
}

// Serves on l, which must already be listening, and returns the exit status: 0 after a graceful
// shutdown by signal, 1 otherwise. An empty cert_pem means plain HTTP. With handle_signals the
// stop signals must be blocked beforehand, as Main does; without it the call returns only when
// serving ends.
int ServeDirect(std::shared_ptr<Agent> agent, std::unique_ptr<rt::net::Listener> l, const std::string& cert_pem,
                const std::string& key_pem, bool handle_signals) {
  rt::http::ServerOptions opts = AgentServerOptions();
  if (!cert_pem.empty()) {
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(rt::tls::Certificate{cert_pem, key_pem});
    opts.tls = cfg;
  }
  auto srv = std::make_shared<rt::http::Server>(WithSSHBridge(agent->Handler(), agent->config().password), opts);
  // Room for one value lets the sender finish even when nobody is receiving, as happens when the
  // server returns after Select has taken a signal.
  auto errc = std::make_shared<rt::Chan<absl::Status>>(1);
  std::shared_ptr<rt::net::Listener> lp(std::move(l));
  if (absl::Status s = rt::Spawn([srv, errc, agent, l = lp]() mutable { errc->TrySend(srv->ServeShared(l)); });
      !s.ok()) {
    errc->TrySend(s);
  }
  auto sigc = std::make_shared<rt::Chan<int>>(1);
  if (handle_signals) {
    // Later stop signals stay blocked and pending: the first one stops the agent.
    absl::Status started = rt::Spawn([sigc] { sigc->TrySend(rt::WaitStopSignal()); });
    // The signals are blocked: without their task nothing could stop the agent.
    if (!started.ok()) {
      rt::log::Printf("cannot wait for signals: %s", started.message());
      return 1;
    }
  }
  std::optional<absl::Status> serve_err;
  int sig = 0;
  // Waits for whichever comes first. Without handle_signals nothing is sent on sigc, so the errc
  // case alone can fire.
  rt::Select()
      .Recv(*errc, [&](std::optional<absl::Status> s) { serve_err = s.value_or(absl::OkStatus()); })
      .Recv(*sigc, [&](std::optional<int> s) { sig = s.value_or(0); })
      .Wait();
  if (serve_err) {
    rt::log::Printf("Serve: %s", serve_err->message());
    return 1;
  }
  rt::log::Printf("received signal %s; shutting down gracefully.", SignalName(sig));
  // Nothing cancels this timer, so once a signal was taken the process has five seconds left,
  // whatever the caller does. Main fits this, as it exits right after ServeDirect returns.
  absl::Status timed = rt::Spawn([] {
    rt::SleepFor(rt::Background(), absl::Seconds(5)).IgnoreError();
    rt::log::Print("timeout shutting down gracefully; exiting immediately");
    std::fflush(nullptr);
    std::_Exit(1);
  });
  // The shutdown below has the same limit of its own.
  if (!timed.ok()) rt::log::Printf("no shutdown timer: %s", timed.message());
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(5));
  absl::Status s = srv->Shutdown(ctx);
  cancel();
  if (!s.ok()) {
    rt::log::Printf("Graceful shutdown error: %s; exiting immediately instead", s.message());
    return 1;
  }
  rt::log::Print("graceful shutdown complete.");
  return 0;
}

// Does not return; both roads end in _Exit or a fatal error. The order is strict: signals are
// blocked before a task can start, machine defaults come before the flags, and the work directory
// comes before the Agent that is configured with it.
void Main(int argc, char** argv) {
  // In direct mode SIGINT and SIGTERM are taken by a waiting task, not by
  // handlers; every thread started from here on inherits the blocked mask.
  // Reverse mode unblocks them below, once the flags tell the mode.
  rt::BlockStopSignals();
  Process p;
  // Kubernetes sets this variable in its containers. It matters because a container on a cloud
  // machine would otherwise read the machine's attributes in place of its own environment
  // variables.
  p.in_kube = !rt::Getenv("KUBERNETES_SERVICE_HOST").empty();
  std::string builder_env = rt::Getenv("ZU_BUILDER_ENV");
  if (builder_env == "macstadium_vm") {
    ConfigureMacStadium(p);
  } else if (builder_env == "linux-arm-arm5spacemonkey") {
    if (rt::Getenv("USER").empty()) setenv("USER", "root", 1);
    if (rt::Getenv("HOME").empty()) setenv("HOME", "/root", 1);
  }
  if (OnCloud() && !p.in_kube) {
    if (auto console = rt::File::OpenFile("/dev/console", O_WRONLY); console.ok()) {
      std::shared_ptr<rt::File> f = std::move(*console);
      // A console that went away leaves nothing else to tell.
      rt::log::SetOutput([f](std::string_view line) { f->Write(line).IgnoreError(); });
    }
  }
  rt::FlagSet flags("taskling");
  flags.Bool(&p.halt_entire_os, "halt", p.halt_entire_os,
             "halt OS in /halt handler. If false, the taskling process just ends.");
  flags.Bool(&p.reboot_on_halt, "reboot", false, "reboot system in /halt handler.");
  flags.String(&p.work_dir, "workdir", "", "Temporary directory to use. The contents of this directory may be deleted at any time. If empty, TempDir is used to create one.");
  flags.String(&p.listen_addr, "listen", "AUTO",
               "address to listen on. Unused in reverse mode. Warning: this service is inherently insecure and "
               "offers no protection of its own. Do not expose this port to the world.");
  // The values found by ConfigureMacStadium become the defaults, so a Mac VM goes into reverse
  // mode by itself and a flag can still override each of them.
  std::string rev = p.reverse_type, coord = p.coordinator, host = p.hostname;
  flags.String(&p.reverse_type, "reverse-type", rev,
               "if non-empty, go into reverse mode where the taskling asks the coordinator for work for this "
               "host type");
  flags.String(&p.coordinator, "coordinator", coord, "address of coordinator, in production builds. Only used in reverse mode.");
  flags.String(&p.hostname, "hostname", host, "hostname to advertise to coordinator for reverse mode; default is actual hostname");
  // The command line is read before the start is logged, so that a help
  // request or a bad flag prints only the usage or the error, and starts
  // nothing; a run that goes on logs the start first, as always.
  flags.Parse(argc, argv);
  rt::log::Print("taskling starting.");

  if (builder_env == "android-amd64-emu") StartAndroidEmulator();

  const bool reverse = !p.reverse_type.empty();
  // In reverse mode the signals keep their default effect: a thread that
  // does not block them takes them, and the tasks started later inherit it.
  if (reverse) rt::UnblockStopSignals();
  if (!reverse && p.listen_addr == "AUTO") {
    p.listen_addr = DefaultListenAddr(p);
    rt::log::Printf("Will listen on %s", p.listen_addr);
  }
  if (!reverse && !OnCloud() && !OnEC2() && !absl::StartsWith(p.listen_addr, "localhost:")) {
    rt::log::Print("** WARNING ***  This server is unsafe and offers no security. Be careful.");
  }
  // The MTU step does nothing on Linux.
  if (absl::Status s = SetUpWorkDir(p); !s.ok()) rt::log::Fatal(std::string(s.message()));

  if (!reverse) p.password = MetadataValue(p, "password");
  Config cfg;
  cfg.work_dir = p.work_dir;
  cfg.password = p.password;
  cfg.tmp_dir = p.tmp_dir;
  cfg.zucache_dir = p.zucache_dir;
  cfg.inherited_zuroot_bootstrap = p.inherited_zuroot_bootstrap;
  cfg.halt_entire_os = p.halt_entire_os;
  cfg.reboot_on_halt = p.reboot_on_halt;
  auto agent = std::make_shared<Agent>(cfg);
  {
    // Setting g_agent and looking at g_emu_dead under one lock leaves no gap: the watcher either
    // stored its reason before this block, and it is passed on here, or finds g_agent set and
    // tells the agent itself.
    absl::MutexLock l(&g_mu);
    g_agent = new std::shared_ptr<Agent>(agent);
    if (g_emu_dead != nullptr && g_emu_dead->has_value()) agent->SetAndroidEmuDead(**g_emu_dead);
  }

  if (reverse) {
    ReverseDialer dial;
    {
      // Copied so that the dialer runs without g_mu, which the emulator watcher also takes.
      absl::MutexLock l(&g_mu);
      if (g_reverse != nullptr) dial = *g_reverse;
    }
    absl::Status s = dial ? dial(p, agent) : absl::UnimplementedError("reverse mode is not built into this program");
    if (!s.ok()) rt::log::Fatalf("Error dialing coordinator: %s", s.message());
    rt::log::Print("taskling reverse mode exiting.");
    std::fflush(nullptr);
    std::_Exit(0);
  }

  // listenForCoordinator.
  std::string cert = MetadataValue(p, "tls-cert");
  std::string key = MetadataValue(p, "tls-key");
  if (cert.empty() != key.empty()) rt::log::Fatal("tls-cert and tls-key must both be supplied, or neither.");
  auto l = rt::net::Listen("tcp", p.listen_addr);
  if (!l.ok()) rt::log::Fatalf("Failed to listen on %s: %s", p.listen_addr, l.status().message());
  // Said once bound: whoever reads it may connect.
  rt::log::Printf("Listening on %s ...", p.listen_addr);
  // Accepted TCP connections get keep-alive from the runtime.
  if (!cert.empty()) {
    if (absl::Status s = ValidatePEMPair(cert, key); !s.ok()) rt::log::Fatalf("TLS cert error: %s", s.message());
  }
  int code = ServeDirect(agent, *std::move(l), cert, key, /*handle_signals=*/true);
  // _Exit skips destructors and stdio flushing, since other tasks may still be running, so
  // buffered output is written out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace taskling_agent
