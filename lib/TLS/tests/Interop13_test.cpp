// TLS 1.3 against real peers: OpenSSL's s_server and s_client and GnuTLS's
// gnutls-serv and gnutls-cli, both roles: every suite and group, the
// HelloRetryRequest, key updates both ways, pinned versions, the key
// schedule compared with OpenSSL's key log, and the downgrade sentinel
// under a proxy that hides supported_versions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "TLS13Tickets.h"
#include "TLSPeers.h"

namespace {

using tlspeer::Process;
using tlspeer::TestPKI;

// Milliseconds, so 20 seconds. It bounds one wait or one socket operation, not a whole test: a
// test with several handshakes may spend it several times over.
constexpr int kWait = 20000;
constexpr std::uint16_t kTLS13 = 0x0304;

struct Suite13Case {
    const char* name;
    std::uint16_t code;
};
// Each name is used twice: passed to OpenSSL's -ciphersuites and expected word for word in
// TLSHandshake::Summary. The code is the suite's number on the wire, compared with
// outcome.suite13.
const Suite13Case kSuites13[] = {{"TLS_AES_128_GCM_SHA256", 0x1301},
                                 {"TLS_AES_256_GCM_SHA384", 0x1302},
                                 {"TLS_CHACHA20_POLY1305_SHA256", 0x1303}};

struct GroupCase {
    const char* openssl;
    TLSECgroups::ECgroup group;
};
// The strings must suit both OpenSSL's -groups option and the text that TLSHandshake::Summary
// prints for the group, since the key log test builds its expected summary from them.
const GroupCase kGroups[] = {{"X25519", TLSECgroups::ECgroup::x25519},
                             {"P-256", TLSECgroups::ECgroup::secp256r1},
                             {"P-384", TLSECgroups::ECgroup::secp384r1}};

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

// A file that cannot be opened gives an empty string, not an error. In the key log test every
// search in it then fails, so a missing log shows up as missing secrets.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// OpenSSL's tools take a line "K" as a command only when it arrives alone:
// a line typed right behind it would be read with it and swallowed.
void Command(Process& p, const char* line) {
    p.Write(std::string(line) + "\n");
    // The pause lets the tool read "K" and its newline by themselves before the caller's next
    // Write. It rests on time alone: nothing here confirms that the command has been carried out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Used on both key logs before they are compared, so that upper or lower case hex digits make no
// difference. The cast to unsigned char is needed because toupper is undefined for negative char
// values.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Each test gets its own TLSEnv, which holds the server certificate, a directory for files and the
// log that Count searches. The member port is the last port chosen for an s_server; tests read it
// right after StartServer.
class Interop13 : public ::testing::Test {
protected:
    void SetUp() override {
        // This check comes first because the test PKI is itself made with the openssl program. A
        // skip here, or the failed assertion below, also keeps the test body from running, so the
        // body can count on env being set.
        if (!tlspeer::OpenSSLAvailable()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(TestPKI().ok) << "test PKI could not be made with the openssl CLI";
        env = std::make_unique<tlspeer::TLSEnv>();
        // The RSA certificate is the default for our server role; the ECDSA test switches to
        // others while it runs.
        env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
    }
    void TearDown() override { env.reset(); }

    // Starts s_server with the RSA certificate on a fresh port and leaves that port in the member
    // port. The extra arguments go last. After the given number of connections s_server exits by
    // itself, so a test that waits for its end must make exactly that many.
    std::unique_ptr<Process> StartServer(std::vector<std::string> extra, int accepts = 1) {
        port = tlspeer::FreePort();
        std::vector<std::string> cmd = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                        TestPKI().rsaCert, "-key", TestPKI().rsaKey, "-naccept", std::to_string(accepts)};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        auto p = Process::Spawn(cmd);
        // s_server prints ACCEPT once it listens, so a client may connect as soon as this returns.
        // A server that does not get there is recorded as a failure together with its output.
        if (p && !p->WaitFor("ACCEPT", kWait)) ADD_FAILURE() << "s_server did not start:\n" << p->Output();
        return p;
    }

    // Only spawns s_client and does not wait for the handshake: callers look for "---" in its
    // output before they type. The server name is fixed to localhost, which matters for tickets.
    std::unique_ptr<Process> Client(int serverPort, std::vector<std::string> extra) {
        std::vector<std::string> cmd = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(serverPort),
                                        "-servername", "localhost"};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        return Process::Spawn(cmd);
    }

    // Trusts only the RSA test certificate, so a test that serves another one has to build its own
    // options.
    TLSHandshake::Options Pinned() { return tlspeer::PinnedTo(TestPKI().rsaCert, kWait); }

    // The count runs over the whole log of the current test. Inside a loop, take it before and
    // after and compare the difference.
    int Count(std::string_view text) { return env->LogCount(text); }

    std::unique_ptr<tlspeer::TLSEnv> env;
    int port = 0;
};

// Our client, each suite with each group; P-256 and P-384 miss the X25519
// share the client sends first, so the server asks again. Every secret our
// side derives appears in s_server's key log.
TEST_F(Interop13, ClientEverySuiteAndGroupMatchesOpenSSLKeyLog) {
    for (const Suite13Case& s : kSuites13) {
        for (const GroupCase& g : kGroups) {
            SCOPED_TRACE(std::string(s.name) + " " + g.openssl);
            const std::string keylog = env->Dir() + "/keys-" + s.name + g.openssl;
            // With -rev s_server sends each line back reversed, so a correct reply shows that data
            // was decrypted properly in both directions, which a plain completed handshake would
            // not.
            auto server = StartServer({"-tls1_3", "-ciphersuites", s.name, "-groups", g.openssl, "-rev", "-keylogfile",
                                       keylog});
            TLSHandshake::Options o = Pinned();
            std::vector<std::string> ours;
            // The log keeps the lines of earlier rounds, so the starting count is noted here and
            // subtracted below.
            const int retriesBefore = Count("HelloRetryRequest: the server asks");
            // The callback gets a view, so each line is copied into a string of its own. It writes
            // to ours by reference; ours must outlive the client run.
            o.keyLog = [&](std::string_view line) { ours.emplace_back(line); };
            const auto r = tlspeer::RunOurClient(port, o, {"hello thirteen"});
            ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
            EXPECT_EQ(r.outcome.version, kTLS13);
            EXPECT_EQ(r.outcome.suite13, s.code);
            EXPECT_EQ(r.outcome.group, g.group);
            EXPECT_EQ(r.replies, std::vector<std::string>{"neetriht olleh"});
            EXPECT_EQ(TLSHandshake::Summary(r.outcome),
                      std::string("TLS 1.3, ") + s.name + ", " + g.openssl + ", rsa_pss_rsae_sha256");
            // With X25519 the first share fits and the difference is 0. With P-256 or P-384
            // exactly one retry is expected, so a needless second request would fail as well.
            EXPECT_EQ(Count("HelloRetryRequest: the server asks") - retriesBefore,
                      g.group != TLSECgroups::ECgroup::x25519 ? 1 : 0);
            // s_server was told to take one connection, so it exits now. Reading the key log only
            // after that makes sure it has been written in full.
            server->Wait(kWait);
            const std::string theirs = Upper(ReadFile(keylog));
            // The count is checked before the loop because the loop alone would pass with an empty
            // list or with a secret left out.
            ASSERT_EQ(ours.size(), 5u);
            for (const std::string& line : ours) EXPECT_NE(theirs.find(Upper(line)), std::string::npos) << line;
        }
    }
}

TEST_F(Interop13, ServerEverySuiteAndGroup) {
    for (const Suite13Case& s : kSuites13) {
        for (const GroupCase& g : kGroups) {
            SCOPED_TRACE(std::string(s.name) + " " + g.openssl);
            // Each round has a new server that takes one connection, so Results holds exactly one
            // entry for this suite and group.
            tlspeer::OurServer server(TLSHandshake::Options{}, 1);
            auto c = Client(server.Port(), {"-tls1_3", "-ciphersuites", s.name, "-groups", g.openssl});
            ASSERT_TRUE(c->WaitFor("---", kWait)) << c->Output();
            c->Write("token13\n");
            // Our server echoes the line. The leading newline in the pattern asks for the echo at
            // the start of an output line rather than for the word anywhere in the text.
            EXPECT_TRUE(c->WaitFor("\ntoken13", kWait)) << c->Output();
            // End of input makes s_client close the connection and exit, which lets both the Wait
            // below and our server's single connection finish.
            c->CloseStdin();
            c->Wait(kWait);
            EXPECT_NE(c->Output().find("New, TLSv1.3, Cipher is " + std::string(s.name)), std::string::npos)
                << c->Output();
            const auto results = server.Results();
            ASSERT_EQ(results.size(), 1u);
            EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
            EXPECT_EQ(results[0].outcome.version, kTLS13);
            EXPECT_EQ(results[0].outcome.suite13, s.code);
            EXPECT_EQ(results[0].outcome.group, g.group);
            EXPECT_EQ(results[0].lines, std::vector<std::string>{"token13"});
        }
    }
}

// ECDSA certificates in TLS 1.3, both roles: the CertificateVerify scheme is
// the one bound to the key's curve, whatever else the peer lists.
TEST_F(Interop13, EcdsaCertificatesBothRoles) {
    const struct {
        const char* name;
        std::string cert, key;
        const char* scheme;
        const char* peerSays;  // s_client's name for the signature it checked
    } cases[] = {{"P-256", TestPKI().ecCert, TestPKI().ecKey, "ecdsa_secp256r1_sha256", "ecdsa_secp256r1_sha256"},
                 {"P-384", TestPKI().ec384Cert, TestPKI().ec384Key, "ecdsa_secp384r1_sha384", "ecdsa_secp384r1_sha384"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            port = tlspeer::FreePort();
            // Spawned directly because StartServer would pass the RSA certificate. For the same
            // reason the options below pin this case's certificate in DER form instead of using
            // Pinned().
            auto server = Process::Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                          c.cert, "-key", c.key, "-naccept", "1", "-tls1_3", "-rev"});
            ASSERT_TRUE(server && server->WaitFor("ACCEPT", kWait));
            TLSHandshake::Options o;
            o.trust.pinned.push_back(tlspeer::CertDER(c.cert));
            o.timeoutMs = kWait;
            const auto r = tlspeer::RunOurClient(port, o, {"ec thirteen"});
            ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
            EXPECT_EQ(r.outcome.version, kTLS13);
            EXPECT_EQ(r.replies, std::vector<std::string>{"neetriht ce"});
            const std::string summary = TLSHandshake::Summary(r.outcome);
            // The signature scheme is the last item of the summary of a full handshake. For "TLS
            // 1.3, ..., ecdsa_secp256r1_sha256" rfind gives the last comma, and adding 2 steps
            // over the comma and the space.
            EXPECT_EQ(summary.substr(summary.rfind(", ") + 2), c.scheme) << summary;
            server->Wait(kWait);
        }
        {
            // Must happen before our server takes the connection, since the environment still
            // serves the RSA certificate or that of the previous case.
            env->ServeSingleCertificate(c.cert, c.key);
            tlspeer::OurServer server(TLSHandshake::Options{}, 1);
            auto cl = Client(server.Port(), {"-tls1_3"});
            ASSERT_TRUE(cl->WaitFor("---", kWait)) << cl->Output();
            cl->Write("ec token\n");
            EXPECT_TRUE(cl->WaitFor("\nec token", kWait)) << cl->Output();
            cl->CloseStdin();
            cl->Wait(kWait);
            EXPECT_NE(cl->Output().find("New, TLSv1.3"), std::string::npos) << cl->Output();
            EXPECT_NE(cl->Output().find("Peer signature type: ECDSA"), std::string::npos) << cl->Output();
            const auto results = server.Results();
            ASSERT_EQ(results.size(), 1u);
            EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
            EXPECT_EQ(TLSHandshake::SignatureSchemeName(results[0].outcome.signatureScheme), c.peerSays);
        }
    }
    env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
}

