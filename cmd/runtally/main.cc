// runtally copies the coordinator's Build and Span records from the
// document store into the analytics warehouse ("-mode sync"), or prints
// the median duration and run count of every test on every builder as the
// warehouse computes them ("-mode testspeed"), for one environment
// (production unless "-staging" or "-localdev").
#include <cstdio>
#include <string>

#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "internal/runtally/runtally.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/log.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("runtally");
  std::string mode;
  bool verbose = false;
  buildenv::RegisterFlags(&flags);
  flags.String(&mode, "mode", "", "one of 'sync', 'testspeed'");
  flags.Bool(&verbose, "v", false, "verbose");
  flags.Parse(argc, argv);
  runtally::Verbose = verbose;
  if (mode.empty()) {
    // Goes on to fail below as an unknown mode.
    rt::log::Print("missing required --mode");
    flags.Usage();
  }

  buildenv::Environment* env = buildenv::FromFlags();
  rt::Context ctx = rt::Background();
  if (mode == "sync") {
    if (auto s = runtally::SyncBuilds(ctx, env); !s.ok()) rt::log::Fatalf("SyncBuilds: %s", s.message());
    if (auto s = runtally::SyncSpans(ctx, env); !s.ok()) rt::log::Fatalf("SyncSpans: %s", s.message());
    return 0;
  }
  if (mode == "testspeed") {
    auto ts = runtally::QueryTestStats(ctx, env);
    if (!ts.ok()) rt::log::Fatalf("QueryTestStats: %s", ts.status().message());
    for (const std::string& builder : ts->Builders()) {
      const runtally::BuilderTestStats& bs = ts->BuilderTestStats.at(builder);
      for (const std::string& test : bs.Tests()) {
        auto m = bs.MedianDuration.find(test);
        const double sec = m == bs.MedianDuration.end() ? 0 : absl::ToDoubleSeconds(m->second);
        std::printf("%s\t%s\t%.1f\t%lld\n", builder.c_str(), test.c_str(), sec,
                    static_cast<long long>(bs.Runs.at(test)));
      }
    }
    return 0;
  }
  rt::log::Fatalf("unknown --mode=%s", mode);
}
