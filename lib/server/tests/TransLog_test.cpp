// Transaction log without a screen: the file and interim file, the local
// socket and syslog, each read back from what a real receiver got.
#include "TransLog.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Inet2Misc.h"
#include "ServerTestUtil.h"

using namespace servertest;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh fixture and so its own directory, with logging already started on
// INITIALLOG.LOG there. TearDown calls Finish even after a failed SetUp or a test that has called
// Finish itself, so Finish has to bear being called twice.
class TransLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        TransLog::StartOptions o;
        o.initialDirectory = dir.path();
        o.syslogPort = syslogPort;
        TransLog::Start(o);
        // The update task announces its thread once; wait for that line so
        // that it never lands in the middle of a test's expectations.
        ASSERT_TRUE(WaitFor([&] {
            // Lines go to the interim file INITIALLOG.$$$ first and reach INITIALLOG.LOG only
            // through a merge. Without a flush in each round the wait could look at a file that
            // nothing has been moved into yet.
            TransLog::FlushLog();
            return ReadFile(dir / "INITIALLOG.LOG").find("trlog   tib_ordinal=") != std::string::npos;
        }));
    }
    void TearDown() override { TransLog::Finish(); }

    // The log's lines without the library tasks' own announcements.
    std::vector<std::string> Lines(const std::string& file) {
        // Flushing first brings in lines still held in the interim file, so callers see all that
        // was logged so far. It also means that a check on the interim file itself must come
        // before this call.
        TransLog::FlushLog();
        std::vector<std::string> out;
        for (auto& l : SplitLF(ReadFile(file))) {
            // The time stamp fills columns 0 to 19, so the prefix starts at column 20. The length
            // test comes first because compare throws when its start lies beyond the end, as it
            // would for a short line like "old".
            if (l.size() > 20 && (l.compare(20, 8, "trlog   ") == 0 || l.compare(20, 10, "pipelog   ") == 0))
                continue;
            out.push_back(l);
        }
        return out;
    }

    TempDir dir;
    // Read by SetUp when it starts the log, so a derived fixture must change it before calling the
    // base SetUp.
    std::uint16_t syslogPort = 514;
};

// The bits are 1 for disk, 2 for screen, 4 for pipe and 8 for syslog; higher bits are ignored. So
// 17 is 16 + 1 and means disk alone, and 0xFFFFFFF4 ends in 4 and means pipe alone.
TEST(TransLogLevels, DecodeLevelTakesFourBitsModulo16) {
    struct Case {
        std::uint32_t level;
        bool disk, screen, pipe, syslog;
    } cases[] = {
        {0, false, false, false, false}, {1, true, false, false, false},
        {2, false, true, false, false},  {3, true, true, false, false},
        {12, false, false, true, true},  {15, true, true, true, true},
        {16, false, false, false, false}, {17, true, false, false, false},
        {0xFFFFFFF4u, false, false, true, false},
    };
    for (const auto& c : cases) {
        auto t = TransLog::DecodeLevel(c.level);
        EXPECT_EQ(t.todisk, c.disk) << c.level;
        EXPECT_EQ(t.toscreen, c.screen) << c.level;
        EXPECT_EQ(t.topipe, c.pipe) << c.level;
        EXPECT_EQ(t.tosyslog, c.syslog) << c.level;
    }
}

// The cut applies both when a handle is made and when its prefix is revised. Discarding clears the
// caller's handle, and asking a null handle for its prefix gives empty text. None of this needs
// TransLog::Start.
TEST(TransLogHandles, PrefixesAreCutAt127) {
    auto id = TransLog::CreateLogID(std::string(200, 'p'));
    EXPECT_EQ(TransLog::GetLogPrefix(id), std::string(127, 'p'));
    TransLog::ReviseLogPrefix(id, "");
    EXPECT_EQ(TransLog::GetLogPrefix(id), "");
    TransLog::ReviseLogPrefix(id, std::string(200, 'q'));
    EXPECT_EQ(TransLog::GetLogPrefix(id), std::string(127, 'q'));
    TransLog::DiscardLogID(id);
    EXPECT_FALSE(id);
    EXPECT_FALSE(TransLog::NILLogID());
    EXPECT_EQ(TransLog::GetLogPrefix(nullptr), "");
}

