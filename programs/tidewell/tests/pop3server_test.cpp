// Tidewell against a small POP3 test server built on the library's own server
// role, for what a real server does not do: an STLS refusal, a CAPA reply that
// never ends, a failed handshake, no server, overlong lines, a certificate
// that is not the configured one and a connection reset. Port 110 on
// 127.0.0.1 inside a private network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "BigNum.h"
#include "Domains.h"
#include "NetStream.h"
#include "SplitScreen.h"
#include "TLS.h"
#include "TLSCertificates.h"
#include "TLSHandshake.h"
#include "TLSsessID.h"
#include "TaskControl.h"
#include "TidewellTestUtil.h"
#include "TransLog.h"

namespace {

using namespace tidewelltest;
using NetStream::NStream;

constexpr int kWaitMs = 20000;  // hang guard on every wait of the server

// The modules the server role needs, started in the namespaced copy of the
// test only, and finished in reverse.
class ServerModules {
public:
    ServerModules(const std::string& stateDir, const std::string& profile) {
        TaskControl::Start();
        SplitScreen::StartOn(-1, 0, 0);
        BigNum::Init();
        TransLog::StartOptions o;
        o.initialDirectory = stateDir;
        TransLog::Start(o);
        TransLog::StartTransactionLogging(stateDir + "/server.log", TransLog::LevelDisk);
        TLSsessID::StartOptions so;
        so.directory = stateDir;
        so.keyDirectory = stateDir;
        so.persistent = false;
        TLSsessID::Start(so);
        Domains::Start();
        TLSHandshake::SetINIname(profile);
        TLS::SetSingleCertificateMode();
        logID = TransLog::CreateLogID("server");
        logFile_ = stateDir + "/server.log";
    }
    ~ServerModules() {
        TransLog::DiscardLogID(logID);
        TLSCertificates::ResetStore();
        TLSHandshake::ResetServerSettings();
        Domains::Finish();
        TLSsessID::Finish();
        TransLog::Finish();
    }
    std::string Log() {
        TransLog::FlushLog();
        return ReadFile(TransLog::CurrentLogFileName());
    }

    TransLog::TransactionLogID logID;

private:
    std::string logFile_;
};

// What the scripted server saw.
struct Seen {
    std::vector<std::string> lines;  // commands received
    bool tls = false;                // the upgrade succeeded
    std::size_t bytesAfter = 0;      // bytes received after it stopped answering
};

// One connection on 127.0.0.1:110 served by a script on its own thread. The
// script gets a plain server-role stream; a stream that became TLS leaves
// the socket, which is closed here.
class Pop3Server {
public:
    using Script = std::function<void(NStream& s, int fd, Seen& seen)>;

    Pop3Server(TransLog::LogRef logID, Script script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(110);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 1) == 0;
        if (!listening_) return;
        result_ = std::async(std::launch::async, [this, logID, script] {
            Seen seen;
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) != 1) return seen;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return seen;
            timeval tv{kWaitMs / 1000, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            NStream s = NetStream::OpenNetStream(fd, true, 0, "", logID, false);
            script(s, fd, seen);
            const bool socketOurs = seen.tls;
            NetStream::CloseNetStream(s);
            if (socketOurs) ::close(fd);
            return seen;
        });
    }
    ~Pop3Server() {
        if (result_.valid()) result_.wait();
        if (listener_ >= 0) ::close(listener_);
    }
    bool Listening() const { return listening_; }
    Seen Wait() { return result_.get(); }

private:
    int listener_ = -1;
    bool listening_ = false;
    std::future<Seen> result_;
};

// Reads a command line; an empty text when the stream ended.
std::string Command(NStream& s, Seen& seen) {
    std::vector<char> buf(1024);
    if (!NetStream::GetLine(s, buf)) return "";
    seen.lines.emplace_back(buf.data());
    return seen.lines.back();
}

void Upgrade(NStream& s, Seen& seen) {
    NetStream::StartTLS(s, 0, "");
    seen.tls = NetStream::IsTLS(s);
}

// Everything the client still sends until it closes (bounded by the receive
// time-out).
std::size_t DrainRaw(int fd) {
    std::size_t n = 0;
    char buf[1024];
    for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return n;
        n += static_cast<std::size_t>(r);
    }
}

