// The console screen with its fixed top area and scrolling bottom area.
//
// The terminal is driven with plain VT100 sequences: CUP to place text, DECSTBM
// to confine a scroll to the bottom area, IND to scroll it. A copy of every cell
// is kept, because a terminal cannot be read back and tests want to see it.
#include "SplitScreen.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include "OS2Sem.h"
#include "TaskControl.h"
#include "Terminal.h"

namespace SplitScreen {

namespace {

struct Cell {
    char ch;
    std::uint8_t attr;
};

constexpr Cell Fill{' ', 0x07};
constexpr unsigned MaxIndent = 128;
constexpr int CursorQueryMs = 250;

struct State {
    TaskControl::RecursiveMutex ScreenAccess;
    bool ProcessIsNotDetached = false;
    bool SplitEnabled = false;
    unsigned NoOfColumns = 80;
    unsigned MaxRowNumber = 24;
    unsigned CurrentRow = 0;
    unsigned CurrentColumn = 0;
    unsigned FirstBottomRow = 0;
    unsigned indent = 0;
    unsigned cursorRow = 0;  // the terminal's cursor
    unsigned cursorColumn = 0;
    int fd = -1;
    std::vector<Cell> cells;
};

// Never destroyed: threads may still write while the program ends.
State& S() {
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* s = ::new (storage) State();
    return *s;
}

using Guard = std::lock_guard<TaskControl::RecursiveMutex>;

char Printable(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7F) ? c : '?';
}

void AppendNumber(std::string& out, unsigned n) { out += std::to_string(n); }

// CUP is 1-based; positions past the screen are clamped as a terminal would.
void AppendMove(const State& s, std::string& out, unsigned row, unsigned col) {
    out += "\x1b[";
    AppendNumber(out, std::min(row, s.MaxRowNumber) + 1);
    out += ';';
    AppendNumber(out, std::min(col, s.NoOfColumns - 1) + 1);
    out += 'H';
}

void Emit(const State& s, std::string_view bytes) {
    if (s.SplitEnabled && s.fd >= 0) platform::WriteAll(s.fd, bytes);
}

void SetCursor(State& s, unsigned row, unsigned col) {
    s.CurrentRow = s.cursorRow = row;
    s.CurrentColumn = s.cursorColumn = col;
    if (!s.SplitEnabled) return;
    std::string out;
    AppendMove(s, out, row, col);
    Emit(s, out);
}

void ResetState(State& s) {
    s.ProcessIsNotDetached = false;
    s.SplitEnabled = false;
    s.NoOfColumns = 80;
    s.MaxRowNumber = 24;
    s.CurrentRow = s.CurrentColumn = 0;
    s.cursorRow = s.cursorColumn = 0;
    s.FirstBottomRow = 0;
    s.indent = 0;
    s.fd = -1;
}

void ScrollBottomArea(State& s) {
    if (!s.SplitEnabled || s.FirstBottomRow > s.MaxRowNumber) return;
    const unsigned cols = s.NoOfColumns;
    auto rowStart = [&](unsigned r) { return s.cells.begin() + static_cast<std::ptrdiff_t>(r * cols); };
    std::copy(rowStart(s.FirstBottomRow + 1), rowStart(s.MaxRowNumber + 1), rowStart(s.FirstBottomRow));
    std::fill(rowStart(s.MaxRowNumber), rowStart(s.MaxRowNumber + 1), Fill);

    std::string out;
    if (s.FirstBottomRow < s.MaxRowNumber) {
        // DECSTBM homes the cursor, so the position is set after it, and the
        // region is reset at once so nothing else ever scrolls the top area.
        out += "\x1b[";
        AppendNumber(out, s.FirstBottomRow + 1);
        out += ';';
        AppendNumber(out, s.MaxRowNumber + 1);
        out += 'r';
        AppendMove(s, out, s.MaxRowNumber, 0);
        out += "\x1b" "D";
        out += "\x1b[r";
    } else {
        // A one-row area cannot be a scroll region; blanking the row is the same.
        AppendMove(s, out, s.MaxRowNumber, 0);
        out += "\x1b[2K";
    }
    AppendMove(s, out, s.cursorRow, s.cursorColumn);
    Emit(s, out);
}

void WriteAt(State& s, unsigned row, unsigned col, std::string_view text) {
    if (!s.SplitEnabled || row > s.MaxRowNumber || col >= s.NoOfColumns) return;
    const std::size_t start = static_cast<std::size_t>(row) * s.NoOfColumns + col;
    const std::size_t n = std::min(text.size(), s.cells.size() - start);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t idx = start + i;
        if (i == 0 || idx % s.NoOfColumns == 0) {
            // One row at a time: never rely on the terminal's own line wrap.
            AppendMove(s, out, static_cast<unsigned>(idx / s.NoOfColumns),
                       static_cast<unsigned>(idx % s.NoOfColumns));
        }
        const char c = Printable(text[i]);
        s.cells[idx].ch = c;
        out += c;
    }
    AppendMove(s, out, s.cursorRow, s.cursorColumn);
    Emit(s, out);
}

