// Watchdog: armed time-outs ordered by deadline on the steady clock, a
// watchdog thread that notices expiry and a killer thread that runs handlers.
#include "Watchdog.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "TaskControl.h"

namespace Watchdog {

using Clock = std::chrono::steady_clock;

namespace {
enum class Phase { idle, armed, queued, running };
}

struct WatchListEntry {
    std::uint32_t timeout = 0;
    TransLog::LogRef logID;
    Handler tocall;
    Phase phase = Phase::idle;
    bool freeAfterCall = false;  // removed from inside its own handler
    std::multimap<Clock::time_point, WatchListEntry*>::iterator pos;
};

namespace {

struct State {
    // One lock for the watch list and the kill queue: a removal must see an
    // entry's place in either atomically.
    std::mutex access;
    std::condition_variable listChanged;  // wakes the watchdog thread
    std::condition_variable killCount;    // wakes the killer thread
    std::condition_variable callDone;     // a handler call has returned
    // Equal deadlines keep their insertion order (multimap inserts at the upper bound).
    std::multimap<Clock::time_point, WatchListEntry*> list;
    // When the waiting watchdog thread wakes by itself: an entry due later
    // needs no wake-up (one per connection otherwise).
    Clock::time_point wakesAt = Clock::time_point::max();
    std::deque<WatchListEntry*> KillQ;
    bool ShutDown = true;
    TaskControl::JoinableTask watchdog;
    TaskControl::JoinableTask killer;
    std::thread::id killerId;
    TransLog::TransactionLogID LogID;
    TransLog::TransactionLogID LogIDk;
};

// Never destroyed: a thread may still log or look up while the program
// exits, and no destructor should run work at exit.
State& S() {
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* s = ::new (storage) State();
    return *s;
}

// access held.
void ReinsertI(WatchListEntry* e) {
    State& s = S();
    auto deadline = Clock::now() + std::chrono::seconds(e->timeout);
    e->pos = s.list.emplace(deadline, e);
    e->phase = Phase::armed;
    if (e->pos == s.list.begin() && deadline < s.wakesAt) s.listChanged.notify_all();
}

// access held.
void DetachFromListI(WatchListEntry* e) {
    State& s = S();
    s.list.erase(e->pos);
    e->pos = s.list.end();
    e->phase = Phase::idle;
}

void WatchdogThread() {
    State& s = S();
    ::pthread_setname_np(::pthread_self(), "watchdog");
    TransLog::LogThreadID(s.LogID);
    std::unique_lock lk(s.access);
    while (!s.ShutDown) {
        if (s.list.empty()) {
            s.wakesAt = Clock::now() + std::chrono::seconds(17);
            s.listChanged.wait_until(lk, s.wakesAt);
            s.wakesAt = Clock::time_point::max();
            continue;
        }
        auto head = s.list.begin();
        // A copy: the entry may be removed while the thread waits.
        const Clock::time_point due = head->first;
        if (Clock::now() < due) {
            s.wakesAt = due;
            s.listChanged.wait_until(lk, due);
            s.wakesAt = Clock::time_point::max();
            continue;
        }
        WatchListEntry* e = head->second;
        TransLog::LogTransactionL(e->logID, "Timeout detected in watchdog thread");
        DetachFromListI(e);
        e->phase = Phase::queued;
        s.KillQ.push_back(e);
        s.killCount.notify_one();
    }
}

void KillerThread() {
    State& s = S();
    ::pthread_setname_np(::pthread_self(), "killer");
    TransLog::LogThreadID(s.LogIDk);
    std::unique_lock lk(s.access);
    // Set by the thread itself: Remove asks it while this thread may be inside a handler.
    s.killerId = std::this_thread::get_id();
    for (;;) {
        s.killCount.wait(lk, [&] { return s.ShutDown || !s.KillQ.empty(); });
        if (s.ShutDown) break;
        WatchListEntry* e = s.KillQ.front();
        s.KillQ.pop_front();
        e->phase = Phase::running;
        lk.unlock();
        if (e->tocall) e->tocall();
        lk.lock();
        if (e->freeAfterCall) {
            std::default_delete<WatchListEntry>()(e);
        } else {
            e->phase = Phase::idle;
        }
        s.callDone.notify_all();
    }
}

void Remove(WatchListEntry* e) {
    if (e == nullptr) return;
    State& s = S();
    std::unique_lock lk(s.access);
    switch (e->phase) {
        case Phase::armed:
            DetachFromListI(e);
            break;
        case Phase::queued:
            for (auto it = s.KillQ.begin(); it != s.KillQ.end(); ++it) {
                if (*it == e) {
                    s.KillQ.erase(it);
                    break;
                }
            }
            e->phase = Phase::idle;
            break;
        case Phase::running:
            if (std::this_thread::get_id() == s.killerId) {
                // Inside its own handler: the killer frees it after the call.
                e->freeAfterCall = true;
                return;
            }
            s.callDone.wait(lk, [&] { return e->phase != Phase::running; });
            break;
        case Phase::idle:
            break;
    }
    lk.unlock();
    std::default_delete<WatchListEntry>()(e);
}

}  // namespace

void WatchDeleter::operator()(WatchListEntry* p) const noexcept { Remove(p); }

void Start() {
    State& s = S();
    std::lock_guard lk(s.access);
    if (!s.ShutDown) return;
    s.ShutDown = false;
    s.LogID = TransLog::CreateLogID("watch  ");
    s.LogIDk = TransLog::CreateLogID("killer ");
    // Started through TaskControl for the crash-report handler; joined at Stop.
    if (!TaskControl::CreateJoinableTask(WatchdogThread, "watchdog", s.watchdog) ||
        !TaskControl::CreateJoinableTask(KillerThread, "killer", s.killer))
        TaskControl::Crash("Watchdog: cannot start its threads");
}

void Stop() {
    State& s = S();
    TaskControl::JoinableTask w, k;
    {
        std::lock_guard lk(s.access);
        if (s.ShutDown) return;
        s.ShutDown = true;
        w = std::move(s.watchdog);
        k = std::move(s.killer);
    }
    s.listChanged.notify_all();
    s.killCount.notify_all();
    if (w.joinable()) w.join();
    if (k.joinable()) k.join();
    std::lock_guard lk(s.access);
    // Queued handlers are dropped; their entries stay with their owners.
    for (WatchListEntry* e : s.KillQ) e->phase = Phase::idle;
    s.KillQ.clear();
    s.killerId = std::thread::id();
    TransLog::DiscardLogID(s.LogID);
    TransLog::DiscardLogID(s.LogIDk);
}

WatchListPointer AddToWatches(std::uint32_t seconds, TransLog::LogRef logID, Handler handler) {
    auto owned = std::make_unique<WatchListEntry>();
    WatchListEntry* e = owned.get();
    e->timeout = seconds;
    e->logID = logID;
    e->tocall = std::move(handler);
    WatchListPointer p(owned.release());
    State& s = S();
    std::lock_guard lk(s.access);
    e->pos = s.list.end();
    ReinsertI(e);
    return p;
}

WatchListPointer AddToWatches(std::uint32_t seconds, TransLog::LogRef logID, PlainHandler handler,
                              void* arg) {
    Handler h;
    if (handler != nullptr) h = [handler, arg] { handler(arg); };
    return AddToWatches(seconds, logID, std::move(h));
}

void KickWatchdog(const WatchListPointer& ID) {
    if (!ID) return;
    State& s = S();
    std::lock_guard lk(s.access);
    WatchListEntry* e = ID.get();
    if (e->phase != Phase::armed) return;
    DetachFromListI(e);
    ReinsertI(e);
}

void RemoveFromWatches(WatchListPointer& ID) { ID.reset(); }

}  // namespace Watchdog
