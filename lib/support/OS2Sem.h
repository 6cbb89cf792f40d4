// Waits on mutex and event semaphores with time limits; fatal semaphore errors.
#pragma once
#include <cstdint>

#include "Event.h"
#include "TaskControl.h"

namespace OS2Sem {

enum SemKind : int { mutex = 0, event = 1 };

// Waits without limit; the result (timed out) is always false here.
bool WaitOnSemaphore(TaskControl::RecursiveMutex& sem);
bool WaitOnSemaphore(platform::Event& sem);

// TimeLimit in milliseconds, -1 (any negative) for no limit; true when the time
// ran out. An event is reset once the wait has succeeded, so it behaves as an
// automatically reset event. A mutex is obtained (and must be released by the caller).
bool TimedWaitOnSemaphore(TaskControl::RecursiveMutex& sem, std::int32_t TimeLimit);
bool TimedWaitOnSemaphore(platform::Event& sem, std::int32_t TimeLimit);

// Writes "Mutex", "Event" or "Unknown", " semaphore error ", errornum in
// decimal and a line end, then aborts.
[[noreturn]] void SemError(int kind, std::uint32_t errornum);

}  // namespace OS2Sem
