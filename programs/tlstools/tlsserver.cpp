// tlsserver: a TLS server on the loopback address built on the library's
// server role; optionally a POP3 prelude with STLS; echoes every line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Domains.h"
#include "Profile.h"
#include "TLS.h"
#include "TLSCertificates.h"
#include "TLSsessID.h"
#include "ToolSupport.h"
#include "WINI.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

void Usage() {
    std::fprintf(stderr,
                 "usage: tlsserver --port PORT (--cert CHAIN.pem --key KEY.pem | --server-dir DIR) [--pop3]\n"
                 "                 [--suites C013,002F,...] [--once] [--state-dir DIR]\n");
}

struct Args {
    int port = -1;
    std::string cert, key, serverDir, stateDir, suites;
    bool pop3 = false;
    bool once = false;
};

bool ParseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (k == "--port") {
            if (!value(v)) return false;
            a.port = std::atoi(v.c_str());
        } else if (k == "--cert") {
            if (!value(a.cert)) return false;
        } else if (k == "--key") {
            if (!value(a.key)) return false;
        } else if (k == "--server-dir") {
            if (!value(a.serverDir)) return false;
        } else if (k == "--state-dir") {
            if (!value(a.stateDir)) return false;
        } else if (k == "--suites") {
            if (!value(a.suites)) return false;
        } else if (k == "--pop3") {
            a.pop3 = true;
        } else if (k == "--once") {
            a.once = true;
        } else {
            return false;
        }
    }
    const bool certMode = !a.cert.empty() && !a.key.empty();
    return a.port >= 0 && a.port <= 65535 && (certMode != !a.serverDir.empty());
}

std::string Absolute(const std::string& p) {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(p, ec);
    return ec ? p : abs.string();
}

// Single-certificate mode from files: a profile in the state directory
// names them, as an administrator's profile would.
bool MakeCertProfile(const std::string& profile, const std::string& cert, const std::string& key) {
    Profile::Handle h = Profile::OpenINIFile(profile);
    if (!Profile::INIValid(h)) h = Profile::CreateINIFile(profile, true);
    if (!Profile::INIValid(h)) return false;
    std::string list = Absolute(cert);
    list.push_back('\0');
    list.push_back('\0');
    const bool ok = Profile::INIPutString(h, "$SYS", "PrivateKey", Absolute(key)) &&
                    Profile::INIPutBinary(h, "$SYS", "CertChain", list.data(), list.size());
    Profile::CloseINIFile(h);
    return ok;
}

int Listen(int port, int& actualPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    actualPort = ntohs(a.sin_port);
    return fd;
}

