// The embedded monitoring sinks: JSON lines under a directory.
#include "platform/monitoring/monitoring.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "platform/datadir.h"
#include "runtime/json/json.h"
#include "runtime/io.h"
#include "runtime/status.h"

namespace platform::monitoring {
namespace {

// The stored lines, members in ascending name order as the files have
// them, not HTML-escaped.
struct StoredLabel {
  // CreateMetricDescriptor fills this by position, so swapping the two strings here would silently
  // swap them in the file.
  std::string description;
  std::string key;
  int valueType = 0;
};
RT_JSON_RECORD(StoredLabel, Field("description", &R::description), Field("key", &R::key),
               Field("valueType", &R::valueType));

// The kinds and types are stored as the numbers of their enumerators and cast back by
// ReadDescriptors. Those numbers are therefore part of the file format: renumbering an enum
// changes what existing lines mean. This record too is filled by position.
struct StoredDescriptor {
  std::string description, displayName;
  std::vector<StoredLabel> labels;
  int metricKind = 0;
  std::string name, type, unit;
  int valueType = 0;
};
RT_JSON_RECORD(StoredDescriptor, Field("description", &R::description), Field("displayName", &R::displayName),
               Field("labels", &R::labels), Field("metricKind", &R::metricKind), Field("name", &R::name),
               Field("type", &R::type), Field("unit", &R::unit), Field("valueType", &R::valueType));

// One member, named by the value's kind; none for no value.
struct StoredValue {
  // Being optional keeps false, 0 and "" apart from no value at all; ValueFrom asks which member
  // is present, not what it holds.
  std::optional<bool> boolValue;
  std::optional<double> doubleValue;
  std::optional<int64_t> int64Value;
  std::optional<std::string> stringValue;
};
RT_JSON_RECORD(StoredValue, Field("boolValue", &R::boolValue, kOmitEmpty),
               Field("doubleValue", &R::doubleValue, kOmitEmpty), Field("int64Value", &R::int64Value, kOmitEmpty),
               Field("stringValue", &R::stringValue, kOmitEmpty));

struct StoredPoint {
  int64_t endTime = 0;  // Unix microseconds, as startTime and time below
  std::map<std::string, std::string> metricLabels;
  std::string metricType, project;
  std::map<std::string, std::string> resourceLabels;
  std::string resourceType;
  // Set only for a point that has a start time. ReadPoints returns neither this nor
  // resourceLabels; they are kept in the file alone.
  std::optional<int64_t> startTime;
  StoredValue value;
};
RT_JSON_RECORD(StoredPoint, Field("endTime", &R::endTime), Field("metricLabels", &R::metricLabels),
               Field("metricType", &R::metricType), Field("project", &R::project),
               Field("resourceLabels", &R::resourceLabels), Field("resourceType", &R::resourceType),
               Field("startTime", &R::startTime, kOmitEmpty), Field("value", &R::value));

struct StoredError {
  std::string message, project, service;
  int64_t time = 0;
  std::string user, version;
};
RT_JSON_RECORD(StoredError, Field("message", &R::message), Field("project", &R::project),
               Field("service", &R::service), Field("time", &R::time), Field("user", &R::user),
               Field("version", &R::version));

// The newline ends the record, and ReadLines splits on it. JSON escapes newlines within strings,
// so an error message of several lines still takes up one line of the file.
std::string Line(const auto& rec) { return rt::json::Marshal(rec, /*html_safe=*/false) + "\n"; }

// Sets at most one member, chosen by kind. kNone leaves them all unset, which ValueFrom turns back
// into an empty TypedValue.
StoredValue ValueJSON(const TypedValue& v) {
  StoredValue out;
  switch (v.kind) {
    case TypedValue::Kind::kBool: out.boolValue = v.b; break;
    case TypedValue::Kind::kInt64: out.int64Value = v.i; break;
    case TypedValue::Kind::kDouble: out.doubleValue = v.d; break;
    case TypedValue::Kind::kString: out.stringValue = v.s; break;
    case TypedValue::Kind::kNone: break;
  }
  return out;
}

// The first member present wins, in the order below. Lines written through ValueJSON carry no more
// than one, so the order matters only for lines from elsewhere.
TypedValue ValueFrom(const StoredValue& v) {
  if (v.boolValue) return TypedValue::Bool(*v.boolValue);
  if (v.int64Value) return TypedValue::Int64(*v.int64Value);
  if (v.doubleValue) return TypedValue::Double(*v.doubleValue);
  if (v.stringValue) return TypedValue::String(*v.stringValue);
  return TypedValue();
}

// A value without a kind matches none of the four named types. Any other declared type puts no
// constraint on the value.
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
  // O_APPEND puts the write at the end of the file as it is then, even if another process has
  // added lines since the open. The directory must exist already, which the Open functions see to.
  auto f = rt::File::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!f.ok()) return absl::InternalError(absl::StrCat("monitoring: ", f.status().message()));
  // A signal can interrupt the wait for the lock, hence the retry on EINTR. There is no explicit
  // unlock: a flock lock belongs to the open file and goes when that is closed.
  while (::flock((*f)->fd(), LOCK_EX) != 0 && errno == EINTR) {
  }
  if (absl::Status s = (*f)->Write(lines); !s.ok()) return absl::InternalError(absl::StrCat("monitoring: ", s.message()));
  return absl::OkStatus();
}

