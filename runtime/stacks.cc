/*
 * Builds text dumps of thread stacks. AllThreadStacks lists the thread ids in /proc/self/task,
 * takes its own frames directly and signals each other thread, whose handler records its frames in
 * the shared StackGrab. The dumping thread then symbolizes them, which keeps formatting out of the
 * handler. In that exchange target says who may answer, and n goes from -1 to the frame count once
 * the answer is there.
 */
#include "runtime/stacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "absl/debugging/symbolize.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "runtime/io.h"

namespace rt {

namespace {

constexpr int kMaxFrames = 64;

// One stack capture at a time: the dumping task names the thread, signals
// it, and the thread's handler writes its frames here.
struct StackGrab {
  std::mutex mu;  // one dump at a time
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  std::atomic<int> n{-1};
};
StackGrab& Grab() {
  // Never deleted, so a handler that runs during process exit still finds it.
  static StackGrab* g = new StackGrab();
  return *g;
}

int StackSignal() {
  static const int sig = [] {
    int s = SIGRTMIN + 7;
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      StackGrab& g = Grab();
      if (g.target.load() != static_cast<pid_t>(syscall(SYS_gettid))) return;
      // The frames are written before n is stored, so a reader that sees n >= 0 sees them too.
      g.n.store(backtrace(g.frames, kMaxFrames));
    };
    sigemptyset(&sa.sa_mask);
    // Lets restartable system calls in the interrupted thread resume rather than fail with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

std::string Symbolized(void* const* frames, int n) {
  std::string out;
  char name[1024];
  for (int i = 0; i < n; ++i) {
    if (absl::Symbolize(frames[i], name, sizeof name)) {
      absl::StrAppendFormat(&out, "\t%p %s\n", frames[i], name);
    } else {
      absl::StrAppendFormat(&out, "\t%p\n", frames[i]);
    }
  }
  return out;
}

}  // namespace

std::string AllThreadStacks(size_t max) {
  // Runs before any signal is sent, so the handler finds the object already built and need not
  // allocate it.
  StackGrab& g = Grab();
  int sig = StackSignal();
  std::lock_guard<std::mutex> l(g.mu);
  std::string out;
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  for (pid_t tid : tids) {
    if (out.size() >= max) break;
    std::string comm = rt::ReadFile(absl::StrCat("/proc/self/task/", tid, "/comm")).value_or("?");
    absl::StrAppendFormat(&out, "thread %d [%s]:\n", tid, absl::StripAsciiWhitespace(comm));
    if (tid == self) {
      void* frames[kMaxFrames];
      int n = backtrace(frames, kMaxFrames);
      out += Symbolized(frames, n);
    } else {
      // Reset before target names the thread; the other way round could wipe out an answer.
      g.n.store(-1);
      g.target.store(tid);
      if (syscall(SYS_tgkill, getpid(), tid, sig) == 0) {
        // 200 sleeps of 500 us make up the 100 ms limit. If tgkill fails, say because the thread
        // has ended, there is no wait and n stays -1.
        for (int i = 0; i < 200 && g.n.load() < 0; ++i) usleep(500);
      }
      int n = g.n.load();
      g.target.store(0);
      out += n < 0 ? "\t(no stack: the thread did not answer)\n" : Symbolized(g.frames, n);
    }
    out += "\n";
  }
  // The loop checks the size only between threads, so the last entry may run past max.
  if (out.size() > max) out.resize(max);
  return out;
}

std::string CurrentStack(size_t max) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // The first frame is this function's own.
  std::string out = n > 1 ? Symbolized(frames + 1, n - 1) : "";
  if (out.size() > max) out.resize(max);
  return out;
}

}  // namespace rt
