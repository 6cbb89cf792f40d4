// Counting semaphores whose waiting threads are woken in order of arrival.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "TaskControl.h"

namespace Semaphores {

struct SemaphoreRecord {
    std::int32_t value = 0;   // negative: that many threads wait
    std::uint32_t marker = 1; // 1 in every valid semaphore
    std::mutex access;        // guards the record; never held while a thread sleeps
    std::deque<TaskControl::TaskID> queue;  // waiting threads, oldest first
};

// The owner holds the Semaphore; threads that share it use the record pointer.
using Semaphore = std::unique_ptr<SemaphoreRecord>;
using SemaphorePtr = SemaphoreRecord*;

// InitialValue up to 2^31 - 1.
void CreateSemaphore(Semaphore& s, std::int32_t InitialValue);
void DestroySemaphore(Semaphore& s);
bool IsNilSemaphore(SemaphorePtr s);
std::int32_t SemVal(SemaphorePtr s);

// A null semaphore ends the program through TaskControl::Crash.
void Wait(SemaphorePtr s);
void Signal(SemaphorePtr s);

// Writes text + " SSignal" and a line end to standard output, then signals.
void SSignal(std::string_view text, SemaphorePtr s);

// Waits at most TimeLimit milliseconds (0 or less counts as 1). With
// ConsumeSurplus a wait that finds signals pending takes all of them at once.
void TimedWaitInternal(SemaphorePtr s, std::int32_t TimeLimit, bool ConsumeSurplus,
                       bool& TimedOut);

inline bool IsNilSemaphore(const Semaphore& s) { return IsNilSemaphore(s.get()); }
inline std::int32_t SemVal(const Semaphore& s) { return SemVal(s.get()); }
inline void Wait(const Semaphore& s) { Wait(s.get()); }
inline void Signal(const Semaphore& s) { Signal(s.get()); }
inline void SSignal(std::string_view text, const Semaphore& s) { SSignal(text, s.get()); }

}  // namespace Semaphores
