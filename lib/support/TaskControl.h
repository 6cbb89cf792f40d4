// Threads started and counted by the library, mutual-exclusion locks, and the
// per-thread suspend/resume mechanism that counting semaphores build on.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace TaskControl {

using TaskID = std::uint32_t;  // the system thread identifier (gettid)

inline constexpr unsigned MaxThreads = 256;
inline constexpr std::size_t ThreadStackSize = 512 * 1024;

// Module start: registers the calling (main) thread as "*MAIN*" and reads the
// process type. Call once from main before other threads exist.
void Start();

// Starts a thread with a 512 KB stack running code; the name (cut to 15
// characters for the system) labels the thread. The priority is accepted for
// compatibility and ignored. false when 256 threads are already counted or the
// thread could not be made.
bool CreateTask(std::function<void()> code, int priority, std::string_view name);
bool CreateTask1(std::function<void(void*)> code, int priority, std::string_view name,
                 void* parameter);

// A counted thread, with the crash-report handler like every thread started
// here, that its starter waits for at finish (the library's own threads).
// Destroying a started, unjoined handle joins it.
class JoinableTask {
public:
    JoinableTask() = default;
    JoinableTask(JoinableTask&& other) noexcept;
    JoinableTask& operator=(JoinableTask&& other) noexcept;
    JoinableTask(const JoinableTask&) = delete;
    JoinableTask& operator=(const JoinableTask&) = delete;
    ~JoinableTask();

    bool joinable() const { return started_; }
    void join();

private:
    friend bool CreateJoinableTask(std::function<void()>, std::string_view, JoinableTask&);
    unsigned long thread_ = 0;  // pthread_t
    bool started_ = false;
};

// As CreateTask, but the thread is joined through `task` (which must be
// empty). false, with `task` left empty, when the thread could not be made.
bool CreateJoinableTask(std::function<void()> code, std::string_view name, JoinableTask& task);

// Ends the calling thread's bookkeeping; the wrapper of every thread started
// here calls it when the thread's code returns. A second call does nothing.
void TaskExit();

unsigned ThreadCount();

// A mutex that its owner may take again (and then releases as often), with
// waits that can be limited on the steady clock. Built on a condition variable
// so that thread checkers see every wait. A release by a thread that does not
// own it is ignored.
class RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock();
    bool try_lock();
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        return try_lock_until(std::chrono::steady_clock::now() + d);
    }
    void unlock();

private:
    bool FreeForMe() const;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::thread::id owner_;
    unsigned count_ = 0;
};

// A lock is a recursive mutex, created unowned; Obtain waits without limit.
using Lock = std::unique_ptr<RecursiveMutex>;
void CreateLock(Lock& L);
void DestroyLock(Lock& L);
void Obtain(const Lock& L);
void Release(const Lock& L);

// Obtain/Release bracket for one scope.
class LockHolder {
public:
    explicit LockHolder(const Lock& L) : lock_(L) { Obtain(lock_); }
    ~LockHolder() { Release(lock_); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    const Lock& lock_;
};

TaskID CurrentTaskID();

// Gives the calling thread a descriptor if it has none (a thread of other
// origin), so that ResumeTask reaches it. Call before making the thread
// findable by others, e.g. before queueing it on a semaphore.
void RegisterMe();

// Waits on the thread's wake-up event for at most TimeLimit milliseconds
// (negative: no limit); true when the time ran out. A thread that was not
// started here gets a descriptor on its first call, kept until it ends.
bool SuspendMe(TaskID id, std::int32_t TimeLimit);

// Posts the thread's wake-up event; a wake-up that comes before the thread
// suspends itself is kept. false when no thread with that identifier is known.
bool ResumeTask(TaskID id);

// Writes message and a line end to the screen under the screen lock (to the
// standard error stream when the process has no screen) and aborts.
[[noreturn]] void Crash(std::string_view message);

// The process type: standard output a terminal means full-screen and not detached.
bool IsFullScreen();
bool NotDetached();

}  // namespace TaskControl
