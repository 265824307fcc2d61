// detectorbake rebuilds a toolchain checkout's race-detector runtime
// objects ("src/runtime/race/race_<os>_<arch>.syso") for one LLVM revision,
// each on a machine leased through lorrin child processes, and records the
// revisions in the README beside them.
//
//   detectorbake::Options o{.zuroot = dir, .rev = llvmRev, .zuRev = full};
//   auto plats = detectorbake::Platforms();
//   absl::Status s = plats[2].Build(ctx, o);     // one task per platform
//   if (s.ok()) s = plats[2].UpdateReadme(o);
#ifndef ZU_CMD_DETECTORBAKE_DETECTORBAKE_H_
#define ZU_CMD_DETECTORBAKE_DETECTORBAKE_H_

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace detectorbake {

// What the builds share.
struct Options {
  std::string zuroot;  // the checkout to update
  std::string rev;     // the LLVM revision, as given
  std::string zuRev;   // the resolved toolchain revision
  bool live = false;   // one platform: lorrin's output is shown as it comes
  rt::Clock* clock = nullptr;  // the pause between creation attempts; null: real time
};

struct Platform {
  std::string OS;
  std::string Arch;
  std::string Type;    // the builder type lorrin leases
  std::string Inst{};  // the leased machine; set: used as it is and never destroyed
  std::string Script;  // the build script's text

  std::string Name() const { return OS + "/" + Arch; }
  std::string Basename() const { return "race_" + OS + "_" + Arch + ".syso"; }
  std::string ScriptName() const { return OS == "windows" ? "script.bat" : "script.bash"; }

  // Leases a machine, runs the script, fetches and writes the object; the
  // machine is destroyed on every way out.
  absl::Status Build(const rt::Context& ctx, const Options& o);
  // Records the revisions in the object's README line.
  absl::Status UpdateReadme(const Options& o) const;
  // Runs "lorrin <args>"; its standard output (gettar: only the archive).
  absl::StatusOr<std::string> Lorrin(const rt::Context& ctx, const Options& o,
                                     const std::vector<std::string>& args) const;
};

// The seven platforms, in the order work is done.
std::vector<Platform> Platforms();

// The enabled set from the -platforms value; the error text names the
// pieces that are no platform.
absl::StatusOr<std::map<std::string, bool>> parsePlatformsFlag(const std::string& value,
                                                               const std::vector<Platform>& table);

// Writes the first entry of the tar.gz archive to path, through a
// temporary file beside it: the object in place stays until the new one is
// whole.
absl::Status WriteSyso(const std::string& path, const std::string& archive);

}  // namespace detectorbake

#endif  // ZU_CMD_DETECTORBAKE_DETECTORBAKE_H_