// A client whose only key share is of a group this server lacks gets a
// HelloRetryRequest for the next group it listed.
TEST_F(Interop13, ServerAsksAgainWhenTheShareMisses) {
    tlspeer::OurServer server(TLSHandshake::Options{}, 1);
    // s_client sends a key share for X448, the first group listed, and names P-256 only as
    // supported. The server cannot use the share but can use P-256, which forces the retry. The
    // log check below tells this apart from a handshake that got P-256 at once.
    auto c = Client(server.Port(), {"-tls1_3", "-groups", "X448:P-256", "-msg"});
    ASSERT_TRUE(c->WaitFor("---", kWait)) << c->Output();
    c->Write("retried\n");
    EXPECT_TRUE(c->WaitFor("\nretried", kWait)) << c->Output();
    c->CloseStdin();
    c->Wait(kWait);
    const auto results = server.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
    EXPECT_EQ(results[0].outcome.group, TLSECgroups::ECgroup::secp256r1);
    EXPECT_TRUE(env->Log().Contains("HelloRetryRequest for secp256r1")) << c->Output();
}

// Padded records (RFC 8446 §5.4) are taken in both roles: OpenSSL pads
// every record, handshake and data, to a multiple of 512 bytes.
TEST_F(Interop13, PaddedRecordsBothRoles) {
    {
        auto server = StartServer({"-tls1_3", "-rev", "-record_padding", "512"});
        const auto r = tlspeer::RunOurClient(port, Pinned(), {"padded"});
        ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
        EXPECT_EQ(r.replies, std::vector<std::string>{"deddap"});
    }
    {
        tlspeer::OurServer server(TLSHandshake::Options{}, 1);
        auto c = Client(server.Port(), {"-tls1_3", "-record_padding", "512"});
        ASSERT_TRUE(c->WaitFor("---", kWait)) << c->Output();
        c->Write("padded too\n");
        EXPECT_TRUE(c->WaitFor("\npadded too", kWait)) << c->Output();
        c->CloseStdin();
        c->Wait(kWait);
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
        EXPECT_EQ(results[0].lines, std::vector<std::string>{"padded too"});
    }
}

