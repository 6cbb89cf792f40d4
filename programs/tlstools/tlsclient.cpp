// tlsclient: connects to a TLS server (optionally through POP3 STLS), runs
// the library's client handshake, sends standard input line by line and
// prints every line received.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ProgName.h"
#include "ProgramOutput.h"
#include "TLS.h"
#include "TLSAlerts.h"
#include "TLS13KeySchedule.h"
#include "TLSCertificates.h"
#include "TLSsessID.h"
#include "ToolSupport.h"

namespace {

// Both --help and usage errors show this text. Its exit codes are the numbers main hands to Fail,
// so a changed code has to be changed here too.
const char kUsage[] =
    "usage: tlsclient --connect HOST:PORT [--pop3] [--suites C013,1301,...] [--servername NAME]\n"
    "                 [--trust CERT.pem]... [--anonymous] [--cache DIR] [--wait SECONDS] [--verbose]\n"
    "                 [--tls1.2 | --tls1.3]\n"
    "       tlsclient --help | -h | --version\n"
    "Opens a TLS session (after POP3 STLS with --pop3), sends each line of standard input and\n"
    "prints what the server sends back; at the end of the input it sends close_notify.\n"
    "Exit status: 0 done; 2 no connection or no STLS; 3 handshake failed; 4 the session failed\n"
    "or ended without close_notify; 64 usage error.\n";

void Usage() { std::fputs(kUsage, stderr); }

// Returns the code it was given, so main can write "return Fail(...)" before anything is started
// and "rc = Fail(...)" afterwards, when the clean-up at its end still has to run.
int Fail(const std::string& reason, int code = 1) {
    std::fprintf(stderr, "tlsclient: %s\n", reason.c_str());
    return code;
}

// "alert 116 certificate_required"
std::string AlertText(std::uint8_t a) {
    // A number without a name in the table comes out bare, as in "alert 200", with no trailing
    // space.
    const std::string_view name = TLSAlerts::AlertName(a);
    return "alert " + std::to_string(a) + (name.empty() ? std::string() : " " + std::string(name));
}

struct Args {
    std::string host;
    std::string port;
    bool pop3 = false;
    std::string suites;
    std::string servername;
    // Tells an empty name given on purpose from no option at all; only the latter lets main fall
    // back to the host.
    bool servernameGiven = false;
    std::vector<std::string> trust;
    bool anonymous = false;
    std::string cacheDir;
    // Counts only after standard input has ended; while it is open the session loop waits without
    // limit.
    int waitSeconds = 10;
    bool verbose = false;
    bool only12 = false;
    bool only13 = false;
};

// FALSE for an unknown option, a missing value or an absent --connect, which main turns into exit
// status 64. A repeated option overwrites the earlier value, except --trust, which collects.
bool ParseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        // Steps i onto the value, so the loop's own ++i then goes past it. The next word is taken
        // as it stands, even if it begins with dashes.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (k == "--connect") {
            if (!value(v)) return false;
            // Splits at the last colon: "localhost:995" gives host "localhost" and port "995". An
            // empty host is refused here, an empty port by the final check.
            const std::size_t colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0) return false;
            a.host = v.substr(0, colon);
            a.port = v.substr(colon + 1);
        } else if (k == "--pop3") {
            a.pop3 = true;
        } else if (k == "--suites") {
            if (!value(a.suites)) return false;
        } else if (k == "--servername") {
            if (!value(a.servername)) return false;
            a.servernameGiven = true;
        } else if (k == "--trust") {
            if (!value(v)) return false;
            a.trust.push_back(v);
        } else if (k == "--anonymous") {
            a.anonymous = true;
        } else if (k == "--cache") {
            if (!value(a.cacheDir)) return false;
        } else if (k == "--wait") {
            if (!value(v)) return false;
            a.waitSeconds = std::atoi(v.c_str());
        } else if (k == "--verbose") {
            a.verbose = true;
        } else if (k == "--tls1.2") {
            a.only12 = true;
        } else if (k == "--tls1.3") {
            a.only13 = true;
        } else {
            return false;
        }
    }
    return !a.host.empty() && !a.port.empty();
}

// Returns a connected socket that the caller must close, or -1 with the reason in error. addr is
// set only on success and stays in network byte order.
int Connect(const Args& a, std::uint32_t& addr, std::string& error) {
    addrinfo hints{};
    // IPv4 only: addr has room for 32 bits, and the cast to sockaddr_in further down relies on
    // this family.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (const int rc = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &res); rc != 0) {
        error = "cannot resolve " + a.host + ": " + ::gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* p = res; p != nullptr && fd < 0; p = p->ai_next) {
        fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, p->ai_addr, p->ai_addrlen) != 0) {
            ::close(fd);
            // The loop runs while fd is negative, so without this reset a refused address would
            // end the search with a closed descriptor.
            fd = -1;
            continue;
        }
        addr = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
    }
    ::freeaddrinfo(res);
    if (fd < 0) error = "cannot connect to " + a.host + ":" + a.port + ": " + std::strerror(errno);
    return fd;
}

