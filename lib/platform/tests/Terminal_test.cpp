// Tests of the terminal helpers on a real pseudo-terminal.
#include "Terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Gives each test its own pseudo-terminal: the slave is the terminal under test, and the master
// plays the part of the screen and keyboard.
class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        struct winsize ws {};
        // 33 by 101 differs from the common 24 by 80, so a fixed default could not pass for the
        // real size.
        ws.ws_row = 33;
        ws.ws_col = 101;
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when the descriptors may still be -1.
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    // Reads from the master until needle arrives (at most timeoutMs), then answers.
    std::thread Responder(std::string needle, std::string answer) {
        // The strings are copied into the thread, but master_ is used through this, so each test
        // must join the thread before the fixture goes away.
        return std::thread([this, needle, answer] {
            std::string seen;
            // 200 rounds of 25 ms give up after about five seconds of silence.
            for (int i = 0; i < 200 && seen.find(needle) == std::string::npos; ++i) {
                struct pollfd p {master_, POLLIN, 0};
                if (::poll(&p, 1, 25) <= 0) continue;
                char buf[64];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
            }
            // Sent even if the needle never came; an empty answer plays a terminal that stays
            // silent.
            if (!answer.empty()) platform::WriteAll(master_, answer);
        });
    }
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(Pty, IsTerminalOnlyForTerminals) {
    EXPECT_TRUE(platform::IsTerminal(slave_));
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(platform::IsTerminal(p[0]));
    EXPECT_FALSE(platform::IsTerminal(-1));
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(Pty, SizeComesFromTheTerminal) {
    auto size = platform::GetTerminalSize(slave_);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->rows, 33u);
    EXPECT_EQ(size->columns, 101u);

    struct winsize ws {};  // a terminal may well report no size at all
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    size = platform::GetTerminalSize(slave_);
    // A size of zero still counts as an answer; only a descriptor that is no terminal gives an
    // empty result.
    ASSERT_TRUE(size);
    EXPECT_EQ(size->rows, 0u);

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(platform::GetTerminalSize(p[1]));
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(Pty, ModeGuardChangesAndRestoresTheMode) {
    struct termios before {};
    ASSERT_EQ(::tcgetattr(slave_, &before), 0);
    // Both flags must be on at the start, or the checks below would not show that the guard
    // cleared them.
    ASSERT_TRUE(before.c_lflag & ECHO);
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        platform::TerminalModeGuard raw(slave_, platform::TerminalModeGuard::Mode::Raw);
        ASSERT_TRUE(raw.Active());
        struct termios t {};
        ASSERT_EQ(::tcgetattr(slave_, &t), 0);
        EXPECT_FALSE(t.c_lflag & (ECHO | ICANON | ISIG));
        EXPECT_TRUE(t.c_oflag & OPOST);  // output processing stays
    }
    {
        platform::TerminalModeGuard noecho(slave_, platform::TerminalModeGuard::Mode::NoEcho);
        ASSERT_TRUE(noecho.Active());
        struct termios t {};
        ASSERT_EQ(::tcgetattr(slave_, &t), 0);
        EXPECT_FALSE(t.c_lflag & ECHO);
        // ICANON being on also shows that the raw guard, whose block has ended, put the old mode
        // back.
        EXPECT_TRUE(t.c_lflag & ICANON);
    }
    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // This guard outlives the close of its descriptor below; being inactive, it makes no call on
    // it when destroyed.
    platform::TerminalModeGuard none(p[0], platform::TerminalModeGuard::Mode::Raw);
    EXPECT_FALSE(none.Active());
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(Pty, CursorQuerySkipsNoiseAndReadsTheAnswer) {
    // "xy" must be skipped, and the 1-based 12;34 must come back as 11 and 33.
    std::thread t = Responder("\x1b[6n", "xy\x1b[12;34R");
    const auto pos = platform::QueryCursorPosition(slave_, slave_, 5000);
    // Joined before the ASSERT, which may return early; destroying a thread that is still joinable
    // ends the program.
    t.join();
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->row, 11u);
    EXPECT_EQ(pos->column, 33u);
}

TEST_F(Pty, CursorQueryGivesNothingForMissingOrMalformedAnswers) {
    // In order: silence, a missing row, zeros where counting starts at 1, and a third number.
    const char* answers[] = {"", "\x1b[;5R", "\x1b[0;0R", "\x1b[1;2;3R"};
    for (const char* a : answers) {
        std::thread t = Responder("\x1b[6n", a);
        // A refused answer does not end the query, which keeps looking, so each round lasts the
        // full 300 ms.
        EXPECT_FALSE(platform::QueryCursorPosition(slave_, slave_, 300)) << ::testing::PrintToString(std::string(a));
        // The answer must be written before the flush below, or a late one could reach the next
        // round.
        t.join();
        ::tcflush(slave_, TCIOFLUSH);
    }
}

TEST(WriteAll, WritesEverythingThroughAPipe) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string data(300000, 'k');  // more than a pipe holds at once
    std::string got;
    // A second thread has to drain the pipe, or WriteAll would block for good once the pipe is
    // full.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(platform::WriteAll(p[1], data));
    ::close(p[1]);
    // The reader ends when read gives 0, which needs the write end closed first.
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(got, data);
    EXPECT_FALSE(platform::WriteAll(-1, "x"));
}

}  // namespace
