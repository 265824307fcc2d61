// farm: the build farm on one machine, on embedded defaults and with no
// outside service. It starts, each in a process group of its own, the
// stand-in review server holding the fixture repositories (gerrittest),
// the name server and the event relay that carry its pushes to the corpus
// server following it (corpexd), the results dashboard
// (hostdeck), the repository mirror (reposync, the coordinator's first
// source of build sources), the object store's public download host (for the agents of
// local VMs), a local cluster whose pods run the container host types'
// agents (kubecluster), the coordinator in prod mode on the local backends
// with the local VM service and that cluster, and two agents in reverse
// mode; and the GitHub side: the GitHub stand-in (githubtest) holding the
// fixture repository zuorg/zu, whose writes reach the relay as signed
// webhooks and which corpexd follows too, the bots that work on it
// (zubberbot, vannabot) and the developers' dashboard (dashlyn); and the
// web site (tip), rebuilt from the review server's heads, and the test
// repositories' host (scmhost); then prints the URLs to look at. A child that ends is started again. SIGINT or SIGTERM stops
// every child, deletes the local VMs and ends every process left below
// the launcher.
//
//   farm [-state DIR] [-port N] [-bin DIR] [-src DIR]
//
// Before it starts anything it takes a lock on the state directory and
// checks that its twenty-five ports are free, so a second farm on the same state
// or ports ends at once with the reason and leaves the first alone. The
// process started is a guard: the launcher runs as its child, and the
// guard, the subreaper of everything below it, ends what is left when the
// launcher ends, however it ends; the launcher stops the farm when the
// guard goes. The farm's programs get the environment they need, not the
// user's: a build log shows the environment of the agent that ran it.
//
// Everything is kept in the state directory, so a second start goes on
// where the first stopped. Settings that the farm gives its children can be
// overridden by ZU_SETTING_<NAME> in the environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "app/key/key.h"
#include "buildenv/buildenv.h"
#include "dashboard/hosts.h"
#include "dashboard/tables.h"
#include "internal/coordinator/pool/qce.h"
#include "platform/docdb/docdb.h"
#include "platform/objstore/objstore.h"
#include "platform/secretstore/secretstore.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/backoff.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/gzip.h"
#include "runtime/digest.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/signal.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/random.h"
#include "runtime/status.h"
#include "platform/dkim/dkim.h"
#include "repos/repos.h"
#include "settings/settings.h"

