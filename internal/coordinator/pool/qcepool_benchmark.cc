// Time from GetTaskling to a usable agent on the local VM service: 20 VMs,
// 5 requests at a time, each booted through bootstub, which downloads the
// agent from the object store's public server and starts it. Prints p50 and
// p90 of the whole request, run twice: with the creation's real waits (2 s
// between operation polls, 1 s between probes) and with short ones. Then the
// agent's download and start alone: 20 machines inserted straight into the
// VM service, 5 at a time, each timed from the insert to the agent's first
// answer (polled every 5 ms), with bootstub's own download time.
//
//   internal_coordinator_pool_qcepool_benchmark [-vms N] [-at_once N] [-real_waits=false]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "internal/coordinator/pool/qcepool.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "runtime/http/client.h"
#include "dashboard/hosts.h"
#include "platform/vmservice/vmservice.h"
#include "taskling/vm.h"
#include "taskling/client.h"
#include "taskling/testing_localcloud.h"

namespace {

// The pool reports its spans here; the benchmark times the whole request.
class NullLogger : public pool::Logger {
 public:
  std::unique_ptr<spanlog::Span> CreateSpan(const std::string&, const std::string&) override {
    return std::make_unique<Sp>();
  }
  void LogEventTime(const std::string&, const std::string&) override {}