TEST_F(TransLogTest, WithoutScreenTheStartLevelWritesTheDisk) {
    EXPECT_EQ(TransLog::CurrentLevel(), 1u);
    auto id = TransLog::CreateLogID("early");
    TransLog::LogTransactionL(id, "before the real start");
    // Must come before Lines, whose flush merges the interim file into the log and removes it, as
    // the last check confirms.
    EXPECT_TRUE(Exists(dir / "INITIALLOG.$$$"));
    auto lines = Lines(dir / "INITIALLOG.LOG");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsLogLine(lines[0], "early  before the real start")) << lines[0];
    EXPECT_FALSE(Exists(dir / "INITIALLOG.$$$"));
}

TEST_F(TransLogTest, StartUpLinesMoveToTheNamedLogWhichIsUpperCasedOnlyInItsName) {
    fs::create_directories(dir / "Logs.d");
    auto id = TransLog::CreateLogID("abc");
    TransLog::LogTransactionL(id, "first");
    // Splits the start-up lines over both files, so the move has to carry over the merged log and
    // the interim file, in that order, for "first" to stay ahead of "second".
    TransLog::FlushLog();  // some in INITIALLOG.LOG ...
    TransLog::LogTransactionL(id, "second");  // ... and some still in INITIALLOG.$$$
    const std::string named = dir / "Logs.d/Tidewell.log";
    TransLog::StartTransactionLogging(named, 1);
    TransLog::LogTransactionL(id, "third");
    // Only the last path component is changed to upper case; "Logs.d" keeps its spelling, since on
    // a case-sensitive file system another spelling would be another directory. The interim name
    // replaces what follows the dot in the file name, not the dot in the directory.
    const std::string expected = dir / "Logs.d/TIDEWELL.LOG";
    EXPECT_EQ(TransLog::CurrentLogFileName(), expected);
    EXPECT_EQ(TransLog::CurrentInterimFileName(), dir / "Logs.d/TIDEWELL.$$$");
    auto lines = Lines(expected);
    // Three lines from the test and one that StartTransactionLogging writes itself. That line
    // comes after the moved ones and before anything logged later.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(IsLogLine(lines[0], "abc  first")) << lines[0];
    EXPECT_TRUE(IsLogLine(lines[1], "abc  second")) << lines[1];
    EXPECT_TRUE(IsLogLine(lines[2], "*******  Entering StartTransactionLogging")) << lines[2];
    EXPECT_TRUE(IsLogLine(lines[3], "abc  third")) << lines[3];
    EXPECT_FALSE(Exists(dir / "INITIALLOG.LOG"));
    EXPECT_FALSE(Exists(dir / "INITIALLOG.$$$"));
}

TEST_F(TransLogTest, ANameWithoutADotGetsTheInterimSuffixAppended) {
    // With no dot in the name there is no suffix to replace, so ".$$$" goes on the end.
    TransLog::StartTransactionLogging(dir / "plainlog", 1);
    EXPECT_EQ(TransLog::CurrentLogFileName(), dir / "PLAINLOG");
    EXPECT_EQ(TransLog::CurrentInterimFileName(), dir / "PLAINLOG.$$$");
}

TEST_F(TransLogTest, AnExistingSpellingOfTheLogIsUsed) {
    { std::ofstream(dir / "Mixed.Log") << "old\n"; }
    // The existing file is found without regard to case, and its own spelling wins over the
    // upper-case rule. New lines are added after the old content, and no second file MIXED.LOG
    // appears beside it.
    TransLog::StartTransactionLogging(dir / "mixed.log", 1);
    EXPECT_EQ(TransLog::CurrentLogFileName(), dir / "Mixed.Log");
    auto lines = Lines(dir / "Mixed.Log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old");
    EXPECT_FALSE(Exists(dir / "MIXED.LOG"));
}

TEST_F(TransLogTest, SameNameInOtherCaseAndSameLevelChangesNothing) {
    TransLog::StartTransactionLogging(dir / "same.log", 1);
    auto id = TransLog::CreateLogID("x");
    TransLog::LogTransactionL(id, "one");
    // The name differs only in case and the level is equal, so file and content stay. The call
    // still logs its own entry line, which makes three lines: start, "one", start.
    TransLog::StartTransactionLogging(dir / "SAME.Log", 1);
    EXPECT_EQ(TransLog::CurrentLogFileName(), dir / "SAME.LOG");
    auto lines = Lines(dir / "SAME.LOG");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(IsLogLine(lines[1], "x  one"));
    EXPECT_TRUE(IsLogLine(lines[2], "*******  Entering StartTransactionLogging"));
}