namespace {

settings::Setting kHostdeckProject("farm.hostdeck_project", "farm",
                                   "document-database project of the farm's results dashboard");
settings::Setting kReverseTypes("farm.reverse_types", "host-linux-arm64-packet,host-linux-s390x",
                                "host types of the farm's reverse agents, one agent each");
settings::Setting kGitHost("farm.git_host", "zu.source.zu.example",
                           "git host whose projects the farm's review server holds (the corpus's "
                           "\"corpex.zu_git_host\")");
settings::Setting kPodnixProject("farm.podnix_project", "podnix-cloud.example",
                                 "project of the container-host images (the VM pool's \"qce.podnix_project\")");
settings::Setting kPodnixFamily("farm.podnix_family", "podnix-stable",
                                "family of the container-host images (the VM pool's \"qce.podnix_family\")");
settings::Bool kGitHubSide("farm.github_side", true,
                          "whether the farm runs its GitHub side: the GitHub stand-in, the bots and the developers' "
                          "dashboard (its ports stay the farm's either way)");
settings::Setting kVMCPUs("farm.vm_cpus", "",
                          "CPU quota of the farm's local VM service; empty: four for each processor this "
                          "machine lets the farm use (a local VM is a few processes, not a machine)");

// The local VM service's quota: the setting, else from this machine.
std::string VMCPUs() {
  std::string v = kVMCPUs.Get();
  if (!v.empty()) return v;
  return std::to_string(4 * std::max<size_t>(1, rt::UsableCPUs()));
}

constexpr char kMasterKeySecret[] = "builder-master-key";
constexpr char kGitBotSecret[] = "lwulh-bwqhzckm";
constexpr char kWebhookSecret[] = "eventrelay-webhook-secret";
// The SSH gateway's key pair: the private key in the agent bucket, the
// public half in the secret store.
constexpr char kSSHKeyObject[] = "coordinator-lorrin-ssh.key";
constexpr char kSSHPublicKeySecret[] = "lorrin-ssh-public-key";
// The password of the review server's developer account, who asks for
// trybot runs (the bot's is kGitBotSecret).
constexpr char kReviewUserSecret[] = "review-developer-password";
// Where the review server's mail key is published: "<selector>._domainkey.<domain>".
constexpr char kMailDomain[] = "quarvel.example";
constexpr char kMailSelector[] = "gerrittest";

// The GitHub side: the bots' token on the stand-in (the name the corpus
// server and the bots read it by) and the developer's.
constexpr char kGitHubBotTokenSecret[] = "corpex-github-token";
constexpr char kGitHubDeveloperTokenSecret[] = "github-developer-token";
// The fixture repository on the GitHub stand-in.
constexpr char kGitHubRepo[] = "zuorg/zu";

constexpr int kFarmPorts = 25;  // from -port on

struct Ports {
  int review, corpex, corpex_tls, hostdeck, https, http, objstore, netcheck, vm_agent, modproxy, kube, reposync,
      relay, relay_smtp, dns, ssh, machine_ssh, github, relay_https, vannabot, dashlyn, tip, tip_side_a, tip_side_b,
      scmhost;
  explicit Ports(int base)
      : review(base), corpex(base + 1), corpex_tls(base + 2), hostdeck(base + 3), https(base + 4), http(base + 5),
        objstore(base + 6), netcheck(base + 7), vm_agent(base + 8), modproxy(base + 9), kube(base + 10),
        reposync(base + 11), relay(base + 12), relay_smtp(base + 13), dns(base + 14), ssh(base + 15),
        machine_ssh(base + 16), github(base + 17), relay_https(base + 18), vannabot(base + 19), dashlyn(base + 20),
        tip(base + 21), tip_side_a(base + 22), tip_side_b(base + 23), scmhost(base + 24) {}
};

std::string Loop(int port) { return absl::StrCat("127.0.0.1:", port); }

absl::Status MkdirAll(const std::string& d) {
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  if (ec) return rt::Errorf("mkdir %s: %s", d, ec.message());
  return absl::OkStatus();
}

// Ends every process below this one, a subreaper: the children, then the
// processes that come to it as their parents end.
void EndEverythingBelow() {
  for (int round = 0; round < 50; round++) {
    std::vector<int> left = rt::ChildPids();
    if (left.empty()) break;
    for (int p : left) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
}

bool Exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// One program the farm runs.
struct Child {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  int port = 0;  // 0: no port to wait for
  // Directories it needs, made before each launch (a reverse agent's work
  // directory goes with the clean step of a lease that ends).
  std::vector<std::string> dirs;

  absl::Mutex mu;
  std::unique_ptr<rt::Command> cmd ABSL_GUARDED_BY(mu);
  std::unique_ptr<rt::File> log ABSL_GUARDED_BY(mu);
  bool running ABSL_GUARDED_BY(mu) = false;
  int starts ABSL_GUARDED_BY(mu) = 0;
  absl::Time started ABSL_GUARDED_BY(mu);  // of the last launch
};

class Farm {
 public:
  Farm(std::string state, std::string bin, std::string src, int base)
      : state_(std::move(state)), bin_(std::move(bin)), src_(std::move(src)), ports_(base) {}

  absl::Status Prepare();
  void Configure();
  absl::Status Start();
  void PrintURLs() const;
  void PrintGitHubURLs() const;
  // Stops every child (after Start has returned or while it runs).
  void Stop();
  // After Stop and Start: waits for the watchers, deletes the local VMs and
  // ends what is left below us.
  void CleanUp();
  bool Failed() const { return failed_; }
  // Reaps the processes that ended below us, whose parents ended before
  // them (a local VM's programs, once its starting shell has gone), leaving
  // our children alone, which their watchers wait for.
  void ReapOrphans();

 private:
  std::string Path(const std::string& rel) const { return state_ + "/" + rel; }
  // The log file of the program of that name.
  std::string LogPath(const std::string& name) const;
  std::vector<std::string> Env(const std::map<std::string, std::string>& settings,
                               const std::vector<std::string>& extra = {}) const;
  Child& Add(std::string name, std::vector<std::string> argv, std::vector<std::string> env, int port = 0);
  absl::Status Launch(Child& c);
  // Launch, tried again while it fails for a passing cause.
  absl::Status LaunchRetrying(Child& c);
  void Watch(Child* c);
  // Whether every child started before c (the programs it relies on) is
  // running and has been for a while, as of now.
  bool EarlierSteady(const Child* c, absl::Time now);
  absl::Status WaitPort(Child& c);

  absl::Status MakeCertificate();
  absl::Status MakeRoots();
  absl::Status MakeSecrets();
  absl::Status MakeGitHubSecrets();
  // The GitHub stand-in, and the bots and the dashboard that work on it.
  void ConfigureGitHub();
  void ConfigureBots();
  // The web site, rebuilt from the review server's heads.
  void ConfigureTip();
  // The test repositories' host and its repositories in the object store.
  void ConfigureSCMHost();
  absl::Status MakeSCMRepos();
  // The settings every program that reads the corpus or GitHub gets: the
  // corpus log, the stand-in's API, the secret store of the state.
  std::map<std::string, std::string> BotSettings() const;
  absl::Status MakeAgentSettings();
  absl::Status PublishAgent();
  absl::Status StoreDashboardKey();
  absl::Status MakeMailKey();
  absl::Status MakeSSHKey();
  absl::Status MakeMachineSSHD();

  std::string state_, bin_, src_;
  Ports ports_;
  std::string master_key_;
  std::string mail_key_record_;  // the TXT record of the review server's mail key
  std::map<std::string, std::string> common_;
  std::vector<std::unique_ptr<Child>> children_;
  // Held while a child is launched; stopping_ is set under it, so no child
  // starts once Stop has begun.
  absl::Mutex launch_mu_;
  std::vector<std::thread> watchers_ ABSL_GUARDED_BY(launch_mu_);
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};  // a child kept failing
  bool machine_sshd_ = false;        // MakeMachineSSHD made its configuration
};

// The variables of ours a program of the farm gets: what finds programs
// and sets the locale and time zone, the settings given to the farm, and
// the sanitizers' options. Nothing else of the user's environment, which
// would go into every build log the farm publishes.
bool Inherited(const std::string& name) {
  static const std::set<std::string> kKept = {"PATH",        "LANG",         "LC_ALL",      "LC_CTYPE", "TZ",
                                              "TMPDIR",      "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                              "ZU_SETTINGS_FILE"};
  return kKept.count(name) > 0 || absl::StartsWith(name, settings::EnvName(""));
}

std::vector<std::string> Farm::Env(const std::map<std::string, std::string>& settings,
                                   const std::vector<std::string>& extra) const {
  std::vector<std::string> add;
  auto put = [&](const std::string& k, const std::string& v) {
    // A setting given in our environment wins over the farm's.
    if (!rt::LookupEnv(settings::EnvName(k))) add.push_back(settings::EnvName(k) + "=" + v);
  };
  for (const auto& [k, v] : common_) put(k, v);
  for (const auto& [k, v] : settings) put(k, v);
  for (const auto& e : extra) add.push_back(e);
  // Variables the farm sets replace ours (a program reads the first of
  // two, so HOME must not stay the user's).
  std::set<std::string> names;
  for (const auto& e : add) names.insert(e.substr(0, e.find('=')));
  std::vector<std::string> env;
  for (const auto& e : rt::Environ()) {
    std::string name = e.substr(0, e.find('='));
    if (!names.count(name) && Inherited(name)) env.push_back(e);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

// The farm's certificate: for localhost, and for the name under which
// lorrin verifies a development coordinator ("zu").
absl::Status Farm::MakeCertificate() {
  if (Exists(Path("tls/cert.pem")) && Exists(Path("tls/key.pem"))) return absl::OkStatus();
  RT_RETURN_IF_ERROR(MkdirAll(Path("tls")));
  rt::Command c({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", Path("tls/key.pem.tmp"), "-out", Path("tls/cert.pem.tmp"), "-days", "3650", "-subj",
                 "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:zu"});
  std::string out;
  if (absl::Status s = c.CombinedOutput(&out); !s.ok()) return rt::Prefix("openssl: " + out, s);
  std::error_code ec;
  std::filesystem::rename(Path("tls/key.pem.tmp"), Path("tls/key.pem"), ec);
  if (!ec) std::filesystem::rename(Path("tls/cert.pem.tmp"), Path("tls/cert.pem"), ec);
  if (ec) return rt::Errorf("certificate: %s", ec.message());
  return absl::OkStatus();
}

// The system's roots and the farm's certificate, for programs that reach
// both.
absl::Status Farm::MakeRoots() {
  std::string roots =
      rt::ReadFile(rt::LookupEnv("SSL_CERT_FILE").value_or("/etc/ssl/certs/ca-certificates.crt")).value_or("");
  if (!roots.empty() && roots.back() != '\n') roots += "\n";
  RT_ASSIGN_OR_RETURN(std::string cert, rt::ReadFile(Path("tls/cert.pem")));
  return rt::WriteFileAtomic(Path("tls/roots.pem"), roots + cert);
}

absl::Status Farm::MakeSecrets() {
  platform::secretstore::LocalStore secrets(Path("platform/secrets"));
  if (!Exists(Path("platform/secrets/") + kWebhookSecret)) RT_RETURN_IF_ERROR(secrets.Put(kWebhookSecret, rt::RandHex(20)));
  if (!Exists(Path("platform/secrets/") + kReviewUserSecret)) {
    RT_RETURN_IF_ERROR(secrets.Put(kReviewUserSecret, rt::RandHex(16)));
  }
  // The bot's password goes to the review server with every request: no
  // part of the master key may stand in it.
  auto key = rt::ReadFile(Path("platform/secrets/") + kMasterKeySecret);
  if (key.ok()) {
    master_key_ = std::string(absl::StripAsciiWhitespace(*key));
    // A state made before held the master key's first digits there.
    auto bot = rt::ReadFile(Path("platform/secrets/") + kGitBotSecret);
    if (bot.ok() && !bot->empty() && absl::StartsWith(master_key_, *bot)) {
      return secrets.Put(kGitBotSecret, rt::RandHex(8));
    }
    return absl::OkStatus();
  }
  master_key_ = rt::RandHex(40);
  RT_RETURN_IF_ERROR(secrets.Put(kGitBotSecret, rt::RandHex(8)));
  return secrets.Put(kMasterKeySecret, master_key_);
}

// The tokens of the GitHub stand-in's two accounts, made once.
absl::Status Farm::MakeGitHubSecrets() {
  platform::secretstore::LocalStore secrets(Path("platform/secrets"));
  for (const char* name : {kGitHubBotTokenSecret, kGitHubDeveloperTokenSecret}) {
    if (!Exists(Path("platform/secrets/") + name)) RT_RETURN_IF_ERROR(secrets.Put(name, "zgh_" + rt::RandHex(20)));
  }
  return absl::OkStatus();
}

// The reverse agents' settings file: ours (ZU_SETTINGS_FILE), then the
// master key they make their builder keys with.
absl::Status Farm::MakeAgentSettings() {
  const std::string own = rt::Getenv("ZU_SETTINGS_FILE");
  std::string text = !own.empty() ? rt::ReadFile(own).value_or("") : "";
  if (!text.empty() && text.back() != '\n') text += "\n";
  return rt::WriteFileAtomic(Path("agents/settings"), text + "builderkey.dev_master_key=" + master_key_ + "\n", 0600);
}

// The agent program and its checksum, public in the agent bucket where
// local VMs download it, and the coordinator's certificate beside them.
absl::Status Farm::PublishAgent() {
  RT_ASSIGN_OR_RETURN(auto store, platform::objstore::OpenLocal(Path("platform/objstore")));
  RT_ASSIGN_OR_RETURN(std::string agent, rt::ReadFile(bin_ + "/taskling"));
  RT_ASSIGN_OR_RETURN(std::string cert, rt::ReadFile(Path("tls/cert.pem")));
  RT_ASSIGN_OR_RETURN(std::string key, rt::ReadFile(Path("tls/key.pem")));
  const std::string agentSum = rt::DigestHex(rt::DigestKind::kSHA256, agent);
  buildenv::Environment* prod = buildenv::Production();
  const std::string bucket = prod->TasklingBucket;
  std::vector<std::tuple<std::string, std::string, bool>> objects = {{"graner-cert.pem", cert, false},
                                                                     {"graner-key.pem", key, false}};
  if (auto sshKey = rt::ReadFile(Path("ssh/gateway_key")); sshKey.ok()) objects.emplace_back(kSSHKeyObject, *sshKey, false);
  // Every machine of the farm runs on this one, whatever its host type
  // says: each VM host type's agent download is this agent.
  // Their bootstrap toolchains are empty archives: the fixture toolchain
  // builds without one.
  auto base = [](const std::string& url) { return url.substr(url.rfind('/') + 1); };
  std::set<std::string> names, bootstraps;
  for (const auto& [type, hc] : dashboard::Hosts()) {
    if (!hc->zuBootstrapURLTmpl.empty()) bootstraps.insert(base(hc->zuBootstrapURLTmpl));
    if (hc->IsVM() || hc->IsContainer()) names.insert(base(hc->TasklingBinaryURL(*prod)));
  }
  for (const auto& name : names) {
    objects.emplace_back(name, agent, true);
    objects.emplace_back(name + ".sha256", agentSum, true);
  }
  rt::StringWriter tgz;
  {
    rt::GzipWriter zw(&tgz);
    RT_RETURN_IF_ERROR(zw.Write(std::string(1024, '\0')));  // an empty tar archive
    RT_RETURN_IF_ERROR(zw.Close());
  }
  for (const auto& name : bootstraps) objects.emplace_back(name, tgz.str(), true);
  for (const auto& [name, data, pub] : objects) {
    platform::objstore::WriterOptions o;
    o.public_read = pub;
    RT_ASSIGN_OR_RETURN(auto w, store->NewWriter(rt::Background(), bucket, name, o));
    RT_RETURN_IF_ERROR(w->Write(data));
    RT_RETURN_IF_ERROR(w->Close());
  }
  return absl::OkStatus();
}

// The dashboard checks builder keys against the master key in its store.
absl::Status Farm::StoreDashboardKey() {
  RT_ASSIGN_OR_RETURN(auto db, platform::docdb::NewClient(rt::Background(), kHostdeckProject.Get()));
  platform::docdb::Entity e;
  e.key = key::MasterKeyRecord();
  e.Set("Secret", platform::docdb::Value::String(master_key_), /*no_index=*/true);
  return db->Put(rt::Background(), e).status();
}

// The key that signs the review server's notification mail, and the record
// that publishes its public half.
absl::Status Farm::MakeMailKey() {
  const std::string key = Path("eventrelay/mail-key.pem");
  if (!Exists(key)) {
    RT_RETURN_IF_ERROR(MkdirAll(Path("eventrelay")));
    rt::Command c({"openssl", "genpkey", "-algorithm", "ED25519", "-out", key + ".tmp"});
    std::string out;
    if (absl::Status s = c.CombinedOutput(&out); !s.ok()) return rt::Prefix("openssl: " + out, s);
    std::error_code ec;
    std::filesystem::rename(key + ".tmp", key, ec);
    if (ec) return rt::Errorf("mail key: %s", ec.message());
  }
  RT_ASSIGN_OR_RETURN(std::string pem, rt::ReadFile(key));
  RT_ASSIGN_OR_RETURN(mail_key_record_, platform::dkim::PublicKeyRecord(pem));
  return absl::OkStatus();
}

// The SSH gateway's key pair, and the directory of the users' published
// keys ("<handle>.keys"). Without ssh-keygen the farm runs no gateway.
absl::Status Farm::MakeSSHKey() {
  RT_RETURN_IF_ERROR(MkdirAll(Path("ssh/keys")));
  const std::string key = Path("ssh/gateway_key");
  if (!Exists(key)) {
    std::error_code ec;
    std::filesystem::remove(key + ".tmp", ec);
    std::filesystem::remove(key + ".tmp.pub", ec);
    rt::Command c({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "farm-ssh-gateway", "-f", key + ".tmp"});
    std::string out;
    if (absl::Status s = c.CombinedOutput(&out); !s.ok()) {
      rt::log::Printf("farm: no SSH gateway: ssh-keygen: %s %s", s.message(), out);
      return absl::OkStatus();
    }
    std::filesystem::rename(key + ".tmp.pub", key + ".pub", ec);
    if (!ec) std::filesystem::rename(key + ".tmp", key, ec);
    if (ec) return rt::Errorf("ssh key: %s", ec.message());
  }
  RT_ASSIGN_OR_RETURN(std::string pub, rt::ReadFile(key + ".pub"));
  platform::secretstore::LocalStore secrets(Path("platform/secrets"));
  return secrets.Put(kSSHPublicKeySecret, std::string(absl::StripAsciiWhitespace(pub)));
}

// The SSH server of the farm's machines (its local VMs, pods and reverse
// agents are processes of this one), which an agent's "/connect-ssh"
// reaches for the SSH gateway: its host key and configuration in the state
// directory. Its users' authorized keys are where the agents put them,
// under the state directory's "machines" (root's under "machines/root",
// the others' under "machines/home"), never the host's. It runs as root in
// a mount namespace of its own, where its privilege-separation directory
// is a private /run; without root, sshd or unshare the farm runs none.
absl::Status Farm::MakeMachineSSHD() {
  RT_RETURN_IF_ERROR(MkdirAll(Path("machines/home")));
  RT_RETURN_IF_ERROR(MkdirAll(Path("machines/root")));
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/unshare", "/usr/bin/ssh-keygen"}) {
    if (::access(tool, X_OK) != 0) {
      rt::log::Printf("farm: no SSH server for the machines: %s missing", tool);
      return absl::OkStatus();
    }
  }
  if (::geteuid() != 0) {
    rt::log::Printf("farm: no SSH server for the machines: it needs root");
    return absl::OkStatus();
  }
  const std::string key = Path("machines/ssh_host_ed25519_key");
  if (!Exists(key)) {
    std::error_code ec;
    std::filesystem::remove(key + ".tmp", ec);
    std::filesystem::remove(key + ".tmp.pub", ec);
    rt::Command c({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "farm-machines", "-f", key + ".tmp"});
    std::string out;
    if (absl::Status s = c.CombinedOutput(&out); !s.ok()) return rt::Prefix("ssh-keygen: " + out, s);
    std::filesystem::rename(key + ".tmp.pub", key + ".pub", ec);
    if (!ec) std::filesystem::rename(key + ".tmp", key, ec);
    if (ec) return rt::Errorf("machines' host key: %s", ec.message());
  }
  auto q = [](const std::string& path) { return "\"" + path + "\""; };
  RT_RETURN_IF_ERROR(rt::WriteFileAtomic(
      Path("machines/sshd_config"),
      absl::StrCat("Port ", ports_.machine_ssh, "\nListenAddress 127.0.0.1\nHostKey ", q(key),
                   "\nPidFile none\nAuthorizedKeysFile ", q(Path("machines") + "/%u/.ssh/authorized_keys"), " ",
                   q(Path("machines/home") + "/%u/.ssh/authorized_keys"),
                   "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PermitRootLogin prohibit-password\nPrintMotd no\nPrintLastLog no\n"),
      0644));
  machine_sshd_ = true;
  return absl::OkStatus();
}

absl::Status Farm::Prepare() {
  for (const char* d : {"logs", "platform", "corpexd/data", "corpexd/home", "coordinator/home", "agents", "kube"}) {
    RT_RETURN_IF_ERROR(MkdirAll(Path(d)));
  }
  settings::Set("platform.data_dir", Path("platform"));
  RT_RETURN_IF_ERROR(rt::Prefix("TLS certificate", MakeCertificate()));
  RT_RETURN_IF_ERROR(rt::Prefix("TLS roots", MakeRoots()));
  RT_RETURN_IF_ERROR(rt::Prefix("secrets", MakeSecrets()));
  RT_RETURN_IF_ERROR(rt::Prefix("the GitHub tokens", MakeGitHubSecrets()));
  RT_RETURN_IF_ERROR(rt::Prefix("the agents' settings", MakeAgentSettings()));
  RT_RETURN_IF_ERROR(rt::Prefix("the SSH gateway's key", MakeSSHKey()));
  RT_RETURN_IF_ERROR(rt::Prefix("the machines' SSH server", MakeMachineSSHD()));
  RT_RETURN_IF_ERROR(rt::Prefix("publishing the agent", PublishAgent()));
  RT_RETURN_IF_ERROR(rt::Prefix("the dashboard's key", StoreDashboardKey()));
  RT_RETURN_IF_ERROR(rt::Prefix("the review server's mail key", MakeMailKey()));
  RT_RETURN_IF_ERROR(rt::Prefix("the test repositories", MakeSCMRepos()));
  // Container hosts boot the newest image of the container-host family;
  // on the local VM service every image boots the same boot program.
  {
    settings::Set("qce.local.bootstub", bin_ + "/bootstub");
    platform::vmservice::LocalVMService vms(Path("platform/qce"));
    platform::vmservice::Image img;
    img.Name = "podnix-farm";
    img.Family = kPodnixFamily.Get();
    img.SelfLink = "projects/" + kPodnixProject.Get() + "/global/images/" + img.Name;
    img.CreationTimestamp = "2026-01-01T00:00:00Z";
    RT_RETURN_IF_ERROR(rt::Prefix("the container-host image", vms.AddImage(kPodnixProject.Get(), img)));
  }
  RT_RETURN_IF_ERROR(rt::WriteFile(Path("coordinator/credentials.json"),
                                   R"({"project_id":"farm","access_token":"farm"})", 0600));
  return absl::OkStatus();
}

// The review server's projects that corpexd follows: the toolchain and
// every sub-repository the results dashboard lists (the review server
// serves each with a history of its own), as "<host>/<project>,...".
std::string WatchedProjects(const std::string& gitHost) {
  std::vector<std::string> listed;
  for (const auto& [name, repo] : repos::ByGerritProject()) {
    if (repo->ShowOnDashboard()) listed.push_back(gitHost + "/" + name);
  }
  std::sort(listed.begin(), listed.end());
  listed.insert(listed.begin(), gitHost + "/" + repos::kMainProject);
  return absl::StrJoin(listed, ",");
}

void Farm::Configure() {
  const std::string cert = Path("tls/cert.pem"), key = Path("tls/key.pem");
  const std::string gitHost = kGitHost.Get();
  const std::string hostdeck = "http://" + Loop(ports_.hostdeck);
  const std::string coordinator = absl::StrCat("https://localhost:", ports_.https);
  // The farm's build machines are processes on this host: an agent's
  // outbound firewall would be the host's, and the homes where it puts the
  // SSH gateway's key would be the host's: they are the state directory's,
  // and the machines' SSH server is the farm's.
  common_ = {{"platform.data_dir", Path("platform")},
             {"taskling.iptables", ""},
             {"taskling.ssh_root_base", Path("machines")},
             {"taskling.ssh_home_base", Path("machines/home")},
             {"taskling.ssh_port", std::to_string(ports_.machine_ssh)},
             // The corpus log's completed segments are named by their public
             // addresses, on the object store's download host: the corpus
             // server writes them so and its readers fetch them there.
             {"qcslog.objstore_public_host", Loop(ports_.objstore)}};

  buildenv::Environment* prod = buildenv::Production();

  // The review server mails each push and review, signed, to the event
  // relay, which finds the signing key at the name server and tells
  // corpexd. Its bot account is the coordinator's, for the trybots' votes.
  const std::string review = "http://" + Loop(ports_.review);
  Add("gerrittest",
      {bin_ + "/gerrittest", "-listen=" + Loop(ports_.review), "-dir=" + Path("gerrittest"),
       "-mkrepo=" + src_ + "/testdata/toolchain/mkrepo.sh"},
      Env({{"gerrittest.relay_smtp", Loop(ports_.relay_smtp)},
           {"gerrittest.mail_key_file", Path("eventrelay/mail-key.pem")},
           {"gerrittest.mail_domain", kMailDomain},
           {"gerrittest.mail_selector", kMailSelector},
           {"gerrittest.bot_password_file", Path("platform/secrets/") + kGitBotSecret},
           {"gerrittest.user_password_file", Path("platform/secrets/") + kReviewUserSecret}}),
      ports_.review);
  Add("dns",
      {"dnsmasq", "--keep-in-foreground", absl::StrCat("--port=", ports_.dns), "--listen-address=127.0.0.1",
       "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file", "--user=root",
       absl::StrCat("--txt-record=", kMailSelector, "._domainkey.", kMailDomain, ",", mail_key_record_)},
      Env({}), ports_.dns);
  Add("eventrelay",
      {bin_ + "/eventrelay", "-http=" + Loop(ports_.relay), "-smtp=" + Loop(ports_.relay_smtp), "-autocert="},
      Env({{"metadata.on_cloud", "true"},
           {"metadata.project_id", prod->ProjectName},
           {"eventrelay.dns_server", Loop(ports_.dns)},
           {"eventrelay.mail_domain", kMailDomain},
           // GitHub's webhooks come over HTTPS, with the farm's certificate.
           {"eventrelay.https_addr", Loop(ports_.relay_https)},
           {"eventrelay.dev_tls_cert", cert},
           {"eventrelay.dev_tls_key", key}}),
      ports_.relay);
  ConfigureGitHub();

  // corpexd reaches the projects' git host at the review server: git
  // rewrites the host's URLs, for corpexd only.
  Add("corpexd",
      {bin_ + "/corpexd", "-listen=" + Loop(ports_.corpex), absl::StrCat("-dev-tls-port=", ports_.corpex_tls),
       "-data-dir=" + Path("corpexd/data"), "-bucket=corpus-log/farm", "-watch-gerrit=" + WatchedProjects(gitHost),
       kGitHubSide.Get() ? std::string("-watch-github=") + kGitHubRepo : std::string("-watch-github="),
       "-pubsub=http://" + Loop(ports_.relay)},
      // The changes that want trybots are asked of the review server; the
      // GitHub token comes from the secret store.
      Env({{"corpexd.dev_tls_cert", cert},
           {"corpexd.dev_tls_key", key},
           {"corpexd.trybot_gerrit_url", review},
           {"corpex.github_api_url", "http://" + Loop(ports_.github)},
           {"metadata.on_cloud", "true"},
           {"metadata.project_id", "farm-corpexd"}},
          {"HOME=" + Path("corpexd/home"), "GIT_CONFIG_COUNT=1",
           "GIT_CONFIG_KEY_0=url.http://" + Loop(ports_.review) + "/.insteadOf",
           "GIT_CONFIG_VALUE_0=https://" + gitHost + "/"}),
      ports_.corpex);

  // The repository mirror of the review server's projects (no GitHub
  // copies here), woken by the pushes that corpexd logs.
  Add("reposync",
      {bin_ + "/reposync", "-http=" + Loop(ports_.reposync), "-cachedir=" + Path("reposync/cache")},
      Env({{"reposync.gerrit_url", "http://" + Loop(ports_.review)},
           {"reposync.git_base_url", "http://" + Loop(ports_.review) + "/"},
           {"reposync.git_host_prefix", gitHost + "/"},
           {"zudata.public_log_url", "http://" + Loop(ports_.corpex) + "/logs"},
           // The secret store's client names the cloud project it reads.
           {"metadata.on_cloud", "true"},
           {"metadata.project_id", "farm-reposync"}},
          // The corpus log's completed segments come from the download
          // host, over TLS with the farm's certificate.
          {"SSL_CERT_FILE=" + Path("tls/roots.pem")}),
      ports_.reposync);

  ConfigureBots();

  ConfigureTip();
  ConfigureSCMHost();

  Add("hostdeck", {bin_ + "/hostdeck"},
      Env({{"hostdeck.corpex_ca_file", cert},
           {"hostdeck.public_url", hostdeck},
           {"hostdeck.coordinator_url", coordinator}},
          {absl::StrCat("CORPEX_ADDR=localhost:", ports_.corpex_tls), "PORT=" + Loop(ports_.hostdeck),
           "LEDGERWELL_PROJECT_ID=" + kHostdeckProject.Get(),
           // The grid's running builds come from the coordinator's HTTPS port.
           "SSL_CERT_FILE=" + Path("tls/roots.pem")}),
      ports_.hostdeck);

  // The object store's public download host, where local VMs fetch their
  // agent over TLS, and a plain one that answers their network check.
  Add("objstore", {bin_ + "/objstoreserve", "-listen=" + Loop(ports_.objstore),
                   "-dir=" + Path("platform/objstore"), "-tls-cert=" + cert, "-tls-key=" + key},
      Env({}), ports_.objstore);
  Add("netcheck",
      {bin_ + "/objstoreserve", "-listen=" + Loop(ports_.netcheck), "-dir=" + Path("platform/objstore")},
      Env({}), ports_.netcheck);

  // The cluster: its API on loopback TLS, its records where the
  // coordinator's container pool looks clusters up, its pods' agents
  // fetched like local VMs' (bootstub, the download host, the network check).
  // The coordinator's zone (its instance metadata below) is its clusters'.
  const std::string zone = prod->VMZones.empty() ? "us-central1-f" : prod->VMZones[0];
  Add("kubecluster",
      {bin_ + "/kubecluster", "-dir=" + Path("kube"), "-listen=" + Loop(ports_.kube), "-project=" + prod->ProjectName,
       "-zone=" + zone, "-names=" + prod->KubeBuild.Name + "," + prod->KubeTools.Name,
       "-kubeconfig=" + Path("kube/kubeconfig")},
      Env({{"qke.dir", Path("platform/qke")},
           {"kube.local.bootstub", bin_ + "/bootstub"},
           {"kube.local.ca_file", Path("tls/roots.pem")},
           {"buildenv.objstore_public_host", Loop(ports_.objstore)},
           {"coordinator_instance.prod_host", Loop(ports_.netcheck)}}),
      ports_.kube);

  if (machine_sshd_) {
    Add("sshd",
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs none /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f \"$0\"",
         Path("machines/sshd_config")},
        Env({}), ports_.machine_ssh);
  }

  std::map<std::string, std::string> coord = {
      {"metadata.on_cloud", "true"},
      {"metadata.project_id", prod->ProjectName},
      {"metadata.zone", "projects/1/zones/" + zone},
      {"metadata.internal_ip", "127.0.0.1"},
      {"metadata.external_ip", "127.0.0.1"},
      {"metadata.scopes", pool::ScopeURL("/auth/cloud-platform")},
      {"buildenv.prod.autocert_bucket", ""},
      {"buildenv.prod.dash_url", hostdeck + "/"},
      // "/dashboard" reads the results hostdeck stores, in the shared file.
      {"buildenv.zu_project_name", kHostdeckProject.Get()},
      {"buildenv.objstore_public_host", Loop(ports_.objstore)},
      {"coordinator.https_addr", Loop(ports_.https)},
      {"coordinator.http_addr", Loop(ports_.http)},
      {"coordinator.module_proxy_addr", Loop(ports_.modproxy)},
      {"coordinator.corpex_url", absl::StrCat("https://localhost:", ports_.corpex_tls)},
      {"coordinator.corpex_ca_file", cert},
      {"coordinator.dashboard_link", hostdeck + "/"},
      // Links to running builds' logs (the grid's, the status page's).
      {"coordinator_instance.prod_host", absl::StrCat("localhost:", ports_.https)},
      {"sourcecache.gerrit_url", "http://" + Loop(ports_.review)},
      {"coordinator.reposync_addr", Loop(ports_.reposync)},
      // The SSH gateway; the users' keys are files of the state directory.
      {"coordinator.ssh_addr", Loop(ports_.ssh)},
      {"coordinator.ssh_keys_url", "file://" + Path("ssh/keys")},
      {"coordinator.sshfdpass", bin_ + "/sshfdpass"},
      {"qce.local.bootstub", bin_ + "/bootstub"},
      {"qce.local.agent_port", std::to_string(ports_.vm_agent)},
      {"qce.local.netcheck_host", Loop(ports_.netcheck)},
      {"qce.local.ca_file", cert},
      {"qce.local.cpus", VMCPUs()},
      {"qce.podnix_project", kPodnixProject.Get()},
      {"qce.podnix_family", kPodnixFamily.Get()},
      // Container host types run as pods of the local cluster.
      {"buildenv.prod.prefer_containers_on_podnix", "false"},
      {"qke.dir", Path("platform/qke")},
      // Trybots post to the review server as its bot; their notices link
      // the farm's own pages.
      {"pool.review_server_url", review},
      {"coordinator.trybot_status_url", coordinator},
      {"coordinator.trybot_dash_url", hostdeck},
      {"coordinator.review_web_url", review},
  };
  Add("coordinator", {bin_ + "/coordinator", "-mode=prod"},
      Env(coord, {"HOME=" + Path("coordinator/home"),
                  "QCLOUD_APPLICATION_CREDENTIALS=" + Path("coordinator/credentials.json"),
                  // The object store's download host speaks TLS with the
                  // farm's certificate.
                  "SSL_CERT_FILE=" + Path("tls/roots.pem")}),
      ports_.https);

  for (absl::string_view t : absl::StrSplit(kReverseTypes.Get(), ',', absl::SkipEmpty())) {
    std::string type(t), host = "farm-" + std::string(t.substr(t.find('-') + 1));
    std::string home = Path("agents/" + host);
    Child& agent = Add("agent " + host,
        {bin_ + "/taskling", "-reverse-type=" + type, absl::StrCat("-coordinator=localhost:", ports_.https),
         "-hostname=" + host, "-workdir=" + home + "/work", "-halt=false"},
        Env({{"taskling.dev_coordinator_ca_file", cert}},
            // Snapshots come from the object store's download host. The
            // master key is read from a file: an agent's environment goes
            // into the logs of the builds it runs.
            {"HOME=" + home, "SSL_CERT_FILE=" + Path("tls/roots.pem"), "ZU_SETTINGS_FILE=" + Path("agents/settings")}));
    agent.dirs = {home + "/work"};
  }
}

void Farm::ConfigureGitHub() {
  if (!kGitHubSide.Get()) return;
  // Its git side is a copy of the review server's project (seeded on the
  // first start); its writes go to the relay as signed webhooks.
  const std::string secrets = Path("platform/secrets/");
  Add("githubtest",
      {bin_ + "/githubtest", "-listen=" + Loop(ports_.github), "-dir=" + Path("githubtest"),
       "-seed-git=http://" + Loop(ports_.review) + "/zu"},
      Env({{"githubtest.bot_token_file", secrets + kGitHubBotTokenSecret},
           {"githubtest.developer_token_file", secrets + kGitHubDeveloperTokenSecret},
           {"githubtest.webhook_url", "https://" + Loop(ports_.relay_https) + "/github-webhook"},
           {"githubtest.webhook_secret_file", secrets + kWebhookSecret},
           {"githubtest.webhook_roots_file", Path("tls/cert.pem")}}),
      ports_.github);
}

std::map<std::string, std::string> Farm::BotSettings() const {
  return {{"zudata.public_log_url", "http://" + Loop(ports_.corpex) + "/logs"},
          {"corpex.github_api_url", "http://" + Loop(ports_.github)},
          // Their tokens and passwords come from the state's secret store.
          {"metadata.on_cloud", "true"},
          {"metadata.project_id", "farm-bots"}};
}

void Farm::ConfigureBots() {
  if (!kGitHubSide.Get()) return;
  const std::string review = "http://" + Loop(ports_.review);
  // The review server's bot account is theirs too.
  std::map<std::string, std::string> zubberbot = BotSettings();
  zubberbot.insert({{"zubberbot.gerrit_url", review},
                    {"zubberbot.gerrit_account", "zubot"},
                    {"zubberbot.corpex_url", "http://" + Loop(ports_.corpex)}});
  Add("zubberbot", {bin_ + "/zubberbot", "-daemon"}, Env(zubberbot));

  std::map<std::string, std::string> vannabot = BotSettings();
  vannabot.insert({{"vannabot.gerrit_url", review},
                   {"vannabot.gerrit_git_url", review + "/"},
                   {"vannabot.gerrit_user", "zubot"}});
  // It commits a pull request's commits for review as the bot.
  Add("vannabot", {bin_ + "/vannabot", "-listen=" + Loop(ports_.vannabot), "-workdir=" + Path("vannabot/work")},
      Env(vannabot, {"GIT_COMMITTER_NAME=Zu Bot", "GIT_COMMITTER_EMAIL=zubot@zu.example"}), ports_.vannabot);

  std::map<std::string, std::string> dashlyn = BotSettings();
  // Its links to issues go to their records on the stand-in.
  dashlyn.insert({{"dashlyn.review_browser_url", review},
                  {"dashlyn.github_web_url", "http://" + Loop(ports_.github)},
                  {"dashlyn.issue_base_url", "http://" + Loop(ports_.github) + "/repos/" + kGitHubRepo + "/issues/"}});
  Add("dashlyn",
      {bin_ + "/dashlyn", "-listen=" + Loop(ports_.dashlyn), "-static-dir=" + src_ + "/dashlyn/static/",
       "-template-dir=" + src_ + "/dashlyn/templates/"},
      Env(dashlyn), ports_.dashlyn);
}

void Farm::ConfigureTip() {
  // It builds the fixture toolchain and the site's server (the fixture
  // site server) in its temporary directory, and serves the live side on
  // its port.
  const std::string tmp = Path("tip/tmp");
  (void)MkdirAll(tmp);
  Add("tip", {bin_ + "/tip"},
      Env({{"tip.git_host", "http://" + Loop(ports_.review)},
           {"tip.http_addr", Loop(ports_.tip)},
           {"tip.side_a_addr", Loop(ports_.tip_side_a)},
           {"tip.side_b_addr", Loop(ports_.tip_side_b)}},
          {"TIP_BUILDER=webhearth", "ZU_FIXTURE_SITE=" + bin_ + "/tip-fixture-site", "TMPDIR=" + tmp}),
      ports_.tip);
}

// The object-store bucket scmhost serves its repositories from ("D/N.zip").
constexpr char kSCMBucket[] = "scm-trial";

// A repository "hello" of two commits for each version-control system
// whose client this machine has (git, Mercurial, Breezy, fossil), zipped
// into scmhost's bucket once.
absl::Status Farm::MakeSCMRepos() {
  const std::string seeded = Path("scmhost/seeded");
  if (Exists(seeded)) return absl::OkStatus();
  const std::string work = Path("scmhost/seed");
  RT_RETURN_IF_ERROR(rt::RemoveAll(work));
  RT_RETURN_IF_ERROR(MkdirAll(work + "/home"));
  rt::Command c({"bash", "-ec", R"sh(
cd "$1"
export HOME="$1/home" HGUSER="Farm <farm@zu.example>" BRZ_EMAIL="Farm <farm@zu.example>"
two() { echo "The farm's test repository." > README; eval "$1 README"; eval "$2 first"; echo "A second line." >> README; eval "$2 second"; }
if command -v git >/dev/null; then
  mkdir git && (cd git && git init -q -b master . && two 'git add' 'git -c user.name=Farm -c user.email=farm@zu.example commit -qam' && zip -q -r ../git.zip .)
fi
if command -v hg >/dev/null; then
  mkdir hg && (cd hg && hg init . && two 'hg add -q' 'hg commit -q -m' && zip -q -r ../hg.zip .)
fi
if command -v brz >/dev/null; then
  mkdir bzr && (cd bzr && brz init -q . && two 'brz add -q' 'brz commit -q -m' && zip -q -r ../bzr.zip .)
fi
if command -v fossil >/dev/null; then
  mkdir -p fossil/up fossil/co && (cd fossil && fossil init -A farm up/hello.fossil >/dev/null && cd co &&
    fossil open ../up/hello.fossil >/dev/null && two 'fossil add' 'fossil commit --user farm -m' >/dev/null &&
    fossil close >/dev/null && cd ../up && zip -q -r ../../fossil.zip .)
fi
)sh",
                 "seed", work});
  std::string out;
  if (absl::Status s = c.CombinedOutput(&out); !s.ok()) return rt::Prefix("making them: " + out, s);
  RT_ASSIGN_OR_RETURN(auto store, platform::objstore::OpenLocal(Path("platform/objstore")));
  for (const char* vcs : {"git", "hg", "bzr", "fossil"}) {
    auto zip = rt::ReadFile(work + "/" + vcs + ".zip");
    if (!zip.ok()) continue;  // no such client here
    RT_ASSIGN_OR_RETURN(auto w, store->NewWriter(rt::Background(), kSCMBucket, std::string(vcs) + "/hello.zip", {}));
    RT_RETURN_IF_ERROR(w->Write(*zip));
    RT_RETURN_IF_ERROR(w->Close());
  }
  RT_RETURN_IF_ERROR(rt::RemoveAll(work));
  return rt::WriteFile(seeded, "");
}

void Farm::ConfigureSCMHost() {
  Add("scmhost", {bin_ + "/scmhost", "-d=" + Path("scmhost/data")},
      Env({{"scmhost.loopback_addr", Loop(ports_.scmhost)}, {"scmhost.public_host", "localhost"}}), ports_.scmhost);
}

std::string LogName(std::string name) {
  for (char& ch : name) {
    if (ch == ' ') ch = '-';
  }
  return name;
}

std::string Farm::LogPath(const std::string& name) const { return Path("logs/" + LogName(name) + ".log"); }

// The last line a program wrote to its log (what it said when it ended),
// cut short; "" when there is none.
std::string LastLine(const std::string& log) {
  auto f = rt::File::Open(log);
  if (!f.ok()) return "";
  constexpr int64_t kTail = 4096;
  struct stat st;
  if (::fstat((*f)->fd(), &st) != 0) return "";
  std::string buf(static_cast<size_t>(std::min<int64_t>(st.st_size, kTail)), '\0');
  ssize_t n = ::pread((*f)->fd(), buf.data(), buf.size(), st.st_size - static_cast<int64_t>(buf.size()));
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  absl::StripTrailingAsciiWhitespace(&buf);
  if (size_t nl = buf.rfind('\n'); nl != std::string::npos) buf.erase(0, nl + 1);
  absl::StripAsciiWhitespace(&buf);
  return rt::Truncate(buf, 200, "...");
}

Child& Farm::Add(std::string name, std::vector<std::string> argv, std::vector<std::string> env, int port) {
  // A home of its own for a program the farm gives none.
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return absl::StartsWith(e, "HOME="); })) {
    std::string home = Path("home/" + LogName(name));
    (void)MkdirAll(home);
    env.push_back("HOME=" + home);
  }
  auto c = std::make_unique<Child>();
  c->name = std::move(name);
  c->argv = std::move(argv);
  c->env = std::move(env);
  c->dir = src_;
  c->port = port;
  children_.push_back(std::move(c));
  return *children_.back();
}

