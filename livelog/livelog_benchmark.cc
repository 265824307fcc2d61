// Write throughput of a live log followed by blocked readers: each round
// fills a fresh buffer (2 MiB in 256-byte writes) while N readers follow it
// to its end. Prints the writes per second and MiB/s for 0 and 50 readers.
#include <cstdio>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "livelog/livelog.h"
#include "runtime/init.h"
#include "runtime/task.h"

namespace {

void Run(int readers, int rounds) {
  const std::string chunk(256, 'x');
  const size_t writes = livelog::kMaxBufferSize / chunk.size();
  absl::Duration total;
  size_t read_total = 0;
  for (int round = 0; round < rounds; round++) {
    livelog::Buffer b;
    rt::TaskGroup g;
    std::vector<size_t> got(readers);
    for (int i = 0; i < readers; i++) {
      auto r = std::shared_ptr<rt::ReadCloser>(b.Reader());
      (void)g.Spawn([r, &got, i] {
        char buf[32 << 10];
        for (;;) {
          auto n = r->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) return;
          got[i] += *n;
        }
      });
    }
    absl::Time start = absl::Now();
    for (size_t w = 0; w < writes; w++) (void)b.Write(chunk);
    (void)b.Close();
    g.Wait();
    total += absl::Now() - start;
    for (size_t n : got) read_total += n;
  }
  double secs = absl::ToDoubleSeconds(total);
  double mib = double(rounds) * livelog::kMaxBufferSize / (1 << 20);
  std::printf("readers=%d writes/s=%.0f write MiB/s=%.1f (all readers done; %zu bytes read)\n", readers,
              double(rounds) * writes / secs, mib / secs, read_total);
}

}  // namespace

int main() {
  rt::InitProcess();
  Run(0, 20);
  Run(50, 20);
  return 0;
}
