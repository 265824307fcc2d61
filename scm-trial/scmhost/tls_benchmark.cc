// Handshakes per second (openssl s_time, new sessions) against the HTTPS
// listener as scmhost runs it (HTTP/2 and HTTP/1.1 offered, every hello
// saved for the TLS page) beside the same server without the capture and
// openssl s_server with the same key.
//
//   scm-trial_scmhost_tls_benchmark [-seconds N]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "re2/re2.h"
#include "runtime/flag.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_server.h"
#include "runtime/init.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "scm-trial/scmhost/tlsdebug.h"

namespace {

// openssl s_time's connections per second against addr ("" on failure).
std::string STime(const std::string& addr, const std::string& ca, int seconds) {
  rt::Command cmd({"openssl", "s_time", "-connect", addr, "-new", "-time", std::to_string(seconds), "-CAfile", ca});
  cmd.env = {"PATH=/usr/bin:/bin"};
  std::string out;
  cmd.CombinedOutput(&out).IgnoreError();
  // "N connections in T real seconds": the server's rate, not the client's CPU.
  int n = 0, secs = 0;
  if (!RE2::PartialMatch(out, R"((\d+) connections in (\d+) real seconds)", &n, &secs) || secs <= 0) {
    return "failed: " + out.substr(0, 200);
  }
  return absl::StrCat(n / secs, " handshakes/s (", n, " in ", secs, " s)");
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("scm-trial_scmhost_tls_benchmark");
  int seconds = 5;
  flags.Int(&seconds, "seconds", 5, "seconds of each openssl s_time run");
  flags.Parse(argc, argv);
  scmhost::TLSDebug debug({.public_host = "scm.bench.example", .clock = nullptr, .stderr_line = [](std::string_view) {}});
  rt::testutil::TLSLoopbackServer srv(
      [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("ok").IgnoreError(); }, {},
      [&debug](rt::tls::Config& c) {
        c.get_certificate = [&debug](const rt::tls::ClientHelloInfo& h) -> absl::StatusOr<rt::tls::Certificate> {
          debug.saveHello(h);
          return rt::tls::Certificate{};
        };
      });
  if (!srv.ok()) {
    std::fprintf(stderr, "no openssl or no listener\n");
    return 1;
  }
  const std::string ours = srv.addr();
  const std::string dir = srv.pki().dir;

  const int port = rt::testutil::FreeLoopbackPort();
  rt::Command peer({"openssl", "s_server", "-quiet", "-accept", absl::StrCat("127.0.0.1:", port), "-cert",
                    dir + "/localhost.pem", "-key", dir + "/localhost.key", "-alpn", "h2,http/1.1"});
  peer.env = {"PATH=/usr/bin:/bin"};
  peer.new_process_group = true;
  if (!peer.Start().ok() || !rt::testutil::WaitLoopbackListening(port)) return 1;
  const std::string ca = srv.ca_file();
  std::printf("scmhost HTTPS (hello capture):  %s\n", STime(ours, ca, seconds).c_str());
  {
    rt::testutil::TLSLoopbackServer bare([](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("ok").IgnoreError(); });
    std::printf("the same server, no capture:    %s\n", STime(bare.addr(), bare.ca_file(), seconds).c_str());
  }
  std::printf("openssl s_server:               %s\n", STime(absl::StrCat("127.0.0.1:", port), ca, seconds).c_str());
  peer.Kill().IgnoreError();
  peer.Wait().IgnoreError();
  return 0;
}
