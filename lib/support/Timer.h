// Sleeping and timed waits on counting semaphores.
#pragma once
#include <cstdint>

#include "Semaphores.h"

namespace Timer {

void Sleep(std::uint32_t milliseconds);

// Waits on s for at most TimeLimit milliseconds; TimedOut tells whether the
// time ran out. A null semaphore does nothing (TimedOut is left as it was).
void TimedWait(Semaphores::SemaphorePtr s, std::int32_t TimeLimit, bool& TimedOut);

// As TimedWait, but a wait that finds signals pending takes all of them (value 0).
void TimedWaitSpecial(Semaphores::SemaphorePtr s, std::int32_t TimeLimit, bool& TimedOut);

inline void TimedWait(const Semaphores::Semaphore& s, std::int32_t TimeLimit, bool& TimedOut) {
    TimedWait(s.get(), TimeLimit, TimedOut);
}
inline void TimedWaitSpecial(const Semaphores::Semaphore& s, std::int32_t TimeLimit,
                             bool& TimedOut) {
    TimedWaitSpecial(s.get(), TimeLimit, TimedOut);
}

}  // namespace Timer
