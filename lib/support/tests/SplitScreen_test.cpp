// Tests of the split screen: its screen copy, the bytes it sends, and what a
// real terminal (tmux) shows. Run with --screen-demo <file> the binary is the
// drawing program that the tmux test starts.
#include "SplitScreen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// For an empty or all-blank string find_last_not_of returns npos, and npos + 1 wraps to 0, so
// erase empties the string. Only spaces are cut; other white space stays.
std::string RTrim(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// The cut hides how wide a row is, so tests that care about the full width or trailing blanks call
// RowText directly.
std::string Row(unsigned r) { return RTrim(SplitScreen::RowText(r)); }

// The first text of the demo and of the tmux test: 30 numbered lines, a line
// of control characters, then 100 characters on the last row.
const std::string Hundred = [] {
    std::string s;
    // The alphabet repeats every 26 characters, so the part after column 80 starts with 'C' (80 %
    // 26 = 2). A break in the wrong place therefore changes the text that the rows show.
    for (int i = 0; i < 100; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}();

// ExpectedDemo states the result of these calls for an 80x25 screen, so a change here needs the
// matching change there.
void DrawDemo() {
    SplitScreen::ScreenLock lock;
    SplitScreen::SetBoundary(2, 30);
    // Clearing moves the current position to the first bottom row, so the boundary has to be set
    // before this for the numbered lines to start on row 2.
    SplitScreen::ClearScreen();
    // WriteStringAt leaves the current position alone, so the two status lines do not shift the
    // text written below.
    SplitScreen::WriteStringAt(0, 0, "Status top row 0");
    SplitScreen::WriteStringAt(1, 0, "Status top row 1");
    for (int i = 0; i < 30; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "Line %02d", i);
        SplitScreen::WriteString(line);
        SplitScreen::WriteLn();
    }
    // Each of the seven control bytes must show as one '?'. Passed on raw, they would set the
    // title, clear the screen and move the cursor, which the tmux test would see as wrong rows.
    SplitScreen::WriteString("Ctl:\x1b]0;title\x07\x1b[2J\x1b[1;1HX\tY\r\n!");
    SplitScreen::WriteLn();
    // No WriteLn follows, because it would scroll once more and move every expected bottom row up
    // by one.
    SplitScreen::WriteString(Hundred);
}

// Expected rows 0..24 of an 80x25 screen after DrawDemo (trailing blanks cut).
std::vector<std::string> ExpectedDemo() {
    std::vector<std::string> rows(25);
    rows[0] = "Status top row 0";
    rows[1] = "Status top row 1";
    // The bottom area (rows 2..24, 23 rows) took 30 numbered lines, the
    // control line and the 100 characters (two rows, the second indented):
    // ten scrolls in all, so lines 10..29 stay on rows 2..21.
    for (int r = 2; r <= 21; ++r) {
        char line[32];
        std::snprintf(line, sizeof line, "Line %02d", r + 8);
        rows[r] = line;
    }
    rows[22] = "Ctl:?]0;title?\?[2J?[1;1HX?Y?\?!";
    rows[23] = Hundred.substr(0, 80);
    rows[24] = std::string(30, ' ') + Hundred.substr(80);
    return rows;
}

// Runs as the only process of the tmux pane and never returns. It ends by a signal, either when
// the tmux server is killed or when the alarm goes off.
int ScreenDemoMain(const char* dumpPath) {
    ::alarm(60);  // never outlive a test that forgot to stop us
    SplitScreen::Start();
    DrawDemo();
    // The five letters fill columns 75 to 79 of row 0 exactly. They are drawn last, so a terminal
    // that shows them has already received the rest of the drawing.
    SplitScreen::WriteStringAt(0, 75, "READY");
    {
        // The copy is written under another name and then renamed within the same directory, so
        // the waiting test never finds a half-written file under dumpPath. Closing the stream
        // first puts its buffered rows into the file.
        const std::string tmp = std::string(dumpPath) + ".tmp";
        std::ofstream out(tmp);
        for (unsigned r = 0; r < SplitScreen::Rows(); ++r) out << SplitScreen::RowText(r) << '\n';
        out.close();
        std::rename(tmp.c_str(), dumpPath);
    }
    // The process has to stay alive, since tmux closes a pane when its command ends and there
    // would be nothing left to capture.
    for (;;) ::pause();
}

// SplitScreen keeps its state for the whole process, so every test here starts it afresh. The
// descriptor -1 stands for no terminal, and the tests look only at the screen copy and the
// positions.
class ScreenCopy : public ::testing::Test {
protected:
    void SetUp() override { SplitScreen::StartOn(-1, 25, 80); }
    // Puts the current position on the last row, column 0, from the boundary row.
    void GoToLastRow() { SplitScreen::SetCursor(SplitScreen::Rows() - 1, 0); }
};

// The line break is put off until a further character needs a cell. Text of exactly 80 columns
// thus leaves no empty row behind when a WriteLn follows.
TEST_F(ScreenCopy, ExactlyFullLineBreaksOnlyWhenMoreTextComes) {
    for (unsigned indent : {0u, 4u}) {
        // The second pass needs an empty screen again, or the 'y' of the first pass would still be
        // on row 3.
        SplitScreen::StartOn(-1, 25, 80);
        SplitScreen::SetBoundary(0, indent);
        SplitScreen::SetCursor(2, 0);
        SplitScreen::WriteString(std::string(80, 'x'));
        EXPECT_EQ(SplitScreen::CurrentPosition().row, 2u);
        // Column 80 is one past the last cell and means that the row is full but not yet broken.
        EXPECT_EQ(SplitScreen::CurrentPosition().column, 80u);
        EXPECT_EQ(SplitScreen::CursorPosition().row, 2u);
        EXPECT_EQ(Row(3), "");
        SplitScreen::WriteChar('y');
        EXPECT_EQ(SplitScreen::CurrentPosition().row, 3u);
        // With indent 4 the 'y' lands in column 4 and the position moves on to column 5.
        EXPECT_EQ(SplitScreen::CurrentPosition().column, indent + 1);
        EXPECT_EQ(Row(3), std::string(indent, ' ') + "y") << "indent " << indent;
        EXPECT_EQ(Row(2), std::string(80, 'x'));
    }
}

TEST_F(ScreenCopy, LongTextOnLastRowScrollsOnlyTheBottomAreaWithHangingIndent) {
    SplitScreen::WriteStringAt(0, 0, "top 0");
    SplitScreen::WriteStringAt(1, 0, "top 1");
    for (unsigned r = 2; r < 25; ++r) SplitScreen::WriteStringAt(r, 0, "row " + std::to_string(r));
    SplitScreen::SetBoundary(2, 30);
    GoToLastRow();
    ASSERT_EQ(SplitScreen::CurrentPosition().row, 24u);
    // The first 80 characters overwrite "row 24" in place. The other 20 need a new row, so the
    // area scrolls once: "row 2" is lost, "row 3" moves to row 2, and the 80 characters move to
    // row 23.
    SplitScreen::WriteString(Hundred);
    EXPECT_EQ(Row(0), "top 0");
    EXPECT_EQ(Row(1), "top 1");
    for (unsigned r = 2; r < 23; ++r) EXPECT_EQ(Row(r), "row " + std::to_string(r + 1));
    EXPECT_EQ(Row(23), Hundred.substr(0, 80));
    EXPECT_EQ(Row(24), std::string(30, ' ') + Hundred.substr(80));
    EXPECT_EQ(SplitScreen::CurrentPosition().row, 24u);
    // The indent of 30 plus the 20 remaining characters gives column 50.
    EXPECT_EQ(SplitScreen::CurrentPosition().column, 50u);
}

TEST_F(ScreenCopy, WriteLnMovesDownWrapsTheTopAreaAndScrollsAtTheEnd) {
    SplitScreen::SetBoundary(2, 0);
    struct Case {
        unsigned fromRow;
        unsigned toRow;
    };
    // From row 1, the last row of the top area, back to row 0.
    for (Case c : {Case{0, 1}, Case{1, 0}, Case{2, 3}, Case{23, 24}, Case{24, 24}}) {
        // Starting in column 7 shows that WriteLn also goes back to column 0. From row 23 it only
        // moves down, while from row 24 it scrolls and stays on that row.
        SplitScreen::SetCursor(c.fromRow, 7);
        SplitScreen::WriteLn();
        EXPECT_EQ(SplitScreen::CurrentPosition().row, c.toRow) << "from " << c.fromRow;
        EXPECT_EQ(SplitScreen::CursorPosition().row, c.toRow);
        EXPECT_EQ(SplitScreen::CurrentPosition().column, 0u);
    }
}

TEST_F(ScreenCopy, WithoutTopAreaTheWholeScreenScrolls) {
    for (unsigned r = 0; r < 25; ++r) SplitScreen::WriteStringAt(r, 0, "row " + std::to_string(r));
    SplitScreen::SetBoundary(0, 0);
    GoToLastRow();
    SplitScreen::WriteLn();
    // With boundary 0 there is no protected row, so the former row 0 is the one that scrolls away.
    EXPECT_EQ(Row(0), "row 1");
    EXPECT_EQ(Row(23), "row 24");
    EXPECT_EQ(Row(24), "");
}

TEST_F(ScreenCopy, ClearScreenBlanksEverythingAndGoesToTheBottomArea) {
    SplitScreen::SetBoundary(3, 0);
    SplitScreen::WriteString("some text");
    SplitScreen::WriteStringAt(0, 0, "status");
    SplitScreen::ClearScreen();
    // RowText is used without trimming, because the check is for 80 real blanks and not merely for
    // no visible text.
    for (unsigned r = 0; r < 25; ++r) EXPECT_EQ(SplitScreen::RowText(r), std::string(80, ' '));
    EXPECT_EQ(SplitScreen::CellAttribute(0, 0), 0x07);
    EXPECT_EQ(SplitScreen::CellAttribute(24, 79), 0x07);
    // The boundary survives the clearing: the position returns to row 3, not to row 0.
    EXPECT_EQ(SplitScreen::CurrentPosition().row, 3u);
    EXPECT_EQ(SplitScreen::CurrentPosition().column, 0u);
    EXPECT_EQ(SplitScreen::CursorPosition().row, 3u);
}

TEST_F(ScreenCopy, WriteStringAtMovesNothingAndStopsAtTheScreenEnd) {
    SplitScreen::SetBoundary(2, 0);
    SplitScreen::WriteString("abc");
    SplitScreen::WriteStringAt(10, 78, "0123");  // runs on into the next row
    SplitScreen::WriteStringAt(24, 77, "xyzzy");  // cut at the last cell
    // Row 25 and column 80 are the first values outside the screen. Text that starts there is
    // dropped whole and does not run on into the next row.
    SplitScreen::WriteStringAt(25, 0, "off screen");
    SplitScreen::WriteStringAt(5, 80, "off screen");
    EXPECT_EQ(SplitScreen::RowText(10).substr(78), "01");
    EXPECT_EQ(Row(11), "23");
    EXPECT_EQ(SplitScreen::RowText(24).substr(77), "xyz");
    EXPECT_EQ(Row(5), "");
    EXPECT_EQ(SplitScreen::CurrentPosition().row, 2u);
    EXPECT_EQ(SplitScreen::CurrentPosition().column, 3u);
    // WriteString advances only the current position. The cursor stays where the line began, so
    // the two columns differ here.
    EXPECT_EQ(SplitScreen::CursorPosition().column, 0u);
    EXPECT_EQ(Row(2), "abc");
}

// UTF-8 shows as written; control characters (C0, DEL, C1) and byte
// sequences that are not UTF-8 become '?', one per byte that was refused.
TEST_F(ScreenCopy, TextPassesAsUTF8AndControlsOrInvalidBytesBecomeQuestionMarks) {
    // The columns field is the expected position after the text, which can differ from both bytes
    // and characters: the accented word has 5 bytes in 4 columns, and the two wide characters with
    // their full stop have 7 bytes in 5 columns. The C1 control is valid two-byte UTF-8 and gives
    // one '?', while the three bytes of a surrogate give three.
    struct Case {
        const char* name;
        std::string in;
        std::string shown;
        unsigned columns;
    } cases[] = {
        {"ascii controls", std::string("a\x1b[2Jb\x07\x7f", 8), "a?[2Jb??", 8},
        {"accented", "caf\xc3\xa9", "caf\xc3\xa9", 4},
        {"C1 control", "x\xc2\x9by", "x?y", 3},
        {"lone continuation byte", "x\x9by", "x?y", 3},
        {"overlong slash", "\xc0\xaf", "??", 2},
        {"surrogate", "\xed\xa0\x80", "???", 3},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "????", 4},
        {"cut short at the end", "a\xe2\x82", "a??", 3},
        {"combining mark keeps its letter", "e\xcc\x81!", "e\xcc\x81!", 2},
        {"wide characters take two columns", "\xe6\x97\xa5\xe6\x9c\xac.", "\xe6\x97\xa5\xe6\x9c\xac.", 5},
    };
    for (const Case& c : cases) {
        // Each case needs a blank screen with the position at row 0, column 0, or its column count
        // would include the case before it.
        SplitScreen::StartOn(-1, 25, 80);
        SplitScreen::WriteString(c.in);
        EXPECT_EQ(Row(0), c.shown) << c.name;
        EXPECT_EQ(SplitScreen::CurrentPosition().column, c.columns) << c.name;
    }
}

