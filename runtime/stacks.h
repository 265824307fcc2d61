// A text dump of the stacks of every thread of the process, for the
// servers' "/debug/zuroutines" pages.
#ifndef ZU_RUNTIME_STACKS_H_
#define ZU_RUNTIME_STACKS_H_

#include <cstddef>
#include <string>

namespace rt {

// For each thread (by id, with its name): its frames, symbolized where the
// binary's symbols allow. Other threads are asked through a real-time
// signal, one at a time (one dump runs at a time in the process); a thread
// that does not answer within 100 ms is shown without frames. The text is
// cut after max bytes.
std::string AllThreadStacks(size_t max);

// The calling thread's frames (its caller's first), one a line, symbolized
// where the binary's symbols allow; cut after max bytes.
std::string CurrentStack(size_t max);

}  // namespace rt

#endif  // ZU_RUNTIME_STACKS_H_
