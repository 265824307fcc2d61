/*
 * Checks and adjusts a host type before a VM is created from it, and follows the VM's serial
 * console afterwards. CheckHost works on the process-wide host table, so an override is seen by
 * later lookups of the same name. The watch keeps a single offset as its state and passes each new
 * piece of console through SerialText before logging it.
 */
#include "cmd/vmprobe/vmprobe.h"

#include <cstdint>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace vmprobe {

absl::StatusOr<std::shared_ptr<dashboard::HostConfig>> CheckHost(const std::string& hostType,
                                                                  const std::string& overrideImage) {
  auto& hosts = dashboard::Hosts();
  auto it = hosts.find(hostType);
  if (it == hosts.end() || it->second == nullptr) {
    return absl::NotFoundError(absl::StrFormat("unknown host type %s", rt::Quote(hostType)));
  }
  const dashboard::HostConfig& h = *it->second;
  if (h.IsReverse || h.IsEC2() || (!h.IsVM() && !h.IsContainer())) {
    return absl::InvalidArgumentError(absl::StrFormat("host type %s is type %s; want a VM or container host type",
                                                      rt::Quote(hostType), rt::Quote(h.PoolName())));
  }
  if (!overrideImage.empty()) {
    // The record is copied because others may share the old one; they keep seeing the old image.
    auto changed = std::make_shared<dashboard::HostConfig>(h);
    if (changed->IsContainer()) {
      changed->ContainerImage = overrideImage;
    } else {
      changed->VMImage = overrideImage;
    }
    // Dropping the old record may free it, so h must not be used after this line.
    it->second = changed;
  }
  return it->second;
}

std::string ImageSummary(const dashboard::HostConfig& h) {
  if (!h.IsContainer()) return rt::Quote(h.VMImage);
  std::string vm = h.ContainerVMImage();
  if (vm.empty()) vm = "default container host";
  return absl::StrCat(vm, ", running container ", rt::Quote(h.ContainerImage));
}

std::string SerialText(const std::string& contents) {
  std::string t(absl::StripAsciiWhitespace(contents));
  // "a\r\nb" puts b under the indent; a bare "\n" is left alone.
  return absl::StrReplaceAll(t, {{"\r\n", "\r\n" + std::string(28, ' ')}});
}

void watchSerial(platform::vmservice::VMService& svc, const std::string& project, const std::string& zone,
                 const std::string& instance, rt::Clock& clock) {
  int64_t start = 0;
  while (true) {
    auto out = svc.GetSerialPortOutput(rt::Background(), project, zone, instance, start);
    if (!out.ok()) {
      rt::log::Printf("serial output error: %s", out.status().message());
      return;
    }
    if (std::string text = SerialText(out->Contents); !text.empty()) rt::log::Printf("SERIAL: %s", text);
    // An unmoved offset means nothing new. If the first request returns Next 37, the second starts
    // at 37, and a Next of 37 again leads to the sleep.
    if (out->Next == start) rt::SleepFor(rt::Background(), absl::Seconds(1), clock).IgnoreError();
    start = out->Next;
  }
}

std::string ZoneName(const std::string& zone) {
  size_t slash = zone.rfind('/');
  return slash == std::string::npos ? zone : zone.substr(slash + 1);
}

}  // namespace vmprobe
