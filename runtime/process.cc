/*
 * Runs child processes through posix_spawn and reports how they ended, with small queries about
 * executables, CPUs, /proc and the environment beside it. Command::Start checks its inputs, makes
 * pipes, spawns the child and starts tasks that copy between those pipes and the caller's Reader
 * and Writers. Wait sees the exit, reaps the child, joins the copiers and returns a ProcessState;
 * it needs a successful Start and works once. Signal, Kill and the context callback all go through
 * Impl::Send, which shares a mutex and the reaped flag with Wait, so that no signal goes out once
 * the pid may be reused.
 */
#include "runtime/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/status.h"
#include "runtime/sync.h"
#include "runtime/task.h"

// POSIX leaves this declaration to the program. Start passes it on when env is unset, and Environ
// copies it.
extern char** environ;

namespace rt {
namespace {

// Returns null for a number without an entry, such as a real-time signal; ProcessState::String
// then prints the number itself.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

// stat follows symbolic links, so a link to a regular file counts. The file type is tested first
// because a directory can pass the X_OK check too.
bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Moves a descriptor above the standard three, so dup2 onto 0..2 in the
// child always makes a fresh, inheritable copy.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  // Takes the lowest free descriptor from 3 up: with stdin closed in this process, pipe2 may
  // return 0, which moves to 3 or higher. On failure the old descriptor is closed all the same and
  // -1 is returned.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Close-on-exec keeps the ends out of children spawned elsewhere at the same time; a stray write
// end there would hold back the end of file. On failure an end may still be open in fds, so the
// caller closes both.
absl::Status MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError(errno, "pipe");
  fds[0] = AboveStdio(fds[0]);
  fds[1] = AboveStdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) return ErrnoError(errno, "pipe");
  return absl::OkStatus();
}

// Resetting to -1 makes a second call do nothing, so close_all can run whichever pipes were made.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Once sigpipe_once;

}  // namespace

// Gives "exit status 3", "signal: killed" or, for an unnamed signal 40, "signal: signal 40". A
// state with neither an exit nor a signal prints as exit status -1.
std::string ProcessState::String() const {
  if (exited) return absl::StrCat("exit status ", exit_code);
  if (signal != 0) {
    const char* name = SignalName(signal);
    std::string s = name ? absl::StrCat("signal: ", name) : absl::StrCat("signal: signal ", signal);
    if (core_dumped) s += " (core dumped)";
    return s;
  }
  return "exit status -1";
}

// The copiers and the context callback hold a bare pointer to this, so it has to stay in place
// until Wait has reset the registration and joined the copiers.
struct Command::Impl {
  std::mutex mu;
  pid_t pid = -1;
  bool group = false;                     // signal the process group
  bool started = false;                   // set once by Start (owner's thread)
  bool waited = false;                    // set once by Wait (owner's thread)
  bool reaped ABSL_GUARDED_BY(mu) = false;  // exited: the pid may be reused, send nothing
  absl::Status copy_err ABSL_GUARDED_BY(mu);
  TaskGroup copiers;  // copy the child's input and output
  Registration ctx_reg;

  // Keeps the first error only; several copiers may report at once.
  void RecordError(absl::Status s) {
    std::lock_guard<std::mutex> l(mu);
    if (copy_err.ok()) copy_err = std::move(s);
  }

  // The lock is held across kill, so Wait cannot mark and reap the child between the check and the
  // signal. A negative pid addresses a group: -500 reaches every member of group 500. The check
  // for pid <= 0 matters because kill with -1 would signal every process it may reach.
  absl::Status Send(int sig, bool to_group) {
    std::lock_guard<std::mutex> l(mu);
    if (pid <= 0) return absl::FailedPreconditionError("exec: not started");
    if (reaped) return absl::FailedPreconditionError("os: process already finished");
    if (::kill(to_group ? -pid : pid, sig) != 0) return ErrnoError(errno, "kill");
    return absl::OkStatus();
  }