 private:
  struct Sp : spanlog::Span {
    absl::Status Done(absl::Status err) override { return err; }
  };
};

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// bootstub's "downloaded taskling in 1.2s" line of the machine's console.
double DownloadSeconds(const std::string& console) {
  for (absl::string_view line : absl::StrSplit(console, '\n')) {
    auto i = line.find("downloaded taskling in ");
    if (i == absl::string_view::npos) continue;
    absl::Duration d;
    if (rt::ParseDuration(std::string(absl::StripAsciiWhitespace(line.substr(i + 23))), &d)) {
      return absl::ToDoubleSeconds(d);
    }
  }
  return -1;
}

// The sizes of a run (flags).
struct Sizes {
  int vms = 20;     // machines asked for (and booted alone)
  int at_once = 5;  // requests at a time
};

void Run(const char* label, bool real_waits, const Sizes& z) {
  taskling::testing::LocalCloud cloud;
  if (!cloud.Init()) {
    std::printf("skipped: %s\n", cloud.skip_reason().c_str());
    return;
  }
  cloud.Set("qce.local.cpus", "200");
  cloud.Set("qce.local.instances", "40");
  cloud.Set("qce.local.addresses", "40");
  // Outlives the run, as the pool over it does.
  pool::SharedState& sh = *new pool::SharedState;
  sh.buildEnv = buildenv::Staging();
  sh.computeService = cloud.svc();
  sh.deleteTimeout = absl::Minutes(45);
  sh.qceMode = "prod";
  // Outlives the run: heartbeat tasks may still be returning machines to it.
  pool::QCETaskling& p =
      *new pool::QCETaskling(sh, {.vmTiming = real_waits ? taskling::VMTiming{} : cloud.Timing()});
  p.pollQuota();

  const int kVMs = z.vms, kAtOnce = z.at_once;
  std::atomic<int> next{0};
  absl::Mutex mu;
  std::vector<double> total;
  int failed = 0;
  rt::TaskGroup g;
  for (int w = 0; w < kAtOnce; ++w) {
    g.Spawn([&] {
      while (next.fetch_add(1) < kVMs) {
        NullLogger lg;
        const absl::Time t0 = absl::Now();
        auto c = p.GetTaskling(rt::Background(), taskling::testing::kLocalVMHost, lg);
        bool ok = c.ok() && (*c)->GetStatus(rt::Background()).ok();
        const absl::Time t1 = absl::Now();
        if (c.ok()) (*c)->Close().IgnoreError();
        absl::MutexLock l(&mu);
        if (!ok) {
          ++failed;
          continue;
        }
        total.push_back(absl::ToDoubleSeconds(t1 - t0));
      }
    }).IgnoreError();
  }
  g.Wait();
  // Let the heartbeat tasks give every machine back.
  for (int i = 0; i < 500 && !p.instancesActive().empty(); ++i) absl::SleepFor(absl::Milliseconds(10));
  std::printf("%s: %d VMs, %d at a time, %d failed\n", label, kVMs, kAtOnce, failed);
  std::printf("  GetTaskling to usable agent: p50 %.2fs p90 %.2fs\n", Pct(total, 0.5), Pct(total, 0.9));
}

// The boot alone: insert to the agent's first answer.
void Boot(const Sizes& z) {
  taskling::testing::LocalCloud cloud;
  if (!cloud.Init()) return;
  cloud.Set("qce.local.cpus", "200");
  cloud.Set("qce.local.instances", "40");
  cloud.Set("qce.local.addresses", "40");
  const int kVMs = z.vms, kAtOnce = z.at_once;
  std::atomic<int> next{0};
  absl::Mutex mu;
  std::vector<double> boot, dl;
  rt::TaskGroup g;
  for (int w = 0; w < kAtOnce; ++w) {
    g.Spawn([&] {
      for (int i; (i = next.fetch_add(1)) < kVMs;) {
        platform::vmservice::Instance in;
        in.Name = "taskling-boot-" + std::to_string(i);
        in.MachineType = "n1-highcpu-2";
        in.NetworkInterfaces.emplace_back();
        auto md = taskling::VMMetadata(*dashboard::Hosts().at(taskling::testing::kLocalVMHost), *buildenv::Staging(),
                                       taskling::VMOpts{}, absl::Now());
        in.Metadata = platform::vmservice::MetadataRecord{md};
        const std::string zone = "us-central1-a";
        const absl::Time t0 = absl::Now();
        if (!cloud.svc()->InsertInstance(rt::Background(), cloud.Project(), zone, in).ok()) continue;
        auto got = cloud.svc()->GetInstance(rt::Background(), cloud.Project(), zone, in.Name);
        if (!got.ok()) continue;
        const std::string url = "http://" + got->NetworkInterfaces[0].NetworkIP + ":" +
                                std::to_string(cloud.svc()->PlainAgentPort()) + "/";
        rt::http::ClientOptions co;
        co.disable_keep_alives = true;
        rt::http::Client client(co);
        bool up = false;
        while (!up && absl::Now() - t0 < absl::Seconds(60)) {
          auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(2));
          auto res = client.Get(ctx, url);
          up = res.ok() && (*res)->status_code == 200;
          cancel();
          if (!up) absl::SleepFor(absl::Milliseconds(5));
        }
        const absl::Time t1 = absl::Now();
        auto con = rt::ReadFile(cloud.dir() + "/qce/" + cloud.Project() + "/" + zone + "/" + in.Name + ".d/console.log");
        double d = con.ok() ? DownloadSeconds(*con) : -1;
        cloud.svc()->DeleteInstance(rt::Background(), cloud.Project(), zone, in.Name).IgnoreError();
        absl::MutexLock l(&mu);
        if (!up) continue;
        boot.push_back(absl::ToDoubleSeconds(t1 - t0));
        if (d >= 0) dl.push_back(d);
      }
    }).IgnoreError();
  }
  g.Wait();
  std::printf("agent download and start (insert to first answer): %zu VMs, p50 %.2fs p90 %.2fs; bootstub's download "
              "(tenths) p50 %.1fs p90 %.1fs\n",
              boot.size(), Pct(boot, 0.5), Pct(boot, 0.9), Pct(dl, 0.5), Pct(dl, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("internal_coordinator_pool_qcepool_benchmark");
  Sizes z;
  bool real = true;
  flags.Int(&z.vms, "vms", 20, "machines asked for, and booted alone");
  flags.Int(&z.at_once, "at_once", 5, "requests at a time");
  flags.Bool(&real, "real_waits", true, "also run with the creation's real waits");
  flags.Parse(argc, argv);
  rt::log::SetOutput([](std::string_view) {});
  if (real) Run("real waits (2s operation poll, 1s probe pause)", true, z);
  Run("short waits (20ms operation poll, 50ms probe pause)", false, z);
  Boot(z);
  return 0;
}
