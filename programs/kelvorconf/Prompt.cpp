// Secrets from the terminal and JSON strings.
#include "Prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "AtomicFile.h"

namespace Prompt {

namespace {

// The terminal's echo, off while a secret is typed and back on however the
// reading ends.
class EchoOff {
public:
    // active_ becomes true only if both reading the old modes and changing them succeed; otherwise
    // the destructor leaves the terminal alone and AskSecret gives up before prompting. TCSAFLUSH
    // also drops unread input, so keys typed ahead do not become part of the secret.
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool Active() const { return active_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

std::optional<std::string> ReadLine(int fd, std::size_t capacity) {
    std::string line;
    char c = 0;
    bool any = false;
    while (::read(fd, &c, 1) == 1) {
        any = true;
        if (c == '\n') break;
        // Bytes past the capacity are still read, up to the newline, so the tail of a long line is
        // not taken for the next one: capacity 3 turns "abcde" into "abc".
        if (line.size() < capacity) line += c;
    }
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> AskSecret(std::string_view prompt, std::size_t capacity) {
    platform::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tty.Valid()) return std::nullopt;
    std::optional<std::string> secret;
    {
        // Echo goes off before the prompt shows, so nothing typed after it
        // is ever echoed.
        EchoOff quiet(tty.Get());
        if (!quiet.Active()) return std::nullopt;
        if (::write(tty.Get(), prompt.data(), prompt.size()) < 0) return std::nullopt;
        secret = ReadLine(tty.Get(), capacity);
    }
    // The newline the user typed was not echoed, so the cursor is moved on here.
    [[maybe_unused]] auto ignored = ::write(tty.Get(), "\n", 1);
    // End of input at the prompt gives an empty secret; nullopt is kept for a terminal that cannot
    // be used.
    if (!secret) return std::string();
    return secret;
}

std::string JsonString(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, UTF-8 bytes would be negative and pass for control characters
        // below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace Prompt
