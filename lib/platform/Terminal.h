// Terminal queries and modes: is-a-terminal, window size, raw/no-echo input.
#pragma once
#include <optional>
#include <string_view>

#include <termios.h>

namespace platform {

bool IsTerminal(int fd);

struct TerminalSize {
    unsigned rows = 0;
    unsigned columns = 0;
};

// Size from TIOCGWINSZ; empty when fd is no terminal. A terminal may report 0 rows.
std::optional<TerminalSize> GetTerminalSize(int fd);

// Writes all of data, retrying short writes and EINTR; false on any other error.
bool WriteAll(int fd, std::string_view data);

// Puts a terminal into raw or no-echo input mode for the guard's lifetime and
// restores the previous mode afterwards. Raw: no line editing, no echo, no
// signal keys, no flow control, one byte at a time; output processing stays on.
// NoEcho: line editing as before, only the echo is off.
class TerminalModeGuard {
public:
    enum class Mode { Raw, NoEcho };
    TerminalModeGuard(int fd, Mode mode);
    ~TerminalModeGuard();
    TerminalModeGuard(const TerminalModeGuard&) = delete;
    TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

    // false when fd is no terminal or its mode could not be changed.
    bool Active() const { return active_; }

private:
    int fd_;
    bool active_ = false;
    struct termios saved_ {};
};

struct CursorPosition {
    unsigned row = 0;     // 0-based
    unsigned column = 0;  // 0-based
};

// Asks the terminal on outFd where its cursor is (DSR, ESC [ 6 n) and reads the
// answer from inFd in raw mode, waiting at most timeoutMs. Empty when either
// side is no terminal or no well-formed answer came in time.
std::optional<CursorPosition> QueryCursorPosition(int inFd, int outFd, int timeoutMs);

}  // namespace platform
