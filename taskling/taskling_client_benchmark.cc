// The agent's benchmark repeated through the client: archive upload and
// download against tar on the same tree, the round trip of a trivial
// command, and the speed of streamed command output. Runs the real agent
// program on loopback.
//
//   taskling_client_benchmark [-mb=200] [-execs=200] [-outmb=500]
// The tree is copied from the machine's C/C++ headers (source-like text).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/flag.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "taskling/agentproc.h"
#include "taskling/benchutil.h"
#include "taskling/client.h"
#include "runtime/init.h"

namespace fs = std::filesystem;

namespace {

using taskling_agent::bench::MakeTree;
using taskling_agent::bench::Since;
using taskling_agent::bench::Timed;


// Counts the bytes written to it.
class CountWriter : public rt::Writer {
 public:
  // Adds up the sizes and drops the data, so the output test measures the stream and not the cost
  // of storing half a gigabyte. It reports success for every chunk, so it does not end a command's
  // output early.
  absl::Status Write(std::string_view d) override {
    n_ += d.size();
    return absl::OkStatus();
  }
  size_t n() const { return n_; }

 private:
  size_t n_ = 0;
};

// Returns the exit code 1, so main can report a failed step and leave in a single return
// statement.
int Fail(const char* what, const absl::Status& s) {
  std::fprintf(stderr, "%s: %s\n", what, std::string(s.message()).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("taskling_client_benchmark");
  int64_t mbflag = 200, outmbflag = 500;
  int execs = 200;
  flags.Int64(&mbflag, "mb", 200, "size of the source tree in MB");
  flags.Int(&execs, "execs", 200, "commands to run");
  flags.Int64(&outmbflag, "outmb", 500, "MB of command output to stream");
  flags.Parse(argc, argv);
  // A negative flag is raised to 0 before the cast; cast directly, -1 would become an enormous
  // size_t.
  const size_t mb = static_cast<size_t>(std::max<int64_t>(mbflag, 0));
  const size_t outmb = static_cast<size_t>(std::max<int64_t>(outmbflag, 0));
  auto agent = taskling::testing::AgentProcess::Start({});
  if (agent == nullptr) {
    std::fprintf(stderr, "could not start the agent program %s\n", taskling::testing::AgentBinary().c_str());
    return 1;
  }
  std::string tmp = agent->tmp();
  std::string src = tmp + "/src";
  // The shift makes binary megabytes while the printed sizes divide by 1e6. The default of 200
  // asks for 209,715,200 bytes, which would print as 209.7 MB.
  size_t bytes = MakeTree(src, mb << 20);
  std::printf("tree: %.1f MB in %s\n", bytes / 1e6, src.c_str());
  std::string tgz = tmp + "/src.tgz";
  // The two tar runs are the baselines for the ratios printed below. The archive made here is also
  // the one PutTar uploads, so tar xzf and PutTar unpack the same bytes.
  double tar_c = Timed("tar czf " + tgz + " -C " + src + " .");
  double tar_x = Timed("mkdir -p " + tmp + "/x && tar xzf " + tgz + " -C " + tmp + "/x");

  auto c = taskling::NewClient(agent->addr(), taskling::NoKeyPair());
  auto ctx = rt::Background();
  auto t0 = std::chrono::steady_clock::now();
  {
    auto f = rt::File::Open(tgz);
    if (!f.ok()) return Fail("open", f.status());
    if (auto s = c->PutTar(ctx, std::shared_ptr<rt::Reader>(*std::move(f)), "up"); !s.ok()) return Fail("PutTar", s);
  }
  double put = Since(t0);
  // Downloads the uploaded tree "up" into path and sets *secs only once the whole copy has
  // succeeded. The time runs from the request to the last byte written; closing the file is not
  // part of it, but a failure to close is still returned.
  auto get = [&](bool release, const std::string& path, double* secs) -> absl::Status {
    c->SetReleaseMode(release);
    auto t0 = std::chrono::steady_clock::now();
    auto r = c->GetTar(ctx, "up");
    if (!r.ok()) return r.status();
    auto f = rt::File::Create(path);
    if (!f.ok()) return f.status();
    auto n = rt::Copy(**f, **r);
    (*r)->Close().IgnoreError();
    if (!n.ok()) return n.status();
    *secs = Since(t0);
    return (*f)->Close();
  };
  double get_par = 0, get_one = 0;
  // The order matters for later steps: release mode is set on the shared client, so it stays on
  // after the second download.
  if (auto s = get(false, tmp + "/par.tgz", &get_par); !s.ok()) return Fail("GetTar", s);
  if (auto s = get(true, tmp + "/one.tgz", &get_one); !s.ok()) return Fail("GetTar release mode", s);
  auto size = [](const std::string& p) { return static_cast<double>(fs::file_size(p)); };
  std::printf("tar xzf:                    %6.2f s\n", tar_x);
  std::printf("PutTar:                     %6.2f s  (%.2fx tar xzf)\n", put, put / tar_x);
  std::printf("tar czf:                    %6.2f s  %.1f MB\n", tar_c, size(tgz) / 1e6);
  std::printf("GetTar (parallel gzip):     %6.2f s  %.1f MB  (%.2fx tar czf)\n", get_par,
              size(tmp + "/par.tgz") / 1e6, get_par / tar_c);
  std::printf("GetTar (release mode):      %6.2f s  %.1f MB  (%.2fx tar czf)\n", get_one,
              size(tmp + "/one.tgz") / 1e6, get_one / tar_c);

  std::vector<double> times;
  taskling::ExecOpts o;
  o.SystemLevel = true;
  for (int i = 0; i < execs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto [remote, err] = c->Exec(ctx, "/bin/true", o);
    // Exec gives back two statuses, and either one being an error ends the run, so times holds
    // only commands that succeeded.
    if (!err.ok()) return Fail("Exec", err);
    if (!remote.ok()) return Fail("Exec /bin/true", remote);
    times.push_back(Since(t0));
  }
  std::sort(times.begin(), times.end());
  // With -execs=0 there is nothing to index. Otherwise both positions lie inside the sorted list:
  // 200 runs give index 100 for the median and 180 for p90.
  if (!times.empty()) {
    std::printf("Exec /bin/true round trip:  median %.2f ms, p90 %.2f ms (%d runs)\n", times[times.size() / 2] * 1e3,
                times[times.size() * 9 / 10] * 1e3, execs);
  }

  CountWriter out;
  taskling::ExecOpts so;
  so.SystemLevel = true;
  so.Output = &out;
  // head copies zeros from a device, so no disk read slows the source. The default of 500 asks for
  // 524,288,000 bytes, shown as 524.3 MB.
  so.Args = {"-c", std::to_string(outmb << 20), "/dev/zero"};
  t0 = std::chrono::steady_clock::now();
  auto [remote, err] = c->Exec(ctx, "/usr/bin/head", so);
  double secs = Since(t0);
  if (!err.ok()) return Fail("Exec head", err);
  // The rate uses the bytes that reached the writer, not the number asked for.
  std::printf("Exec output stream:         %.1f MB in %.2f s = %.0f MB/s\n", out.n() / 1e6, secs,
              out.n() / 1e6 / secs);
  c->Close().IgnoreError();
  agent->WaitExit(absl::Seconds(10));
  return 0;
}
