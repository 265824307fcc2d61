// Benchmark helper: load an address with wrk and run nginx beside the
// server under test, both pinned to cores with taskset (all three programs
// must be on PATH; a missing one gives empty figures or !ok()).
//
//   rt::testutil::Nginx nginx(dir, "0-3", "location / { proxy_pass http://127.0.0.1:8081; }");
//   rt::testutil::WrkFigures f = rt::testutil::Wrk("4-7", nginx.url("x"), 5, 64);
//   std::printf("%.0f requests/s p99 %s\n", f.rps, f.p99.c_str());
#ifndef ZU_RUNTIME_NET_TESTING_WRK_H_
#define ZU_RUNTIME_NET_TESTING_WRK_H_

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "runtime/context.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"

namespace rt::testutil {

struct WrkFigures {
  double rps = 0;   // 0 when wrk did not run
  std::string p50;  // latency percentiles as wrk prints them ("1.23ms")
  std::string p99;
};

// wrk with 4 threads and the given connections on url for seconds, on the
// cores cpus, each request with the header lines headers ("Name: value").
// Answers other than 2xx are reported on stderr.
inline WrkFigures Wrk(const std::string& cpus, const std::string& url, int seconds, int connections = 16,
                      const std::vector<std::string>& headers = {}) {
  std::vector<std::string> argv = {"taskset", "-c", cpus, "wrk", "-t4", absl::StrCat("-c", connections),
                                   absl::StrCat("-d", seconds, "s"), "--latency"};
  for (const std::string& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back(url);
  rt::Command c(argv);
  std::string out;
  WrkFigures f;
  if (absl::Status s = c.CombinedOutput(&out); !s.ok()) {
    std::fprintf(stderr, "wrk: %s: %s\n", std::string(s.message()).c_str(), out.c_str());
    return f;
  }
  for (absl::string_view line : absl::StrSplit(out, '\n')) {
    std::vector<absl::string_view> w = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (w.size() == 2 && w[0] == "Requests/sec:") f.rps = std::atof(std::string(w[1]).c_str());
    if (w.size() == 2 && w[0] == "50%" && f.p50.empty()) f.p50 = std::string(w[1]);
    if (w.size() == 2 && w[0] == "99%" && f.p99.empty()) f.p99 = std::string(w[1]);
    if (absl::StrContains(line, "Non-2xx")) std::fprintf(stderr, "wrk %s: %s\n", url.c_str(), std::string(line).c_str());
  }
  return f;
}

// nginx with 4 workers on a free loopback port, its files under dir, its
// server block holding server_body (say "root /d;" or a location with
// proxy_pass); stops with the object.
class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, const std::string& cpus, const std::string& server_body) {
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) return;
    addr_ = (*l)->Addr();
    (*l)->Close().IgnoreError();
    const std::string tmp = (dir / "tmp").string();
    std::ofstream(dir / "nginx.conf") << "worker_processes 4;\ndaemon off;\npid " << (dir / "nginx.pid").string()
                                      << ";\nerror_log " << (dir / "error.log").string()
                                      << ";\nevents { worker_connections 1024; }\n"
                                         "http {\n  access_log off;\n  client_body_temp_path "
                                      << tmp << ";\n  proxy_temp_path " << tmp << ";\n  fastcgi_temp_path " << tmp
                                      << ";\n  uwsgi_temp_path " << tmp << ";\n  scgi_temp_path " << tmp
                                      << ";\n  server {\n    listen " << addr_ << ";\n    " << server_body
                                      << "\n  }\n}\n";
    std::filesystem::create_directories(dir / "tmp");
    cmd_ = std::make_unique<rt::Command>(std::vector<std::string>{
        "taskset", "-c", cpus, "nginx", "-q", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
    if (!cmd_->Start().ok()) {
      cmd_.reset();
      return;
    }
    for (int i = 0; i < 200; i++) {
      if (rt::net::Dial(rt::Background(), "tcp", addr_).ok()) return;
      absl::SleepFor(absl::Milliseconds(10));
    }
  }
  ~Nginx() {
    if (cmd_ != nullptr) {
      cmd_->Signal(SIGTERM).IgnoreError();
      cmd_->Wait().IgnoreError();
    }
  }
  bool ok() const { return cmd_ != nullptr; }
  std::string url(const std::string& file) const { return absl::StrCat("http://", addr_, "/", file); }

 private:
  std::string addr_;
  std::unique_ptr<rt::Command> cmd_;
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_NET_TESTING_WRK_H_