TEST_F(ScreenCopy, AWideCharacterNeverStraddlesTwoRows) {
    SplitScreen::StartOn(-1, 25, 4);
    // After "abc" one column is left, but the wide character needs two, so it moves to row 1 and
    // the last cell of row 0 stays blank. The literal is split because 'd' is a hex digit and
    // would extend the escape before it.
    SplitScreen::WriteString("abc\xe6\x97\xa5" "d");
    EXPECT_EQ(Row(0), "abc");
    EXPECT_EQ(Row(1), "\xe6\x97\xa5" "d");
    SplitScreen::StartOn(-1, 25, 1);  // no row is wide enough
    SplitScreen::WriteString("\xe6\x97\xa5" "z");
    // Moving to another row would never help at width 1, so the character is replaced by '?',
    // which takes the single cell.
    EXPECT_EQ(Row(0), "?");
    EXPECT_EQ(Row(1), "z");
}

TEST_F(ScreenCopy, IndentIsBoundedSoEveryRowTakesText) {
    SplitScreen::SetBoundary(0, 500);
    EXPECT_EQ(SplitScreen::Indent(), 79u);  // 128 would not fit a row of 80
    // The first 80 characters fill row 0. With indent 79 each following row has one free cell, so
    // the other three go to rows 1, 2 and 3.
    SplitScreen::WriteString(std::string(83, 'z'));
    EXPECT_EQ(Row(1), std::string(79, ' ') + "z");
    EXPECT_EQ(Row(3), std::string(79, ' ') + "z");
    SplitScreen::StartOn(-1, 25, 200);
    SplitScreen::SetBoundary(0, 500);
    // A width of 200 would allow an indent of 199, so here the fixed limit of 128 decides.
    EXPECT_EQ(SplitScreen::Indent(), 128u);
}