TEST_F(TransLogTest, NullHandleAndLevelZeroWriteNothing) {
    TransLog::StartTransactionLogging(dir / "quiet.log", 1);
    // Not empty: it already holds the entry line of the start above. The comparison after the two
    // calls with null handles therefore shows that the file did not grow.
    auto before = Lines(dir / "QUIET.LOG");
    TransLog::LogTransactionL(nullptr, "never");
    TransLog::LogTransaction(TransLog::NILLogID(), "never");
    EXPECT_EQ(Lines(dir / "QUIET.LOG"), before);
    TransLog::StartTransactionLogging(dir / "quiet.log", 0);
    auto id = TransLog::CreateLogID("x");
    TransLog::LogTransactionL(id, "never either");
    TransLog::FlushLog();
    auto after = ReadFile(dir / "QUIET.LOG");
    // One search covers all the rejected texts, since "never either" begins with the same word.
    EXPECT_EQ(after.find("never"), std::string::npos);
    EXPECT_FALSE(Exists(dir / "QUIET.$$$"));
}

TEST_F(TransLogTest, LongTextIsCutAt1052CharactersOfPrefixAndText) {
    TransLog::StartTransactionLogging(dir / "long.log", 1);
    auto id = TransLog::CreateLogID("pfx");
    TransLog::LogTransaction(id, std::string(3000, 'z'));
    auto lines = Lines(dir / "LONG.LOG");
    ASSERT_EQ(lines.size(), 2u);
    // The limit of 1052 counts the prefix and the two spaces after it, but not the time stamp.
    // "pfx" and the spaces take 5, which leaves 1047 of the 3000 characters, and the whole line is
    // 20 + 1052 = 1072 long.
    EXPECT_TRUE(IsLogLine(lines[1], "pfx  " + std::string(1052 - 5, 'z')));
}

TEST_F(TransLogTest, ThreadIdentityHasOrdinalAndSystemIdInDecimalAndHex) {
    TransLog::StartTransactionLogging(dir / "tid.log", 1);
    auto id = TransLog::CreateLogID("t");
    TransLog::LogThreadID(id);
    auto lines = Lines(dir / "TID.LOG");
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    std::string text = lines[1].substr(20);
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(R"(t  tib_ordinal=(\d+) \(([0-9A-F]+) hex\), tib2_ultid=(\d+) \(([0-9A-F]+) hex\))")))
        << text;
    // Groups 1 and 2 are the ordinal in decimal and hex, groups 3 and 4 the system's thread id.
    // LogThreadID runs on the test's own thread, so that id must equal gettid() here.
    EXPECT_EQ(std::stoul(m[1]), std::stoul(m[2], nullptr, 16));
    EXPECT_EQ(std::stoul(m[3]), std::stoul(m[4], nullptr, 16));
    EXPECT_EQ(std::stoul(m[3]), static_cast<unsigned long>(::gettid()));
}

// Lines logged by other threads while the log is moved (twice) all arrive,
// once each, in the final file.
TEST_F(TransLogTest, NoLineIsLostWhileTheLogFileMoves) {
    constexpr int Threads = 3, PerThread = 150;
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < Threads; ++t) {
        // The number t is captured by value because the loop changes it while the threads are
        // starting; the rest is shared by reference and outlives them, as they are joined below.
        ts.emplace_back([&, t] {
            auto id = TransLog::CreateLogID("w" + std::to_string(t));
            while (!go) std::this_thread::yield();
            for (int i = 0; i < PerThread; ++i) TransLog::LogTransaction(id, std::to_string(i));
        });
    }
    // Releases the writers just before the moves, so that their lines fall before, between and
    // after the changes of file. Joining them before the log is read makes sure that nothing is
    // still being written.
    go = true;
    TransLog::StartTransactionLogging(dir / "a.log", 1);
    TransLog::StartTransactionLogging(dir / "b.log", 1);
    TransLog::StartTransactionLogging(dir / "c.log", 1);
    for (auto& t : ts) t.join();
    auto lines = Lines(dir / "C.LOG");
    std::set<std::string> seen;
    int count = 0;
    for (const auto& l : lines) {
        ASSERT_GE(l.size(), 20u) << l;
        std::string rest = l.substr(20);
        // Keeps the writers' lines, whose prefixes are w0 to w2, and skips the "*******" lines of
        // the three starts.
        if (rest[0] != 'w') continue;
        // Thread and number make each text unique, as in "w1  42", so a refused insert means the
        // line was delivered twice. With no duplicates, a count of 3 * 150 = 450 means that none
        // is missing either.
        EXPECT_TRUE(seen.insert(rest).second) << "twice: " << rest;
        ++count;
    }
    EXPECT_EQ(count, Threads * PerThread);
    for (const char* gone : {"A.LOG", "B.LOG", "A.$$$", "B.$$$", "INITIALLOG.LOG", "INITIALLOG.$$$"})
        EXPECT_FALSE(Exists(dir / gone)) << gone;
}

