// Network streams on real loopback TCP connections: the plain line and byte
// rules, complete writes, ownership of the socket, the upgrade to TLS in both
// roles against the library's own peer and against OpenSSL's s_client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BigNum.h"
#include "Domains.h"
#include "Profile.h"
#include "NetStream.h"
#include "SockStream.h"
#include "SplitScreen.h"
#include "TLS.h"
#include "TLSCertificates.h"
#include "TLSHandshake.h"
#include "TLSTestUtil.h"
#include "TLSsessID.h"
#include "TaskControl.h"
#include "TransLog.h"

namespace {

using NetStream::NStream;

constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, octets in network order
constexpr int kWaitMs = 10000;                   // hang guard on every socket wait

// Every receive on a test socket gives up after a while, so a fault shows up
// as a failed read instead of a test that never ends.
void BoundReceive(int fd) {
    // The limit is split into whole seconds and microseconds, so 10000 ms becomes {10, 0}. A
    // kWaitMs that is not a multiple of 1000 would lose its fraction here.
    timeval tv{kWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected loopback TCP pair; either end may be handed to a stream
// (which then owns it) with Take.
class TcpPair {
public:
    // Listens on an unnamed port, connects to it and accepts, all in one thread. Any failure
    // leaves at least one descriptor at -1, which ok() reports, so a test must check ok() before
    // using the pair.
    TcpPair() {
        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        // sin_port stays 0, so the kernel picks a free port. getsockname then writes that port
        // back into the same structure, which connect uses below.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoopback;
        socklen_t len = sizeof a;
        if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
            ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (l >= 0) ::close(l);
            return;
        }
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A blocking connect to a listening socket finishes once the kernel has queued the
        // connection, so accept can follow in the same thread without a deadlock.
        if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            server_ = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(l);
        // If connecting or accepting failed, a descriptor here may be -1. The option calls then
        // fail and their results are not looked at.
        BoundReceive(client_);
        BoundReceive(server_);
    }
    // Closes just the ends that were not taken. A taken end is -1 here, because closing it again
    // could hit an unrelated descriptor that has since received the same number.
    ~TcpPair() {
        if (client_ >= 0) ::close(client_);
        if (server_ >= 0) ::close(server_);
    }
    // A copy would hold the same descriptors and close them a second time.
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    bool ok() const { return client_ >= 0 && server_ >= 0; }
    int client() const { return client_; }
    int server() const { return server_; }
    // Hands the descriptor over and leaves -1 behind in one step, so the pair no longer closes it.
    // Use client() or server() instead when the pair is to remain the owner.
    int TakeClient() { return std::exchange(client_, -1); }
    int TakeServer() { return std::exchange(server_, -1); }

private:
    int client_ = -1;
    int server_ = -1;
};

bool Send(int fd, std::string_view s) { return tlstest::WriteAll(fd, reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Everything the peer sends until it closes (bounded by the receive time-out).
std::string ReadToEnd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        // recv gives 0 when the peer has closed and -1 on an error or time-out. Both end the loop,
        // and what has arrived so far is returned.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string ReadN(int fd, std::size_t n) {
    const auto v = tlstest::ReadExactly(fd, n);
    return std::string(v.begin(), v.end());
}

// Reads one line through a buffer of the given size, which includes the terminating zero: size 4
// yields at most three characters. The buffer is filled with x first, so the end of the text has
// to come from GetLine. A failed read gives a marker text that makes the comparison in the test
// fail visibly.
std::string Line(NStream& s, std::size_t size = 256) {
    std::vector<char> buf(size, 'x');
    if (!NetStream::GetLine(s, buf)) return "<failed>";
    return std::string(buf.data());
}

// The modules a stream and the TLS library use, and the log in a temporary
// directory.
class StreamTest : public ::testing::Test {
protected:
    // Runs once per suite. A static function is hidden rather than overridden by one of the same
    // name in a derived fixture, so a derived suite must call this one itself.
    static void SetUpTestSuite() {
        TaskControl::Start();
        SplitScreen::StartOn(-1, 0, 0);
        BigNum::Init();
        // No SIGPIPE may end the test: the streams must never raise it.
        std::signal(SIGPIPE, SIG_DFL);
    }
    // The capture is created before the log ID, and TearDown releases them in the opposite order,
    // so the ID exists only while the capture does.
    void SetUp() override {
        log_ = std::make_unique<tlstest::LogCapture>();
        id_ = TransLog::CreateLogID("stream");
    }
    void TearDown() override {
        TransLog::DiscardLogID(id_);
        log_.reset();
    }
    bool Logged(std::string_view text) { return log_->Contains(text); }
    // Counts lines equal to the whole text, not lines that merely contain it.
    std::size_t CountLogged(std::string_view text) {
        const auto lines = log_->Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), std::string(text)));
    }

