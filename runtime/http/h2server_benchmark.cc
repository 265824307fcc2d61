// HTTP/2 requests per second on static files (h2load, 10 connections of 10
// streams each) against the server's HTTP/2 side with a FileServer, beside
// nghttpd serving the same directory with the same certificate.
//
//   runtime_http_h2server_benchmark [-requests N]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "re2/re2.h"
#include "runtime/flag.h"
#include "runtime/http/fileserver.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_server.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/task.h"

namespace {

// Runs h2load to completion and reduces its printed report to one line. A failed run comes back as
// text too, so main prints it in the same column and carries on.
std::string H2Load(const std::string& url, int requests) {
  rt::Command cmd({"h2load", "-n", std::to_string(requests), "-c", "10", "-m", "10", url});
  cmd.env = {"PATH=/usr/bin:/bin"};
  std::string out;
  // The exit status is dropped because the patterns below decide whether the run counts.
  cmd.CombinedOutput(&out).IgnoreError();
  double rps = 0;
  std::string mbs;
  int ok = 0;
  // Both patterns must match. A report with "finished in 1.50s, 33333.33 req/s, 35.10MB/s" gives
  // rps 33333.33, printed as 33333, while mbs stays text to keep its unit.
  if (!RE2::PartialMatch(out, R"(finished in [\d.]+m?s, ([\d.]+) req/s, ([\d.]+[KMG]?B/s))", &rps, &mbs) ||
      !RE2::PartialMatch(out, R"((\d+) succeeded)", &ok)) {
    return "failed: " + out.substr(0, 300);
  }
  return absl::StrCat(static_cast<int>(rps), " req/s, ", mbs, " (", ok, " succeeded)");
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("runtime_http_h2server_benchmark");
  int requests = 50000;
  flags.Int(&requests, "requests", 50000, "requests of each h2load run");
  flags.Parse(argc, argv);
  auto tmp = rt::MakeTempDir("zu-h2bench-");
  if (!tmp.ok()) return 1;
  const std::string dir = *tmp + "/www";
  if (!rt::MkdirAll(dir, 0755).ok()) return 1;
  // The sizes are 1024 bytes and 256 << 10 = 262144 bytes, so one file mostly costs request
  // handling and the other body transfer.
  rt::WriteFile(dir + "/small.txt", std::string(1024, 's')).IgnoreError();
  rt::WriteFile(dir + "/large.bin", std::string(256 << 10, 'l')).IgnoreError();
  rt::testutil::TLSLoopbackServer srv(rt::http::FileServer(dir));
  if (!srv.ok()) return 1;
  const std::string ours = srv.addr();
  const std::string pkidir = srv.pki().dir;

  const int port = rt::testutil::FreeLoopbackPort();
  rt::Command peer({"nghttpd", "-d", dir, "-n", "4", "--address", "127.0.0.1", std::to_string(port),
                    pkidir + "/localhost.key", pkidir + "/localhost.pem"});
  peer.env = {"PATH=/usr/bin:/bin"};
  peer.new_process_group = true;
  // Start returns before nghttpd is known to accept connections, hence the wait on its port. A
  // failure here only prints a message, and the loop still measures the runtime server.
  if (!peer.Start().ok() || !rt::testutil::WaitLoopbackListening(port)) {
    std::fprintf(stderr, "nghttpd did not start\n");
  }
  for (const char* f : {"/small.txt", "/large.bin"}) {
    // Each H2Load call ends before the next begins, so the two servers are never under load
    // together.
    std::printf("%-11s runtime server: %s\n", f, H2Load("https://" + ours + f, requests).c_str());
    std::printf("%-11s nghttpd:        %s\n", f, H2Load(absl::StrCat("https://127.0.0.1:", port, f), requests).c_str());
  }
  // nghttpd serves until it is stopped, so the kill must precede the wait.
  peer.Kill().IgnoreError();
  peer.Wait().IgnoreError();
  rt::RemoveAll(*tmp).IgnoreError();
  return 0;
}
