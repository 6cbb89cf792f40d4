// Stand-in remote-profile server: one session's command handling on a local
// directory tree, and the loopback listener around it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Profile.h"

namespace ProfileServer {

struct Options {
    std::string root;            // every path must stay inside it
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 3560;   // 0: any free port
    std::string password;        // wiped when the server ends
    bool verbose = false;        // command letters and names to standard error, never the password
    // "F" on a profile name (".INI" or ".TNI") that does not exist, in a
    // directory that does, creates an empty profile there, as a server that
    // opens profiles through the system's profile calls does. Off: such an
    // "F" is refused, as a server that only opens existing files does.
    bool createProfiles = false;
};

// One client's state: login, working directory, selected profile and item.
class Session {
public:
    explicit Session(const Options& options);
    // The reply lines (without line ends) to one command line; `quit` is set
    // by "Q". A listing gives several lines, the last one empty.
    std::vector<std::string> Handle(std::string_view line, bool& quit);

    // A name of the client's made into a local path inside the root, or
    // nothing when it is refused ("..", outside the root, control characters).
    std::optional<std::string> Resolve(std::string_view name) const;

private:
    std::vector<std::string> Listing(std::string_view arg);

    const Options& options_;
    std::string rootReal_;
    std::string currentDir_;
    bool loggedIn_ = false;
    int badPasswords_ = 0;
    Profile::Handle profile_;
    bool selected_ = false;
    std::string app_, key_, lastName_;
    bool haveApp_ = false, haveKey_ = false;
};

// The longest command line taken: a "W" of the largest value fits.
inline constexpr std::size_t MaxLine = 2 * 65535 + 16;

// Splits a client's byte stream into command lines: LF ends a line, a CR
// just before it is dropped. A line longer than MaxLine is not kept: it is
// reported once as overlong and skipped up to its end, so a client cannot
// make the server hold more than one line.
class RequestReader {
public:
    enum class Result { NeedMore, Line, Overlong };
    void Feed(std::string_view bytes);
    // The next complete line (without its end), Overlong once for a line
    // that was too long, or NeedMore.
    Result Next(std::string& line);
    std::size_t Buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
    bool discarding_ = false;
};

// Listens on the address and port, serves one connection after another.
// Writes "listening on <address> port <n>" to standard output once ready.
// Returns the process exit status.
int Run(Options& options);

}  // namespace ProfileServer