    std::unique_ptr<tlstest::LogCapture> log_;
    TransLog::TransactionLogID id_;
};

// ------------------------------------------------------------------ plain lines

struct LineCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters and
    // digits as GoogleTest requires.
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

class PlainLines : public StreamTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(PlainLines, EndAtLineFeedWithTheCarriageReturnRules) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    // The whole input is sent before the stream is opened. The lines are then read one after
    // another from the same stream, so bytes received beyond one line have to be kept for the
    // next.
    ASSERT_TRUE(Send(p.server(), GetParam().input));
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    ASSERT_TRUE(s);
    EXPECT_FALSE(NetStream::IsTLS(s));
    for (const std::string& expected : GetParam().lines) EXPECT_EQ(Line(s), expected);
}

// The expected texts follow one rule: of each run of CRs the last is dropped and the others stay.
// In A CR CR CR B LF two CRs remain before the B, and in A CR CR LF one remains at the end of the
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainLines,
    ::testing::Values(LineCase{"CRLF", "AB\r\n", {"AB"}}, LineCase{"LF", "AB\n", {"AB"}},
                      LineCase{"CRinside", "A\rB\n", {"AB"}}, LineCase{"CRCRLF", "A\r\r\n", {"A\r"}},
                      LineCase{"ThreeCRs", "A\r\r\rB\n", {"A\r\rB"}}, LineCase{"Empty", "\r\n\n", {"", ""}},
                      LineCase{"Several", "one\r\ntwo\nthree\r\n", {"one", "two", "three"}},
                      // A lone CR never ends a plain line.
                      LineCase{"LoneCR", "A\rB\rC\n", {"ABC"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(StreamTest, OverlongPlainLineIsCutAndTheRestDropped) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(Send(p.server(), "ABCDEFG\r\nXY\n"));
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    // Four characters hold ABC and the terminator. DEFG is thrown away up to the line end, so the
    // next call starts at XY rather than in the middle of the long line.
    EXPECT_EQ(Line(s, 4), "ABC");
    EXPECT_EQ(Line(s, 4), "XY");
}

TEST_F(StreamTest, LineLongerThanTheReceiveBufferArrivesWhole) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    // The line needs several fills of the receive buffer. It must also fit into the 4096
    // characters given to Line below with its terminator, which holds for a BufferSize of up to
    // 1359.
    const std::string big(3 * SockStream::BufferSize + 17, 'q');
    // The thread uses p and big by reference and is joined at the end. The checks in between must
    // not leave the test early, because destroying a thread that is still joinable terminates the
    // process.
    std::thread writer([&] { Send(p.server(), big + "\r\nnext\n"); });
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    EXPECT_EQ(Line(s, 4096), big);
    EXPECT_EQ(Line(s), "next");
    writer.join();
}

// The parameter is the role of the stream under test: true for server, false for client. The log
// text names the other side.
class PeerCloses : public StreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerCloses, InTheMiddleOfALineClosesTheStreamAndLogsByRole) {
    const bool isServer = GetParam();
    TcpPair p;
    ASSERT_TRUE(p.ok());
    // There is no line end in this text. The shutdown that follows closes the sending direction
    // only, so this end can still read and later notice that the stream has closed its socket.
    ASSERT_TRUE(Send(p.server(), "partial"));
    ::shutdown(p.server(), SHUT_WR);
    NStream s = NetStream::OpenNetStream(p.TakeClient(), isServer, kLoopback, "localhost", id_, false);
    // Starts as zeros, so the comparison with an empty string below fails if GetLine leaves the
    // half line at the front of the buffer.
    std::vector<char> buf(64);
    EXPECT_FALSE(NetStream::GetLine(s, buf));
    EXPECT_FALSE(s);
    EXPECT_STREQ(buf.data(), "");
    EXPECT_TRUE(Logged(isServer ? "Connection closed by client" : "Connection closed by server"));
    EXPECT_FALSE(Logged(isServer ? "Connection closed by server" : "Connection closed by client"));
    // The plain stream took its socket down with it: the peer sees the end.
    EXPECT_EQ(ReadToEnd(p.server()), "");
}

