// Test helper: runs code where the system makes no more threads, the way a
// process that has used up the machine's thread ids finds it.
//
//   absl::StatusOr<std::unique_ptr<rt::Reader>> got;
//   ASSERT_TRUE(rt::testutil::RunWithoutNewThreads([&] { got = MakeIt(); }));
//   EXPECT_TRUE(absl::IsResourceExhausted(got.status()));
//
// fn runs on a thread of its own, under a seccomp filter that answers every
// clone and clone3 of that thread with EAGAIN: starting a task (rt::Spawn,
// rt::TaskGroup::Spawn, std::thread) fails with "Resource temporarily
// unavailable", and so does starting a process. The rest of the process is
// untouched; the thread, and its filter, end when fn returns. Returns false,
// without running fn, where the filter cannot be installed. For tests only.
#ifndef ZU_RUNTIME_TESTING_NOTHREADS_H_
#define ZU_RUNTIME_TESTING_NOTHREADS_H_

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <thread>

namespace rt::testutil {

inline bool RunWithoutNewThreads(const std::function<void()>& fn) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  bool installed = false;
  std::thread t([&] {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without the flag (thread-synchronising) the filter holds for this
    // thread alone.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return;
    installed = true;
    fn();
  });
  t.join();
  return installed;
#endif
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_NOTHREADS_H_
