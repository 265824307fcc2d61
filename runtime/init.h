// Process start-up.
//
//   int main(int argc, char** argv) {
//     rt::InitProcess();
//     ...
//
// Every program and test main calls InitProcess first; servers also call
// RaiseOpenFileLimit when they start serving, so a server made by a main
// that forgot still gets its descriptors.
#ifndef ZU_RUNTIME_INIT_H_
#define ZU_RUNTIME_INIT_H_

#include <cstdint>

#include "absl/status/status.h"

namespace rt {

// Idempotent and thread-safe. Turns off Abseil's mutex deadlock-graph
// bookkeeping (on by default in the system's build; it costs every lock a
// graph update) and raises the open-file limit (below).
void InitProcess();

// Raises the soft limit on open descriptors to the hard limit, once per
// process; later calls return the first call's result. At the usual soft
// limit of 1024 a server runs out at a few hundred connections.
absl::Status RaiseOpenFileLimit();

// Makes room for at least want open descriptors: raises the hard limit too
// when it is lower and the process may (a privileged process), then the soft
// limit. For programs that know their load, such as benchmarks holding
// thousands of connections; an error when the room cannot be had.
absl::Status AllowOpenFiles(uint64_t want);

}  // namespace rt

#endif  // ZU_RUNTIME_INIT_H_
