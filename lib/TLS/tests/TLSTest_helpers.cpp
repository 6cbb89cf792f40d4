// Shared pieces of the TLS tests.
#include "TLSTestUtil.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TransLog.h"

namespace tlstest {

// Turns hex text into bytes and back, moves bytes over descriptors despite short reads and writes,
// and gives tests temporary directories and a log they can read back. SocketPair, TempDir and
// LogCapture tie a resource to an object's lifetime; a failed socketpair or mkdtemp leaves -1 or
// an empty path, which the destructors skip. LogCapture starts the log inside its own TempDir, and
// Lines flushes it before reading the file.
std::vector<std::uint8_t> Hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        // A digit waits in hi for its partner, so "1 6" still gives 0x16; a lone last digit is
        // dropped.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string ToHex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

SocketPair::SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        a = fds[0];
        b = fds[1];
    }
}

SocketPair::~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
}

std::vector<std::uint8_t> ReadExactly(int fd, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        // The 5000 ms limit covers one wait and starts anew after each chunk; a timeout, an error
        // or EOF returns what came so far.
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end
        // the test program.
        const ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tlstest.XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

LogCapture::LogCapture() {
    TransLog::StartOptions o;
    o.initialDirectory = dir_.path.string();
    TransLog::Start(o);
    file_ = dir_.path / "tls.log";
    TransLog::StartTransactionLogging(file_.string(), 1);
}

// Finish runs before dir_ is destroyed, so logging ends before its directory goes.
LogCapture::~LogCapture() { TransLog::Finish(); }

std::vector<std::string> LogCapture::Lines() {
    TransLog::FlushLog();
    // The log module upper-cases the file name; ask it for the name in use.
    std::ifstream in(TransLog::CurrentLogFileName());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "yyyy-mm-dd HH:MM:SS " then the prefix and two spaces.
        const auto two = line.find("  ", 20);
        // The search began at 20, past the stamp; a line without two spaces there is kept whole.
        lines.push_back(two == std::string::npos ? line : line.substr(two + 2));
    }
    return lines;
}

bool LogCapture::Contains(std::string_view text) {
    for (const auto& l : Lines())
        if (l == text) return true;
    return false;
}

std::filesystem::path WycheproofFile(std::string_view name) {
    std::filesystem::path root;
    // The variable counts only if the vectors exist below it; otherwise four steps up from
    // lib/TLS/tests/TLSTest_helpers.cpp reach the root.
    if (const char* env = std::getenv("KELVOR_SOURCE_DIR"); env && *env &&
        std::filesystem::exists(std::filesystem::path(env) / "tests/vectors/wycheproof"))
        root = env;
    else
        root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
    return root / "tests/vectors/wycheproof" / std::string(name);
}

}  // namespace tlstest
