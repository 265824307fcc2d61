// rundockertaskling keeps a fixed number of agent containers running on one
// Docker host. Once a second it lists the host's containers with the docker
// command, removes its own exited ones and starts a container for every
// instance that is not up. Each container gets the builder key through a key
// file in a directory mounted into it.
//
// Three kinds of host are told apart at start-up: an ARM server of the
// hosting provider (the "env" flag "host-linux-arm-armfleet"), an EC2
// instance (its metadata service answers), and any other Docker host.
//
// Settings: "rundockertaskling.armfleet_metadata_addr" (the provider's
// metadata service), "taskling.ec2_metadata_url" (EC2's metadata service,
// shared with the agent; empty: not on EC2), "rundockertaskling.registry_host"
// (the container registry of the ARM agent image),
// "rundockertaskling.key_dir_base" (key directories, "/tmp/buildkey").
#ifndef ZU_CMD_RUNDOCKERTASKLING_KEEPER_H_
#define ZU_CMD_RUNDOCKERTASKLING_KEEPER_H_

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "taskling/machineconf.h"

namespace rundockertaskling {

inline constexpr char kArmfleetHostType[] = "host-linux-arm-armfleet";

// The command line.
struct Flags {
  std::string image = "zuorg/builder";
  int n = 1;
  std::string basename = "builder";
  std::string memory = "3g";
  std::string key = "/etc/zubuild.key";
  std::string env;
  int cpu = 0;
  bool pull = false;
};

// The provider's instance metadata of an ARM server.
struct armfleetMetadata {
  std::string Name;      // "name"
  std::string Hostname;  // "hostname"
  std::vector<std::string> Tags;  // "tags"
  // Whether Tags holds exactly t.
  bool HasTag(const std::string& t) const;
};

// The keeper's state after start-up, and one pass of its loop.
class Keeper {
 public:
  explicit Keeper(Flags f) : flags_(std::move(f)) {}

  // Start-up steps 2 to 5: recognises the host, loads its metadata and the
  // build key. An error is the line to log before exiting with status 1.
  absl::Status Init();

  // One pass: list, remove exited own containers, create missing ones. An
  // error ends the pass early (docker ps failed, a key file could not be
  // written).
  absl::Status checkFix();

  // The name of instance k (1..n), and the prefix that marks own containers.
  std::string containerName(int k) const;
  std::string namePrefix() const;
  // The agent URL given to containers; empty off the ARM servers.
  std::string tasklingBinaryURL() const;
  // The key directory of instance k.
  std::string keyDir(int k) const;

  const Flags& flags() const { return flags_; }
  bool isReverse() const { return isReverse_; }
  bool isSingleRun() const { return isSingleRun_; }
  const std::string& buildKey() const { return buildKey_; }

 private:
  absl::Status initArmfleetMeta();
  absl::Status initEC2Meta();
  absl::Status getBuildKey();
  void removeContainer(const std::string& id_or_name);
  absl::Status writeKeyFile(int k);

  Flags flags_;
  bool onArmfleet_ = false;
  bool onEC2_ = false;
  bool isReverse_ = true;
  bool isSingleRun_ = false;
  std::string buildKey_;
  armfleetMetadata armfleetMeta_;
  taskling::EC2UserData ec2UD_;
};

// Whether the EC2 metadata service answers "instance-id" within 5 seconds.
bool onEC2();

// The image of the ARM servers' agent containers.
std::string armfleetImage();

// Parses docker's "{{.CreatedAt}}" ("2019-07-11 21:41:45 +0000 UTC").
absl::StatusOr<absl::Time> parseCreatedAt(const std::string& text);

// The whole program; returns only on exit paths.
int Main(int argc, char** argv);

}  // namespace rundockertaskling

#endif  // ZU_CMD_RUNDOCKERTASKLING_KEEPER_H_