TEST_F(ScreenCopy, NoRowsMeansNoOutput) {
    SplitScreen::StartOn(-1, 0, 80);
    // Not being detached and having output are separate states: a screen without rows still counts
    // as not detached.
    EXPECT_TRUE(SplitScreen::NotDetached());
    EXPECT_FALSE(SplitScreen::OutputEnabled());
    SplitScreen::SetBoundary(2, 30);  // ignored without output
    EXPECT_EQ(SplitScreen::FirstBottomRow(), 0u);
    SplitScreen::WriteString("abc");
    EXPECT_EQ(Row(0), "");
}

TEST_F(ScreenCopy, ReportLineGoesToTheScreen) {
    SplitScreen::SetBoundary(1, 0);
    SplitScreen::ReportLine("Mutex semaphore error 6");
    // The line starts at the first bottom row and is ended like one followed by WriteLn, so the
    // next text goes to row 2.
    EXPECT_EQ(Row(1), "Mutex semaphore error 6");
    EXPECT_EQ(SplitScreen::CurrentPosition().row, 2u);
}

// The bytes sent to the terminal: positioned writes, and a scroll confined to
// the bottom area by a scroll region that is reset at once.
TEST(ScreenBytes, TerminalGetsPositionedTextAndRegionScrolls) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
    // Returns what was sent since the last call. The write end stays open, so without O_NONBLOCK
    // the last read would wait for ever instead of failing on the empty pipe.
    auto drain = [&] {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
        return got;
    };
    SplitScreen::StartOn(p[1], 5, 10);
    SplitScreen::SetBoundary(2, 0);
    // Terminal coordinates count from 1, so row 2, column 0 is sent as 3;1.
    EXPECT_EQ(drain(), "\x1b[3;1H");
    SplitScreen::WriteString("\x1b]x");
    // The text is preceded by its position and followed by a move back to 3;1, because the cursor
    // does not follow the text.
    EXPECT_EQ(drain(), "\x1b[3;1H?]x\x1b[3;1H");
    SplitScreen::WriteLn();
    SplitScreen::WriteLn();
    // These two moves, from row 2 to row 4, only prepare the next check, so their bytes are thrown
    // away.
    drain();
    SplitScreen::WriteLn();  // on the last row: scroll rows 3..5 (1-based)
    // The region is set to rows 3 to 5, and ESC D on its bottom row scrolls it. Setting or
    // resetting a region moves the terminal's cursor, so a new position has to follow. The literal
    // is split because 'D' is a hex digit.
    EXPECT_EQ(drain(), "\x1b[3;5r\x1b[5;1H\x1b" "D\x1b[r\x1b[5;1H\x1b[5;1H");
    SplitScreen::ClearScreen();
    EXPECT_EQ(drain(), "\x1b[0m\x1b[H\x1b[2J\x1b[3;1H");
    // SplitScreen must let go of the pipe before it is closed, or later output would go to a
    // closed or reused descriptor.
    SplitScreen::StartOn(-1, 25, 80);
    ::close(p[0]);
    ::close(p[1]);
}

