/*
 * Runs the embedded monitoring backends against a temporary directory and checks both what the
 * Read functions return and the exact bytes in the files. The fixture opens one metric client per
 * test; error reporters are opened by the tests that need them, on the same directory. The cases
 * cover the round trip of descriptors and points, the stored line format, requests that must leave
 * no points behind, and reports written by several threads at once.
 */
#include "platform/monitoring/monitoring.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"

namespace platform::monitoring {
namespace {

class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "monitoring" subdirectory does not exist yet, so each test also relies on
    // OpenLocalMetrics creating it.
    dir_ = tmp_ / "monitoring";
    auto m = OpenLocalMetrics(dir_);
    ASSERT_TRUE(m.ok());
    m_ = std::move(*m);
  }

  MetricDescriptor ReverseCount() {
    MetricDescriptor d;
    d.type = "custom.zu.example/reverse/count";
    d.labels = {{"hosttype", ValueType::kString, ""}};
    d.metric_kind = MetricKind::kGauge;
    d.value_type = ValueType::kInt64;
    return d;
  }
  // Builds a one-point gauge series for the metric of ReverseCount. The resource type stays empty,
  // so the backend has to supply its default, and the value is passed in so that a test can send a
  // kind that does not match the registered kInt64.
  TimeSeries Series(const std::string& host, TypedValue v, absl::Time t) {
    return TimeSeries{ReverseCount().type, {{"hosttype", host}}, "", {}, {Point{t, std::nullopt, v}}};
  }

  // Declared before m_, and so destroyed after it: the client is gone before its directory is.
  rt::testutil::TempDir tmp_{"monitoring-test-"};
  std::string dir_;
  std::unique_ptr<MetricClient> m_;
  rt::Context ctx_ = rt::Background();
};

TEST_F(MonitoringTest, DescriptorsAndPointsAreRecorded) {
  auto d = m_->CreateMetricDescriptor(ctx_, "projects/zu-ci", ReverseCount());
  ASSERT_TRUE(d.ok()) << d.status();
  EXPECT_EQ(d->name, "projects/zu-ci/metricDescriptors/custom.zu.example/reverse/count");
  absl::Time t = absl::FromUnixSeconds(1700000000);
  // Passes the full descriptor name instead of "projects/zu-ci". Only the part up to the second
  // slash counts, which the check for project "zu-ci" below confirms.
  ASSERT_TRUE(m_->CreateTimeSeries(ctx_, d->name, {Series("host-a", TypedValue::Int64(3), t),
                                                   Series("host-b", TypedValue::Int64(0), t)}).ok());
  ASSERT_TRUE(m_->CreateTimeSeries(ctx_, "projects/zu-ci", {}).ok()) << "an empty request is fine";

  auto descs = ReadDescriptors(dir_);
  ASSERT_TRUE(descs.ok());
  ASSERT_EQ(descs->size(), 1u);
  EXPECT_EQ((*descs)[0].labels[0].key, "hosttype");
  EXPECT_EQ((*descs)[0].value_type, ValueType::kInt64);
  auto pts = ReadPoints(dir_);
  ASSERT_TRUE(pts.ok());
  ASSERT_EQ(pts->size(), 2u);
  EXPECT_EQ((*pts)[0].project, "zu-ci");
  EXPECT_EQ((*pts)[0].metric_labels.at("hosttype"), "host-a");
  EXPECT_EQ((*pts)[0].value.i, 3);
  EXPECT_EQ((*pts)[0].end_time, t);
  // Series left the resource type empty, so "global" here is the default filled in by the backend.
  EXPECT_EQ((*pts)[1].resource_type, "global");
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison and not as a crash.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// Pins the stored format byte for byte: members in ascending name order, enums as their numbers
// (kString as 4, kGauge as 1), times in Unix microseconds, and angle brackets and ampersands left
// unescaped. A change that breaks this test also changes how new lines compare with files already
// written.
TEST_F(MonitoringTest, StoredLines) {
  MetricDescriptor d = ReverseCount();
  d.labels.push_back({"zone", ValueType::kString, "a <zone> & more"});
  d.unit = "1";
  d.display_name = "Reverse";
  ASSERT_TRUE(m_->CreateMetricDescriptor(ctx_, "projects/zu-ci", d).ok());
  absl::Time t = absl::FromUnixMicros(1700000000123456);
  TimeSeries s = Series("host-a", TypedValue::Int64(3), t);
  s.resource_type = "gce_instance";
  s.resource_labels = {{"zone", "z1"}};
  // One second before the end time, so 1700000000123456 becomes 1699999999123456 in the file.
  // PointRecord has no start time, so only the comparison of the raw text covers it.
  s.points[0].start_time = t - absl::Seconds(1);
  ASSERT_TRUE(m_->CreateTimeSeries(ctx_, "projects/zu-ci", {s}).ok());
  // This metric type was never registered, so there is no value type to check against and one
  // request may mix string, bool and double values under it.
  TimeSeries text{"custom.zu.example/other", {}, "", {}, {Point{t, std::nullopt, TypedValue::String("x\"y")}}};
  TimeSeries flag{"custom.zu.example/other", {}, "", {}, {Point{t, std::nullopt, TypedValue::Bool(true)}}};
  TimeSeries ratio{"custom.zu.example/other", {}, "", {}, {Point{t, std::nullopt, TypedValue::Double(0.25)}}};
  ASSERT_TRUE(m_->CreateTimeSeries(ctx_, "projects/zu-ci", {text, flag, ratio}).ok());
  auto r = OpenLocalErrors(dir_, "zu-ci");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Report(ctx_, ErrorEvent{"boom <b>", "coordinator", "v1", "u", t}).ok());

  EXPECT_EQ(FileText(dir_ + "/descriptors.jsonl"),
            R"({"description":"","displayName":"Reverse","labels":[{"description":"","key":"hosttype","valueType":4},)"
            R"({"description":"a <zone> & more","key":"zone","valueType":4}],"metricKind":1,)"
            R"("name":"projects/zu-ci/metricDescriptors/custom.zu.example/reverse/count",)"
            R"("type":"custom.zu.example/reverse/count","unit":"1","valueType":2})"
            "\n");
  EXPECT_EQ(FileText(dir_ + "/timeseries.jsonl"),
            R"({"endTime":1700000000123456,"metricLabels":{"hosttype":"host-a"},)"
            R"("metricType":"custom.zu.example/reverse/count","project":"zu-ci","resourceLabels":{"zone":"z1"},)"
            R"("resourceType":"gce_instance","startTime":1699999999123456,"value":{"int64Value":3}})"
            "\n"
            R"({"endTime":1700000000123456,"metricLabels":{},"metricType":"custom.zu.example/other","project":"zu-ci",)"
            R"("resourceLabels":{},"resourceType":"global","value":{"stringValue":"x\"y"}})"
            "\n"
            R"({"endTime":1700000000123456,"metricLabels":{},"metricType":"custom.zu.example/other","project":"zu-ci",)"
            R"("resourceLabels":{},"resourceType":"global","value":{"boolValue":true}})"
            "\n"
            R"({"endTime":1700000000123456,"metricLabels":{},"metricType":"custom.zu.example/other","project":"zu-ci",)"
            R"("resourceLabels":{},"resourceType":"global","value":{"doubleValue":0.25}})"
            "\n");
  EXPECT_EQ(FileText(dir_ + "/errors.jsonl"),
            R"({"message":"boom <b>","project":"zu-ci","service":"coordinator","time":1700000000123456,"user":"u",)"
            R"("version":"v1"})"
            "\n");
  auto pts = ReadPoints(dir_);
  ASSERT_TRUE(pts.ok()) << pts.status();
  // One point from the first request and three from the second. Records come back in the order of
  // writing, so index 0 is the int64 point and 1 to 3 are text, flag and ratio.
  ASSERT_EQ(pts->size(), 4u);
  EXPECT_EQ((*pts)[1].value.s, "x\"y");
  EXPECT_TRUE((*pts)[2].value.b);
  EXPECT_EQ((*pts)[3].value.d, 0.25);
  auto descs = ReadDescriptors(dir_);
  ASSERT_TRUE(descs.ok()) << descs.status();
  EXPECT_EQ((*descs)[0].labels[1].description, "a <zone> & more");
  EXPECT_EQ((*descs)[0].display_name, "Reverse");
}

