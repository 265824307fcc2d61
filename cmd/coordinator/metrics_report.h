// The metrics reporter: every 5 minutes, the number of connected reverse
// machines per host type, sent to the monitoring service.
#ifndef ZU_CMD_COORDINATOR_METRICS_REPORT_H_
#define ZU_CMD_COORDINATOR_METRICS_REPORT_H_

#include <functional>
#include <map>
#include <string>

#include "absl/status/status.h"
#include "cmd/coordinator/metrics/metrics.h"
#include "platform/monitoring/monitoring.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace coordinator {

inline constexpr absl::Duration kMetricsPeriod = absl::Minutes(5);

struct MetricsReporter {
  platform::monitoring::MetricClient* client;
  std::string projectName;  // the environment's ProjectName
  // Connected reverse machines per host type (the reverse pool's count).
  std::function<std::map<std::string, int>()> hostTypeCount;
  const metrics::Metric* metric = &metrics::ReverseCount();
  rt::Clock* clock = nullptr;  // null: the real one
};

// One report: one create-time-series request named
// "projects/<project>/metricDescriptors/<type>" with one series per host
// type, each with one point at the report's time (none without machines).
absl::Status reportReverseCountMetrics(const rt::Context& ctx, const MetricsReporter& m);

// Reports at once and then every 5 minutes until ctx ends, logging failures
// as "error reporting \"reverse/count\" metrics: ...".
void reportMetrics(const rt::Context& ctx, const MetricsReporter& m);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_METRICS_REPORT_H_