// The records of the lines of path; none when it does not exist yet.
template <typename T>
absl::StatusOr<std::vector<T>> ReadLines(const std::string& path, const char* what) {
  std::vector<T> out;
  std::ifstream in(path);
  if (!in) return out;  // nothing written yet
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    if (line.empty()) continue;
    T rec;
    // One line that does not parse fails the whole read as DataLoss; the records gathered before
    // it are not returned.
    if (absl::Status s = rt::json::Unmarshal(line, &rec); !s.ok()) {
      return absl::DataLossError(absl::StrCat("monitoring: ", what, ": ", path, ":", n, ": ", s.message()));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::string ProjectOf(const std::string& name) {
  // "projects/P[/...]"
  if (!absl::StartsWith(name, "projects/")) return "";
  // 9 is the length of "projects/". "projects/p1/metricDescriptors/x" gives "p1", and so does
  // "projects/p1", where find returns npos and substr takes everything. A wrong prefix or a
  // missing project gives "", which the callers reject.
  std::string rest = name.substr(9);
  return rest.substr(0, rest.find('/'));
}

// Holds nothing but the directory: descriptors and points live in two files there.
// CreateTimeSeries reads the descriptors afresh for each batch, so it also sees those added by
// other clients or processes using the same directory.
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
    // Replaces whatever name the caller put in d. For project p1 and type "t" it is
    // "projects/p1/metricDescriptors/t", and CreateTimeSeries relies on the "projects/p1/" prefix
    // to tell whose descriptor it is.
    out.name = absl::StrCat("projects/", p, "/metricDescriptors/", d.type);
    StoredDescriptor j{d.description, d.display_name, {}, static_cast<int>(d.metric_kind), out.name, d.type, d.unit,
                       static_cast<int>(d.value_type)};
    for (const auto& l : d.labels) {
      j.labels.push_back(StoredLabel{l.description, l.key, static_cast<int>(l.value_type)});
    }
    // Earlier lines are not looked at, so creating a type again adds a second line instead of
    // replacing the first; the lookup in CreateTimeSeries then takes the later one.
    RT_RETURN_IF_ERROR(Append(dir_ + "/descriptors.jsonl", Line(j)));
    return out;
  }

  absl::Status CreateTimeSeries(const rt::Context& ctx, const std::string& name,
                                const std::vector<TimeSeries>& series) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    std::string p = ProjectOf(name);
    if (p.empty()) return absl::InvalidArgumentError(absl::StrCat("monitoring: bad project name ", name));
    // A missing descriptors file just means no descriptors, but a damaged line in it makes this
    // call fail and no points are written.
    RT_ASSIGN_OR_RETURN(auto descs, ReadDescriptors(dir_));
    // Lines are gathered here and written only after every series has passed its checks, so a bad
    // series anywhere in the batch leaves the file untouched.
    std::string lines;
    for (const auto& ts : series) {
      if (ts.metric_type.empty()) return absl::InvalidArgumentError("monitoring: time series without metric type");
      if (ts.points.size() != 1) {
        return absl::InvalidArgumentError("monitoring: a time series must carry exactly one point");
      }
      const MetricDescriptor* d = nullptr;
      for (const auto& x : descs) {
        // No break, so the last match wins and a later descriptor overrides an earlier one of the
        // same type. The slash after the project keeps p1 from matching a descriptor of p10.
        if (x.type == ts.metric_type && absl::StartsWith(x.name, absl::StrCat("projects/", p, "/"))) d = &x;
      }
      for (const auto& pt : ts.points) {
        // A metric without a descriptor in this project is stored whatever the kind of its value.
        if (d != nullptr && !Matches(pt.value, d->value_type)) {
          return absl::InvalidArgumentError(
              absl::StrCat("monitoring: value of ", ts.metric_type, " does not match its descriptor's value type"));
        }
        StoredPoint j;
        j.endTime = absl::ToUnixMicros(pt.end_time);
        j.metricLabels = ts.metric_labels;
        j.metricType = ts.metric_type;
        j.project = p;
        j.resourceLabels = ts.resource_labels;
        j.resourceType = ts.resource_type.empty() ? "global" : ts.resource_type;
        if (pt.start_time) j.startTime = absl::ToUnixMicros(*pt.start_time);
        j.value = ValueJSON(pt.value);
        lines += Line(j);
      }
    }
    // Append would create the file, so an empty batch returns before it.
    if (lines.empty()) return absl::OkStatus();
    return Append(dir_ + "/timeseries.jsonl", lines);
  }

  absl::Status Close() override { return absl::OkStatus(); }

 private:
  std::string dir_;
};