  // Delivers everything the child writes on fd to w; after a failing write
  // the rest is drained so the child never blocks on a full pipe.
  void CopyOut(int fd, Writer* w) {
    char buf[32 << 10];
    bool failed = false;
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that every write end is closed, which is why Start closes this process's own
      // copies. A read error ends the loop in the same way and is not recorded.
      if (n <= 0) break;
      if (failed) continue;
      absl::Status s = w->Write(std::string_view(buf, static_cast<size_t>(n)));
      if (!s.ok()) {
        RecordError(Prefix("copying output", s));
        failed = true;
      }
    }
    ::close(fd);
  }

  // Feeds r to the child until r ends or a write fails, then closes fd, which is how the child
  // sees the end of its input.
  void CopyIn(int fd, Reader* r) {
    FuncWriter w([fd](std::string_view d) -> absl::Status {
      while (!d.empty()) {
        ssize_t n = ::write(fd, d.data(), d.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          // This text is matched below: the broken pipe test compares the whole message, so the
          // two strings must change together.
          return ErrnoError(errno, "write stdin");
        }
        // A write may take only part of the data: if 4 of 10 bytes go out, the loop sends the
        // other 6.
        d.remove_prefix(static_cast<size_t>(n));
      }
      return absl::OkStatus();
    });
    absl::StatusOr<int64_t> n = Copy(w, *r);
    // The child not reading all its input (a broken pipe) is not an error.
    if (!n.ok() && n.status().message() != "write stdin: broken pipe") RecordError(Prefix("copying input", n.status()));
    ::close(fd);
  }
};

Command::Command(std::vector<std::string> argv) : argv(std::move(argv)) {}

// Kills and reaps a child still running, so that no zombie is left and no copier outlives impl_.
Command::~Command() {
  if (impl_ && impl_->started && !impl_->waited) {
    Kill().IgnoreError();
    Wait().IgnoreError();
  }
}

