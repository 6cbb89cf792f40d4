// Tidewell: tests a POP3 service (this machine's by default) and the TLS library with it.
// Connects to HOST (127.0.0.1) port PORT (110), reads the greeting, upgrades with STLS, runs the
// TLS handshake as a client and sends CAPA and QUIT inside the protected connection; everything
// goes to Tidewell.LOG and the screen. The exit status says how the test ended (kUsage).
//
// The server is authenticated by pinning the certificate that the server profile (Kelvor.INI or
// Kelvor.TNI in the current directory) configures for it: the first certificate of the CertChain
// of "$SYS" and of the application "localhost" when that exists.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BigNum.h"
#include "Exceptq.h"
#include "Profile.h"
#include "NetStream.h"
#include "PassEncrypt.h"
#include "Paths.h"
#include "ProgName.h"
#include "ProgramOutput.h"
#include "SplitScreen.h"
#include "TLSCertificates.h"
#include "TLSHandshake.h"
#include "TLSsessID.h"
#include "TaskControl.h"
#include "TransLog.h"
#include "WINI.h"
#include "Watchdog.h"

namespace {

using NetStream::NStream;

constexpr std::string_view CRLF = "\r\n";

enum ExitCode {
    kOk = 0,
    kUsageError = 2,
    kConnectFailed = 3,
    kProtocolFailed = 4,
    kTLSFailed = 5,
    kTimedOut = 6,
    kLogFailed = 7,
    kOutputFailed = 8,
};

const char kUsage[] =
    "Usage: Tidewell [--timeout SECONDS] [HOST [PORT]]\n"
    "       Tidewell --help | -h | --version\n"
    "\n"
    "Tests a POP3 server (default 127.0.0.1 port 110): reads the greeting, upgrades the\n"
    "connection with STLS, checks the server's certificate against the one the server\n"
    "profile (Kelvor.INI or Kelvor.TNI here) configures, and sends CAPA and QUIT inside\n"
    "TLS. Every exchange goes to Tidewell.LOG in the current directory and to the screen.\n"
    "Every wait for the server ends after SECONDS (default 30).\n"
    "\n"
    "Exit status:\n"
    "  0  STLS, the TLS handshake, CAPA and QUIT all succeeded\n"
    "  2  usage error\n"
    "  3  cannot connect (refused, unreachable, unknown host)\n"
    "  4  POP3 failure: no or bad greeting, STLS refused, a reply that is not +OK,\n"
    "     the server closed the connection\n"
    "  5  TLS failure: the handshake failed or ran out of time, or the server's\n"
    "     certificate is not the one the profile configures\n"
    "  6  the server sent nothing within the time limit (plain text)\n"
    "  7  the log file could not be written (the test itself succeeded)\n"
    "  8  standard output could not be written (the rest succeeded)\n";

struct Target {
    std::string host = "127.0.0.1";
    std::uint16_t port = 110;
    int timeoutSeconds = 30;
};

// The first failure decides the exit status; later ones follow from it.
int gFailure = kOk;
void Fail(int code) {
    if (gFailure == kOk) gFailure = code;
}

std::string ServerDomain = "localhost";
int TimeoutMs = 30000;
// The POP3 commands fit in this; longer texts are cut.
constexpr std::size_t CommandCapacity = 254;
// The reply line buffer; a longer line is cut to its size - 1 characters.
constexpr std::size_t ReplyBuffer = 65536;

std::uint16_t ServerPort = 0;
std::string ServerHost;
TransLog::TransactionLogID LogID;

// The test's TCP socket. Closed here only while it is still ours: a plain
// stream closes its socket itself, and on Linux a second close could hit
// whatever file has taken the number meanwhile.
class MainSocket {
public:
    MainSocket() = default;
    ~MainSocket() { Close(); }
    MainSocket(const MainSocket&) = delete;
    MainSocket& operator=(const MainSocket&) = delete;

    bool Create() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd_ >= 0;
    }
    int fd() const { return fd_; }
    // The descriptor now belongs to someone else.
    void Release() { fd_ = -1; }
    // FALSE (errno set) when close failed; nothing to do counts as success.
    bool Close() {
        if (fd_ < 0) return true;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_ = -1;
};

// The socket layer needs no start-up on Linux; an IPv4 socket that cannot be
// made means there is no network to test on.
bool SockInit() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    ::close(probe);
    return true;
}

