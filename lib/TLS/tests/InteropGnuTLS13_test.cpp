// TLS 1.3 against GnuTLS's gnutls-serv and gnutls-cli, both roles: each
// group, the HelloRetryRequest when the first key share misses, resumption by
// ticket and key updates. gnutls-serv has no way to start a key update of its
// own, so our client sees GnuTLS's updates only as answers to its requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TLS13Tickets.h"
#include "TLSPeers.h"

namespace {

using tlspeer::Process;
using tlspeer::TestPKI;
using Group = TLSECgroups::ECgroup;

constexpr int kWait = 20000;
constexpr std::uint16_t kTLS13 = 0x0304;
constexpr const char* kRetryAsked = "HelloRetryRequest: the server asks";  // our client's log
constexpr const char* kRetrySent = "HelloRetryRequest for";                // our server's log

bool GnuTLSAvailable() {
    std::string out;
    return tlspeer::Run({"gnutls-cli", "--version"}, &out, 10000) && tlspeer::Run({"gnutls-serv", "--version"}, &out, 10000);
}

// TLS 1.3 only, GnuTLS's default suites, the groups given in order.
std::string Priority(const char* groups) { return std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:") + groups; }

// The suite GnuTLS reports, as a code: gnutls-cli names the cipher in its
// description line "...-(AES-256-GCM)", gnutls-serv on a line "- Cipher: ...".
std::uint16_t SuiteIn(const std::string& output) {
    const struct {
        const char* name;
        std::uint16_t code;
    } names[] = {{"AES-128-GCM", 0x1301}, {"AES-256-GCM", 0x1302}, {"CHACHA20-POLY1305", 0x1303}};
    for (const auto& n : names)
        if (output.find(std::string("-(") + n.name + ")") != std::string::npos ||
            output.find(std::string("- Cipher: ") + n.name + "\n") != std::string::npos)
            return n.code;
    return 0;
}

int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// A group setting of the peer and what must come of it. Our client sends an
// X25519 share first, so a server without X25519 has it retry. gnutls-cli
// sends a share for the first group of each kind, so the one that misses ours
// is P-521 (no TLS 1.3 group of our server) before another NIST curve.
struct GroupCase {
    const char* name;
    const char* groups;  // GnuTLS priority groups, in order
    Group group;         // the group agreed on
    bool retry;          // a HelloRetryRequest comes first
};
const GroupCase kOurClient[] = {
    {"X25519", "+GROUP-X25519", Group::x25519, false},
    {"P-256", "+GROUP-SECP256R1", Group::secp256r1, true},
    {"P-384", "+GROUP-SECP384R1", Group::secp384r1, true},
    // gnutls-serv takes a share it allows rather than asking for the group it prefers.
    {"P-384 before X25519", "+GROUP-SECP384R1:+GROUP-X25519", Group::x25519, false},
};
const GroupCase kOurServer[] = {
    {"X25519", "+GROUP-X25519", Group::x25519, false},
    {"P-256", "+GROUP-SECP256R1", Group::secp256r1, false},
    {"P-384", "+GROUP-SECP384R1", Group::secp384r1, false},
    {"P-521 before P-256", "+GROUP-SECP521R1:+GROUP-SECP256R1", Group::secp256r1, true},
    {"P-521 before P-384", "+GROUP-SECP521R1:+GROUP-SECP384R1", Group::secp384r1, true},
};

class InteropGnuTLS13 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tlspeer::OpenSSLAvailable()) GTEST_SKIP() << "the openssl program is not installed (it makes the test PKI)";
        if (!GnuTLSAvailable()) GTEST_SKIP() << "gnutls-cli/gnutls-serv are not installed (package gnutls-bin)";
        ASSERT_TRUE(TestPKI().ok) << "test PKI could not be made with the openssl CLI";
        env = std::make_unique<tlspeer::TLSEnv>();
        env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
        TLS13Tickets::ClearClientTickets();
    }
    void TearDown() override { env.reset(); }

    // gnutls-serv echoing on a fresh port, once it listens.
    std::unique_ptr<Process> StartServer(const char* groups) {
        port = tlspeer::FreePort();
        auto p = Process::Spawn({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", TestPKI().rsaCert,
                                 "--x509keyfile", TestPKI().rsaKey, "--echo", "--priority", Priority(groups)});
        // "...done" once the IPv4 socket listens.
        if (p && !(p->WaitFor("listening on IPv4", kWait) && p->WaitFor("done", kWait)))
            ADD_FAILURE() << "gnutls-serv did not start:\n" << p->Output();
        return p;
    }

    std::unique_ptr<Process> Client(int serverPort, const char* groups, std::vector<std::string> extra = {}) {
        std::vector<std::string> cmd = {"gnutls-cli", "--port", std::to_string(serverPort), "--x509cafile",
                                        TestPKI().rsaCert, "--priority", Priority(groups)};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        cmd.emplace_back("localhost");
        return Process::Spawn(cmd);
    }

    TLSHandshake::Options Pinned() { return tlspeer::PinnedTo(TestPKI().rsaCert, kWait); }

    int Count(std::string_view text) { return env->LogCount(text); }

    std::unique_ptr<tlspeer::TLSEnv> env;
    int port = 0;
};