INSTANTIATE_TEST_SUITE_P(Roles, PeerCloses, ::testing::Values(false, true),
                         [](const auto& case_info) { return case_info.param ? "Server" : "Client"; });

// ------------------------------------------------------------------ plain bytes

TEST_F(StreamTest, GetBytesTakesNoMoreFromTheSocketThanAskedFor) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(Send(p.server(), "abcdef"));
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    std::uint8_t buf[2];
    // The odd starting value shows that GetBytes really sets the count.
    std::uint32_t actual = 99;
    ASSERT_TRUE(NetStream::GetBytes(s, buf, actual));
    EXPECT_EQ(actual, 2u);
    EXPECT_EQ(std::string(buf, buf + 2), "ab");
    // What was not asked for is still in the socket, for a later reader.
    EXPECT_EQ(ReadN(NetStream::SocketOf(s), 4), "cdef");
}

TEST_F(StreamTest, GetBytesHandsOutBufferedBytesFirst) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    // Both parts go out in one send, so reading the line may already have pulled the rest into the
    // stream's own buffer. Asking the socket alone would then miss it.
    ASSERT_TRUE(Send(p.server(), "line\r\nrest"));
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    EXPECT_EQ(Line(s), "line");
    std::uint8_t buf[4];
    std::uint32_t actual = 0;
    ASSERT_TRUE(NetStream::GetBytes(s, buf, actual));
    EXPECT_EQ(std::string(buf, buf + actual), "rest");
}

TEST_F(StreamTest, GetBytesAfterThePeerClosedIsTrueWithNothing) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(Send(p.server(), "xy"));
    ::shutdown(p.server(), SHUT_WR);
    // The buffer is larger than what was sent, so the first call returns a short count and the
    // second returns 0. On a plain stream the count, not the return value, tells that the data has
    // ended.
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    std::uint8_t buf[8];
    std::uint32_t actual = 0;
    EXPECT_TRUE(NetStream::GetBytes(s, buf, actual));
    EXPECT_EQ(actual, 2u);  // what arrived before the end
    EXPECT_TRUE(NetStream::GetBytes(s, buf, actual));
    EXPECT_EQ(actual, 0u);
    EXPECT_TRUE(s);  // byte reading on a plain stream never closes it
}

// ------------------------------------------------------------------ plain writes

TEST_F(StreamTest, PutLineWithAnEmptyMessageSendsExactlyCRLF) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    NetStream::PutLine(s, "");
    // Closing comes before the check, because ReadToEnd collects data until the peer closes and
    // would otherwise wait for its time-out.
    NetStream::CloseNetStream(s);
    EXPECT_EQ(ReadToEnd(p.server()), "\r\n");
}

TEST_F(StreamTest, PutLineCutsTheMessageToItsBuffer) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    // 2000 characters are more than one PutLine can send. The text is cut to PutLineBuffer - 2,
    // which leaves room for CR LF, and PutEOL adds the second line end in the expected output.
    NetStream::PutLine(s, std::string(2000, 'm'));
    NetStream::PutEOL(s);
    NetStream::CloseNetStream(s);
    EXPECT_EQ(ReadToEnd(p.server()), std::string(NetStream::PutLineBuffer - 2, 'm') + "\r\n\r\n");
}

