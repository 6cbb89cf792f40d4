// tlsserver: a TLS server on the loopback address built on the library's
// server role. Every connection runs on its own thread, a bounded number at
// a time, under a handshake deadline and an idle limit. It echoes each
// application-data record; with --pop3 it runs a small POP3 dialogue with
// STLS instead.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Domains.h"
#include "Profile.h"
#include "ProgName.h"
#include "ProgramOutput.h"
#include "TLS.h"
#include "TLS13KeySchedule.h"
#include "TLSCertificates.h"
#include "TLSRecord.h"
#include "TLSsessID.h"
#include "ToolSupport.h"
#include "WINI.h"
#include "Watchdog.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

const char kUsage[] =
    "usage: tlsserver --port PORT (--cert CHAIN.pem --key KEY.pem | --server-dir DIR) [--pop3]\n"
    "                 [--suites C013,002F,...] [--once] [--state-dir DIR] [--quiet]\n"
    "                 [--max-connections N] [--handshake-timeout SECONDS] [--idle-timeout SECONDS]\n"
    "                 [--session-cache N] [--session-lifetime SECONDS] [--tls1.2 | --tls1.3]\n"
    "       tlsserver --help | -h | --version\n"
    "Serves TLS on 127.0.0.1:PORT (0: a free port, printed), echoing every record back; with\n"
    "--pop3 a POP3 greeting and STLS first, then CAPA and QUIT answered and other lines\n"
    "echoed. Runs until a signal, or for one connection with --once.\n"
    "Exit status: 0 done; 2 cannot start (server directory, profile, port); 64 usage error.\n";

void Usage() { std::fputs(kUsage, stderr); }

struct Args {
    int port = -1;
    std::string cert, key, serverDir, stateDir, suites;
    bool pop3 = false;
    bool once = false;
    bool quiet = false;
    bool only12 = false;
    bool only13 = false;
    int maxConnections = 256;
    // The whole handshake (and the POP3 prelude line by line) must finish
    // within this time however the peer spreads its bytes.
    int handshakeSeconds = 10;
    // After the handshake: longest wait for the next record or line.
    int idleSeconds = 60;
    // Sessions held for resumption, and how long each may be resumed.
    int cacheSize = static_cast<int>(TLSsessID::DefaultMaxEntries);
    int sessionLifetime = static_cast<int>(TLSsessID::DefaultLifetime);
};

bool ParseNumber(const std::string& text, int low, int high, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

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
            if (!value(v) || !ParseNumber(v, 0, 65535, a.port)) return false;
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
        } else if (k == "--max-connections") {
            if (!value(v) || !ParseNumber(v, 1, 100000, a.maxConnections)) return false;
        } else if (k == "--handshake-timeout") {
            if (!value(v) || !ParseNumber(v, 1, 3600, a.handshakeSeconds)) return false;
        } else if (k == "--idle-timeout") {
            if (!value(v) || !ParseNumber(v, 1, 86400, a.idleSeconds)) return false;
        } else if (k == "--session-cache") {
            if (!value(v) || !ParseNumber(v, 0, static_cast<int>(TLSsessID::MaxEntriesLimit), a.cacheSize)) return false;
        } else if (k == "--session-lifetime") {
            if (!value(v) || !ParseNumber(v, 0, 7 * 86400, a.sessionLifetime)) return false;
        } else if (k == "--pop3") {
            a.pop3 = true;
        } else if (k == "--once") {
            a.once = true;
        } else if (k == "--tls1.2") {
            a.only12 = true;
        } else if (k == "--tls1.3") {
            a.only13 = true;
        } else if (k == "--quiet") {
            a.quiet = true;
        } else {
            return false;
        }
    }
    const bool certMode = !a.cert.empty() && !a.key.empty();
    return a.port >= 0 && (certMode != !a.serverDir.empty());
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
    // A full backlog drops SYNs, and a dropped SYN costs the client a
    // second: keep it as long as the system allows.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    actualPort = ntohs(a.sin_port);
    return fd;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One accepted connection. Its thread owns the socket; the watchdog's killer