TEST_F(InteropGnuTLS13, ClientEveryGroupAndRetry) {
    for (const GroupCase& c : kOurClient) {
        SCOPED_TRACE(c.name);
        auto server = StartServer(c.groups);
        const int before = Count(kRetryAsked);
        const auto r = tlspeer::RunOurClient(port, Pinned(), {"group " + std::string(c.name)});
        ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
        EXPECT_EQ(r.outcome.version, kTLS13);
        EXPECT_FALSE(r.outcome.resumed);
        EXPECT_EQ(r.outcome.group, c.group);
        EXPECT_EQ(r.replies, std::vector<std::string>{"group " + std::string(c.name)});
        EXPECT_EQ(Count(kRetryAsked) - before, c.retry ? 1 : 0);
        ASSERT_TRUE(server->WaitFor("- MAC: ", kWait)) << server->Output();
        EXPECT_EQ(r.outcome.suite13, SuiteIn(server->Output())) << server->Output();
    }
}

TEST_F(InteropGnuTLS13, ServerEveryGroupAndRetry) {
    for (const GroupCase& c : kOurServer) {
        SCOPED_TRACE(c.name);
        const int before = Count(kRetrySent);
        tlspeer::OurServer server(TLSHandshake::Options{}, 1);
        auto cli = Client(server.Port(), c.groups);
        ASSERT_TRUE(cli->WaitFor("Handshake was completed", kWait)) << cli->Output();
        const std::string line = "via gnutls " + std::string(c.name);
        cli->Write(line + "\n");
        EXPECT_TRUE(cli->WaitFor("\n" + line, kWait)) << cli->Output();
        cli->CloseStdin();
        cli->Wait(kWait);
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].ok) << results[0].outcome.failure << "\n" << cli->Output();
        EXPECT_EQ(results[0].outcome.version, kTLS13);
        EXPECT_FALSE(results[0].outcome.resumed);
        EXPECT_EQ(results[0].outcome.group, c.group);
        EXPECT_EQ(results[0].outcome.suite13, SuiteIn(cli->Output())) << cli->Output();
        EXPECT_EQ(results[0].lines, std::vector<std::string>{line});
        EXPECT_EQ(Count(kRetrySent) - before, c.retry ? 1 : 0);
    }
}

// Resumption in both roles, with a first share that fits and with one that
// misses (the binder then covers the retry's transcript).
struct ResumeCase {
    const char* name;
    const char* serverGroups;  // gnutls-serv's, for our client
    const char* clientGroups;  // gnutls-cli's, for our server
    Group group;
};
const ResumeCase kResume[] = {
    {"X25519", "+GROUP-X25519", "+GROUP-X25519", Group::x25519},
    {"after a retry", "+GROUP-SECP256R1", "+GROUP-SECP521R1:+GROUP-SECP256R1", Group::secp256r1},
};

TEST_F(InteropGnuTLS13, ClientResumesByTicket) {
    for (const ResumeCase& c : kResume) {
        SCOPED_TRACE(c.name);
        TLS13Tickets::ClearClientTickets();
        auto server = StartServer(c.serverGroups);
        const auto first = tlspeer::RunOurClient(port, Pinned(), {"first"});
        ASSERT_TRUE(first.ok) << first.outcome.failure << "\n" << server->Output();
        EXPECT_FALSE(first.outcome.resumed);
        EXPECT_EQ(first.replies, std::vector<std::string>{"first"});
        ASSERT_GE(TLS13Tickets::ClientTicketCount(), 1u) << server->Output();
        const auto second = tlspeer::RunOurClient(port, Pinned(), {"second"});
        ASSERT_TRUE(second.ok) << second.outcome.failure << "\n" << server->Output();
        EXPECT_TRUE(second.outcome.resumed);
        EXPECT_EQ(second.outcome.version, kTLS13);
        EXPECT_EQ(second.outcome.suite13, first.outcome.suite13);
        EXPECT_EQ(second.outcome.group, c.group);
        EXPECT_EQ(second.replies, std::vector<std::string>{"second"});
    }
}