// A merge that fails keeps the interim file, and the next merge delivers it.
TEST_F(TransLogTest, InterimFileSurvivesAFailedMerge) {
    // A directory cannot be opened for writing as a file, so every merge into this name fails
    // until it is removed, even when the test runs as root and file permissions would not stop it.
    fs::create_directories(dir / "BLOCKED.LOG");  // a directory where the log should be
    TransLog::StartTransactionLogging(dir / "blocked.log", 1);
    auto id = TransLog::CreateLogID("k");
    TransLog::LogTransactionL(id, "keep me");
    TransLog::FlushLog();
    ASSERT_TRUE(Exists(dir / "BLOCKED.$$$"));
    EXPECT_NE(ReadFile(dir / "BLOCKED.$$$").find("k  keep me"), std::string::npos);
    fs::remove_all(dir / "BLOCKED.LOG");
    TransLog::FlushLog();
    EXPECT_FALSE(Exists(dir / "BLOCKED.$$$"));
    EXPECT_NE(ReadFile(dir / "BLOCKED.LOG").find("k  keep me\n"), std::string::npos);
}

TEST_F(TransLogTest, FinishMergesTheInterimFileAndLogsTheClosingLine) {
    TransLog::StartTransactionLogging(dir / "end.log", 1);
    auto id = TransLog::CreateLogID("e");
    TransLog::LogTransactionL(id, "last words");
    // Finish is called here rather than left to TearDown, so that its closing line can be read
    // back. The flush inside Lines and the second Finish in TearDown then run on a log that is
    // already closed.
    TransLog::Finish();
    auto lines = Lines(dir / "END.LOG");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(IsLogLine(lines[1], "e  last words"));
    EXPECT_TRUE(IsLogLine(lines[2], "*******  Transaction logging closing down"));
    EXPECT_FALSE(Exists(dir / "END.$$$"));
    EXPECT_EQ(ReadFile(dir / "END.LOG").find('\r'), std::string::npos) << "log lines end with LF alone";
    TransLog::LogTransactionL(id, "after the end");  // does nothing
    EXPECT_FALSE(Exists(dir / "END.$$$"));
}

// ------------------------------------------------------------------ pipe

int ConnectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and at most one byte less than the field is copied, so the path
    // always ends in a zero. A longer path would be cut and name another socket.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // Failure is an expected result here: one test uses the -1 to show that a second reader cannot
    // connect. On success the caller owns the descriptor and must close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `lines` CR LF ends have arrived (hang guard: 20 s).
std::string ReadLines(int fd, int lines) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Counts over everything received so far, not per read, because a CR and its LF may arrive in
    // two separate reads.
    auto count = [&] {
        int n = 0;
        for (std::size_t p = 0; (p = got.find("\r\n", p)) != std::string::npos; p += 2) ++n;
        return n;
    };
    while (count() < lines && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Short waits of 100 ms bring control back to the loop condition, so the time limit holds
        // even if no data comes at all.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of stream or an error returns what has arrived, which may be fewer lines than asked
        // for. Callers therefore check the number of lines before indexing them. More lines are
        // possible too, when one read brings several.
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
    }
    return got;
}

class TransLogPipeTest : public TransLogTest {
protected:
    // Turns the pipe on and connects a reader; lines logged before the
    // reader is there are dropped, as they should be.
    int OpenReader() {
        auto probe = TransLog::CreateLogID("probe");
        std::string path = TransLog::CurrentPipePath();
        EXPECT_TRUE(WaitFor([&] {
            // A line is logged in each round, so the pipe has something to handle while the test
            // waits for the socket's name to appear.
            TransLog::LogTransactionL(probe, "nobody listens");
            struct stat st{};
            return ::lstat(path.c_str(), &st) == 0;
        }));
        int fd = ConnectUnix(path);
        EXPECT_GE(fd, 0);
        // A successful connect only means that the system has queued the connection. Until the log
        // has accepted it, lines are still dropped, so a test that logged at once could lose its
        // first line.
        EXPECT_TRUE(WaitFor([] { return TransLog::PipeReaderConnected(); }));
        return fd;
    }
};

