// tlsload: load for a TLS echo server on loopback. N client threads, each
// in a loop of connect, handshake (every other one resuming the thread's
// last session), a few echoed records checked byte for byte, close_notify.
// With --serve it is itself the reference echo server on OpenSSL's libssl,
// a thread per connection, so both servers meet the same load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
    // The default 0 fails the range check in ParseArgs, which makes --connect compulsory for a
    // client run.
    int port = 0;
    int clients = 200;
    int seconds = 60;
    int records = 4;
    std::string cert, key;  // --serve
    bool serve = false;
};

const char kUsage[] =
    "usage: tlsload --connect PORT [--clients N] [--seconds S] [--records K]\n"
    "       tlsload --serve --cert CERT.pem --key KEY.pem\n"
    "       tlsload --help | -h\n"
    "N concurrent TLS clients on 127.0.0.1:PORT for S seconds (full and resumed handshakes and\n"
    "K echoed records each), or a reference echo server; see scripts/tls-load.sh.\n";

void Usage() { std::fputs(kUsage, stderr); }

bool ParseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        // --serve is the one option without a value and is tested first; after it, any option in
        // last place is refused for want of one.
        const bool hasValue = i + 1 < argc;
        if (k == "--serve") {
            a.serve = true;
        } else if (!hasValue) {
            return false;
        } else if (k == "--connect") {
            a.port = std::atoi(argv[++i]);
        } else if (k == "--clients") {
            a.clients = std::atoi(argv[++i]);
        } else if (k == "--seconds") {
            a.seconds = std::atoi(argv[++i]);
        } else if (k == "--records") {
            a.records = std::atoi(argv[++i]);
        } else if (k == "--cert") {
            a.cert = argv[++i];
        } else if (k == "--key") {
            a.key = argv[++i];
        } else {
            return false;
        }
    }
    // Serving needs only the two files, so the client limits are not checked. For a client run
    // --records may be 0, which leaves just handshake and close.
    if (a.serve) return !a.cert.empty() && !a.key.empty();
    return a.port > 0 && a.port <= 65535 && a.clients > 0 && a.clients <= 10000 && a.seconds > 0 &&
           a.seconds <= 3600 && a.records >= 0 && a.records <= 1000;
}

// These deleters let unique_ptr give back OpenSSL objects on every early return. The library
// counts references, so freeing a handle drops one reference and not necessarily the object.
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct SessionFree {
    void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// Owns one descriptor; copying is disabled so that it is closed once. It may hold -1 from a failed
// socket call, which the destructor skips.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// With the time-outs a silent peer makes a blocking read or write fail instead of holding its
// thread for good. TCP_NODELAY sends small records at once, so the rates do not measure Nagle's
// delay.
void Timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---------------------------------------------------------------- clients

struct Tally {
    // Plain counters are atomic and need no lock; mu guards only the map of reasons, which is
    // touched on failures alone.
    std::atomic<long> full{0}, resumed{0}, refused{0}, records{0}, failures{0};
    std::mutex mu;
    std::map<std::string, long> reasons;
    void Fail(const std::string& why) {
        ++failures;
        std::lock_guard lk(mu);
        ++reasons[why];
    }
};

// One connection: TRUE when the handshake, every echo and the close went well.
void OneConnection(SSL_CTX* ctx, int port, int records, Session& last, bool resume, std::mt19937& rng, Tally& t) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return t.Fail("socket");
    // Shorter than the 60 seconds ServeOne allows, so against the reference server a stalled
    // exchange runs out on this side first.
    Timeouts(s.get(), 30);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return t.Fail(std::string("connect: ") + std::strerror(errno));
    // Declared after the socket and therefore destroyed before it. SSL_set_fd does not take over
    // the descriptor; closing it stays with Socket.
    Ssl ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), s.get());
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    // Only an offer: the server may still choose a full handshake. last is empty until the
    // thread's first handshake has succeeded.
    if (resume && last) SSL_set_session(ssl.get(), last.get());
    if (SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        return t.Fail("handshake");
    }
    if (SSL_session_reused(ssl.get())) {
        ++t.resumed;
    } else {
        if (resume && last) ++t.refused;  // a full handshake instead: slower, not a failure
        ++t.full;
    }
    // SSL_get1_session takes a reference of its own, which last owns, so the session outlives this
    // connection. Being stored before the echoes, it is offered again even if one of them fails.
    last.reset(SSL_get1_session(ssl.get()));
    std::string out, in(16384, '\0');
    for (int r = 0; r < records; ++r) {
        // Lengths run from 1 to 4096 bytes: a remainder of 0 gives 1, one of 4095 gives 4096. That
        // fits one TLS record, which holds up to 16384 bytes, the size of the read buffer.
        out.resize(1 + rng() % 4096);
        for (char& c : out) c = static_cast<char>(rng());
        if (SSL_write(ssl.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
            return t.Fail("write");
        // The echo is one record of the same bytes: one read returns it whole.
        const int n = SSL_read(ssl.get(), in.data(), static_cast<int>(in.size()));
        if (n != static_cast<int>(out.size()) || std::memcmp(in.data(), out.data(), out.size()) != 0)
            return t.Fail(n <= 0 ? "read" : "echo differs");
        ++t.records;
    }
    // Our close_notify, then the server's.
    if (SSL_shutdown(ssl.get()) == 0 && SSL_shutdown(ssl.get()) != 1) t.Fail("no close_notify from the server");
    // OpenSSL's error queue belongs to the thread, and leftovers would confuse the thread's next
    // connection.
    ERR_clear_error();
}

int RunClients(const Args& args) {
    Ctx ctx(SSL_CTX_new(TLS_client_method()));
    // Fixed to TLS 1.2 on both sides. There the session is complete when the handshake ends, so
    // OneConnection can take it at once; in TLS 1.3 it arrives later in a ticket.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // Resumption by session ID, as the server under test offers it.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // Each thread carries its own session in last and sets it by hand, so the context need not
    // store any.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    Tally t;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(args.seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < args.clients; ++i) {
        threads.emplace_back([&, i] {
            // A fixed seed per client (1, 7920, 15839 and so on) gives each thread its own byte
            // sequence, the same in every run.
            std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1u);
            Session last;
            // Odd rounds offer the session: n = 0 is full, n = 1 tries to resume it, n = 2 is full
            // again. The clock is read only between connections, so a run can last somewhat longer
            // than asked.
            for (unsigned n = 0; Clock::now() < end; ++n)
                OneConnection(ctx.get(), args.port, args.records, last, n % 2 == 1, rng, t);
        });
    }
    for (auto& th : threads) th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Counts completed handshakes, also those whose echo failed later; refused resumptions are
    // already part of full.
    const long hs = t.full + t.resumed;
    std::printf("clients %d\nseconds %.1f\nhandshakes %ld\nfull %ld\nresumed %ld\nresumptions-refused %ld\n"
                "records %ld\nfailures %ld\nhandshakes/s %.1f\n",
                args.clients, secs, hs, t.full.load(), t.resumed.load(), t.refused.load(), t.records.load(),
                t.failures.load(), hs / secs);
    // Read without the lock because all client threads have been joined.
    for (const auto& [why, n] : t.reasons) std::printf("failure %s: %ld\n", why.c_str(), n);
    return t.failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- server