// gnutls-cli -r: a full handshake, then a second connection resuming it.
TEST_F(InteropGnuTLS13, ServerResumesByTicket) {
    for (const ResumeCase& c : kResume) {
        SCOPED_TRACE(c.name);
        tlspeer::OurServer server(TLSHandshake::Options{}, 2);
        auto cli = Client(server.Port(), c.clientGroups, {"--resume"});
        ASSERT_TRUE(cli->WaitFor("Resume Handshake was completed", kWait)) << cli->Output();
        EXPECT_TRUE(cli->WaitFor("*** This is a resumed session", kWait)) << cli->Output();
        cli->Write("resumed line\n");
        EXPECT_TRUE(cli->WaitFor("\nresumed line", kWait)) << cli->Output();
        cli->CloseStdin();
        cli->Wait(kWait);
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[0].ok) << results[0].outcome.failure << "\n" << cli->Output();
        EXPECT_TRUE(results[1].ok) << results[1].outcome.failure << "\n" << cli->Output();
        EXPECT_FALSE(results[0].outcome.resumed);
        EXPECT_TRUE(results[1].outcome.resumed);
        EXPECT_EQ(results[1].outcome.version, kTLS13);
        EXPECT_EQ(results[1].outcome.group, c.group);
        EXPECT_EQ(results[1].outcome.suite13, results[0].outcome.suite13);
        EXPECT_EQ(results[1].lines, std::vector<std::string>{"resumed line"});
    }
}

// Our client asks for a key update; gnutls-serv updates its own keys in
// answer, and data goes on flowing both ways under the new keys.
TEST_F(InteropGnuTLS13, ClientKeyUpdateAnswered) {
    auto server = StartServer("+GROUP-X25519");
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    TransLog::TransactionLogID logID = TransLog::CreateLogID("client");
    TLS::TLSsession sess;
    TLSHandshake::Outcome outcome;
    ASSERT_TRUE(TLS::OpenTLSsession(fd, false, 0x0100007F, "localhost", logID, sess, Pinned(), &outcome));
    EXPECT_EQ(outcome.version, kTLS13);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(TLS::SendKeyUpdate(sess, true));
        const std::string text = "after update " + std::to_string(round);
        ASSERT_TRUE(TLS::TLSsend(sess, text + "\n"));
        char buf[256];
        std::uint32_t actual = 0;
        ASSERT_TRUE(TLS::TLSrecvLine(sess, buf, actual)) << server->Output();
        EXPECT_EQ(std::string(buf, actual), text);
    }
    // Each request: our update sent, and the server's answer taken.
    EXPECT_EQ(Count("KeyUpdate sent"), 2);
    EXPECT_EQ(Count("KeyUpdate received: input keys updated"), 2);
    TLS::SendCloseNotify(sess);
    TLS::CloseTLSsession(sess);
    ::close(fd);
    TransLog::DiscardLogID(logID);
}

// gnutls-cli's "^rekey^" updates its keys and asks ours to follow,
// "^rekey1^" updates its own alone.
TEST_F(InteropGnuTLS13, ServerTakesKeyUpdates) {
    const struct {
        const char* command;
        int answers;  // key updates our server sends in reply
    } cases[] = {{"^rekey^", 1}, {"^rekey1^", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const int receivedBefore = Count("KeyUpdate received: input keys updated"), sentBefore = Count("KeyUpdate sent");
        tlspeer::OurServer server(TLSHandshake::Options{}, 1);
        auto cli = Client(server.Port(), "+GROUP-X25519", {"--inline-commands"});
        ASSERT_TRUE(cli->WaitFor("Handshake was completed", kWait)) << cli->Output();
        cli->Write("before\n");
        ASSERT_TRUE(cli->WaitFor("\nbefore", kWait)) << cli->Output();
        cli->Write(std::string(c.command) + "\n");
        ASSERT_TRUE(cli->WaitFor("Rekey was completed", kWait)) << cli->Output();
        cli->Write("after\n");
        EXPECT_TRUE(cli->WaitFor("\nafter", kWait)) << cli->Output();
        cli->CloseStdin();
        cli->Wait(kWait);
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].ok) << results[0].outcome.failure << "\n" << cli->Output();
        EXPECT_EQ(results[0].lines, (std::vector<std::string>{"before", "after"}));
        EXPECT_EQ(Count("KeyUpdate received: input keys updated") - receivedBefore, 1);
        EXPECT_EQ(Count("KeyUpdate sent") - sentBefore, c.answers);
    }
}

}  // namespace
