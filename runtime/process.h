// Child processes.
//
//   rt::Command cmd({"/bin/echo", "hi"});
//   cmd.stdout_writer = &out;           // any rt::Writer; same pointer for combined output
//   cmd.ctx = ctx;                      // the process is killed when ctx ends
//   absl::StatusOr<rt::ProcessState> st = cmd.Run();  // error only if it could not start/wait
//   st->String()                        // "exit status 1", "signal: killed", "exit status 0"
//
// Output copying runs on helper threads; Wait returns after the process has
// ended and all its output has been delivered (a descendant that keeps the
// output open keeps Wait waiting: use new_process_group and Kill).
// The child gets only descriptors 0..2 (the rest are closed), an empty
// signal mask and default signal dispositions. Starting a command makes this
// process ignore SIGPIPE, so a child that stops reading its input gives a
// write error instead of killing us. A Command is used from one thread,
// except Signal/Kill which may be called from any thread while Wait runs.
#ifndef ZU_RUNTIME_PROCESS_H_
#define ZU_RUNTIME_PROCESS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/context.h"
#include "runtime/io.h"

namespace rt {

struct ProcessState {
  bool exited = false;  // normal exit (exit_code valid)
  int exit_code = -1;
  int signal = 0;       // set when killed by a signal
  bool core_dumped = false;
  bool Success() const { return exited && exit_code == 0; }
  // "exit status N", "signal: killed", "signal: terminated" ... (signal names in lower case).
  std::string String() const;
};

class Command {
 public:
  explicit Command(std::vector<std::string> argv);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();  // kills and reaps a still-running child

  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it has a '/'
  std::optional<std::vector<std::string>> env;  // nullopt: inherit our environment
  std::string dir;                               // empty: our working directory
  Reader* stdin_reader = nullptr;    // nullptr: /dev/null
  Writer* stdout_writer = nullptr;   // nullptr: /dev/null
  Writer* stderr_writer = nullptr;   // nullptr: /dev/null; == stdout_writer: combined
  bool new_process_group = false;    // setpgid(0,0); Kill() then signals the group
  bool new_session = false;          // setsid()
  // A terminal device (a pseudo-terminal's slave path) opened in the child
  // as its standard input and output, and its standard error unless
  // stderr_fd is set; with new_session it becomes the child's controlling
  // terminal. Replaces stdin_reader and stdout_writer.
  std::string terminal;
  // A descriptor of the caller's that becomes the child's standard error
  // (the caller keeps it); -1: stderr_writer decides. Replaces stderr_writer.
  int stderr_fd = -1;
  // The same for standard input and output (a wrapper handing its own
  // streams, a terminal among them, to the program it runs).
  int stdin_fd = -1;
  int stdout_fd = -1;
  Context ctx;                        // SIGKILL when it ends

  // Starts the process. Errors: InvalidArgument for an empty argv or for an
  // argument, environment entry or dir holding a NUL byte ("exec: argument
  // contains a NUL byte: ..."), NotFound when the program is not on PATH
  // ("exec: \"x\": executable file not found in $PATH"), the context's
  // error when it has ended, and the spawn error ("fork/exec /x: permission
  // denied", "chdir /d: no such file or directory").
  absl::Status Start();
  // Waits for exit; the state describes how it ended. An error only when
  // waiting failed, or when the process succeeded but copying its input or
  // output failed (a write error of a Writer).
  absl::StatusOr<ProcessState> Wait();
  // Start + Wait.
  absl::StatusOr<ProcessState> Run();
  // Runs and returns stdout+stderr; an error for a failed start or an
  // unsuccessful exit ("exit status 1"), the output is still returned in *out.
  // FailedPrecondition when a writer is already set.
  absl::Status CombinedOutput(std::string* out);
  // As CombinedOutput with stdout only; stderr goes to stderr_writer.
  absl::Status Output(std::string* out);

  // Signal sends to the process; Kill sends SIGKILL, to the whole group when
  // new_process_group or new_session is set. Both fail once the process has
  // been waited for ("os: process already finished"), so a reused pid is
  // never hit.
  absl::Status Signal(int sig);
  absl::Status Kill();
  int Pid() const { return pid_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int pid_ = -1;
};

// A process as /proc/<pid>/stat describes it.
struct ProcStat {
  char state = 0;  // 'R', 'S', 'D', 'Z' (a zombie), ...
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
  uint64_t start = 0;  // start time in clock ticks after boot
};
// nullopt when the process does not exist (any more) or its line cannot be
// read. The command name may hold blanks and parentheses.
std::optional<ProcStat> ReadProcStat(int pid);
// The processes whose parent is parent (0: this process), in no particular
// order.
std::vector<int> ChildPids(int parent = 0);
// The processors this process may run on (its affinity mask, which
// taskset and container CPU sets narrow); at least 1.
size_t UsableCPUs();

// Searches PATH (or the given path list) for an executable named file; a
// name with a '/' is checked as it is. Relative and empty PATH entries are
// skipped, so nothing in the current directory is run by a bare name.
absl::StatusOr<std::string> LookPath(const std::string& file, const std::string* path = nullptr);
// Our environment as KEY=VALUE entries.
std::vector<std::string> Environ();
// The value of the environment variable key, "" when it is not set.
std::string Getenv(const std::string& key);
// The value of the environment variable key, nullopt when it is not set (a
// variable set to "" gives ""). The only reader of the environment besides
// Environ: no other code calls getenv.
std::optional<std::string> LookupEnv(const std::string& key);

}  // namespace rt

#endif  // ZU_RUNTIME_PROCESS_H_