TEST_F(TransLogPipeTest, ReaderGetsEachLineWithCRLFOnAnOwnerOnlySocket) {
    // The process name becomes part of the socket's name, "tst" + "TransLog" in the log directory,
    // so it is set before the start that turns the pipe on.
    TransLog::SetProcname("tst", 0);
    TransLog::StartTransactionLogging(dir / "pipe.log", 4);
    EXPECT_EQ(TransLog::CurrentPipePath(), dir / "tstTransLog");
    int fd = OpenReader();
    ASSERT_GE(fd, 0);
    // The socket's name is gone while a reader is served: one at a time.
    EXPECT_LT(ConnectUnix(dir / "tstTransLog"), 0);
    auto id = TransLog::CreateLogID("pp");
    TransLog::LogTransactionL(id, "alpha");
    TransLog::LogTransaction(id, std::string("with\x1b[2J escape"));
    // Exactly two lines are expected, so the probe lines logged before the reader was accepted
    // must not be delivered to it.
    auto got = SplitCRLF(ReadLines(fd, 2));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(IsLogLine(got[0], "pp  alpha")) << got[0];
    EXPECT_TRUE(IsLogLine(got[1], "pp  with\\x1b[2J escape")) << got[1];
    ::close(fd);
    // Level 4 writes no file.
    TransLog::FlushLog();
    EXPECT_FALSE(Exists(dir / "PIPE.LOG") && ReadFile(dir / "PIPE.LOG").find("alpha") != std::string::npos);
}

TEST_F(TransLogPipeTest, SocketIsMadeOwnerOnlyAndRemadeForTheNextReader) {
    TransLog::SetProcname("again", 0);
    TransLog::StartTransactionLogging(dir / "pipe.log", 4);
    std::string path = TransLog::CurrentPipePath();
    auto id = TransLog::CreateLogID("r");
    // Mode check while the socket waits for its first reader.
    ASSERT_TRUE(WaitFor([&] {
        TransLog::LogTransactionL(id, "nobody");
        struct stat st{};
        return ::lstat(path.c_str(), &st) == 0;
    }));
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int fd = OpenReader();
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The next write finds the reader gone; the socket comes back.
    ASSERT_TRUE(WaitFor([&] {
        // The log notices a closed reader only when it writes, so lines are logged until the name
        // is back.
        TransLog::LogTransactionL(id, "into the void");
        return ::lstat(path.c_str(), &st) == 0;
    }));
    fd = OpenReader();
    ASSERT_GE(fd, 0);
    TransLog::LogTransactionL(id, "second reader");
    auto got = SplitCRLF(ReadLines(fd, 1));
    // The first line the new reader gets must be the one logged after it connected. Lines written
    // while nobody was connected are not saved up for it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(IsLogLine(got[0], "r  second reader")) << got[0];
    ::close(fd);
}

// Runs `work` on its own thread and reports whether it ended within `limit`.
// A body that hangs is left behind (the test fails and the process ends).
bool EndsWithin(std::chrono::seconds limit, std::function<void()> work) {
    // Shared with the detached thread, which may still be running when this function has returned
    // and would otherwise set a promise that no longer exists.
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    // Detached, because joining would wait for the very hang this function is meant to report. The
    // future comes from a promise, so its destructor does not wait either, unlike one returned by
    // std::async.
    std::thread([done, work = std::move(work)] {
        work();
        done->set_value();
    }).detach();
    return ended.wait_for(limit) == std::future_status::ready;
}

TEST_F(TransLogPipeTest, AStalledReaderNeitherBlocksLoggingNorFinish) {
    TransLog::SetProcname("stall", 0);
    TransLog::StartTransactionLogging(dir / "pipe.log", 4);
    int fd = OpenReader();
    ASSERT_GE(fd, 0);
    auto id = TransLog::CreateLogID("s");
    const std::string big(1000, 'b');
    constexpr int lines = 3000;  // far beyond the socket buffers
    // The counter is read before and subtracted afterwards, because lines dropped while waiting
    // for the reader are already in it.
    const auto before = TransLog::PipeLinesDropped();
    ASSERT_TRUE(EndsWithin(std::chrono::seconds(60), [&] {
        for (int i = 0; i < lines; ++i) {
            TransLog::LogTransaction(id, big);
            // Checked after each line, since a ring that grew for a moment and shrank again would
            // not show at the end. A failed ASSERT leaves only this function object, not the test.
            ASSERT_LE(TransLog::PipeLinesWaiting(), TransLog::PipeRingSlots);
        }
    })) << "logging blocked on a reader that reads nothing";
    // Nothing was read: what the socket could not take was dropped, and the
    // ring never held more than its slots.
    const auto dropped = TransLog::PipeLinesDropped() - before;
    // 3000 lines of 1000 characters are about 3 MB, more than socket and ring can hold, so some
    // must be dropped. What the buffers did take is not counted, hence only an upper bound of
    // 3000.
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(dropped, std::uint64_t(lines));
    // The descriptor is still open and unread at this point, so Finish cannot rely on the reader
    // leaving or on the waiting lines ever being taken.
    EXPECT_TRUE(EndsWithin(std::chrono::seconds(60), [] { TransLog::Finish(); }))
        << "Finish waited for the reader";
    ::close(fd);
}