void NewLine(State& s) {
    if (s.CurrentRow + 1 == s.FirstBottomRow) {
        SetCursor(s, 0, 0);
    } else if (s.CurrentRow < s.MaxRowNumber) {
        SetCursor(s, s.CurrentRow + 1, 0);
    } else {
        ScrollBottomArea(s);
        SetCursor(s, s.MaxRowNumber, 0);
    }
}

void WriteText(State& s, std::string_view text) {
    while (!text.empty()) {
        if (s.CurrentColumn >= s.NoOfColumns) {
            NewLine(s);
            // An indent that filled the row would never leave room for text.
            const unsigned ind = std::min(s.indent, s.NoOfColumns - 1);
            if (ind > 0) {
                WriteAt(s, s.CurrentRow, 0, std::string(ind, ' '));
                s.CurrentColumn = ind;
            }
        }
        const std::size_t amount = std::min<std::size_t>(text.size(), s.NoOfColumns - s.CurrentColumn);
        WriteAt(s, s.CurrentRow, s.CurrentColumn, text.substr(0, amount));
        s.CurrentColumn += static_cast<unsigned>(amount);
        text.remove_prefix(amount);
    }
}

}  // namespace

void Start(int fd) {
    State& s = S();
    Guard g(s.ScreenAccess);
    ResetState(s);
    s.ProcessIsNotDetached = platform::IsTerminal(fd);
    s.SplitEnabled = s.ProcessIsNotDetached;
    if (s.SplitEnabled) {
        const auto size = platform::GetTerminalSize(fd);
        if (!size || size->rows == 0 || size->columns == 0) {
            s.SplitEnabled = false;
        } else {
            s.MaxRowNumber = size->rows - 1;
            s.NoOfColumns = size->columns;
            s.fd = fd;
        }
    }
    if (s.SplitEnabled) {
        // The answer to the cursor query arrives on the terminal's input side:
        // standard input when it is the same terminal, else fd itself.
        int inFd = fd;
        struct stat a {}, b {};
        if (platform::IsTerminal(STDIN_FILENO) && ::fstat(STDIN_FILENO, &a) == 0 &&
            ::fstat(fd, &b) == 0 && a.st_rdev == b.st_rdev)
            inFd = STDIN_FILENO;
        if (const auto pos = platform::QueryCursorPosition(inFd, fd, CursorQueryMs)) {
            s.CurrentRow = s.cursorRow = std::min(pos->row, s.MaxRowNumber);
            s.CurrentColumn = s.cursorColumn = std::min(pos->column, s.NoOfColumns - 1);
        }
    }
    s.cells.assign(static_cast<std::size_t>(s.MaxRowNumber + 1) * s.NoOfColumns, Fill);
}

void StartOn(int fd, unsigned rows, unsigned columns) {
    State& s = S();
    Guard g(s.ScreenAccess);
    ResetState(s);
    s.ProcessIsNotDetached = true;
    s.SplitEnabled = rows > 0 && columns > 0;
    if (s.SplitEnabled) {
        s.MaxRowNumber = rows - 1;
        s.NoOfColumns = columns;
        s.fd = fd;
    }
    s.cells.assign(static_cast<std::size_t>(s.MaxRowNumber + 1) * s.NoOfColumns, Fill);
}

