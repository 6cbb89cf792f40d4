// Event semaphore of our own: a posted flag that one waiter consumes (auto-reset).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Posts made before a wait are kept (the flag stays set), several posts count as
// one, and a successful wait resets the flag again. Waits use the steady clock.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Sets the flag and wakes the waiters; posting a posted event is no error.
    void Post();

    // Clears the flag; true when it was set.
    bool Reset();

    bool IsPosted() const;

    // Waits until the flag is set, then clears it. timeoutMs < 0 waits without
    // limit. true: the event was posted; false: the time ran out.
    bool Wait(std::int64_t timeoutMs = -1);

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool posted_ = false;
};

}  // namespace platform