TEST_F(TransLogPipeTest, PipeLinesWithoutReaderAreDroppedWithoutBlocking) {
    TransLog::SetProcname("none", 0);
    TransLog::StartTransactionLogging(dir / "pipe.log", 4);
    auto id = TransLog::CreateLogID("n");
    ASSERT_FALSE(TransLog::PipeReaderConnected());
    const auto before = TransLog::PipeLinesDropped();
    ASSERT_TRUE(EndsWithin(std::chrono::seconds(60), [&] {
        for (int i = 0; i < 500; ++i) TransLog::LogTransactionL(id, "dropped");
    })) << "logging blocked without a reader";
    // Besides the 500, at most the pipe task's own announcement.
    const auto dropped = TransLog::PipeLinesDropped() - before;
    EXPECT_GE(dropped, 500u);
    EXPECT_LE(dropped, 501u);
    // Without a reader, lines are dropped at once instead of being kept in the ring for one who
    // may come later.
    EXPECT_EQ(TransLog::PipeLinesWaiting(), 0u);
}

// ------------------------------------------------------------------ syslog

int UdpReceiver(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is used in both directions. With 0 the system picks a free one, and getsockname
    // reports it back to the caller; any other value, such as 514, is requested as it is. A failed
    // bind, for instance on a port in use, gives -1.
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Searches the whole datagram, because the host and process names ahead of the log line vary in
// length and leave no fixed column to compare at.
bool IsTaskAnnouncement(const std::string& d) {
    return d.find(" pipelog   tib_ordinal=") != std::string::npos ||
           d.find(" trlog   tib_ordinal=") != std::string::npos;
}

// The next datagram other than a library task's thread announcement.
std::string Receive(int fd, int waitMs = 20000) {
    // The wait starts anew after each skipped announcement, so waitMs limits the silence before a
    // datagram and not the whole call. A timeout or error comes back as readable text, which then
    // shows up in the failed comparison.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return "<nothing>";
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return "<error>";
        std::string d(buf, std::size_t(n));
        if (!IsTaskAnnouncement(d)) return d;
    }
}

std::string ExpectedHostname() {
    std::string name;
    if (!Inet2Misc::AddressToHostName(htonl(INADDR_LOOPBACK), name)) return "localhost";
    if (!name.empty() && name[0] != '[') name = name.substr(0, name.find('.'));
    return name;
}

// "<pri>mmm dd HH:MM:SS host proc: yyyy-mm-dd HH:MM:SS rest"
void ExpectSyslog(const std::string& dgram, int pri, const std::string& proc,
                  const std::string& rest) {
    std::string head = "<" + std::to_string(pri) + ">";
    ASSERT_EQ(dgram.substr(0, head.size()), head) << dgram;
    std::string after = dgram.substr(head.size());
    // The date part is 16 characters long: month 3, day 2, time 8 and three spaces. The length is
    // checked before the text is divided, and since ASSERT returns only from this helper, the
    // calling test goes on after a failure.
    ASSERT_GE(after.size(), 16u);
    EXPECT_TRUE(std::regex_match(after.substr(0, 16),
                                 std::regex(R"([A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d )")))
        << after;
    std::string tail = after.substr(16);
    std::string mid = ExpectedHostname() + " " + proc + ": ";
    ASSERT_EQ(tail.substr(0, mid.size()), mid) << tail;
    EXPECT_TRUE(IsLogLine(tail.substr(mid.size()), rest)) << tail;
}

