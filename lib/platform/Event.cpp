// Event semaphore of our own.
#include "Event.h"

#include <chrono>

namespace platform {

// Keeps one flag under a mutex: Post sets it, and it stays set until Wait or Reset clears it, so a
// post before the wait is not lost and repeated posts count once. Every waiter is woken, but the
// first to see the flag consumes it.
void Event::Post() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        posted_ = true;
    }
    cond_.notify_all();
}

bool Event::Reset() {
    std::lock_guard<std::mutex> g(mutex_);
    const bool was = posted_;
    posted_ = false;
    return was;
}

bool Event::IsPosted() const {
    std::lock_guard<std::mutex> g(mutex_);
    return posted_;
}

bool Event::Wait(std::int64_t timeoutMs) {
    std::unique_lock<std::mutex> g(mutex_);
    // A negative timeout waits without limit; zero just tests the flag.
    if (timeoutMs < 0) {
        cond_.wait(g, [this] { return posted_; });
    } else {
        // Beyond this the deadline would overflow the clock; it is forever anyway.
        constexpr std::int64_t Longest = std::int64_t{100} * 365 * 24 * 3600 * 1000;
        if (timeoutMs > Longest) timeoutMs = Longest;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!cond_.wait_until(g, deadline, [this] { return posted_; })) return false;
    }
    posted_ = false;
    return true;
}

}  // namespace platform
