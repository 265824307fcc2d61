// HTTP/2 requests per second on static files (h2load, 10 connections of 10
// streams each) against the server's HTTP/2 side with a FileServer, beside
// nghttpd serving the same directory with the same certificate.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "re2/re2.h"
#include "runtime/http/fileserver.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/task.h"

namespace {

std::string H2Load(const std::string& url) {
  rt::Command cmd({"h2load", "-n", "50000", "-c", "10", "-m", "10", url});
  cmd.env = {"PATH=/usr/bin:/bin"};
  std::string out;
  cmd.CombinedOutput(&out).IgnoreError();
  double rps = 0;
  std::string mbs;
  int ok = 0;
  if (!RE2::PartialMatch(out, R"(finished in [\d.]+m?s, ([\d.]+) req/s, ([\d.]+[KMG]?B/s))", &rps, &mbs) ||
      !RE2::PartialMatch(out, R"((\d+) succeeded)", &ok)) {
    return "failed: " + out.substr(0, 300);
  }
  return absl::StrCat(static_cast<int>(rps), " req/s, ", mbs, " (", ok, " succeeded)");
}

bool WaitListening(int port) {
  // A bounded poll: nghttpd tells nobody when it listens.
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(1));
    auto c = rt::net::Dial(ctx, "tcp", absl::StrCat("127.0.0.1:", port));
    cancel();
    if (c.ok()) {
      (*c)->Close().IgnoreError();
      return true;
    }
    absl::SleepFor(absl::Milliseconds(50));
  }
  return false;
}

}  // namespace

int main() {
  rt::InitProcess();
  rt::tls::testing::TestPKI pki;
  if (!pki.Init()) return 1;
  rt::tls::Certificate cert = pki.Issue("bench", {"DNS:localhost", "IP:127.0.0.1"});
  const std::string dir = pki.dir + "/www";
  if (!rt::MkdirAll(dir, 0755).ok()) return 1;
  rt::WriteFile(dir + "/small.txt", std::string(1024, 's')).IgnoreError();
  rt::WriteFile(dir + "/large.bin", std::string(256 << 10, 'l')).IgnoreError();

  auto cfg = std::make_shared<rt::tls::Config>();
  cfg->certificates = {cert};
  rt::http::ServerOptions o;
  o.tls = cfg;
  o.http2 = true;
  rt::http::Server srv(rt::http::FileServer(dir), o);
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) return 1;
  const std::string ours = (*l)->Addr();
  std::shared_ptr<rt::net::Listener> lp(std::move(*l));
  rt::TaskGroup g;
  if (!g.Spawn([&srv, lp] { srv.ServeShared(lp).IgnoreError(); }).ok()) return 1;

  const int port = rt::testutil::FreeLoopbackPort();
  rt::Command peer({"nghttpd", "-d", dir, "-n", "4", "--address", "127.0.0.1", std::to_string(port),
                    pki.dir + "/bench.key", pki.dir + "/bench.pem"});
  peer.env = {"PATH=/usr/bin:/bin"};
  peer.new_process_group = true;
  if (!peer.Start().ok() || !WaitListening(port)) {
    std::fprintf(stderr, "nghttpd did not start\n");
  }
  for (const char* f : {"/small.txt", "/large.bin"}) {
    std::printf("%-11s runtime server: %s\n", f, H2Load("https://" + ours + f).c_str());
    std::printf("%-11s nghttpd:        %s\n", f, H2Load(absl::StrCat("https://127.0.0.1:", port, f)).c_str());
  }
  peer.Kill().IgnoreError();
  peer.Wait().IgnoreError();
  srv.Close();
  g.Wait();
  return 0;
}