// Tickets from s_server resume the next connection, also when the first key
// share misses (the binder is then made over the retry's transcript); each
// ticket is offered once.
TEST_F(Interop13, ClientResumesByTicket) {
    for (const char* groups : {"X25519", "P-256"}) {
        SCOPED_TRACE(groups);
        // The client's tickets live outside the fixture and outlast a single connection. Without
        // clearing them, the counts below would include tickets from earlier rounds or tests, and
        // the first connection might already resume.
        TLS13Tickets::ClearClientTickets();
        // One ticket per connection makes the exact counts below possible, and three accepts match
        // the three connections of this round. With P-256 the client's first X25519 share misses,
        // which brings the retry into the resumed handshake.
        auto server = StartServer({"-tls1_3", "-rev", "-groups", groups, "-num_tickets", "1"}, 3);
        const auto first = tlspeer::RunOurClient(port, Pinned(), {"one"});
        ASSERT_TRUE(first.ok) << first.outcome.failure << "\n" << server->Output();
        EXPECT_FALSE(first.outcome.resumed);
        EXPECT_EQ(TLS13Tickets::ClientTicketCount(), 1u);
        const auto second = tlspeer::RunOurClient(port, Pinned(), {"two"});
        ASSERT_TRUE(second.ok) << second.outcome.failure << "\n" << server->Output();
        EXPECT_TRUE(second.outcome.resumed);
        EXPECT_EQ(second.replies, std::vector<std::string>{"owt"});
        // Checks that the summary ends in ", resumed", which is 9 characters long. If the text is
        // absent, find gives npos, which cannot equal the size less 9, so the comparison fails.
        EXPECT_EQ(TLSHandshake::Summary(second.outcome).find(", resumed"),
                  TLSHandshake::Summary(second.outcome).size() - 9);
        // The ticket used is gone; the resumed connection brought a new one.
        EXPECT_EQ(TLS13Tickets::ClientTicketCount(), 1u);
        // Another trust (none) is another context: no ticket for it.
        TLSHandshake::Options anonymous;
        anonymous.unauthenticated = true;
        anonymous.timeoutMs = kWait;
        const auto third = tlspeer::RunOurClient(port, anonymous, {"three"});
        ASSERT_TRUE(third.ok) << third.outcome.failure;
        // The store still held a ticket from the second connection, so a full handshake here shows
        // that the ticket was held back and not merely lacking.
        EXPECT_FALSE(third.outcome.resumed);
    }
}

