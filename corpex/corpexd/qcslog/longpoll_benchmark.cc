// Wake-up latency of "/logs" long polls: 200 readers wait on the index,
// one record is appended, and the time until each reader has its answer
// is measured.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "corpex/corpexd/qcslog/qcslog.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"

int main() {
  rt::InitProcess();  // also raises the open-file limit
  constexpr int kReaders = 200;
  auto dir = rt::MakeTempDir("qcslog-bench");
  auto store = platform::objstore::OpenLocal(*dir);
  auto log = qcslog::NewQCSLogWithClient(rt::Context(), *store, "bench-log");
  if (!log.ok()) return 1;
  corpexpb::Mutation m;
  m.mutable_git()->mutable_repo()->set_zu_repo("zu");
  (void)(*log)->Log(m);
  rt::http::ServeMux mux;
  (*log)->RegisterHandlers(mux);
  rt::http::Server srv(mux.AsHandler());
  std::shared_ptr<rt::net::Listener> l(*rt::net::Listen("tcp", "127.0.0.1:0"));
  std::string url = absl::StrCat("http://", l->Addr(), "/logs?waitsizenot=", (*log)->TotalSize());
  rt::TaskGroup serve;
  (void)serve.Spawn([&] { srv.ServeShared(l).IgnoreError(); });

  for (int round = 0; round < 5; round++) {
    absl::Mutex mu;
    std::vector<absl::Duration> lat;
    absl::Time appended;
    rt::WaitGroup started;
    rt::TaskGroup g;
    // Built anew each round, because the previous round's append changed the total: a stale size
    // would differ at once and the server would answer without parking the reader.
    url = absl::StrCat("http://", l->Addr(), "/logs?waitsizenot=", (*log)->TotalSize());
    for (int i = 0; i < kReaders; i++) {
      started.Add(1);
      (void)g.Spawn([&] {
        rt::http::Client c;
        rt::http::Request req = rt::http::NewRequest(rt::Context(), "GET", url);
        // Counts tasks that have built their request, not requests that have reached the server;
        // the pause after started.Wait() covers the rest.
        started.DoneOne();
        auto resp = c.Do(std::move(req));
        // Taken before the body is read and before mu is locked, so that readers queueing for the
        // mutex don't add to each other's latency.
        absl::Time now = absl::Now();
        if (resp.ok()) (void)(*resp)->ReadBody();
        absl::MutexLock ml(&mu);
        lat.push_back(now - appended);
      });
    }
    started.Wait();
    absl::SleepFor(absl::Milliseconds(500));  // let every request reach its wait
    // Set before the append, so each latency includes the time Log itself takes.
    appended = absl::Now();
    (void)(*log)->Log(m);
    g.Wait();
    std::sort(lat.begin(), lat.end());
    // With 200 sorted samples, p50 is element 100, p99 is element 200 * 99 / 100 = 198, and the
    // maximum is element 199.
    std::printf("round %d: %d readers woken: p50 %s p99 %s max %s\n", round, kReaders,
                absl::FormatDuration(lat[lat.size() / 2]).c_str(),
                absl::FormatDuration(lat[lat.size() * 99 / 100]).c_str(), absl::FormatDuration(lat.back()).c_str());
  }
  // Close comes before the wait, since the serving task stays in ServeShared while the server
  // runs.
  srv.Close();
  serve.Wait();
  (void)rt::RemoveAll(*dir);
  return 0;
}