TEST_F(StreamTest, PutBytesSendsEverythingToASlowReader) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    // 4 << 20 is 4194304 bytes, meant to exceed what the socket buffers take at once, so that a
    // single send is not enough.
    std::string big(4 << 20, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 4096 shifts the pattern by one in each
    // 4096-byte block, so a block that is lost, repeated or moved changes the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    // Reading must go on in parallel: with nobody taking data out, PutBytes would block as soon as
    // the socket buffers are full.
    auto reader = std::async(std::launch::async, [&] { return ReadToEnd(p.server()); });
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    EXPECT_EQ(NetStream::PutBytes(s, big), big.size());
    NetStream::CloseNetStream(s);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(reader.get() == big);
}

TEST_F(StreamTest, PutBytesOnADeadConnectionFailsWithoutSignal) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    // Sending after our own end is shut makes the kernel answer EPIPE, which
    // would raise SIGPIPE (default action: end the process) on a plain send.
    ::shutdown(NetStream::SocketOf(s), SHUT_WR);
    EXPECT_EQ(NetStream::PutBytes(s, "lost\r\n"), NetStream::WriteFailed);
    EXPECT_TRUE(s);  // a failed send leaves the stream open
}

TEST_F(StreamTest, NullStreamDoesNothingAndFails) {
    // A default-made stream is null. Every operation must accept it: reads and writes fail, the
    // count is set to 0, and StartTLS returns without logging a handshake failure.
    NStream s;
    std::vector<char> line(8, 'x');
    std::uint8_t buf[4];
    std::uint32_t actual = 5;
    EXPECT_FALSE(NetStream::GetLine(s, line));
    EXPECT_FALSE(NetStream::GetBytes(s, buf, actual));
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(NetStream::PutBytes(s, "x"), NetStream::WriteFailed);
    NetStream::PutLine(s, "x");
    NetStream::PutEOL(s);
    NetStream::StartTLS(s, kLoopback, "localhost");
    NetStream::CloseNetStream(s);
    EXPECT_FALSE(s);
    EXPECT_FALSE(NetStream::IsTLS(s));
    EXPECT_EQ(NetStream::SocketOf(s), -1);
    EXPECT_FALSE(Logged("TLS handshaking failed"));
    // A descriptor of -1 gives a null stream instead of one that wraps an unusable socket.
    EXPECT_FALSE(NetStream::OpenNetStream(-1, false, kLoopback, "localhost", id_, false));
}

TEST_F(StreamTest, ClosingAPlainStreamClosesItsSocket) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    NStream s = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    // Fetched before closing, because SocketOf gives -1 once the stream is null.
    const int fd = NetStream::SocketOf(s);
    NetStream::CloseNetStream(s);
    EXPECT_FALSE(s);
    EXPECT_EQ(ReadToEnd(p.server()), "");
    // Nothing else has been opened since, so the number is free.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// ------------------------------------------------------------------ TLS

// A server identity in a temporary directory: an RSA key and a self-signed
// certificate from OpenSSL's command line, named in a server profile.
struct Identity {
    // Declared first, so the directory exists before the paths below are built from it and is
    // destroyed after them.
    tlstest::TempDir dir;
    std::string cert, key, profile;
    TLSCertificates::Bytes der;
    bool ok = false;

    explicit Identity(const std::string& cn) {
        cert = (dir.path / "cert.pem").string();
        key = (dir.path / "key.pem").string();
        profile = (dir.path / "Kelvor.INI").string();
        // -nodes writes the key without a passphrase and -subj supplies the name, so the command
        // asks no questions. The time limit keeps a stuck command from hanging the suite.
        const std::string cmd = "timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key +
                                "' -out '" + cert + "' -days 2 -subj /CN=" + cn + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        Profile::Handle h = Profile::CreateINIFile(profile, true);
        // The certificate path is followed by two zero bytes. size() counts them, so the whole
        // list has to be stored as a binary value rather than as a string.
        std::string list = cert;
        list.append(2, '\0');
        if (!Profile::INIPutString(h, "$SYS", "PrivateKey", key) ||
            !Profile::INIPutBinary(h, "$SYS", "CertChain", list.data(), list.size()))
            return;
        Profile::CloseINIFile(h);
        // The certificate is read back through the library's own reader, and the first entry is
        // what Pin hands to the client. ok is set last, so a failure at an earlier step leaves it
        // false.
        std::vector<TLSCertificates::Bytes> certs;
        std::string error;
        if (!TLSCertificates::ReadCertificateFile(cert, certs, error) || certs.empty()) return;
        der = certs.front();
        ok = true;
    }
};