// The project is fixed when the reporter is opened and stamped on each event; the event brings the
// rest.
class LocalErrors : public ErrorReporter {
 public:
  LocalErrors(std::string dir, std::string project) : dir_(std::move(dir)), project_(std::move(project)) {}
  absl::Status Report(const rt::Context& ctx, const ErrorEvent& e) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    // The Unix epoch is what a default absl::Time holds, so it stands for "no time given" and is
    // replaced by the present. An event truly dated at the epoch would be changed as well.
    absl::Time t = e.time == absl::UnixEpoch() ? absl::Now() : e.time;
    // Filled by position: message, project and service are all strings, so their order must follow
    // the struct's declaration.
    StoredError j{e.message, project_, e.service, absl::ToUnixMicros(t), e.user, e.version};
    return Append(dir_ + "/errors.jsonl", Line(j));
  }
  absl::Status Close() override { return absl::OkStatus(); }

 private:
  std::string dir_, project_;
};

}  // namespace

// Makes the directory up front, because Append creates files but no directories. The files
// themselves appear with the first write, and the Read functions give an empty list until then.
absl::StatusOr<std::unique_ptr<MetricClient>> OpenLocalMetrics(const std::string& dir) {
  RT_RETURN_IF_ERROR(MakeDirs(dir));
  return std::unique_ptr<MetricClient>(new LocalMetrics(dir));
}

absl::StatusOr<std::unique_ptr<ErrorReporter>> OpenLocalErrors(const std::string& dir, const std::string& project) {
  RT_RETURN_IF_ERROR(MakeDirs(dir));
  return std::unique_ptr<ErrorReporter>(new LocalErrors(dir, project));
}

// Returns one descriptor a line in file order, repeated types included. CreateTimeSeries depends
// on that order to let the latest definition win.
absl::StatusOr<std::vector<MetricDescriptor>> ReadDescriptors(const std::string& dir) {
  RT_ASSIGN_OR_RETURN(auto lines, ReadLines<StoredDescriptor>(dir + "/descriptors.jsonl", "descriptors"));
  std::vector<MetricDescriptor> out;
  for (const auto& j : lines) {
    MetricDescriptor d;
    d.name = j.name;
    d.type = j.type;
    for (const auto& l : j.labels) {
      // The order here is key, type, description, while StoredLabel starts with the description.
      d.labels.push_back(LabelDescriptor{l.key, static_cast<ValueType>(l.valueType), l.description});
    }
    d.metric_kind = static_cast<MetricKind>(j.metricKind);
    d.value_type = static_cast<ValueType>(j.valueType);
    d.unit = j.unit;
    d.description = j.description;
    d.display_name = j.displayName;
    out.push_back(std::move(d));
  }
  return out;
}

// Points come back in the order they were written, of all projects in the directory, with end
// times cut to whole microseconds by the stored form.
absl::StatusOr<std::vector<PointRecord>> ReadPoints(const std::string& dir) {
  RT_ASSIGN_OR_RETURN(auto lines, ReadLines<StoredPoint>(dir + "/timeseries.jsonl", "time series"));
  std::vector<PointRecord> out;
  for (auto& j : lines) {
    PointRecord p;
    p.project = std::move(j.project);
    p.metric_type = std::move(j.metricType);
    p.metric_labels = std::move(j.metricLabels);
    p.resource_type = std::move(j.resourceType);
    p.end_time = absl::FromUnixMicros(j.endTime);
    p.value = ValueFrom(j.value);
    out.push_back(std::move(p));
  }
  return out;
}

absl::StatusOr<std::vector<ErrorRecord>> ReadErrors(const std::string& dir) {
  RT_ASSIGN_OR_RETURN(auto lines, ReadLines<StoredError>(dir + "/errors.jsonl", "errors"));
  std::vector<ErrorRecord> out;
  for (auto& j : lines) {
    ErrorRecord r;
    r.project = std::move(j.project);
    r.event.message = std::move(j.message);
    r.event.service = std::move(j.service);
    r.event.version = std::move(j.version);
    r.event.user = std::move(j.user);
    // This is the time Report settled on, so an event sent without one comes back with the moment
    // it was reported.
    r.event.time = absl::FromUnixMicros(j.time);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace platform::monitoring
