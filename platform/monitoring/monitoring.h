// The monitoring service (metric descriptors and time series) and the
// error-reporting service.
//
// MetricClient and ErrorReporter are the interfaces the programs use; the
// embedded backends append one JSON line per descriptor, time-series point
// or error report to files in a directory ("descriptors.jsonl",
// "timeseries.jsonl", "errors.jsonl"), chosen by the setting
// "monitoring.backend"; the Read functions give them back. Safe for use by
// many tasks and processes at once (each line is one append).
#ifndef ZU_PLATFORM_MONITORING_MONITORING_H_
#define ZU_PLATFORM_MONITORING_MONITORING_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"

namespace platform::monitoring {

enum class MetricKind { kUnspecified = 0, kGauge = 1, kDelta = 2, kCumulative = 3 };
enum class ValueType { kUnspecified = 0, kBool = 1, kInt64 = 2, kDouble = 3, kString = 4, kDistribution = 5, kMoney = 6 };

struct LabelDescriptor {
  std::string key;
  ValueType value_type = ValueType::kString;
  std::string description{};
};

struct MetricDescriptor {
  std::string name;  // "projects/P/metricDescriptors/TYPE" (filled in on creation)
  std::string type;  // "custom.example/reverse/count"
  std::vector<LabelDescriptor> labels;
  MetricKind metric_kind = MetricKind::kUnspecified;
  ValueType value_type = ValueType::kUnspecified;
  std::string unit, description, display_name;
};

// One value of a point; kind kNone holds nothing.
struct TypedValue {
  enum class Kind { kNone, kBool, kInt64, kDouble, kString } kind = Kind::kNone;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string s;
  static TypedValue Bool(bool v);
  static TypedValue Int64(int64_t v);
  static TypedValue Double(double v);
  static TypedValue String(std::string v);
};

struct Point {
  absl::Time end_time;
  std::optional<absl::Time> start_time{};  // none for a gauge
  TypedValue value;
};

struct TimeSeries {
  std::string metric_type;
  std::map<std::string, std::string> metric_labels;
  std::string resource_type;  // "global" when empty
  std::map<std::string, std::string> resource_labels;
  std::vector<Point> points;
};

class MetricClient {
 public:
  virtual ~MetricClient() = default;
  // project is "projects/P". Returns the descriptor with its name set.
  virtual absl::StatusOr<MetricDescriptor> CreateMetricDescriptor(const rt::Context& ctx, const std::string& project,
                                                                  const MetricDescriptor& d) = 0;
  // name is "projects/P" (or longer: the part up to the second "/" counts).
  // A point whose value does not match its metric's registered value type
  // fails the whole request; nothing is written then.
  virtual absl::Status CreateTimeSeries(const rt::Context& ctx, const std::string& name,
                                        const std::vector<TimeSeries>& series) = 0;
  virtual absl::Status Close() = 0;
};

struct ErrorEvent {
  std::string message;
  std::string service;  // the reporting program
  std::string version;
  std::string user;
  absl::Time time;  // filled with the current time when unset (the Unix epoch)
};

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual absl::Status Report(const rt::Context& ctx, const ErrorEvent& e) = 0;
  virtual absl::Status Close() = 0;
};

// Embedded backends writing into dir (created when missing).
absl::StatusOr<std::unique_ptr<MetricClient>> OpenLocalMetrics(const std::string& dir);
absl::StatusOr<std::unique_ptr<ErrorReporter>> OpenLocalErrors(const std::string& dir, const std::string& project);

// The clients chosen by the settings "monitoring.backend" ("local", the
// default) and "monitoring.dir" (empty: <data dir>/monitoring).
absl::StatusOr<std::unique_ptr<MetricClient>> NewMetricClient(const rt::Context& ctx);
absl::StatusOr<std::unique_ptr<ErrorReporter>> NewErrorReporter(const rt::Context& ctx, const std::string& project);
std::string LocalDir();

// What the embedded backends wrote, in order of writing.
struct PointRecord {
  std::string project;
  std::string metric_type;
  std::map<std::string, std::string> metric_labels;
  std::string resource_type;
  absl::Time end_time;
  TypedValue value;
};
struct ErrorRecord {
  std::string project;
  ErrorEvent event;
};
absl::StatusOr<std::vector<MetricDescriptor>> ReadDescriptors(const std::string& dir);
absl::StatusOr<std::vector<PointRecord>> ReadPoints(const std::string& dir);
absl::StatusOr<std::vector<ErrorRecord>> ReadErrors(const std::string& dir);

}  // namespace platform::monitoring

#endif  // ZU_PLATFORM_MONITORING_MONITORING_H_
