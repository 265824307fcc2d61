// The process's own standard output and standard error as Writers, for a
// child process whose output should be ours (rt::Command's stdout_writer)
// or for a copy onto them.
//
//   cmd.stdout_writer = rt::Stdout();
//   cmd.stderr_writer = rt::Stderr();
//
// Each writes straight to descriptor 1 or 2 (no buffering; interrupted and
// partial writes are resumed) and is never closed. They live until the
// process ends; any thread may use them, each Write being one or more
// write(2) calls.
#ifndef ZU_RUNTIME_STDIO_H_
#define ZU_RUNTIME_STDIO_H_

#include "runtime/io.h"

namespace rt {

Writer* Stdout();
Writer* Stderr();

}  // namespace rt

#endif  // ZU_RUNTIME_STDIO_H_