// Our server's tickets resume s_client's next connection; with the first
// share missing too; a ticket shown under another server name is not taken.
TEST_F(Interop13, ServerResumesByTicket) {
    // The first s_client writes its session to this file and the two later ones read it. The
    // second round overwrites the file, so each round uses a ticket from its own server and group
    // list.
    const std::string sess = env->Dir() + "/ticket.sess";
    for (const char* groups : {"X25519", "X448:P-256"}) {
        SCOPED_TRACE(groups);
        tlspeer::OurServer server(TLSHandshake::Options{}, 3);
        auto first = Client(server.Port(), {"-tls1_3", "-groups", groups, "-sess_out", sess});
        ASSERT_TRUE(first->WaitFor("---", kWait)) << first->Output();
        first->Write("first\n");
        // In TLS 1.3 a ticket follows the handshake, so the session is not complete at "---".
        // Waiting for an echoed line gives s_client a reason to read on and store the ticket
        // before it leaves.
        EXPECT_TRUE(first->WaitFor("\nfirst", kWait)) << first->Output();
        first->CloseStdin();
        first->Wait(kWait);
        auto again = Client(server.Port(), {"-tls1_3", "-groups", groups, "-sess_in", sess});
        ASSERT_TRUE(again->WaitFor("---", kWait)) << again->Output();
        again->Write("again\n");
        EXPECT_TRUE(again->WaitFor("\nagain", kWait)) << again->Output();
        again->CloseStdin();
        again->Wait(kWait);
        EXPECT_NE(again->Output().find("Reused, TLSv1.3"), std::string::npos) << again->Output();
        // Built by hand because Client always asks for localhost. All else matches the second
        // connection, including the session file, so only the server name can account for the
        // refusal.
        std::vector<std::string> other = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
                                          "-servername", "other.example", "-tls1_3", "-groups", groups, "-sess_in", sess};
        auto stranger = Process::Spawn(other);
        ASSERT_TRUE(stranger->WaitFor("---", kWait)) << stranger->Output();
        stranger->CloseStdin();
        stranger->Wait(kWait);
        // The refused ticket does not end the connection: it falls back to a full handshake,
        // reported as New and not Reused. The results below say the same from the server's side,
        // in the order the clients ran.
        EXPECT_NE(stranger->Output().find("New, TLSv1.3"), std::string::npos) << stranger->Output();
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 3u);
        EXPECT_TRUE(results[0].ok && results[1].ok && results[2].ok);
        EXPECT_FALSE(results[0].outcome.resumed);
        EXPECT_TRUE(results[1].outcome.resumed);
        EXPECT_FALSE(results[2].outcome.resumed);
    }
}

