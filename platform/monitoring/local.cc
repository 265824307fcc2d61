// The embedded monitoring sinks: JSON lines under a directory.
#include "platform/monitoring/monitoring.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "platform/datadir.h"
#include "runtime/status.h"

namespace platform::monitoring {
namespace {

using json = nlohmann::json;

json ValueJSON(const TypedValue& v) {
  switch (v.kind) {
    case TypedValue::Kind::kBool: return json{{"boolValue", v.b}};
    case TypedValue::Kind::kInt64: return json{{"int64Value", v.i}};
    case TypedValue::Kind::kDouble: return json{{"doubleValue", v.d}};
    case TypedValue::Kind::kString: return json{{"stringValue", v.s}};
    case TypedValue::Kind::kNone: return json::object();
  }
  return json::object();
}

TypedValue ValueFrom(const json& j) {
  if (j.contains("boolValue")) return TypedValue::Bool(j["boolValue"].get<bool>());
  if (j.contains("int64Value")) return TypedValue::Int64(j["int64Value"].get<int64_t>());
  if (j.contains("doubleValue")) return TypedValue::Double(j["doubleValue"].get<double>());
  if (j.contains("stringValue")) return TypedValue::String(j["stringValue"].get<std::string>());
  return TypedValue();
}

bool Matches(const TypedValue& v, ValueType t) {
  switch (t) {
    case ValueType::kBool: return v.kind == TypedValue::Kind::kBool;
    case ValueType::kInt64: return v.kind == TypedValue::Kind::kInt64;
    case ValueType::kDouble: return v.kind == TypedValue::Kind::kDouble;
    case ValueType::kString: return v.kind == TypedValue::Kind::kString;
    default: return true;
  }
}

// Appends lines to a file in one write, under an advisory lock so lines of
// several processes never interleave.
absl::Status Append(const std::string& path, const std::string& lines) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return absl::InternalError(absl::StrCat("monitoring: open ", path, ": ", std::strerror(errno)));
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string_view d = lines;
  absl::Status s;
  while (!d.empty()) {
    ssize_t n = ::write(fd, d.data(), d.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      s = absl::InternalError(absl::StrCat("monitoring: write ", path, ": ", std::strerror(errno)));
      break;
    }
    d.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

absl::StatusOr<std::vector<json>> ReadLines(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  if (!in) return out;  // nothing written yet
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    if (line.empty()) continue;
    try {
      out.push_back(json::parse(line));
    } catch (const std::exception& e) {
      return absl::DataLossError(absl::StrCat("monitoring: ", path, ":", n, ": ", e.what()));
    }
  }
  return out;
}

std::string ProjectOf(const std::string& name) {
  // "projects/P[/...]"
  if (!absl::StartsWith(name, "projects/")) return "";
  std::string rest = name.substr(9);
  return rest.substr(0, rest.find('/'));
}

class LocalMetrics : public MetricClient {
 public:
  explicit LocalMetrics(std::string dir) : dir_(std::move(dir)) {}

  absl::StatusOr<MetricDescriptor> CreateMetricDescriptor(const rt::Context& ctx, const std::string& project,
                                                          const MetricDescriptor& d) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    std::string p = ProjectOf(project);
    if (p.empty()) return absl::InvalidArgumentError(absl::StrCat("monitoring: bad project name ", project));
    if (d.type.empty()) return absl::InvalidArgumentError("monitoring: metric descriptor without type");
    MetricDescriptor out = d;
    out.name = absl::StrCat("projects/", p, "/metricDescriptors/", d.type);
    json labels = json::array();
    for (const auto& l : d.labels) {
      labels.push_back(json{{"key", l.key}, {"valueType", static_cast<int>(l.value_type)}, {"description", l.description}});
    }
    json j{{"name", out.name},
           {"type", d.type},
           {"labels", labels},
           {"metricKind", static_cast<int>(d.metric_kind)},
           {"valueType", static_cast<int>(d.value_type)},
           {"unit", d.unit},
           {"description", d.description},
           {"displayName", d.display_name}};
    RT_RETURN_IF_ERROR(Append(dir_ + "/descriptors.jsonl", j.dump() + "\n"));
    return out;
  }

