// The coordinator's metrics, which the project set-up tool also reads to
// create their descriptors in the monitoring service.
#ifndef ZU_CMD_COORDINATOR_METRICS_METRICS_H_
#define ZU_CMD_COORDINATOR_METRICS_METRICS_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/monitoring/monitoring.h"

namespace metrics {

// The custom-metric type prefix of the monitoring service (setting
// "metrics.custom_type_prefix").
std::string CustomTypePrefix();

// A value handed to TypedValue; its alternative's name stands in errors.
using Value = std::variant<bool, int, int64_t, double, std::string>;
// "bool", "int", "int64", "float64", "string".
std::string TypeName(const Value& v);

struct Metric {
  std::string Name;
  platform::monitoring::MetricDescriptor Descriptor;

  // The monitoring service's value of v for the descriptor's value type:
  // BOOL takes a bool, INT64 an integer, DOUBLE a floating-point number,
  // STRING a text ("wrong value type (<type>) for INT64" otherwise);
  // DISTRIBUTION and MONEY fail with "unused metric descriptor value type";
  // an unspecified type gives a value that holds nothing.
  absl::StatusOr<platform::monitoring::TypedValue> TypedValue(const Value& v) const;
};

// "reverse/count": connected reverse machines per host type (label
// "hosttype"), a gauge of INT64.
const Metric& ReverseCount();
// Every metric.
const std::vector<const Metric*>& Metrics();

}  // namespace metrics

#endif  // ZU_CMD_COORDINATOR_METRICS_METRICS_H_
