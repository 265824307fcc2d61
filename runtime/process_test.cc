/*
 * Runs real programs from the system (sh, cat, sleep, ls) through rt::Command and checks what
 * comes back, so the tests depend on a Unix system with /proc and pseudo-terminals. A command is
 * filled in first, then started, then waited for; Run and the output helpers do the last two in
 * one call. Results arrive by two paths: a ProcessState or status for how the child ended, and
 * writers or descriptors for what it printed. The later tests cover the helpers for process
 * status, processor count, program lookup and environment. Some tests change the environment or
 * the thread's affinity mask, which are shared beyond the one test.
 */
#include "runtime/process.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/sync.h"
#include "runtime/testing_tempdir.h"

namespace rt {
namespace {

// The initialisers follow the field order exited, exit_code, signal, core_dumped. Signal 60 lies
// in Linux's real-time range and has no name of its own, so its number is printed.
TEST(ProcessStateTest, Texts) {
  struct Case {
    ProcessState st;
    std::string want;
  } cases[] = {
      {{true, 0, 0, false}, "exit status 0"},
      {{true, 1, 0, false}, "exit status 1"},
      {{true, 255, 0, false}, "exit status 255"},
      {{false, -1, SIGKILL, false}, "signal: killed"},
      {{false, -1, SIGTERM, false}, "signal: terminated"},
      {{false, -1, SIGINT, false}, "signal: interrupt"},
      {{false, -1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{false, -1, 60, false}, "signal: signal 60"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.st.String(), c.want);
  EXPECT_TRUE(cases[0].st.Success());
  EXPECT_FALSE(cases[1].st.Success());
  EXPECT_FALSE(cases[3].st.Success());
}

TEST(CommandTest, ExitStatusAndPathLookup) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"true"}, "exit status 0"},
      {{"false"}, "exit status 1"},
      {{"/bin/sh", "-c", "exit 7"}, "exit status 7"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
  };
  // The shell expands $$ to its own pid, so in the last case it dies by the signal it sends and
  // there is no exit status to report.
  for (const Case& c : cases) {
    Command cmd(c.argv);
    auto st = cmd.Run();
    ASSERT_TRUE(st.ok()) << st.status();
    EXPECT_EQ(st->String(), c.want) << c.argv[0];
  }
  Command missing({"no-such-program-zu"});
  absl::Status s = missing.Start();
  EXPECT_TRUE(absl::IsNotFound(s));
  EXPECT_EQ(s.message(), "exec: \"no-such-program-zu\": executable file not found in $PATH");
  Command bad_path({"/no/such/prog"});
  // A name with a slash skips the PATH search, so the failure comes from starting the program, and
  // Run returns an error instead of a state.
  EXPECT_FALSE(bad_path.Run().ok());
  Command empty({});
  EXPECT_FALSE(empty.Start().ok());
}

TEST(CommandTest, CombinedAndSeparateOutput) {
  Command cmd({"sh", "-c", "echo out; echo err >&2; echo out2"});
  std::string out;
  ASSERT_TRUE(cmd.CombinedOutput(&out).ok());
  // An exact match needs both streams to arrive in the order the shell wrote them, not merely
  // complete.
  EXPECT_EQ(out, "out\nerr\nout2\n");

  Command sep({"sh", "-c", "echo out; echo err >&2"});
  StringWriter o, e;
  sep.stdout_writer = &o;
  sep.stderr_writer = &e;
  ASSERT_TRUE(sep.Run().ok());
  EXPECT_EQ(o.str(), "out\n");
  EXPECT_EQ(e.str(), "err\n");

  // A failing command returns its state as the error and keeps the output.
  Command fail({"sh", "-c", "echo partial; exit 3"});
  absl::Status s = fail.CombinedOutput(&out);
  EXPECT_EQ(s.message(), "exit status 3");
  // The string still held the first command's output, so equality here also shows that old content
  // is replaced, not appended to.
  EXPECT_EQ(out, "partial\n");

  Command only({"sh", "-c", "echo visible; echo hidden >&2"});
  ASSERT_TRUE(only.Output(&out).ok());
  EXPECT_EQ(out, "visible\n");
}

TEST(CommandTest, LargeOutputAndInputStream) {
  // More than a pipe buffer in both directions at once.
  std::string input;
  // The lines add up to 208890 bytes, more than three times Linux's usual 64 KiB pipe buffer.
  // Writing all the input before reading any output would deadlock: cat would block on its full
  // output pipe and stop reading.
  for (int i = 0; i < 20000; i++) input += "line " + std::to_string(i) + "\n";
  StringReader in(input);
  StringWriter out;
  Command cmd({"cat"});
  cmd.stdin_reader = &in;
  cmd.stdout_writer = &out;
  auto st = cmd.Run();
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(out.str(), input);

  // A child that ignores its input does not make Wait fail or hang.
  StringReader unread(std::string(1 << 20, 'x'));
  Command head({"true"});
  // One MiB does not fit in the pipe and true exits without reading it, so the copy ends in a
  // broken pipe. That must not count as a copying failure.
  head.stdin_reader = &unread;
  auto st2 = head.Run();
  ASSERT_TRUE(st2.ok()) << st2.status();
  EXPECT_TRUE(st2->Success());
}

TEST(CommandTest, EnvAndDir) {
  std::string dir = ::testing::TempDir();
  Command cmd({"sh", "-c", "echo $ZU_X; pwd -P"});
  // The list replaces the inherited environment instead of adding to it, so PATH is given again
  // for the child.
  cmd.env = std::vector<std::string>{"ZU_X=hello", "PATH=/usr/bin:/bin"};
  cmd.dir = "/";
  std::string out;
  ASSERT_TRUE(cmd.Output(&out).ok());
  EXPECT_EQ(out, "hello\n/\n");

  Command nodir({"true"});
  nodir.dir = "/no/such/dir";
  // The failed chdir happens on the child's side of the start, yet it is reported by Start and not
  // as an exit status from Wait.
  absl::Status s = nodir.Start();
  EXPECT_EQ(s.message(), "chdir /no/such/dir: no such file or directory");
}

// A NUL byte would cut the C string the system gets: the start fails and
// nothing runs with the shortened entry.
TEST(CommandTest, NulBytesFailTheStart) {
  using namespace std::string_literals;
  // The s suffix on the literals keeps their full length; a plain literal would end at the NUL
  // byte and the case would test nothing.
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string dir, want;
  } cases[] = {
      {{"/bin/echo\0x"s}, {}, "", "exec: argument contains a NUL byte"},
      {{"echo", "ok\0rm"s}, {}, "", "exec: argument contains a NUL byte"},
      {{"echo"}, {"A=1\0B=2"s}, "", "exec: environment entry contains a NUL byte"},
      {{"echo"}, {}, "/\0tmp"s, "exec: directory contains a NUL byte"},
  };
  for (const auto& c : cases) {
    Command cmd(c.argv);
    // An unset env means inherit, while an empty list would mean no variables at all, so cases
    // without entries leave it unset.
    if (!c.env.empty()) cmd.env = c.env;
    cmd.dir = c.dir;
    absl::Status s = cmd.Start();
    EXPECT_TRUE(absl::IsInvalidArgument(s)) << s;
    // rfind with position 0 matches only at the start, which makes this a prefix test; the message
    // goes on after the colon.
    EXPECT_EQ(std::string(s.message()).rfind(c.want, 0), 0u) << s;
  }
}