class Pop3ServerTest : public ::testing::Test {
protected:
    // Inside the namespace: the server directory for Tidewell and the modules
    // of the test server, which reads its certificate from profile.
    void Prepare(bool otherCertificate = false) {
        std::string error;
        ASSERT_TRUE(MakeServerDirectory(serverDir_.path(), error)) << error;
        std::string profile = serverDir_ / "Kelvor.TNI";
        if (otherCertificate) {
            ASSERT_TRUE(MakeOtherCertificate(stateDir_.path(), error)) << error;
            profile = stateDir_ / "Other.TNI";
            ASSERT_TRUE(WriteFile(profile, "[$SYS]\nCertChain=other.pem\\0\\0\nPrivateKey=other.key\n"));
        }
        modules_ = std::make_unique<ServerModules>(stateDir_.path(), profile);
    }
    void TearDown() override { modules_.reset(); }
    TransLog::LogRef ServerLog() { return modules_->logID; }
    std::string Diagnose(const TidewellRun& run) { return Show(run) + "--- test server log\n" + modules_->Log(); }

    TempDir serverDir_;
    TempDir stateDir_;
    std::unique_ptr<ServerModules> modules_;
};

// The reply to STLS is never examined: "-ERR" still gets a ClientHello.
TEST_F(Pop3ServerTest, RefusedSTLSStillGetsAHandshake) {
    TIDEWELL_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    Pop3Server server(ServerLog(), [](NStream& s, int, Seen& seen) {
        NetStream::PutLine(s, "+OK test server ready");
        if (Command(s, seen) != "STLS") return;
        NetStream::PutLine(s, "-ERR not now");
        Upgrade(s, seen);
        if (!seen.tls || Command(s, seen) != "CAPA") return;
        NetStream::PutBytes(s, "+OK Capability list follows\r\nUSER\r\nSTLS\r\n.\r\n");
        if (Command(s, seen) != "QUIT") return;
        NetStream::PutLine(s, "+OK bye");
    });
    ASSERT_TRUE(server.Listening());
    const TidewellRun run = RunTidewell(serverDir_.path());
    const Seen seen = server.Wait();
    ASSERT_EQ(run.result.ExitCode(), 4) << Diagnose(run);
    EXPECT_TRUE(seen.tls) << Diagnose(run);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"STLS", "CAPA", "QUIT"}));
    EXPECT_TRUE(InOrder(run.lines, {"+OK test server ready", "-ERR not now", "Successful end of handshaking",
                                    "+OK Capability list follows", "USER", "STLS", "+OK bye", "Closed net stream",
                                    "End of test"}))
        << Diagnose(run);
    EXPECT_EQ(Find(run.lines, "TLS handshaking failed"), npos) << Diagnose(run);
    // What the handshake agreed on, in one line: TLS 1.3 (both sides have it),
    // a suite of it, X25519 and RSA-PSS.
    const std::size_t summary = FindPrefix(run.lines, "TLS 1.3, TLS_");
    ASSERT_NE(summary, npos) << Diagnose(run);
    EXPECT_NE(run.lines[summary].find(", X25519, rsa_pss_rsae_sha256"), std::string::npos) << run.lines[summary];
}

// The capability list never ends: the reply ends with the connection and
// QUIT is not sent.
TEST_F(Pop3ServerTest, UnendedCapabilityListEndsTheTestWithoutQUIT) {
    TIDEWELL_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    Pop3Server server(ServerLog(), [](NStream& s, int fd, Seen& seen) {
        NetStream::PutLine(s, "+OK test server ready");
        if (Command(s, seen) != "STLS") return;
        NetStream::PutLine(s, "+OK Begin TLS");
        Upgrade(s, seen);
        if (!seen.tls || Command(s, seen) != "CAPA") return;
        NetStream::PutBytes(s, "+OK Capability list follows\r\nUSER\r\n");
        // The server's half ends without the "."; whatever the client still
        // sends is counted.
        ::shutdown(fd, SHUT_WR);
        seen.bytesAfter = DrainRaw(fd);
    });
    ASSERT_TRUE(server.Listening());
    const TidewellRun run = RunTidewell(serverDir_.path());
    const Seen seen = server.Wait();
    ASSERT_EQ(run.result.ExitCode(), 4) << Diagnose(run);
    EXPECT_TRUE(seen.tls);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"STLS", "CAPA"}));
    EXPECT_EQ(seen.bytesAfter, 0u) << "QUIT (or anything else) was sent after the lost reply";
    EXPECT_TRUE(InOrder(run.lines, {"+OK Capability list follows", "USER", "Connection closed by server",
                                    "Closed net stream", "End of test"}))
        << Diagnose(run);
}