// thread and the stopping main thread may cut it (shut it down, so that a
// blocked read or write returns at once), never after it has been closed,
// so a descriptor number reused by a later connection is never touched.
class Connection {
public:
    Connection(int fd, unsigned number) : fd_(fd), number_(number) {}
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return fd_; }
    unsigned Number() const { return number_; }

    void Cut(const char* why) {
        std::lock_guard lk(mu_);
        if (fd_ < 0 || why_ != nullptr) return;
        why_ = why;
        ::shutdown(fd_, SHUT_RDWR);
    }
    // Why the connection was cut, or nullptr.
    const char* CutReason() {
        std::lock_guard lk(mu_);
        return why_;
    }
    void Close() {
        std::lock_guard lk(mu_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::thread thread;
    std::atomic<bool> finished{false};

private:
    std::mutex mu_;
    int fd_;
    const char* why_ = nullptr;
    unsigned number_;
};

// A watchdog entry that cuts the connection when its time runs out; removed
// (and its handler finished) when this object goes.
class Deadline {
public:
    Deadline(Connection& c, TransLog::LogRef logID, int seconds, const char* why)
        : watch_(Watchdog::AddToWatches(static_cast<std::uint32_t>(seconds), logID, [&c, why] { c.Cut(why); })) {}
    void Kick() { Watchdog::KickWatchdog(watch_); }

private:
    Watchdog::WatchListPointer watch_;
};

constexpr const char* kHandshakeLate = "handshake deadline passed";
constexpr const char* kIdle = "idle limit reached";
constexpr const char* kStopping = "server stopping";
// Beyond the watchdog's limits, so that the watchdog is the one that cuts.
constexpr int kBackupSeconds = 5;

// The POP3 prelude before STLS; FALSE when the client leaves or quits.
bool Pop3Prelude(Connection& c, const Args& args, TransLog::LogRef logID) {
    auto log = [&](std::string_view t) { TransLog::LogTransaction(logID, t); };
    const int fd = c.Fd();
    if (!tooling::SendPlain(fd, "+OK tlsserver POP3 ready\r\n")) return false;
    // Each line must arrive whole within the handshake limit, so trickling
    // bytes never keeps the connection.
    Deadline deadline(c, logID, args.handshakeSeconds, kHandshakeLate);
    for (;;) {
        const auto line = tooling::ReadPlainLine(fd, args.handshakeSeconds * 1000);
        if (!line) {
            log("client left before STLS");
            return false;
        }
        deadline.Kick();
        log("plain: " + tooling::EscapeControls(*line, 200));
        const std::string cmd = Upper(line->substr(0, line->find(' ')));
        if (cmd == "STLS") return tooling::SendPlain(fd, "+OK Begin TLS negotiation\r\n");
        if (cmd == "CAPA") {
            tooling::SendPlain(fd, "+OK Capability list follows\r\nSTLS\r\n.\r\n");
        } else if (cmd == "QUIT") {
            tooling::SendPlain(fd, "+OK bye\r\n");
            return false;
        } else {
            tooling::SendPlain(fd, "-ERR only STLS, CAPA and QUIT before TLS\r\n");
        }
    }
}

// How a session ended, for the log.
void LogEnd(const TLS::TLSsession& sess, Connection& c, TransLog::LogRef logID) {
    if (const char* why = c.CutReason()) {
        TransLog::LogTransaction(logID, std::string("connection cut: ") + why);
    } else if (TLS::PeerClosedCleanly(sess)) {
        TLS::SendCloseNotify(sess);
        TransLog::LogTransaction(logID, "client closed the session");
    } else {
        TransLog::LogTransaction(logID, "session ended without close_notify");
    }
}

// Each application-data record goes back as one record of the same bytes.
void EchoRecords(const TLS::TLSsession& sess, Connection& c, const Args& args, TransLog::LogRef logID) {
    Deadline idle(c, logID, args.idleSeconds, kIdle);
    std::vector<std::uint8_t> buf(TLSRecord::MaxPlaintext);
    for (;;) {
        std::uint32_t actual = 0;
        bool lost = false;
        TLS::TLSrecv(sess, buf, actual, lost);
        if (lost || actual == TLS::NoMoreData) break;
        idle.Kick();
        if (actual == 0) continue;  // a warning alert or an empty record
        const std::string_view data(reinterpret_cast<const char*>(buf.data()), actual);
        TransLog::LogTransaction(logID, "received: " + tooling::EscapeControls(data, 200));
        if (!TLS::TLSsend(sess, std::span<const std::uint8_t>(buf.data(), actual))) {
            TransLog::LogTransaction(logID, "cannot send");
            return;
        }
    }
    LogEnd(sess, c, logID);
}

// The POP3 dialogue inside TLS: CAPA and QUIT, other lines echoed.
void Pop3Lines(const TLS::TLSsession& sess, Connection& c, const Args& args, TransLog::LogRef logID) {
    Deadline idle(c, logID, args.idleSeconds, kIdle);
    std::vector<char> buf(16384);
    for (;;) {
        std::uint32_t actual = 0;
        if (!TLS::TLSrecvLine(sess, buf, actual)) break;
        idle.Kick();
        const std::string line(buf.data(), actual);
        TransLog::LogTransaction(logID, "received: " + tooling::EscapeControls(line, 200));
        const std::string cmd = Upper(line.substr(0, line.find(' ')));
        if (cmd == "CAPA") {
            TLS::TLSsend(sess, "+OK Capability list follows\r\nUSER\r\n.\r\n");
        } else if (cmd == "QUIT") {
            TLS::TLSsend(sess, "+OK bye\r\n");
            TLS::SendCloseNotify(sess);
            return;
        } else if (!TLS::TLSsend(sess, line + "\r\n")) {
            TransLog::LogTransaction(logID, "cannot send");
            return;
        }
    }
    LogEnd(sess, c, logID);
}

void Serve(Connection& c, const Args& args, TLSHandshake::Options opts) {
    TransLog::TransactionLogID logID = TransLog::CreateLogID("conn " + std::to_string(c.Number()));
    TransLog::LogTransaction(logID, "connection accepted");
    if (!args.pop3 || Pop3Prelude(c, args, logID)) {
        TLS::TLSsession sess;
        TLSHandshake::Outcome outcome;
        bool ok = false;
        {
            Deadline deadline(c, logID, args.handshakeSeconds, kHandshakeLate);
            // The record layer's own limit per wait only backs up the deadline.
            opts.timeoutMs = (args.handshakeSeconds + kBackupSeconds) * 1000;
            ok = TLS::OpenTLSsession(c.Fd(), true, 0, "", logID, sess, opts, &outcome);
        }
        if (!ok) {
            const char* why = c.CutReason();
            TransLog::LogTransaction(logID, "handshake failed: " + (why != nullptr ? std::string(why)
                                                                                  : tooling::EscapeControls(outcome.failure)));
        } else {
            TransLog::LogTransaction(
                logID, std::string(outcome.resumed ? "resumed session, " : "new session, ") +
                           (outcome.version == 0x0304 ? std::string(TLS13KeySchedule::SuiteOf(outcome.suite13).name)
                                                      : std::string(TLSCipherSuites::NameOfSuite(outcome.suite))) +
                           " (" + TLSHandshake::Summary(outcome) + ")" +
                           (outcome.servername.empty()
                                ? std::string()
                                : ", server name " + tooling::EscapeControls(outcome.servername, 255)));
            TLS::SetTimeout(sess, (args.idleSeconds + kBackupSeconds) * 1000);
            if (args.pop3) {
                Pop3Lines(sess, c, args, logID);
            } else {
                EchoRecords(sess, c, args, logID);
            }
            TLS::CloseTLSsession(sess);
        }
    }
    c.Close();
    TransLog::DiscardLogID(logID);
}

// The connections being served, each on its own thread.
class Connections {
public:
    Connections(const Args& args, const TLSHandshake::Options& opts) : args_(args), opts_(opts) {}
    ~Connections() { StopAll(); }

    std::size_t Live() {
        std::lock_guard lk(mu_);
        return list_.size();
    }

    void Start(int fd, unsigned number) {
        auto c = std::make_unique<Connection>(fd, number);
        Connection* raw = c.get();
        // The stop signals are for the main thread: a connection thread's
        // reads and waits are never interrupted by them.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &block, &old);
        std::lock_guard lk(mu_);
        c->thread = std::thread([this, raw] {
            char name[16];
            std::snprintf(name, sizeof name, "conn %u", raw->Number());
            ::pthread_setname_np(::pthread_self(), name);
            Serve(*raw, args_, opts_);
            raw->finished = true;
            std::lock_guard l(mu_);
            changed_.notify_all();
        });
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        list_.push_back(std::move(c));
    }

    // Joins the threads that have finished.
    void Reap() {
        std::list<std::unique_ptr<Connection>> done;
        {
            std::lock_guard lk(mu_);
            for (auto it = list_.begin(); it != list_.end();) {
                auto next = std::next(it);
                if ((*it)->finished) done.splice(done.end(), list_, it);
                it = next;
            }
        }
        for (auto& c : done) c->thread.join();
    }

    // Waits until fewer than `limit` connections are live, or the time is up.
    void WaitBelow(std::size_t limit, std::chrono::milliseconds time) {
        std::unique_lock lk(mu_);
        changed_.wait_for(lk, time, [&] {
            std::size_t live = 0;
            for (auto& c : list_) live += c->finished ? 0 : 1;
            return live < limit;
        });
    }

    void CutAll(const char* why) {
        std::lock_guard lk(mu_);
        for (auto& c : list_) c->Cut(why);
    }

    // Cuts every connection and joins every thread.
    void StopAll() {
        CutAll(kStopping);
        std::list<std::unique_ptr<Connection>> all;
        {
            std::lock_guard lk(mu_);
            all.swap(list_);
        }
        for (auto& c : all)
            if (c->thread.joinable()) c->thread.join();
    }

private:
    const Args& args_;
    const TLSHandshake::Options& opts_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::list<std::unique_ptr<Connection>> list_;
};

void AcceptLoop(int lfd, const Args& args, Connections& conns, TransLog::LogRef mainID) {
    unsigned count = 0;
    bool full = false;
    while (!gStop) {
        conns.Reap();
        if (conns.Live() >= static_cast<std::size_t>(args.maxConnections)) {
            // Further clients wait in the listen queue until a slot frees.
            if (!full) TransLog::LogTransaction(mainID, "connection limit reached, new clients wait");
            full = true;
            conns.WaitBelow(static_cast<std::size_t>(args.maxConnections), std::chrono::milliseconds(200));
            continue;
        }
        full = false;
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) continue;
        // Handshake flights and echoed records are written in pieces: none
        // should wait for the peer's delayed acknowledgement.
        const int one = 1;
        ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns.Start(cfd, ++count);
        if (args.once) break;
    }
    // --once: the one connection runs to its end unless a signal comes.
    while (!gStop && conns.Live() > 0) {
        conns.WaitBelow(1, std::chrono::milliseconds(200));
        conns.Reap();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = ProgramOutput::HelpOrVersion(argc, argv, "tlsserver", kUsage, ProgName::GetProgramName(), 1))
        return *answered;
    ::signal(SIGPIPE, SIG_IGN);
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        Usage();
        return 64;
    }
    TLSHandshake::Options opts;
    if (std::string error; !tooling::ApplyVersionOptions(args.suites, args.only12, args.only13, opts, error)) {
        std::fprintf(stderr, "tlsserver: %s\n", error.c_str());
        return 64;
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

    tooling::LogSession logs("tlsserver", args.quiet ? -1 : STDOUT_FILENO);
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
    so.maxEntries = static_cast<std::size_t>(args.cacheSize);
    so.lifetime = args.sessionLifetime;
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
    Watchdog::Start();
    TransLog::LogTransaction(mainID, "listening on 127.0.0.1:" + std::to_string(port));
    std::printf("tlsserver: listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    {
        Connections conns(args, opts);
        AcceptLoop(lfd, args, conns, mainID);
        ::close(lfd);
        conns.StopAll();
    }
    Watchdog::Stop();
    Domains::Finish();
    TLSsessID::Finish();
    TLSCertificates::ResetStore();
    WINI::Finish();
    TransLog::LogTransaction(mainID, "server stopped");
    TransLog::DiscardLogID(mainID);
    logs.Finish();
    return 0;
}