TEST(CommandTest, OnlyStandardDescriptorsInherited) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  // /proc/self is ls itself, which inherits its descriptors through the shell, so a leaked pipe
  // end would appear in the listing.
  Command cmd({"sh", "-c", "ls /proc/self/fd"});
  std::string out;
  ASSERT_TRUE(cmd.Output(&out).ok());
  ::close(fds[0]);
  ::close(fds[1]);
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(CommandTest, ContextEndKillsProcess) {
  auto [ctx, cancel] = WithTimeout(Background(), absl::Milliseconds(50));
  Command cmd({"sleep", "30"});
  cmd.ctx = ctx;
  absl::Time start = absl::Now();
  auto st = cmd.Run();
  // Being killed by the context still counts as a completed wait: the caller gets a state, not an
  // error.
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  cancel();

  Command late({"true"});
  late.ctx = ctx;
  // The deadline passed before cancel was called, and the first cause stays, so the error is still
  // the deadline's.
  EXPECT_TRUE(rt::IsDeadlineExceeded(late.Start()));
}

TEST(CommandTest, KillReachesTheProcessGroup) {
  // The shell's child keeps stdout open; killing only the shell would leave
  // Wait waiting for the grandchild.
  Command cmd({"sh", "-c", "sleep 30 & echo started; wait"});
  cmd.new_process_group = true;
  Event started;  // the grandchild exists
  // The lambda holds a copy of the event while the test waits on the original, which works because
  // copies share one state.
  FuncWriter out([started](std::string_view) {
    started.Fire();
    return absl::OkStatus();
  });
  cmd.stdout_writer = &out;
  ASSERT_TRUE(cmd.Start().ok());
  EXPECT_EQ(::getpgid(cmd.Pid()), cmd.Pid());
  // The shell starts sleep before it echoes, so once output arrives the grandchild is in the group
  // that Kill signals.
  ASSERT_TRUE(started.WaitFor(absl::Seconds(20)));
  ASSERT_TRUE(cmd.Kill().ok());
  auto st = cmd.Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_FALSE(cmd.Kill().ok());  // finished: nothing is signalled
  EXPECT_FALSE(cmd.Wait().ok());
}

TEST(CommandTest, SignalsAndDestructorReaps) {
  Command cmd({"sleep", "30"});
  ASSERT_TRUE(cmd.Start().ok());
  ASSERT_TRUE(cmd.Signal(SIGINT).ok());
  auto st = cmd.Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "signal: interrupt");

  int pid;
  {
    Command abandoned({"sleep", "30"});
    ASSERT_TRUE(abandoned.Start().ok());
    pid = abandoned.Pid();
  }
  // Signal 0 only checks that the pid exists. A zombie would still be found, so failure shows the
  // destructor waited for the child as well as killing it.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
}

