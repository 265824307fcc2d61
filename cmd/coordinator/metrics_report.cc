/*
 * Turns the counts per host type into monitoring time series and sends them at a fixed period.
 * reportMetrics drives the loop and reportReverseCountMetrics does a single round, both choosing
 * the clock in the same way.
 */
#include "cmd/coordinator/metrics_report.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace coordinator {

namespace mon = platform::monitoring;

absl::Status reportReverseCountMetrics(const rt::Context& ctx, const MetricsReporter& m) {
  rt::Clock& clock = m.clock ? *m.clock : rt::RealClock();
  std::map<std::string, int> counts = m.hostTypeCount();
  // Taken once, after counting, so the points of one report share a single end time.
  absl::Time now = clock.Now();
  const auto& d = m.metric->Descriptor;
  std::vector<mon::TimeSeries> series;
  for (const auto& [hostType, n] : counts) {
    // Tested per series: with no host types the loop is skipped and an empty request is still
    // sent.
    if (d.labels.size() != 1) return absl::InvalidArgumentError("mismatch metric labels");
    auto v = m.metric->TypedValue(n);
    if (!v.ok()) return v.status();
    mon::TimeSeries ts;
    ts.metric_type = d.type;
    ts.metric_labels[d.labels[0].key] = hostType;
    ts.points.push_back(mon::Point{.end_time = now, .value = *v});
    series.push_back(std::move(ts));
  }
  return m.client->CreateTimeSeries(ctx, absl::StrCat("projects/", m.projectName, "/metricDescriptors/", d.type),
                                    series);
}

void reportMetrics(const rt::Context& ctx, const MetricsReporter& m) {
  rt::Clock& clock = m.clock ? *m.clock : rt::RealClock();
  for (;;) {
    if (auto s = reportReverseCountMetrics(ctx, m); !s.ok()) {
      // A failed round is logged and dropped; the next one counts afresh.
      rt::log::Printf("error reporting %s metrics: %s\n", rt::Quote(m.metric->Name), s.message());
    }
    if (!rt::SleepFor(ctx, kMetricsPeriod, clock).ok()) return;
  }
}

}  // namespace coordinator
