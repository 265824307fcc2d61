// A pause for a task that waits by spinning, a few tens of nanoseconds:
// it lets the other hardware thread of the core run, and saves power.
#ifndef ZU_RUNTIME_CPU_RELAX_H_
#define ZU_RUNTIME_CPU_RELAX_H_

namespace rt {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace rt

#endif  // ZU_RUNTIME_CPU_RELAX_H_