class TlsStreamTest : public StreamTest {
protected:
    static void SetUpTestSuite() {
        StreamTest::SetUpTestSuite();
        // Both identities carry the same name but have different keys and certificates. A client
        // that pins the wrong one is therefore refused because of the certificate and not because
        // of the host name.
        server_ = new Identity("localhost");
        other_ = new Identity("localhost");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete other_;
    }
    void SetUp() override {
        StreamTest::SetUp();
        // Identity reports a failed set-up through ok alone, so it is checked here. A fatal
        // failure in SetUp keeps the test body from running.
        ASSERT_TRUE(server_->ok && other_->ok) << "openssl could not make the test certificates";
        TLSsessID::StartOptions so;
        so.directory = state_.path.string();
        so.keyDirectory = state_.path.string();
        so.persistent = false;
        TLSsessID::Start(so);
        Domains::Start();
        TLSHandshake::SetINIname(server_->profile);
        TLS::SetSingleCertificateMode();
        serverID_ = TransLog::CreateLogID("server");
    }
    // The base class is torn down last, so the log capture is still there while the TLS modules
    // shut down.
    void TearDown() override {
        TransLog::DiscardLogID(serverID_);
        TLSCertificates::ResetStore();
        TLSHandshake::ResetServerSettings();
        Domains::Finish();
        TLSsessID::Finish();
        StreamTest::TearDown();
    }
    // Builds client options that accept exactly the certificate of the given identity.
    static TLSHandshake::Options Pin(const Identity& id) {
        TLSHandshake::Options o;
        o.trust.pinned.push_back(id.der);
        return o;
    }

    // Static because GoogleTest creates a new fixture object for each test, while the key pairs
    // are made once and shared by the whole suite.
    static Identity* server_;
    static Identity* other_;
    tlstest::TempDir state_;
    TransLog::TransactionLogID serverID_;
};

Identity* TlsStreamTest::server_ = nullptr;
Identity* TlsStreamTest::other_ = nullptr;

