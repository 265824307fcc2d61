// Source archives of the fixture toolchain repository from reposync's
// archive endpoint, one request at a time and 16 at once (p50 and p99 of
// each request's time), beside `git archive --format=tgz` run directly.
//
//   cmd_reposync_archive_benchmark [-n 40]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/reposync/repo.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "testdata/toolchain/fixture.h"

namespace {

// Takes ms by value, so sorting leaves the caller's samples alone. The percentiles are picked by
// index, with no interpolation: 40 samples give ms[20] as p50 and ms[39] as p99 (40 * 99 / 100 =
// 39), the slowest of all; 640 samples give ms[320] and ms[633]. ms must hold at least one sample.
void Report(const char* what, std::vector<double> ms, size_t bytes) {
  std::sort(ms.begin(), ms.end());
  printf("%-28s %4d requests: p50 %7.2f ms, p99 %7.2f ms (%zu bytes each)\n", what, static_cast<int>(ms.size()),
         ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], bytes);
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet fs("cmd_reposync_archive_benchmark");
  int n = 40;
  fs.Int(&n, "n", 40, "requests per measurement (per task with 16 at once)");
  fs.Parse(argc, argv);

  auto dir = rt::MakeTempDir("reposync-bench");
  if (!dir.ok()) rt::log::Fatalf("%s", dir.status().ToString());
  auto rev = toolchainfixture::MakeRepo(*dir + "/src/zu");
  if (!rev.ok()) rt::log::Fatalf("fixture: %s", rev.status().ToString());
  // The cache sits beside src, because the mirror takes the source's last path element as its name
  // and becomes cache/zu.
  std::filesystem::create_directories(*dir + "/cache");
  rt::http::SyncServeMux mux;
  reposync::State st(*dir + "/cache", &mux);
  // The empty destination leaves out the push remote. Loop is not started either, so no background
  // fetch disturbs the timings.
  auto repo = reposync::Repo::NewRepo(&st, *dir + "/src/zu", "");
  if (!repo.ok()) rt::log::Fatalf("%s", repo.status().ToString());
  mux.Handle("/zu.tar.gz", [r = *repo](rt::http::ResponseWriter& w, rt::http::Request& q) { r->ServeHTTP(w, q); });
  rt::testutil::LoopbackServer srv(mux.AsHandler());
  const std::string url = srv.base() + "/zu.tar.gz?rev=" + *rev;

  size_t bytes = 0;
  // The body is read before the second clock reading, so a sample covers the transfer as well as
  // git's work on the server.
  auto one = [&]() -> double {
    absl::Time t0 = absl::Now();
    auto res = rt::http::DefaultClient().Get(rt::Context(), url);
    if (!res.ok() || (*res)->status_code != 200) rt::log::Fatalf("archive request failed");
    bytes = (*res)->ReadBody().value_or("").size();
    return absl::ToDoubleMilliseconds(absl::Now() - t0);
  };
  one();  // the mirror's first answer (and the archive's size)
  std::vector<double> direct;
  for (int i = 0; i < n; i++) {
    absl::Time t0 = absl::Now();
    rt::Command c({"git", "archive", "--format=tgz", *rev});
    // Runs in the mirror itself, so both ways pack the same objects and differ by what HTTP and
    // reposync add.
    c.dir = (*repo)->root();
    std::string out;
    if (!c.Output(&out).ok()) rt::log::Fatalf("git archive failed");
    direct.push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
  }
  Report("git archive, directly", direct, bytes);

  std::vector<double> serial;
  for (int i = 0; i < n; i++) serial.push_back(one());
  Report("reposync, 1 at a time", serial, bytes);

  std::vector<double> parallel;
  absl::Mutex mu;
  rt::TaskGroup g;
  absl::Time t0 = absl::Now();
  // Each task makes n requests, so the default of 40 yields 640 samples.
  for (int t = 0; t < 16; t++) {
    (void)g.Spawn([&] {
      for (int i = 0; i < n; i++) {
        double ms = one();
        // Taken after the request is timed, so waiting for the lock is not part of a sample.
        absl::MutexLock l(&mu);
        parallel.push_back(ms);
      }
    });
  }
  // The tasks write to parallel and use locals by reference; both are read without mu once they
  // have ended.
  g.Wait();
  Report("reposync, 16 at once", parallel, bytes);
  // Throughput comes from wall time over all tasks, not from the latencies: 640 archives in 4 s
  // print 160.0.
  printf("16 at once: %.1f archives/s\n", parallel.size() / absl::ToDoubleSeconds(absl::Now() - t0));
  rt::RemoveAll(*dir).IgnoreError();
  return 0;
}
