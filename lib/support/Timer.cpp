// Sleeping and timed waits on counting semaphores.
#include "Timer.h"

#include <chrono>
#include <thread>

namespace Timer {

// Sleeps the calling thread, or passes a semaphore wait to Semaphores::TimedWaitInternal, the two
// waits differing only in the flag they hand over.
void Sleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void TimedWait(Semaphores::SemaphorePtr s, std::int32_t TimeLimit, bool& TimedOut) {
    // With a null semaphore TimedOut keeps the caller's value.
    if (s == nullptr) return;
    Semaphores::TimedWaitInternal(s, TimeLimit, false, TimedOut);
}

void TimedWaitSpecial(Semaphores::SemaphorePtr s, std::int32_t TimeLimit, bool& TimedOut) {
    if (s == nullptr) return;
    Semaphores::TimedWaitInternal(s, TimeLimit, true, TimedOut);
}

}  // namespace Timer
