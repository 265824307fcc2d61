// Child processes.
//
//   rt::Command cmd({"/bin/echo", "hi"});
//   cmd.stdout_writer = &out;           // any rt::Writer; same pointer for combined output
//   cmd.ctx = ctx;                      // the process is killed when ctx ends
//   absl::StatusOr<rt::ProcessState> st = cmd.Run();  // error only if it could not start/wait
//   st->String()                        // "exit status 1", "signal: killed", "exit status 0"
//
// Output copying runs on helper threads; Wait returns after the process has
// ended and all its output has been delivered.
#ifndef ZU_RUNTIME_PROCESS_H_
#define ZU_RUNTIME_PROCESS_H_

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
  // "exit status N", "signal: killed", "signal: terminated" ... (Go-style names).
  std::string String() const;
};

class Command {
 public:
  explicit Command(std::vector<std::string> argv) : argv(std::move(argv)) {}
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
  Context ctx;                        // SIGKILL when it ends

  absl::Status Start();
  // Waits for exit; the state describes how it ended.
  absl::StatusOr<ProcessState> Wait();
  // Start + Wait.
  absl::StatusOr<ProcessState> Run();
  // Runs and returns stdout+stderr; an error for a failed start or an
  // unsuccessful exit ("exit status 1"), the output is still returned in *out.
  absl::Status CombinedOutput(std::string* out);
  absl::Status Output(std::string* out);

  absl::Status Signal(int sig);
  absl::Status Kill();  // SIGKILL (to the group when new_process_group)
  int Pid() const { return pid_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int pid_ = -1;
};

// Searches PATH (or the given path list) for an executable named file.
absl::StatusOr<std::string> LookPath(const std::string& file, const std::string* path = nullptr);
// Our environment as KEY=VALUE entries.
std::vector<std::string> Environ();
std::string Getenv(const std::string& key);

}  // namespace rt

#endif  // ZU_RUNTIME_PROCESS_H_
