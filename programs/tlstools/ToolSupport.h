// Pieces shared by tlsclient and tlsserver: the transaction log copied to a
// standard stream, suite lists from the command line, plain line I/O for
// the POP3 prelude.
#pragma once
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BigNum.h"
#include "SplitScreen.h"
#include "TLSCipherSuites.h"
#include "TLSHandshake.h"
#include "TaskControl.h"
#include "TransLog.h"

namespace tooling {

// Starts the support modules a tool needs, and the transaction log on a
// private directory with its pipe target copied line by line to outFd
// (-1: the log goes nowhere). Finish() stops everything in reverse order.
class LogSession {
public:
    LogSession(std::string_view procname, int outFd) : outFd_(outFd) {
        TaskControl::Start();
        SplitScreen::StartOn(-1, 0, 0);  // no console drawing: lines go to outFd
        BigNum::Init();
        std::string templ = (std::filesystem::temp_directory_path() / "tlstool.XXXXXX").string();
        if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
        TransLog::StartOptions o;
        o.initialDirectory = dir_;
        TransLog::Start(o);
        TransLog::SetProcname(procname, 0);
        if (outFd_ >= 0 && !dir_.empty()) {
            TransLog::StartTransactionLogging((std::filesystem::path(dir_) / "tool.log").string(), TransLog::LevelPipe);
            starter_ = TransLog::CreateLogID(procname);
            Connect();
        } else {
            // Nowhere means nowhere: the start-up level writes every line to
            // disk with a sync under one lock, which would serialise every
            // connection of a quiet server behind the disk.
            TransLog::StartTransactionLogging((std::filesystem::path(dir_) / "tool.log").string(), 0);
        }
    }
    ~LogSession() { Finish(); }
    LogSession(const LogSession&) = delete;
    LogSession& operator=(const LogSession&) = delete;

    const std::string& Directory() const { return dir_; }

    void Finish() {
        if (finished_) return;
        finished_ = true;
        TransLog::DiscardLogID(starter_);
        TransLog::Finish();
        if (reader_.joinable()) reader_.join();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

private:
    void Connect() {
        const std::string path = TransLog::CurrentPipePath();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int fd = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
            ::close(fd);
            fd = -1;
            // The first line logged starts the task behind the pipe target.
            TransLog::LogTransaction(starter_, "log pipe waiting for its reader");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (fd < 0) return;
        while (!TransLog::PipeReaderConnected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reader_ = std::thread([fd, out = outFd_] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                ssize_t done = 0;
                while (done < n) {
                    const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
                    if (w <= 0) break;
                    done += w;
                }
            }
            ::close(fd);
        });
    }

    int outFd_;
    TransLog::TransactionLogID starter_;
    std::string dir_;
    std::thread reader_;
    bool finished_ = false;
};

// "C013,002F" -> suites; nullopt (with the offending code in bad) when a
// code is not one of the table's supported suites. With suites13 given, the
// TLS 1.3 codes (1301..1303) go there.
inline std::optional<std::vector<TLSCipherSuites::CipherSuite>> ParseSuites(std::string_view text, std::string& bad,
                                                                            std::vector<std::uint16_t>* suites13 = nullptr) {
    std::vector<TLSCipherSuites::CipherSuite> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string code(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        char* end = nullptr;
        const unsigned long v = std::strtoul(code.c_str(), &end, 16);
        if (suites13 != nullptr && code.size() == 4 && end == code.c_str() + 4 && v >= 0x1301 && v <= 0x1303) {
            suites13->push_back(static_cast<std::uint16_t>(v));
            continue;
        }
        const auto s = TLSCipherSuites::AcceptCipherSuite(static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
        if (code.size() != 4 || end != code.c_str() + 4 || s == TLSCipherSuites::CipherSuite::TLS_NULL_WITH_NULL_NULL) {
            bad = code;
            return std::nullopt;
        }
        out.push_back(s);
    }
    return out;
}

// --suites, --tls1.2 and --tls1.3 into the options. A list of TLS 1.3
// suites alone means TLS 1.3, one of TLS 1.2 suites alone TLS 1.2. FALSE
// (the reason in error) for an unknown code or a contradiction.
inline bool ApplyVersionOptions(std::string_view suites, bool only12, bool only13, TLSHandshake::Options& opts,
                                std::string& error) {
    if (only12 && only13) {
        error = "--tls1.2 and --tls1.3 exclude each other";
        return false;
    }
    if (!suites.empty()) {
        std::string bad;
        auto s = ParseSuites(suites, bad, &opts.suites13);
        if (!s) {
            error = "unknown or unsupported cipher suite code " + bad;
            return false;
        }
        opts.suites = *s;
        if (opts.suites.empty()) only13 = !only12;
        if ((only13 && opts.suites13.empty()) || (only12 && opts.suites.empty())) {
            error = "no cipher suite of the version asked for";
            return false;
        }
    }
    if (only12) opts.maxVersion = 0x0303;
    if (only13) opts.minVersion = 0x0304;
    return true;
}

// One line from a plain socket (before TLS), without its CR LF; byte by byte
// so that nothing of a following TLS record is consumed. nullopt on EOF,
// error, time-out or an over-long line.
inline std::optional<std::string> ReadPlainLine(int fd, int timeoutMs) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return std::nullopt;
        if (c == '\n') break;
        line += c;
        if (line.size() > 4096) return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

inline bool SendPlain(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tooling

namespace tooling {

// Text from a peer, made safe for a log line or a terminal: printable ASCII
// passes, a backslash is doubled and every other byte becomes \r, \n, \t or
// \xHH, so a peer can neither send control sequences nor forge a line. At
// most `limit` input bytes are shown; "..." marks a cut.
inline std::string EscapeControls(std::string_view text, std::size_t limit = std::string_view::npos) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    const std::string_view shown = text.substr(0, limit);
    out.reserve(shown.size() + 8);
    for (const char ch : shown) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    if (shown.size() < text.size()) out += "...";
    return out;
}

}  // namespace tooling