// A process whose standard output is no terminal is detached: no screen output.
TEST(ScreenDetached, StandardOutputNotATerminalMeansNoScreen) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
    // Test output still in the stdio buffer would otherwise be flushed into the pipe later and
    // look like screen output.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
    SplitScreen::Start();
    // The results are kept and checked only after standard output is restored, because a failed
    // check prints its message there.
    const bool notDetached = SplitScreen::NotDetached();
    const bool enabled = SplitScreen::OutputEnabled();
    SplitScreen::SetBoundary(2, 4);
    SplitScreen::ClearScreen();
    SplitScreen::WriteString("invisible");
    SplitScreen::WriteLn();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    char buf[64];
    // An empty non-blocking pipe makes read return -1 only while a write end is open; after the
    // close it would return 0.
    EXPECT_LT(::read(p[0], buf, sizeof buf), 0);  // nothing was written
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_FALSE(notDetached);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(SplitScreen::FirstBottomRow(), 0u);
}

// --- a real terminal ---

struct RunResult {
    // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS. The initial -1 does
    // not count as a normal exit, so a run that never started is taken as failed.
    int status = -1;
    std::string out;
};

// Runs args[0], found through PATH, and returns its standard output and wait status. A program
// that cannot be executed gives exit status 127, which is how a missing tmux is noticed.
RunResult RunCommand(const std::vector<std::string>& args) {
    RunResult r;
    int p[2];
    // Close-on-exec, or a tmux server started here would keep the pipe open.
    if (::pipe2(p, O_CLOEXEC) != 0) return r;
    const pid_t pid = ::fork();
    // The copies made by dup2 do not inherit close-on-exec, so the command keeps its output while
    // the pipe's own descriptors close. TMUX is removed so that a test started inside tmux does
    // not refer to that outer session.
    if (pid == 0) {
        ::dup2(p[1], STDOUT_FILENO);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::close(p[0]);
        ::unsetenv("TMUX");
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(p[1]);
    // Everything is read before waitpid, since a command that fills the pipe would block and never
    // end. The parent's write end is closed first, or the loop would never see the end of the
    // output.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    ::waitpid(pid, &r.status, 0);
    return r;
}

// Both the terminal capture and the dumped copy go through here, so they are compared with
// trailing blanks cut alike. A final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(RTrim(line));
    return lines;
}

