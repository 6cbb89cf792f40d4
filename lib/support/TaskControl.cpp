// Threads started and counted by the library, locks, suspend and resume.
#include "TaskControl.h"

#include <cstdlib>
#include <list>
#include <new>
#include <string>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include "Event.h"
#include "Exceptq.h"
#include "OS2Sem.h"
#include "SplitScreen.h"
#include "Terminal.h"

namespace TaskControl {

namespace {

// Keeps one mutex-guarded list of thread descriptors and starts, ends, suspends and wakes threads
// through it. CreateTask0 reserves a descriptor and starts TaskWrapper, which fills in the thread
// number and wake-up event, runs the code and lets TaskExit remove the entry. Threads of other
// origin get an entry from Adopt and lose it through a thread-local destructor. SuspendMe and
// ResumeTask meet at the entry's event. RecursiveMutex is independent of the list and has its own
// inner mutex and condition.
constexpr std::size_t NameCapacity = 16;
constexpr std::size_t SystemNameCapacity = 15;  // pthread_setname_np limit without NUL

struct Task {
    // Points at a record on TaskWrapper's stack, so it must not be used once that function
    // returns.
    Exceptq::EXCEPTIONREGISTRATIONRECORD* exRegPtr = nullptr;
    bool eqValid = false;
    std::string name;
    // Shared so that a waiter keeps its event even if the descriptor goes.
    std::shared_ptr<platform::Event> WakeUp;
    TaskID threadnum = 0;  // 0 until the thread has started
    bool counted = false;  // started here (the main and adopted threads are not counted)
};

struct TaskStartInfo {
    bool HasParameter = false;
    std::function<void()> TaskCode0;
    std::function<void(void*)> TaskCode1;
    void* parameter = nullptr;
    Task* descriptor = nullptr;
};

struct State {
    std::mutex listLock;
    std::list<Task> tasks;  // newest first; list nodes keep their address
    // Raised before the thread exists and lowered by TaskExit, or by CreateTask0 when the start
    // fails.
    unsigned count = 0;
    std::once_flag typeOnce;
    bool fullScreen = false;
    bool notDetached = false;
};

// Never destroyed: detached threads may still finish while the program ends.
State& S() {
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* s = ::new (storage) State();
    return *s;
}

// The caller holds listLock. An entry without an event belongs to a thread that has not set itself
// up yet; skipping it lets callers use WakeUp unchecked.
std::list<Task>::iterator FindLocked(State& s, TaskID id) {
    for (auto it = s.tasks.begin(); it != s.tasks.end(); ++it)
        if (it->threadnum == id && it->WakeUp) return it;
    return s.tasks.end();
}

// Removes the calling thread's descriptor when it ends, for threads that got
// one without being started here (the main thread, threads of other origin).
struct AdoptedThread {
    bool registered = false;
    ~AdoptedThread() {
        if (registered) TaskExit();
    }
};
thread_local AdoptedThread adopted;

// A thread that already has an entry gets its existing event back and the new name is dropped, so
// repeated calls never add a second entry.
std::shared_ptr<platform::Event> Adopt(State& s, std::string name) {
    std::lock_guard<std::mutex> g(s.listLock);
    const TaskID id = CurrentTaskID();
    auto it = FindLocked(s, id);
    if (it != s.tasks.end()) return it->WakeUp;
    Task t;
    t.name = std::move(name);
    t.threadnum = id;
    t.WakeUp = std::make_shared<platform::Event>();
    s.tasks.push_front(std::move(t));
    adopted.registered = true;
    return s.tasks.front().WakeUp;
}

// The answer is read once and kept, so redirecting standard output later does not change it.
void ReadProcessType(State& s) {
    std::call_once(s.typeOnce, [&s] {
        // The original's full-screen and windowed sessions both mean "a terminal".
        s.notDetached = platform::IsTerminal(STDOUT_FILENO);
        s.fullScreen = s.notDetached;
    });
}

void* TaskWrapper(void* arg) {
    std::unique_ptr<TaskStartInfo> info(static_cast<TaskStartInfo*>(arg));
    Exceptq::EXCEPTIONREGISTRATIONRECORD record;
    State& s = S();
    {
        // Number and event are set under one hold of the lock, so a searching thread finds both or
        // neither.
        std::lock_guard<std::mutex> g(s.listLock);
        Task& d = *info->descriptor;
        // A 16-character name stays whole in the descriptor but loses its last character here,
        // since the system call rejects longer names instead of cutting them.
        const std::string sysname = d.name.substr(0, SystemNameCapacity);
        ::pthread_setname_np(::pthread_self(), sysname.c_str());
        d.threadnum = CurrentTaskID();
        d.WakeUp = std::make_shared<platform::Event>();
        d.exRegPtr = &record;
        d.eqValid = Exceptq::InstallExceptq(record);
    }
    if (info->HasParameter) {
        auto code = std::move(info->TaskCode1);
        void* parameter = info->parameter;
        // The code was moved out first, so the start info can go now instead of lasting as long as
        // the thread.
        info.reset();
        code(parameter);
    } else {
        auto code = std::move(info->TaskCode0);
        info.reset();
        code();
    }
    // Must run while record is still in scope, because the handler is uninstalled through
    // exRegPtr.
    TaskExit();
    return nullptr;
}

// joinHandle null: a detached thread; otherwise it receives the thread to join.
bool CreateTask0(std::unique_ptr<TaskStartInfo> info, std::string_view name,
                 pthread_t* joinHandle = nullptr) {
    State& s = S();
    std::list<Task>::iterator it;
    {
        std::lock_guard<std::mutex> g(s.listLock);
        // Test and increment share one hold of the lock: with 255 counted, one of two simultaneous
        // callers gets the last place and the other is refused.
        if (s.count >= MaxThreads) return false;
        ++s.count;
        Task t;
        t.name = std::string(name.substr(0, NameCapacity));
        t.counted = true;
        s.tasks.push_front(std::move(t));
        // Stays valid while other entries come and go. After a successful start the new thread may
        // erase the entry at any moment, so it is used again only on failure.
        it = s.tasks.begin();
    }
    info->descriptor = &*it;

    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc == 0) {
        ::pthread_attr_setstacksize(&attr, ThreadStackSize);
        ::pthread_attr_setdetachstate(
            &attr, joinHandle != nullptr ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
        pthread_t th;
        // Ownership is given up before the call, since the new thread may free the info before
        // pthread_create returns.
        TaskStartInfo* raw = info.release();
        rc = ::pthread_create(&th, &attr, TaskWrapper, raw);
        if (rc != 0) info.reset(raw);  // the thread never took it
        else if (joinHandle != nullptr) *joinHandle = th;
        ::pthread_attr_destroy(&attr);
    }
    // No thread will run TaskExit for this entry, so the entry and its place in the count are
    // taken back here.
    if (rc != 0) {
        std::lock_guard<std::mutex> g(s.listLock);
        s.tasks.erase(it);
        --s.count;
        return false;
    }
    return true;
}

}  // namespace

void Start() {
    State& s = S();
    ReadProcessType(s);
    Adopt(s, "*MAIN*");
}

bool CreateTask(std::function<void()> code, int /*priority*/, std::string_view name) {
    auto info = std::make_unique<TaskStartInfo>();
    info->TaskCode0 = std::move(code);
    return CreateTask0(std::move(info), name);
}

bool CreateTask1(std::function<void(void*)> code, int /*priority*/, std::string_view name,
                 void* parameter) {
    auto info = std::make_unique<TaskStartInfo>();
    info->HasParameter = true;
    info->TaskCode1 = std::move(code);
    info->parameter = parameter;
    return CreateTask0(std::move(info), name);
}

static_assert(sizeof(pthread_t) <= sizeof(unsigned long));

bool CreateJoinableTask(std::function<void()> code, std::string_view name, JoinableTask& task) {
    // Overwriting a started handle would lose the only means of joining its thread.
    if (task.started_) return false;
    auto info = std::make_unique<TaskStartInfo>();
    info->TaskCode0 = std::move(code);
    pthread_t th{};
    if (!CreateTask0(std::move(info), name, &th)) return false;
    task.thread_ = static_cast<unsigned long>(th);
    task.started_ = true;
    return true;
}

JoinableTask::JoinableTask(JoinableTask&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

JoinableTask& JoinableTask::operator=(JoinableTask&& other) noexcept {
    if (this != &other) {
        // Assignment blocks until the thread this handle already holds has ended.
        join();
        thread_ = other.thread_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

JoinableTask::~JoinableTask() { join(); }

void JoinableTask::join() {
    if (!started_) return;
    // Cleared first, so a second call returns early; joining the same thread twice is undefined.
    started_ = false;
    ::pthread_join(static_cast<pthread_t>(thread_), nullptr);
}

void TaskExit() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.listLock);
    auto it = FindLocked(s, CurrentTaskID());
    if (it == s.tasks.end()) return;
    if (it->eqValid && it->exRegPtr != nullptr) Exceptq::UninstallExceptq(*it->exRegPtr);
    it->WakeUp->Reset();
    // Copied because erasing destroys the entry.
    const bool counted = it->counted;
    s.tasks.erase(it);
    if (counted) --s.count;
}

// Includes threads being started that have not run yet.
unsigned ThreadCount() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.listLock);
    return s.count;
}