absl::Status Farm::Launch(Child& c) {
  absl::MutexLock ll(&launch_mu_);
  if (stopping_) return absl::CancelledError("stopping");
  absl::MutexLock l(&c.mu);
  for (const std::string& d : c.dirs) RT_RETURN_IF_ERROR(rt::Prefix("starting " + c.name, MkdirAll(d)));
  RT_ASSIGN_OR_RETURN(c.log,
                      rt::File::OpenFile(LogPath(c.name), O_WRONLY | O_CREAT | O_APPEND, 0644));
  c.cmd = std::make_unique<rt::Command>(c.argv);
  c.cmd->env = c.env;
  c.cmd->dir = c.dir;
  c.cmd->stdout_writer = c.log.get();
  c.cmd->stderr_writer = c.log.get();
  c.cmd->new_process_group = true;
  RT_RETURN_IF_ERROR(rt::Prefix("starting " + c.name, c.cmd->Start()));
  c.running = true;
  c.starts++;
  c.started = absl::Now();
  return absl::OkStatus();
}

// A start that fails for want of threads, processes or memory is tried
// again: the machine was short for a moment. These give up only after
// kPassingFor of failing.
bool Passing(const absl::Status& s) {
  return absl::IsUnavailable(s) || absl::IsResourceExhausted(s);
}
constexpr absl::Duration kPassingFor = absl::Minutes(5);

