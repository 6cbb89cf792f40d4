// Tests of the event class: kept posts, automatic reset, waking across threads.
#include "Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(Event, PostBeforeWaitIsKeptAndOneWaitConsumesIt) {
    platform::Event ev;
    EXPECT_FALSE(ev.IsPosted());
    ev.Post();
    ev.Post();  // several posts count as one
    EXPECT_TRUE(ev.IsPosted());
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.IsPosted());
    // A limit of 0 only looks at the flag, so this failure shows that the first wait consumed both
    // posts.
    EXPECT_FALSE(ev.Wait(0));
}

TEST(Event, WaitWithLimitRunsOutWhenNothingIsPosted) {
    platform::Event ev;
    EXPECT_FALSE(ev.Wait(1));
    EXPECT_FALSE(ev.IsPosted());
}

TEST(Event, ResetTellsWhetherItWasPosted) {
    platform::Event ev;
    EXPECT_FALSE(ev.Reset());
    ev.Post();
    EXPECT_TRUE(ev.Reset());
    EXPECT_FALSE(ev.Reset());
}

TEST(Event, PostWakesAThreadWaitingWithoutLimit) {
    platform::Event ev;
    platform::Event started;
    std::atomic<bool> woke{false};
    std::thread t([&] {
        started.Post();
        woke = ev.Wait(-1);
    });
    // Shows that the thread runs, not that it already waits on ev. Either order works, because a
    // post made before the wait is kept.
    ASSERT_TRUE(started.Wait(10000));
    ev.Post();
    // Joining first ensures that woke is written and the flag consumed before they are checked.
    t.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(ev.IsPosted());
}

}  // namespace