// Each run uses its own tmux server, named after the process ID, so it touches neither the user's
// sessions nor those of a parallel run.
class Tmux : public ::testing::Test {
protected:
    void SetUp() override {
        const RunResult v = RunCommand({"tmux", "-V"});
        if (!WIFEXITED(v.status) || WEXITSTATUS(v.status) != 0) GTEST_SKIP() << "tmux is not installed";
        // This is set only once tmux is known to work; an empty name tells TearDown that there is
        // nothing to stop or remove.
        socket_ = "kelvor-screen-" + std::to_string(::getpid());
        dir_ = std::filesystem::current_path() / ("screen_test." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (socket_.empty()) return;
        // kill-server leaves the socket file behind.
        std::string path = RunCommand({"tmux", "-L", socket_, "display-message", "-p", "#{socket_path}"}).out;
        // The socket path has to be asked for before this, because no server is left to answer
        // afterwards.
        RunCommand({"tmux", "-L", socket_, "kill-server"});
        path.erase(path.find_last_not_of('\n') + 1);
        // If the query failed, the path does not contain our name and nothing is unlinked.
        if (path.find(socket_) != std::string::npos) ::unlink(path.c_str());
        // With an error code remove_all does not throw when something cannot be removed.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A failed capture gives no lines, which the waiting loop treats as not ready yet.
    std::vector<std::string> Capture() {
        return Lines(RunCommand({"tmux", "-L", socket_, "capture-pane", "-p"}).out);
    }
    std::string socket_;
    std::filesystem::path dir_;
};

TEST_F(Tmux, RealTerminalShowsTheScreenCopy) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, which is why one byte of the buffer was held back.
    self[n] = '\0';
    const std::string dump = (dir_ / "screen.txt").string();
    // With exec the demo replaces the shell and becomes the pane's own process. The quotes allow
    // blanks in the paths, but not a single quote.
    const std::string command = "exec '" + std::string(self) + "' --screen-demo '" + dump + "'";
    // The size must be the 80x25 that ExpectedDemo assumes, and /dev/null as configuration keeps
    // the user's settings out. The command returns once the session exists, so the drawing has to
    // be waited for separately.
    const RunResult started = RunCommand({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d",
                                   "-x", "80", "-y", "25", command});
    ASSERT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 0) << started.out;