bool NotDetached() {
    State& s = S();
    Guard g(s.ScreenAccess);
    return s.ProcessIsNotDetached;
}

void LockScreen() { OS2Sem::WaitOnSemaphore(S().ScreenAccess); }

void UnlockScreen() { S().ScreenAccess.unlock(); }

void SetBoundary(unsigned firstrow, unsigned hangingindent) {
    State& s = S();
    Guard g(s.ScreenAccess);
    if (!s.SplitEnabled) return;
    s.indent = std::min({hangingindent, MaxIndent, s.NoOfColumns - 1});
    s.FirstBottomRow = firstrow;
    SetCursor(s, firstrow, 0);
}

void SetCursor(unsigned row, unsigned col) {
    State& s = S();
    Guard g(s.ScreenAccess);
    SetCursor(s, row, col);
}

void ClearScreen() {
    State& s = S();
    Guard g(s.ScreenAccess);
    if (s.SplitEnabled) {
        std::fill(s.cells.begin(), s.cells.end(), Fill);
        Emit(s, "\x1b[0m\x1b[H\x1b[2J");
    }
    SetCursor(s, s.FirstBottomRow, 0);
}

void WriteString(std::string_view text) {
    State& s = S();
    Guard g(s.ScreenAccess);
    WriteText(s, text);
}

void WriteChar(char ch) { WriteString(std::string_view(&ch, 1)); }

void WriteLn() {
    State& s = S();
    Guard g(s.ScreenAccess);
    NewLine(s);
}

void WriteStringAt(unsigned row, unsigned col, std::string_view text) {
    State& s = S();
    Guard g(s.ScreenAccess);
    WriteAt(s, row, col, text);
}

void ReportLine(std::string_view text) {
    State& s = S();
    // A timed take, so that a message still comes out when the lock itself is
    // what failed or its owner died holding it.
    const bool locked = s.ScreenAccess.try_lock_for(std::chrono::seconds(2));
    if (s.SplitEnabled) {
        WriteText(s, text);
        NewLine(s);
    } else {
        std::string line(text);
        line += '\n';
        platform::WriteAll(STDERR_FILENO, line);
    }
    if (locked) s.ScreenAccess.unlock();
}

Position CurrentPosition() {
    State& s = S();
    Guard g(s.ScreenAccess);
    return {s.CurrentRow, s.CurrentColumn};
}

Position CursorPosition() {
    State& s = S();
    Guard g(s.ScreenAccess);
    return {s.cursorRow, s.cursorColumn};
}

unsigned Rows() {
    State& s = S();
    Guard g(s.ScreenAccess);
    return s.MaxRowNumber + 1;
}

unsigned Columns() {
    State& s = S();
    Guard g(s.ScreenAccess);
    return s.NoOfColumns;
}

unsigned FirstBottomRow() {
    State& s = S();
    Guard g(s.ScreenAccess);
    return s.FirstBottomRow;
}

unsigned Indent() {
    State& s = S();
    Guard g(s.ScreenAccess);
    return s.indent;
}

bool OutputEnabled() {
    State& s = S();
    Guard g(s.ScreenAccess);
    return s.SplitEnabled;
}

std::string RowText(unsigned row) {
    State& s = S();
    Guard g(s.ScreenAccess);
    std::string out;
    if (row > s.MaxRowNumber || s.cells.empty()) return out;
    for (unsigned c = 0; c < s.NoOfColumns; ++c) out += s.cells[row * s.NoOfColumns + c].ch;
    return out;
}

std::uint8_t CellAttribute(unsigned row, unsigned col) {
    State& s = S();
    Guard g(s.ScreenAccess);
    if (row > s.MaxRowNumber || col >= s.NoOfColumns || s.cells.empty()) return 0;
    return s.cells[row * s.NoOfColumns + col].attr;
}

}  // namespace SplitScreen
