// How fast the relay hands one event to many waiting long polls, and how
// many signed webhooks it verifies a second.
//
// Fan-out: N connections (500 by default) each send GET "/waitevent" to the
// relay's plain listener and wait; one signed webhook is posted over TLS;
// reported: the time from the post until each poll has its answer (p50,
// p99, max). Webhooks: M deliveries of a 64 KiB body, each signed with
// HMAC-SHA-256, posted over one keep-alive TLS connection (end to end), and
// the signature check alone in this process.
//
//   cmd_eventrelay_relay_benchmark [--polls N] [--webhooks M]
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "cmd/eventrelay/relay.h"
#include "runtime/digest.h"
#include "runtime/flag.h"
#include "runtime/hex.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/task.h"

namespace {

// Exits without running destructors, so a failure in a reader thread ends the process even while
// servers and other threads are still running.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "relay benchmark: %s\n", what.c_str());
  std::_Exit(1);
}

std::string Ms(absl::Duration d) { return absl::StrCat(absl::ToDoubleMilliseconds(d), " ms"); }

// Sorts its own copy and takes the element at index p*n, capped at the last one: for 500 values
// p50 is index 250 and p99 index 495. The vector must not be empty.
absl::Duration Pct(std::vector<absl::Duration> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Runs a server on a loopback port for as long as the object lives. The serving task holds a bare
// pointer to srv, so the destructor has to wait for that task before the members go.
struct Listening {
  std::unique_ptr<rt::http::Server> srv;
  std::string addr;
  rt::TaskGroup task;
  Listening(rt::http::Handler h, rt::http::ServerOptions o) : srv(std::make_unique<rt::http::Server>(std::move(h), o)) {
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) Die("listen");
    // Port 0 lets the system choose a free port, so the address is known only after listening.
    addr = (*l)->Addr();
    if (!task.Spawn([s = srv.get(), lp = std::shared_ptr<rt::net::Listener>(std::move(*l))] {
          s->ServeShared(lp).IgnoreError();
        }).ok()) {
      Die("serve");
    }
  }
  ~Listening() {
    // Closing first is what ends the serving task; waiting before that would block.
    srv->Close();
    task.Wait();
  }
};

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("cmd_eventrelay_relay_benchmark");
  int polls = 500, webhooks = 2000;
  flags.Int(&polls, "polls", 500, "long polls waiting at once");
  flags.Int(&webhooks, "webhooks", 2000, "webhook deliveries");
  flags.Parse(argc, argv);
  rt::tls::testing::TestPKI pki;
  if (!pki.Init()) Die("no openssl tool");
  // The client connects by IP address, so the certificate has to name that address.
  rt::tls::Certificate cert = pki.Issue("relay", {"IP:127.0.0.1"});

  const std::string secret = "benchmark-secret";
  eventrelay::Relay relay({.webhook_secret = secret, .clock = nullptr});
  rt::http::ServeMux mux;
  relay.Routes(mux);
  // Both listeners share one mux and one relay: polls wait on the plain one, while webhooks need
  // the TLS one because the handler refuses them otherwise. Declared after the relay, the
  // listeners are shut down before it is destroyed.
  Listening plain(mux.AsHandler(), {});
  rt::http::ServerOptions to;
  auto tls = std::make_shared<rt::tls::Config>();
  tls->certificates.push_back(cert);
  to.tls = tls;
  Listening secure(mux.AsHandler(), to);

  rt::http::ClientOptions co;
  co.tls.root_cas_pem = pki.ca_pem;
  rt::http::Client client(co);
  // Signs the body on each call, so the end-to-end webhook figure includes the sender's HMAC as
  // well as the relay's.
  auto post = [&](const std::string& body) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), "POST", "https://" + secure.addr + "/github-webhook", body);
    req.header.Set("X-Hub-Signature", "sha256=" + rt::HexEncode(rt::HMAC(rt::DigestKind::kSHA256, secret, body)));
    auto res = client.Do(req);
    if (!res.ok() || (*res)->status_code != 200) Die("webhook post failed");
    (void)(*res)->ReadBody();
  };

  // Fan-out.
  std::vector<rt::net::ConnPtr> conns;
  // The requests are written to raw connections and not read yet. The wait after this loop makes
  // sure that the single webhook finds every poll in the waiting set.
  for (int i = 0; i < polls; i++) {
    auto c = rt::net::Dial(rt::Background(), "tcp", plain.addr);
    if (!c.ok() || !(*c)->Write("GET /waitevent HTTP/1.1\r\nHost: bench\r\n\r\n").ok()) Die("poll connection");
    conns.push_back(*c);
  }
  while (relay.NumWaiting() < static_cast<size_t>(polls)) absl::SleepFor(absl::Milliseconds(5));
  std::vector<absl::Duration> took(polls);
  absl::Time posted;
  {
    std::vector<std::thread> readers;
    // Orders the write of posted before the readers' use of it: they read it only after the
    // notification, which follows the write.
    absl::Notification go;
    for (int i = 0; i < polls; i++) {
      readers.emplace_back([&, i] {
        char buf[4096];
        std::string got;
        // An answer may arrive in several reads, so this goes on until the key and a closing brace
        // after it have come. A time-out answer lacks the key and would not end the loop.
        while (got.find("\"GitHub\"") == std::string::npos || got.rfind('}') < got.find("\"GitHub\"")) {
          auto n = conns[i]->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) Die("poll answer");
          got.append(buf, *n);
        }
        go.WaitForNotification();
        took[i] = absl::Now() - posted;
      });
    }
    posted = absl::Now();
    go.Notify();
    post(R"({"action":"opened","repository":{"full_name":"zu/zu"},"issue":{"number":1}})");
    for (auto& t : readers) t.join();
  }
  absl::Duration all = *std::max_element(took.begin(), took.end());
  std::printf("fan-out: %d waiting polls, one webhook: all answered after %s; p50 %s, p99 %s\n", polls,
              Ms(all).c_str(), Ms(Pct(took, 0.5)).c_str(), Ms(Pct(took, 0.99)).c_str());
  for (auto& c : conns) c->Close().IgnoreError();

  // Verified webhooks at 64 KiB.
  std::string body = R"({"action":"edited","repository":{"full_name":"zu/zu"},"issue":{"number":2},"pad":")" +
                     std::string(64 << 10, 'x') + "\"}";
  // The relay does not read the "pad" key, but its bytes are covered by the HMAC, which brings the
  // signed body to 65620 bytes.
  absl::Time start = absl::Now();
  // Deliveries go one after another, so the rate is that of a single sender waiting for each
  // answer.
  for (int i = 0; i < webhooks; i++) post(body);
  absl::Duration d = absl::Now() - start;
  std::printf("webhooks: %d verified deliveries of %zu bytes over one TLS connection in %s: %.0f/s\n", webhooks,
              body.size(), Ms(d).c_str(), webhooks / absl::ToDoubleSeconds(d));
  start = absl::Now();
  const std::string want = rt::HMAC(rt::DigestKind::kSHA256, secret, body);
  int ok = 0;
  // Five checks per delivery, 10000 by default, make the cheaper operation run long enough to
  // time. The matches are counted and printed, so the results are used.
  for (int i = 0; i < webhooks * 5; i++) ok += rt::ConstantTimeEqual(rt::HMAC(rt::DigestKind::kSHA256, secret, body), want);
  d = absl::Now() - start;
  std::printf("signature check alone: %d of 64 KiB in %s: %.0f/s\n", ok, Ms(d).c_str(), ok / absl::ToDoubleSeconds(d));
  return 0;
}
