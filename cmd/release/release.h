// release builds the downloadable archives of one toolchain version: the
// source archive and eleven compiled distributions, each on a build machine
// leased from the coordinator's remote-machine API, leaving the archives in
// the current directory.
//
//   release::Options o{.coord = &cc, .buildEnv = buildenv::Production()};
//   o.flags.rev = "<commit>"; o.flags.version = "zu1.14";
//   for (const auto& b : release::Builds()) {
//     absl::Status s = release::Make(b, o);     // one task per target
//   }
//
// A build stages its archive (and a Windows installer) under an ".untested"
// name, runs the all-tests script unless tests are skipped, and only then
// renames the staged files to their final names. Every way out of Make ends
// the lease.
#ifndef ZU_CMD_RELEASE_RELEASE_H_
#define ZU_CMD_RELEASE_RELEASE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "buildenv/buildenv.h"
#include "dashboard/builders.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "taskling/client.h"
#include "taskling/remote.h"

namespace release {

// One row of the target table.
struct Build {
  std::string OS{};
  std::string Arch{};
  bool Source = false;
  bool Race = false;
  std::string Builder{};
  int Zuarm = 0;
  bool MakeOnly = false;

  // The target name: "src", "linux-armv6l", "linux-amd64".
  std::string String() const;
  // "zu/pkg/<os>_<arch>", "zu/pkg/tool/<os>_<arch>".
  std::string pkgDir() const;
  std::string toolDir() const;
  // One line on the process log: the target name, ": " and the message.
  template <typename... Args>
  void logf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    rt::log::Print(String() + ": " + absl::StrFormat(format, args...));
  }
};

// The twelve targets, in the order their builds start.
const std::vector<Build>& Builds();

// The build-mode flags a build reads.
struct Flags {
  std::string target;
  bool watch = false;
  std::string stagingDir;
  std::string rev;
  std::string tarball;
  std::string version;
  bool skipTests = false;
};

struct Options {
  taskling::CoordinatorClient* coord = nullptr;  // shared by every build
  buildenv::Environment* buildEnv = nullptr;     // the builders' URLs
  Flags flags;
  // Where a watched build copies its remote output; null: standard output.
  rt::Writer* watchOut = nullptr;
  // The directory final names are relative to; "" the current directory.
  std::string outDir;
};

// Builds one target; nothing on success (its archives are in place).
absl::Status Make(const Build& b, const Options& o);

// The command environment of a build on a machine whose work directory is
// workdir (see Make).
std::vector<std::string> CommandEnv(const Build& b, const dashboard::BuildConfig& conf, const std::string& version,
                                    const std::string& workdir);
// "amd64" when toolchain commands run with "run" must be built for amd64
// (a make-only cross-compiling container builder of another processor).
std::optional<std::string> HostArchOverride(const Build& b, const dashboard::BuildConfig& conf);
// The environment of "zu run": env with every ZUARCH entry replaced by (or,
// without one, extended with) the override.
std::vector<std::string> WithHostArch(std::vector<std::string> env, const std::string& arch);

// --- Checks and fetches on the build's machine ---
absl::Status checkTopLevelDirs(const rt::Context& ctx, const Build& b, taskling::Client& c);
absl::Status checkPerm(const rt::Context& ctx, const Build& b, taskling::Client& c);
absl::Status checkRelocations(const rt::Context& ctx, const Build& b, taskling::Client& c);
absl::Status fetchTarball(const rt::Context& ctx, const Build& b, taskling::Client& c, const std::string& dest);
absl::Status fetchZip(const rt::Context& ctx, const Build& b, taskling::Client& c, const std::string& dest);
absl::Status fetchFile(const rt::Context& ctx, const Build& b, taskling::Client& c, const std::string& dest,
                       const std::string& dir);

// Re-packs the tar.gz stream r as a zip written to w: images and
// directories stored, everything else deflated.
absl::Status tgzToZip(rt::Writer& w, rt::Reader& r);
// Writes r to name through a temporary name beside it, which is renamed to
// name only once the whole stream is written and, for a gzip file (a name
// ending ".gz", or ".gz.untested"), proven one gzip member. On failure name
// is left as it was and the temporary file removed.
absl::Status writeFile(const Build& b, const std::string& name, rt::Reader& r);
// An error unless the file is exactly one gzip member.
absl::Status verifyGzipSingleStream(const std::string& name);

// The user's remote-machine token (lorrin's token file).
absl::StatusOr<std::string> userToken(const std::string& user);

}  // namespace release

#endif  // ZU_CMD_RELEASE_RELEASE_H_
