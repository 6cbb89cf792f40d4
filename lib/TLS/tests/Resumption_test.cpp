// Resumption that keeps authentication: a client offers a cached session
// only to the same server (address, port, name) under the same trust, a
// server resumes only under the name the session was made for, and nobody
// but the session's owner can evict it. Against OpenSSL and our own peers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TLSPeers.h"
#include "TLSsessID.h"

namespace {

using TLSCipherSuites::CipherSuite;
using tlspeer::Process;
using tlspeer::TestPKI;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWait = 20000;

class Resumption : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tlspeer::OpenSSLAvailable()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(TestPKI().ok) << "test PKI could not be made with the openssl CLI";
        env = std::make_unique<tlspeer::TLSEnv>();
    }
    void TearDown() override { env.reset(); }

    static TLSHandshake::Options Pinned(const std::string& cert = TestPKI().rsaCert) {
        TLSHandshake::Options o;
        o.trust.pinned.push_back(tlspeer::CertDER(cert));
        o.timeoutMs = kWait;
        return o;
    }

    std::unique_ptr<tlspeer::TLSEnv> env;
};

TEST_F(Resumption, ASessionMadeUnderWeakerTrustIsNeverOffered) {
    // s_server holds rsaCert; the client first asks for no authentication,
    // then pins another certificate: the cached session must not stand in
    // for the certificate check that now fails.
    const int port = tlspeer::FreePort();
    auto server = Process::Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                  TestPKI().rsaCert, "-key", TestPKI().rsaKey, "-rev", "-tls1_2", "-naccept", "4"});
    ASSERT_TRUE(server && server->WaitFor("ACCEPT", kWait));
    TLSHandshake::Options anonymous;
    anonymous.unauthenticated = true;
    anonymous.timeoutMs = kWait;
    const auto first = tlspeer::RunOurClient(port, anonymous, {"one"});
    ASSERT_TRUE(first.ok) << first.outcome.failure;
    EXPECT_EQ(TLSsessID::Count(), 1u);

    const auto wrongPin = tlspeer::RunOurClient(port, Pinned(TestPKI().otherCert), {"two"});
    EXPECT_FALSE(wrongPin.ok);
    EXPECT_FALSE(wrongPin.outcome.resumed);
    EXPECT_EQ(wrongPin.outcome.alertSent, std::optional<std::uint8_t>(42)) << wrongPin.outcome.failure;

    const auto rightPin = tlspeer::RunOurClient(port, Pinned(), {"three"});
    ASSERT_TRUE(rightPin.ok) << rightPin.outcome.failure;
    EXPECT_FALSE(rightPin.outcome.resumed) << "a session made without authentication stood in for it";
    const auto again = tlspeer::RunOurClient(port, Pinned(), {"four"});
    ASSERT_TRUE(again.ok) << again.outcome.failure;
    EXPECT_TRUE(again.outcome.resumed) << "the same trust resumes";
    EXPECT_EQ(again.replies, std::vector<std::string>{"ruof"});
    server->Wait(kWait);
}

TEST_F(Resumption, ClientSessionsAreKeptPerPortAndServerName) {
    // Two servers of ours share one process cache, so a session offered to
    // the wrong port or name would be resumed there: only the client's own
    // keying keeps them apart.
    env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
    TLSHandshake::Options serverOptions;
    serverOptions.timeoutMs = kWait;
    // Session IDs are TLS 1.2's way to resume.
    serverOptions.maxVersion = 0x0303;
    tlspeer::OurServer a(serverOptions, 3);
    tlspeer::OurServer b(serverOptions, 1);
    const auto first = tlspeer::RunOurClient(a.Port(), Pinned(), {"a"});
    ASSERT_TRUE(first.ok) << first.outcome.failure;
    const auto otherPort = tlspeer::RunOurClient(b.Port(), Pinned(), {"b"});
    ASSERT_TRUE(otherPort.ok) << otherPort.outcome.failure;
    EXPECT_FALSE(otherPort.outcome.resumed) << "a session resumed on another port";
    const auto otherName = tlspeer::RunOurClient(a.Port(), Pinned(), {"c"}, "mail.localhost");
    ASSERT_TRUE(otherName.ok) << otherName.outcome.failure;
    EXPECT_FALSE(otherName.outcome.resumed) << "a session resumed under another server name";
    const auto same = tlspeer::RunOurClient(a.Port(), Pinned(), {"d"});
    ASSERT_TRUE(same.ok) << same.outcome.failure;
    EXPECT_TRUE(same.outcome.resumed);
    a.Results();
    b.Results();
}