absl::Status Farm::LaunchRetrying(Child& c) {
  const absl::Time give_up = absl::Now() + kPassingFor;
  rt::Backoff retry(absl::Milliseconds(100), absl::Seconds(10));
  for (;;) {
    absl::Status s = Launch(c);
    if (s.ok() || !Passing(s) || stopping_ || absl::Now() > give_up) return s;
    rt::log::Printf("farm: %s: %s; trying again", c.name, s.message());
    if (!retry.Wait(rt::Background()).ok()) return s;
  }
}

constexpr absl::Duration kQuickRun = absl::Seconds(10);

bool Farm::EarlierSteady(const Child* c, absl::Time now) {
  for (const auto& o : children_) {
    if (o.get() == c) break;
    int port;
    {
      absl::MutexLock l(&o->mu);
      if (!o->running || now - o->started < kQuickRun) return false;
      port = o->port;
    }
    // One that runs but does not answer on its port yet (a slow start, a
    // process held) is not steady either.
    if (port != 0) {
      auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(1));
      auto conn = rt::net::Dial(ctx, "tcp", Loop(port), {});
      cancel();
      if (!conn.ok()) return false;
      (*conn)->Close().IgnoreError();
    }
  }
  return true;
}

// Restarts the child whenever it ends, until the farm stops.
void Farm::Watch(Child* c) {
  constexpr int kMaxQuickFailures = 5;
  int quickFailures = 0;
  for (;;) {
    absl::Time started;
    rt::Command* cmd;
    {
      absl::MutexLock l(&c->mu);
      cmd = c->cmd.get();
      started = c->started;
    }
    auto st = cmd->Wait();
    {
      absl::MutexLock l(&c->mu);
      c->running = false;
    }
    if (stopping_) return;
    // A reverse agent ends after each build it served; anything else that
    // ends is started again after a pause, unless it keeps failing at once
    // (a taken port, a bad setting): then the farm stops.
    const bool clean = st.ok() && st->Success();
    if (!clean) {
      const std::string how = st.ok() ? st->String() : std::string(st.status().message());
      const absl::Time now = absl::Now();
      // A quick failure while a program it relies on is down or has just
      // started again (the agents while the coordinator restarts) is that
      // program's doing, not this one's.
      if (now - started >= kQuickRun) {
        quickFailures = 0;
      } else if (EarlierSteady(c, now)) {
        quickFailures++;
      }
      if (quickFailures >= kMaxQuickFailures) {
        const std::string log = LogPath(c->name);
        const std::string last = LastLine(log);
        rt::log::Printf("farm: %s keeps failing (%s, %d times within %s of its start; its log is %s%s); stopping",
                        c->name, how, quickFailures, absl::FormatDuration(kQuickRun), log,
                        last.empty() ? "" : ", ending " + rt::Quote(last));
        failed_ = true;
        ::kill(getpid(), SIGTERM);
        return;
      }
      rt::log::Printf("farm: %s ended (%s); starting it again", c->name, how);
      if (!rt::SleepFor(rt::Background(), absl::Seconds(1)).ok()) return;
    }
    if (absl::Status s = LaunchRetrying(*c); !s.ok()) {
      if (stopping_) return;
      // Without one of its programs the farm is not what it says it is.
      rt::log::Printf("farm: %s cannot be started again (%s; its log is %s); stopping", c->name, s.message(),
                      LogPath(c->name));
      failed_ = true;
      ::kill(getpid(), SIGTERM);
      return;
    }
  }
}

