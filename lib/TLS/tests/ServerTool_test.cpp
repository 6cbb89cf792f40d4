// tlsserver as a concurrent server: no client holds another (idle, silent or
// trickling), the handshake deadline and the idle limit cut, the connection
// limit queues, records come back byte-exact, peer text is escaped in the
// log, and a signal stops it cleanly. The clients are OpenSSL's libssl and
// plain sockets on loopback; every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TLSPeers.h"
#include "TLSTestUtil.h"

// Runs the tlsserver program as a child process and judges it from outside: by the bytes its
// clients get back, the text it writes and its exit status. The fixture starts a server on port 0
// and learns the real port from the server's output, so that line must appear before a client can
// connect. Clients are raw sockets or OpenSSL sessions over them, with a limit on each socket
// wait. Since the server logs at its own pace, the tests poll the output file for an expected line
// before they judge the log as a whole.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Socket waits of the clients: long enough for a sanitizer build's
// handshakes, short enough that a hung server fails the test.
constexpr int kIoSeconds = 60;

// tlsserver as a child process, its output in a file.
class ServerProcess {
public:
    // Starts the child and returns once it has announced its port, has failed to spawn, or 30
    // seconds have passed. In the last two cases Port() stays 0, which Start() reports.
    ServerProcess(const std::string& exe, const fs::path& outFile, std::vector<std::string> args) : out_(outFile) {
        std::vector<std::string> argv = {exe, "--port", "0", "--cert", tlspeer::TestPKI().rsaCert, "--key",
                                         tlspeer::TestPKI().rsaKey};
        argv.insert(argv.end(), args.begin(), args.end());
        // O_CLOEXEC keeps this descriptor itself out of the child; the copies made by dup2 as
        // descriptors 1 and 2 do not carry the flag and survive the exec.
        const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fd, 1);
        posix_spawn_file_actions_adddup2(&fa, fd, 2);
        std::vector<char*> cargs;
        // The pointers refer into argv's strings, so argv must stay unchanged until the spawn has
        // returned.
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno. A pid of -1 then makes the
        // wait loop below and the destructor do nothing.
        if (::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, cargs.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fd);
        const std::string mark = "tlsserver: listening on 127.0.0.1:";
        const auto end = Clock::now() + 30s;
        while (pid_ > 0 && Clock::now() < end) {
            const std::string out = Output();
            const auto at = out.find(mark);
            // The line end must be there too: the file may be read in the middle of a write, and
            // "54" of "54321" would pass for a port.
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                port_ = std::atoi(out.c_str() + at + mark.size());
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~ServerProcess() {
        // Once Wait() has reaped the child its pid may belong to another process, so it must not
        // be signalled again.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    // Reads the whole file afresh at each call, so it also works while the child is still writing.
    std::string Output() const {
        std::ifstream in(out_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Exit status, or -1 when it had to be killed after `limit`.
    int Wait(std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < end) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal maps to 128 plus its number, as in a shell: SIGTERM (15) gives
                // 143, so a result of 0 proves a normal exit.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        // The child is still running here and stays owned by this object; the destructor kills and
        // reaps it.
        return -1;
    }
    // Waits until the output holds `text`.
    bool WaitForOutput(std::string_view text, std::chrono::seconds limit) const {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool exited_ = false;
};

// Returns a connected loopback socket that the caller must close, or -1. The timeouts are set
// before connect, so that on Linux the send timeout bounds the connect as well.
int ConnectTcp(int port, int timeoutSeconds = kIoSeconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Owns a descriptor and closes it exactly once; copying is deleted because two owners would close
// the same number twice. A negative value is allowed and means no socket.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// TRUE when the peer has closed or reset the connection (read sees the end),
// FALSE when data arrived or the wait ran out.
bool SeesEnd(int fd) {
    char c;
    // Takes a byte off the stream if one is there. When the receive timeout runs out, recv fails
    // with EAGAIN or EWOULDBLOCK, which is not an end; other errors, such as a reset, count as
    // one.
    const ssize_t n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct CtxDelete {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDelete {
    void operator()(SSL* s) const { SSL_free(s); }
};

// One context for all clients, built at the first call. Initialization of a function's static is
// thread-safe, which matters when forty threads ask for it at once. The caller must not free the
// result.
SSL_CTX* ClientCtx() {
    static std::unique_ptr<SSL_CTX, CtxDelete> ctx = [] {
        std::unique_ptr<SSL_CTX, CtxDelete> c(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c.get(), TLS1_2_VERSION);
        // With the test certificate as the only one loaded for trust, a handshake succeeds only if
        // the server's certificate verifies against it.
        SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(c.get(), tlspeer::TestPKI().rsaCert.c_str(), nullptr);
        return c;
    }();
    return ctx.get();
}

// An OpenSSL client session on a connected socket.
class TlsClient {
public:
    // Takes ownership of the socket. SSL_set_fd leaves closing it to fd_, and since fd_ is
    // declared before ssl_, the session is freed first and the socket closed after it.
    explicit TlsClient(int fd) : fd_(fd), ssl_(SSL_new(ClientCtx())) {
        SSL_set_fd(ssl_.get(), fd_.fd);
        SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    }
    // The descriptor check turns a failed ConnectTcp into a failed handshake, so callers need not
    // test the socket themselves.
    bool Handshake() { return fd_.fd >= 0 && SSL_connect(ssl_.get()) == 1; }
    bool Send(std::string_view data) {
        return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    }
    // What one SSL_read returns: the data of one record.
    std::string ReadRecord() {
        // Larger than the 16384 bytes of plaintext a TLS record can hold, so a record is never
        // split over two reads. An empty result stands for a close, an error or a timeout alike.
        std::string buf(20000, '\0');
        const int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }
    // Compares with a single read, so it suits data that fits in one record and comes back as one.
    bool Echo(std::string_view data) { return Send(data) && ReadRecord() == data; }
    // Sends close_notify without waiting for the peer's own; the socket stays open until
    // destruction.
    void Close() { SSL_shutdown(ssl_.get()); }
    int Socket() const { return fd_.fd; }

private:
    Fd fd_;
    std::unique_ptr<SSL, SslDelete> ssl_;
};

// The bytes of an OpenSSL ClientHello, for a client that sends them slowly.
std::string ClientHelloBytes() {
    std::unique_ptr<SSL, SslDelete> ssl(SSL_new(ClientCtx()));
    // Memory BIOs replace the socket: SSL_connect writes its ClientHello to one, finds nothing to
    // read in the other and returns. SSL_set_bio hands both to the session, so the bytes must be
    // copied out before it is freed.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    SSL_connect(ssl.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Nothing but printable text and line ends (the log pipe ends its lines
// with CR LF): every control character a peer sent reached the output
// escaped.
std::string RawControlCharacters(const std::string& out) {
    std::string found;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        // A CR counts as a line end only directly before LF: "a\r\n" passes, while the CR in
        // "a\rb" is reported. Bytes from 0x80 up are not reported.
        const bool lineEnd = c == '\n' || (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n');
        if ((c < 0x20 && !lineEnd) || c == 0x7F) found += tlstest::ToHex(&c, 1) + " ";
    }
    return found;
}

class ServerToolTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can rely on
    // exe_ and the certificates.
    void SetUp() override {
        const char* bin = std::getenv("KELVOR_BIN_DIR");
        if (bin == nullptr || !fs::exists(fs::path(bin) / "tlsserver"))
            GTEST_SKIP() << "tlsserver is not built (KELVOR_BIN_DIR)";
        if (!tlspeer::OpenSSLAvailable()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(tlspeer::TestPKI().ok);
        exe_ = (fs::path(bin) / "tlsserver").string();
    }

    // Numbers the output files, so a test that starts several servers never reads an earlier one's
    // log. EXPECT is used because gtest's ASSERT macros need a function returning void.
    std::unique_ptr<ServerProcess> Start(std::vector<std::string> args) {
        auto p = std::make_unique<ServerProcess>(exe_, dir_.path / ("server" + std::to_string(++runs_) + ".out"), args);
        EXPECT_NE(p->Port(), 0) << "tlsserver did not start: " << p->Output();
        return p;
    }

    std::string exe_;
    tlstest::TempDir dir_;
    int runs_ = 0;
};

TEST_F(ServerToolTest, EchoesEachRecordByteExact) {
    auto srv = Start({});
    TlsClient c(ConnectTcp(srv->Port()));
    ASSERT_TRUE(c.Handshake());
    std::mt19937 rng(20261215);
    // The sizes run up to 16384, the most plaintext one record may carry, with both neighbours of
    // the 255/256 step.
    for (const std::size_t size : {1u, 2u, 255u, 256u, 1000u, 16383u, 16384u}) {
        std::string data(size, '\0');
        // The first 256 bytes count up from 0, so records of 256 bytes or more hold every byte
        // value; the rest comes from a generator with a fixed seed, the same in each run.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i < 256 ? i : rng());
        ASSERT_TRUE(c.Send(data)) << size;
        // One read returns one record: the echo is that record, whole.
        EXPECT_EQ(c.ReadRecord(), data) << "record of " << size << " bytes";
    }
    c.Close();
    EXPECT_TRUE(srv->WaitForOutput("client closed the session", 30s)) << srv->Output();
    // Every byte value went through the log line of the first records.
    EXPECT_NE(srv->Output().find("received: \\x00\\x01\\x02"), std::string::npos) << srv->Output();
    EXPECT_EQ(RawControlCharacters(srv->Output()), "");
}

TEST_F(ServerToolTest, ControlCharactersFromThePeerAreEscapedInThePOP3Dialogue) {
    auto srv = Start({"--pop3"});
    TlsClient c(ConnectTcp(srv->Port()));
    const int fd = c.Socket();
    // Reads one byte at a time from the bare socket, so nothing after the line is swallowed before
    // OpenSSL takes over the same socket. The CR stays in the result, hence the prefix checks.
    auto line = [&] {
        std::string l;
        char ch;
        while (l.size() < 1000 && ::recv(fd, &ch, 1, 0) == 1 && ch != '\n') l += ch;
        return l;
    };
    EXPECT_EQ(line().rfind("+OK", 0), 0u);
    // Holds terminal sequences, a lone CR, DEL and a literal backslash with x. The log must double
    // that backslash, or the peer's text could pass for an escape the server wrote.
    const std::string hostile = "NOOP \x1b]0;owned\x07\x1b[2J\r\x7f\\x";
    ASSERT_TRUE(tlstest::WriteAll(fd, reinterpret_cast<const std::uint8_t*>((hostile + "\r\n").data()), hostile.size() + 2));
    EXPECT_EQ(line().rfind("-ERR", 0), 0u);
    ASSERT_TRUE(tlstest::WriteAll(fd, reinterpret_cast<const std::uint8_t*>("STLS\r\n"), 6));
    EXPECT_EQ(line().rfind("+OK", 0), 0u);
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(c.Send("say \x1b[31mred\x1b[0m\tdone\r\n"));
    // Only the log is escaped; the echo must return the control characters untouched.
    EXPECT_EQ(c.ReadRecord(), "say \x1b[31mred\x1b[0m\tdone\r\n");
    ASSERT_TRUE(c.Send("QUIT\r\n"));
    EXPECT_EQ(c.ReadRecord(), "+OK bye\r\n");
    // QUIT is the last line sent, so once it is logged the snapshot below also holds the earlier
    // ones.
    ASSERT_TRUE(srv->WaitForOutput("received: QUIT", 30s)) << srv->Output();
    const std::string out = srv->Output();
    EXPECT_NE(out.find("plain: NOOP \\x1b]0;owned\\x07\\x1b[2J\\r\\x7f\\\\x"), std::string::npos) << out;
    EXPECT_NE(out.find("received: say \\x1b[31mred\\x1b[0m\\tdone"), std::string::npos) << out;
    EXPECT_EQ(RawControlCharacters(out), "");
}

TEST_F(ServerToolTest, SilentAndTricklingClientsDoNotHoldOthers) {
    auto srv = Start({"--handshake-timeout", "8"});
    Fd silent(ConnectTcp(srv->Port()));
    ASSERT_GE(silent.fd, 0);
    // One byte of a real ClientHello every 200 ms: each read is quick, the
    // whole handshake would take far longer than the deadline.
    const std::string hello = ClientHelloBytes();
    // Above 100 bytes at 200 ms each, sending takes over 20 seconds, well past the 8-second
    // deadline.
    ASSERT_GT(hello.size(), 100u);
    Fd trickler(ConnectTcp(srv->Port()));
    ASSERT_GE(trickler.fd, 0);
    std::atomic<bool> trickleCut{false};
    std::atomic<std::size_t> trickled{0};
    std::thread trickle([&] {
        for (std::size_t i = 0; i < hello.size(); ++i) {
            // Once the server has closed, send fails and ends the loop; without MSG_NOSIGNAL the
            // SIGPIPE could kill the test process.
            if (::send(trickler.fd, &hello[i], 1, MSG_NOSIGNAL) != 1) break;
            trickled = i + 1;
            std::this_thread::sleep_for(200ms);
        }
        trickleCut = true;
    });
    {
        TlsClient idle(ConnectTcp(srv->Port()));
        ASSERT_TRUE(idle.Handshake());
        ASSERT_TRUE(idle.Echo("first"));
        // With the idle session open and the others stalled, a new client is
        // served at once: before the trickling client is cut.
        TlsClient other(ConnectTcp(srv->Port()));
        ASSERT_TRUE(other.Handshake());
        EXPECT_TRUE(other.Echo("not held"));
        EXPECT_FALSE(trickleCut) << "the new client was served only after the trickling one was cut";
        other.Close();
        EXPECT_TRUE(idle.Echo("still here"));
        idle.Close();
    }
    trickle.join();
    // Cut at the deadline, with most of the ClientHello still unsent.
    EXPECT_LT(trickled.load(), hello.size());
    EXPECT_TRUE(SeesEnd(silent.fd));
    EXPECT_TRUE(srv->WaitForOutput("handshake failed: handshake deadline passed", 30s)) << srv->Output();
}

TEST_F(ServerToolTest, IdleSessionIsCutAtTheIdleLimit) {
    auto srv = Start({"--idle-timeout", "2"});
    TlsClient c(ConnectTcp(srv->Port()));
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(c.Echo("ping"));
    // Within the socket's bounded wait the server ends the session.
    EXPECT_EQ(c.ReadRecord(), "");
    // An empty read could also come from the client's own timeout; the log line shows that the
    // idle limit ended the session.
    EXPECT_TRUE(srv->WaitForOutput("connection cut: idle limit reached", 30s)) << srv->Output();
}

TEST_F(ServerToolTest, FortySimultaneousConnectsAllSucceed) {
    auto srv = Start({"--quiet"});
    constexpr int kClients = 40;
    // Holds each thread until all forty have arrived, so that the connects come nearly together.
    std::latch go(kClients);
    std::atomic<int> ok{0};
    // Each thread writes only its own element and the main thread reads after the joins, so no
    // lock is needed.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            TlsClient c(ConnectTcp(srv->Port()));
            // The text differs per client, so an echo delivered to the wrong connection would
            // show.
            const std::string text = "client " + std::to_string(i);
            if (!c.Handshake()) {
                failures[i] = "handshake";
            } else if (!c.Echo(text)) {
                failures[i] = "echo";
            } else {
                ++ok;
            }
            c.Close();
        });
    }
    for (auto& t : threads) t.join();
    std::string failed;
    for (int i = 0; i < kClients; ++i)
        if (!failures[i].empty()) failed += std::to_string(i) + ":" + failures[i] + " ";
    EXPECT_EQ(ok.load(), kClients) << failed;
}

TEST_F(ServerToolTest, ClientsBeyondTheLimitWaitForAFreeSlot) {
    auto srv = Start({"--max-connections", "2"});
    auto silent1 = std::make_unique<Fd>(ConnectTcp(srv->Port()));
    Fd silent2(ConnectTcp(srv->Port()));
    // Both slots must be taken before the third client starts, or it could be served at once.
    ASSERT_TRUE(srv->WaitForOutput("connection limit reached", 30s)) << srv->Output();
    // -1 means not finished, 0 failed and 1 served, so the check after the pause can tell waiting
    // from failure.
    std::atomic<int> result{-1};
    std::thread third([&] {
        TlsClient c(ConnectTcp(srv->Port()));
        result = c.Handshake() && c.Echo("third") ? 1 : 0;
        c.Close();
    });
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(result.load(), -1) << "served beyond the limit";
    // Closing the socket early is why this client is held by pointer while silent2 lives to the
    // end of the test.
    silent1.reset();  // frees a slot
    third.join();
    EXPECT_EQ(result.load(), 1);
}

TEST_F(ServerToolTest, StopsCleanlyOnASignalWithClientsConnected) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto srv = Start({});
        // One client that has sent nothing and one with an established session: the stop must end
        // both kinds of connection.
        Fd silent(ConnectTcp(srv->Port()));
        TlsClient c(ConnectTcp(srv->Port()));
        ASSERT_TRUE(c.Handshake());
        ASSERT_TRUE(c.Echo("before the signal"));
        ASSERT_EQ(::kill(srv->Pid(), sig), 0);
        EXPECT_EQ(srv->Wait(30s), 0) << srv->Output();
        EXPECT_EQ(c.ReadRecord(), "");
        EXPECT_TRUE(SeesEnd(silent.fd));
    }
}

TEST_F(ServerToolTest, OnceServesOneConnectionThenStops) {
    auto srv = Start({"--once"});
    TlsClient c(ConnectTcp(srv->Port()));
    ASSERT_TRUE(c.Handshake());
    EXPECT_TRUE(c.Echo("only one"));
    c.Close();
    // No signal is sent, so exit status 0 within the limit means the server ended by itself after
    // its one client.
    EXPECT_EQ(srv->Wait(30s), 0) << srv->Output();
}

}  // namespace
