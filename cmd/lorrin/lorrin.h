// lorrin: the developers' command-line program for remote build machines.
//
//   lorrin [global-flags] <cmd> [cmd-flags] [words...]
//
// A machine is named by a lease name (as "create" printed it) or as
// "<builder>@<host>[:port]", an agent reached directly. Every handler takes
// the words after its command name and returns an error or none; main
// prints "Error running <cmd>: <error>" and exits 1 on an error.
#ifndef ZU_CMD_LORRIN_LORRIN_H_
#define ZU_CMD_LORRIN_LORRIN_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "dashboard/builders.h"
#include "runtime/flag.h"

namespace buildenv {
struct Environment;
}  // namespace buildenv
namespace taskling {
class Client;
}  // namespace taskling

namespace lorrin {

// The program: global flags, the command, its handler; the exit status.
int Main(int argc, char** argv);

// The environment the global flags chose.
buildenv::Environment* buildEnv();

// Prints the command's usage text, its flags' defaults, and exits 1.
[[noreturn]] void commandUsage(const rt::FlagSet& fs, const std::vector<std::string>& usage);
// Parses a command's flags; a bad flag or -h prints the usage (exit 1).
std::vector<std::string> parseCommandFlags(rt::FlagSet& fs, const std::vector<std::string>& usage,
                                           const std::vector<std::string>& args);

struct Selected {
  std::shared_ptr<taskling::Client> client;
  std::shared_ptr<const dashboard::BuildConfig> conf;  // null unless asked for
};
// The agent client of a machine name; with withConf also its builder.
absl::StatusOr<Selected> clientAndCondConf(const std::string& name, bool withConf);

// The handlers.
absl::Status create(const std::vector<std::string>& args);
absl::Status destroy(const std::vector<std::string>& args);
absl::Status list(const std::vector<std::string>& args);
absl::Status ping(const std::vector<std::string>& args);
absl::Status put(const std::vector<std::string>& args);
absl::Status putTar(const std::vector<std::string>& args);
absl::Status put14(const std::vector<std::string>& args);
absl::Status getTar(const std::vector<std::string>& args);
absl::Status ls(const std::vector<std::string>& args);
absl::Status rm(const std::vector<std::string>& args);
absl::Status push(const std::vector<std::string>& args);
absl::Status run(const std::vector<std::string>& args);
absl::Status ssh(const std::vector<std::string>& args);
absl::Status rdp(const std::vector<std::string>& args);

// push's pieces.
bool isEditorBackup(const std::string& path);
// An in-memory tar.gz of the paths below root ("VERSION" is always the
// fake version file).
absl::StatusOr<std::string> generateDeltaTgz(const std::string& root, const std::vector<std::string>& paths);

}  // namespace lorrin

#endif  // ZU_CMD_LORRIN_LORRIN_H_