// The caller holds mutex_.
bool RecursiveMutex::FreeForMe() const { return count_ == 0 || owner_ == std::this_thread::get_id(); }

void RecursiveMutex::lock() {
    std::unique_lock<std::mutex> g(mutex_);
    // The condition is tested before any waiting, so an owner locking again passes straight
    // through and count_ goes from 1 to 2.
    cond_.wait(g, [this] { return FreeForMe(); });
    owner_ = std::this_thread::get_id();
    ++count_;
}

bool RecursiveMutex::try_lock() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!FreeForMe()) return false;
    owner_ = std::this_thread::get_id();
    ++count_;
    return true;
}

bool RecursiveMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(mutex_);
    // A deadline already past still succeeds if the mutex is free or already owned by the caller.
    if (!cond_.wait_until(g, deadline, [this] { return FreeForMe(); })) return false;
    owner_ = std::this_thread::get_id();
    ++count_;
    return true;
}

void RecursiveMutex::unlock() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (count_ == 0 || owner_ != std::this_thread::get_id()) return;
        // After two locks the first unlock only lowers count_ to 1; the second reaches 0, clears
        // the owner and wakes a waiter.
        if (--count_ != 0) return;
        owner_ = std::thread::id();
    }
    // One waiter is enough, as only one could take the mutex.
    cond_.notify_one();
}

