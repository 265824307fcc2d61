// bootstub, the first-stage loader of a build machine: waits for the
// network, downloads the current agent binary to "./taskling.exe" (only when
// the copy on disk is not current), checks it, and runs it with the
// arguments and environment that the machine's kind (ZU_BUILDER_ENV) needs.
// A second mode extracts a tar.gz file into a directory and exits.
//
// A downloaded binary is run only after its SHA-256 digest matched: the
// digest comes from the setting "bootstub.taskling_sha256" when it is set,
// otherwise from the companion object published beside the binary (the
// binary's URL with ".sha256" added to its path), holding the digest as hex
// digits; a copy reused from an earlier start is checked again against a
// configured digest. A download that is short of its announced length, or
// whose digest differs or cannot be learnt, replaces nothing and is never
// run.
//
// Settings: "coordinator_instance.prod_host" (the production coordinator,
// probed at "/netcheck" and passed to reverse agents), the object store's
// public host "buildenv.objstore_public_host", "bootstub.taskling_sha256",
// "bootstub.retry_pause" (pause between download tries, "2s").
#ifndef ZU_CMD_TASKLING_BOOTSTUB_BOOTSTUB_H_
#define ZU_CMD_TASKLING_BOOTSTUB_BOOTSTUB_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace bootstub {

// Optional hooks that send the log to a serial console; unset on Linux.
extern std::function<void()> configureSerialLogOutput;
extern std::function<void()> closeSerialLogOutput;

// The whole program; returns the exit status (2 for a malformed flag is
// returned too, after the usage text).
int Main(int argc, char** argv);

// d cut down to whole tenths of a second (1.2789s -> 1.2s).
absl::Duration prettyDuration(absl::Duration d);

// The host name of the production coordinator.
std::string ProdCoordinatorHost();

// "--halt=false", "--reverse-type=<host type>", "--coordinator=<host>:443".
std::vector<std::string> reverseHostTypeArgs(const std::string& host_type);

// The agent's arguments for the machine kind builder_env; getenv looks the
// variables WORKDIR and HOSTNAME up (empty when unset).
std::vector<std::string> tasklingArgs(const std::string& builder_env,
                                      const std::function<std::string(const std::string&)>& getenv);

// The agent's environment: base, then (as superuser) "USER=root" and
// "HOME=/root" where those are empty or unset, then the two delay
// variables; a later entry replaces an earlier one of the same name.
std::vector<std::string> agentEnv(const std::vector<std::string>& base, bool superuser, absl::Duration net_delay,
                                  absl::Duration dl_delay);

// The agent binary's URL (first match: META_TASKLING_BINARY_URL; the ARMv5
// machine kind; the cloud VM's attribute "taskling-binary-url"; this
// system's object in the production agent bucket). A cloud VM without the
// attribute is an error, worded as bootstub logs it.
absl::StatusOr<std::string> tasklingURL();

// One probe of the network: any HTTP answer from the coordinator's
// "/netcheck" within 5 seconds.
bool isNetworkUp();

// Probes once a second until the network is up or wait has passed (30s
// when zero); start is the process's start time, for the log lines.
bool awaitNetwork(absl::Duration wait, absl::Time start);

// Up to 3 tries of httpdl::Download with the digest check.
absl::Status download(const std::string& file, const std::string& url);

// The companion URL of a binary: ".sha256" added to the path, before any query.
std::string checksumURL(const std::string& url);

// Checks that the SHA-256 of the file at path equals the expected digest
// (setting, else the companion of url).
absl::Status verifyDigest(const std::string& path, const std::string& url);

// The untar mode; returns the exit status.
int untarMode(const std::string& file, const std::string& dest_dir);

}  // namespace bootstub

#endif  // ZU_CMD_TASKLING_BOOTSTUB_BOOTSTUB_H_