// This server's tickets allow no early data (no early_data extension, RFC
// 8446 §4.6.1): a client that has some keeps it for after the handshake.
TEST_F(Interop13, ServerTicketsAllowNoEarlyData) {
    const std::string sess = env->Dir() + "/early.sess", early = env->Dir() + "/early.txt";
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before s_client is given its name.
    std::ofstream(early) << "early words\n";
    tlspeer::OurServer server(TLSHandshake::Options{}, 2);
    auto first = Client(server.Port(), {"-tls1_3", "-sess_out", sess});
    ASSERT_TRUE(first->WaitFor("---", kWait)) << first->Output();
    first->Write("first\n");
    EXPECT_TRUE(first->WaitFor("\nfirst", kWait)) << first->Output();
    first->CloseStdin();
    first->Wait(kWait);
    auto again = Client(server.Port(), {"-tls1_3", "-sess_in", sess, "-early_data", early});
    ASSERT_TRUE(again->WaitFor("---", kWait)) << again->Output();
    again->Write("later\n");
    EXPECT_TRUE(again->WaitFor("\nlater", kWait)) << again->Output();
    again->CloseStdin();
    again->Wait(kWait);
    EXPECT_NE(again->Output().find("Max Early Data: 0"), std::string::npos) << again->Output();
    EXPECT_NE(again->Output().find("Early data was not sent"), std::string::npos) << again->Output();
    const auto results = server.Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[1].ok) << results[1].outcome.failure;
    EXPECT_TRUE(results[1].outcome.resumed);
    // The words from the early data file must not appear among the received lines: only what was
    // typed after the handshake counts. The resumption check above shows that the ticket itself
    // was accepted.
    EXPECT_EQ(results[1].lines, std::vector<std::string>{"later"});
}

// s_server's "K" updates its keys and asks ours to follow; then our side
// updates on its own. Data flows both ways after each.
TEST_F(Interop13, ClientKeyUpdateBothWays) {
    // No -rev here: s_server then takes commands and text from its standard input and prints what
    // it receives, which lets the test type "K" and send lines at chosen moments.
    auto server = StartServer({"-tls1_3"});
    // This test drives a TLSsession itself instead of calling RunOurClient, because it must send
    // and receive around key updates in the middle of a connection. So it also owns the
    // descriptor, the session and the log ID, and releases them at the end.
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    TransLog::TransactionLogID logID = TransLog::CreateLogID("client");
    TLS::TLSsession sess;
    TLSHandshake::Options o = Pinned();
    ASSERT_TRUE(TLS::OpenTLSsession(fd, false, 0x0100007F, "localhost", logID, sess, o));
    // This line from s_server shows that its side of the handshake is done. A key update is only
    // allowed after that, so "K" must not be typed sooner.
    ASSERT_TRUE(server->WaitFor("CIPHER is TLS_AES", kWait)) << server->Output();
    for (int round = 0; round < 2; ++round) {
        Command(*server, "K");
        const std::string text = "after update " + std::to_string(round);
        server->Write(text + "\n");
        char buf[256];
        std::uint32_t actual = 0;
        // The key update lies ahead of this line in the stream, so receiving the text means the
        // update was handled on the way. The line comes without its newline, and actual gives its
        // length.
        ASSERT_TRUE(TLS::TLSrecvLine(sess, buf, actual));
        EXPECT_EQ(std::string(buf, actual), text);
        const std::string back = "reply " + std::to_string(round);
        // By now our side has answered the server's request and sends under new keys; the server
        // printing this reply proves that it switched too. The second round shows that keys can be
        // derived from keys already updated.
        ASSERT_TRUE(TLS::TLSsend(sess, back + "\n"));
        EXPECT_TRUE(server->WaitFor(back, kWait)) << server->Output();
    }
    // The argument true asks the peer to update as well, which is what makes the server's next
    // data arrive under new keys.
    ASSERT_TRUE(TLS::SendKeyUpdate(sess, true));
    ASSERT_TRUE(TLS::TLSsend(sess, std::string_view("ours updated\n")));
    EXPECT_TRUE(server->WaitFor("ours updated", kWait)) << server->Output();
    // The server answered our request with its own update: its next data comes under new keys.
    server->Write("still here\n");
    char buf[256];
    std::uint32_t actual = 0;
    ASSERT_TRUE(TLS::TLSrecvLine(sess, buf, actual));
    EXPECT_EQ(std::string(buf, actual), "still here");
    // Two "K", and the server's answer to our request.
    EXPECT_EQ(Count("KeyUpdate received: input keys updated"), 3);
    // Two answers, and our own request.
    EXPECT_EQ(Count("KeyUpdate sent"), 3);
    // The close_notify needs the session's keys, so it goes out before the session is closed; the
    // descriptor, opened by this test, comes last.
    TLS::SendCloseNotify(sess);
    TLS::CloseTLSsession(sess);
    ::close(fd);
    TransLog::DiscardLogID(logID);
}

