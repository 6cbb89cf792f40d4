// Tidewell: tests the POP3 service on this machine and the TLS library with it. Connects to
// 127.0.0.1 port 110, reads the greeting, upgrades with STLS, runs the TLS handshake as a client
// and sends CAPA and QUIT inside the protected connection; everything goes to Tidewell.LOG and the
// screen. Takes no arguments.
//
// The server is authenticated by pinning the certificate that the server profile (Kelvor.INI or
// Kelvor.TNI in the current directory) configures for it: the first certificate of the CertChain
// of "$SYS" and of the application "localhost" when that exists.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "BigNum.h"
#include "Exceptq.h"
#include "Profile.h"
#include "NetStream.h"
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
constexpr std::string_view ServerAddress = "127.0.0.1";
constexpr std::string_view ServerDomain = "localhost";
// The POP3 commands fit in this; longer texts are cut.
constexpr std::size_t CommandCapacity = 254;
// The reply line buffer; a longer line is cut to its size - 1 characters.
constexpr std::size_t ReplyBuffer = 65536;

std::uint16_t ServerPort = 0;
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

// Reads one reply (MLR: a multi-line reply ended by "."), logging its lines.
bool GetReply(NStream& stream, bool MLR, TransLog::LogRef logID) {
    if (!stream) return false;
    std::vector<char> buffer(ReplyBuffer);
    if (NetStream::GetLine(stream, buffer)) TransLog::LogTransaction(logID, buffer.data());
    if (!MLR) return true;
    for (;;) {
        if (!NetStream::GetLine(stream, buffer)) return false;
        const std::string_view line(buffer.data());
        if (line == ".") return true;
        TransLog::LogTransaction(logID, line);
    }
}

bool ExecCmd(NStream& stream, std::string_view cmd, bool MLR, TransLog::LogRef logID) {
    ::PutLine(stream, cmd);
    return GetReply(stream, MLR, logID);
}

// The POP3 exchange. Returns TRUE when the socket is still ours to close: a
// plain stream closed it as it ended, a TLS stream leaves it open.
bool DoPOPTest(int S, TransLog::LogRef logID, const TLSHandshake::Options& options) {
    const std::uint32_t addr = ::inet_addr(std::string(ServerAddress).c_str());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ServerPort);
    sa.sin_addr.s_addr = addr;
    // A failed connection shows up as a failed first read.
    (void)::connect(S, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);

    NStream stream = NetStream::OpenNetStream(S, false, addr, ServerDomain, logID, false);
    bool result = GetReply(stream, false, logID);
    if (result) {
        result = ExecCmd(stream, "STLS", false, logID);
        // Whatever the reply said, the handshake is tried.
        if (result) NetStream::StartTLS(stream, addr, ServerDomain, options);
    }
    // From here on the stream's kind no longer changes.
    const bool socketStillOurs = NetStream::IsTLS(stream);
    if (result) result = ExecCmd(stream, "CAPA", true, logID);
    if (result) result = ExecCmd(stream, "QUIT", false, logID);
    NetStream::CloseNetStream(stream);
    TransLog::LogTransactionL(logID, "Closed net stream");
    return socketStillOurs;
}

void RunTheClient(TransLog::LogRef logID) {
    if (!SockInit()) {
        TransLog::LogTransactionL(logID, "No network.");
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

    MainSocket sock;
    sock.Create();
    const int one = 1;
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    TransLog::LogTransaction(logID, "Connecting on port " + std::to_string(ServerPort) + ", socket " +
                                        std::to_string(sock.fd()));
    if (!DoPOPTest(sock.fd(), logID, options)) sock.Release();
    if (!sock.Close()) {
        const int e = errno;
        SplitScreen::ReportLine(std::strerror(e));
    }
    TransLog::LogTransactionL(logID, "End of test");
    TransLog::DiscardLogID(LogID);
    Exceptq::UninstallExceptq(RegRec);
}

}  // namespace

int main() {
    // A peer that goes away must show up as a failed send, not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    // Module start-ups in dependency order; the finishes below run in reverse.
    TaskControl::Start();
    SplitScreen::Start();
    Exceptq::Start();
    BigNum::Init();
    TransLog::Start();
    WINI::Start();
    TLSsessID::Start();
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
        ServerPort = 110;
        RunTheClient(LogID);
    }

    Watchdog::Stop();
    TLSsessID::Finish();
    WINI::Finish();
    TransLog::Finish();
    return 0;
}
