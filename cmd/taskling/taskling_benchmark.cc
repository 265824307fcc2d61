// Speed of the agent's archive routes against tar on the same tree, and the
// round trip of a trivial command.
//
//   taskling_benchmark [-mb=200] [-execs=200]
// The tree is copied from the machine's C/C++ headers (source-like text).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cmd/taskling/agent.h"
#include "cmd/taskling/fsutil.h"
#include "cmd/taskling/testing_agent.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/init.h"
#include "taskling/benchutil.h"

namespace fs = std::filesystem;
using taskling_agent::testing::AgentServer;

namespace {

using taskling_agent::bench::MakeTree;
using taskling_agent::bench::Since;
using taskling_agent::bench::Timed;


}  // namespace

// The steps feed one another, so their order matters: tar first packs the tree into src.tgz, the
// PUT uploads that same archive into "up", and both /tgz downloads read "up" back. The agent and
// the tree live under one temporary directory. The /exec loop comes last and returns 1 at its
// first failure, after the archive figures have been printed.
int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("cmd_taskling_benchmark");
  int64_t mbflag = 200;
  int execs = 200;
  flags.Int64(&mbflag, "mb", 200, "size of the source tree in MB");
  flags.Int(&execs, "execs", 200, "commands to run");
  flags.Parse(argc, argv);
  // A negative -mb counts as 0 before the cast, which would otherwise turn it into a huge size.
  // The shift then makes bytes: 200 becomes 209,715,200, while the report divides by 1e6 and would
  // show that as 209.7 MB.
  const size_t mb = static_cast<size_t>(std::max<int64_t>(mbflag, 0));
  taskling_agent::testing::TempDir tmp;
  std::string src = tmp / "src";
  size_t bytes = MakeTree(src, mb << 20);
  std::printf("tree: %.1f MB in %s\n", bytes / 1e6, src.c_str());

  taskling_agent::Config cfg;
  cfg.work_dir = tmp / "work";
  cfg.tmp_dir = cfg.work_dir + "/tmp";
  cfg.zucache_dir = cfg.work_dir + "/zucache";
  taskling_agent::MkdirAll(cfg.work_dir).IgnoreError();
  AgentServer srv(cfg);
  std::string tgz = tmp / "src.tgz";

  double tar_c = Timed("tar czf " + tgz + " -C " + src + " .");
  double tar_x = Timed("mkdir -p " + tmp / "x" + " && tar xzf " + tgz + " -C " + tmp / "x");
  double put = Timed("curl -sS -f -T " + tgz + " '" + srv.url("/writetgz?dir=up") + "' > /dev/null");
  // The / of TempDir binds tighter than +, so the full path of par.tgz is built before it joins
  // the command text.
  double get_par = Timed("curl -sS -f '" + srv.url("/tgz?dir=up") + "' > " + tmp / "par.tgz");
  double get_one = Timed("curl -sS -f '" + srv.url("/tgz?dir=up&pargzip=0") + "' > " + tmp / "one.tgz");
  // This overload of file_size throws when the file is missing, so a download that left no file
  // ends the run here.
  auto size = [](const std::string& p) { return static_cast<double>(fs::file_size(p)); };
  std::printf("tar xzf:                %6.2f s\n", tar_x);
  std::printf("/writetgz (PUT):        %6.2f s  (%.2fx tar xzf)\n", put, put / tar_x);
  std::printf("tar czf:                %6.2f s  %.1f MB\n", tar_c, size(tgz) / 1e6);
  std::printf("/tgz (parallel gzip):   %6.2f s  %.1f MB  (%.2fx tar czf)\n", get_par, size(tmp / "par.tgz") / 1e6,
              get_par / tar_c);
  std::printf("/tgz?pargzip=0:         %6.2f s  %.1f MB  (%.2fx tar czf)\n", get_one, size(tmp / "one.tgz") / 1e6,
              get_one / tar_c);

  // Round trip of /exec with /bin/true over one kept-alive connection.
  rt::http::Client client;
  std::vector<double> times;
  for (int i = 0; i < execs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto resp = client.Post(rt::Background(), srv.url("/exec"), "application/x-www-form-urlencoded",
                            "mode=sys&cmd=/bin/true");
    if (!resp.ok()) {
      std::fprintf(stderr, "exec: %s\n", std::string(resp.status().message()).c_str());
      return 1;
    }
    (*resp)->ReadBody().IgnoreError();
    // The trailer follows the body on the wire, so the body has to be read first. It carries the
    // command's own result, which the HTTP status does not show.
    if ((*resp)->trailer.Get("Process-State") != "ok") {
      std::fprintf(stderr, "exec: state %s\n", (*resp)->trailer.Get("Process-State").c_str());
      return 1;
    }
    times.push_back(Since(t0));
  }
  std::sort(times.begin(), times.end());
  // With -execs=0 there are no samples and the indexing below would be out of range. With 200
  // samples the median is element 100 and p90 element 180 of the sorted times.
  if (!times.empty()) {
    std::printf("/exec /bin/true round trip: median %.2f ms, p90 %.2f ms (%d runs)\n", times[times.size() / 2] * 1e3,
                times[times.size() * 9 / 10] * 1e3, execs);
  }
  return 0;
}