// The server's certificate as the profile configures it. FALSE with a reason
// when none can be read, so that the reason can go to the log.
bool ConfiguredServerCertificates(TLSCertificates::TrustAnchors& trust, std::string& reason) {
    bool useTNI = false;
    if (!Profile::ChooseDefaultINI("Kelvor", useTNI)) useTNI = false;
    WINI::SetTNIMode(useTNI);
    WINI::INIHandle hini = WINI::OpenINI();
    if (!WINI::INIValid(hini)) {
        reason = "cannot open " + WINI::INIFilename();
        return false;
    }
    std::vector<std::string> firstFiles;
    for (const char* app : {"$SYS", "localhost"}) {
        auto guard = hini.Use();
        Profile::StringList list = Profile::GetStringList(*guard, app, "CertChain");
        const std::string first = Profile::NextString(list);
        Profile::CloseStringList(list);
        if (!first.empty()) firstFiles.push_back(first);
    }
    WINI::CloseINI(hini);
    if (firstFiles.empty()) {
        reason = "no CertChain in the server profile";
        return false;
    }
    for (const std::string& file : firstFiles) {
        std::vector<TLSCertificates::Bytes> certs;
        std::string error;
        // A chain file lists the server's own certificate first.
        if (!TLSCertificates::ReadCertificateFile(file, certs, error) || certs.empty()) {
            reason = "cannot read " + file + (error.empty() ? "" : ": " + error);
            continue;
        }
        trust.pinned.push_back(std::move(certs.front()));
    }
    return !trust.pinned.empty();
}

// Sends the text and CR LF in one piece; the outcome shows in the reply.
void PutLine(const NStream& stream, std::string_view text) {
    std::string line(text.substr(0, std::min(text.size(), CommandCapacity)));
    line += CRLF;
    (void)NetStream::PutBytes(stream, line);
}

// Bytes that open a TLS record (a handshake, alert or data record of TLS 1.x): what a server
// still sends after a handshake that this side gave up on. They are not a reply.
bool LooksLikeTLSRecord(std::string_view line) {
    return line.size() >= 2 && static_cast<unsigned char>(line[0]) >= 0x14 &&
           static_cast<unsigned char>(line[0]) <= 0x17 && line[1] == 0x03;
}

// Inside TLS the record layer has logged its own reason; what the test sees is a server that
// stopped answering, as with a plain close.
void NoteReadFailure(NetStream::ReadEnd why) {
    Fail(why == NetStream::ReadEnd::timeout ? kTimedOut : kProtocolFailed);
}

// Reads one reply (MLR: a multi-line reply ended by "."), logging its lines. A status line
// that is not +OK counts as a failed test, but the exchange goes on as the Part has it.
bool GetReply(NStream& stream, bool MLR, TransLog::LogRef logID) {
    if (!stream) return false;
    std::vector<char> buffer(ReplyBuffer);
    NetStream::ReadEnd why = NetStream::ReadEnd::ok;
    if (NetStream::GetLine(stream, buffer, &why)) {
        const std::string_view line(buffer.data());
        if (LooksLikeTLSRecord(line)) {
            TransLog::LogTransaction(logID, "TLS records where a POP3 reply was expected; not logged");
            Fail(kProtocolFailed);
            NetStream::CloseNetStream(stream);
            return false;
        }
        TransLog::LogTransaction(logID, line);
        if (line.substr(0, 3) != "+OK") Fail(kProtocolFailed);
    } else {
        NoteReadFailure(why);
    }
    if (!MLR) return true;
    for (;;) {
        if (!NetStream::GetLine(stream, buffer, &why)) {
            NoteReadFailure(why);
            return false;
        }
        const std::string_view line(buffer.data());
        if (line == ".") return true;
        TransLog::LogTransaction(logID, line);
    }
}

bool ExecCmd(NStream& stream, std::string_view cmd, bool MLR, TransLog::LogRef logID) {
    ::PutLine(stream, cmd);
    return GetReply(stream, MLR, logID);
}