TEST_F(Interop13, ServerAnswersKeyUpdateRequest) {
    tlspeer::OurServer server(TLSHandshake::Options{}, 1);
    auto c = Client(server.Port(), {"-tls1_3"});
    ASSERT_TRUE(c->WaitFor("---", kWait)) << c->Output();
    for (const char* line : {"first", "second"}) {
        // Each "K" updates the client's keys and asks the server for an update in return. The echo
        // that follows has to be read under the server's new keys, so two lines give two updates
        // received and two sent.
        Command(*c, "K");
        c->Write(std::string(line) + "\n");
        EXPECT_TRUE(c->WaitFor(std::string("\n") + line, kWait)) << c->Output();
    }
    c->CloseStdin();
    c->Wait(kWait);
    const auto results = server.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
    EXPECT_EQ(results[0].lines, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(Count("KeyUpdate received: input keys updated"), 2);
    EXPECT_EQ(Count("KeyUpdate sent"), 2);
}

// Pinned versions: each side can hold the other to TLS 1.2 or TLS 1.3.
TEST_F(Interop13, PinnedVersions) {
    {
        auto server = StartServer({"-rev"});
        TLSHandshake::Options o = Pinned();
        // The server here would also speak TLS 1.3, so reaching 1.2 (0x0303 on the wire) is due to
        // our limit alone.
        o.maxVersion = 0x0303;
        const auto r = tlspeer::RunOurClient(port, o, {"twelve"});
        ASSERT_TRUE(r.ok) << r.outcome.failure;
        EXPECT_EQ(r.outcome.version, 0x0303);
        // Starting rfind at position 0 lets it match only at the very beginning, so this tests for
        // a prefix.
        EXPECT_EQ(TLSHandshake::Summary(r.outcome).rfind("TLS 1.2, ", 0), 0u);
    }
    {
        auto server = StartServer({"-rev", "-tls1_2"});
        TLSHandshake::Options o = Pinned();
        o.minVersion = kTLS13;
        const auto r = tlspeer::RunOurClient(port, o, {"x"});
        EXPECT_FALSE(r.ok);
        // Alert 70 is protocol_version. If no alert came, value_or gives 0, which also fails the
        // comparison.
        EXPECT_EQ(r.outcome.alertReceived.value_or(0), 70) << r.outcome.failure;
    }
    {
        TLSHandshake::Options o;
        o.minVersion = kTLS13;
        tlspeer::OurServer server(o, 1);
        auto c = Client(server.Port(), {"-tls1_2"});
        // Input is closed without waiting for "---" because no handshake is expected to complete.
        // This time our server is the side that refuses, so the alert is looked for in alertSent.
        c->CloseStdin();
        c->Wait(kWait);
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].ok);
        EXPECT_EQ(results[0].outcome.alertSent.value_or(0), 70);
    }
}

