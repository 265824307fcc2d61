// Throughput and output size of the parallel gzip writer against pigz and a
// single zlib stream, on the same source-like input and core count.
//
//   pargzip_benchmark [-mb=N]    (default 200 MB of C/C++ headers)
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pargzip/pargzip.h"
#include "runtime/flag.h"
#include "runtime/gzip.h"
#include "runtime/io.h"
#include "runtime/init.h"

namespace {

std::string SourceLikeInput(size_t want) {
  std::string s;
  std::error_code ec;
  for (const auto& root : {"/usr/include", "/usr/share/doc"}) {
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator() && s.size() < want; it.increment(ec)) {
      if (ec) break;
      // is_regular_file follows links, so the second test is what leaves out links to files, which
      // could add the same text twice.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      auto c = rt::ReadFile(it->path().string());
      if (c.ok()) s += *c;
    }
  }
  // Also keeps the repeat loop below finite: with an empty base, s would never grow.
  if (s.empty()) s = "int main() { return 0; }\n";
  std::string base = s;
  while (s.size() < want) s += base;  // repeat when the machine has little text
  s.resize(want);
  return s;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Discards the data and keeps its size. It needs no lock, because only the ordered writer task
// calls Write, and n is read after Close has waited for that task.
class CountingWriter : public rt::Writer {
 public:
  absl::Status Write(std::string_view d) override {
    n += d.size();
    return absl::OkStatus();
  }
  size_t n = 0;
};

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("pargzip_benchmark");
  int64_t mbflag = 200;
  flags.Int64(&mbflag, "mb", 200, "size of the input in MB");
  flags.Parse(argc, argv);
  // Clamped before the cast, since a negative value would turn into a huge size_t.
  const size_t mb = static_cast<size_t>(std::max<int64_t>(mbflag, 0));
  const unsigned cores = std::thread::hardware_concurrency();
  // The size counts units of 2^20 bytes, while the rates below divide by 1e6. The default 200
  // gives 209715200 bytes, so a run of one second prints 209.7 MB/s.
  std::string in = SourceLikeInput(mb << 20);
  std::printf("input: %zu MB, %u cores\n", in.size() >> 20, cores);

  // pargzip, best of three.
  double best = 1e9;
  size_t out_size = 0;
  for (int i = 0; i < 3; i++) {
    CountingWriter cw;
    auto t0 = std::chrono::steady_clock::now();
    pargzip::Writer zw(&cw);
    zw.Write(in).IgnoreError();
    // Must come before the clock is read: Write returns while chunks are still being compressed,
    // and Close waits for the last member.
    if (!zw.Close().ok()) return 1;
    best = std::min(best, Seconds(t0));
    out_size = cw.n;
  }
  std::printf("pargzip: %8.1f MB/s  %zu bytes\n", in.size() / 1e6 / best, out_size);

  // pigz -6 with the same core count, from a file to /dev/null-like sink.
  std::string dir = std::filesystem::temp_directory_path() / "pargzip_bench";
  std::filesystem::create_directories(dir);
  std::string inpath = dir + "/in", outpath = dir + "/out.gz";
  if (!rt::WriteFile(inpath, in).ok()) return 1;
  // Each timed run includes starting the shell and pigz, reading the input file and writing the
  // output. The output must be a regular file, because its size is read below.
  std::string cmd = "pigz -6 -p " + std::to_string(cores) + " -c " + inpath + " > " + outpath;
  double pbest = 1e9;
  for (int i = 0; i < 3; i++) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    // A missing pigz and a failed run both end here; pbest 0 then skips the comparison.
    if (rc != 0) {
      std::printf("pigz: not available\n");
      pbest = 0;
      break;
    }
    pbest = std::min(pbest, Seconds(t0));
  }
  if (pbest > 0) {
    size_t psize = std::filesystem::file_size(outpath);
    std::printf("pigz:    %8.1f MB/s  %zu bytes\n", in.size() / 1e6 / pbest, psize);
    // The throughput ratio is time over time, turned round: 2 s for pigz against 1 s for pargzip
    // prints 2.00x. A size ratio below 1 means that pargzip's output is smaller.
    std::printf("ratio: pargzip throughput %.2fx pigz, size %.4fx pigz\n", pbest / best,
                static_cast<double>(out_size) / psize);
  }

  // One zlib stream at the default level.
  {
    // Timed once, not as the best of three.
    auto t0 = std::chrono::steady_clock::now();
    size_t total = 0;
    rt::FuncWriter count([&total](std::string_view d) {
      total += d.size();
      return absl::OkStatus();
    });
    rt::GzipWriter zw(&count);
    (void)zw.Write(in);
    (void)zw.Close();
    std::printf("zlib:    %8.1f MB/s  %zu bytes (one stream)\n", in.size() / 1e6 / Seconds(t0), total);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
