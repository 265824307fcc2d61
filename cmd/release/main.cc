// release builds the archives of one toolchain version on machines leased
// from the production coordinator (see release.h).
#include <ctime>
#include <cstdlib>
#include <string>

#include "buildenv/credentials.h"
#include "cmd/release/release.h"
#include "coordinator_instance.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/task.h"

// Checks the flags in a fixed order, then runs one task per selected build against a shared
// Options. An error inside a build is logged under that build and leaves the others running; flags
// refused here end the process before any lease is asked for.
int main(int argc, char** argv) {
  rt::InitProcess();
  release::Flags f;
  std::string user, edgeKick;
  bool upload = false;
  rt::FlagSet flags("release");
  flags.String(&f.target, "target", "",
               "If specified, build specific target platform (e.g. 'linux-amd64'). Default is to build all.");
  flags.Bool(&f.watch, "watch", false, "Watch the build. Only compatible with -target");
  flags.String(&f.stagingDir, "staging_dir", "",
               "If specified, use this as the staging directory for untested release artifacts. Default is the "
               "system temporary directory.");
  flags.String(&f.rev, "rev", "", "Zu revision to build, alternative to -tarball");
  flags.String(&f.tarball, "tarball", "", "Zu tree tarball to build, alternative to -rev");
  flags.String(&f.version, "version", "", "Version string (zu1.5.2)");
  flags.String(&user, "user", rt::Getenv("USER"), "coordinator username, appended to 'user-'");
  flags.Bool(&f.skipTests, "skip_tests", false,
             "skip tests; run make.bash instead of all.bash (only use if you ran trybots first)");
  flags.Bool(&upload, "upload", false, "Upload files (exclusive to all other flags)");
  flags.String(&edgeKick, "edge_kick_command", "", "Command to run to kick off an edge cache update");
  flags.Parse(argc, argv);
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  if (upload) {
    buildenv::CheckUserCredentials();
    rt::log::Fatal("upload mode is not part of this build of release");
  }
  // Equal emptiness means both or neither were given: with rev "abc" and tarball "x.tgz" this is
  // false == false, which is true and so refused.
  if (f.rev.empty() == f.tarball.empty()) rt::log::Fatal("must specify one of -rev or -tarball");
  if (f.version.empty()) rt::log::Fatal("must specify -version flag (such as \"zu1.12\" or \"zu1.13beta1\")");

  auto token = release::userToken(user);
  if (!token.ok()) rt::log::Fatal(std::string(token.status().message()));
  taskling::CoordinatorClient coord({"user-" + user, *token}, zuinfra::CoordinatorInstance::Prod());
  // The tasks hold this by reference, so it has to outlive them; the Wait below keeps main's frame
  // alive until they finish.
  release::Options o{.coord = &coord, .buildEnv = buildenv::Production(), .flags = f, .watchOut = nullptr, .outDir = ""};

  rt::TaskGroup tasks;
  bool matched = false;
  for (const release::Build& b : release::Builds()) {
    // The target is compared with Build::String, so the arm build is chosen with "linux-armv6l",
    // not "linux-arm".
    if (!f.target.empty() && f.target != b.String()) continue;
    matched = true;
    b.logf("Start.");
    // b refers to an element of the static table behind Builds(), so the reference stays valid
    // after the loop moves on.
    absl::Status s = tasks.Spawn([&o, &b] {
      if (absl::Status err = release::Make(b, o); !err.ok()) {
        b.logf("Error: %s", err.message());
      } else {
        b.logf("Done.");
      }
    });
    if (!s.ok()) b.logf("Error: %s", s.message());
  }
  // Reaching this with no match means nothing was spawned, so exiting here abandons no running
  // build.
  if (!f.target.empty() && !matched) rt::log::Fatalf("no targets matched %s", rt::Quote(f.target));
  tasks.Wait();
  return 0;
}