class TransLogSyslogTest : public TransLogTest {
protected:
    void SetUp() override {
        // The receiver is opened first, because the log needs its port number at start. Port 0
        // gives a free one, so the tests need no root rights and do not disturb a syslog service
        // on the machine.
        std::uint16_t port = 0;
        rx = UdpReceiver(port);
        ASSERT_GE(rx, 0);
        syslogPort = port;
        TransLogTest::SetUp();
    }
    void TearDown() override {
        // Logging ends before the socket is closed, so the closing line still finds its receiver.
        TransLogTest::TearDown();
        if (rx >= 0) ::close(rx);
    }
    int rx = -1;
};

TEST_F(TransLogSyslogTest, DatagramCarriesPriorityDateHostProcessAndLine) {
    struct Case {
        std::uint32_t facility;
        // The priority is the facility times 8 plus 6, the severity for information in the syslog
        // protocol: 16 * 8 + 6 = 134 and 23 * 8 + 6 = 190.
        int pri;
    } cases[] = {{0, 6}, {16, 134}, {23, 190}};
    auto id = TransLog::CreateLogID("sys");
    for (const auto& c : cases) {
        TransLog::SetProcname("tsttool", c.facility);
        TransLog::StartTransactionLogging(dir / "sys.log", 8);
        TransLog::LogTransactionL(id, "hello syslog");
        ExpectSyslog(Receive(rx), c.pri, "tsttool", "sys  hello syslog");
        // Going back to 0 sends one last line, which is read here so that it is not taken for the
        // next case's. The start at level 8 sends none, as its line is written while the level is
        // still 0.
        TransLog::StartTransactionLogging(dir / "sys.log", 0);  // logged before the switch
        ExpectSyslog(Receive(rx), c.pri, "tsttool", "*******  Entering StartTransactionLogging");
    }
}

TEST(TransLogEscape, ControlBytesBecomeHexAndPrintableUtf8Stays) {
    // Valid UTF-8 passes unchanged, but escaping goes byte by byte once a sequence is broken: the
    // euro sign's three bytes stay, its first two alone become "\xe2\x82". The text with a zero
    // byte is built with its length, 10, as it would otherwise end at "nul". The literal before
    // "2J" is split because "2" would be read as another hex digit.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text\twith a tab", "plain text\twith a tab"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {std::string("nul\0cr\rlf\n", 10), "nul\\x00cr\\x0dlf\\x0a"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7"},
        {"c1 \xc2\x9b" "2J", "c1 \\xc2\\x9b2J"},                       // CSI as a C1 control
        {"bad \xff\xc3 \xe2\x82", "bad \\xff\\xc3 \\xe2\\x82"},      // broken sequences
        {"long \xc0\xaf", "long \\xc0\\xaf"},                       // overlong "/"
        {"tls \x16\x03\x03", "tls \\x16\\x03\\x03"},
    };
    for (const auto& c : cases) EXPECT_EQ(TransLog::EscapeControls(c.in), c.out) << c.out;
}

// A peer's greeting with terminal commands in it (clear screen, a window title, a bell)
// reaches the file, the pipe reader and the syslog receiver only as escaped text.
TEST_F(TransLogSyslogTest, PeerControlBytesReachNoTargetUnescaped) {
    TransLog::SetProcname("inj", 0);
    TransLog::StartTransactionLogging(dir / "inj.log", TransLog::LevelDisk | TransLog::LevelPipe | TransLog::LevelSyslog);
    const std::string path = TransLog::CurrentPipePath();
    auto probe = TransLog::CreateLogID("probe");
    ASSERT_TRUE(WaitFor([&] {
        TransLog::LogTransactionL(probe, "nobody listens");
        struct stat st{};
        return ::lstat(path.c_str(), &st) == 0;
    }));
    const int pipeFd = ConnectUnix(path);
    ASSERT_GE(pipeFd, 0);
    ASSERT_TRUE(WaitFor([] { return TransLog::PipeReaderConnected(); }));
    // The probe lines went to syslog as well. They are read away until 200 ms pass in silence, so
    // that the next datagram is the one under test.
    while (Receive(rx, 200) != "<nothing>") {
    }

    auto id = TransLog::CreateLogID("peer");
    TransLog::LogTransaction(id, std::string("+OK \x1b[2J\x1b]0;owned\x07 ready\tcaf\xc3\xa9"));
    const std::string expected = "peer  +OK \\x1b[2J\\x1b]0;owned\\x07 ready\tcaf\xc3\xa9";
    // Accepts tabs and all bytes from 0x80 up, so that the accented letter in the text does not
    // count as a control byte.
    auto clean = [](const std::string& text) {
        for (char c : text)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
        return true;
    };

    const auto piped = SplitCRLF(ReadLines(pipeFd, 1));
    ::close(pipeFd);
    ASSERT_EQ(piped.size(), 1u);
    EXPECT_TRUE(IsLogLine(piped[0], expected)) << piped[0];
    EXPECT_TRUE(clean(piped[0])) << piped[0];

    const std::string dgram = Receive(rx);
    // The datagram has its priority, date, host and process in front, so the expected text is
    // searched for within it and not compared as a whole.
    EXPECT_NE(dgram.find(expected), std::string::npos) << dgram;
    EXPECT_TRUE(clean(dgram)) << dgram;

    bool inFile = false;
    for (const auto& line : Lines(dir / "INJ.LOG")) {
        EXPECT_TRUE(clean(line)) << line;
        // The file also holds the start line and the probe lines. Each of them is checked for
        // control bytes, but only one has to be the peer's line.
        inFile = inFile || IsLogLine(line, expected);
    }
    EXPECT_TRUE(inFile);
}

