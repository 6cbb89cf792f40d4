// The console screen with its fixed top area and scrolling bottom area.
//
// The terminal is driven with plain VT100 sequences: CUP to place text, DECSTBM
// to confine a scroll to the bottom area, IND to scroll it. A copy of every cell
// is kept, because a terminal cannot be read back and tests want to see it.
#include "SplitScreen.h"
#include "Utf8.h"

#include <algorithm>
#include <span>
#include <string>
#include <chrono>
#include <new>
#include <mutex>
#include <vector>

#include <locale.h>
#include <sys/stat.h>
#include <wchar.h>

#include "OS2Sem.h"
#include "TaskControl.h"
#include "Terminal.h"

namespace SplitScreen {

namespace {

// One screen column: the UTF-8 bytes of what it shows. A wide character's
// second column holds nothing (it is drawn by the first).
struct Cell {
    std::string ch;
    std::uint8_t attr;
};

const Cell Fill{" ", 0x07};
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

// What a piece of text shows: UTF-8 passes through a character at a time;
// control characters and byte sequences that are not valid UTF-8 become '?',
// so no text can send control sequences to the terminal.
struct Glyph {
    std::string bytes;
    unsigned width;  // 1 or 2 columns
};

// Next code point of text (strict UTF-8: no overlong forms, surrogates or
// values past U+10FFFF); on an invalid sequence, consumes one byte and gives -1.
long NextCodePoint(std::string_view& text, std::string_view& bytes) {
    char32_t c = 0;
    std::size_t len = Utf8::Decode(text, c);
    long cp = static_cast<long>(c);
    if (len == 0) len = 1, cp = -1;
    bytes = text.substr(0, len);
    text.remove_prefix(len);
    return cp;
}

// Columns a printable code point takes, from the C library's UTF-8 tables;
// -1 for control characters.
int Columns(long cp) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return -1;
    if (cp < 0x7F) return 1;
    if (utf8 == locale_t(0)) return 1;
    const locale_t before = ::uselocale(utf8);
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    ::uselocale(before);
    return w;
}

std::vector<Glyph> ToGlyphs(std::string_view text) {
    std::vector<Glyph> out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::string_view bytes;
        const long cp = NextCodePoint(text, bytes);
        const int w = cp < 0 ? -1 : Columns(cp);
        if (w == 0 && !out.empty()) {
            out.back().bytes += bytes;  // a combining mark stays with its character
        } else if (w == 1 || w == 2) {
            out.push_back({std::string(bytes), unsigned(w)});
        } else {
            out.push_back({"?", 1});
        }
    }
    return out;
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

// Returns the columns written.
std::size_t WriteAt(State& s, unsigned row, unsigned col, std::span<const Glyph> glyphs) {
    if (!s.SplitEnabled || row > s.MaxRowNumber || col >= s.NoOfColumns) return 0;
    const std::size_t cols = s.NoOfColumns;
    const std::size_t start = static_cast<std::size_t>(row) * cols + col;
    std::size_t idx = start;
    std::string out;
    for (const Glyph& g : glyphs) {
        if (idx >= s.cells.size()) break;
        const bool first = idx == start;
        // A wide character never straddles two rows: it shows as '?' there.
        const bool fits = g.width == 1 || (idx % cols) + 1 < cols;
        if (first || idx % cols == 0) {
            // One row at a time: never rely on the terminal's own line wrap.
            AppendMove(s, out, static_cast<unsigned>(idx / cols), static_cast<unsigned>(idx % cols));
        }
        if (fits) {
            s.cells[idx++].ch = g.bytes;
            if (g.width == 2) s.cells[idx++].ch.clear();
            out += g.bytes;
        } else {
            s.cells[idx++].ch.assign(1, '?');  // one char, not a literal: gcc 12 misreads its copy size
            out += '?';
        }
    }
    AppendMove(s, out, s.cursorRow, s.cursorColumn);
    Emit(s, out);
    return idx - start;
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
    const std::vector<Glyph> all = ToGlyphs(text);
    std::span<const Glyph> glyphs(all);
    while (!glyphs.empty()) {
        if (s.CurrentColumn >= s.NoOfColumns) {
            NewLine(s);
            // An indent that filled the row would never leave room for text.
            const unsigned ind = std::min(s.indent, s.NoOfColumns - 1);
            if (ind > 0) {
                const std::vector<Glyph> blanks(ind, Glyph{" ", 1});
                WriteAt(s, s.CurrentRow, 0, blanks);
                s.CurrentColumn = ind;
            }
        }
        // As many characters as the row has columns for.
        std::size_t room = s.NoOfColumns - s.CurrentColumn, n = 0;
        while (n < glyphs.size() && glyphs[n].width <= room) room -= glyphs[n++].width;
        if (n == 0) {
            // A wide character at the last column: the row ends one early,
            // unless no row has room for it (WriteAt then shows '?').
            if (s.CurrentColumn > std::min(s.indent, s.NoOfColumns - 1)) {
                s.CurrentColumn = s.NoOfColumns;
                continue;
            }
            n = 1;
        }
        s.CurrentColumn += static_cast<unsigned>(WriteAt(s, s.CurrentRow, s.CurrentColumn, glyphs.first(n)));
        glyphs = glyphs.subspan(n);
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
    WriteAt(s, row, col, ToGlyphs(text));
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
