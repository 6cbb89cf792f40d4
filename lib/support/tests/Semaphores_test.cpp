// Tests of counting semaphores, timed waits and the semaphore error reports.
#include "Semaphores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "OS2Sem.h"
#include "SplitScreen.h"
#include "TaskControl.h"
#include "Timer.h"

namespace {

constexpr std::int32_t Patience = 20000;  // ms; only reached when something is broken

// Waits (bounded) until the semaphore's value is v, i.e. until -v threads queue.
bool ValueReaches(Semaphores::SemaphorePtr s, std::int32_t v) {
    for (int i = 0; i < 4000; ++i) {
        if (Semaphores::SemVal(s) == v) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class SemaphoreTest : public ::testing::Test {
protected:
    // Google Test builds a new fixture for each test, so each starts with value 0 and nobody
    // queued.
    void SetUp() override {
        TaskControl::Start();
        Semaphores::CreateSemaphore(s_, 0);
    }
    Semaphores::Semaphore s_;
};

TEST_F(SemaphoreTest, CreateGivesTheInitialValueAndDestroyLeavesNil) {
    Semaphores::Semaphore big;
    EXPECT_TRUE(Semaphores::IsNilSemaphore(big));
    // The largest 32-bit signed value: one more increment would overflow, so Signal must leave it
    // as it is.
    Semaphores::CreateSemaphore(big, 2147483647);
    EXPECT_FALSE(Semaphores::IsNilSemaphore(big));
    EXPECT_EQ(Semaphores::SemVal(big), 2147483647);
    EXPECT_EQ(big->marker, 1u);
    Semaphores::Signal(big);  // no overflow at the top
    EXPECT_EQ(Semaphores::SemVal(big), 2147483647);
    Semaphores::DestroySemaphore(big);
    EXPECT_TRUE(Semaphores::IsNilSemaphore(big));
}

TEST_F(SemaphoreTest, ThreeSignalsThenTimedWaitSpecialTakesThemAll) {
    for (int i = 0; i < 3; ++i) Semaphores::Signal(s_);
    EXPECT_EQ(Semaphores::SemVal(s_), 3);
    // Starts as the opposite of the expected result, so a call that never set it would fail the
    // test.
    bool timedOut = true;
    Timer::TimedWaitSpecial(s_, Patience, timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(Semaphores::SemVal(s_), 0);
}

TEST_F(SemaphoreTest, TimedWaitTakesOneSignalOnly) {
    for (int i = 0; i < 3; ++i) Semaphores::Signal(s_);
    bool timedOut = true;
    Timer::TimedWait(s_, Patience, timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(Semaphores::SemVal(s_), 2);
    Semaphores::Wait(s_);
    EXPECT_EQ(Semaphores::SemVal(s_), 1);
}

TEST_F(SemaphoreTest, TimedWaitThatTimesOutLeavesTheValue) {
    struct Case {
        std::int32_t limit;
        bool special;
    };
    // Queueing takes the value to -1, and a time-out must bring it back to 0 and remove the entry.
    // Limits 0 and -5 must count as run out, not as waiting for ever; the last case takes the
    // special path.
    for (Case c : {Case{1, false}, Case{0, false}, Case{-5, false}, Case{1, true}}) {
        bool timedOut = false;
        Semaphores::TimedWaitInternal(s_.get(), c.limit, c.special, timedOut);
        EXPECT_TRUE(timedOut) << "limit " << c.limit;
        EXPECT_EQ(Semaphores::SemVal(s_), 0) << "limit " << c.limit;
        EXPECT_TRUE(s_->queue.empty());
    }
    // Also while another thread waits: its place in the queue is kept.
    std::thread waiter([this] { Semaphores::Wait(s_); });
    // With the waiter at -1, the timed wait takes the value to -2 and back; the queue size checked
    // below shows that one entry, the waiter's, is left.
    ASSERT_TRUE(ValueReaches(s_.get(), -1));
    bool timedOut = false;
    Timer::TimedWait(s_, 1, timedOut);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(Semaphores::SemVal(s_), -1);
    EXPECT_EQ(s_->queue.size(), 1u);
    Semaphores::Signal(s_);
    waiter.join();
    EXPECT_EQ(Semaphores::SemVal(s_), 0);
}

TEST_F(SemaphoreTest, WaitersAreWokenInArrivalOrder) {
    constexpr int N = 6;
    Semaphores::Semaphore woke;
    Semaphores::CreateSemaphore(woke, 0);
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            Semaphores::Wait(s_);
            {
                std::lock_guard<std::mutex> g(m);
                order.push_back(i);
            }
            Semaphores::Signal(woke);
        });
        ASSERT_TRUE(ValueReaches(s_.get(), -(i + 1))) << "waiter " << i;  // queued before the next starts
    }
    for (int i = 0; i < N; ++i) {
        // One waiter at a time: woke is signalled after the push, so the next Signal cannot let a
        // later thread write its number first.
        Semaphores::Signal(s_);
        bool timedOut = true;
        Timer::TimedWait(woke, Patience, timedOut);
        ASSERT_FALSE(timedOut);
    }
    for (auto& t : threads) t.join();
    const std::vector<int> expected{0, 1, 2, 3, 4, 5};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(Semaphores::SemVal(s_), 0);
}

TEST_F(SemaphoreTest, SignalForAWaiterThatHasGoneGoesToTheNext) {
    std::thread waiter([this] { Semaphores::Wait(s_); });
    ASSERT_TRUE(ValueReaches(s_.get(), -1));
    {
        // A queued thread that no longer exists, ahead of the real one.
        std::lock_guard<std::mutex> g(s_->access);
        s_->queue.push_front(0x7ffffff0u);
        // The made-up entry needs its own count, giving -2 for two in the queue. One Signal must
        // then add 2: one for the entry that cannot be resumed, one for the real waiter.
        --s_->value;
    }
    Semaphores::Signal(s_);
    waiter.join();
    EXPECT_EQ(Semaphores::SemVal(s_), 0);
    EXPECT_TRUE(s_->queue.empty());
}

// A Signal that takes a timed waiter off the queue just as its time runs out
// must count as received, and leave no wake-up behind that would cut short the
// thread's next wait.
TEST_F(SemaphoreTest, SignalRacingATimeOutLeavesNoStaleWakeUp) {
    std::atomic<int> stage{0};
    bool firstTimedOut = true, secondTimedOut = false;
    std::int32_t valueAfterSecond = 99;
    std::thread waiter([&] {
        Timer::TimedWait(s_, 50, firstTimedOut);
        stage = 1;
        // Must last its full 30 ms: the resume sent for the first wait may arrive late, and must
        // not end this one.
        Timer::TimedWait(s_, 30, secondTimedOut);
        valueAfterSecond = Semaphores::SemVal(s_);
    });
    ASSERT_TRUE(ValueReaches(s_.get(), -1));
    TaskControl::TaskID id;
    {
        // Hold the record past the waiter's time limit, then do what Signal does.
        std::lock_guard<std::mutex> g(s_->access);
        // The wait runs out after 50 ms while access is held for 120 ms. By the time the waiter
        // can look at the queue its entry is gone, so it must report a received signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        ++s_->value;
        id = s_->queue.front();
        s_->queue.pop_front();
    }
    // Sent after access is released, so the waiter may already be past its first wait; the thread
    // still exists, so true is expected.
    EXPECT_TRUE(TaskControl::ResumeTask(id));
    waiter.join();
    EXPECT_FALSE(firstTimedOut);
    EXPECT_TRUE(secondTimedOut);
    EXPECT_EQ(valueAfterSecond, 0);
    EXPECT_TRUE(s_->queue.empty());
}

// A thread that TaskControl did not start must be known before it queues:
// a Signal that comes between queueing and the first suspension would
// otherwise find nobody to wake and be lost. Fresh threads, many rounds,
// so that the Signal lands in that window now and then.
TEST_F(SemaphoreTest, OutsideThreadsMissNoSignalRightAfterQueueing) {
    for (bool timed : {false, true}) {
        for (int round = 0; round < 2000; ++round) {
            std::atomic<bool> done{false};
            bool timedOut = false;
            std::thread waiter([&] {
                if (timed)
                    Timer::TimedWait(s_, 5000, timedOut);
                else
                    Semaphores::Wait(s_.get());
                done = true;
            });
            // Signal as soon as the waiter has queued.
            for (int spin = 0; Semaphores::SemVal(s_.get()) != -1 && spin < 20'000'000; ++spin) {
            }
            // The loop above spins without sleeping, because a 5 ms pause as in ValueReaches would
            // miss the window; its count bounds it if the waiter never queues.
            Semaphores::Signal(s_.get());
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Patience);
            while (!done && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (!done) {
                // join would hang here, and destroying a joinable std::thread ends the process, so
                // the thread is let go before the test fails.
                waiter.detach();
                FAIL() << (timed ? "timed wait" : "wait") << " never returned in round " << round;
            }
            waiter.join();
            ASSERT_EQ(Semaphores::SemVal(s_.get()), 0) << "round " << round << (timed ? " (timed)" : "");
        }
    }
}

TEST_F(SemaphoreTest, NullSemaphoreTimedWaitsDoNothing) {
    // TimedWait starts from true and TimedWaitSpecial from false, and both values must survive.
    // Null is harmless only through Timer: TimedWaitInternal ends the process on it, as the death
    // test below expects.
    bool timedOut = true;
    Timer::TimedWait(nullptr, 1, timedOut);
    EXPECT_TRUE(timedOut);
    timedOut = false;
    Timer::TimedWaitSpecial(nullptr, 1, timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(Semaphores::SemVal(nullptr), 0);
    EXPECT_TRUE(Semaphores::IsNilSemaphore(nullptr));
}

TEST_F(SemaphoreTest, SSignalWritesItsLineThenSignals) {
    ::testing::internal::CaptureStdout();
    Semaphores::SSignal("Updater", s_);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Updater SSignal\n");
    EXPECT_EQ(Semaphores::SemVal(s_), 1);
}

TEST_F(SemaphoreTest, CorruptedMarkerIsReportedAndTheOperationGoesOn) {
    SplitScreen::StartOn(-1, 25, 80);
    // CreateSemaphore sets the marker to 1, so 7 counts as corrupted. Each of the three calls
    // below reports it on a row of its own and still does its work: the value goes to 1, to 0, and
    // is 0 again after the time-out.
    s_->marker = 7;
    Semaphores::Signal(s_);
    Semaphores::Wait(s_);
    bool timedOut = false;
    Timer::TimedWait(s_, 1, timedOut);
    EXPECT_TRUE(timedOut);
    const char* expected[] = {"In Signal, Semaphore corrupted", "In Wait, Semaphore corrupted",
                              "In TimedWaitInternal, Semaphore corrupted"};
    for (unsigned row = 0; row < 3; ++row) {
        const std::string text = SplitScreen::RowText(row);
        // Cuts the padding blanks; on a blank row find_last_not_of gives npos, and npos + 1 is 0,
        // so the text is empty.
        EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), expected[row]);
    }
    EXPECT_EQ(Semaphores::SemVal(s_), 0);
}

TEST(OS2Sem, EventWaitResetsTheEvent) {
    platform::Event ev;
    // True means that the time ran out. A successful wait also takes the post away, so one Post
    // lets one wait through.
    EXPECT_TRUE(OS2Sem::TimedWaitOnSemaphore(ev, 0));
    ev.Post();
    EXPECT_FALSE(OS2Sem::TimedWaitOnSemaphore(ev, 0));
    EXPECT_FALSE(ev.IsPosted());
    ev.Post();
    EXPECT_FALSE(OS2Sem::WaitOnSemaphore(ev));
    EXPECT_FALSE(ev.IsPosted());
}

TEST(OS2Sem, MutexWaitTimesOutWhileAnotherThreadOwnsIt) {
    TaskControl::RecursiveMutex m;
    EXPECT_FALSE(OS2Sem::TimedWaitOnSemaphore(m, 0));
    // Tried from another thread because the mutex is recursive: its owner would get it again at
    // once.
    std::thread([&] { EXPECT_TRUE(OS2Sem::TimedWaitOnSemaphore(m, 1)); }).join();
    m.unlock();
    std::thread([&] {
        EXPECT_FALSE(OS2Sem::WaitOnSemaphore(m));
        m.unlock();
    }).join();
}

TEST(SemaphoreDeath, FatalConditionsWriteTheirMessage) {
    // The threadsafe style starts the test binary afresh for each death check instead of only
    // forking, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Semaphores::Wait(nullptr), "Wait on nonexistent semaphore\n");
    EXPECT_DEATH(Semaphores::Signal(nullptr), "Signal on nonexistent semaphore\n");
    bool timedOut;
    EXPECT_DEATH(Semaphores::TimedWaitInternal(nullptr, 5, false, timedOut),
                 "Wait on nonexistent semaphore\n");
    EXPECT_DEATH(OS2Sem::SemError(OS2Sem::mutex, 105), "Mutex semaphore error 105\n");
    EXPECT_DEATH(OS2Sem::SemError(OS2Sem::event, 6), "Event semaphore error 6\n");
    EXPECT_DEATH(OS2Sem::SemError(7, 0), "Unknown semaphore error 0\n");
}

}  // namespace
