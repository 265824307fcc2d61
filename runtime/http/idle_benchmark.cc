// What idle keep-alive connections cost the HTTP server: N connections (15,000
// by default) that each made one request and then wait, held by a client
// child process (a process may hold only so many descriptors), against one
// server in this process; over plain HTTP and over TLS (HTTP/1.1, TLS 1.3),
// one after the other, each against a server of its own. Reports for each
// the server's threads above its count before they came, its resident memory
// per connection, the latency of a burst of one request over every
// connection at once (p50, p99, max), and the resident memory in the time
// after the connections closed (-after): what the process gave back.
//
//   runtime_http_idle_benchmark [-conns N] [-mode both|plain|tls] [-settle 7s] [-after 65s]
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "runtime/flag.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/net/tls.h"

namespace {

constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

int Threads() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The allocator's bytes in use (all arenas), in KiB.
long HeapKiB() { return static_cast<long>(mallinfo2().uordblks / 1024); }

long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, rss = 0;
  in >> size >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

void Die(const char* what) {
  std::fprintf(stderr, "idle benchmark: %s: %s\n", what, strerror(errno));
  std::_Exit(1);
}

void WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die("write");
    b += w;
    n -= static_cast<size_t>(w);
  }
}
void ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) Die("read from the other process");
    b += r;
    n -= static_cast<size_t>(r);
  }
}