std::atomic<bool> gStop{false};
// Does no more than set an atomic flag, as little else is allowed in a signal handler; the accept
// loop does the rest.
void OnSignal(int) { gStop = true; }

void ServeOne(SSL_CTX* ctx, int fd) {
    Socket s(fd);
    Timeouts(fd, 60);
    Ssl ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
        std::vector<char> buf(16384);
        for (;;) {
            const int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) break;
            if (SSL_write(ssl.get(), buf.data(), n) != n) break;
        }
        // Answers the client's close_notify with ours. After an error or a time-out there is
        // nothing to answer, and the socket is just closed.
        if (SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
}

int RunServer(const Args& args) {
    Ctx ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // OpenSSL resumes a session only under the context ID it was created with; 7 is the length of
    // "tlsload".
    SSL_CTX_set_session_id_context(ctx.get(), reinterpret_cast<const unsigned char*>("tlsload"), 7);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), args.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), args.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "tlsload: cannot load %s / %s\n", args.cert.c_str(), args.key.c_str());
        return 2;
    }
    Socket l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one and getsockname writes it back into a
    // for the line printed below.
    socklen_t len = sizeof a;
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), SOMAXCONN) != 0 ||
        ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::fprintf(stderr, "tlsload: cannot listen: %s\n", std::strerror(errno));
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    std::printf("tlsload: listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
    // A script reading this through a pipe waits for the port, and without the flush it would stay
    // in the buffer.
    std::fflush(stdout);
    std::atomic<int> live{0};
    while (!gStop) {
        pollfd p{l.get(), POLLIN, 0};
        // Wakes at least every 200 ms to look at gStop; a time-out and an interrupted call both
        // just go round again.
        if (::poll(&p, 1, 200) <= 0) continue;
        const int fd = ::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the thread exists; counted inside it, a connection just accepted could be
        // missed by the wait after the loop.
        ++live;
        // The detached thread refers to ctx and live on this function's stack, so RunServer must
        // not return while live is above 0.
        std::thread([&ctx, &live, fd] {
            ServeOne(ctx.get(), fd);
            --live;
        }).detach();
    }
    // Connections end within their socket time-out; wait for them, bounded,
    // and leave without running destructors under a thread that is late.
    for (int i = 0; i < 700 && live > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The wait is at most 700 times 100 ms, 70 seconds, against a socket time-out of 60. Returning
    // here instead would destroy ctx and live under a running thread.
    if (live > 0) std::_Exit(0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Looks through all arguments before ParseArgs, so --help works next to incomplete options;
    // the status is 1 if the text cannot be written.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return std::fputs(kUsage, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    ::signal(SIGPIPE, SIG_IGN);
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        Usage();
        return 64;
    }
    return args.serve ? RunServer(args) : RunClients(args);
}