  absl::Status CreateTimeSeries(const rt::Context& ctx, const std::string& name,
                                const std::vector<TimeSeries>& series) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    std::string p = ProjectOf(name);
    if (p.empty()) return absl::InvalidArgumentError(absl::StrCat("monitoring: bad project name ", name));
    RT_ASSIGN_OR_RETURN(auto descs, ReadDescriptors(dir_));
    std::string lines;
    for (const auto& ts : series) {
      if (ts.metric_type.empty()) return absl::InvalidArgumentError("monitoring: time series without metric type");
      if (ts.points.size() != 1) {
        return absl::InvalidArgumentError("monitoring: a time series must carry exactly one point");
      }
      const MetricDescriptor* d = nullptr;
      for (const auto& x : descs) {
        if (x.type == ts.metric_type && absl::StartsWith(x.name, absl::StrCat("projects/", p, "/"))) d = &x;
      }
      for (const auto& pt : ts.points) {
        if (d != nullptr && !Matches(pt.value, d->value_type)) {
          return absl::InvalidArgumentError(
              absl::StrCat("monitoring: value of ", ts.metric_type, " does not match its descriptor's value type"));
        }
        json j{{"project", p},
               {"metricType", ts.metric_type},
               {"metricLabels", ts.metric_labels},
               {"resourceType", ts.resource_type.empty() ? "global" : ts.resource_type},
               {"resourceLabels", ts.resource_labels},
               {"endTime", absl::ToUnixMicros(pt.end_time)},
               {"value", ValueJSON(pt.value)}};
        if (pt.start_time) j["startTime"] = absl::ToUnixMicros(*pt.start_time);
        absl::StrAppend(&lines, j.dump(), "\n");
      }
    }
    if (lines.empty()) return absl::OkStatus();
    return Append(dir_ + "/timeseries.jsonl", lines);
  }

  absl::Status Close() override { return absl::OkStatus(); }

 private:
  std::string dir_;
};

class LocalErrors : public ErrorReporter {
 public:
  LocalErrors(std::string dir, std::string project) : dir_(std::move(dir)), project_(std::move(project)) {}
  absl::Status Report(const rt::Context& ctx, const ErrorEvent& e) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    absl::Time t = e.time == absl::UnixEpoch() ? absl::Now() : e.time;
    json j{{"project", project_}, {"message", e.message}, {"service", e.service},
           {"version", e.version}, {"user", e.user},       {"time", absl::ToUnixMicros(t)}};
    return Append(dir_ + "/errors.jsonl", j.dump() + "\n");
  }
  absl::Status Close() override { return absl::OkStatus(); }

 private:
  std::string dir_, project_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<MetricClient>> OpenLocalMetrics(const std::string& dir) {
  RT_RETURN_IF_ERROR(MakeDirs(dir));
  return std::unique_ptr<MetricClient>(new LocalMetrics(dir));
}

absl::StatusOr<std::unique_ptr<ErrorReporter>> OpenLocalErrors(const std::string& dir, const std::string& project) {
  RT_RETURN_IF_ERROR(MakeDirs(dir));
  return std::unique_ptr<ErrorReporter>(new LocalErrors(dir, project));
}

absl::StatusOr<std::vector<MetricDescriptor>> ReadDescriptors(const std::string& dir) {
  RT_ASSIGN_OR_RETURN(auto lines, ReadLines(dir + "/descriptors.jsonl"));
  std::vector<MetricDescriptor> out;
  try {
    for (const auto& j : lines) {
      MetricDescriptor d;
      d.name = j.at("name").get<std::string>();
      d.type = j.at("type").get<std::string>();
      for (const auto& l : j.at("labels")) {
        d.labels.push_back(LabelDescriptor{l.at("key").get<std::string>(),
                                           static_cast<ValueType>(l.at("valueType").get<int>()),
                                           l.value("description", "")});
      }
      d.metric_kind = static_cast<MetricKind>(j.at("metricKind").get<int>());
      d.value_type = static_cast<ValueType>(j.at("valueType").get<int>());
      d.unit = j.value("unit", "");
      d.description = j.value("description", "");
      d.display_name = j.value("displayName", "");
      out.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    return absl::DataLossError(absl::StrCat("monitoring: descriptors: ", e.what()));
  }
  return out;
}

absl::StatusOr<std::vector<PointRecord>> ReadPoints(const std::string& dir) {
  RT_ASSIGN_OR_RETURN(auto lines, ReadLines(dir + "/timeseries.jsonl"));
  std::vector<PointRecord> out;
  try {
    for (const auto& j : lines) {
      PointRecord p;
      p.project = j.at("project").get<std::string>();
      p.metric_type = j.at("metricType").get<std::string>();
      p.metric_labels = j.at("metricLabels").get<std::map<std::string, std::string>>();
      p.resource_type = j.at("resourceType").get<std::string>();
      p.end_time = absl::FromUnixMicros(j.at("endTime").get<int64_t>());
      p.value = ValueFrom(j.at("value"));
      out.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    return absl::DataLossError(absl::StrCat("monitoring: time series: ", e.what()));
  }
  return out;
}

absl::StatusOr<std::vector<ErrorRecord>> ReadErrors(const std::string& dir) {
  RT_ASSIGN_OR_RETURN(auto lines, ReadLines(dir + "/errors.jsonl"));
  std::vector<ErrorRecord> out;
  try {
    for (const auto& j : lines) {
      ErrorRecord r;
      r.project = j.at("project").get<std::string>();
      r.event.message = j.at("message").get<std::string>();
      r.event.service = j.value("service", "");
      r.event.version = j.value("version", "");
      r.event.user = j.value("user", "");
      r.event.time = absl::FromUnixMicros(j.at("time").get<int64_t>());
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    return absl::DataLossError(absl::StrCat("monitoring: errors: ", e.what()));
  }
  return out;
}

}  // namespace platform::monitoring
