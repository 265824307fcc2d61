// The reverse pool at scale on loopback: one coordinator-side process holds
// many reverse machines at once (each registered over TLS on "/reverse",
// health-checked every 10 to 14 s and heartbeated every 10 s by its client,
// as in production), while a child process (this program again, with
// -load) runs the machines: each one the agent's own reverse mode
// (DialCoordinator) serving the agent's own routes.
//
//   cmd_taskling_reverse_pool_benchmark [-machines N] [-idle SECONDS] [-requests R] [-workers W]
//
// Reports the time to register all machines; the coordinator process's
// threads, memory and CPU while it holds them idle; the time to render the
// status page's reverse pool section with all of them; and the latency of
// "/status" requests to random machines through their reverse-dial
// connections while all are connected.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/taskling/agent.h"
#include "cmd/taskling/reverse.h"
#include "internal/coordinator/pool/reverse.h"
#include "internal/coordinator/pool/reverse_impl.h"
#include "revdial/v2/revdial.h"
#include "runtime/flag.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_bench.h"
#include "settings/settings.h"
#include "taskling/client.h"

namespace {

constexpr char kMasterKey[] = "reverse-benchmark-master-key";

struct Flags {
  int machines = 1000;
  int idle_sec = 30;
  int requests = 5000;
  int workers = 8;
  bool load = false;
  std::string coordinator, work;
};

Flags Parse(int argc, char** argv) {
  Flags f;
  rt::FlagSet flags("cmd_taskling_reverse_pool_benchmark");
  flags.Int(&f.machines, "machines", f.machines, "reverse machines to connect");
  flags.Int(&f.idle_sec, "idle", f.idle_sec, "seconds to hold them idle");
  flags.Int(&f.requests, "requests", f.requests, "requests to make");
  flags.Int(&f.workers, "workers", f.workers, "tasks making requests");
  flags.Bool(&f.load, "load", false, "run as the load process (started by the benchmark itself)");
  flags.String(&f.coordinator, "coordinator", "", "the coordinator's address (load process)");
  flags.String(&f.work, "work", "", "the work directory (load process)");
  flags.Parse(argc, argv);
  return f;
}

absl::Duration CPUTime() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return absl::DurationFromTimeval(ru.ru_utime) + absl::DurationFromTimeval(ru.ru_stime);
}

// ---- the child: the machines ----

int RunLoad(const Flags& f) {
  rt::AllowOpenFiles(static_cast<uint64_t>(16 * f.machines + 1024)).IgnoreError();
  std::vector<std::shared_ptr<taskling_agent::Agent>> agents;
  rt::TaskGroup running;
  for (int i = 0; i < f.machines; ++i) {
    taskling_agent::Config cfg;
    cfg.work_dir = absl::StrCat(f.work, "/m", i);
    cfg.base_env = {"PATH=/usr/bin:/bin"};
    cfg.halt_entire_os = false;
    cfg.exit = [](int) {};
    agents.push_back(std::make_shared<taskling_agent::Agent>(cfg));
    taskling_agent::ReverseOptions o;
    o.coordinator = f.coordinator;
    o.reverse_type = i % 2 ? "host-bench-odd" : "host-bench-even";
    o.hostname = absl::StrCat("bench-", i);
    o.handler = agents.back()->Handler();
    if (!running.Spawn([o] { taskling_agent::DialCoordinator(o).IgnoreError(); }).ok()) {
      std::fprintf(stderr, "load: no task for machine %d\n", i);
      return 1;
    }
  }
  // Until the coordinator closes the connections (or kills this process).
  running.Wait();
  return 0;
}

// ---- the parent: the coordinator's side ----

// The sample at quantile q of sorted samples.
double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

