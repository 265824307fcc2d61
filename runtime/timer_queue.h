// The process's timer queue: one thread that runs short callbacks at given
// times. Contexts use it for deadlines and rt::Timer for its firings, so a
// waiting deadline costs no thread of its own. Internal to the runtime.
#ifndef ZU_RUNTIME_TIMER_QUEUE_H_
#define ZU_RUNTIME_TIMER_QUEUE_H_

#include <cstdint>
#include <functional>

#include "absl/time/time.h"

namespace rt::internal {

// Schedules fn to run on the timer thread at t (at once if t has passed).
// fn must be short and must not block. Returns an id for Unschedule (never 0).
uint64_t ScheduleAt(absl::Time t, std::function<void()> fn);

// Removes a scheduled callback. True if it was removed before it started;
// false if it already ran, is running, or the id is unknown.
bool Unschedule(uint64_t id);

}  // namespace rt::internal

#endif  // ZU_RUNTIME_TIMER_QUEUE_H_
