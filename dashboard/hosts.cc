/*
 * Answers questions about one host type from its record and checks a whole table of such records.
 * The kind of a machine is not stored as such: it is inferred from IsReverse, isEC2 and which
 * image name is set. PoolName and IsHermetic therefore count on the rule of ValidateHosts that a
 * row has exactly one kind, and stop the program when none applies. QCENumCPU works on the result
 * of MachineType, so defaults count there too.
 */
#include "dashboard/hosts.h"

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "runtime/format.h"
#include "runtime/json/json.h"
#include "runtime/log.h"

namespace dashboard {

std::string HostConfig::MachineType() const {
  if (!machineType.empty()) return machineType;
  if (IsContainer()) return "n1-standard-4";
  return "n1-highcpu-2";
}

int64_t HostConfig::QCENumCPU() const {
  std::string t = MachineType();
  auto dash = t.rfind('-');
  // "n1-highcpu-16" leaves "16"; "a1.xlarge" has no dash, stays whole and yields 0 at its first
  // letter.
  std::string num = dash == std::string::npos ? t : t.substr(dash + 1);
  if (num.empty()) return 0;
  int64_t n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return 0;
    // Tested before multiplying, since signed overflow is undefined. With n at 922337203685477580,
    // a next digit 7 still fits, while 8 returns 0.
    if (n > (INT64_MAX - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string HostConfig::PoolName() const {
  if (IsReverse) return "Reverse (dedicated machine/VM)";
  // Must precede the IsVM test, because an EC2 row has a VMImage too.
  if (isEC2) return "EC2 VM";
  if (IsVM()) return "QCE VM";
  if (IsContainer()) return "Container";
  rt::log::Fatal("unknown builder type");
}

bool HostConfig::IsHermetic() const {
  if (IsReverse) return HermeticReverse;
  if (isEC2 || IsVM() || IsContainer()) return true;
  rt::log::Fatal("unknown builder type");
}

std::string HostConfig::ContainerVMImage() const {
  if (!SpindrelVMImage.empty()) return SpindrelVMImage;
  if (NestedVirt) return "debian-stretch-vmx";
  return "";
}

std::string ExpandBucket(const std::string& tmpl, const std::string& bucket) {
  if (tmpl.empty()) return "";
  std::string out = tmpl;
  auto pos = out.find("$BUCKET");
  // 7 is the length of "$BUCKET".
  if (pos != std::string::npos) out.replace(pos, 7, bucket);
  return out;
}

// The public members of a host type, as its JSON form shows them.
RT_JSON_RECORD(HostConfig, Field("HostType", &R::HostType), Field("VMImage", &R::VMImage),
               Field("ContainerImage", &R::ContainerImage), Field("IsReverse", &R::IsReverse),
               Field("RegularDisk", &R::RegularDisk), Field("MinCPUPlatform", &R::MinCPUPlatform),
               Field("ExpectNum", &R::ExpectNum), Field("HermeticReverse", &R::HermeticReverse),
               Field("NestedVirt", &R::NestedVirt), Field("SpindrelVMImage", &R::SpindrelVMImage),
               Field("Owner", &R::Owner), Field("OwnerGithub", &R::OwnerGithub), Field("Notes", &R::Notes),
               Field("SSHUsername", &R::SSHUsername));

std::string HostConfig::ToJSON() const { return rt::json::Marshal(*this); }

absl::Status ValidateHosts(HostMap& hosts) {
  // The map's order is unspecified, so with several bad rows any of them may be the one reported.
  for (auto& [key, h] : hosts) {
    if (key.empty()) return absl::InvalidArgumentError("empty string key in Hosts");
    if (h == nullptr) {
      return absl::InvalidArgumentError(absl::StrFormat("no record for host %s", rt::Quote(key)));
    }
    if (h->HostType.empty()) h->HostType = key;
    if (h->HostType != key) {
      return absl::InvalidArgumentError(
          absl::StrFormat("HostType %s != key %s", rt::Quote(h->HostType), rt::Quote(key)));
    }
    // isEC2 is not counted: an EC2 row counts once, through its VMImage.
    int kinds = (h->VMImage.empty() ? 0 : 1) + (h->ContainerImage.empty() ? 0 : 1) +
                (h->IsReverse ? 1 : 0);
    if (kinds != 1) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "exactly one of VMImage, ContainerImage, IsReverse must be set for host %s; got %d",
          rt::Quote(key), kinds));
    }
    if (h->tasklingURLTmpl.empty() && (!h->VMImage.empty() || !h->ContainerImage.empty())) {
      return absl::InvalidArgumentError(
          absl::StrFormat("missing tasklingURLTmpl for host type %s", rt::Quote(key)));
    }
  }
  return absl::OkStatus();
}

}  // namespace dashboard