// The handshake fails (the server answers the ClientHello with a fatal
// alert): CAPA and QUIT go in plain text, and the socket, which the plain
// stream closed, is not closed a second time.
TEST_F(Pop3ServerTest, FailedHandshakeFallsBackToPlainText) {
    TIDEWELL_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    Pop3Server server(ServerLog(), [](NStream& s, int fd, Seen& seen) {
        NetStream::PutLine(s, "+OK test server ready");
        if (Command(s, seen) != "STLS") return;
        NetStream::PutLine(s, "+OK Begin TLS");
        // The ClientHello record: header, then its body.
        std::uint8_t header[5];
        if (::recv(fd, header, 5, MSG_WAITALL) != 5 || header[0] != 22) return;
        seen.lines.push_back("ClientHello");
        std::vector<std::uint8_t> body(static_cast<std::size_t>(header[3]) << 8 | header[4]);
        if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return;
        const std::uint8_t alert[] = {21, 3, 3, 0, 2, 2, 40};  // fatal handshake_failure
        NetStream::PutBytes(s, std::string_view(reinterpret_cast<const char*>(alert), sizeof alert));
        if (Command(s, seen) != "CAPA") return;
        NetStream::PutBytes(s, "+OK plain capabilities\r\nPLAIN\r\n.\r\n");
        if (Command(s, seen) != "QUIT") return;
        NetStream::PutLine(s, "+OK plain bye");
    });
    ASSERT_TRUE(server.Listening());
    const TidewellRun run = RunTidewell(serverDir_.path());
    const Seen seen = server.Wait();
    ASSERT_EQ(run.result.ExitCode(), 5) << Diagnose(run);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"STLS", "ClientHello", "CAPA", "QUIT"}));
    EXPECT_TRUE(InOrder(run.lines, {"+OK Begin TLS", "TLS handshaking failed", "+OK plain capabilities", "PLAIN",
                                    "+OK plain bye", "Closed net stream", "End of test"}))
        << Diagnose(run);
    EXPECT_EQ(run.result.err, "Tidewell: the TLS handshake failed or the certificate is not the configured one; the exchange is logged in TIDEWELL.LOG\n") << "the closed socket was closed again";
}

TEST_F(Pop3ServerTest, NoServerSendsNoCommand) {
    TIDEWELL_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const TidewellRun run = RunTidewell(serverDir_.path());
    ASSERT_EQ(run.result.ExitCode(), 3) << Show(run);
    const std::size_t connecting = FindPrefix(run.lines, "Connecting on port 110, socket ");
    ASSERT_NE(connecting, npos) << Show(run);
    EXPECT_EQ(run.lines.size(), connecting + 3) << Show(run);
    EXPECT_TRUE(InOrder(run.lines, {"Cannot connect to 127.0.0.1 port 110: Connection refused", "End of test"}))
        << Show(run);
    EXPECT_EQ(Find(run.lines, "Connection closed by server"), npos) << "a refusal is not a close";
    EXPECT_EQ(FindContaining(run.lines, "TLS"), npos) << Show(run);
    EXPECT_EQ(run.result.err, "Tidewell: cannot connect to the server; the exchange is logged in TIDEWELL.LOG\n") << "the closed socket was closed again";
}

// A plain line over 65 535 characters is cut and its rest dropped; over TLS
// the rest of such a line arrives as the next line.
TEST_F(Pop3ServerTest, OverlongReplyLinesAreCut) {
    TIDEWELL_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    Pop3Server server(ServerLog(), [](NStream& s, int, Seen& seen) {
        NetStream::PutBytes(s, "+OK " + std::string(70000, 'G') + "\r\n");
        if (Command(s, seen) != "STLS") return;
        NetStream::PutLine(s, "+OK Begin TLS");
        Upgrade(s, seen);
        if (!seen.tls || Command(s, seen) != "CAPA") return;
        NetStream::PutBytes(s, "+OK list\r\n" + std::string(65535, 'A') + "TAIL\r\n.\r\n");
        if (Command(s, seen) != "QUIT") return;
        NetStream::PutLine(s, "+OK bye");
    });
    ASSERT_TRUE(server.Listening());
    const TidewellRun run = RunTidewell(serverDir_.path());
    const Seen seen = server.Wait();
    ASSERT_TRUE(run.result.Exited0()) << Diagnose(run);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"STLS", "CAPA", "QUIT"}));
    const auto& L = run.lines;
    const std::size_t greeting = FindPrefix(L, "+OK GGGG");
    ASSERT_NE(greeting, npos) << Diagnose(run);
    EXPECT_EQ(Find(L, "+OK Begin TLS"), greeting + 1) << Diagnose(run);
    const std::size_t list = Find(L, "+OK list");
    ASSERT_NE(list, npos) << Diagnose(run);
    EXPECT_EQ(FindPrefix(L, "AAAA", list), list + 1) << Diagnose(run);
    EXPECT_EQ(Find(L, "TAIL", list), list + 2) << Diagnose(run);
    EXPECT_EQ(Find(L, "+OK bye", list), list + 3) << Diagnose(run);
}

