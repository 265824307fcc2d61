// sshprobe tests the agent's SSH bridge end to end on this machine: it
// starts an agent container from an image (or uses a running container),
// waits for the agent's HTTP port, makes sure a test key pair exists, asks
// the agent to open an SSH connection for a user with that key, exposes the
// connection on a loopback port and runs the system's ssh client through it
// with "echo 'SSH works'". A container it started is removed at the end.
//
// Settings: "sshprobe.agent_port" (the agent's HTTP port in the container,
// "80"); the object store's public host "buildenv.objstore_public_host".
#ifndef ZU_CMD_TASKLING_SSHPROBE_SSHPROBE_H_
#define ZU_CMD_TASKLING_SSHPROBE_SSHPROBE_H_

#include <string>

#include "absl/status/statusor.h"

namespace sshprobe {

// The agent binary URL given to a container started from image: the static
// build for "linux-x86-alpine" images.
std::string agentURLForImage(const std::string& image);

// The user's cache directory: $XDG_CACHE_HOME, else $HOME/.cache.
absl::StatusOr<std::string> userCacheDir();

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace sshprobe

#endif  // ZU_CMD_TASKLING_SSHPROBE_SSHPROBE_H_