// One request over every connection at once; the time until each whole
// answer ("ok" with a Content-Length) is in, in microseconds.
std::vector<double> Round(const std::vector<int>& fds, int ep) {
  std::vector<std::string> got(fds.size());
  std::vector<double> us(fds.size(), -1);
  absl::Time start = absl::Now();
  for (size_t i = 0; i < fds.size(); ++i) {
    if (::send(fds[i], kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) Die("send");
  }
  size_t left = fds.size();
  epoll_event evs[512];
  char buf[4096];
  while (left > 0) {
    int n = epoll_wait(ep, evs, 512, 30000);
    if (n == 0) {
      std::fprintf(stderr, "idle benchmark: %zu answers missing after 30 s\n", left);
      break;
    }
    for (int k = 0; k < n; ++k) {
      size_t i = evs[k].data.u64;
      for (;;) {
        ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
        if (r <= 0) break;
        got[i].append(buf, static_cast<size_t>(r));
      }
      size_t head = got[i].find("\r\n\r\n");
      if (us[i] < 0 && head != std::string::npos && got[i].size() >= head + 4 + 2) {
        us[i] = absl::ToDoubleMicroseconds(absl::Now() - start);
        got[i].clear();
        --left;
      }
    }
  }
  return us;
}

// The plain client child: connects, makes one request on each connection,
// reports "connected", waits for "burst", reports the burst's latencies,
// closes every connection when told and reports that.
void PlainClient(int port, int conns, int to_parent, int from_parent) {
  std::vector<int> fds;
  fds.reserve(conns);
  int ep = epoll_create1(0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < conns; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Die("socket");
    for (int tries = 0;; ++tries) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
      if (tries > 50) Die("connect");
      ::close(fd);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      usleep(20000);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = fds.size();
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  Round(fds, ep);  // each connection is a kept-alive one now
  char c = 'c';
  WriteAll(to_parent, &c, 1);
  ReadAll(from_parent, &c, 1);
  std::vector<double> us = Round(fds, ep);
  uint64_t n = us.size();
  WriteAll(to_parent, &n, sizeof n);
  WriteAll(to_parent, us.data(), n * sizeof(double));
  ReadAll(from_parent, &c, 1);  // the parent has measured: close
  for (int fd : fds) ::close(fd);
  WriteAll(to_parent, "d", 1);
  std::_Exit(0);
}

using TLSConns = std::vector<std::shared_ptr<rt::tls::TLSConn>>;

// One request over every TLS connection at once, each answer read as it
// comes (the connections parked on the runtime's poller); the time until
// each whole answer is in, in microseconds.
std::vector<double> TLSRound(const TLSConns& conns) {
  struct State {
    absl::Mutex mu;
    size_t left ABSL_GUARDED_BY(mu);
    std::vector<std::string> got ABSL_GUARDED_BY(mu);
    std::vector<double> us ABSL_GUARDED_BY(mu);
    absl::Time start;
  };
  auto st = std::make_shared<State>();
  {
    absl::MutexLock l(&st->mu);
    st->left = conns.size();
    st->got.resize(conns.size());
    st->us.assign(conns.size(), -1);
  }
  st->start = absl::Now();
  for (const auto& c : conns) {
    if (!c->Write(kRequest).ok()) Die("TLS write");
  }
  // Reads what one record holds and parks the connection again until its
  // answer is whole. (A shared_ptr to itself: it re-arms with its own copy.)
  auto arm = std::make_shared<std::function<void(size_t)>>();
  *arm = [st, &conns, weak = std::weak_ptr<std::function<void(size_t)>>(arm)](size_t i) {
    auto again = weak.lock();
    if (!again) return;
    bool ok = conns[i]->NotifyReadable([st, c = conns[i], i, again] {
      char buf[4096];
      auto r = c->Read(buf, sizeof buf);
      {
        absl::MutexLock l(&st->mu);
        if (!r.ok() || *r == 0) {
          --st->left;  // counted as missing
          return;
        }
        std::string& g = st->got[i];
        g.append(buf, *r);
        size_t head = g.find("\r\n\r\n");
        if (head != std::string::npos && g.size() >= head + 4 + 2) {
          st->us[i] = absl::ToDoubleMicroseconds(absl::Now() - st->start);
          g.clear();
          --st->left;
          return;
        }
      }
      (*again)(i);
    });
    if (!ok) Die("parking a TLS connection");
  };
  for (size_t i = 0; i < conns.size(); ++i) (*arm)(i);
  absl::MutexLock l(&st->mu);
  auto done = [&]() ABSL_SHARED_LOCKS_REQUIRED(st->mu) { return st->left == 0; };
  if (!st->mu.AwaitWithTimeout(absl::Condition(&done), absl::Seconds(30))) {
    std::fprintf(stderr, "idle benchmark: %zu TLS answers missing after 30 s\n", st->left);
  }
  return st->us;
}

// The TLS client child, as PlainClient: its handshakes on a few threads.
void TLSClient(int port, int conns, int to_parent, int from_parent) {
  rt::InitProcess();
  std::string addr = absl::StrCat("127.0.0.1:", port);
  rt::tls::Config cfg;
  cfg.server_name = "bench";
  cfg.insecure_skip_verify = true;
  cfg.next_protos = {"http/1.1"};
  TLSConns tcs(static_cast<size_t>(conns));
  constexpr int kDialers = 8;
  std::vector<std::thread> dialers;
  for (int d = 0; d < kDialers; ++d) {
    dialers.emplace_back([&, d] {
      for (int i = d; i < conns; i += kDialers) {
        for (int tries = 0;; ++tries) {
          auto c = rt::tls::Dial(rt::Background(), "tcp", addr, cfg);
          if (c.ok()) {
            tcs[i] = *c;
            break;
          }
          if (tries > 50) {
            std::fprintf(stderr, "idle benchmark: TLS dial: %s\n", std::string(c.status().message()).c_str());
            std::_Exit(1);
          }
          usleep(20000);
        }
      }
    });
  }
  for (auto& t : dialers) t.join();
  TLSRound(tcs);  // each connection is a kept-alive one now
  char c = 'c';
  WriteAll(to_parent, &c, 1);
  ReadAll(from_parent, &c, 1);
  std::vector<double> us = TLSRound(tcs);
  uint64_t n = us.size();
  WriteAll(to_parent, &n, sizeof n);
  WriteAll(to_parent, us.data(), n * sizeof(double));
  ReadAll(from_parent, &c, 1);  // the parent has measured: close
  for (auto& t : tcs) t->Close().IgnoreError();
  WriteAll(to_parent, "d", 1);
  std::_Exit(0);
}

// A client child and the pipes to it.
struct Child {
  bool tls = false;
  pid_t pid = -1;
  int port_w = -1;  // the server's port, to the child
  int up_r = -1;    // from the child
  int down_w = -1;  // to the child
};

// Forks the client child (before this process starts any thread).
Child Fork(bool tls, int conns) {
  int up[2], down[2], portp[2];
  if (pipe(up) < 0 || pipe(down) < 0 || pipe(portp) < 0) Die("pipe");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int port = 0;
    ReadAll(portp[0], &port, sizeof port);
    if (tls) {
      TLSClient(port, conns, up[1], down[0]);
    } else {
      PlainClient(port, conns, up[1], down[0]);
    }
  }
  return Child{.tls = tls, .pid = pid, .port_w = portp[1], .up_r = up[0], .down_w = down[1]};
}

struct Settings {
  int conns = 0;
  absl::Duration settle, after;
};

// One server (plain or TLS) and its child's connections; prints the figures.
// False when answers were missing.
bool Measure(const Child& ch, const Settings& set) {
  const char* what = ch.tls ? "TLS" : "plain";
  rt::http::ServerOptions o;
  o.error_log = [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); };
  if (ch.tls) {
    auto cert = rt::tls::SelfSignedCertificate({"bench", "127.0.0.1"});
    if (!cert.ok()) Die("making a certificate");
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates = {*cert};
    o.tls = cfg;
  }
  auto srv = std::make_unique<rt::http::Server>(
      [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("ok").IgnoreError(); }, o);
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) Die("listen");
  std::string addr = (*l)->Addr();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::thread serve([&srv, l = std::move(*l)]() mutable { srv->Serve(std::move(l)).IgnoreError(); });
  // Settle: one connection's request, so the poller and a pooled task exist.
  {
    absl::StatusOr<rt::net::ConnPtr> c;
    if (ch.tls) {
      rt::tls::Config cc;
      cc.server_name = "bench";
      cc.insecure_skip_verify = true;
      auto t = rt::tls::Dial(rt::Background(), "tcp", addr, cc);
      if (t.ok()) c = rt::net::ConnPtr(*t);
    } else {
      c = rt::net::Dial(rt::Background(), "tcp", addr);
    }
    if (!c.ok() || !(*c)->Write(kRequest).ok()) Die("warm-up");
    char b[256];
    (*c)->Read(b, sizeof b).IgnoreError();
    (*c)->Close().IgnoreError();
  }
  absl::SleepFor(absl::Milliseconds(200));
  int idle_threads = Threads();
  long idle_rss = ResidentKiB();
  long idle_heap = HeapKiB();
  absl::Time t0 = absl::Now();
  WriteAll(ch.port_w, &port, sizeof port);
  char c;
  ReadAll(ch.up_r, &c, 1);
  absl::Duration open_time = absl::Now() - t0;
  // Let what served the first requests go idle, as a server between bursts,
  // and then long enough for idle pooled tasks to end (rt::TaskPool).
  absl::Duration soon = std::min(set.settle, absl::Seconds(1));
  absl::SleepFor(soon);
  int threads_soon = Threads();
  absl::SleepFor(set.settle - soon);
  int threads = Threads();
  long rss = ResidentKiB();
  long heap = HeapKiB();
  WriteAll(ch.down_w, "b", 1);
  uint64_t n = 0;
  ReadAll(ch.up_r, &n, sizeof n);
  std::vector<double> us(n);
  ReadAll(ch.up_r, us.data(), n * sizeof(double));
  int burst_threads = Threads();
  WriteAll(ch.down_w, "x", 1);
  ReadAll(ch.up_r, &c, 1);  // closed
  // What the process keeps in the time after the connections closed,
  // sampled every second.
  absl::Time closed = absl::Now();
  std::vector<std::pair<double, long>> after;  // seconds since the close, KiB
  while (absl::Now() - closed < set.after) {
    absl::SleepFor(std::min(absl::Seconds(1), set.after - (absl::Now() - closed)));
    after.emplace_back(absl::ToDoubleSeconds(absl::Now() - closed), ResidentKiB());
  }
  int status = 0;
  waitpid(ch.pid, &status, 0);
  std::vector<double> ok;
  for (double v : us) {
    if (v >= 0) ok.push_back(v);
  }
  std::sort(ok.begin(), ok.end());
  auto pct = [&](double p) { return ok.empty() ? 0.0 : ok[std::min(ok.size() - 1, static_cast<size_t>(p * ok.size()))]; };
  std::printf("%s: connections: %d (opened and served once in %.1f s)\n", what, set.conns,
              absl::ToDoubleSeconds(open_time));
  std::printf("%s: server threads: %d idle; with the connections open %d after %s, %d after %s (%+d); %d right after the burst\n",
              what, idle_threads, threads_soon, absl::FormatDuration(soon).c_str(), threads,
              absl::FormatDuration(set.settle).c_str(), threads - idle_threads, burst_threads);
  std::printf("%s: resident memory: %ld KiB idle, %ld KiB with the connections (%.1f KiB per connection)\n", what,
              idle_rss, rss, set.conns > 0 ? static_cast<double>(rss - idle_rss) / set.conns : 0.0);
  std::printf("%s: allocated: %.1f KiB per connection (the allocator's bytes in use)\n", what,
              set.conns > 0 ? static_cast<double>(heap - idle_heap) / set.conns : 0.0);
  std::printf("%s: burst of one request per connection: %zu answered, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", what,
              ok.size(), pct(0.50) / 1000, pct(0.99) / 1000, ok.empty() ? 0.0 : ok.back() / 1000);
  if (!after.empty()) {
    // Given back: within a tenth of what the connections held above idle.
    long held = std::max(0L, rss - idle_rss);
    std::string back = "not within " + absl::FormatDuration(set.after);
    for (const auto& [sec, kib] : after) {
      if (kib - idle_rss <= held / 10) {
        back = absl::StrFormat("%.0f s after the close", sec);
        break;
      }
    }
    std::string samples;
    for (const auto& [sec, kib] : after) {
      int s = static_cast<int>(sec + 0.5);
      if (s == 1 || s == 10 || s == 30 || s == 60 || &kib == &after.back().second) {
        absl::StrAppend(&samples, samples.empty() ? "" : ", ", kib, " KiB at ", s, " s");
      }
    }
    std::printf("%s: resident memory after the connections closed: %s; given back (within a tenth): %s\n", what,
                samples.c_str(), back.c_str());
  }
  srv->Close();
  serve.join();
  return ok.size() == static_cast<size_t>(set.conns);
}

}  // namespace

int main(int argc, char** argv) {
  rt::FlagSet flags("runtime_http_idle_benchmark");
  Settings set;
  std::string mode;
  flags.Int(&set.conns, "conns", 15000, "idle connections to hold");
  flags.String(&mode, "mode", "both", "which connections: plain, tls or both (plain first)");
  flags.Duration(&set.settle, "settle", absl::Seconds(7), "how long the connections stay idle before they are measured");
  flags.Duration(&set.after, "after", absl::Seconds(65), "how long to watch the memory after the connections closed");
  flags.Parse(argc, argv);
  if (mode != "both" && mode != "plain" && mode != "tls") {
    std::fprintf(stderr, "runtime_http_idle_benchmark: -mode: %s is not plain, tls or both\n", mode.c_str());
    return 2;
  }
  // The clients are forked before this process starts any thread.
  std::vector<Child> children;
  if (mode != "tls") children.push_back(Fork(false, set.conns));
  if (mode != "plain") children.push_back(Fork(true, set.conns));
  rt::InitProcess();
  bool all = true;
  for (const Child& ch : children) all = Measure(ch, set) && all;
  return all ? 0 : 1;
}
