// Lookups of 50 paths a request, POSTed to the owners service from 16
// clients at once over keep-alive connections: requests a second and the
// 99th percentile of the answer time.
//
//   dashlyn_owners_benchmark [-clients N] [-requests N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "dashlyn/owners/owners.h"
#include "runtime/flag.h"
#include "runtime/http/testing_server.h"
#include "runtime/http/testing_answer.h"
#include "runtime/init.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"

// Exit status is 1 when the loopback server has no address, when not one request was timed, or
// when a client failed; only a run with samples and no failure gives 0.
int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("dashlyn_owners_benchmark");
  int clients = 16, perClient = 2000;
  flags.Int(&clients, "clients", 16, "clients at once, each on a keep-alive connection");
  flags.Int(&perClient, "requests", 2000, "requests of each client");
  flags.Parse(argc, argv);
  owners::Init();
  std::vector<std::string> keys;
  for (const auto& [k, e] : owners::Entries().entries()) keys.push_back(k);
  owners::Request req;
  // The stride of 37, wrapped by the table size, spreads the paths over the table instead of
  // taking neighbouring keys: with 230 keys, i = 7 picks 259 % 230 = 29. The suffix puts each path
  // below its key, and i in it keeps all 50 distinct.
  for (int i = 0; i < 50; ++i) req.Payload.Paths.push_back(keys[(i * 37) % keys.size()] + "/sub/file" + std::to_string(i) + ".zu");
  req.Version = 1;
  std::string body = rt::json::Marshal(req);

  rt::testutil::LoopbackServer srv(owners::Handler);
  if (srv.base().empty()) return 1;
  std::string addr = srv.base().substr(std::string("http://").size());

  // Built once and shared read-only by the clients, so encoding stays out of the timings.
  // Content-Length counts the bytes of body and marks where a request ends on a connection that
  // stays open.
  std::string wire = "POST /owners HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  // One slot a client, sized before the tasks start, so each appends to its own vector without a
  // lock.
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> failures{0};
  absl::Time start = absl::Now();
  {
    rt::TaskGroup g;
    for (int c = 0; c < clients; ++c) {
      (void)g.Spawn([&, c] {
        auto conn = rt::net::Dial(rt::Background(), "tcp", addr);
        if (!conn.ok()) {
          failures++;
          return;
        }
        std::string buf;
        for (int i = 0; i < perClient; ++i) {
          absl::Time t0 = absl::Now();
          if (!(*conn)->Write(wire).ok() || rt::http::testutil::ReadAnswer(**conn, buf) != 200) {
            // The first bad answer ends this client, so failures counts clients that stopped, not
            // requests.
            failures++;
            return;
          }
          lat[c].push_back(absl::ToDoubleMicroseconds(absl::Now() - t0));
        }
      });
    }
    // The tasks hold references to locals of main, and lat may be read only once they are done.
    g.Wait();
  }
  double secs = absl::ToDoubleSeconds(absl::Now() - start);
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Guards the indexing below. With 32000 samples p50 is element 16000 and p99 element 31680.
  if (all.empty()) return 1;
  std::printf("owners POST, 50 paths, %d clients: %zu requests in %.2fs: %.0f requests/s, p50 %.0fus, p99 %.0fus, failures %d\n",
              clients, all.size(), secs, all.size() / secs, all[all.size() / 2], all[all.size() * 99 / 100],
              failures.load());
  return failures.load() == 0 ? 0 : 1;
}
