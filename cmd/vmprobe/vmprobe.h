// vmprobe's pieces that do not need a VM of their own: the start-up checks
// of a host type, the image line of the creation message and the serial
// console watch.
#ifndef ZU_CMD_VMPROBE_VMPROBE_H_
#define ZU_CMD_VMPROBE_VMPROBE_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "dashboard/hosts.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/clock.h"

namespace vmprobe {

// The host type hostType of Hosts() checked for a VM (steps 5 to 7 of the
// start-up): "unknown host type %q"; "host type %q is type %q; want a VM or
// container host type" (with the host's pool name) for a reverse or EC2
// host. A non-empty overrideImage then replaces the container image of a
// container host, else the VM image, in the table's entry (a new record in
// its place), so that StartNewVM boots it. Returns the entry in the table.
absl::StatusOr<std::shared_ptr<dashboard::HostConfig>> CheckHost(const std::string& hostType,
                                                                  const std::string& overrideImage);

// The image part of "Creating %s (with VM image %s)": the VM image quoted,
// or for a container host "<container VM image>, running container
// <quoted container image>" ("default container host" when the host names
// no image of its own for the container VM).
std::string ImageSummary(const dashboard::HostConfig& h);

// The serial text as logged after "SERIAL: ": the contents trimmed of white
// space around them, each "\r\n" inside followed by a 28-space indent.
std::string SerialText(const std::string& contents);

// Streams the serial console of instance in zone of project to the log
// ("SERIAL: ..." per non-empty piece) until a request fails ("serial output
// error: %v"), then returns. Asks again at once while output keeps coming,
// after a second of clock when the offset did not move. Runs on the
// caller's task; svc is shared with the caller.
void watchSerial(platform::vmservice::VMService& svc, const std::string& project, const std::string& zone,
                 const std::string& instance, rt::Clock& clock = rt::RealClock());

// The bare zone name of an instance record's zone (its last path element).
std::string ZoneName(const std::string& zone);

}  // namespace vmprobe

#endif  // ZU_CMD_VMPROBE_VMPROBE_H_
