// The monitoring values and the clients the settings choose.
#include "platform/monitoring/monitoring.h"

#include "absl/strings/str_cat.h"
#include "platform/datadir.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace platform::monitoring {
namespace {

// Each client factory first returns the context's error, then rejects an unknown backend name, and
// only then opens the JSON-lines sink in the directory that LocalDir works out. The settings are
// read on every call and not kept here, so a client stays with the directory it was opened on.
settings::Setting kBackend("monitoring.backend", "local", "monitoring and error-reporting backend: \"local\" (JSON lines)");
settings::Setting kDir("monitoring.dir", "", "directory of the embedded monitoring sinks (empty: <data dir>/monitoring)");

}  // namespace

TypedValue TypedValue::Bool(bool v) { TypedValue x; x.kind = Kind::kBool; x.b = v; return x; }
TypedValue TypedValue::Int64(int64_t v) { TypedValue x; x.kind = Kind::kInt64; x.i = v; return x; }
TypedValue TypedValue::Double(double v) { TypedValue x; x.kind = Kind::kDouble; x.d = v; return x; }
TypedValue TypedValue::String(std::string v) { TypedValue x; x.kind = Kind::kString; x.s = std::move(v); return x; }

std::string LocalDir() { return DataPath(kDir.Get(), "monitoring"); }

namespace {

absl::Status CheckBackend() {
  std::string b = kBackend.Get();
  // The match is exact: "" and "local" pass, while "Local" fails with InvalidArgument. Both
  // factories call this before opening a sink, so a mistyped setting is reported instead of
  // falling back to local files.
  if (!b.empty() && b != "local") return absl::InvalidArgumentError(absl::StrCat("monitoring: unknown backend ", b));
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::unique_ptr<MetricClient>> NewMetricClient(const rt::Context& ctx) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(CheckBackend());
  return OpenLocalMetrics(LocalDir());
}

absl::StatusOr<std::unique_ptr<ErrorReporter>> NewErrorReporter(const rt::Context& ctx, const std::string& project) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(CheckBackend());
  return OpenLocalErrors(LocalDir(), project);
}

}  // namespace platform::monitoring
