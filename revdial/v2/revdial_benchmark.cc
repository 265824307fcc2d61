// Benchmarks of reverse dialing on loopback:
//   - the time from Dial to a usable connection (one control line, a new TLS
//     connection from the agent, the pick-up request and its 101 answer);
//   - bulk throughput over a reverse-dialled connection against a direct
//     TLS connection, both from the TLS server's side to the client's.
//
//   revdial_v2_benchmark [-dials N] [-mb M]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "platform/builderkey/builderkey.h"
#include "revdial/v2/revdial.h"
#include "revdial/v2/testing_registration.h"
#include "runtime/chan.h"
#include "runtime/flag.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "runtime/init.h"

namespace {

constexpr size_t kChunk = 256 << 10;

// Writes mb MiB on w and reads them all on r; MB/s.
double Transfer(rt::net::ConnPtr w, rt::net::ConnPtr r, int mb) {
  const int64_t total = int64_t{mb} << 20;
  std::string buf(kChunk, 'x');
  absl::Time t0 = absl::Now();
  rt::TaskGroup g;
  rt::FatalIfError("starting a task", g.Spawn([&] {
    for (int64_t left = total; left > 0; left -= kChunk) {
      if (!w->Write(std::string_view(buf.data(), std::min<int64_t>(left, kChunk))).ok()) return;
    }
  }));
  std::vector<char> rb(kChunk);
  int64_t got = 0;
  while (got < total) {
    auto n = r->Read(rb.data(), rb.size());
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  g.Wait();
  double secs = absl::ToDoubleSeconds(absl::Now() - t0);
  if (got != total) std::fprintf(stderr, "short transfer: %lld of %lld bytes\n", (long long)got, (long long)total);
  return static_cast<double>(got) / (1 << 20) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("revdial_v2_revdial_benchmark");
  int dials = 300, mb = 512;
  flags.Int(&dials, "dials", 300, "reverse dials to time");
  flags.Int(&mb, "mb", 512, "MB to copy through one connection");
  flags.Parse(argc, argv);
  rt::tls::testing::TestPKI pki;
  if (!pki.Init()) {
    std::fprintf(stderr, "openssl tool missing\n");
    return 1;
  }
  rt::tls::Certificate cert = pki.Issue("srv", {"DNS:localhost", "IP:127.0.0.1"});

  revdialtest::Server::Options o;
  o.cert = cert;
  auto srv = revdialtest::Server::Start(o);
  if (!srv.ok()) return 1;
  auto dial_tls = [&](const rt::Context& ctx, const std::string& addr) {
    return revdialtest::DialTLS(ctx, addr, pki.ca_pem);
  };

  // Register an agent whose Listener hands connections to the benchmark.
  auto reg = revdialtest::RegisterAgent(rt::Background(), (*srv)->Addr(), pki.ca_pem,
                                        {.host_type = "host-bench", .hostname = "bench", .master_key = o.master_key});
  if (!reg.ok()) {
    std::fprintf(stderr, "%s\n", std::string(reg.status().message()).c_str());
    return 1;
  }
  std::shared_ptr<revdial::Listener> ln = *reg;
  // The first "/status" of the registration: answer it by hand.
  rt::FatalIfError("starting a task", rt::Spawn([ln] {
    auto c = ln->Accept();
    if (!c.ok()) return;
    rt::testutil::ReadHead(**c);
    (*c)->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok").IgnoreError();
    (*c)->Close().IgnoreError();
  }));
  auto m = (*srv)->NextMachine(rt::Background());
  if (!m.ok()) return 1;
  auto d = (*m)->dialer;

  // Every later pick-up goes to the benchmark through one queue.
  rt::Chan<rt::net::ConnPtr> accepted(64);
  rt::FatalIfError("starting a task", rt::Spawn([ln, &accepted] {
    for (;;) {
      auto c = ln->Accept();
      if (!c.ok() || !accepted.Send(*c).ok()) return;
    }
  }));

  // Dial latency: Dial returns, and one byte goes through each way.
  rt::FatalIfError("starting a task", rt::Spawn([&accepted, dials] {
    for (int i = 0; i < dials; ++i) {
      auto c = accepted.Recv();
      if (!c) return;
      rt::FatalIfError("starting a task", rt::Spawn([c = *c] {
        char b;
        if (c->Read(&b, 1).ok()) c->Write("y").IgnoreError();
        char sink[4096];
        while (true) {
          auto n = c->Read(sink, sizeof sink);
          if (!n.ok() || *n == 0) break;
        }
        c->Close().IgnoreError();
      }));
    }
  }));
  std::vector<double> us;
  for (int i = 0; i < dials; ++i) {
    absl::Time t0 = absl::Now();
    auto c = d->Dial(rt::Background());
    if (!c.ok()) {
      std::fprintf(stderr, "dial: %s\n", std::string(c.status().message()).c_str());
      return 1;
    }
    (*c)->Write("x").IgnoreError();
    char b;
    (*c)->Read(&b, 1).IgnoreError();
    us.push_back(absl::ToDoubleMicroseconds(absl::Now() - t0));
    (*c)->Close().IgnoreError();
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("dial to usable connection (%d dials): mean %.0f us, p50 %.0f us, p90 %.0f us, p99 %.0f us\n", dials,
              sum / us.size(), us[us.size() / 2], us[us.size() * 9 / 10], us[us.size() * 99 / 100]);
  std::fflush(stdout);

  // Throughput over a reverse-dialled connection: the coordinator's end (the
  // TLS server side) writes, the agent's end reads.
  auto coord_end = d->Dial(rt::Background());
  auto a_end = accepted.Recv();
  if (!coord_end.ok() || !a_end) return 1;
  double rev = std::max(Transfer(*coord_end, *a_end, mb), Transfer(*coord_end, *a_end, mb));

  // Direct TLS on loopback: the accepting (server) side writes.
  auto inner = *rt::net::Listen("tcp", "127.0.0.1:0");
  std::string daddr = inner->Addr();
  auto scfg = std::make_shared<rt::tls::Config>();
  scfg->certificates.push_back(cert);
  auto tl = rt::tls::NewListener(std::move(inner), scfg);
  rt::Chan<rt::net::ConnPtr> server_end(1);
  rt::FatalIfError("starting a task", rt::Spawn([&] {
    auto c = tl->Accept();
    if (!c.ok()) return;
    // Server connections handshake on first use; the client waits for it.
    if (auto t = std::dynamic_pointer_cast<rt::tls::TLSConn>(*c)) t->Handshake(rt::Background()).IgnoreError();
    server_end.Send(*c).IgnoreError();
  }));
  auto client_end = dial_tls(rt::Background(), daddr);
  auto s_end = server_end.Recv();
  if (!client_end.ok() || !s_end) return 1;
  double direct = std::max(Transfer(*s_end, *client_end, mb), Transfer(*s_end, *client_end, mb));

  // For comparison: a fresh direct TLS connection with one byte each way.
  std::vector<double> dus;
  rt::FatalIfError("starting a task", rt::Spawn([&] {
    for (int i = 0; i < dials; ++i) {
      auto c = tl->Accept();
      if (!c.ok()) return;
      rt::FatalIfError("starting a task", rt::Spawn([c = *c] {
        char b;
        if (c->Read(&b, 1).ok()) c->Write("y").IgnoreError();
        char sink[64];
        while (true) {
          auto n = c->Read(sink, sizeof sink);
          if (!n.ok() || *n == 0) break;
        }
        c->Close().IgnoreError();
      }));
    }
  }));
  for (int i = 0; i < dials; ++i) {
    absl::Time t0 = absl::Now();
    auto c = dial_tls(rt::Background(), daddr);
    if (!c.ok()) break;
    (*c)->Write("x").IgnoreError();
    char b;
    (*c)->Read(&b, 1).IgnoreError();
    dus.push_back(absl::ToDoubleMicroseconds(absl::Now() - t0));
    (*c)->Close().IgnoreError();
  }
  std::sort(dus.begin(), dus.end());
  if (!dus.empty()) {
    std::printf("direct TLS connect for comparison (%zu): p50 %.0f us, p90 %.0f us\n", dus.size(),
                dus[dus.size() / 2], dus[dus.size() * 9 / 10]);
  }

  std::printf("bulk transfer of %d MiB (best of 2): reverse-dialled %.0f MB/s, direct TLS %.0f MB/s, ratio %.2f\n", mb, rev,
              direct, rev / direct);
  std::fflush(stdout);
  // Connections and servers are left to the process's end.
  std::_Exit(0);
}