int RunCoordinator(const Flags& f, const char* self) {
  rt::AllowOpenFiles(static_cast<uint64_t>(16 * f.machines + 1024)).IgnoreError();
  auto tmp = rt::MakeTempDir("reverse-bench-");
  if (!tmp.ok()) return 1;
  rt::tls::testing::TestPKI pki;
  if (!pki.Init(*tmp)) {
    std::fprintf(stderr, "the openssl tool is needed\n");
    return 1;
  }
  rt::tls::Certificate cert = pki.Issue("coord", {"DNS:localhost", "IP:127.0.0.1"});
  pool::SharedState shared;
  shared.builderMasterKey = kMasterKey;

  dashboard::HostMap hosts;
  pool::ReverseTasklingPool::Options po;
  po.hosts = &hosts;
  po.shared = &shared;
  pool::ReverseTasklingPool p(po);
  rt::http::ServeMux mux;
  mux.Handle("/reverse", [&p](rt::http::ResponseWriter& w, rt::http::Request& r) { p.HandleReverse(w, r); });
  mux.Handle("/revdial", revdial::ConnHandler());
  rt::http::Server srv([&mux](rt::http::ResponseWriter& w, rt::http::Request& r) { mux.ServeHTTP(w, r); });
  auto tcp = rt::net::Listen("tcp", "127.0.0.1:0");
  if (!tcp.ok()) return 1;
  std::string port = (*tcp)->Addr().substr((*tcp)->Addr().rfind(':') + 1);
  auto tcfg = std::make_shared<rt::tls::Config>();
  tcfg->certificates.push_back(cert);
  std::shared_ptr<rt::net::Listener> tl = rt::tls::NewListener(std::move(*tcp), tcfg);
  rt::TaskGroup serving;
  if (!serving.Spawn([&srv, tl] { srv.ServeShared(tl).IgnoreError(); }).ok()) return 1;

  const std::string threads0 = rt::testutil::ProcStatus("Threads"), rss0 = rt::testutil::ProcStatus("VmRSS");
  rt::Command load({self, "-load", "-machines", std::to_string(f.machines), "-coordinator", "localhost:" + port,
                    "-work", *tmp + "/work"});
  std::vector<std::string> env = rt::Environ();
  env.push_back(settings::EnvName("taskling.dev_coordinator_ca_file") + "=" + *tmp + "/ca.pem");
  env.push_back(settings::EnvName("builderkey.dev_master_key") + "=" + kMasterKey);
  load.env = env;
  rt::DiscardWriter quiet;
  load.stdout_writer = &quiet;
  load.stderr_writer = &quiet;
  rt::log::SetOutput([](std::string_view) {});  // one line per registration otherwise

  const absl::Time t0 = absl::Now();
  if (!load.Start().ok()) return 1;
  pool::ReverseTasklingPool::Impl& impl = p.impl();
  bool all = false;
  {
    absl::MutexLock l(&impl.mu);
    auto cond = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return impl.tasklings.size() >= size_t(f.machines); };
    all = impl.mu.AwaitWithTimeout(absl::Condition(&cond), absl::Minutes(5));
  }
  const absl::Duration reg = absl::Now() - t0;
  std::printf("machines: %d registered of %d in %s\n", static_cast<int>(p.TasklingHostnames().size()), f.machines,
              rt::FormatDuration(reg).c_str());
  if (!all) {
    load.Kill().IgnoreError();
    load.Wait().IgnoreError();
    return 1;
  }

  // Idle: only health checks, heartbeats and keep-alives.
  const absl::Duration cpu0 = CPUTime();
  const absl::Time i0 = absl::Now();
  absl::SleepFor(absl::Seconds(f.idle_sec));
  const double cpu_pct = 100 * absl::FDivDuration(CPUTime() - cpu0, absl::Now() - i0);
  std::printf("idle with all connected: threads %s (before: %s), VmRSS %s (before: %s), VmHWM %s, CPU %.1f%% of one core over %ds\n",
              rt::testutil::ProcStatus("Threads").c_str(), threads0.c_str(), rt::testutil::ProcStatus("VmRSS").c_str(), rss0.c_str(),
              rt::testutil::ProcStatus("VmHWM").c_str(), cpu_pct, f.idle_sec);
  std::printf("still connected after the idle period: %d\n", static_cast<int>(p.TasklingHostnames().size()));

  // The status page's reverse pool section (the part of the coordinator's
  // "/" that grows with the machines), rendered from its template.
  {
    std::vector<double> page_ms;
    size_t bytes = 0;
    for (int i = 0; i < 20; ++i) {
      rt::StringWriter sw;
      absl::Time s = absl::Now();
      p.WriteHTMLStatus(sw).IgnoreError();
      page_ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - s));
      bytes = sw.str().size();
    }
    std::sort(page_ms.begin(), page_ms.end());
    std::printf("status page's reverse pool section at %d machines (%zu bytes): p50 %.2f ms, max %.2f ms\n",
                static_cast<int>(p.TasklingHostnames().size()), bytes, Quantile(page_ms, 0.5), page_ms.back());
  }

  // "/status" to random machines through their reverse-dial connections.
  std::vector<std::shared_ptr<taskling::Client>> clients;
  {
    absl::MutexLock l(&impl.mu);
    for (const auto& m : impl.tasklings) clients.push_back(m->client);
  }
  absl::Mutex mu;
  std::vector<double> ms;
  std::atomic<int> next{0}, errors{0};
  const absl::Time r0 = absl::Now();
  {
    rt::TaskGroup workers;
    for (int w = 0; w < f.workers; ++w) {
      if (!workers.Spawn([&, w] {
             std::mt19937 rng(w + 1);
             std::uniform_int_distribution<size_t> pick(0, clients.size() - 1);
             while (next++ < f.requests) {
               auto& c = clients[pick(rng)];
               absl::Time s = absl::Now();
               auto st = c->GetStatus(rt::Background());
               double d = absl::ToDoubleMilliseconds(absl::Now() - s);
               if (!st.ok()) errors++;
               absl::MutexLock l(&mu);
               ms.push_back(d);
             }
           }).ok()) {
        errors++;
      }
    }
  }
  const absl::Duration rdur = absl::Now() - r0;
  std::sort(ms.begin(), ms.end());
  std::printf("/status through revdial: %d requests by %d workers in %s (%d errors): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              static_cast<int>(ms.size()), f.workers, rt::FormatDuration(rdur).c_str(), errors.load(),
              Quantile(ms, 0.5), Quantile(ms, 0.99), ms.empty() ? 0 : ms.back());
  std::printf("after the requests: threads %s, VmRSS %s\n", rt::testutil::ProcStatus("Threads").c_str(), rt::testutil::ProcStatus("VmRSS").c_str());
  std::fflush(stdout);

  clients.clear();
  load.Kill().IgnoreError();
  load.Wait().IgnoreError();
  srv.Close();
  serving.Wait();
  rt::RemoveAll(*tmp).IgnoreError();
  std::_Exit(0);  // the machines' tasks end with their connections; no need to wait for each
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  Flags f = Parse(argc, argv);
  if (f.load) return RunLoad(f);
  return RunCoordinator(f, argv[0]);
}