// A failed Start leaves started false, so the call may be repeated. After a successful one the
// Command is used up, even once Wait has returned.
absl::Status Command::Start() {
  if (impl_ && impl_->started) return absl::FailedPreconditionError("exec: already started");
  if (argv.empty() || argv[0].empty()) return absl::InvalidArgumentError("exec: no command");
  if (ctx.Done()) return ctx.Err();
  // The system takes C strings: a NUL byte would cut an entry short.
  auto has_nul = [](const std::string& x) { return x.find('\0') != std::string::npos; };
  for (const std::string& a : argv) {
    if (has_nul(a)) return absl::InvalidArgumentError(absl::StrCat("exec: argument contains a NUL byte: ", Quote(a)));
  }
  if (env) {
    for (const std::string& e : *env) {
      if (has_nul(e)) {
        return absl::InvalidArgumentError(absl::StrCat("exec: environment entry contains a NUL byte: ", Quote(e)));
      }
    }
  }
  if (has_nul(dir)) return absl::InvalidArgumentError(absl::StrCat("exec: directory contains a NUL byte: ", Quote(dir)));

  // Only the file to run is resolved; the child still gets argv[0] as given. A name with a slash
  // skips the search, and a relative one is resolved after the change to dir, since exec comes
  // last.
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    RT_ASSIGN_OR_RETURN(path, LookPath(path));
  }
  // A child that stops reading its input must make our writes fail, not
  // kill us; the child itself gets default signal dispositions below.
  sigpipe_once.Do([] { ::signal(SIGPIPE, SIG_IGN); });

  impl_ = std::make_unique<Impl>();
  Impl* impl = impl_.get();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (has_nul(terminal)) return absl::InvalidArgumentError("exec: terminal contains a NUL byte");
  // A terminal or a descriptor of the caller's replaces the copiers of the
  // streams it serves.
  Reader* const stdin_reader = terminal.empty() && stdin_fd < 0 ? this->stdin_reader : nullptr;
  // These locals hide the members of the same name: from here on a null one means that no pipe and
  // no copier are needed for that stream.
  Writer* const stdout_writer = terminal.empty() && stdout_fd < 0 ? this->stdout_writer : nullptr;
  Writer* const stderr_writer = terminal.empty() && stderr_fd < 0 ? this->stderr_writer : nullptr;
  // One writer for both streams gets one pipe and one copier, which keeps the child's output in
  // the order written and the writer in the hands of a single task.
  bool combined = stdout_writer != nullptr && stderr_writer == stdout_writer;
  absl::Status ps;
  if (stdin_reader) ps.Update(MakePipe(in));
  if (stdout_writer) ps.Update(MakePipe(out));
  if (stderr_writer && !combined) ps.Update(MakePipe(err));
  if (!ps.ok()) {
    close_all();
    return ps;
  }

  // The child performs the file actions in the order they are added. Closing everything from 3 up
  // has to stay last, because the pipe ends being duplicated lie there.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (!terminal.empty()) {
    // Opened after the new session is made (the spawn does that first), so
    // a session leader's first terminal becomes its controlling one.
    posix_spawn_file_actions_addopen(&fa, 0, terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
  } else if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  } else if (stdin_reader) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!terminal.empty()) {
    // Set above.
  } else if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  } else if (stdout_writer) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // The precedence differs from the other two streams: a caller's stderr_fd wins even when a
  // terminal is set.
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
  } else if (!terminal.empty()) {
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else if (combined) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  } else if (stderr_writer) {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // Nothing but 0..2 reaches the child, even descriptors opened without
  // close-on-exec by code we do not control.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Ignored signals stay ignored across exec, and this process ignores SIGPIPE, so the child's
  // dispositions are set back to default and its signal mask is emptied.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session leader already leads its own group, so the session flag covers both. Group 0 means
  // the child's own pid; either way the group id equals the pid, which Send relies on when it
  // negates it.
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // The pointers lead into argv's own strings, so argv must not change before the spawn returns.
  // The list ends with a null pointer, as exec requires.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  char** envp = environ;
  // An env that is set but empty gives the child an empty environment; only an unset one inherits
  // ours.
  if (env) {
    for (std::string& e : *env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  pid_t pid;
  // The error comes back as the return value, not in errno.
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    std::string op = absl::StrCat("fork/exec ", path);
    struct stat st;
    // The spawn returns one code for whichever step failed. Checking dir afterwards lets a missing
    // directory be named instead of the program.
    if (!dir.empty() && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      op = absl::StrCat("chdir ", dir);
    }
    return ErrnoError(rc, op);
  }
  // The child's ends must be closed here. A write end kept open would stop CopyOut from seeing the
  // end of file, and a kept read end would stop CopyIn's writes from failing once the child is
  // gone.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);

  pid_ = pid;
  impl->pid = pid;
  impl->group = new_process_group || new_session;
  impl->started = true;
  // The copiers; each owns its descriptor once started. When one cannot
  // start, the child is stopped and reaped, and Start fails.
  absl::Status copying;
  // After the first failed Spawn the remaining streams are only closed. Each closure captured its
  // descriptor by value before this runs, so setting fd to -1 does not affect the copier.
  auto copy = [&](int& fd, std::function<void()> fn) {
    if (copying.ok()) copying = impl->copiers.Spawn(std::move(fn));
    if (copying.ok()) {
      fd = -1;
    } else {
      CloseFd(fd);
    }
  };
  if (stdin_reader) copy(in[1], [impl, fd = in[1], r = stdin_reader] { impl->CopyIn(fd, r); });
  if (stdout_writer) copy(out[0], [impl, fd = out[0], w = stdout_writer] { impl->CopyOut(fd, w); });
  if (stderr_writer && !combined) copy(err[0], [impl, fd = err[0], w = stderr_writer] { impl->CopyOut(fd, w); });
  if (!copying.ok()) {
    impl->Send(SIGKILL, impl->group).IgnoreError();
    Wait().IgnoreError();  // reaps the child and waits for the copiers that started
    // Makes later Wait calls and the destructor treat this as never started, and lets Start be
    // tried again.
    impl->started = false;
    return Prefix(absl::StrCat("exec ", path, ": starting the output copiers"), copying);
  }
  // Registered once pid and group are set, as Send needs both. A callback that comes after the
  // exit is turned away by reaped.
  impl->ctx_reg = ctx.OnDone([impl] { impl->Send(SIGKILL, impl->group).IgnoreError(); });
  return absl::OkStatus();
}

// A non-zero exit or a fatal signal is not an error here: it is reported in the ProcessState.
// Returns only after the copiers are done, so the writers have received all they will get.
absl::StatusOr<ProcessState> Command::Wait() {
  if (!impl_ || !impl_->started) return absl::FailedPreconditionError("exec: not started");
  if (impl_->waited) return absl::FailedPreconditionError("exec: Wait was already called");
  Impl* impl = impl_.get();
  impl->waited = true;

  // Wait for the exit without reaping, mark the pid as gone, then reap: a
  // kill can never reach a recycled pid.
  siginfo_t info;
  int rc;
  do {
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child a zombie, which keeps its pid from being reused while Send may
    // still signal it.
    rc = ::waitid(P_PID, impl->pid, &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  {
    std::lock_guard<std::mutex> l(impl->mu);
    impl->reaped = true;
  }
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(impl->pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  // Saved at once, since the calls below may overwrite errno.
  int wait_errno = errno;
  impl->ctx_reg.Reset();
  impl->copiers.Wait();
  if (w < 0) return ErrnoError(wait_errno, "wait");

  ProcessState st;
  if (WIFEXITED(status)) {
    st.exited = true;
    st.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
    st.core_dumped = WCOREDUMP(status);
  }
  absl::Status copy_err;
  {
    std::lock_guard<std::mutex> l(impl->mu);
    copy_err = impl->copy_err;
  }
  // A failed exit takes precedence: the copy error is returned only when the child itself
  // succeeded.
  if (st.Success() && !copy_err.ok()) return copy_err;
  return st;
}

absl::StatusOr<ProcessState> Command::Run() {
  RT_RETURN_IF_ERROR(Start());
  return Wait();
}

namespace {

// Folds the two kinds of failure into one status: an exit status of 2 becomes an error reading
// "exit status 2".
absl::Status StateError(const absl::StatusOr<ProcessState>& st) {
  if (!st.ok()) return st.status();
  if (!st->Success()) return absl::UnknownError(st->String());
  return absl::OkStatus();
}

}  // namespace

// Setting the same writer twice makes Start use a single pipe. The members are cleared again
// because w is local, and out is filled even when the command fails.
absl::Status Command::CombinedOutput(std::string* out) {
  if (stdout_writer) return absl::FailedPreconditionError("exec: Stdout already set");
  if (stderr_writer) return absl::FailedPreconditionError("exec: Stderr already set");
  StringWriter w;
  stdout_writer = &w;
  stderr_writer = &w;
  absl::StatusOr<ProcessState> st = Run();
  stdout_writer = nullptr;
  stderr_writer = nullptr;
  *out = std::move(w.str());
  return StateError(st);
}

// Captures stdout alone; stderr goes wherever the Command already sends it. Reading w after Run is
// sound because the copiers have been joined by then.
absl::Status Command::Output(std::string* out) {
  if (stdout_writer) return absl::FailedPreconditionError("exec: Stdout already set");
  StringWriter w;
  stdout_writer = &w;
  absl::StatusOr<ProcessState> st = Run();
  stdout_writer = nullptr;
  *out = std::move(w.str());
  return StateError(st);
}

// Reaches the child alone, even when it leads a group; Kill goes to the whole group in that case.
absl::Status Command::Signal(int sig) {
  if (!impl_) return absl::FailedPreconditionError("exec: not started");
  return impl_->Send(sig, false);
}

absl::Status Command::Kill() {
  if (!impl_) return absl::FailedPreconditionError("exec: not started");
  return impl_->Send(SIGKILL, impl_->group);
}

// The first match in list order wins. With the list ":bin:/usr/bin" only /usr/bin is tried. A null
// path means the PATH variable.
absl::StatusOr<std::string> LookPath(const std::string& file, const std::string* path) {
  if (file.find('/') != std::string::npos) {
    if (IsExecutable(file)) return file;
    return absl::NotFoundError(absl::StrCat("exec: ", file, ": executable file not found"));
  }
  std::string list = path ? *path : Getenv("PATH");
  for (absl::string_view d : absl::StrSplit(list, ':')) {
    // Relative entries (and the empty one, meaning ".") would run whatever
    // sits in the current directory; they are skipped.
    if (d.empty() || d[0] != '/') continue;
    std::string candidate = absl::StrCat(d, "/", file);
    if (IsExecutable(candidate)) return candidate;
  }
  return absl::NotFoundError(absl::StrCat("exec: ", Quote(file), ": executable file not found in $PATH"));
}

// Counts the CPUs the affinity mask allows: a process bound to 2 of 8 gets 2. If the mask cannot
// be read, the hardware count serves, and the result is at least 1.
size_t UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::optional<ProcStat> ReadProcStat(int pid) {
  auto text = ReadFile(absl::StrCat("/proc/", pid, "/stat"));
  if (!text.ok()) return std::nullopt;
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime ...": read after the last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The command name may itself hold spaces and parentheses, so splitting starts after the last
  // one. f[0] is then field 3 of the line, the state, and f[19] is field 22, the start time.
  std::vector<std::string> f = absl::StrSplit(text->substr(close + 1), ' ', absl::SkipEmpty());
  ProcStat st;
  if (f.size() < 20 || f[0].size() != 1 || !absl::SimpleAtoi(f[1], &st.ppid) || !absl::SimpleAtoi(f[2], &st.pgrp) ||
      !absl::SimpleAtoi(f[3], &st.session) || !absl::SimpleAtoi(f[19], &st.start)) {
    return std::nullopt;
  }
  st.state = f[0][0];
  return st;
}

// Lists direct children only, with 0 standing for this process. The result is a snapshot: a
// process that vanishes before its stat file is read is skipped.
std::vector<int> ChildPids(int parent) {
  std::vector<int> out;
  const int self = parent != 0 ? parent : ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    int pid = 0;
    if (!absl::SimpleAtoi(e->d_name, &pid)) continue;
    if (auto st = ReadProcStat(pid); st && st->ppid == self) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

// Tells an unset variable (nullopt) from one set to the empty string; Getenv gives "" for both.
std::optional<std::string> LookupEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(const std::string& key) { return LookupEnv(key).value_or(""); }

}  // namespace rt
