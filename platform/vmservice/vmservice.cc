// The VM service's shared rules.
#include "platform/vmservice/vmservice.h"

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "runtime/format.h"

namespace platform::vmservice {
namespace {

// Names become path elements: no separators, no dot names.
bool ValidName(const std::string& s) {
  // An empty name would make the path fall back to its parent directory, and a NUL byte would cut
  // it short in a C call. Dots within a longer name, as in "a..b", are allowed.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

}  // namespace

// All three names must pass, and an empty instance is refused as well, so a caller without an
// instance has to supply some valid name. The error doesn't tell which one was bad.
absl::Status ValidateNames(const std::string& project, const std::string& zone, const std::string& instance) {
  if (!ValidName(project) || !ValidName(zone) || !ValidName(instance)) {
    return absl::InvalidArgumentError("qce: invalid project, zone or instance name");
  }
  return absl::OkStatus();
}

// Reads the number after the last dash: "projects/p/zones/us-x1-a/machineTypes/n1-highcpu-2" gives
// 2. Without a dash the whole string is tried. A tail that is empty, not a number or too large
// gives 0, so 0 can't be told apart from an unknown type.
int64_t MachineTypeCPUs(const std::string& machine_type) {
  auto i = machine_type.rfind('-');
  std::string n = i == std::string::npos ? machine_type : machine_type.substr(i + 1);
  int64_t v = 0;
  if (n.empty() || !absl::SimpleAtoi(n, &v) || v < 0) return 0;
  return v;
}

std::string FormatOperationError(const OperationError& e) {
  return rt::FormatRecord({{"Code", e.Code}, {"Location", e.Location}, {"Message", e.Message}});
}

std::string FormatOperation(const Operation& op) {
  std::string errs = "<nil>";
  // Absent errors print as "<nil>", while a list that is present but empty still prints as a
  // record.
  if (op.Errors) {
    std::vector<std::string> parts;
    for (const auto& e : *op.Errors) parts.push_back(FormatOperationError(e));
    errs = rt::FormatRecord({{"Errors", rt::FormatList(parts)}});
  }
  return rt::FormatRecord({{"Id", absl::StrCat(op.Id)},
                           {"Name", op.Name},
                           {"OperationType", op.OperationType},
                           {"Status", op.Status},
                           {"TargetLink", op.TargetLink},
                           {"Zone", op.Zone},
                           {"Error", errs}});
}

// Looks at none of its arguments; Unimplemented lets a caller tell a service without disks from
// one whose list is empty.
absl::StatusOr<DiskList> VMService::ListDisks(const rt::Context&, const std::string&, const std::string&) {
  return absl::UnimplementedError("qce: this service keeps no disks");
}
absl::StatusOr<Operation> VMService::InsertDisk(const rt::Context&, const std::string&, const std::string&,
                                                const Disk&) {
  return absl::UnimplementedError("qce: this service keeps no disks");
}
absl::StatusOr<Operation> VMService::DeleteDisk(const rt::Context&, const std::string&, const std::string&,
                                                const std::string&) {
  return absl::UnimplementedError("qce: this service keeps no disks");
}

// Fails the same way for any offset or name, even invalid ones.
absl::StatusOr<SerialPortOutput> VMService::GetSerialPortOutput(const rt::Context&, const std::string&,
                                                                const std::string&, const std::string&, int64_t) {
  return absl::UnimplementedError("qce: this service keeps no serial consoles");
}

}  // namespace platform::vmservice
