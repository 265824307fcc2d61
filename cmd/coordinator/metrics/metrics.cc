/*
 * Builds the metric descriptors and converts a C++ value into the typed value a descriptor calls
 * for. TypedValue switches on the descriptor's value type and accepts just the matching
 * alternatives of the variant; a mismatch becomes an error that names the alternative held. The
 * metric and the list are made on first use and not freed, so references to them stay valid.
 */
#include "cmd/coordinator/metrics/metrics.h"

#include "absl/strings/str_cat.h"
#include "settings/settings.h"

namespace metrics {
namespace {

namespace mon = platform::monitoring;

settings::Setting kPrefix("metrics.custom_type_prefix", "custom.zu.example",
                          "the monitoring service's custom-metric type prefix");

absl::Status Wrong(const Value& v, const char* type) {
  return absl::InvalidArgumentError(absl::StrCat("wrong value type (", TypeName(v), ") for ", type));
}

}  // namespace

std::string CustomTypePrefix() { return kPrefix.Get(); }

std::string TypeName(const Value& v) {
  // Indexed by the alternative's position in Value, so the order here must follow the order there.
  static const char* const names[] = {"bool", "int", "int64", "float64", "string"};
  return names[v.index()];
}

absl::StatusOr<mon::TypedValue> Metric::TypedValue(const Value& v) const {
  switch (Descriptor.value_type) {
    case mon::ValueType::kBool:
      if (auto* b = std::get_if<bool>(&v)) return mon::TypedValue::Bool(*b);
      return Wrong(v, "BOOL");
    case mon::ValueType::kInt64:
      // Both integer alternatives become INT64; a double or a bool is refused, not converted.
      if (auto* i = std::get_if<int>(&v)) return mon::TypedValue::Int64(*i);
      if (auto* i = std::get_if<int64_t>(&v)) return mon::TypedValue::Int64(*i);
      return Wrong(v, "INT64");
    case mon::ValueType::kDouble:
      if (auto* d = std::get_if<double>(&v)) return mon::TypedValue::Double(*d);
      return Wrong(v, "DOUBLE");
    case mon::ValueType::kString:
      if (auto* s = std::get_if<std::string>(&v)) return mon::TypedValue::String(*s);
      return Wrong(v, "STRING");
    case mon::ValueType::kDistribution:
    case mon::ValueType::kMoney:
      return absl::InvalidArgumentError("unused metric descriptor value type");
    default:
      return mon::TypedValue();
  }
}

const Metric& ReverseCount() {
  static const Metric* m = [] {
    auto* m = new Metric;
    m->Name = "reverse/count";
    // The prefix setting is read once, on the first call, and stays in the descriptor from then
    // on.
    m->Descriptor.type = CustomTypePrefix() + "/reverse/count";
    m->Descriptor.labels = {mon::LabelDescriptor{.key = "hosttype", .value_type = mon::ValueType::kString}};
    m->Descriptor.metric_kind = mon::MetricKind::kGauge;
    m->Descriptor.value_type = mon::ValueType::kInt64;
    return m;
  }();
  return *m;
}

const std::vector<const Metric*>& Metrics() {
  // A new metric has to be added here too for callers of Metrics() to see it.
  static const auto* all = new std::vector<const Metric*>{&ReverseCount()};
  return *all;
}

}  // namespace metrics