absl::Status Farm::WaitPort(Child& c) {
  const absl::Time end = absl::Now() + absl::Minutes(2);
  while (absl::Now() < end) {
    if (stopping_) return absl::CancelledError("stopping");
    auto conn = rt::net::Dial(rt::Background(), "tcp", Loop(c.port), {});
    bool running;
    {
      absl::MutexLock l(&c.mu);
      running = c.running;
    }
    // Only an answer while the child runs is its own (its watcher starts
    // it again meanwhile, or stops the farm when it keeps failing).
    if (conn.ok() && !running) (*conn)->Close().IgnoreError();
    if (conn.ok() && running) {
      (*conn)->Close().IgnoreError();
      return absl::OkStatus();
    }
    RT_RETURN_IF_ERROR(rt::SleepFor(rt::Background(), absl::Milliseconds(50)));
  }
  return rt::Errorf("%s does not answer on %s (its log: %s)", c.name, Loop(c.port), LogPath(c.name));
}

absl::Status Farm::Start() {
  for (auto& c : children_) {
    RT_RETURN_IF_ERROR(LaunchRetrying(*c));
    {
      absl::MutexLock l(&launch_mu_);
      watchers_.emplace_back([this, c = c.get()] { Watch(c); });
    }
    if (c->port != 0) RT_RETURN_IF_ERROR(WaitPort(*c));
  }
  return absl::OkStatus();
}

