// The coordinator program holding a fleet of reverse agents on loopback.
// Starts build/bin/coordinator in development mode, then either simulated
// agents (revdialsim: one event loop per child process, each child this
// program again with -sim) or real agent programs in reverse mode, as the
// farm starts them. Reports the coordinator's threads and descriptors per
// agent, the time until all are registered, the latency of
// "/status/reverse.json" while it holds them, whether every agent was
// checked on time (no gap over 15 s between two "/status" requests), and
// agents lost. Past what the coordinator's descriptors allow (its soft
// limit is raised to the hard one, as for this program), it refuses the
// rest: the fleet counts as in once it stops growing after the refusals
// began, and the run shows whether those registered kept their checks.
//
//   revdial_v2_fleet_benchmark [-agents N] [-procs P] [-hold SECONDS] [-coordinator PATH]
//                          [-tasklings M] [-taskling PATH] [-max-machine-threads T]
//                          [-server-cpus LIST] [-load-cpus LIST]
//
// Simulated agents register again when refused or dropped (see revdialsim);
// a real agent that ends is started again a second later, as the farm does.
// With -tasklings M, M real agents run instead of simulated ones. The run
// stops early (and says so) when the machine's threads pass T.
//
// Every loopback packet passes the host's packet filter: where that holds
// thousands of rules, it costs more than the coordinator's own work. A
// private network namespace has none and changes nothing of the host:
//   unshare -n sh -c 'ip link set lo up && exec revdial_v2_fleet_benchmark ...'
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "dashboard/hosts.h"
#include "platform/builderkey/builderkey.h"
#include "revdial/v2/revdialsim/revdialsim.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/sync.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

std::string BinDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // build/benchmarks/<prog> or build/bin/<prog>
  return (self.parent_path().parent_path() / "bin").string();
}

// A line-collecting writer: the last "stats" line of a child.
class LastLine : public rt::Writer {
 public:
  absl::Status Write(std::string_view d) override {
    absl::MutexLock l(&mu_);
    buf_.append(d);
    for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (absl::StartsWith(line, "stats ")) last_ = line;
      all_tail_ = line;
    }
    return absl::OkStatus();
  }
  std::string last() {
    absl::MutexLock l(&mu_);
    return last_;
  }
  std::string tail() {
    absl::MutexLock l(&mu_);
    return all_tail_;
  }

 private:
  absl::Mutex mu_;
  std::string buf_, last_, all_tail_;
};

// Output kept in full, with a wait for a text.
class Watched : public rt::Writer {
 public:
  absl::Status Write(std::string_view d) override {
    absl::MutexLock l(&mu_);
    if (s_.size() < (64 << 20)) s_.append(d);
    return absl::OkStatus();
  }
  bool WaitFor(const std::string& part, absl::Duration limit) {
    absl::MutexLock l(&mu_);
    auto has = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return absl::StrContains(s_, part); };
    return mu_.AwaitWithTimeout(absl::Condition(&has), limit);
  }
  size_t Count(const std::string& part) {
    absl::MutexLock l(&mu_);
    size_t n = 0;
    for (size_t p = 0; (p = s_.find(part, p)) != std::string::npos; p += part.size()) ++n;
    return n;
  }
  std::string Tail(size_t n) {
    absl::MutexLock l(&mu_);
    return s_.size() > n ? s_.substr(s_.size() - n) : s_;
  }

 private:
  absl::Mutex mu_;
  std::string s_;
};

int64_t ProcField(int pid, const std::string& key) {
  std::ifstream f(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(f, line)) {
    if (absl::StartsWith(line, key + ":")) {
      int64_t v = 0;
      std::string rest(absl::StripAsciiWhitespace(line.substr(key.size() + 1)));
      rest = rest.substr(0, rest.find(' '));
      if (absl::SimpleAtoi(rest, &v)) return v;
    }
  }
  return -1;
}

// User and system CPU seconds of a process.
double CPUSeconds(int pid) {
  std::ifstream f(absl::StrCat("/proc/", pid, "/stat"));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t rp = all.rfind(')');
  if (rp == std::string::npos) return 0;
  std::vector<std::string> fields = absl::StrSplit(all.substr(rp + 2), ' ');
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return 0;
  double ut = 0, st = 0;
  (void)absl::SimpleAtod(fields[11], &ut);
  (void)absl::SimpleAtod(fields[12], &st);
  return (ut + st) / sysconf(_SC_CLK_TCK);
}

