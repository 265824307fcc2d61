// tip's proxy speed: wrk at 64 connections on a page of the site server
// through tip's proxy (its router, proxy and default server limits), beside
// nginx proxying to the same site server and the site server direct.
// Run the program under `taskset -c <server_cpus>` so that tip and nginx
// get the same cores; wrk runs on -load_cpus.
//
//   taskset -c 0-3 cmd_tip_benchmark [-seconds N] [-server_cpus 0-3] [-load_cpus 4-7]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/tip/builder.h"
#include "cmd/tip/tip.h"
#include "gerrit/standin/standin.h"
#include "runtime/flag.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/status.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"
#include "runtime/net/testing_wrk.h"
#include "settings/settings.h"

namespace {

// Runs the fixture site server over the side directory's files.
class SiteBuilder : public tip::Builder {
 public:
  explicit SiteBuilder(std::string cpus) : cpus_(std::move(cpus)) {}
  // Asks for the very page that the wrk runs load, so ready means that this page is served.
  absl::Status HealthCheck(const std::string& hostport) const override {
    return tip::getOK("http://" + hostport + "/page.html").status();
  }
  absl::StatusOr<std::shared_ptr<tip::SiteProcess>> Init(const rt::log::Logger&, const std::string& dir,
                                                         const std::string& hostport, const tip::Heads&) const override {
    // The body is 2048 bytes of x in a little markup, written before the server starts so that the
    // first health check can already find it.
    std::ofstream(dir + "/page.html") << "<html><body>" << std::string(2048, 'x') << "</body></html>\n";
    auto p = std::make_shared<tip::SiteProcess>();
    // taskset pins the site server to cpus_; without it the child would inherit the cores of this
    // program. Start only launches the process, and whether it listens yet is left to HealthCheck.
    p->cmd = std::make_unique<rt::Command>(
        std::vector<std::string>{"taskset", "-c", cpus_, rt::testutil::BinaryDir() + "/bin/tip-fixture-site",
                                 "-http=" + hostport, "-root=" + dir});
    RT_RETURN_IF_ERROR(p->cmd->Start());
    return p;
  }
  // Only the website head counts. With the listing that main sets up, where website's master is 1,
  // the signature is "1"; without that head it is empty.
  std::string Signature(const tip::Heads& heads) const override {
    auto it = heads.find("website");
    return it == heads.end() ? "" : it->second;
  }

 private:
  std::string cpus_;
};

void Print(const char* what, const rt::testutil::WrkFigures& f) {
  std::printf("wrk 64 connections, %-34s %8.0f requests/s  p50 %-8s p99 %s\n", what, f.rps, f.p50.c_str(),
              f.p99.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("cmd_tip_benchmark");
  int seconds = 5;
  std::string server_cpus = "0-3", load_cpus = "4-7";
  flags.Int(&seconds, "seconds", 5, "seconds of each wrk run");
  flags.String(&server_cpus, "server_cpus", "0-3", "cores of the site server and nginx");
  flags.String(&load_cpus, "load_cpus", "4-7", "cores of wrk");
  flags.Parse(argc, argv);

  rt::testutil::TempDir tmp("tip-benchmark-");
  // The listing set below holds one repo at one fixed head, which gives poll something to build.
  auto git = gerrit::gerrittest::Server::Start({.record_requests = false});
  if (!git.ok()) rt::log::Fatal(std::string(git.status().message()));
  (*git)->SetAnswer("GET", "/", 200,
                    std::string(gerrit::gerrittest::kGuardLine) + R"({"website":{"branches":{"master":"1"}}})");
  const int port = rt::testutil::FreeLoopbackPorts(2);
  // The side addresses differ from run to run, so the override has to be in place before the proxy
  // polls and before SideAddr is read.
  settings::ScopedOverride over({{"tip.git_host", (*git)->URL()},
                                 {"tip.side_a_addr", absl::StrCat("127.0.0.1:", port)},
                                 {"tip.side_b_addr", absl::StrCat("127.0.0.1:", port + 1)}});
  tip::Proxy proxy(std::make_unique<SiteBuilder>(server_cpus), {.tmpdir = tmp.path()});
  // A single poll builds the site and puts it live. The first build goes to side b, which is why
  // the direct run and nginx use that address.
  proxy.poll();
  const std::string side = tip::SideAddr("b");
  if (!tip::getOK("http://" + side + "/page.html").ok()) rt::log::Fatal("the site server did not come up");

  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) rt::log::Fatal(std::string(l.status().message()));
  const std::string tipAddr = (*l)->Addr();
  rt::http::Server srv(tip::newServeMux(proxy, false));
  std::shared_ptr<rt::net::Listener> sl(std::move(*l));
  std::thread serve([&] { (void)srv.ServeShared(sl); });

  std::filesystem::path ndir = std::filesystem::path(tmp.path()) / "nginx";
  std::filesystem::create_directories(ndir);
  rt::testutil::Nginx nginx(ndir, server_cpus, "location / { proxy_pass http://" + side + "; }");

  // The runs go one after another with the same page, length, load cores and 64 connections, so
  // that only the path to the site server differs.
  Print("the site server direct:", rt::testutil::Wrk(load_cpus, "http://" + side + "/page.html", seconds, 64));
  Print("through tip's proxy:", rt::testutil::Wrk(load_cpus, "http://" + tipAddr + "/page.html", seconds, 64));
  if (nginx.ok()) {
    Print("through nginx's proxy:", rt::testutil::Wrk(load_cpus, nginx.url("page.html"), seconds, 64));
  } else {
    std::printf("nginx did not start: no nginx figures\n");
  }
  // Close is what lets ServeShared return, so it has to come before the join. The proxy stops
  // last, when srv no longer passes it requests.
  srv.Close();
  serve.join();
  proxy.stop();
}
