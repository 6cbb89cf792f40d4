// Waits on mutex and event semaphores with time limits; fatal semaphore errors.
#include "OS2Sem.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "SplitScreen.h"

namespace OS2Sem {

bool WaitOnSemaphore(TaskControl::RecursiveMutex& sem) { return TimedWaitOnSemaphore(sem, -1); }

bool WaitOnSemaphore(platform::Event& sem) { return TimedWaitOnSemaphore(sem, -1); }

bool TimedWaitOnSemaphore(TaskControl::RecursiveMutex& sem, std::int32_t TimeLimit) {
    if (TimeLimit < 0) {
        sem.lock();
        return false;
    }
    return !sem.try_lock_for(std::chrono::milliseconds(TimeLimit));
}

bool TimedWaitOnSemaphore(platform::Event& sem, std::int32_t TimeLimit) {
    // Event::Wait resets the event when it returns posted: the automatic reset.
    return !sem.Wait(TimeLimit < 0 ? -1 : TimeLimit);
}

void SemError(int kind, std::uint32_t errornum) {
    std::string text = kind == mutex ? "Mutex" : kind == event ? "Event" : "Unknown";
    text += " semaphore error ";
    text += std::to_string(errornum);
    SplitScreen::ReportLine(text);
    std::abort();
}

}  // namespace OS2Sem
