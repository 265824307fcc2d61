// files is the C compiler of the virtual Android devices: it runs clang
// (from the search path) with the target, linker and library options the
// device needs, then its own arguments, and exits with clang's status (255
// when a signal ended clang, 1 when clang could not start).
//
// ZUARCH=arm (32-bit ARM) targets armv7a Android and links against
// $PREFIX/../home/arm-linux-androideabi/lib; every other ZUARCH links with
// lld.
#include <string>
#include <vector>

#include "runtime/process.h"
#include "runtime/stdio.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = {"clang"};
  if (rt::Getenv("ZUARCH") == "arm") {
    const std::string lib = rt::Getenv("PREFIX") + "/../home/arm-linux-androideabi/lib";
    args.insert(args.end(), {"-target", "armv7a-linux-androideabi", "-Qunused-arguments", "-Wl,-rpath-link=" + lib,
                             "-L" + lib, "-B" + lib});
  } else {
    args.insert(args.end(), {"-Qunused-arguments", "-fuse-ld=lld"});
  }
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);

  rt::Command clang(args);
  clang.stdout_writer = rt::Stdout();
  clang.stderr_writer = rt::Stderr();
  auto st = clang.Run();
  if (!st.ok()) return 1;
  if (st->exited) return st->exit_code;
  return 255;
}