int CountFDs(int pid) {
  int n = 0;
  if (DIR* d = opendir(absl::StrCat("/proc/", pid, "/fd").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The machine's available memory in kB.
int64_t MemAvailableKB() {
  std::ifstream f("/proc/meminfo");
  std::string line;
  while (std::getline(f, line)) {
    if (absl::StartsWith(line, "MemAvailable:")) {
      int64_t v = 0;
      std::string rest(absl::StripAsciiWhitespace(line.substr(13)));
      (void)absl::SimpleAtoi(rest.substr(0, rest.find(' ')), &v);
      return v;
    }
  }
  return -1;
}

// Every thread of every process on the machine (the kernel's count).
int MachineThreads() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c, d;
  f >> a >> b >> c >> d;
  size_t slash = d.find('/');
  int v = 0;
  if (slash != std::string::npos) (void)absl::SimpleAtoi(d.substr(slash + 1), &v);
  return v;
}

std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a;
  f >> a;
  return a;
}

int64_t StatField(const std::string& line, const std::string& key) {
  for (absl::string_view kv : absl::StrSplit(line, ' ')) {
    if (absl::StartsWith(kv, key + "=")) {
      int64_t v = 0;
      if (absl::SimpleAtoi(kv.substr(key.size() + 1), &v)) return v;
    }
  }
  return 0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// -sim: one fleet of simulated agents until killed; stats every second.
int RunSim(const std::string& addr, const std::string& source_ip, int agents, int first, const std::string& host_type,
           const std::string& prefix, int max_registering) {
  // The simulator's TLS writes go through write(2): a connection the
  // coordinator closed must give EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  revdialsim::Fleet::Options o;
  o.addr = addr;
  o.source_ip = source_ip;
  o.agents = agents;
  o.first = first;
  o.prefix = prefix;
  o.max_registering = max_registering;
  o.host_type = host_type;
  o.key = platform::builderkey::Key(platform::builderkey::DevMasterKey(), host_type);
  revdialsim::Fleet f(o);
  rt::Event stop;
  std::thread reporter([&] {
    while (!stop.WaitFor(absl::Seconds(1))) {
      const auto& s = f.stats();
      std::printf(
          "stats r101=%d lost=%d refused=%d failed=%d reg=%d ever=%d status=%lld other=%lld pickups=%lld "
          "pickfail=%lld ka=%lld late=%lld maxgap=%lld open=%d\n",
          s.answered_101.load(), s.lost.load(), s.refused.load(), s.failed.load(), s.registered.load(),
          s.ever_registered.load(), (long long)s.status_requests.load(),
          (long long)s.other_requests.load(), (long long)s.pickups.load(), (long long)s.pickup_failures.load(),
          (long long)s.keepalives.load(), (long long)s.late_gaps.load(), (long long)s.max_gap_ms.load(),
          s.open_conns.load());
      std::fflush(stdout);
    }
  });
  absl::Status s = f.Run(stop);
  if (!s.ok()) std::fprintf(stderr, "sim: %s\n", std::string(s.message()).c_str());
  stop.Fire();
  reporter.join();
  return s.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::RaiseOpenFileLimit().IgnoreError();
  rt::FlagSet fs("revdial_v2_fleet_benchmark");
  int agents = 10000, procs = 8, hold = 60, tasklings = 0, max_machine_threads = 26000, first = 0;
  int max_registering = 400;
  std::string coordinator = BinDir() + "/coordinator", taskling = BinDir() + "/taskling", log_file;
  bool sim = false;
  std::string addr, source_ip, host_type, prefix = "sim", server_cpus, load_cpus;
  fs.Int(&agents, "agents", agents, "simulated agents in all");
  fs.Int(&procs, "procs", procs, "processes the simulated agents are spread over");
  fs.Int(&hold, "hold", hold, "seconds to hold the fleet after all registered");
  fs.Int(&tasklings, "tasklings", tasklings, "real agent programs instead of simulated agents");
  fs.Int(&max_machine_threads, "max-machine-threads", max_machine_threads, "stop when the machine's threads pass this");
  fs.String(&coordinator, "coordinator", coordinator, "the coordinator program");
  fs.String(&taskling, "taskling", taskling, "the agent program");
  fs.String(&log_file, "log", log_file, "write the coordinator's output to this file at the end");
  fs.String(&server_cpus, "server-cpus", server_cpus, "cores for the coordinator (a taskset list; \"\": any)");
  fs.String(&load_cpus, "load-cpus", load_cpus, "cores for the agents (a taskset list; \"\": any)");
  fs.Bool(&sim, "sim", sim, "(child) run simulated agents");
  fs.String(&addr, "addr", addr, "(child) the coordinator's HTTPS address");
  fs.String(&source_ip, "source-ip", source_ip, "(child) local address to dial from");
  fs.String(&host_type, "host-type", host_type, "(child) host type");
  fs.String(&prefix, "prefix", prefix, "(child) host name prefix");
  fs.Int(&first, "first", first, "(child) number of the first agent");
  fs.Int(&max_registering, "max-registering", max_registering, "registrations in flight at once, in all");
  fs.Parse(argc, argv);
  if (sim) return RunSim(addr, source_ip, agents, first, host_type, prefix, max_registering);

  rt::tls::testing::TestPKI pki;
  if (!pki.Init()) {
    std::fprintf(stderr, "openssl tool missing\n");
    return 1;
  }
  rt::tls::Certificate cert = pki.Issue("coord", {"DNS:localhost", "IP:127.0.0.1"});
  rt::testutil::TempDir dir;
  const std::string https = rt::testutil::FreeLoopbackAddr();
  std::vector<std::string> env;
  for (const auto& e : rt::Environ()) {
    if (!absl::StartsWith(e, "ZU_SETTING_") && !absl::StartsWith(e, "QCLOUD_") && !absl::StartsWith(e, "HOME=")) {
      env.push_back(e);
    }
  }
  for (const auto& [k, v] : std::map<std::string, std::string>{{"platform.data_dir", dir.path()},
                                                               {"coordinator.https_addr", https},
                                                               {"coordinator.http_addr", rt::testutil::FreeLoopbackAddr()},
                                                               {"coordinator_instance.dev_cert", cert.cert_pem},
                                                               {"coordinator_instance.dev_key", cert.key_pem}}) {
    env.push_back(settings::EnvName(k) + "=" + v);
  }
  env.push_back("HOME=" + dir.path());
  // taskset runs the program in its own place (the same process).
  auto pinned = [](const std::string& cpus, std::vector<std::string> argv) {
    if (!cpus.empty()) argv.insert(argv.begin(), {"taskset", "-c", cpus});
    return argv;
  };
  rt::Command coord(pinned(server_cpus, {coordinator, "-mode=dev"}));
  coord.env = env;
  Watched clog;
  coord.stdout_writer = &clog;
  coord.stderr_writer = &clog;
  if (auto s = coord.Start(); !s.ok()) {
    std::fprintf(stderr, "starting %s: %s\n", coordinator.c_str(), std::string(s.message()).c_str());
    return 1;
  }
  if (!clog.WaitFor("Coordinator serving on: ", absl::Seconds(60))) {
    std::fprintf(stderr, "coordinator did not start:\n%s\n", clog.Tail(4000).c_str());
    return 1;
  }
  const int cpid = coord.Pid();
  absl::SleepFor(absl::Seconds(2));  // real time: let start-up tasks settle before the idle figures
  const int64_t idle_threads = ProcField(cpid, "Threads");
  const int idle_fds = CountFDs(cpid);
  const int64_t idle_rss = ProcField(cpid, "VmRSS");
  std::string reverse_type;
  for (const auto& [name, hc] : dashboard::Hosts()) {
    if (hc->IsReverse && (reverse_type.empty() || name < reverse_type)) reverse_type = name;
  }
  const std::string port = https.substr(https.rfind(':') + 1);
  int want = tasklings > 0 ? tasklings : agents;
  std::printf("coordinator %s: idle threads %lld, fds %d, rss %lld kB; %d %s agents of host type %s\n",
              coordinator.c_str(), (long long)idle_threads, idle_fds, (long long)idle_rss, want,
              tasklings > 0 ? "real" : "simulated", reverse_type.c_str());
  std::fflush(stdout);

  // The fleet.
  std::vector<std::unique_ptr<rt::Command>> children;
  std::vector<std::unique_ptr<LastLine>> outs;
  Watched simlog;
  const absl::Time t0 = absl::Now();
  bool stopped_early = false;
  std::string why_stopped;
  // A real agent ends when its registration fails or its connection ends;
  // as the farm does, it is started again a second later.
  const std::string ca = pki.dir + "/ca.pem";
  auto real_agent = [&](int i) {
    std::string home = dir.path() + "/agents/real-" + std::to_string(i);
    std::filesystem::create_directories(home + "/work");
    auto c = std::make_unique<rt::Command>(pinned(
        load_cpus, {taskling, "-reverse-type=" + reverse_type, "-coordinator=localhost:" + port,
                    "-hostname=real-" + std::to_string(i), "-workdir=" + home + "/work", "-halt=false"}));
    std::vector<std::string> e;
    for (const auto& x : rt::Environ()) {
      if (!absl::StartsWith(x, "ZU_SETTING_") && !absl::StartsWith(x, "HOME=")) e.push_back(x);
    }
    e.push_back(settings::EnvName("taskling.dev_coordinator_ca_file") + "=" + ca);
    e.push_back("HOME=" + home);
    c->env = e;
    c->new_process_group = true;
    return c;
  };
  std::vector<absl::Time> ended_at;  // of each real agent: when it was seen to end
  int restarts = 0;
  if (tasklings > 0) {
    for (int i = 0; i < tasklings; ++i) {
      auto c = real_agent(i);
      if (auto s = c->Start(); !s.ok()) {
        stopped_early = true;
        why_stopped = absl::StrCat("agent ", i, " did not start: ", s.message());
        break;
      }
      children.push_back(std::move(c));
      if (MachineThreads() > max_machine_threads) {
        stopped_early = true;
        why_stopped = absl::StrCat("machine threads past ", max_machine_threads, " after ", i + 1, " agents");
        break;
      }
      if (i % 50 == 49 && MemAvailableKB() < (2 << 20)) {
        stopped_early = true;
        why_stopped = absl::StrCat("the machine's available memory under 2 GB after ", i + 1, " agents");
        break;
      }
    }
  } else {
    const int per = (agents + procs - 1) / procs;
    for (int p = 0; p < procs && p * per < agents; ++p) {
      const int n = std::min(per, agents - p * per);
      auto c = std::make_unique<rt::Command>(pinned(
          load_cpus, {std::filesystem::read_symlink("/proc/self/exe").string(), "-sim", "-addr=" + https,
                      "-agents=" + std::to_string(n), "-first=" + std::to_string(p * per),
                      "-host-type=" + reverse_type, "-source-ip=127.0.1." + std::to_string(p + 1),
                      "-max-registering=" + std::to_string(std::max(1, max_registering / procs))}));
      outs.push_back(std::make_unique<LastLine>());
      c->stdout_writer = outs.back().get();
      c->stderr_writer = &simlog;
      if (auto s = c->Start(); !s.ok()) {
        std::fprintf(stderr, "starting a simulator: %s\n", std::string(s.message()).c_str());
        return 1;
      }
      children.push_back(std::move(c));
    }
  }

  if (tasklings > 0) want = static_cast<int>(children.size());
  // Sample until all registered, then for the hold.
  rt::http::ClientOptions co;
  co.tls.root_cas_pem = pki.ca_pem;
  co.tls.server_name = "localhost";
  co.timeout = absl::Seconds(30);
  rt::http::Client client(co);
  std::vector<double> lat_ms_hold;
  double lat_max_all = 0;
  absl::Time all_registered = absl::InfiniteFuture();
  int64_t max_threads = 0, max_fds = 0, max_rss = 0, max_machine = 0;
  int64_t last_connected = 0;
  // Past the descriptor limit the coordinator refuses the rest: the fleet
  // counts as in once it stops growing for 10 s after refusals began.
  int64_t grown_at_count = -1;
  absl::Time grown_at = absl::InfinitePast();
  double max_fds_per_agent = 0;  // while registering, from a tenth of the fleet on
  int64_t max_threads_held = 0;
  const absl::Time reg_deadline = t0 + absl::Seconds(tasklings > 0 ? 180 : 120);
  for (;;) {
    absl::Time s0 = absl::Now();
    auto r = client.Do(rt::http::NewRequest(rt::Background(), "GET", "https://" + https + "/status/reverse.json"));
    std::string body;
    if (r.ok()) body = (*r)->ReadBody().value_or("");
    double ms = absl::ToDoubleMilliseconds(absl::Now() - s0);
    lat_max_all = std::max(lat_max_all, ms);
    int64_t connected = 0;
    for (size_t p = 0; (p = body.find("\"Connected\": ", p)) != std::string::npos;) {
      p += 13;
      int64_t v = 0;
      size_t e = body.find_first_of(",\n", p);
      if (absl::SimpleAtoi(body.substr(p, e - p), &v)) connected += v;
    }
    last_connected = connected;
    const absl::Time now = absl::Now();
    if (connected != grown_at_count) {
      grown_at_count = connected;
      grown_at = now;
    }
    const bool full = clog.Count("as many as the descriptors allow") > 0 && now - grown_at >= absl::Seconds(10);
    if (all_registered == absl::InfiniteFuture() && (connected >= want || (full && connected > 0))) {
      all_registered = now;
    }
    if (all_registered != absl::InfiniteFuture()) lat_ms_hold.push_back(ms);
    int64_t th = ProcField(cpid, "Threads"), rss = ProcField(cpid, "VmRSS");
    int64_t fds = CountFDs(cpid);
    int mt = MachineThreads();
    max_threads = std::max(max_threads, th);
    max_fds = std::max(max_fds, fds);
    max_rss = std::max(max_rss, rss);
    max_machine = std::max<int64_t>(max_machine, mt);
    if (connected >= std::max(1, want / 10)) {
      max_fds_per_agent = std::max(max_fds_per_agent, static_cast<double>(fds - idle_fds) / connected);
    }
    if (all_registered != absl::InfiniteFuture()) max_threads_held = std::max(max_threads_held, th);
    std::printf("t=%5.1fs connected=%lld threads=%lld fds=%lld rss=%lldkB cpu=%.1fs machine-threads=%d "
                "load=%s reverse.json=%.1fms\n",
                absl::ToDoubleSeconds(now - t0), (long long)connected, (long long)th, (long long)fds,
                (long long)rss, CPUSeconds(cpid), mt, LoadAvg().c_str(), ms);
    std::fflush(stdout);
    if (mt > max_machine_threads) {
      stopped_early = true;
      why_stopped = absl::StrCat("machine threads ", mt, " past ", max_machine_threads);
      break;
    }
    if (th < 0) {
      stopped_early = true;
      why_stopped = "the coordinator ended:\n" + clog.Tail(3000);
      break;
    }
    if (all_registered == absl::InfiniteFuture() && now > reg_deadline) {
      why_stopped = "not all registered in time";
      break;
    }
    if (all_registered != absl::InfiniteFuture() && now - all_registered >= absl::Seconds(hold)) break;
    if (tasklings > 0) {
      ended_at.resize(children.size(), absl::InfiniteFuture());
      for (size_t i = 0; i < children.size(); ++i) {
        if (ended_at[i] == absl::InfiniteFuture()) {
          // Ended (a zombie, not yet reaped) or gone.
          std::ifstream f(absl::StrCat("/proc/", children[i]->Pid(), "/stat"));
          std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
          size_t rp = all.rfind(')');
          if (rp != std::string::npos && all.substr(rp + 2, 1) != "Z") continue;
          children[i]->Wait().IgnoreError();
          ended_at[i] = now;
        } else if (now - ended_at[i] >= absl::Seconds(1)) {
          auto c = real_agent(static_cast<int>(i));
          if (c->Start().ok()) {
            children[i] = std::move(c);
            ended_at[i] = absl::InfiniteFuture();
            ++restarts;
          }
        }
      }
    }
    absl::SleepFor(absl::Seconds(1) - (absl::Now() - s0));  // real time: one sample a second
  }
  // Final figures.
  const int64_t end_threads = ProcField(cpid, "Threads");
  const int64_t end_fds = CountFDs(cpid);
  const int64_t end_rss = ProcField(cpid, "VmRSS");
  int64_t lost = 0, late = 0, maxgap = 0, status = 0, r101 = 0, refused = 0, pickfail = 0, failed = 0, reg = 0;
  for (auto& o : outs) {
    std::string l = o->last();
    lost += StatField(l, "lost");
    failed += StatField(l, "failed");
    reg += StatField(l, "reg");
    late += StatField(l, "late");
    maxgap = std::max(maxgap, StatField(l, "maxgap"));
    status += StatField(l, "status");
    r101 += StatField(l, "r101");
    refused += StatField(l, "refused");
    pickfail += StatField(l, "pickfail");
  }
  const size_t health_fails = clog.Count("Health check fail");
  const size_t heartbeat_fails = clog.Count("failed three heartbeats");
  std::printf("\n== %s, %d %s agents ==\n", coordinator.c_str(), want, tasklings > 0 ? "real" : "simulated");
  if (!why_stopped.empty()) std::printf("STOPPED: %s\n", why_stopped.c_str());
  (void)stopped_early;
  if (all_registered != absl::InfiniteFuture()) {
    std::printf("all registered after %.1f s\n", absl::ToDoubleSeconds(all_registered - t0));
  } else {
    std::printf("registered: %lld of %d\n", (long long)last_connected, want);
  }
  const double n = std::max<int64_t>(1, last_connected);
  std::printf("coordinator threads: idle %lld, with the fleet %lld (max %lld): %.3f per agent\n",
              (long long)idle_threads, (long long)end_threads, (long long)max_threads,
              (end_threads - idle_threads) / n);
  std::printf("coordinator descriptors: idle %d, with the fleet %lld (max %lld): %.3f per agent\n", idle_fds,
              (long long)end_fds, (long long)max_fds, (end_fds - idle_fds) / n);
  std::printf("coordinator descriptors per registered agent, most at any sample from a tenth of the fleet on: %.3f\n",
              max_fds_per_agent);
  std::printf("coordinator threads while held: most %lld (idle + %lld)\n", (long long)max_threads_held,
              (long long)(max_threads_held - idle_threads));
  std::printf("registrations refused for descriptors: %zu notes in the coordinator's log (once a minute)\n",
              clog.Count("as many as the descriptors allow"));
  std::printf("coordinator rss: idle %lld kB, with the fleet %lld kB (max %lld): %.1f kB per agent\n",
              (long long)idle_rss, (long long)end_rss, (long long)max_rss, (end_rss - idle_rss) / n);
  std::printf("/status/reverse.json while held: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu samples); max over run %.1f ms\n",
              Percentile(lat_ms_hold, 0.5), Percentile(lat_ms_hold, 0.99),
              lat_ms_hold.empty() ? 0 : *std::max_element(lat_ms_hold.begin(), lat_ms_hold.end()),
              lat_ms_hold.size(), lat_max_all);
  if (tasklings > 0) std::printf("real agents started again after they ended: %d\n", restarts);
  if (tasklings == 0) {
    std::printf("agents: answered 101 %lld, refused %lld, failed before an answer %lld, dropped after 101 %lld "
                "(all three registered again); registered at the end %lld of %d; status requests %lld, "
                "longest gap between two %lld ms, gaps over 15 s %lld, failed pick-ups %lld\n",
                (long long)r101, (long long)refused, (long long)failed, (long long)lost, (long long)reg, want,
                (long long)status, (long long)maxgap, (long long)late, (long long)pickfail);
  }
  std::printf("coordinator log: %zu health-check failures, %zu heartbeat deaths; machine threads max %lld\n",
              health_fails, heartbeat_fails, (long long)max_machine);
  std::fflush(stdout);
  double agents_cpu = 0;
  for (auto& c : children) agents_cpu += CPUSeconds(c->Pid());
  std::printf("coordinator cpu: %.1f s over the run; the agents' processes: %.1f s; the run: %.1f s\n",
              CPUSeconds(cpid), agents_cpu, absl::ToDoubleSeconds(absl::Now() - t0));
  if (std::string t = simlog.Tail(2000); !t.empty()) std::printf("simulators said:\n%s", t.c_str());
  if (!log_file.empty()) rt::WriteFile(log_file, clog.Tail(64 << 20), 0644).IgnoreError();
  // (An agent that ended and was reaped is not signalled: its id may be another's now.)
  ended_at.resize(children.size(), absl::InfiniteFuture());
  for (size_t i = 0; i < children.size(); ++i) {
    if (ended_at[i] == absl::InfiniteFuture()) children[i]->Kill().IgnoreError();
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (ended_at[i] == absl::InfiniteFuture()) children[i]->Wait().IgnoreError();
  }
  coord.Kill().IgnoreError();
  coord.Wait().IgnoreError();
  return 0;
}