// The POP3-like prelude on both ends, then the upgrade in both roles.
TEST_F(TlsStreamTest, StartTLSUpgradesBothRolesInMidConversation) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    // The server role needs its own thread, since each side of the handshake waits for messages
    // from the other. The future is declared after p, so on an early return its destructor waits
    // for this thread before the pair is destroyed.
    auto server = std::async(std::launch::async, [&] {
        std::vector<std::string> got;
        NStream s = NetStream::OpenNetStream(p.TakeServer(), true, 0, "", serverID_, false);
        NetStream::PutLine(s, "+OK ready");
        got.push_back(Line(s));
        // The go-ahead must leave in plain text before StartTLS. The client begins its own
        // handshake only after reading this line.
        NetStream::PutLine(s, "+OK go ahead");
        NetStream::StartTLS(s, 0, "");
        got.push_back(NetStream::IsTLS(s) ? "tls" : "plain");
        // Line ends over TLS: CR LF, lone CR and lone LF, also across records.
        NetStream::PutBytes(s, "A\rB\r\nC\n");
        // CR and LF of one line end are split over two writes. The client expects D and then E
        // with no empty line between them, so the stream must remember a trailing CR until the
        // next data arrives.
        NetStream::PutBytes(s, "D\r");
        NetStream::PutBytes(s, "\nE\r\n");
        NetStream::PutBytes(s, "0123456789ABCDEF\r\n");
        // Waits for CAPA, which the client sends after it has read all the lines. This keeps xyz
        // from going out before the client has turned to reading bytes.
        got.push_back(Line(s));
        NetStream::PutBytes(s, "xyz");
        const int fd = NetStream::SocketOf(s);
        NetStream::CloseNetStream(s);
        // A TLS stream leaves its socket to the owner.
        got.push_back(::fcntl(fd, F_GETFD) != -1 ? "open" : "closed");
        ::close(fd);
        return got;
    });
    // Uses client() and not TakeClient(), because after the upgrade the stream no longer owns the
    // socket and the pair has to close it.
    NStream c = NetStream::OpenNetStream(p.client(), false, kLoopback, "localhost", id_, false);
    EXPECT_EQ(Line(c), "+OK ready");
    NetStream::PutLine(c, "STLS");
    EXPECT_EQ(Line(c), "+OK go ahead");
    NetStream::StartTLS(c, kLoopback, "localhost", Pin(*server_));
    ASSERT_TRUE(NetStream::IsTLS(c));
    for (const char* expected : {"A", "B", "C", "D", "E"}) EXPECT_EQ(Line(c), expected);
    // Over TLS the rest of an overlong line is the next line.
    EXPECT_EQ(Line(c, 8), "0123456");
    // A buffer of 8 holds seven characters and the terminator, so the 16 characters arrive as 7, 7
    // and 2.
    EXPECT_EQ(Line(c, 8), "789ABCD");
    EXPECT_EQ(Line(c, 8), "EF");
    NetStream::PutLine(c, "CAPA");
    std::uint8_t buf[16];
    std::uint32_t actual = 0;
    ASSERT_TRUE(NetStream::GetBytes(c, buf, actual));
    EXPECT_EQ(std::string(buf, buf + actual), "xyz");
    // Waits for the server thread to finish, so its socket is closed before the end of the
    // connection is tested below.
    const auto got = server.get();
    EXPECT_EQ(got, (std::vector<std::string>{"STLS", "tls", "CAPA", "open"}));
    // A second upgrade does nothing.
    NetStream::StartTLS(c, kLoopback, "localhost", Pin(*server_));
    EXPECT_TRUE(NetStream::IsTLS(c));
    // The peer went away: the TLS stream is closed, the socket stays ours.
    std::vector<char> line(32);
    EXPECT_FALSE(NetStream::GetLine(c, line));
    EXPECT_FALSE(c);
    EXPECT_TRUE(Logged("Connection closed by server"));
    EXPECT_NE(::fcntl(p.client(), F_GETFD), -1);
    EXPECT_FALSE(Logged("TLS handshaking failed"));
}

TEST_F(TlsStreamTest, OpenWithTLSRunsTheHandshakeAtOnce) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    auto server = std::async(std::launch::async, [&] {
        // The pair keeps this socket: the stream turns into TLS and leaves it open, and the test
        // shuts it down itself further on.
        NStream s = NetStream::OpenNetStream(p.server(), true, 0, "", serverID_, true);
        const bool tls = NetStream::IsTLS(s);
        const std::string line = Line(s);
        NetStream::PutLine(s, "echo " + line);
        return std::string(tls ? "tls " : "plain ") + line;
    });
    NStream c = NetStream::OpenNetStream(p.client(), false, kLoopback, "localhost", id_, true, Pin(*server_));
    ASSERT_TRUE(NetStream::IsTLS(c));
    NetStream::PutLine(c, "hello");
    EXPECT_EQ(Line(c), "echo hello");
    EXPECT_EQ(server.get(), "tls hello");
    // A peer that left without a closing alert: byte reading reports the loss.
    std::uint8_t buf[4];
    std::uint32_t actual = 7;
    ::shutdown(p.server(), SHUT_RDWR);
    // Unlike on a plain stream, where the end of data gives true with a count of 0, a TLS stream
    // returns false and is closed.
    EXPECT_FALSE(NetStream::GetBytes(c, buf, actual));
    EXPECT_EQ(actual, 0u);
    EXPECT_FALSE(c);
}