void CreateLock(Lock& L) { L = std::make_unique<RecursiveMutex>(); }

void DestroyLock(Lock& L) { L.reset(); }

void Obtain(const Lock& L) {
    if (!L) Crash("Obtain on nonexistent lock");
    OS2Sem::WaitOnSemaphore(*L);
}

void Release(const Lock& L) {
    if (!L) Crash("Release of nonexistent lock");
    L->unlock();
}

TaskID CurrentTaskID() { return static_cast<TaskID>(::gettid()); }

namespace {
std::shared_ptr<platform::Event> AdoptMe(State& s) {
    char sysname[16] = "";
    ::pthread_getname_np(::pthread_self(), sysname, sizeof sysname);
    // On Linux the main thread's identifier equals the process identifier: in process 500, thread
    // 500 becomes "*MAIN*" and thread 503 keeps its system name.
    return Adopt(s, CurrentTaskID() == static_cast<TaskID>(::getpid()) ? "*MAIN*" : sysname);
}
}  // namespace

void RegisterMe() { (void)AdoptMe(S()); }

bool SuspendMe(TaskID id, std::int32_t TimeLimit) {
    State& s = S();
    std::shared_ptr<platform::Event> ev;
    {
        // Only the lookup holds listLock. Waiting with it held would block ResumeTask, which needs
        // it to post.
        std::lock_guard<std::mutex> g(s.listLock);
        auto it = FindLocked(s, id);
        if (it != s.tasks.end()) ev = it->WakeUp;
    }
    if (!ev) {
        // Nothing would ever wake a thread that is not ours.
        if (id != CurrentTaskID()) return true;
        ev = AdoptMe(s);
    }
    return OS2Sem::TimedWaitOnSemaphore(*ev, TimeLimit < 0 ? -1 : TimeLimit);
}

bool ResumeTask(TaskID id) {
    State& s = S();
    // Held across the post, so the entry cannot be erased between finding and using it.
    std::lock_guard<std::mutex> g(s.listLock);
    auto it = FindLocked(s, id);
    if (it == s.tasks.end()) return false;
    it->WakeUp->Post();
    return true;
}

// ReportLine waits at most two seconds for the screen lock, so a lock held elsewhere does not
// prevent the abort.
void Crash(std::string_view message) {
    SplitScreen::ReportLine(message);
    std::abort();
}

// Reads the process type on demand, so it also works before Start.
bool IsFullScreen() {
    State& s = S();
    ReadProcessType(s);
    return s.fullScreen;
}

bool NotDetached() {
    State& s = S();
    ReadProcessType(s);
    return s.notDetached;
}

}  // namespace TaskControl
