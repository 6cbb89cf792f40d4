// Tests of the object-name mapping and of posting a named semaphore.
#include "ObjectNames.h"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

// One row of the mapping table: the name passed in and the POSIX name expected for it.
struct NameCase {
    const char* os2;
    const char* posix;
};

TEST(ObjectNames, MapsOs2NamesToPosixNames) {
    const NameCase cases[] = {
        {"\\SEM32\\KELVOR\\UPDATED", "/KELVOR.UPDATED"},
        {"\\SHAREMEM\\KELVOR\\STATS", "/KELVOR.STATS"},
        {"\\SEM32\\KELVOR\\STATS", "/KELVOR.STATS"},
        {"\\sem32\\Kelvor\\Updated", "/Kelvor.Updated"},    // head in any case, rest kept
        {"\\ShareMem\\A", "/A"},
        {"KELVOR\\UPDATED", "/KELVOR.UPDATED"},            // no head to drop
        {"\\SEM32X\\A", "/.SEM32X.A"},                     // not a head: only the "\" rule
        {"\\SEM32", "/.SEM32"},
        {"", "/"},
    };
    // The streamed input name tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(platform::PosixObjectName(c.os2), c.posix) << c.os2;
}

TEST(ObjectNames, PostNamedEventPostsAnExistingSemaphore) {
    // The process id keeps test runs at the same time apart. The POSIX spelling is written out by
    // hand, so the test also checks the mapping inside PostNamedEvent.
    const std::string tail = "KELVORTEST" + std::to_string(::getpid()) + "\\UPDATED";
    const std::string posix = "/KELVORTEST" + std::to_string(::getpid()) + ".UPDATED";
    ::sem_unlink(posix.c_str());
    // Starts at 0, so a successful sem_trywait can only come from the post under test.
    sem_t* sem = ::sem_open(posix.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(sem, SEM_FAILED);
    EXPECT_TRUE(platform::PostNamedEvent("\\SEM32\\" + tail));
    // Trying instead of waiting makes a missing post fail the test and not hang it.
    EXPECT_EQ(::sem_trywait(sem), 0);
    EXPECT_NE(::sem_trywait(sem), 0);  // exactly one post
    ::sem_close(sem);
    ::sem_unlink(posix.c_str());
}

TEST(ObjectNames, PostNamedEventNeverCreatesTheSemaphore) {
    const std::string tail = "KELVORTEST" + std::to_string(::getpid()) + "\\MISSING";
    const std::string posix = "/KELVORTEST" + std::to_string(::getpid()) + ".MISSING";
    ::sem_unlink(posix.c_str());
    EXPECT_FALSE(platform::PostNamedEvent("\\SEM32\\" + tail));
    // Opened without O_CREAT, so it fails only if the call above left no semaphore behind.
    sem_t* sem = ::sem_open(posix.c_str(), 0);
    EXPECT_EQ(sem, SEM_FAILED);
    if (sem != SEM_FAILED) ::sem_close(sem);
}

}  // namespace
