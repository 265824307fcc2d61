// The network source against the corpus server's log endpoints on
// loopback: a cold load of a large log into a new cache (completed segments
// from the store's public host, the growing one from "/logs/N"), a warm
// reload that finds everything in the cache, and the time from an append to
// the log follower's call.
//
//   corpex_netsource_benchmark [-mb 200] [-appends 20]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "corpex/corpexd/qcslog/testing_server.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/netsource.h"
#include "runtime/chan.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/task.h"

namespace {

// A mutation of about 4 KiB that is cheap to apply (it deletes refs that
// do not exist), so the load measures the transfer and the replay path.
corpexpb::Mutation Filler(int i) {
  corpexpb::Mutation m;
  m.mutable_gerrit()->set_project("bench.example/p");
  for (int j = 0; j < 4; j++) m.mutable_gerrit()->add_deleted_refs(absl::StrCat("refs/x/", i, "/", j, "/", std::string(1000, 'r')));
  return m;
}

double Load(qcslog::testing::LogServer& srv, const std::string& cache, int64_t* bytes, size_t* projects) {
  srv.TakeBytes();
  auto src = corpex::NewNetworkMutationSource(srv.LogsURL(), cache, srv.SourceOptions());
  src->SetQuiet(true);
  corpex::Corpus c;
  absl::Time t0 = absl::Now();
  absl::Status st = c.Initialize(rt::Context(), src.get());
  double secs = absl::ToDoubleSeconds(absl::Now() - t0);
  if (!st.ok()) rt::log::Fatalf("load: %s", st.ToString());
  *bytes = srv.TakeBytes();
  *projects = c.Gerrit() ? c.Gerrit()->projects.size() : 0;
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet fs("corpex_netsource_benchmark");
  int64_t mb = 200;
  int appends = 20;
  fs.Int64(&mb, "mb", 200, "size of the log in MiB");
  fs.Int(&appends, "appends", 20, "appends whose follower latency is measured (1.1 s apart)");
  fs.Parse(argc, argv);

  auto dir = rt::MakeTempDir("netsource-bench");
  if (!dir.ok()) rt::log::Fatalf("%s", dir.status().ToString());
  {
    qcslog::testing::LogServer srv(*dir + "/store");
    if (!srv.ok()) rt::log::Fatalf("the log server did not start");
    absl::Time t0 = absl::Now();
    for (int i = 0; srv.log().TotalSize() < (mb << 20); i++) {
      if (absl::Status st = srv.log().Log(Filler(i)); !st.ok()) rt::log::Fatalf("log: %s", st.ToString());
    }
    printf("log: %d MiB in %d segments, written in %.1fs\n", static_cast<int>(srv.log().TotalSize() >> 20),
           static_cast<int>(srv.log().CurrentNumber() + 1), absl::ToDoubleSeconds(absl::Now() - t0));

    std::filesystem::create_directories(*dir + "/cache");
    int64_t bytes = 0;
    size_t projects = 0;
    double cold = Load(srv, *dir + "/cache", &bytes, &projects);
    printf("cold load: %.2fs, %.1f MiB fetched (%.0f MiB/s)\n", cold, bytes / 1048576.0, bytes / 1048576.0 / cold);
    double warm = Load(srv, *dir + "/cache", &bytes, &projects);
    printf("warm reload: %.2fs, %d bytes fetched (the index only)\n", warm, static_cast<int>(bytes));

    // The follower: the time from an append to its call.
    rt::Chan<absl::Time> got(100);
    auto [ctx, cancel] = rt::WithCancel(rt::Context());
    rt::TaskGroup g;
    (void)g.Spawn([&, ctx = ctx] {
      corpex::TailNetworkMutationSource(ctx, srv.LogsURL(), [&](const corpex::MutationStreamEvent& ev) {
        if (ev.Mutation) got.Send(absl::Now()).IgnoreError();
        return absl::OkStatus();
      }, srv.SourceOptions()).IgnoreError();
    });
    absl::SleepFor(absl::Seconds(2));  // (the follower's first listing and download)
    std::vector<double> ms;
    for (int i = 0; i < appends; i++) {
      absl::SleepFor(absl::Milliseconds(1100));  // past the follower's once-a-second listing
      absl::Time at = absl::Now();
      srv.Project("bench.example/tail");
      std::optional<absl::Time> when = got.Recv();
      if (!when) break;
      ms.push_back(absl::ToDoubleMilliseconds(*when - at));
    }
    cancel();
    g.Wait();
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
      printf("tail latency over %d appends: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", static_cast<int>(ms.size()),
             ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
    }
  }
  rt::RemoveAll(*dir).IgnoreError();
  return 0;
}