// The client refuses a server whose certificate is not the pinned one; both
// ends log the failure and stay plain.
TEST_F(TlsStreamTest, HandshakeFailureLeavesBothStreamsPlain) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    auto server = std::async(std::launch::async, [&] {
        NStream s = NetStream::OpenNetStream(p.TakeServer(), true, 0, "", serverID_, false);
        NetStream::StartTLS(s, 0, "");
        return NetStream::IsTLS(s);
    });
    // Both ends are taken from the pair here, because the streams stay plain and plain streams
    // close their own sockets.
    NStream c = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, false);
    NetStream::StartTLS(c, kLoopback, "localhost", Pin(*other_));
    EXPECT_FALSE(NetStream::IsTLS(c));
    EXPECT_TRUE(c);
    EXPECT_FALSE(server.get());
    // Both roles write to the same captured log, one line each. The count is taken after
    // server.get(), when the server has certainly written its line.
    EXPECT_EQ(CountLogged("TLS handshaking failed"), 2u);
    bool reason = false;
    for (const auto& l : log_->Lines()) reason = reason || l.find("does not match the pinned certificate") != std::string::npos;
    EXPECT_TRUE(reason);
    // Still a plain stream that owns its socket.
    const int fd = NetStream::SocketOf(c);
    NetStream::CloseNetStream(c);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(TlsStreamTest, NoTrustAnchorMeansNoSession) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    auto server = std::async(std::launch::async, [&] {
        // Both ends fall back to plain streams, which own their sockets.
        NStream s = NetStream::OpenNetStream(p.TakeServer(), true, 0, "", serverID_, true);
        return NetStream::IsTLS(s);
    });
    // No options are passed, so the client has nothing to check the self-signed certificate
    // against.
    NStream c = NetStream::OpenNetStream(p.TakeClient(), false, kLoopback, "localhost", id_, true);
    EXPECT_FALSE(NetStream::IsTLS(c));
    EXPECT_FALSE(server.get());
    EXPECT_TRUE(Logged("TLS handshaking failed"));
    NetStream::CloseNetStream(c);
}

// OpenSSL's client runs the POP3 upgrade against the server role.
TEST_F(TlsStreamTest, OpenSSLClientUpgradesWithSTLS) {
    // A bare listener is used instead of TcpPair, because the connection has to come from another
    // process, which needs the port number.
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 1), 0);
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    const std::string out = (state_.path / "s_client.out").string();
    // The certificate is self-signed, so it serves as its own CA file. -verify_return_error turns
    // a failed check into a failed handshake, and -quiet also keeps s_client running after its
    // input ends, so the replies to QUIT are still received.
    const std::string cmd = "printf 'QUIT\\r\\n' | timeout 30 openssl s_client -quiet -verify_return_error -CAfile '" +
                            server_->cert + "' -starttls pop3 -connect 127.0.0.1:" + std::to_string(port) +
                            " >'" + out + "' 2>&1";
    // std::system blocks until the command ends, so it runs beside the server role, which is
    // played by this thread.
    auto client = std::async(std::launch::async, [&] { return std::system(cmd.c_str()); });

    pollfd pf{l, POLLIN, 0};
    // Bounds the wait to 20 seconds: accept would block forever if the client never started.
    ASSERT_EQ(::poll(&pf, 1, 20000), 1);
    const int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    ASSERT_GE(fd, 0);
    BoundReceive(fd);
    NStream s = NetStream::OpenNetStream(fd, true, 0, "", serverID_, false);
    NetStream::PutLine(s, "+OK POP3 ready");
    EXPECT_EQ(Line(s), "STLS");
    NetStream::PutLine(s, "+OK Begin TLS");
    NetStream::StartTLS(s, 0, "");
    ASSERT_TRUE(NetStream::IsTLS(s));
    NetStream::PutLine(s, "+OK hello over TLS");
    EXPECT_EQ(Line(s), "QUIT");
    NetStream::PutLine(s, "+OK bye");
    NetStream::CloseNetStream(s);
    ::close(fd);
    // s_client ends when the connection does; its verdict is in its output.
    client.get();
    // Read after client.get(), when the command has ended and its output is complete.
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("+OK hello over TLS"), std::string::npos) << text;
    EXPECT_NE(text.find("+OK bye"), std::string::npos) << text;
}

}  // namespace