TEST_F(TransLogSyslogTest, DatagramIsCutAt1023Characters) {
    TransLog::SetProcname("cut", 0);
    TransLog::StartTransactionLogging(dir / "sys.log", 8);
    auto id = TransLog::CreateLogID("c");
    TransLog::LogTransaction(id, std::string(2000, 'y'));
    std::string d = Receive(rx);
    // The limit covers the whole datagram, header included, so fewer than 1023 of the 2000
    // characters get through. That the last one is a "y" shows that the text was cut at its end
    // and the header left alone.
    EXPECT_EQ(d.size(), 1023u);
    EXPECT_EQ(d.back(), 'y');
}

TEST_F(TransLogSyslogTest, LevelTwelveWritesNeitherFileNorScreenAndSyslogStopsAtZero) {
    TransLog::SetProcname("twelve", 0);
    // 12 is pipe (4) plus syslog (8). The socket has no reader here, and the line must reach
    // syslog all the same.
    TransLog::StartTransactionLogging(dir / "tw.log", 12);
    auto id = TransLog::CreateLogID("tw");
    TransLog::LogTransactionL(id, "only remote");
    ExpectSyslog(Receive(rx), 6, "twelve", "tw  only remote");
    TransLog::FlushLog();
    EXPECT_EQ(ReadFile(dir / "TW.LOG").find("only remote"), std::string::npos);
    TransLog::StartTransactionLogging(dir / "tw.log", 0);
    // The change to 0 is itself still reported at the old level. This datagram must be read first,
    // or the final check for silence would find it.
    ExpectSyslog(Receive(rx), 6, "twelve", "*******  Entering StartTransactionLogging");
    TransLog::LogTransactionL(id, "silence");
    EXPECT_EQ(Receive(rx, 200), "<nothing>");  // bounded wait, not a timing check
}

// The real port 514 needs root; inside a private network namespace it
// disturbs nothing on the machine.
TEST(TransLogSyslog514, DefaultPortInPrivateNetworkNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for port 514 in a private network namespace";
    // The child does all the work and reports through its exit status: 77 for no namespace, 78 for
    // the loopback interface, 79 for the receiver, 1 for a wrong datagram. Failures recorded by
    // gtest in the child would not reach the parent. It leaves with _exit so that the parent's
    // exit handlers and buffered output are not run a second time.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ::_exit(78);
        ifr.ifr_flags |= IFF_UP;
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(78);
        ::close(s);
        std::uint16_t port = 514;
        int rx = UdpReceiver(port);
        if (rx < 0) ::_exit(79);
        TempDir d;
        // The syslog port is left at its default, which is what this test is about; the receiver
        // above listens on 514 to meet it.
        TransLog::StartOptions o;
        o.initialDirectory = d.path();
        TransLog::Start(o);
        TransLog::SetProcname("ns", 1);
        TransLog::StartTransactionLogging(d / "ns.log", 8);
        auto id = TransLog::CreateLogID("n");
        TransLog::LogTransactionL(id, "to 514");
        std::string got = Receive(rx);
        TransLog::Finish();
        // Facility 1 gives 1 * 8 + 6 = 14. The size is tested before 9, the length of "n  to 514",
        // is subtracted, because the unsigned result would otherwise wrap for a short reply.
        bool ok = got.rfind("<14>", 0) == 0 && got.find(" ns: ") != std::string::npos &&
             got.size() >= 9 && got.compare(got.size() - 9, 9, "n  to 514") == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this must hold before the codes are looked
    // at. Only 77 becomes a skip, as the system may forbid namespaces even to root; the other
    // codes are failures.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot create a network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
