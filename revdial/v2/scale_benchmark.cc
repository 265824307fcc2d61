// The coordinator's scale on loopback: one process holding many
// reverse-dialled agents (each a revdial Dialer over its control connection,
// with a client that sends it a heartbeat request every few seconds) and many
// idle keep-alive HTTP connections at once, then a burst of small requests
// over both. It reports the process's threads, open descriptors and memory
// while it holds them, and the latency of the burst's requests.
//
//   revdial_v2_scale_benchmark [-agents N] [-conns M] [-loaders L]
//
// The agents and the HTTP clients run in a child process (this program
// again, with -load), so the figures are the serving process's alone.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "platform/builderkey/builderkey.h"
#include "revdial/v2/revdial.h"
#include "revdial/v2/testing_registration.h"
#include "runtime/chan.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_answer.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/testing_bench.h"

namespace {

constexpr char kHostType[] = "host-scale-bench";
constexpr absl::Duration kHeartbeat = absl::Seconds(5);

// Shared by both processes: the parent uses the three counts and passes them to the child together
// with the address, CA file and key flags.
struct Flags {
  int agents = 1000, conns = 10000, loaders = 100;
  bool load = false;
  std::string tls_addr, http_addr, ca_file, master_key;
};

Flags Parse(int argc, char** argv) {
  Flags f;
  rt::FlagSet flags("revdial_v2_scale_benchmark");
  flags.Int(&f.agents, "agents", f.agents, "reverse agents to connect");
  flags.Int(&f.conns, "conns", f.conns, "HTTP connections held open");
  flags.Int(&f.loaders, "loaders", f.loaders, "tasks making requests");
  flags.Bool(&f.load, "load", false, "run as the load process (started by the benchmark itself)");
  flags.String(&f.tls_addr, "tls-addr", "", "the server's TLS address (load process)");
  flags.String(&f.http_addr, "http-addr", "", "the server's HTTP address (load process)");
  flags.String(&f.ca_file, "ca", "", "the CA certificate file (load process)");
  flags.String(&f.master_key, "master-key", "", "the builder master key (load process)");
  flags.Parse(argc, argv);
  return f;
}

// Counts the entries of /proc/self/fd, the one opened for this very listing included. An error
// ends the walk with the count so far, 0 if the directory cannot be opened.
int OpenDescriptors() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// One answer with status 200 and a Content-Length body; false on any failure.
bool ReadAnswer(rt::net::Conn& c, std::string& buf) { return rt::http::testutil::ReadAnswer(c, buf) == 200; }

// ---- the child: agents and HTTP clients ----

int RunLoad(const Flags& f) {
  // Room for one descriptor per HTTP connection, eight per agent and some spare: 10000 + 8 * 1000
  // + 1024 = 19024 with the default flags. If the limit cannot be raised, the run goes on and
  // failed dials show up in the error counts.
  rt::AllowOpenFiles(static_cast<uint64_t>(f.conns + 8 * f.agents + 1024)).IgnoreError();
  auto ca_read = rt::ReadFile(f.ca_file);
  if (!ca_read.ok()) return 1;
  std::string ca = *ca_read;
  auto dial_tls = [ca, addr = f.tls_addr](const rt::Context& ctx) -> absl::StatusOr<rt::net::ConnPtr> {
    rt::tls::Config cfg;
    cfg.root_cas_pem = ca;
    cfg.server_name = "localhost";
    auto c = rt::tls::Dial(ctx, "tcp", addr, cfg);
    if (!c.ok()) return c.status();
    return rt::net::ConnPtr(*c);
  };

  // The agents' own server: every agent's listener is served by it.
  rt::http::Server agent_srv([](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("ok\n").IgnoreError(); });
  std::atomic<int> agent_errors{0};
  // One slot per agent, sized up front. A worker writes just the slot of the index it drew, so no
  // lock is needed; a slot left null marks an agent that failed to register.
  std::vector<std::shared_ptr<revdial::Listener>> listeners(f.agents);
  // Registers the agents: each request goes on a fresh TLS connection, which
  // the 101 answer then hands over to the agent's listener.
  rt::http::ClientOptions reg_opts;
  // Ignores the network and address it is given: the http URL below supplies the path, while the
  // connection itself is TLS to -tls-addr.
  reg_opts.dial = [dial_tls](const rt::Context& ctx, const std::string&, const std::string&) { return dial_tls(ctx); };
  reg_opts.disable_keep_alives = true;
  reg_opts.max_redirects = 0;
  rt::http::Client registrar(reg_opts);
  {
    rt::TaskGroup reg;
    std::atomic<int> next{0};
    // At most 32 registrations are in flight at once. The shared counter gives each index to one
    // worker, and a failed agent is counted and not tried again.
    for (int w = 0; w < 32; ++w) {
      if (!reg.Spawn([&] {
             for (int i; (i = next++) < f.agents;) {
               rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", "http://localhost/reverse");
               req.header.Set("X-Zu-Host-Type", kHostType);
               req.header.Set("X-Zu-Builder-Key", platform::builderkey::Key(f.master_key, kHostType));
               req.header.Set("X-Zu-Builder-Hostname", absl::StrCat("agent-", i));
               req.header.Set("X-Zu-Builder-Version", "25");
               req.header.Set("X-Revdial-Version", "2");
               auto resp = registrar.Do(std::move(req));
               if (!resp.ok() || (*resp)->status_code != 101) {
                 agent_errors++;
                 continue;
               }
               auto taken = (*resp)->TakeConn();
               if (!taken.ok()) {
                 agent_errors++;
                 continue;
               }
               listeners[i] = revdial::NewListener(taken->conn, dial_tls);
             }
           }).ok()) {
        agent_errors++;
      }
    }
  }
  rt::TaskGroup serving;
  for (auto& ln : listeners) {
    if (!ln) continue;
    auto l = ln;
    if (!serving.Spawn([&agent_srv, l] { agent_srv.Serve(l->NetListener()).IgnoreError(); }).ok()) agent_errors++;
  }

  // The idle keep-alive connections, each warmed by one request.
  const std::string get = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  struct Client {
    rt::net::ConnPtr c;
    std::string buf;
  };
  std::vector<std::vector<Client>> clients(f.loaders);
  std::atomic<int> http_errors{0};
  {
    rt::TaskGroup dial;
    for (int l = 0; l < f.loaders; ++l) {
      dial.Spawn([&, l] {
        // Splits the connections by stride: with 100 loaders and 10000 connections, task 3 dials
        // 3, 103 and so on up to 9903. Each task fills clients[l] alone, so no lock is needed.
        for (int i = l; i < f.conns; i += f.loaders) {
          auto c = rt::net::Dial(rt::Background(), "tcp", f.http_addr);
          Client cl;
          if (!c.ok()) {
            http_errors++;
            continue;
          }
          cl.c = *c;
          // A connection that fails its first request is not kept, so the burst runs on ones that
          // have worked once.
          if (!cl.c->Write(get).ok() || !ReadAnswer(*cl.c, cl.buf)) {
            http_errors++;
            continue;
          }
          clients[l].push_back(std::move(cl));
        }
      }).IgnoreError();
    }
  }
  int held = 0;
  for (auto& v : clients) held += v.size();
  // Read by the parent's sscanf, so the word and the field order must match there. stdout is a
  // pipe here and thus fully buffered; without the flush the parent would keep waiting for the
  // line.
  std::printf("ready %d %d %d\n", held, http_errors.load(), agent_errors.load());
  std::fflush(stdout);

  // Waits for the burst, then sends one request on every connection.
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  std::vector<double> us;
  absl::Mutex mu;
  absl::Time t0 = absl::Now();
  {
    rt::TaskGroup burst;
    for (int l = 0; l < f.loaders; ++l) {
      burst.Spawn([&, l] {
        std::vector<double> mine;
        // A loader waits for each answer before the next request, so at most -loaders requests are
        // in flight. Times collect in mine and are merged under the lock once, which keeps
        // contention out of the measurement.
        for (Client& cl : clients[l]) {
          absl::Time s = absl::Now();
          if (!cl.c->Write(get).ok() || !ReadAnswer(*cl.c, cl.buf)) {
            http_errors++;
            continue;
          }
          mine.push_back(absl::ToDoubleMicroseconds(absl::Now() - s));
        }
        absl::MutexLock lk(&mu);
        us.insert(us.end(), mine.begin(), mine.end());
      }).IgnoreError();
    }
  }
  double secs = absl::ToDoubleSeconds(absl::Now() - t0);
  std::sort(us.begin(), us.end());
  // Fields in the order the parent scans: requests, errors, median, 99th percentile and maximum in
  // milliseconds, then seconds. The times in us are microseconds, so a maximum of 2500 prints as
  // 2.50. The error count includes those of the dialling phase.
  std::printf("http %zu %d %.2f %.2f %.2f %.2f\n", us.size(), http_errors.load(), rt::testutil::QuantileMs(us, 0.5), rt::testutil::QuantileMs(us, 0.99),
              us.empty() ? 0 : us.back() / 1000, secs);
  std::fflush(stdout);
  // Holds everything until the parent is done measuring.
  std::fgets(line, sizeof line, stdin);
  for (auto& v : clients) {
    for (auto& cl : v) cl.c->Close().IgnoreError();
  }
  agent_srv.Close();
  for (auto& ln : listeners) {
    if (ln) ln->Close().IgnoreError();
  }
  // Leaves without running destructors, so nothing waits for the serving tasks; stdout had to be
  // flushed by hand before this.
  std::_Exit(0);
}

// ---- the parent: the serving process ----

struct Agent {
  std::shared_ptr<revdialtest::Machine> m;
};

// Prints the figures beside a goal, without judging them. With 10000 connections and 1000 agents,
// n is 12000 and the thread goal 12000 + 3000 = 15000.
void Report(const char* when, int conns, int agents) {
  std::string threads = rt::testutil::ProcStatus("Threads");
  int fds = OpenDescriptors();
  int n = conns + 2 * agents;  // HTTP + control + heartbeat connections
  int t = 0;
  (void)absl::SimpleAtoi(threads, &t);
  std::printf("%-9s threads %6s (goal <= %d)  descriptors %6d (%.2f per connection, %d connections)  memory %s\n",
              when, threads.c_str(), n + 3 * agents, fds, static_cast<double>(fds) / n, n,
              rt::testutil::ProcStatus("VmRSS").c_str());
  std::fflush(stdout);
}

// Start order matters: both servers must listen before the child starts, since their addresses are
// on its command line. Then come the registrations, the child's ready line, a quiet hold, the
// burst and the shutdown.
int RunServe(const Flags& f, const char* self) {
  // Allows more per HTTP connection than the child does: 3 * 10000 + 8 * 1000 + 1024 = 39024 with
  // the default flags.
  rt::AllowOpenFiles(static_cast<uint64_t>(3 * f.conns + 8 * f.agents + 1024)).IgnoreError();
  char tmpl[] = "/tmp/scale_bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  rt::tls::testing::TestPKI pki;
  if (!pki.Init(dir)) {
    std::fprintf(stderr, "openssl tool missing\n");
    return 1;
  }
  std::string ca_file = dir + "/ca.pem";
  if (!rt::WriteFile(ca_file, pki.ca_pem).ok()) return 1;

  revdialtest::Server::Options o;
  o.cert = pki.Issue("srv", {"DNS:localhost", "IP:127.0.0.1"});
  auto srv = revdialtest::Server::Start(o);
  if (!srv.ok()) {
    std::fprintf(stderr, "registration server: %s\n", std::string(srv.status().message()).c_str());
    return 1;
  }
  rt::http::Server http([](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("ok\n").IgnoreError(); });
  auto hl = rt::net::Listen("tcp", "127.0.0.1:0");
  if (!hl.ok()) return 1;
  // The listener was opened on port 0, so the kernel chose the port and the real address has to be
  // read back.
  std::string http_addr = (*hl)->Addr();
  rt::TaskGroup serving;
  serving.Spawn([&http, l = std::shared_ptr<rt::net::Listener>(std::move(*hl))] {
    http.ServeShared(l).IgnoreError();
  }).IgnoreError();

  auto [to_child_r, to_child_w] = rt::Pipe();
  auto [from_child_r, from_child_w] = rt::Pipe();
  rt::Command cmd({self, "-load", "-agents", std::to_string(f.agents), "-conns", std::to_string(f.conns), "-loaders",
                   std::to_string(f.loaders), "-tls-addr", (*srv)->Addr(), "-http-addr", http_addr, "-ca", ca_file,
                   "-master-key", o.master_key});
  cmd.stdin_reader = to_child_r.get();
  cmd.stdout_writer = from_child_w.get();
  cmd.stderr_writer = nullptr;
  if (auto s = cmd.Start(); !s.ok()) {
    std::fprintf(stderr, "starting the load: %s\n", std::string(s.message()).c_str());
    return 1;
  }
  rt::BufReader out(*from_child_r);
  // Gives an empty string on a read error, which the ready check below rejects and the burst's
  // scan turns into zeros.
  auto next_line = [&]() -> std::string {
    bool eof = false;
    auto l = out.ReadLine(&eof);
    return l.ok() ? *l : "";
  };

  // Every agent registers and answers its first "/status"; then its heartbeat starts.
  absl::Time t0 = absl::Now();
  std::vector<std::shared_ptr<revdialtest::Machine>> machines;
  int reg_errors = 0;
  for (int i = 0; i < f.agents; ++i) {
    // Each agent gets its own 120 seconds. The first failure ends the wait and counts the agents
    // not yet seen as errors: with 1000 agents and a failure at i = 990 that is 10.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(120));
    auto m = (*srv)->NextMachine(ctx);
    cancel();
    if (!m.ok()) {
      std::fprintf(stderr, "agent %d: %s\n", i, std::string(m.status().message()).c_str());
      reg_errors = f.agents - i;
      break;
    }
    if (!(*m)->first_status.ok()) reg_errors++;
    machines.push_back(*m);
  }
  std::printf("%zu agents registered in %.1f s (%d errors)\n", machines.size(),
              absl::ToDoubleSeconds(absl::Now() - t0), reg_errors);

  rt::Event burst, stop;
  absl::Mutex mu;
  std::vector<double> rev_us;
  std::atomic<int> rev_errors{0}, beats{0};
  rt::TaskGroup hearts;
  for (auto& m : machines) {
    if (!hearts.Spawn([&, m] {
          // Sends one request through the reverse connection. cancel comes after ReadBody, because
          // the 30 seconds cover the body as well. beats counts burst requests too.
          auto once = [&](bool record) {
            auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(30));
            absl::Time s = absl::Now();
            auto resp = m->client->Get(ctx, m->URL("/status"));
            bool ok = resp.ok() && (*resp)->status_code == 200 && (*resp)->ReadBody().ok();
            cancel();
            if (!ok) {
              rev_errors++;
              return;
            }
            beats++;
            if (record) {
              absl::MutexLock l(&mu);
              rev_us.push_back(absl::ToDoubleMicroseconds(absl::Now() - s));
            }
          };
          bool burst_done = false;
          for (bool done = false; !done;) {
            rt::Select sel;
            sel.On(stop, [&] { done = true; });
            // Left out once handled, so each agent sends a single burst request.
            if (!burst_done) sel.On(burst, [&] {
              burst_done = true;
              once(true);
            });
            // A new Select is built on each turn, so the five seconds start again after each
            // request.
            sel.After(kHeartbeat, [&] { once(false); });
            sel.Wait();
          }
        }).ok()) {
      rev_errors++;
    }
  }