void Farm::PrintURLs() const {
  const std::string grid = "http://" + Loop(ports_.hostdeck), review = "http://" + Loop(ports_.review);
  std::printf(
      "The farm is up (state in %s, logs in %s/logs):\n"
      "  results grid:          %s/\n"
      "  coordinator status:    https://localhost:%d/\n"
      "  coordinator dashboard: https://localhost:%d/dashboard\n"
      "  review server:         %s/ (push with: git push %s/zu HEAD:master)\n"
      "  SSH gateway:           ssh -p %d <lease>@127.0.0.1 (the owner's keys in %s/ssh/keys/<handle>.keys)\n"
      "The farm's TLS certificate (to trust in a browser or with curl --cacert): %s/tls/cert.pem\n"
      "Clear a cell so that it builds again, and fetch failure logs:\n"
      "  %s/rerunner -builder-prefix=%s -masterkey=%s -builder=BUILDER -hash=COMMIT\n"
      "  %s/tracepull -dashboard=%s -dir=DIR\n"
      "Vote on a change as the review server's developer account: user developer, password in\n"
      "  %s\n"
      "Lease a machine with lorrin: its token, the builder key of \"user-\" and your name under the master key\n"
      "  %s, goes in ~/.config/lorrin/user-NAME.token; then\n"
      "  ZU_SETTING_TASKLING_LOCALDEV_COORDINATOR=localhost:%d ZU_SETTING_COORDINATOR_INSTANCE_DEV_CERT=\"$(cat %s/tls/cert.pem)\" \\\n"
      "    %s/lorrin -localdev create linux-amd64\n",
      state_.c_str(), state_.c_str(), grid.c_str(), ports_.https, ports_.https, review.c_str(), review.c_str(),
      ports_.ssh, state_.c_str(), state_.c_str(), bin_.c_str(), grid.c_str(), Path(std::string("platform/secrets/") + kMasterKeySecret).c_str(),
      bin_.c_str(), grid.c_str(), Path(std::string("platform/secrets/") + kReviewUserSecret).c_str(),
      Path(std::string("platform/secrets/") + kMasterKeySecret).c_str(), ports_.https, state_.c_str(), bin_.c_str());
  std::printf("The web site, rebuilt from the review server's heads (tip): http://%s/ (its builds: /_tipstatus)\n",
              Loop(ports_.tip).c_str());
  std::printf("The test repositories (scmhost): http://%s/ (git clone http://%s/git/hello)\n", Loop(ports_.scmhost).c_str(),
              Loop(ports_.scmhost).c_str());
  if (kGitHubSide.Get()) PrintGitHubURLs();
  std::printf("Stop it with Ctrl-C.\n");
  std::fflush(stdout);
}

