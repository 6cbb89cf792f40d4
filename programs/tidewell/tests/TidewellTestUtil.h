// Shared pieces of the Tidewell tests: a private network namespace for port
// 110, child processes under a time limit, server directories with a key from
// Forgent and a certificate from OpenSSL, and Tidewell's log.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TempFolder.h"

namespace tidewelltest {

// Directory of the built programs (KELVOR_BIN_DIR).
std::string BinDir();

// The shared temporary folder, under Tidewell's name.
class TempDir : public kelvortest::TempFolder {
public:
    TempDir() : kelvortest::TempFolder("tidewell") {}
};

std::string ReadFile(const std::string& name);
bool WriteFile(const std::string& name, std::string_view text);

// ------------------------------------------------------------------ processes

struct RunResult {
    int status = -1;  // as waitpid reports it; -1 when it could not be started
    std::string out;  // standard output
    std::string err;  // standard error
    bool Exited0() const;
    // The exit status, or -1 when the process did not exit normally.
    int ExitCode() const;
};

// Runs argv in cwd under `timeout` (killed after `seconds`), standard input
// from /dev/null.
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd, int seconds);

// A process in the background (under `timeout`), stopped with SIGTERM when
// the object ends; its output goes to logFile.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& cwd, const std::string& logFile,
               int seconds);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool Started() const { return pid_ > 0; }
    // FALSE when the process has already ended.
    bool Running();
    void Stop();

private:
    pid_t pid_ = -1;
};

// TRUE once something accepts connections on 127.0.0.1:port (gives up after
// the time limit).
bool WaitForListener(std::uint16_t port, int milliseconds);

// Whether a program can be found on the search path.
bool HaveProgram(const std::string& name);

// ------------------------------------------------------------------ namespace

enum class Place { cannot, ranOutside, inside };

// Port 110 needs root and must not disturb the machine: the test runs again,
// alone, in a new network namespace with only loopback up. Outside, this runs
// that copy and reports its failures (ranOutside), or says why it cannot
// (cannot, with the reason). Inside, it brings loopback up (inside).
Place EnterPrivateNetwork(std::string& why);

#define TIDEWELL_PRIVATE_NETWORK()                                       \
    do {                                                                 \
        std::string why_;                                                \
        switch (::tidewelltest::EnterPrivateNetwork(why_)) {             \
            case ::tidewelltest::Place::cannot: GTEST_SKIP() << why_;    \
            case ::tidewelltest::Place::ranOutside: return;              \
            case ::tidewelltest::Place::inside: break;                   \
        }                                                                \
    } while (0)

// ------------------------------------------------------------------ server directories

// A server directory: keys/priv.key from Forgent, cert.pem made from it with
// OpenSSL for CN=localhost, and Kelvor.TNI naming both under "$SYS".
// Inside a namespace it is a copy of the one the outer process made for all
// tests. FALSE with the reason in error.
bool MakeServerDirectory(const std::string& dir, std::string& error);

// Another key and certificate for the same name (a server that is not the
// configured one), as other.key / other.pem in dir.
bool MakeOtherCertificate(const std::string& dir, std::string& error);

// ------------------------------------------------------------------ Tidewell

struct TidewellRun {
    RunResult result;
    std::vector<std::string> lines;  // texts logged under the test's handle
    std::string logText;             // the whole log file
};

// Runs Tidewell in dir (at most `seconds`) and reads its log file.
TidewellRun RunTidewell(const std::string& dir, int seconds = 60);

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Index of the first line equal to (or, with prefix, beginning with) text at
// or after from; npos if none.
std::size_t Find(const std::vector<std::string>& lines, std::string_view text, std::size_t from = 0);
std::size_t FindPrefix(const std::vector<std::string>& lines, std::string_view prefix, std::size_t from = 0);
std::size_t FindContaining(const std::vector<std::string>& lines, std::string_view part, std::size_t from = 0);

// The lines in order: each found after the previous one.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected);

// The log for a failure message.
std::string Show(const TidewellRun& run);

}  // namespace tidewelltest
