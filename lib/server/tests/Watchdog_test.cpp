// Watchdog: expiry order, kicks, removal (armed, queued and running) and a
// shutdown that does not wait out the thread's sleep.
#include "Watchdog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServerTestUtil.h"
#include "TaskControl.h"

using namespace servertest;
using namespace std::chrono_literals;

namespace {

class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        TransLog::StartOptions o;
        o.initialDirectory = dir.path();
        TransLog::Start(o);
        TransLog::StartTransactionLogging(dir / "watch.log", 1);
        Watchdog::Start();
    }
    void TearDown() override {
        Watchdog::Stop();
        TransLog::Finish();
    }

    // Records handler calls in order.
    struct Calls {
        std::mutex m;
        std::vector<int> order;
        void Add(int v) {
            std::lock_guard lk(m);
            order.push_back(v);
        }
        std::vector<int> Get() {
            std::lock_guard lk(m);
            return order;
        }
    };

    TempDir dir;
};

TEST_F(WatchdogTest, ExpiredEntryIsLoggedUnderItsOwnerAndHandledOnce) {
    auto owner = TransLog::CreateLogID("owner");
    Calls calls;
    std::thread::id handlerThread;
    auto w = Watchdog::AddToWatches(0, owner, [&] {
        handlerThread = std::this_thread::get_id();
        calls.Add(1);
    });
    ASSERT_TRUE(WaitFor([&] { return calls.Get().size() == 1; }));
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    Watchdog::KickWatchdog(w);  // ran out already: not re-armed
    Watchdog::RemoveFromWatches(w);
    EXPECT_FALSE(w);
    TransLog::FlushLog();
    std::string log = ReadFile(dir / "WATCH.LOG");
    const std::string line = "owner  Timeout detected in watchdog thread\n";
    auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Timeout detected", first + line.size()), std::string::npos);
    EXPECT_EQ(calls.Get().size(), 1u);
}

// The library's threads are TaskControl tasks (counted, with the crash-report
// handler), and Stop and Finish join them.
TEST_F(WatchdogTest, LibraryThreadsAreCountedTasksJoinedAtFinish) {
    const unsigned running = TaskControl::ThreadCount();  // watchdog, killer, log writer
    Watchdog::Stop();
    EXPECT_EQ(TaskControl::ThreadCount(), running - 2);
    TransLog::Finish();
    EXPECT_EQ(TaskControl::ThreadCount(), running - 3);
    TransLog::StartOptions o;
    o.initialDirectory = dir.path();
    TransLog::Start(o);
    TransLog::StartTransactionLogging(dir / "watch.log", 1);
    Watchdog::Start();
    EXPECT_EQ(TaskControl::ThreadCount(), running);
}

TEST_F(WatchdogTest, EntriesRunOutInOrderOfTheirDeadlines) {
    Calls calls;
    auto late = Watchdog::AddToWatches(2, nullptr, [&] { calls.Add(2); });
    auto early = Watchdog::AddToWatches(1, nullptr, [&] { calls.Add(1); });
    auto same = Watchdog::AddToWatches(2, nullptr, [&] { calls.Add(3); });
    ASSERT_TRUE(WaitFor([&] { return calls.Get().size() == 3; }));
    EXPECT_EQ(calls.Get(), (std::vector<int>{1, 2, 3}));
}

TEST_F(WatchdogTest, RemovalBeforeExpiryNeverCallsTheHandler) {
    Calls calls;
    std::vector<Watchdog::WatchListPointer> removed;
    for (int i = 0; i < 20; ++i) removed.push_back(Watchdog::AddToWatches(1, nullptr, [&] { calls.Add(-1); }));
    for (auto& w : removed) Watchdog::RemoveFromWatches(w);
    // A later sentinel: once it has run, every earlier deadline has passed.
    auto sentinel = Watchdog::AddToWatches(2, nullptr, [&] { calls.Add(7); });
    ASSERT_TRUE(WaitFor([&] { return !calls.Get().empty(); }));
    EXPECT_EQ(calls.Get(), std::vector<int>{7});
    TransLog::FlushLog();
    EXPECT_EQ(ReadFile(dir / "WATCH.LOG").find("Timeout detected"), std::string::npos);
}

TEST_F(WatchdogTest, KickingKeepsAnEntryAlive) {
    Calls calls;
    auto kicked = Watchdog::AddToWatches(2, nullptr, [&] { calls.Add(1); });
    auto sentinel = Watchdog::AddToWatches(3, nullptr, [&] { calls.Add(2); });
    // Kick until the sentinel has run; the kicked entry then had 3 s without
    // running out only because of the kicks.
    ASSERT_TRUE(WaitFor([&] {
        Watchdog::KickWatchdog(kicked);
        return !calls.Get().empty();
    }));
    EXPECT_EQ(calls.Get().front(), 2);
}

// A removal that meets the handler running waits for it to return, so the
// owner may free what the handler uses as soon as the removal returns.
TEST_F(WatchdogTest, RemovalWaitsForARunningHandler) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> finished{false};
    auto w = Watchdog::AddToWatches(0, nullptr, [&] {
        std::unique_lock lk(m);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        finished = true;
    });
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return entered; }));
    }
    std::thread remover([&] { Watchdog::RemoveFromWatches(w); });
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    remover.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(w);
}

// A handler queued behind a blocked one is withdrawn by its removal.
TEST_F(WatchdogTest, RemovalWithdrawsAQueuedHandler) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    Calls calls;
    auto blocker = Watchdog::AddToWatches(0, nullptr, [&] {
        std::unique_lock lk(m);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return entered; }));
    }
    auto owner = TransLog::CreateLogID("queued");
    auto queued = Watchdog::AddToWatches(0, owner, [&] { calls.Add(-1); });
    // Once its time-out is logged it waits in the kill queue behind the blocker.
    ASSERT_TRUE(WaitFor([&] {
        TransLog::FlushLog();
        return ReadFile(dir / "WATCH.LOG").find("queued  Timeout detected") != std::string::npos;
    }));
    Watchdog::RemoveFromWatches(queued);
    auto after = Watchdog::AddToWatches(0, nullptr, [&] { calls.Add(9); });
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitFor([&] { return !calls.Get().empty(); }));
    EXPECT_EQ(calls.Get(), std::vector<int>{9});
}

TEST_F(WatchdogTest, AHandlerMayRemoveItsOwnEntry) {
    std::atomic<bool> done{false};
    Watchdog::WatchListPointer w;
    std::mutex m;
    std::unique_lock lk(m);
    w = Watchdog::AddToWatches(0, nullptr, [&] {
        std::lock_guard g(m);
        Watchdog::RemoveFromWatches(w);
        done = true;
    });
    lk.unlock();
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    EXPECT_FALSE(w);
}

TEST(WatchdogShutdown, StopReturnsPromptlyWhateverIsArmed) {
    TempDir dir;
    TransLog::StartOptions o;
    o.initialDirectory = dir.path();
    TransLog::Start(o);
    for (int round = 0; round < 3; ++round) {
        Watchdog::Start();
        std::atomic<bool> called{false};
        Watchdog::WatchListPointer w;
        if (round == 1) w = Watchdog::AddToWatches(100000, nullptr, [&] { called = true; });
        std::this_thread::sleep_for(20ms);  // let the thread go to sleep first
        auto start = std::chrono::steady_clock::now();
        Watchdog::Stop();
        // Hang guard only: the empty-list sleep alone would be 17 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        Watchdog::RemoveFromWatches(w);
        EXPECT_FALSE(called);
    }
    TransLog::Finish();
}

}  // namespace
