// What idle keep-alive connections cost the HTTP server: N connections (15,000
// by default) that each made one request and then wait, held by a client
// child process (a process may hold only so many descriptors), against one
// server in this process. Reports the server's threads above its count before
// they came, its resident memory per connection, then the latency of a burst
// of one request over every connection at once (p50, p99, max). With --tls
// the connections are TLS ones (the burst is left out), and the memory is
// read again right after they close and once more --after-close seconds
// later (what the process gave back).
//
//   runtime_http_idle_benchmark [--conns N] [--tls] [--after-close S]
#include <fcntl.h>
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
#include "absl/time/clock.h"
#include "openssl/ssl.h"
#include "runtime/flag.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/http/server.h"
#include "runtime/init.h"

namespace {

constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

int Threads() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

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

// The client child: connects, makes one request on each connection, reports
// "connected", waits for "burst", reports the burst's latencies.
void Client(int port, int conns, int to_parent, int from_parent) {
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
  std::_Exit(0);
}

// The TLS client child: a blocking handshake and one request on each
// connection, "connected", then holds them until told to close.
void TLSClient(int port, int conns, int to_parent, int from_parent) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) Die("SSL_CTX_new");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::vector<std::pair<int, SSL*>> held;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < conns; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Die("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("connect");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) Die("TLS handshake");
    if (SSL_write(ssl, kRequest, sizeof kRequest - 1) != sizeof kRequest - 1) Die("TLS write");
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\nok") == std::string::npos) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) Die("TLS read");
      got.append(buf, static_cast<size_t>(r));
    }
    held.emplace_back(fd, ssl);
  }
  char c = 'c';
  WriteAll(to_parent, &c, 1);
  ReadAll(from_parent, &c, 1);  // close
  for (auto& [fd, ssl] : held) {
    SSL_free(ssl);
    ::close(fd);
  }
  WriteAll(to_parent, &c, 1);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  rt::FlagSet flags("runtime_http_idle_benchmark");
  int conns = 15000;
  bool tls = false;
  int after_close = 60;
  flags.Int(&conns, "conns", 15000, "idle connections to hold");
  flags.Bool(&tls, "tls", false, "TLS connections (no burst; memory after they close)");
  flags.Int(&after_close, "after-close", 60, "with --tls: seconds to wait after the close before the last reading");
  flags.Parse(argc, argv);
  // The client is forked before this process starts any thread.
  int up[2], down[2], portp[2];
  if (pipe(up) < 0 || pipe(down) < 0 || pipe(portp) < 0) Die("pipe");
  pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    int port = 0;
    ReadAll(portp[0], &port, sizeof port);
    if (tls) TLSClient(port, conns, up[1], down[0]);
    Client(port, conns, up[1], down[0]);
  }
  rt::InitProcess();
  rt::http::ServerOptions o;
  o.error_log = [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); };
  rt::http::Server srv([](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("ok").IgnoreError(); }, o);
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) Die("listen");
  std::string addr = (*l)->Addr();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::unique_ptr<rt::net::Listener> listener = std::move(*l);
  rt::tls::testing::TestPKI pki;
  if (tls) {
    if (!pki.Init()) Die("the openssl tool");
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates = {pki.Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"})};
    listener = rt::tls::NewListener(std::move(listener), cfg);
  }
  std::thread serve([&srv, l = std::move(listener)]() mutable { srv.Serve(std::move(l)).IgnoreError(); });
  // Settle: one connection's request, so the poller and a pooled task exist.
  if (!tls) {
    auto c = rt::net::Dial(rt::Background(), "tcp", addr);
    if (!c.ok() || !(*c)->Write(kRequest).ok()) Die("warm-up");
    char b[256];
    (*c)->Read(b, sizeof b).IgnoreError();
    (*c)->Close().IgnoreError();
  }
  absl::SleepFor(absl::Milliseconds(200));
  int idle_threads = Threads();
  long idle_rss = ResidentKiB();
  absl::Time t0 = absl::Now();
  WriteAll(portp[1], &port, sizeof port);
  char c;
  ReadAll(up[0], &c, 1);
  absl::Duration open_time = absl::Now() - t0;
  // Let what served the first requests go idle, as a server between bursts,
  // and then long enough for idle pooled tasks to end (rt::TaskPool).
  absl::SleepFor(absl::Seconds(1));
  int threads_soon = Threads();
  absl::SleepFor(absl::Seconds(6));
  int threads = Threads();
  long rss = ResidentKiB();
  if (tls) {
    WriteAll(down[1], "x", 1);
    ReadAll(up[0], &c, 1);
    int status = 0;
    waitpid(child, &status, 0);
    absl::SleepFor(absl::Seconds(1));  // real time: the server sees the ends
    long closed_rss = ResidentKiB();
    absl::SleepFor(absl::Seconds(after_close));  // real time: what the process gives back meanwhile
    long later_rss = ResidentKiB();
    std::printf("TLS connections: %d (opened and served once in %.1f s)\n", conns, absl::ToDoubleSeconds(open_time));
    std::printf("server threads: %d idle; with the connections open %d after 1 s, %d after 7 s (%+d)\n", idle_threads,
                threads_soon, threads, threads - idle_threads);
    std::printf("resident memory: %ld KiB idle, %ld KiB with the connections (%.1f KiB per connection)\n", idle_rss,
                rss, conns > 0 ? static_cast<double>(rss - idle_rss) / conns : 0.0);
    std::printf("after they closed: %ld KiB at 1 s, %ld KiB %d s later\n", closed_rss, later_rss, after_close);
    srv.Close();
    serve.join();
    return 0;
  }
  WriteAll(down[1], "b", 1);
  uint64_t n = 0;
  ReadAll(up[0], &n, sizeof n);
  std::vector<double> us(n);
  ReadAll(up[0], us.data(), n * sizeof(double));
  int burst_threads = Threads();
  WriteAll(down[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  std::vector<double> ok;
  for (double v : us) {
    if (v >= 0) ok.push_back(v);
  }
  std::sort(ok.begin(), ok.end());
  auto pct = [&](double p) { return ok.empty() ? 0.0 : ok[std::min(ok.size() - 1, static_cast<size_t>(p * ok.size()))]; };
  std::printf("connections: %d (opened and served once in %.1f s)\n", conns, absl::ToDoubleSeconds(open_time));
  std::printf("server threads: %d idle; with the connections open %d after 1 s, %d after 7 s (%+d); %d right after the burst\n",
              idle_threads, threads_soon, threads, threads - idle_threads, burst_threads);
  std::printf("resident memory: %ld KiB idle, %ld KiB with the connections (%.1f KiB per connection)\n", idle_rss,
              rss, conns > 0 ? static_cast<double>(rss - idle_rss) / conns : 0.0);
  std::printf("burst of one request per connection: %zu answered, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", ok.size(),
              pct(0.50) / 1000, pct(0.99) / 1000, ok.empty() ? 0.0 : ok.back() / 1000);
  srv.Close();
  serve.join();
  return ok.size() == static_cast<size_t>(conns) ? 0 : 1;
}