TEST_F(MonitoringTest, BadRequestsWriteNothing) {
  // The metric has to be registered first, because the mismatch below is judged against its
  // registered kInt64.
  ASSERT_TRUE(m_->CreateMetricDescriptor(ctx_, "projects/zu-ci", ReverseCount()).ok());
  absl::Time t = absl::Now();
  // One bad series fails the whole request.
  EXPECT_EQ(m_->CreateTimeSeries(ctx_, "projects/zu-ci", {Series("a", TypedValue::Int64(1), t),
                                                           Series("b", TypedValue::Double(1.5), t)}).code(),
            absl::StatusCode::kInvalidArgument);
  // A series may carry only one point per request; a second one is refused even though it equals
  // the first.
  TimeSeries two = Series("a", TypedValue::Int64(1), t);
  two.points.push_back(two.points[0]);
  EXPECT_FALSE(m_->CreateTimeSeries(ctx_, "projects/zu-ci", {two}).ok());
  // The name is checked even when there are no series: without "projects/" in front the request
  // fails, while the same empty list under "projects/zu-ci" succeeds.
  EXPECT_FALSE(m_->CreateTimeSeries(ctx_, "zu-ci", {}).ok());
  EXPECT_FALSE(m_->CreateMetricDescriptor(ctx_, "projects/zu-ci", MetricDescriptor{}).ok());
  // The valid series "a" came before the bad one, so an empty result shows that the request is
  // checked as a whole before its first line is written.
  EXPECT_TRUE(ReadPoints(dir_)->empty());
}

TEST_F(MonitoringTest, ErrorReportsFromManyTasksStayWhole) {
  auto r = OpenLocalErrors(dir_, "zu-ci");
  ASSERT_TRUE(r.ok());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    // The index is captured by value because the loop changes it while threads run; the reporter
    // is captured by reference and outlives them through the joins below.
    ts.emplace_back([&, i] {
      for (int j = 0; j < 50; j++) {
        ErrorEvent e;
        // The 500 extra characters make each line long, so that appends written in pieces would
        // mix and fail to parse or change the count.
        e.message = absl::StrCat("buildID: B", i, j, ", name: linux-amd64, hostType: host-linux, error: ",
                                 std::string(500, 'x'));
        e.service = "coordinator";
        EXPECT_TRUE((*r)->Report(ctx_, e).ok());
      }
    });
  }
  for (auto& t : ts) t.join();
  auto errs = ReadErrors(dir_);
  ASSERT_TRUE(errs.ok()) << errs.status();
  // 8 threads with 50 reports each make 400 lines, none lost or merged.
  EXPECT_EQ(errs->size(), 400u);
  EXPECT_EQ((*errs)[0].project, "zu-ci");
  // The events left their time at the Unix epoch, so a recent time here proves that Report filled
  // it in.
  EXPECT_GT((*errs)[0].event.time, absl::Now() - absl::Minutes(1));
}

}  // namespace
}  // namespace platform::monitoring