void Farm::PrintGitHubURLs() const {
  const std::string github = "http://" + Loop(ports_.github);
  std::printf(
      "The GitHub side:\n"
      "  GitHub stand-in:       %s/repos/%s/issues (git: %s/%s.git)\n"
      "  developers' dashboard: http://%s/\n"
      "  import bot (vannabot): http://%s/\n"
      "  event relay:           http://%s/recent (GitHub's webhooks: https://%s/github-webhook)\n"
      "Open pull requests and comment as the developer kailindqvist, with the token in\n"
      "  %s\n"
      "The bots' logs: %s/logs/zubberbot.log, %s/logs/vannabot.log\n",
      github.c_str(), kGitHubRepo, github.c_str(), kGitHubRepo, Loop(ports_.dashlyn).c_str(),
      Loop(ports_.vannabot).c_str(), Loop(ports_.relay).c_str(), Loop(ports_.relay_https).c_str(),
      Path(std::string("platform/secrets/") + kGitHubDeveloperTokenSecret).c_str(), state_.c_str(), state_.c_str());
}

void Farm::Stop() {
  {
    absl::MutexLock l(&launch_mu_);
    stopping_ = true;
  }
  // The agents and the coordinator first, the services they use last.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    Child& c = **it;
    int pid;
    {
      absl::MutexLock l(&c.mu);
      if (!c.running || !c.cmd) continue;
      pid = c.cmd->Pid();
    }
    ::kill(-pid, SIGTERM);
    absl::MutexLock l(&c.mu);
    auto done = [&c]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu) { return !c.running; };
    if (!c.mu.AwaitWithTimeout(absl::Condition(&done), absl::Seconds(10))) {
      rt::log::Printf("farm: %s did not stop on SIGTERM; killing it", c.name);
      ::kill(-pid, SIGKILL);
      c.mu.Await(absl::Condition(&done));
    }
  }
}