    std::vector<std::string> screen;
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {  // bounded: some 10 to 40 s
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        screen = Capture();
        // Both conditions are needed: READY reaches the terminal before the demo writes its copy
        // to the file.
        ready = !screen.empty() && screen[0].find("READY") != std::string::npos &&
                std::filesystem::exists(dump);
    }
    ASSERT_TRUE(ready) << "the demo never finished drawing; the terminal shows:\n"
                       << ::testing::PrintToString(screen);
    std::ifstream in(dump);
    std::stringstream copy;
    copy << in.rdbuf();
    const std::vector<std::string> shadow = Lines(copy.str());

    std::vector<std::string> expected = ExpectedDemo();
    // The first row has 16 characters, so 59 blanks bring READY to column 75.
    expected[0] = RTrim(expected[0] + std::string(75 - expected[0].size(), ' ') + "READY");
    // A shorter capture is filled up with empty rows, so the loop below can index all 25.
    screen.resize(25);
    ASSERT_EQ(shadow.size(), 25u);
    for (unsigned r = 0; r < 25; ++r) {
        EXPECT_EQ(screen[r], expected[r]) << "terminal row " << r;
        EXPECT_EQ(shadow[r], screen[r]) << "screen copy row " << r;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The demo mode is handled before GoogleTest sees the arguments, so the drawing program writes
    // no test output to its terminal.
    if (argc == 3 && std::string(argv[1]) == "--screen-demo") return ScreenDemoMain(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