// Connects within the time limit. FALSE with the system's reason.
bool ConnectWithin(int S, const sockaddr_in& sa, std::string& why) {
    const int flags = ::fcntl(S, F_GETFL);
    ::fcntl(S, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(S, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
        pollfd p{S, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, TimeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            err = ETIMEDOUT;
        } else {
            socklen_t len = sizeof err;
            if (::getsockopt(S, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    ::fcntl(S, F_SETFL, flags);
    if (err != 0) why = std::strerror(err);
    return err == 0;
}

// The POP3 exchange. Returns TRUE when the socket is still ours to close: a
// plain stream closed it as it ended, a TLS stream leaves it open.
bool DoPOPTest(int S, std::uint32_t addr, TransLog::LogRef logID, TLSHandshake::Options options) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ServerPort);
    sa.sin_addr.s_addr = addr;
    std::string why;
    if (!ConnectWithin(S, sa, why)) {
        TransLog::LogTransaction(logID, "Cannot connect to " + ServerHost + " port " + std::to_string(ServerPort) +
                                            ": " + why);
        Fail(kConnectFailed);
        return true;
    }

    options.timeoutMs = TimeoutMs;
    NStream stream = NetStream::OpenNetStream(S, false, addr, ServerDomain, logID, false);
    NetStream::SetTimeout(stream, TimeoutMs);
    bool result = GetReply(stream, false, logID);
    if (result) {
        result = ExecCmd(stream, "STLS", false, logID);
        // Whatever the reply said, the handshake is tried.
        if (result && stream) {
            NetStream::StartTLS(stream, addr, ServerDomain, options);
            if (!NetStream::IsTLS(stream)) Fail(kTLSFailed);
        }
    }
    // From here on the stream's kind no longer changes.
    const bool socketStillOurs = NetStream::IsTLS(stream);
    if (result) result = ExecCmd(stream, "CAPA", true, logID);
    if (result) result = ExecCmd(stream, "QUIT", false, logID);
    // A QUIT that got no reply line shows as a closed stream.
    if (result && !stream) Fail(kProtocolFailed);
    if (!result) Fail(kProtocolFailed);
    NetStream::CloseNetStream(stream);
    TransLog::LogTransactionL(logID, "Closed net stream");
    return socketStillOurs;
}

// The server's IPv4 address: a dotted address as it is, a name looked up.
bool ResolveHost(const std::string& host, std::uint32_t& addr, std::string& why) {
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
        addr = a.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        why = rc != 0 ? ::gai_strerror(rc) : "no address";
        return false;
    }
    addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return true;
}

void RunTheClient(TransLog::LogRef logID) {
    if (!SockInit()) {
        TransLog::LogTransactionL(logID, "No network.");
        Fail(kConnectFailed);
        return;
    }
    Exceptq::EXCEPTIONREGISTRATIONRECORD RegRec;
    const bool present = Exceptq::InstallExceptq(RegRec);
    if (!present) TransLog::LogTransactionL(logID, "Failed to load the Exceptq handler.");
    TransLog::LogTransaction(logID, std::string("exceptq support is ") + (present ? "present" : "absent"));

    TLSHandshake::Options options;
    std::string reason;
    if (!ConfiguredServerCertificates(options.trust, reason))
        TransLog::LogTransaction(logID, "No server certificate to check the server against: " + reason);

    std::uint32_t addr = 0;
    std::string why;
    if (!ResolveHost(ServerHost, addr, why)) {
        TransLog::LogTransaction(logID, "Cannot find the address of " + ServerHost + ": " + why);
        Fail(kConnectFailed);
        TransLog::LogTransactionL(logID, "End of test");
        TransLog::DiscardLogID(LogID);
        Exceptq::UninstallExceptq(RegRec);
        return;
    }
    MainSocket sock;
    sock.Create();
    const int one = 1;
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    TransLog::LogTransaction(logID, "Connecting on port " + std::to_string(ServerPort) + ", socket " +
                                        std::to_string(sock.fd()));
    if (!DoPOPTest(sock.fd(), addr, logID, options)) sock.Release();
    if (!sock.Close()) {
        const int e = errno;
        SplitScreen::ReportLine(std::strerror(e));
    }
    TransLog::LogTransactionL(logID, "End of test");
    TransLog::DiscardLogID(LogID);
    Exceptq::UninstallExceptq(RegRec);
}


// Reads the command line; a usage error or a help request ends the program with its status.
std::optional<int> ReadCommandLine(int argc, char** argv, Target& target) {
    std::vector<std::string_view> positional;
    if (const auto answered = ProgramOutput::HelpOrVersion(argc, argv, "Tidewell", kUsage, ProgName::GetProgramName(), kOutputFailed))
        return *answered;
    auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "Tidewell: %s\n%s", ProgramOutput::Escaped(why).c_str(), kUsage);
        return kUsageError;
    };
    auto number = [](std::string_view text, long low, long high, long& out) {
        if (text.empty() || text.size() > 9) return false;
        long v = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        return v >= low && v <= high;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a == "--timeout" || a.substr(0, 10) == "--timeout=") {
            std::string_view value;
            if (a == "--timeout") {
                if (i + 1 >= argc) return refuse("--timeout needs a number of seconds");
                value = argv[++i];
            } else {
                value = a.substr(10);
            }
            long v = 0;
            if (!number(value, 1, 3600, v)) return refuse("bad time limit " + std::string(value) + " (1 to 3600 seconds)");
            target.timeoutSeconds = static_cast<int>(v);
        } else if (a.size() > 1 && a.front() == '-') {
            return refuse("unknown option " + std::string(a));
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() > 2) return refuse("too many arguments");
    if (!positional.empty()) {
        if (positional[0].empty()) return refuse("empty host name");
        target.host = std::string(positional[0]);
    }
    if (positional.size() == 2) {
        long v = 0;
        if (!number(positional[1], 1, 65535, v)) return refuse("bad port " + std::string(positional[1]));
        target.port = static_cast<std::uint16_t>(v);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Target target;
    if (const std::optional<int> status = ReadCommandLine(argc, argv, target)) return *status;

    // A peer that goes away must show up as a failed send, not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    // Module start-ups in dependency order; the finishes below run in reverse.
    TaskControl::Start();
    SplitScreen::Start();
    Exceptq::Start();
    BigNum::Init();
    TransLog::Start();
    WINI::Start();
    // The installation key belongs to the server: the session cache is kept only when the key
    // is already there, so that a test run never makes one.
    TLSsessID::StartOptions sessionOptions;
    sessionOptions.persistent = platform::FindCaseInsensitive(".", PassEncrypt::KeyFileName).has_value();
    TLSsessID::Start(sessionOptions);
    // The network streams bring up the watchdog; its threads stay idle here.
    Watchdog::Start();

    {
        // Program-end action: the test's log handle does not outlive the log.
        struct DiscardAtEnd {
            ~DiscardAtEnd() { TransLog::DiscardLogID(LogID); }
        } discardAtEnd;

        SplitScreen::ClearScreen();
        SplitScreen::SetBoundary(2, 30);
        TransLog::StartTransactionLogging("Tidewell.LOG", 3);
        LogID = TransLog::CreateLogID("       ");
        ServerPort = target.port;
        ServerHost = target.host;
        TimeoutMs = target.timeoutSeconds * 1000;
        in_addr numeric{};
        if (::inet_pton(AF_INET, target.host.c_str(), &numeric) != 1) ServerDomain = target.host;
        RunTheClient(LogID);
    }

    // A script sees only the status and standard error: name the failure there too.
    const char* failed = nullptr;
    switch (gFailure) {
        case kConnectFailed: failed = "cannot connect to the server"; break;
        case kProtocolFailed: failed = "the POP3 exchange failed"; break;
        case kTLSFailed: failed = "the TLS handshake failed or the certificate is not the configured one"; break;
        case kTimedOut: failed = "the server sent nothing within the time limit"; break;
        default: break;
    }
    if (failed) std::fprintf(stderr, "Tidewell: %s; the exchange is logged in TIDEWELL.LOG\n", failed);

    Watchdog::Stop();
    TLSsessID::Finish();
    WINI::Finish();
    TransLog::Finish();
    const std::string diskFailure = TransLog::DiskFailure();
    if (!diskFailure.empty()) {
        std::fprintf(stderr, "Tidewell: the log was not written: %s\n", diskFailure.c_str());
        Fail(kLogFailed);
    }
    if (!ProgramOutput::StdoutDelivered("Tidewell")) Fail(kOutputFailed);
    return gFailure;
}