// A proxy that renames supported_versions in the first ClientHello, as an
// attacker who wants TLS 1.2 would: the server then answers TLS 1.2, and the
// sentinel in its random tells the client (RFC 8446 §4.1.3).
class HideVersionsProxy {
public:
    // Binds to port 0 so that the system picks a free one, which getsockname then reads back. The
    // thread starts last, when the socket listens and port_ is set, so a client may connect as
    // soon as the constructor returns.
    explicit HideVersionsProxy(int target) : target_(target) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~HideVersionsProxy() {
        // The thread polls and accepts on listen_, so it must have ended before the socket is
        // closed. The join can last until a peer closes or a poll in Run times out.
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
    }
    int Port() const { return port_; }

private:
    // Extension type 43 in a ClientHello record becomes 0xFAFA (unknown, ignored).
    static void Rename(std::vector<std::uint8_t>& rec) {
        // Skips the record header (5), the handshake header (4), the legacy version (2) and the
        // random (32), so p is 43, the position of the session ID's length byte.
        std::size_t p = 5 + 4 + 2 + 32;
        // Steps over one field that begins with a big-endian length of lenBytes bytes. With
        // lenBytes 2 and bytes 00 0A, n is 10 and p moves on by 12. It returns false when the
        // length or the body would run past the record.
        auto skip = [&](std::size_t lenBytes) {
            if (p + lenBytes > rec.size()) return false;
            std::size_t n = 0;
            for (std::size_t i = 0; i < lenBytes; ++i) n = n << 8 | rec[p + i];
            p += lenBytes + n;
            return p <= rec.size();
        };
        // Passes the session ID, the cipher suites and the compression methods, whose lengths take
        // 1, 2 and 1 bytes. On a truncated hello it returns with the record unchanged.
        if (!skip(1) || !skip(2) || !skip(1)) return;
        // The total length of the extensions is not needed, as the loop is bounded by the end of
        // the record.
        p += 2;
        while (p + 4 <= rec.size()) {
            // Only the two type bytes change. The extension keeps its size, so the lengths in the
            // record, the handshake message and the extension list all stay right.
            if (rec[p] == 0 && rec[p + 1] == 43) rec[p] = rec[p + 1] = 0xFA;
            p += 2;
            if (!skip(2)) return;
        }
    }
    // Serves a single connection on one thread: it holds back the client's first record until it
    // is complete, changes it, and from then on copies bytes both ways untouched.
    void Run() {
        pollfd lp{listen_, POLLIN, 0};
        // Without this limit the destructor's join would hang if no client ever connected.
        if (::poll(&lp, 1, kWait) != 1) return;
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        const int s = ConnectTo(target_);
        bool first = true;
        std::vector<std::uint8_t> pending;
        for (;;) {
            pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (::poll(fds, 2, kWait) <= 0) break;
            std::uint8_t buf[16384];
            // Tests for any event and not just POLLIN, so a hang-up or error also leads to recv,
            // whose result of 0 or less ends the loop.
            if (fds[0].revents) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (first) {
                    pending.insert(pending.end(), buf, buf + n);
                    // TCP may deliver the hello in pieces. Bytes 3 and 4 of the record header hold
                    // the body length: 02 00 means 512, so 517 bytes are needed with the header.
                    // Until then the loop goes back to poll; data waiting on the server side is
                    // not lost, because poll reports it again.
                    if (pending.size() < 5 || pending.size() < 5u + (pending[3] << 8 | pending[4])) continue;
                    Rename(pending);
                    ::send(s, pending.data(), pending.size(), MSG_NOSIGNAL);
                    first = false;
                } else {
                    ::send(s, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                }
            }
            if (fds[1].revents) {
                const ssize_t n = ::recv(s, buf, sizeof buf, 0);
                if (n <= 0) break;
                ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        ::close(c);
        // ConnectTo gives -1 when the target cannot be reached; poll ignores such a descriptor,
        // and there is nothing to close.
        if (s >= 0) ::close(s);
    }
    int target_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(Interop13, ClientSeesTheDowngradeSentinel) {
    auto server = StartServer({"-rev"});
    // Declared after the server, so it is destroyed first: its thread ends while the s_server
    // process object still exists.
    HideVersionsProxy proxy(port);
    const auto r = tlspeer::RunOurClient(proxy.Port(), Pinned(), {"x"});
    EXPECT_FALSE(r.ok);
    // Alert 47 is illegal_parameter, the one the standard prescribes when the client finds the
    // sentinel.
    EXPECT_EQ(r.outcome.alertSent.value_or(0), 47);
    // The reason is checked as well, because the altered hello would also make the two sides'
    // Finished messages disagree. Only this text shows that the sentinel was what stopped the
    // client.
    EXPECT_NE(r.outcome.failure.find("downgrade sentinel"), std::string::npos) << r.outcome.failure;
}

TEST_F(Interop13, ServerSetsTheDowngradeSentinel) {
    tlspeer::OurServer server(TLSHandshake::Options{}, 1);
    HideVersionsProxy proxy(server.Port());
    // No version option is given: s_client must offer TLS 1.3, or the sentinel in a TLS 1.2 answer
    // would mean nothing to it.
    auto c = Client(proxy.Port(), {});
    c->CloseStdin();
    c->Wait(kWait);
    // OpenSSL's words for the sentinel.
    EXPECT_NE(c->Output().find("inappropriate fallback"), std::string::npos) << c->Output();
    const auto results = server.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
}

// ---------------------------------------------------------------- GnuTLS

bool GnuTLSAvailable() {
    std::string out;
    return tlspeer::Run({"gnutls-cli", "--version"}, &out, 10000) && tlspeer::Run({"gnutls-serv", "--version"}, &out, 10000);
}

struct GnuCase {
    const char* cipher;  // GnuTLS priority name
    std::uint16_t code;
    const char* group;
    TLSECgroups::ECgroup ours;
};
// Each suite is paired with a different group, so three rounds per role touch all suites and
// groups without running all nine pairs.
const GnuCase kGnu[] = {
    {"AES-128-GCM", 0x1301, "GROUP-X25519", TLSECgroups::ECgroup::x25519},
    {"AES-256-GCM", 0x1302, "GROUP-SECP256R1", TLSECgroups::ECgroup::secp256r1},
    {"CHACHA20-POLY1305", 0x1303, "GROUP-SECP384R1", TLSECgroups::ECgroup::secp384r1},
};

// Starts from NONE and adds exactly one version, cipher and group, so GnuTLS can settle on nothing
// else. The first case gives
// "NONE:+VERS-TLS1.3:+AES-128-GCM:+AEAD:+SIGN-ALL:+GROUP-X25519:+CTYPE-X509".
std::string GnuPriority(const GnuCase& c) {
    return std::string("NONE:+VERS-TLS1.3:+") + c.cipher + ":+AEAD:+SIGN-ALL:+" + c.group + ":+CTYPE-X509";
}

TEST_F(Interop13, GnuTLSBothRoles) {
    if (!GnuTLSAvailable()) GTEST_SKIP() << "gnutls-cli/gnutls-serv are not installed (package gnutls-bin)";
    for (const GnuCase& c : kGnu) {
        SCOPED_TRACE(c.cipher);
        {
            const int p = tlspeer::FreePort();
            auto srv = Process::Spawn({"gnutls-serv", "--port", std::to_string(p), "--x509certfile", TestPKI().rsaCert,
                                       "--x509keyfile", TestPKI().rsaKey, "--echo", "--priority", GnuPriority(c)});
            ASSERT_TRUE(srv->WaitFor("listening", kWait)) << srv->Output();
            // A short extra wait for the rest of the startup message. Its result is ignored on
            // purpose: if the word does not appear within 2 seconds, the test goes on.
            srv->WaitFor("done", 2000);
            const auto r = tlspeer::RunOurClient(p, Pinned(), {"gnu thirteen"});
            ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << srv->Output();
            EXPECT_EQ(r.outcome.version, kTLS13);
            EXPECT_EQ(r.outcome.suite13, c.code);
            EXPECT_EQ(r.outcome.group, c.ours);
            // The --echo option returns the line as it was, unlike s_server's -rev, so the reply
            // equals what was sent.
            EXPECT_EQ(r.replies, std::vector<std::string>{"gnu thirteen"});
        }
        {
            tlspeer::OurServer server(TLSHandshake::Options{}, 1);
            // The test certificate is handed over as the CA file and the host name is localhost,
            // so gnutls-cli can verify our server and the handshake can complete.
            auto cli = Process::Spawn({"gnutls-cli", "--port", std::to_string(server.Port()), "--x509cafile",
                                       TestPKI().rsaCert, "--priority", GnuPriority(c), "localhost"});
            ASSERT_TRUE(cli->WaitFor("Handshake was completed", kWait)) << cli->Output();
            cli->Write("via gnutls\n");
            // Input is closed without waiting for an echo; the proof that the line arrived is
            // taken from our server's results, read after gnutls-cli has ended.
            cli->CloseStdin();
            cli->Wait(kWait);
            const auto results = server.Results();
            ASSERT_EQ(results.size(), 1u);
            EXPECT_TRUE(results[0].ok) << results[0].outcome.failure << "\n" << cli->Output();
            EXPECT_EQ(results[0].outcome.suite13, c.code);
            EXPECT_EQ(results[0].outcome.group, c.ours);
            EXPECT_EQ(results[0].lines, std::vector<std::string>{"via gnutls"});
        }
    }
}

}  // namespace