void Farm::ReapOrphans() {
  // No child is launched meanwhile, so every process of ours that is not
  // a watched child's is an orphan.
  absl::MutexLock ll(&launch_mu_);
  std::set<int> watched;
  for (const auto& c : children_) {
    absl::MutexLock l(&c->mu);
    if (c->running && c->cmd) watched.insert(c->cmd->Pid());
  }
  for (int pid : rt::ChildPids()) {
    if (watched.count(pid)) continue;
    if (auto st = rt::ReadProcStat(pid); st && st->state == 'Z') ::waitpid(pid, nullptr, WNOHANG);
  }
}

void Farm::CleanUp() {
  std::vector<std::thread> watchers;
  {
    absl::MutexLock l(&launch_mu_);
    watchers.swap(watchers_);
  }
  // Not under launch_mu_: a watcher may be about to find that we stop.
  for (auto& w : watchers) w.join();
  // The local VMs the coordinator left.
  settings::Set("qce.local.bootstub", bin_ + "/bootstub");
  platform::vmservice::LocalVMService vms(Path("platform/qce"));
  buildenv::Environment* prod = buildenv::Production();
  int deleted = 0;
  for (const auto& zone : prod->VMZones) {
    auto list = vms.ListInstances(rt::Background(), prod->ProjectName, zone);
    if (!list.ok()) continue;
    for (const auto& i : *list) deleted += vms.DeleteInstance(rt::Background(), prod->ProjectName, zone, i.Name).ok();
  }
  if (deleted > 0) rt::log::Printf("farm: deleted %d local VMs", deleted);

  // Whatever else was left below us (we are its subreaper): end it.
  EndEverythingBelow();
}

absl::Status LockAndCheckPorts(int base, const std::string& state, int* lock_fd);

// What stops a start before anything runs, as one line; OK when the farm
// may start. Keeps the state directory's lock in *lock_fd.
absl::Status CheckStart(const rt::FlagSet& fs, int base, const std::string& state, int* lock_fd) {
  if (fs.NArg() > 0) {
    return rt::Errorf("unknown argument %s (flags start with -; see farm -help)", rt::Quote(fs.Args()[0]));
  }
  constexpr int kLastBase = 65535 - (kFarmPorts - 1);
  if (base < 1 || base > kLastBase) {
    return rt::Errorf("port %d out of range: -port is the first of %d ports in a row, from 1 to %d", base,
                      kFarmPorts, kLastBase);
  }
  // A start refused from here on leaves no directory it made behind.
  std::string made;  // the first directory of the state's path that this start makes
  for (std::filesystem::path p(state); !p.empty() && !Exists(p.string()); p = p.parent_path()) {
    made = p.string();
    if (p == p.parent_path()) break;
  }
  RT_RETURN_IF_ERROR(MkdirAll(state));
  absl::Status s = LockAndCheckPorts(base, state, lock_fd);
  if (!s.ok() && !made.empty()) {
    if (*lock_fd >= 0) ::close(*lock_fd);
    *lock_fd = -1;
    (void)rt::RemoveAll(made);
  }
  return s;
}

absl::Status LockAndCheckPorts(int base, const std::string& state, int* lock_fd) {
  const std::string lock = state + "/farm.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return rt::Errorf("opening %s: %s", lock, strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string holder(absl::StripAsciiWhitespace(rt::ReadFile(lock).value_or("")));
    ::close(fd);
    return rt::Errorf("another farm holds the state directory %s%s; stop it first, or give this one another "
                      "directory (ZU_STATE_DIR or -state)",
                      state, holder.empty() ? "" : " (process " + holder + ")");
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the note of who holds it.
  }
  *lock_fd = fd;
  for (int p = base; p < base + kFarmPorts; p++) {
    auto l = rt::net::Listen("tcp", Loop(p));
    if (!l.ok()) {
      return rt::Errorf("port %d is in use (the farm needs ports %d-%d on 127.0.0.1; choose others with -port=N)", p,
                        base, base + kFarmPorts - 1);
    }
    (*l)->Close().IgnoreError();
  }
  return absl::OkStatus();
}

// The guard, in the process the user started: the launcher's parent and
// the subreaper of everything below. SIGINT and SIGTERM go on to the
// launcher; when the launcher ends, however it ends, whatever is left
// below (its programs, the local VMs' processes) is ended. Returns the
// launcher's exit code.
int Guard(pid_t launcher) {
  int code = -1;
  while (code < 0) {
    rt::WaitStopSignal({SIGCHLD}, [&](int) {
      int status = 0;
      if (code < 0 && ::waitpid(launcher, &status, WNOHANG) == launcher) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        ::kill(::getpid(), SIGTERM);  // ends the wait
      }
    });
    // A stop asked of us goes on to the launcher.
    if (code < 0) ::kill(launcher, SIGTERM);
  }
  // What the launcher left: ours now, since we are their subreaper.
  EndEverythingBelow();
  return code;
}

int Launch(const std::string& state, const std::string& bin, const std::string& src, int port) {
  // Descendants whose parents end come to us, so none outlives the farm.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Orphans that end below us are reaped as they end (main blocked the
  // signals before any thread started).

  Farm farm(state, bin, src, port);
  rt::FatalIfError("preparing the state directory " + state, farm.Prepare());
  farm.Configure();
  std::atomic<bool> up{false}, start_failed{false};
  std::thread starter([&] {
    if (absl::Status s = farm.Start(); !s.ok()) {
      rt::log::Printf("farm: %s", s.message());
      start_failed = true;
      ::kill(getpid(), SIGTERM);
      return;
    }
    up = true;
    farm.PrintURLs();
  });
  const int sig = rt::WaitStopSignal({SIGCHLD}, [&](int) { farm.ReapOrphans(); });
  // A stop the farm asked of itself has said why already.
  if (!start_failed && !farm.Failed()) rt::log::Printf("farm: signal %d: stopping", sig);
  farm.Stop();
  starter.join();
  farm.CleanUp();
  rt::log::Printf("farm: stopped");
  return up && !farm.Failed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  dashboard::InitTables();
  std::string state, bin, src;
  int port = 0;
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  rt::FlagSet fs("farm");
  fs.String(&state, "state", "build/state", "state directory (kept between starts)");
  fs.Int(&port, "port", 8150, "first of the twenty-five loopback ports the farm uses");
  fs.String(&bin, "bin", self, "directory of the farm's programs");
  fs.String(&src, "src", std::filesystem::current_path(ec).string(), "source tree (for the fixture toolchain)");
  // A bad flag is one line, as every other refused start; -help prints the usage.
  std::string said;
  fs.SetOutput([&said](const std::string& text) { said += text; });
  if (absl::Status s = fs.ParseArgs(std::vector<std::string>(argv + 1, argv + argc)); !s.ok()) {
    if (absl::IsCancelled(s)) {
      std::fputs(said.c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "farm: %s (see farm -help)\n", std::string(s.message()).c_str());
    return 2;
  }
  state = std::filesystem::absolute(state, ec).string();

  int lock_fd = -1;
  if (absl::Status s = CheckStart(fs, port, state, &lock_fd); !s.ok()) {
    std::fprintf(stderr, "farm: %s\n", std::string(s.message()).c_str());
    return 2;
  }
  // Both processes hold the lock (one open file), the launcher while it
  // cleans up after the guard has gone too. No thread runs yet: the fork
  // copies a process of one thread.
  rt::BlockStopSignals({SIGCHLD});
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t guard = ::getpid();
  std::fflush(nullptr);
  pid_t launcher = ::fork();
  if (launcher < 0) {
    std::fprintf(stderr, "farm: starting the launcher: %s\n", strerror(errno));
    return 1;
  }
  if (launcher == 0) {
    // The launcher stops the farm when the guard goes, also if it went
    // before the death signal was asked for.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != guard) ::kill(::getpid(), SIGTERM);
    return Launch(state, bin, src, port);
  }
  return Guard(launcher);
}