  std::string ready = next_line();
  int held = 0, dial_errors = 0, agent_errors = 0;
  if (std::sscanf(ready.c_str(), "ready %d %d %d", &held, &dial_errors, &agent_errors) != 3) {
    std::fprintf(stderr, "load: %s\n", ready.c_str());
    return 1;
  }
  std::printf("%d idle keep-alive connections held (%d errors; %d agent-side errors)\n", held, dial_errors,
              agent_errors);
  // Let a round of heartbeats pass while everything is held.
  absl::SleepFor(kHeartbeat + absl::Seconds(1));
  Report("holding", held, static_cast<int>(machines.size()));

  // The burst: one request on every idle connection, and one through every agent.
  to_child_w->Write("burst\n").IgnoreError();
  // Fired straight after the child's go-ahead, so both bursts overlap and compete for the serving
  // process.
  burst.Fire();
  std::string http_line = next_line();
  absl::SleepFor(absl::Seconds(1));
  Report("burst", held, static_cast<int>(machines.size()));
  size_t n = 0;
  int errs = 0;
  double p50 = 0, p99 = 0, max = 0, secs = 0;
  std::sscanf(http_line.c_str(), "http %zu %d %lf %lf %lf %lf", &n, &errs, &p50, &p99, &max, &secs);
  std::printf("burst over HTTP: %zu requests in %.2f s, %d errors, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", n, secs,
              errs, p50, p99, max);
  {
    absl::MutexLock l(&mu);
    // In the burst an agent adds either a time or an error, so the sum reaches the number of
    // machines when all have finished. After 60 seconds the figures are printed as they are.
    auto done = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu) { return rev_us.size() + rev_errors >= machines.size(); };
    mu.AwaitWithTimeout(absl::Condition(&done), absl::Seconds(60));
    std::sort(rev_us.begin(), rev_us.end());
    std::printf("burst over reverse dial: %zu requests, %d errors, p50 %.2f ms, p99 %.2f ms, max %.2f ms; %d heartbeats\n",
                rev_us.size(), rev_errors.load(), rt::testutil::QuantileMs(rev_us, 0.5), rt::testutil::QuantileMs(rev_us, 0.99),
                rev_us.empty() ? 0 : rev_us.back() / 1000, beats.load());
  }
  std::fflush(stdout);
  // Heartbeats end before the child does, or requests still under way would fail. Closing the pipe
  // then ends the child's second read, and Wait comes before the directory is removed.
  stop.Fire();
  hearts.Wait();
  to_child_w->Close().IgnoreError();
  cmd.Wait().IgnoreError();
  std::filesystem::remove_all(dir);
  // The HTTP server's task is still serving, so destructors are skipped here as well.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  Flags f = Parse(argc, argv);
  if (f.load) return RunLoad(f);
  // The child is this same program with -load; /proc/self/exe names the running binary whatever
  // argv[0] or the working directory is.
  return RunServe(f, "/proc/self/exe");
}
