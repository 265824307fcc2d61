/*
 * Exercises the value conversion, the built-in metric's descriptor and single reporting rounds
 * without a monitoring service. A recording client stands in for the real one and keeps what it
 * was sent, and a fake clock makes the point times exact.
 */
#include "cmd/coordinator/metrics_report.h"

#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

namespace mon = platform::monitoring;

// Accepts every call and records the time-series requests. The two vectors grow together, so
// names[i] belongs to requests[i].
class RecordingMetrics : public mon::MetricClient {
 public:
  absl::StatusOr<mon::MetricDescriptor> CreateMetricDescriptor(const rt::Context&, const std::string&,
                                                              const mon::MetricDescriptor& d) override {
    return d;
  }
  absl::Status CreateTimeSeries(const rt::Context&, const std::string& name,
                                const std::vector<mon::TimeSeries>& series) override {
    names.push_back(name);
    requests.push_back(series);
    return absl::OkStatus();
  }
  absl::Status Close() override { return absl::OkStatus(); }
  std::vector<std::string> names;
  std::vector<std::vector<mon::TimeSeries>> requests;
};

TEST(MetricsTest, TypedValueByValueType) {
  // A row pairs a descriptor value type with an input; the error text shows both the alternative
  // held and the type wanted.
  struct Case {
    mon::ValueType type;
    metrics::Value v;
    std::string err;  // "" for success
  };
  // Both integer widths pass for INT64, 1 << 40 being beyond 32 bits, while the int 1 is refused
  // for BOOL and DOUBLE, so a conversion between kinds would be noticed.
  Case cases[] = {
      {mon::ValueType::kInt64, 3, ""},
      {mon::ValueType::kInt64, int64_t{1} << 40, ""},
      {mon::ValueType::kInt64, std::string("3"), "wrong value type (string) for INT64"},
      {mon::ValueType::kBool, true, ""},
      {mon::ValueType::kBool, 1, "wrong value type (int) for BOOL"},
      {mon::ValueType::kDouble, 1.5, ""},
      {mon::ValueType::kDouble, 1, "wrong value type (int) for DOUBLE"},
      {mon::ValueType::kString, std::string("x"), ""},
      {mon::ValueType::kString, false, "wrong value type (bool) for STRING"},
      {mon::ValueType::kDistribution, 1, "unused metric descriptor value type"},
      {mon::ValueType::kMoney, 1, "unused metric descriptor value type"},
      {mon::ValueType::kUnspecified, std::string("anything"), ""},
  };
  for (const auto& tc : cases) {
    metrics::Metric m;
    m.Descriptor.value_type = tc.type;
    auto v = m.TypedValue(tc.v);
    SCOPED_TRACE(static_cast<int>(tc.type));
    if (tc.err.empty()) {
      EXPECT_TRUE(v.ok()) << v.status();
    } else {
      EXPECT_EQ(v.status().message(), tc.err);
    }
  }
  metrics::Metric m;
  m.Descriptor.value_type = mon::ValueType::kInt64;
  // The table above looks at success alone; these two look at what the value holds.
  EXPECT_EQ(m.TypedValue(7)->i, 7);
  m.Descriptor.value_type = mon::ValueType::kUnspecified;
  EXPECT_EQ(m.TypedValue(7)->kind, mon::TypedValue::Kind::kNone);
}

TEST(MetricsTest, ReverseCountDescriptor) {
  const auto& d = metrics::ReverseCount().Descriptor;
  EXPECT_EQ(metrics::ReverseCount().Name, "reverse/count");
  EXPECT_EQ(d.type, metrics::CustomTypePrefix() + "/reverse/count");
  ASSERT_EQ(d.labels.size(), 1u);
  EXPECT_EQ(d.labels[0].key, "hosttype");
  EXPECT_EQ(d.metric_kind, mon::MetricKind::kGauge);
  EXPECT_EQ(d.value_type, mon::ValueType::kInt64);
  EXPECT_EQ(metrics::Metrics().size(), 1u);
}

TEST(MetricsTest, OneRequestWithASeriesPerHostType) {
  RecordingMetrics mc;
  rt::FakeClock clock(absl::FromUnixSeconds(1800000000));
  // Captured by reference below, so clearing or refilling the map changes what the next report
  // counts.
  std::map<std::string, int> counts = {{"host-linux-arm", 2}, {"host-darwin", 1}};
  coordinator::MetricsReporter r{.client = &mc, .projectName = "proj", .hostTypeCount = [&] { return counts; },
                                 .clock = &clock};
  ASSERT_TRUE(coordinator::reportReverseCountMetrics(rt::Background(), r).ok());
  counts.clear();
  ASSERT_TRUE(coordinator::reportReverseCountMetrics(rt::Background(), r).ok());
  ASSERT_EQ(mc.requests.size(), 2u);
  const std::string type = metrics::ReverseCount().Descriptor.type;
  EXPECT_EQ(mc.names[0], "projects/proj/metricDescriptors/" + type);
  ASSERT_EQ(mc.requests[0].size(), 2u);
  // Collected into a map so that the comparison doesn't depend on the order of the series.
  std::map<std::string, int64_t> got;
  for (const auto& ts : mc.requests[0]) {
    EXPECT_EQ(ts.metric_type, type);
    ASSERT_EQ(ts.points.size(), 1u);
    EXPECT_EQ(ts.points[0].end_time, clock.Now());
    EXPECT_FALSE(ts.points[0].start_time.has_value());
    got[ts.metric_labels.at("hosttype")] = ts.points[0].value.i;
  }
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"host-darwin", 1}, {"host-linux-arm", 2}}));
  // The second report found no machines: the request is still made, with no series in it.
  EXPECT_TRUE(mc.requests[1].empty());

  // A copy with its label doubled, to reach the check for exactly one label.
  metrics::Metric two = metrics::ReverseCount();
  two.Descriptor.labels.push_back(two.Descriptor.labels[0]);
  // One host type is needed here, because the label check sits inside the loop over the counts and
  // an empty map would pass it by.
  counts = {{"h", 1}};
  r.metric = &two;
  EXPECT_EQ(coordinator::reportReverseCountMetrics(rt::Background(), r).message(), "mismatch metric labels");
}

}  // namespace
