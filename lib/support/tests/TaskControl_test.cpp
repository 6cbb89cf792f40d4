// Tests of threads, the thread limit, locks, suspend/resume and Crash.
#include "TaskControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "OS2Sem.h"
#include "Semaphores.h"
#include "Timer.h"

namespace {

constexpr std::int32_t Patience = 20000;  // ms; only reached when something is broken

// Waits (bounded) until the threads of a finished test have ended.
bool CountReaches(unsigned n) {
    // The sleeps alone add up to 10 s before this gives up, and a count that already matches
    // returns without sleeping.
    for (int i = 0; i < 2000; ++i) {
        if (TaskControl::ThreadCount() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Each test starts and ends with no counted threads. Thread bodies use done_ and the test's
// variables, so a thread left over could touch objects that no longer exist.
class TaskControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        TaskControl::Start();
        ASSERT_TRUE(CountReaches(0));
        // A count of 0 makes the first wait block until a thread signals.
        Semaphores::CreateSemaphore(done_, 0);
    }
    void TearDown() override { EXPECT_TRUE(CountReaches(0)); }
    bool AwaitDone() {
        // Starting with true means that a wait which leaves the variable untouched counts as a
        // failure.
        bool timedOut = true;
        Timer::TimedWait(done_, Patience, timedOut);
        return !timedOut;
    }
    Semaphores::Semaphore done_;
};

TEST_F(TaskControlTest, ThreadRunsWithItsNameStackAndCount) {
    std::string name;
    std::size_t stack = 0;
    unsigned countInside = 0;
    TaskControl::TaskID id = 0;
    ASSERT_TRUE(TaskControl::CreateTask(
        [&] {
            char buf[32] = "";
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
            countInside = TaskControl::ThreadCount();
            id = TaskControl::CurrentTaskID();
            // The signal comes last, because the test reads the values above as soon as its wait
            // returns.
            Semaphores::Signal(done_);
        },
        3, "TransactionLogUpdater"));
    ASSERT_TRUE(AwaitDone());
    EXPECT_EQ(name, "TransactionLogU");  // cut to the system's 15 characters
    EXPECT_GE(stack, TaskControl::ThreadStackSize);
    // The upper limit leaves room for rounding but notices a thread that got a much larger default
    // stack.
    EXPECT_LT(stack, 2 * TaskControl::ThreadStackSize);
    // The running thread counts itself, while the test's own thread is not counted.
    EXPECT_EQ(countInside, 1u);
    EXPECT_NE(id, TaskControl::CurrentTaskID());
}

TEST_F(TaskControlTest, CreateTask1PassesTheParameter) {
    int target = 0;
    ASSERT_TRUE(TaskControl::CreateTask1(
        [this](void* p) {
            *static_cast<int*>(p) = 42;
            Semaphores::Signal(done_);
        },
        0, "Param", &target));
    // The thread writes to a variable on this function's stack, so the wait has to come before the
    // check.
    ASSERT_TRUE(AwaitDone());
    EXPECT_EQ(target, 42);
}

TEST_F(TaskControlTest, The257thThreadIsRefusedWhile256AreCounted) {
    Semaphores::Semaphore park;
    Semaphores::CreateSemaphore(park, 0);
    // The threads capture only this pointer, so park must live until all of them have finished
    // waiting.
    Semaphores::SemaphorePtr parkPtr = park.get();
    for (unsigned i = 0; i < TaskControl::MaxThreads; ++i)
        ASSERT_TRUE(TaskControl::CreateTask([parkPtr] { Semaphores::Wait(parkPtr); }, 0, "Parked"))
            << "thread " << i;
    EXPECT_EQ(TaskControl::ThreadCount(), 256u);
    EXPECT_FALSE(TaskControl::CreateTask([] {}, 0, "OneTooMany"));
    // The refused call must leave the count as it was, or the place it took would never become
    // free again.
    EXPECT_EQ(TaskControl::ThreadCount(), 256u);

    for (unsigned i = 0; i < TaskControl::MaxThreads; ++i) Semaphores::Signal(park);
    // This both frees the places and keeps park alive until its last user has ended.
    ASSERT_TRUE(CountReaches(0));
    // There was one signal for each of the 256 threads, so a count of 0 shows that each wait used
    // up exactly one.
    EXPECT_EQ(Semaphores::SemVal(park), 0);
    // Room again once they have ended.
    ASSERT_TRUE(TaskControl::CreateTask([this] { Semaphores::Signal(done_); }, 0, "Again"));
    ASSERT_TRUE(AwaitDone());
}

TEST_F(TaskControlTest, ResumeBeforeSuspendIsKeptAndPostsCountAsOne) {
    const TaskControl::TaskID me = TaskControl::CurrentTaskID();
    EXPECT_TRUE(TaskControl::ResumeTask(me));
    EXPECT_TRUE(TaskControl::ResumeTask(me));
    // SuspendMe returns true on a timeout, so false with a timeout of 0 means that a wake-up was
    // already there. It is used up here, and the two calls after it find nothing.
    EXPECT_FALSE(TaskControl::SuspendMe(me, 0));  // woken at once
    EXPECT_TRUE(TaskControl::SuspendMe(me, 0));   // the second post was the same wake-up
    EXPECT_TRUE(TaskControl::SuspendMe(me, 1));
}

TEST_F(TaskControlTest, ResumeTaskWakesASuspendedThread) {
    std::atomic<TaskControl::TaskID> id{0};
    std::atomic<bool> timedOut{true};
    ASSERT_TRUE(TaskControl::CreateTask(
        [&] {
            // The ID is stored before the signal, so the test never resumes the initial 0.
            id = TaskControl::CurrentTaskID();
            Semaphores::Signal(done_);
            timedOut = TaskControl::SuspendMe(id, Patience);
            Semaphores::Signal(done_);
        },
        0, "Sleeper"));
    ASSERT_TRUE(AwaitDone());
    // The thread may not be suspended yet at this point. That does no harm, since an early wake-up
    // is kept for its next SuspendMe.
    EXPECT_TRUE(TaskControl::ResumeTask(id));
    ASSERT_TRUE(AwaitDone());
    EXPECT_FALSE(timedOut);
    // The second signal is sent while the thread still runs, so its end has to be awaited before
    // the ID can be expected to be unknown.
    ASSERT_TRUE(CountReaches(0));
    EXPECT_FALSE(TaskControl::ResumeTask(id));  // gone with its thread
}

TEST_F(TaskControlTest, ResumeTaskOfAnUnknownThreadIsFalse) {
    EXPECT_FALSE(TaskControl::ResumeTask(0));
    EXPECT_FALSE(TaskControl::ResumeTask(0x7ffffff0u));
}

TEST_F(TaskControlTest, ThreadsNotStartedHereCanSuspendAndAreForgottenAtTheirEnd) {
    std::atomic<TaskControl::TaskID> id{0};
    std::atomic<bool> first{true}, second{false};
    std::thread t([&] {
        id = TaskControl::CurrentTaskID();
        first = TaskControl::SuspendMe(id, 0);  // gets a descriptor: times out
        // The thread resumes itself, which works because its first SuspendMe made its ID known;
        // the second suspension then returns at once.
        TaskControl::ResumeTask(id);
        second = TaskControl::SuspendMe(id, 0);
    });
    t.join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(TaskControl::ResumeTask(id));
    EXPECT_EQ(TaskControl::ThreadCount(), 0u);  // such threads are not counted
}

TEST_F(TaskControlTest, LockIsRecursiveForItsOwnerAndExclusiveForOthers) {
    TaskControl::Lock L;
    TaskControl::CreateLock(L);
    ASSERT_TRUE(L);
    TaskControl::Obtain(L);
    TaskControl::Obtain(L);
    // The attempt needs a thread of its own, because the owner would be let in again by the
    // recursive lock. The timeout of 0 makes it a mere try, and the thread that got the lock also
    // unlocks it.
    auto otherGets = [&L] {
        bool timedOut = false;
        std::thread t([&] {
            timedOut = OS2Sem::TimedWaitOnSemaphore(*L, 0);
            if (!timedOut) L->unlock();
        });
        t.join();
        return !timedOut;
    };
    EXPECT_FALSE(otherGets());
    std::thread([&L] { TaskControl::Release(L); }).join();  // not the owner: ignored
    EXPECT_FALSE(otherGets());
    TaskControl::Release(L);
    // Two Obtain calls need two Release calls by the owner; the one from the other thread did not
    // count.
    EXPECT_FALSE(otherGets());  // still held once
    TaskControl::Release(L);
    EXPECT_TRUE(otherGets());
    {
        // The holder obtains the lock here and gives it back at the end of the block, which the
        // check after it relies on.
        TaskControl::LockHolder h(L);
        EXPECT_FALSE(otherGets());
    }
    EXPECT_TRUE(otherGets());
    TaskControl::DestroyLock(L);
    EXPECT_FALSE(L);
}

TEST_F(TaskControlTest, ProcessTypeFollowsStandardOutput) {
    EXPECT_EQ(TaskControl::NotDetached(), ::isatty(STDOUT_FILENO) == 1);
    EXPECT_EQ(TaskControl::IsFullScreen(), TaskControl::NotDetached());
}

TEST(TaskControlDeath, CrashWritesTheMessageAndEnds) {
    // This style starts the test binary anew for the dying statement instead of going on in a
    // plain fork, which matters in a program that has run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH matches against standard error, so the message has to go there, followed by a
    // newline.
    EXPECT_DEATH(TaskControl::Crash("Semaphore Wait failure"), "Semaphore Wait failure\n");
}

}  // namespace
