// Counting semaphores whose waiting threads are woken in order of arrival.
#include "Semaphores.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include <unistd.h>

#include "SplitScreen.h"
#include "Terminal.h"

namespace Semaphores {

namespace {

void CheckMarker(SemaphorePtr s, const char* where) {
    if (s->marker != 1) SplitScreen::ReportLine(std::string("In ") + where + ", Semaphore corrupted");
}

void Increment(SemaphorePtr s) {
    if (s->value < std::numeric_limits<std::int32_t>::max()) ++s->value;
}

bool StillQueued(SemaphorePtr s, TaskControl::TaskID id) {
    return std::find(s->queue.begin(), s->queue.end(), id) != s->queue.end();
}

}  // namespace

void CreateSemaphore(Semaphore& s, std::int32_t InitialValue) {
    s = std::make_unique<SemaphoreRecord>();
    s->value = InitialValue;
    s->marker = 1;
}

void DestroySemaphore(Semaphore& s) { s.reset(); }

bool IsNilSemaphore(SemaphorePtr s) { return s == nullptr; }

std::int32_t SemVal(SemaphorePtr s) {
    if (s == nullptr) return 0;
    std::lock_guard<std::mutex> g(s->access);
    return s->value;
}

void Wait(SemaphorePtr s) {
    if (s == nullptr) TaskControl::Crash("Wait on nonexistent semaphore");
    CheckMarker(s, "Wait");
    const TaskControl::TaskID me = TaskControl::CurrentTaskID();
    {
        std::lock_guard<std::mutex> g(s->access);
        --s->value;
        if (s->value >= 0) return;
        // Known before queued: a Signal right after queueing must find this thread.
        TaskControl::RegisterMe();
        s->queue.push_back(me);
    }
    // Only the Signal that takes this thread off the queue lets it go on; a
    // wake-up from anywhere else just means waiting again.
    for (;;) {
        if (TaskControl::SuspendMe(me, -1)) TaskControl::Crash("Semaphore Wait failure");
        std::lock_guard<std::mutex> g(s->access);
        if (!StillQueued(s, me)) return;
    }
}

void Signal(SemaphorePtr s) {
    if (s == nullptr) TaskControl::Crash("Signal on nonexistent semaphore");
    CheckMarker(s, "Signal");
    for (;;) {
        TaskControl::TaskID next;
        {
            std::lock_guard<std::mutex> g(s->access);
            Increment(s);
            if (s->value > 0 || s->queue.empty()) return;
            next = s->queue.front();
            s->queue.pop_front();
        }
        // A waiter that has gone gives its place to the next one.
        if (TaskControl::ResumeTask(next)) return;
    }
}

void SSignal(std::string_view text, SemaphorePtr s) {
    std::string line(text);
    line += " SSignal\n";
    platform::WriteAll(STDOUT_FILENO, line);
    Signal(s);
}

void TimedWaitInternal(SemaphorePtr s, std::int32_t TimeLimit, bool ConsumeSurplus, bool& TimedOut) {
    if (s == nullptr) TaskControl::Crash("Wait on nonexistent semaphore");
    CheckMarker(s, "TimedWaitInternal");
    if (TimeLimit <= 0) TimeLimit = 1;
    const TaskControl::TaskID me = TaskControl::CurrentTaskID();
    {
        std::lock_guard<std::mutex> g(s->access);
        --s->value;
        if (s->value >= 0) {
            TimedOut = false;
            if (ConsumeSurplus) s->value = 0;
            return;
        }
        // Known before queued: a Signal right after queueing must find this thread.
        TaskControl::RegisterMe();
        s->queue.push_back(me);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeLimit);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const bool ranOut = TaskControl::SuspendMe(
            me, static_cast<std::int32_t>(std::max<std::int64_t>(left.count(), 0)));
        bool queued;
        {
            std::lock_guard<std::mutex> g(s->access);
            queued = StillQueued(s, me);
            if (queued && ranOut) {
                s->queue.erase(std::find(s->queue.begin(), s->queue.end(), me));
                Increment(s);
                TimedOut = true;
                return;
            }
        }
        if (!queued) {
            // A Signal took this thread off the queue, perhaps just as the time
            // ran out; its wake-up is on the way. Take it now, so that it cannot
            // cut short this thread's next wait, and count the signal as received.
            if (ranOut) TaskControl::SuspendMe(me, -1);
            TimedOut = false;
            return;
        }
        // Woken by something other than a Signal: wait on for the rest.
    }
}

}  // namespace Semaphores