TEST_F(Resumption, ServerResumesOnlyUnderTheSameServerName) {
    // RFC 6066 §3: s_client offers the session of one.test for two.test.
    env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
    TLSHandshake::Options options;
    options.timeoutMs = kWait;
    tlspeer::OurServer server(options, 3);
    const std::string sess = env->Dir() + "/one.sess";
    auto run = [&](const std::string& name, const std::string& sessArg) {
        auto c = Process::Spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
                                 "-tls1_2", "-servername", name, sessArg, sess});
        c->CloseStdin();
        c->Wait(kWait);
        return c->Output();
    };
    EXPECT_NE(run("one.test", "-sess_out").find("New, "), std::string::npos);
    const std::string other = run("two.test", "-sess_in");
    EXPECT_NE(other.find("New, "), std::string::npos) << other;
    const std::string same = run("one.test", "-sess_in");
    EXPECT_NE(same.find("Reused, "), std::string::npos) << same;
    const auto results = server.Results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[1].outcome.resumed);
    EXPECT_TRUE(results[2].outcome.resumed);
}

// A ClientHello for resumption with SNI localhost, as a stranger who saw the
// session ID on the wire would send it.
Bytes ResumingHello(const TLSsessID::sessIDtype& id, std::uint32_t idLength) {
    Bytes b{3, 3};
    b.resize(2 + 32, 0x33);
    b.push_back(static_cast<std::uint8_t>(idLength));
    b.insert(b.end(), id.begin(), id.begin() + idLength);
    // The suites our client leads with (AES-GCM or ChaCha20 first), so that the session's is among them.
    b.insert(b.end(), {0x00, 0x08, 0xC0, 0x30, 0xCC, 0xA8, 0xC0, 0x14, 0xC0, 0x13, 0x01, 0x00});
    const std::string name = "localhost";
    Bytes ext{0x00, 0x00, 0x00, static_cast<std::uint8_t>(name.size() + 5), 0x00,
              static_cast<std::uint8_t>(name.size() + 3), 0x00, 0x00, static_cast<std::uint8_t>(name.size())};
    ext.insert(ext.end(), name.begin(), name.end());
    ext.insert(ext.end(), {0x00, 0x0A, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17, 0x00, 0x17, 0x00, 0x00});
    b.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(ext.size()));
    b.insert(b.end(), ext.begin(), ext.end());
    Bytes rec{22, 3, 3, static_cast<std::uint8_t>((b.size() + 4) >> 8), static_cast<std::uint8_t>(b.size() + 4), 1, 0,
              static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())};
    rec.insert(rec.end(), b.begin(), b.end());
    return rec;
}

TEST_F(Resumption, AFailedResumptionByAStrangerEvictsNothing) {
    env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
    TLSHandshake::Options options;
    options.timeoutMs = kWait;
    // Session IDs are TLS 1.2's way to resume.
    options.maxVersion = 0x0303;
    tlspeer::OurServer server(options, 3);
    const auto first = tlspeer::RunOurClient(server.Port(), Pinned(), {"mine"});
    ASSERT_TRUE(first.ok) << first.outcome.failure;
    TLSsessID::sessIDtype id{};
    const std::uint32_t len = TLSsessID::LastSavedID(
        0x0100007F,
        TLSHandshake::ClientCacheContext(0x0100007F, static_cast<std::uint16_t>(server.Port()), "localhost", Pinned()),
        id);
    ASSERT_EQ(len, 32u) << "server session IDs are 32 random bytes";

    // The stranger offers the ID, gets the abbreviated handshake, and fails
    // it: it cannot make a Finished without the master secret.
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_TRUE(tlstest::WriteAll(fd, ResumingHello(id, len)));
        const Bytes header = tlstest::ReadExactly(fd, 5);
        ASSERT_EQ(header.size(), 5u);
        EXPECT_EQ(header[0], 22);
        const Bytes bogus{20, 3, 3, 0, 1, 1, 22, 3, 3, 0, 16, 0x14, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        tlstest::WriteAll(fd, bogus);
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, kWait);
        ::close(fd);
    }
    const auto again = tlspeer::RunOurClient(server.Port(), Pinned(), {"still mine"});
    ASSERT_TRUE(again.ok) << again.outcome.failure;
    EXPECT_TRUE(again.outcome.resumed) << "the stranger's failure evicted the session";
    const auto results = server.Results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[1].outcome.resumed);
    EXPECT_FALSE(results[1].ok);
}

}  // namespace