TEST(ProcStatTest, ChildParentGroupZombieAndGone) {
  testutil::TempDir tmp;
  // A command name that holds blanks and parentheses, as /proc shows it.
  const std::string prog = tmp.path() + "/a) b (c";
  ASSERT_EQ(::symlink("/bin/sleep", prog.c_str()), 0);
  Command cmd({prog, "30"});
  cmd.new_process_group = true;
  ASSERT_TRUE(cmd.Start().ok());
  const int pid = cmd.Pid();
  auto st = ReadProcStat(pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->ppid, ::getpid());
  EXPECT_EQ(st->pgrp, pid);
  // A new process group stays in the session it was created in, so only pgrp differs from ours.
  EXPECT_EQ(st->session, ::getsid(0));
  EXPECT_NE(st->state, 'Z');
  EXPECT_GT(st->start, 0u);
  std::vector<int> kids = ChildPids();
  EXPECT_NE(std::find(kids.begin(), kids.end(), pid), kids.end());

  // Ended but not yet waited for: a zombie, still our child.
  ASSERT_TRUE(cmd.Kill().ok());
  siginfo_t info;
  // WNOWAIT blocks until the child has ended but leaves it unreaped. Without it the zombie would
  // vanish here and cmd.Wait would have nothing to collect.
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  st = ReadProcStat(pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state, 'Z');
  ASSERT_TRUE(cmd.Wait().ok());
  EXPECT_FALSE(ReadProcStat(pid).has_value());
  kids = ChildPids();
  EXPECT_EQ(std::find(kids.begin(), kids.end(), pid), kids.end());
  EXPECT_FALSE(ReadProcStat(-1).has_value());
}

// The count follows the affinity mask (as taskset narrows it), not the
// machine's processors.
TEST(UsableCPUsTest, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(UsableCPUs(), static_cast<size_t>(CPU_COUNT(&all)));
  // Processor 0 may be outside the mask, so the first permitted one is looked up.
  int first = 0;
  while (!CPU_ISSET(first, &all)) first++;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);  // this thread only
  // The result is kept and checked only after the old mask is back, so a wrong count cannot leave
  // the thread narrowed.
  size_t narrowed = UsableCPUs();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(narrowed, 1u);
}

TEST(LookPathTest, SearchesGivenList) {
  // The relative entry is skipped and /no/such holds nothing, so the search reaches /bin.
  std::string list = "relative/bin:/no/such:/bin";
  auto p = LookPath("sh", &list);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/bin/sh");
  std::string empty = "";
  EXPECT_TRUE(absl::IsNotFound(LookPath("sh", &empty).status()));
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
}

TEST(EnvTest, EnvironAndGetenv) {
  ::setenv("ZU_ENV_TEST", "v1", 1);
  EXPECT_EQ(Getenv("ZU_ENV_TEST"), "v1");
  EXPECT_EQ(Getenv("ZU_ENV_UNSET_NAME"), "");
  // Unset and set to "" differ for LookupEnv alone.
  ::setenv("ZU_ENV_EMPTY", "", 1);
  EXPECT_EQ(LookupEnv("ZU_ENV_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(LookupEnv("ZU_ENV_UNSET_NAME"), std::nullopt);
  EXPECT_EQ(LookupEnv("ZU_ENV_TEST"), std::optional<std::string>("v1"));
  EXPECT_EQ(Getenv("ZU_ENV_EMPTY"), "");
  ::unsetenv("ZU_ENV_EMPTY");
  auto env = Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "ZU_ENV_TEST=v1"), env.end());
}

// A child on a terminal, with its standard error elsewhere: the terminal is
// its standard input and output and, in a new session, its controlling one.
TEST(CommandTest, TerminalAndStderrDescriptor) {
  // O_NOCTTY keeps the terminal from becoming our own controlling one. The slave can be opened
  // only after grantpt and unlockpt.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  char slave[128];
  ASSERT_EQ(::ptsname_r(master, slave, sizeof slave), 0);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // Opening /dev/tty succeeds only for a process with a controlling terminal, so the on-tty line
  // proves new_session took effect as well as the two descriptors.
  Command c({"/bin/sh", "-c", "test -t 0 && test -t 1 && echo on-tty >/dev/tty; echo to-stderr >&2"});
  c.terminal = slave;
  c.new_session = true;
  c.stderr_fd = err[1];
  StringWriter ignored;
  c.stdout_writer = &ignored;  // replaced by the terminal
  ASSERT_TRUE(c.Start().ok());
  ::close(err[1]);
  auto st = c.Wait();
  ASSERT_TRUE(st.ok() && st->Success());
  char buf[256];
  ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The terminal turns the newline into a carriage return and newline on output; the pipe used for
  // standard error passes it unchanged.
  EXPECT_EQ(std::string(buf, n), "on-tty\r\n");
  n = ::read(err[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "to-stderr\n");
  EXPECT_EQ(ignored.str(), "");
  ::close(err[0]);
  ::close(master);
}

}  // namespace
}  // namespace rt
