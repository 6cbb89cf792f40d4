// Terminal queries and modes.
#include "Terminal.h"

#include <cerrno>
#include <chrono>
#include <string>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

std::optional<TerminalSize> GetTerminalSize(int fd) {
    if (!IsTerminal(fd)) return std::nullopt;
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return TerminalSize{ws.ws_row, ws.ws_col};
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Each failure leaves active_ false, so the destructor then leaves the terminal alone.
TerminalModeGuard::TerminalModeGuard(int fd, Mode mode) : fd_(fd) {
    if (!IsTerminal(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    struct termios t = saved_;
    if (mode == Mode::Raw) {
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
        // A read returns as soon as one byte is there, with no timer; QueryCursorPosition limits
        // its wait with poll instead.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    } else {
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
}

TerminalModeGuard::~TerminalModeGuard() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
}

std::optional<CursorPosition> QueryCursorPosition(int inFd, int outFd, int timeoutMs) {
    if (!IsTerminal(inFd) || !IsTerminal(outFd)) return std::nullopt;
    // Raw mode must be on before the request goes out: in line mode the answer, which has no
    // newline, would be held back, and it would be echoed.
    TerminalModeGuard raw(inFd, TerminalModeGuard::Mode::Raw);
    if (!raw.Active()) return std::nullopt;
    if (!WriteAll(outFd, "\x1b[6n")) return std::nullopt;

    // The answer is ESC [ row ; col R; whatever else arrives before it is skipped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string got;
    while (got.size() < 64) {
        // Recomputed on each pass, so signals and skipped bytes do not extend the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        struct pollfd p {inFd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char c;
        // Reads single bytes so that input behind the closing R stays for the next reader.
        const ssize_t n = ::read(inFd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return std::nullopt;
        if (got.empty() && c != '\x1b') continue;
        got += c;
        if (c != 'R') continue;
        // got = ESC [ digits ; digits R
        unsigned row = 0, col = 0;
        std::size_t i = 1;
        // Six bytes is the shortest answer, ESC [ 1 ; 1 R. i starts behind the ESC.
        bool ok = got.size() >= 6 && got[i++] == '[';
        std::size_t digits = 0;
        // Five digits at most keep the number below 100000, so it cannot overflow; a sixth fails
        // the test for ";".
        while (ok && i < got.size() && got[i] >= '0' && got[i] <= '9' && digits < 5) {
            row = row * 10 + static_cast<unsigned>(got[i++] - '0');
            ++digits;
        }
        ok = ok && digits > 0 && i < got.size() && got[i++] == ';';
        digits = 0;
        while (ok && i < got.size() && got[i] >= '0' && got[i] <= '9' && digits < 5) {
            col = col * 10 + static_cast<unsigned>(got[i++] - '0');
            ++digits;
        }
        // The R must follow the column directly. Zero is refused because the subtraction below
        // would wrap; 12 and 34 become row 11 and column 33.
        ok = ok && digits > 0 && i + 1 == got.size() && row > 0 && col > 0;
        if (ok) return CursorPosition{row - 1, col - 1};
        got.clear();  // not the answer; keep looking
    }
    return std::nullopt;
}

}  // namespace platform
