// The console screen: a fixed top area for status lines above a scrolling
// bottom area, drawn with ANSI/VT100 sequences, and the screen lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <unistd.h>

namespace SplitScreen {

// Module start on a terminal: output goes to fd when fd is a terminal (else the
// process counts as detached and nothing is shown); the size comes from the
// terminal and the position from its cursor. A terminal reporting no rows
// switches output off.
void Start(int fd = STDOUT_FILENO);

// Module start with a given size, for tests and callers that know their
// terminal: output goes to fd (-1: nowhere, only the screen copy is kept),
// position (0, 0). Zero rows or columns switch output off.
void StartOn(int fd, unsigned rows, unsigned columns);

// The process has a screen.
bool NotDetached();

// Every caller brackets its output, the move to a new line included, with these.
void LockScreen();
void UnlockScreen();

class ScreenLock {
public:
    ScreenLock() { LockScreen(); }
    ~ScreenLock() { UnlockScreen(); }
    ScreenLock(const ScreenLock&) = delete;
    ScreenLock& operator=(const ScreenLock&) = delete;
};

// Rows above firstrow form the fixed top area; continuation lines of long texts
// are indented by hangingindent blanks (at most 128 and less than the width).
// The cursor goes to (firstrow, 0).
void SetBoundary(unsigned firstrow, unsigned hangingindent);

// Moves the terminal cursor and the current position together.
void SetCursor(unsigned row, unsigned col);

// Blanks the whole screen and puts the cursor at (FirstBottomRow, 0).
void ClearScreen();

// Writes text at the current position; a line is broken only when more text
// comes for a full line. UTF-8 text shows as written (a wide character takes
// two columns); control characters and invalid byte sequences are shown as
// '?', so no text can send control sequences to the terminal.
void WriteString(std::string_view text);
void WriteChar(char ch);

// To the start of the next line: the top area wraps back to row 0, the bottom
// area scrolls at its last row.
void WriteLn();

// Writes text at (row, col) keeping the cells' attributes; neither the cursor
// nor the current position moves.
void WriteStringAt(unsigned row, unsigned col, std::string_view text);

// A diagnostic line (crash and semaphore messages): text and a line end under
// the screen lock; a process without a screen gets it on standard error instead,
// so such a message is never lost.
void ReportLine(std::string_view text);

// Inspection of the screen copy, for tests and diagnostics.
struct Position {
    unsigned row = 0;
    unsigned column = 0;
};
Position CurrentPosition();   // where the next character goes
Position CursorPosition();    // where the terminal cursor was last put
unsigned Rows();              // MaxRowNumber + 1
unsigned Columns();           // NoOfColumns
unsigned FirstBottomRow();
unsigned Indent();
bool OutputEnabled();
std::string RowText(unsigned row);                 // the row's NoOfColumns columns, UTF-8
std::uint8_t CellAttribute(unsigned row, unsigned col);

}  // namespace SplitScreen