// The server's text as lines on stdout: CR LF, a lone CR and a lone LF
// each end a line, printed with LF.
class LineWriter {
public:
    // Keeps its state between calls, since a line or a CR LF pair may be split over two records.
    // "a\r" followed by "\nb\r\n" prints "a" and "b" with no empty line between them: the CR ends
    // the line and the LF that opens the second call is skipped.
    void Feed(std::string_view data) {
        for (const char c : data) {
            if (afterCR_ && c == '\n') {
                // Only one LF belongs to a CR. With the flag cleared, the second LF of "\r\n\n"
                // counts as an empty line of its own.
                afterCR_ = false;
                continue;
            }
            afterCR_ = c == '\r';
            if (c == '\r' || c == '\n') {
                pending_ += '\n';
                std::fwrite(pending_.data(), 1, pending_.size(), stdout);
                pending_.clear();
            } else {
                pending_ += c;
            }
        }
        // When stdout is a pipe or a file, complete lines would otherwise sit in the stdio buffer
        // while the session waits for more.
        std::fflush(stdout);
    }

private:
    std::string pending_;
    bool afterCR_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    // Has to come before ParseArgs, which refuses --help, -h and --version as unknown options.
    if (const auto answered = ProgramOutput::HelpOrVersion(argc, argv, "tlsclient", kUsage, ProgName::GetProgramName(), 1))
        return *answered;
    ::signal(SIGPIPE, SIG_IGN);
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        Usage();
        return 64;
    }
    TLSHandshake::Options opts;
    if (std::string error; !tooling::ApplyVersionOptions(args.suites, args.only12, args.only13, opts, error))
        return Fail(error, 64);
    opts.unauthenticated = args.anonymous;
    for (const std::string& f : args.trust) {
        std::vector<TLSCertificates::Bytes> certs;
        std::string error;
        if (!TLSCertificates::ReadCertificateFile(f, certs, error)) return Fail(error, 64);
        // A trusted certificate counts both as pinned and as an authority, so
        // a server's own certificate and a CA certificate both work.
        for (auto& c : certs) {
            // The copy must come before the move; the other way round an emptied certificate would
            // be pinned.
            opts.trust.pinned.push_back(c);
            opts.trust.authorities.push_back(std::move(c));
        }
    }
    if (opts.trust.Empty() && !opts.unauthenticated)
        return Fail("no trust anchor: give --trust CERT.pem (or --anonymous for an unauthenticated session)", 64);
    if (!args.servernameGiven) {
        in_addr probe{};
        if (::inet_pton(AF_INET, args.host.c_str(), &probe) != 1) args.servername = args.host;
    }

    // Started before the log ID and the session cache that depend on it, and finished after both
    // at the end of main.
    tooling::LogSession logs("tlsclient", args.verbose ? STDERR_FILENO : -1);
    TransLog::TransactionLogID logID = TransLog::CreateLogID("client");
    TLSsessID::StartOptions so;
    so.persistent = !args.cacheDir.empty();
    so.directory = args.cacheDir;
    so.keyDirectory = args.cacheDir;
    TLSsessID::Start(so, logID);

    // From here on failures set rc instead of returning, so that the cache, the log ID and the log
    // are always shut down.
    int rc = 0;
    std::uint32_t addr = 0;
    std::string error;
    const int fd = Connect(args, addr, error);
    if (fd < 0) {
        rc = Fail(error, 2);
    } else {
        if (args.pop3) {
            const auto greeting = tooling::ReadPlainLine(fd, 10000);
            // rfind with position 0 can match only at the start, so this is a prefix test: "+OK
            // ready" passes, "-ERR" does not.
            if (!greeting || greeting->rfind("+OK", 0) != 0) {
                rc = Fail("no POP3 greeting", 2);
            } else if (!tooling::SendPlain(fd, "STLS\r\n")) {
                rc = Fail("cannot send STLS", 2);
            } else {
                const auto reply = tooling::ReadPlainLine(fd, 10000);
                if (!reply || reply->rfind("+OK", 0) != 0) rc = Fail("STLS refused: " + reply.value_or("(no reply)"), 2);
            }
        }
        // Declared outside the handshake test because CloseTLSsession below runs on every path
        // that got a socket, also after a refused STLS.
        TLS::TLSsession sess;
        TLSHandshake::Outcome outcome;
        if (rc == 0 && !TLS::OpenTLSsession(fd, false, addr, args.servername, logID, sess, opts, &outcome)) {
            std::string why = "handshake failed: " + (outcome.failure.empty() ? std::string("unknown reason") : outcome.failure);
            if (outcome.alertSent) why += " (sent " + AlertText(*outcome.alertSent) + ")";
            if (outcome.alertReceived) why += " (received " + AlertText(*outcome.alertReceived) + ")";
            rc = Fail(why, 3);
        }
        if (rc == 0) {
            // The version decides which suite field is meant: suite13 for 0x0304 (TLS 1.3), suite
            // for anything else.
            if (args.verbose)
                std::fprintf(stderr, "tlsclient: %s %s (%s)\n", outcome.resumed ? "resumed" : "new",
                             outcome.version == 0x0304 ? std::string(TLS13KeySchedule::SuiteOf(outcome.suite13).name).c_str()
                                                       : std::string(TLSCipherSuites::NameOfSuite(outcome.suite)).c_str(),
                             TLSHandshake::Summary(outcome).c_str());
            std::string inbuf;
            bool stdinOpen = true, closeSent = false;
            LineWriter lines;
            std::vector<char> line(16384);
            for (;;) {
                // poll ignores an entry with a negative descriptor and leaves its revents at 0, so
                // after the end of input only the socket is watched.
                pollfd p[2] = {{fd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
                const int timeout = stdinOpen ? -1 : args.waitSeconds * 1000;
                // Bytes the session already holds no longer show up on the socket, and poll could
                // sleep on them. When it is skipped, revents keep their initial 0 and the pending
                // count alone leads into the receive branch.
                if (TLS::PendingBytes(sess) == 0) {
                    const int n = ::poll(p, 2, timeout);
                    if (n < 0 && errno == EINTR) continue;
                    if (n == 0) break;  // our close_notify went unanswered: done anyway
                }
                if (TLS::PendingBytes(sess) != 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                    // One record at most: a record without data (a TLS 1.3
                    // ticket) must not hold up what stdin has to send.
                    std::uint32_t actual = 0;
                    bool lost = false;
                    TLS::TLSrecv(sess, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(line.data()), line.size()),
                                 actual, lost);
                    // Data that arrives together with a loss is not dropped: with lost set and
                    // actual above 0 the text is printed first, and the end is dealt with on a
                    // later pass.
                    if (actual == TLS::NoMoreData || (lost && actual == 0)) {
                        // An alert is a failure even as the answer to our close_notify.
                        const auto alert = TLS::AlertReceived(sess);
                        if (!TLS::PeerClosedCleanly(sess)) {
                            if (alert && actual == TLS::NoMoreData)
                                rc = Fail("the server ended the session with " + AlertText(*alert), 4);
                            else if (!closeSent)
                                rc = Fail("the server ended the session without close_notify (possible truncation)", 4);
                        }
                        break;
                    }
                    lines.Feed(std::string_view(line.data(), actual));
                    continue;
                }
                if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buf[4096];
                    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                    if (n > 0) inbuf.append(buf, static_cast<std::size_t>(n));
                    // One read can bring several lines or part of one. "ab\ncd" sends "ab" and
                    // leaves "cd" in inbuf until its LF or the end of input arrives.
                    for (std::size_t nl; (nl = inbuf.find('\n')) != std::string::npos;) {
                        std::string l = inbuf.substr(0, nl);
                        inbuf.erase(0, nl + 1);
                        // Input with CR LF endings would otherwise go out as CR CR LF.
                        if (!l.empty() && l.back() == '\r') l.pop_back();
                        if (!TLS::TLSsend(sess, l + "\r\n")) {
                            rc = Fail("cannot send to the server", 4);
                            break;
                        }
                    }
                    // The break after a failed send leaves only the loop over lines; this one
                    // leaves the session.
                    if (rc != 0) break;
                    if (n <= 0) {
                        // A last line without LF is still sent, completed with CR LF, and must go
                        // before close_notify, after which no more data may follow.
                        if (!inbuf.empty() && !TLS::TLSsend(sess, inbuf + "\r\n")) {
                            rc = Fail("cannot send to the server", 4);
                            break;
                        }
                        stdinOpen = false;
                        closeSent = TLS::SendCloseNotify(sess);
                    }
                }
            }
        }
        TLS::CloseTLSsession(sess);
        ::close(fd);
    }
    TLSsessID::Finish();
    TransLog::DiscardLogID(logID);
    logs.Finish();
    return rc;
}