void Serve(int fd, const Args& args, const TLSHandshake::Options& opts, unsigned number) {
    TransLog::TransactionLogID logID = TransLog::CreateLogID("conn " + std::to_string(number));
    auto log = [&](std::string_view t) { TransLog::LogTransaction(logID, t); };
    log("connection accepted");
    if (args.pop3) {
        if (!tooling::SendPlain(fd, "+OK tlsserver POP3 ready\r\n")) return;
        for (;;) {
            const auto line = tooling::ReadPlainLine(fd, 30000);
            if (!line) {
                log("client left before STLS");
                TransLog::DiscardLogID(logID);
                return;
            }
            log("plain: " + *line);
            std::string cmd = line->substr(0, line->find(' '));
            for (char& c : cmd) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (cmd == "STLS") {
                tooling::SendPlain(fd, "+OK Begin TLS negotiation\r\n");
                break;
            }
            if (cmd == "CAPA") {
                tooling::SendPlain(fd, "+OK Capability list follows\r\nSTLS\r\n.\r\n");
            } else if (cmd == "QUIT") {
                tooling::SendPlain(fd, "+OK bye\r\n");
                TransLog::DiscardLogID(logID);
                return;
            } else {
                tooling::SendPlain(fd, "-ERR only STLS, CAPA and QUIT before TLS\r\n");
            }
        }
    }
    TLS::TLSsession sess;
    TLSHandshake::Outcome outcome;
    if (!TLS::OpenTLSsession(fd, true, 0, "", logID, sess, opts, &outcome)) {
        log("handshake failed: " + outcome.failure);
        TransLog::DiscardLogID(logID);
        return;
    }
    log(std::string(outcome.resumed ? "resumed session, " : "new session, ") +
        std::string(TLSCipherSuites::NameOfSuite(outcome.suite)) +
        (outcome.servername.empty() ? std::string() : ", server name " + outcome.servername));
    TLS::SetTimeout(sess, 30000);
    std::vector<char> buf(16384);
    for (;;) {
        std::uint32_t actual = 0;
        if (!TLS::TLSrecvLine(sess, buf, actual)) {
            if (TLS::PeerClosedCleanly(sess)) {
                TLS::SendCloseNotify(sess);
                log("client closed the session");
            } else {
                log("session ended without close_notify");
            }
            break;
        }
        const std::string line(buf.data(), actual);
        log("received: " + line);
        std::string cmd = line.substr(0, line.find(' '));
        for (char& c : cmd) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (args.pop3 && cmd == "CAPA") {
            TLS::TLSsend(sess, "+OK Capability list follows\r\nUSER\r\n.\r\n");
        } else if (args.pop3 && cmd == "QUIT") {
            TLS::TLSsend(sess, "+OK bye\r\n");
            TLS::SendCloseNotify(sess);
            break;
        } else if (!TLS::TLSsend(sess, line + "\r\n")) {
            log("cannot send");
            break;
        }
    }
    TLS::CloseTLSsession(sess);
    TransLog::DiscardLogID(logID);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        Usage();
        return 64;
    }
    TLSHandshake::Options opts;
    if (!args.suites.empty()) {
        std::string bad;
        auto s = tooling::ParseSuites(args.suites, bad);
        if (!s) {
            std::fprintf(stderr, "tlsserver: unknown or unsupported cipher suite code %s\n", bad.c_str());
            return 64;
        }
        opts.suites = *s;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    // Paths from the command line are fixed before any change of directory.
    if (!args.cert.empty()) {
        args.cert = Absolute(args.cert);
        args.key = Absolute(args.key);
    }
    if (!args.serverDir.empty()) args.serverDir = Absolute(args.serverDir);

    tooling::LogSession logs("tlsserver", STDOUT_FILENO);
    TransLog::TransactionLogID mainID = TransLog::CreateLogID("server");
    std::string stateDir = args.stateDir.empty() ? logs.Directory() : Absolute(args.stateDir);
    WINI::Start();
    if (!args.serverDir.empty()) {
        if (::chdir(args.serverDir.c_str()) != 0) {
            std::fprintf(stderr, "tlsserver: cannot enter %s\n", args.serverDir.c_str());
            return 2;
        }
        if (args.stateDir.empty()) stateDir = args.serverDir;
        bool useTNI = false;
        Profile::ChooseDefaultINI("Kelvor", useTNI);
        WINI::SetTNIMode(useTNI);
    }
    TLSsessID::StartOptions so;
    so.directory = stateDir;
    so.keyDirectory = stateDir;
    TLSsessID::Start(so, mainID);
    Domains::Start(mainID);
    if (!args.serverDir.empty()) {
        Domains::RefreshMasterDomainList();
        TLSHandshake::SetINIname(WINI::INIFilename());
        // Without multiple domains there is one certificate, under "$SYS".
        if (!Domains::MultidomainMode()) TLS::SetSingleCertificateMode();
    } else {
        const std::string profile = (std::filesystem::path(stateDir) / "Kelvor.INI").string();
        if (!MakeCertProfile(profile, args.cert, args.key)) {
            std::fprintf(stderr, "tlsserver: cannot write %s\n", profile.c_str());
            return 2;
        }
        TLSHandshake::SetINIname(profile);
        TLS::SetSingleCertificateMode();
    }

    int port = 0;
    const int lfd = Listen(args.port, port);
    if (lfd < 0) {
        std::fprintf(stderr, "tlsserver: cannot listen on 127.0.0.1:%d: %s\n", args.port, std::strerror(errno));
        return 2;
    }
    TransLog::LogTransaction(mainID, "listening on 127.0.0.1:" + std::to_string(port));
    std::printf("tlsserver: listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    unsigned count = 0;
    while (!gStop) {
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) continue;
        Serve(cfd, args, opts, ++count);
        ::close(cfd);
        if (args.once) break;
    }
    ::close(lfd);
    Domains::Finish();
    TLSsessID::Finish();
    TLSCertificates::ResetStore();
    WINI::Finish();
    TransLog::LogTransaction(mainID, "server stopped");
    TransLog::DiscardLogID(mainID);
    logs.Finish();
    return 0;
}
