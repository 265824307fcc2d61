// seedpack [-skip_build] <os>/<arch>: a bootstrap toolchain archive built
// from the checkout named by ZUROOT (see seedpack.h).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "cmd/seedpack/seedpack.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/stdio.h"

// Checks its argument and ZUROOT before touching any file, then runs a fixed chain: the old
// archive goes, the bootstrap script builds the tree, seedpack::Prune thins it and tar packs it. A
// failure in the script, the pruning or tar ends the program through Fatal, so no later step works
// on a half-made tree. With -skip_build the script is left out and the tree of an earlier run is
// used.
int main(int argc, char** argv) {
  rt::InitProcess();
  bool skipBuild = false;
  rt::FlagSet flags("seedpack");
  flags.Bool(&skipBuild, "skip_build", false, "skip bootstrap.bash step; useful during development of cleaning code");
  flags.SetUsage([&flags] {
    std::fputs("Usage: seedpack ZUOS/ZUARCH\n", stderr);
    flags.PrintDefaults();
  });
  flags.Parse(argc, argv);
  const std::vector<std::string> parts = absl::StrSplit(flags.Arg(0), '/');
  // "linux" gives one part and "a/b/c" three, so both print the usage; "linux/" gives two, the
  // second empty, and passes.
  if (parts.size() != 2) {
    flags.Usage();
    return 2;
  }
  const std::string& os = parts[0];
  const std::string& arch = parts[1];
  const std::string zuroot = rt::Getenv("ZUROOT");
  if (zuroot.empty()) rt::log::Fatal("ZUROOT not set in environment");

  // Worked out on the text alone, without asking the disk: "/w/zu" becomes "/w/zu/src/../.." and
  // then "/w/", the directory that holds the checkout.
  const std::string parent = (std::filesystem::path(zuroot) / "src" / ".." / "..").lexically_normal().string();
  auto join = [&parent](const std::string& name) {
    return (std::filesystem::path(parent) / name).string();
  };
  const std::string tree = join("zu-" + os + "-" + arch + "-bootstrap");
  const std::string output = join("zubootstrap-" + os + "-" + arch + ".tar.gz");

  std::error_code ec;
  std::filesystem::remove(output, ec);
  if (!skipBuild) {
    std::filesystem::remove_all(tree, ec);
    rt::Command c({zuroot + "/src/bootstrap.bash"});
    c.dir = zuroot + "/src";
    std::vector<std::string> env = rt::Environ();
    env.push_back("ZUOS=" + os);
    env.push_back("ZUARCH=" + arch);
    c.env = env;
    c.stdout_writer = rt::Stdout();
    c.stderr_writer = rt::Stderr();
    auto st = c.Run();
    if (!st.ok()) rt::log::Fatal(std::string(st.status().message()));
    if (!st->Success()) rt::log::Fatal(st->String());
    std::filesystem::remove(tree + ".tbz", ec);
  }
  if (absl::Status s = seedpack::Prune(tree); !s.ok()) rt::log::Fatal(std::string(s.message()));

  rt::log::Printf("Running: tar zcf %s .", output);
  rt::Command tar({"tar", "zcf", output, "."});
  // Running inside the tree with "." gives member names such as "./src/make.bash".
  tar.dir = tree;
  tar.stdout_writer = rt::Stdout();
  tar.stderr_writer = rt::Stderr();
  auto st = tar.Run();
  if (!st.ok()) rt::log::Fatalf("tar zf failed: %s", st.status().message());
  if (!st->Success()) rt::log::Fatalf("tar zf failed: %s", st->String());
  rt::log::Printf("Done. Output is %s", output);
  return 0;
}