// The server presents a certificate other than the one the profile names.
TEST_F(Pop3ServerTest, UnconfiguredCertificateIsRefused) {
    TIDEWELL_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(Prepare(true));
    Pop3Server server(ServerLog(), [](NStream& s, int, Seen& seen) {
        NetStream::PutLine(s, "+OK test server ready");
        if (Command(s, seen) != "STLS") return;
        NetStream::PutLine(s, "+OK Begin TLS");
        Upgrade(s, seen);
    });
    ASSERT_TRUE(server.Listening());
    const TidewellRun run = RunTidewell(serverDir_.path());
    const Seen seen = server.Wait();
    ASSERT_EQ(run.result.ExitCode(), 5) << Diagnose(run);
    EXPECT_FALSE(seen.tls);
    const auto& L = run.lines;
    const std::size_t refused = FindContaining(L, "does not match the pinned certificate");
    ASSERT_NE(refused, npos) << Diagnose(run);
    EXPECT_NE(Find(L, "TLS handshaking failed", refused), npos) << Diagnose(run);
    EXPECT_EQ(Find(L, "Successful end of handshaking"), npos) << Diagnose(run);
    EXPECT_TRUE(InOrder(L, {"Closed net stream", "End of test"})) << Diagnose(run);
    // The rest of the server's handshake flight, when it is still unread, is no reply to CAPA.
    EXPECT_EQ(FindPrefix(L, "\\x16\\x03"), npos) << Diagnose(run);
}

// Without a certificate in the profile there is nothing to authenticate the
// server with: no session, and the log says why.
TEST_F(Pop3ServerTest, NoConfiguredCertificateMeansNoSession) {
    TIDEWELL_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    Pop3Server server(ServerLog(), [](NStream& s, int, Seen& seen) {
        NetStream::PutLine(s, "+OK test server ready");
        if (Command(s, seen) != "STLS") return;
        NetStream::PutLine(s, "+OK Begin TLS");
        Upgrade(s, seen);
    });
    ASSERT_TRUE(server.Listening());
    ASSERT_TRUE(WriteFile(serverDir_ / "Kelvor.TNI", "[$SYS]\nPrivateKey=keys/priv.key\n"));
    const TidewellRun run = RunTidewell(serverDir_.path());
    const Seen seen = server.Wait();
    ASSERT_EQ(run.result.ExitCode(), 5) << Diagnose(run);
    EXPECT_FALSE(seen.tls);
    EXPECT_NE(FindPrefix(run.lines, "No server certificate to check the server against"), npos) << Diagnose(run);
    EXPECT_NE(Find(run.lines, "TLS handshaking failed"), npos) << Diagnose(run);
    EXPECT_EQ(Find(run.lines, "Successful end of handshaking"), npos) << Diagnose(run);
}

// The server resets the connection once the ClientHello has come: the
// handshake fails, the plain CAPA goes to a dead connection, and no SIGPIPE
// ends the program.
TEST_F(Pop3ServerTest, ResetConnectionDoesNotKillTheProgram) {
    TIDEWELL_PRIVATE_NETWORK();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    Pop3Server server(ServerLog(), [](NStream& s, int fd, Seen& seen) {
        NetStream::PutLine(s, "+OK test server ready");
        if (Command(s, seen) != "STLS") return;
        NetStream::PutLine(s, "+OK Begin TLS");
        std::uint8_t header[5];
        if (::recv(fd, header, 5, MSG_WAITALL) != 5) return;
        const linger l{1, 0};  // the close below sends RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    ASSERT_TRUE(server.Listening());
    const TidewellRun run = RunTidewell(serverDir_.path());
    server.Wait();
    ASSERT_EQ(run.result.ExitCode(), 5) << Show(run);
    EXPECT_TRUE(InOrder(run.lines, {"+OK Begin TLS", "TLS handshaking failed", "Connection closed by server",
                                    "Closed net stream", "End of test"}))
        << Show(run);
}

}  // namespace
