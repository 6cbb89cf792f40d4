// The tlsclient and tlsserver programs end to end: echo, the POP3 prelude,
// failures with their exit codes, and resumption across restarts of both.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TLSPeers.h"

namespace {

using tlspeer::Process;
using tlspeer::TestPKI;
namespace fs = std::filesystem;

// Runs the built client and server as separate processes and judges them by exit status and
// printed text. The fixture skips a test when the programs or openssl are absent. StartServer
// launches a server and reads its port from the banner; RunClient feeds a client its input, waits
// for it and hands back its output. Where tlsserver is used it starts first, because the client
// needs that port, and its log is searched afterwards. A tlsserver started with --once is waited
// for; the others are stopped with SIGTERM.
constexpr int kWait = 20000;

class ToolsTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so tests can take the
    // program paths and certificates as given.
    void SetUp() override {
        const char* bin = std::getenv("KELVOR_BIN_DIR");
        if (bin == nullptr || !fs::exists(fs::path(bin) / "tlsclient") || !fs::exists(fs::path(bin) / "tlsserver"))
            GTEST_SKIP() << "tlsclient/tlsserver are not built (KELVOR_BIN_DIR)";
        if (!tlspeer::OpenSSLAvailable()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(TestPKI().ok);
        client = (fs::path(bin) / "tlsclient").string();
        server = (fs::path(bin) / "tlsserver").string();
    }

    // Starts tlsserver on a port of its own choosing and returns that port.
    std::unique_ptr<Process> StartServer(std::vector<std::string> extra, int& port,
                                         const std::string& cert = TestPKI().rsaCert,
                                         const std::string& key = TestPKI().rsaKey) {
        // extra goes last so that a caller can repeat an option:
        // ResumptionSurvivesRestartsOfBothTools adds its own --port after this 0.
        std::vector<std::string> cmd = {server, "--port", "0", "--cert", cert, "--key", key};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        auto p = Process::Spawn(cmd);
        const std::string mark = "tlsserver: listening on 127.0.0.1:";
        // ASSERT macros need a void function, so a failed start is recorded with ADD_FAILURE; p
        // may then be null, and port keeps the caller's value.
        if (!p || !p->WaitFor(mark, kWait)) {
            ADD_FAILURE() << "tlsserver did not start: " << (p ? p->Output() : "");
            return p;
        }
        // The mark ends just before the digits, which may still be on their way; waiting for the
        // line end keeps a port such as 40123 from being read as 401.
        p->WaitFor("\n", 1000);
        const std::string out = p->Output();
        port = std::atoi(out.c_str() + out.find(mark) + mark.size());
        return p;
    }

    // Runs one client to its end. Closing stdin tells it that no more input follows, and the
    // output is taken after Wait so that it belongs to a finished run. The output string is
    // replaced, not appended to, so a test can reuse it.
    int RunClient(std::vector<std::string> args, const std::string& input, std::string& output) {
        std::vector<std::string> cmd = {client};
        cmd.insert(cmd.end(), args.begin(), args.end());
        auto p = Process::Spawn(cmd);
        p->Write(input);
        p->CloseStdin();
        const int rc = p->Wait(kWait);
        output = p->Output();
        return rc;
    }

    std::string client, server;
    tlstest::TempDir dir;
};

TEST_F(ToolsTest, EchoThroughBothTools) {
    int port = 0;
    auto srv = StartServer({"--once"}, port);
    std::string out;
    // C013 is the code of the suite that the server's log must name below, so the choice does not
    // depend on either side's defaults.
    const int rc = RunClient({"--connect", "127.0.0.1:" + std::to_string(port), "--trust", TestPKI().rsaCert,
                              "--servername", "localhost", "--suites", "C013"},
                             "hello\r\nworld\n", out);
    EXPECT_EQ(rc, 0) << out;
    // An exact match: the CRLF after hello comes back as a bare LF, and without --verbose nothing
    // but the echoed lines may appear.
    EXPECT_EQ(out, "hello\nworld\n");
    EXPECT_EQ(srv->Wait(kWait), 0);
    const std::string log = srv->Output();
    EXPECT_NE(log.find("new session, TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"), std::string::npos) << log;
    EXPECT_NE(log.find("received: world"), std::string::npos) << log;
    EXPECT_NE(log.find("client closed the session"), std::string::npos) << log;
}

// An EC key serves through the same --key setting as an RSA key, in SEC 1 or PKCS #8 form: the
// server chooses an ECDHE_ECDSA suite and signs with the hash of the key's curve.
TEST_F(ToolsTest, ECKeyInEitherFormThroughBothTools) {
    // The first two rows differ only in the encoding of the key file. Each summary holds the
    // signature scheme that belongs to the curve: secp256r1 with SHA-256, secp384r1 with SHA-384.
    const struct {
        const char* name;
        std::string cert, key;
        const char* summary;
    } cases[] = {{"P-256, SEC 1", TestPKI().ecCert, TestPKI().ecKeySEC1, ", ecdsa_secp256r1_sha256"},
                 {"P-256, PKCS #8", TestPKI().ecCert, TestPKI().ecKey, ", ecdsa_secp256r1_sha256"},
                 {"P-384, SEC 1", TestPKI().ec384Cert, TestPKI().ec384Key, ", ecdsa_secp384r1_sha384"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        auto srv = StartServer({"--once"}, port, c.cert, c.key);
        ASSERT_TRUE(srv);
        std::string out;
        const int rc = RunClient({"--connect", "127.0.0.1:" + std::to_string(port), "--trust", c.cert, "--servername",
                                  "localhost", "--verbose", "--tls1.2"},
                                 "ec line\n", out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("ec line\n"), std::string::npos) << out;
        // The client prints the OpenSSL style of suite name, the server's log the TLS_ style. Both
        // texts stop before the cipher, so AES-GCM and ChaCha20 pass alike.
        EXPECT_NE(out.find("TLS 1.2, ECDHE-ECDSA-"), std::string::npos) << out;
        EXPECT_NE(out.find(c.summary), std::string::npos) << out;
        EXPECT_EQ(srv->Wait(kWait), 0);
        EXPECT_NE(srv->Output().find("new session, TLS_ECDHE_ECDSA_WITH_"), std::string::npos) << srv->Output();
    }
}

// --tls1.2 and --tls1.3 pin the version on either side; both tools say
// which version ran, and a pin the other side cannot meet ends the handshake.
TEST_F(ToolsTest, VersionPins) {
    // An empty list leaves that side at its defaults. The 1303,C02F row offers a suite of each
    // version and expects TLS 1.3 to win; the last two rows pin the sides to different versions.
    const struct {
        std::vector<std::string> serverArgs, clientArgs;
        bool ok;
        const char* summary;  // in the client's verbose line and the server's log
    } cases[] = {
        {{}, {"--suites", "1301"}, true, "(TLS 1.3, TLS_AES_128_GCM_SHA256, X25519, rsa_pss_rsae_sha256)"},
        {{}, {"--tls1.2"}, true, "(TLS 1.2, ECDHE-RSA-AES256-GCM-SHA384, X25519, rsa_pss_rsae_sha256)"},
        {{"--tls1.2"}, {}, true, "(TLS 1.2, ECDHE-RSA-AES256-GCM-SHA384, X25519, rsa_pss_rsae_sha256)"},
        {{}, {"--suites", "1303,C02F"}, true, "(TLS 1.3, TLS_CHACHA20_POLY1305_SHA256, X25519, rsa_pss_rsae_sha256)"},
        {{"--tls1.3"}, {"--tls1.2"}, false, nullptr},
        {{"--tls1.2"}, {"--tls1.3"}, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.serverArgs) + " " + ::testing::PrintToString(c.clientArgs));
        int port = 0;
        std::vector<std::string> sargs = {"--once"};
        sargs.insert(sargs.end(), c.serverArgs.begin(), c.serverArgs.end());
        auto srv = StartServer(sargs, port);
        std::vector<std::string> args = {"--connect", "127.0.0.1:" + std::to_string(port), "--trust", TestPKI().rsaCert,
                                         "--servername", "localhost", "--verbose"};
        args.insert(args.end(), c.clientArgs.begin(), c.clientArgs.end());
        std::string out;
        const int rc = RunClient(args, "ping\n", out);
        // The status is not checked, since rows with clashing pins pass here too; the wait lets
        // the server finish before its log is searched.
        srv->Wait(kWait);
        if (!c.ok) {
            // Exit 3 stands for a failed handshake, and the alert name shows that the version was
            // the cause and not, say, the certificate.
            EXPECT_EQ(rc, 3) << out;
            EXPECT_NE(out.find("protocol_version"), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(rc, 0) << out;
        // AES-GCM leads the TLS 1.2 offer only with AES instructions.
        if (std::string(c.summary).find("TLS 1.2") != std::string::npos && out.find("CHACHA20") != std::string::npos)
            continue;
        // The skip above needs both TLS 1.2 in the expected text and CHACHA20 in the output, so
        // the TLS 1.3 ChaCha20 row is still compared here.
        EXPECT_NE(out.find(c.summary), std::string::npos) << out;
        EXPECT_NE(srv->Output().find(c.summary), std::string::npos) << srv->Output();
    }
}

TEST_F(ToolsTest, VersionOptionsRefuseContradictions) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--tls1.2", "--tls1.3"}, std::vector<std::string>{"--tls1.2", "--suites", "1301"},
          std::vector<std::string>{"--tls1.3", "--suites", "C013"}}) {
        // Without --anonymous the client would exit with 64 for want of a trust anchor, and that
        // would hide whether it noticed the contradiction.
        std::vector<std::string> args = {"--connect", "127.0.0.1:1", "--anonymous"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out;
        EXPECT_EQ(RunClient(args, "", out), 64) << out;
    }
}

// The default server takes no suite that hides nothing (NULL) or proves nothing (anonymous),
// whatever a client offers; a suite it does take, offered the same way, still works.
TEST_F(ToolsTest, DefaultServerRefusesNullAndAnonymousSuites) {
    int port = 0;
    // No --once here: the same server has to outlast the refused handshakes and still accept the
    // last row.
    auto srv = StartServer({}, port);
    ASSERT_TRUE(srv);
    const struct {
        const char* cipher;
        bool accepted;
    } cases[] = {
        {"ECDHE-RSA-NULL-SHA", false}, {"AECDH-NULL-SHA", false},  {"AECDH-AES128-SHA", false},
        {"ADH-AES256-SHA256", false},  {"aNULL:eNULL", false},     {"ECDHE-RSA-AES128-SHA", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        std::string out;
        // OpenSSL at higher security levels drops NULL and anonymous suites from its own offer, so
        // without @SECLEVEL=0 the server would not be put to the test. -tls1_2 is needed because
        // -cipher does not govern TLS 1.3 suites, with which the handshake could succeed.
        const bool ok = tlspeer::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                      "-tls1_2", "-cipher", std::string(c.cipher) + ":@SECLEVEL=0", "-no_ign_eof"},
                                     &out, kWait);
        EXPECT_EQ(ok, c.accepted) << out;
        if (c.accepted) {
            EXPECT_NE(out.find(std::string("Cipher is ") + c.cipher), std::string::npos) << out;
        } else {
            // The alert text shows that the server itself refused; (NONE) alone could also appear
            // if the client gave up before offering anything.
            EXPECT_NE(out.find("handshake failure"), std::string::npos) << out;
            EXPECT_NE(out.find("Cipher is (NONE)"), std::string::npos) << out;
        }
    }
    ::kill(srv->Pid(), SIGTERM);
}

TEST_F(ToolsTest, POP3PreludeWithSTLS) {
    int port = 0;
    auto srv = StartServer({"--once", "--pop3"}, port);
    std::string out;
    const int rc = RunClient({"--connect", "127.0.0.1:" + std::to_string(port), "--pop3", "--trust", TestPKI().rsaCert},
                             "CAPA\nQUIT\n", out);
    EXPECT_EQ(rc, 0) << out;
    // Replies to the two input commands are all that may appear, so the exchange before TLS must
    // stay out of the output. The list sent inside TLS names USER and no STLS.
    EXPECT_EQ(out, "+OK Capability list follows\nUSER\n.\n+OK bye\n");
    EXPECT_EQ(srv->Wait(kWait), 0);
    // STLS is not in the client's input, so finding it in the log proves that the client sent it
    // by itself.
    EXPECT_NE(srv->Output().find("plain: STLS"), std::string::npos);
}

TEST_F(ToolsTest, FailuresGiveAReasonAndANonZeroExit) {
    {
        int port = 0;
        auto srv = StartServer({"--once"}, port);
        std::string out;
        const int rc = RunClient({"--connect", "127.0.0.1:" + std::to_string(port), "--trust", TestPKI().otherCert},
                                 "x\n", out);
        EXPECT_EQ(rc, 3);
        // The trusted file counts as pinned and as an authority: the same
        // subject with another key fails on the signature.
        EXPECT_NE(out.find("tlsclient: handshake failed: signature of certificate \"localhost\" does not verify "
                           "(sent alert 42 bad_certificate)"),
                  std::string::npos)
            << out;
        // The alert 42 that the client reports as sent must turn up at the other end as received.
        srv->Wait(kWait);
        EXPECT_NE(srv->Output().find("received Fatal alert 42 = bad certificate"), std::string::npos) << srv->Output();
    }
    {
        // A TLS 1.3 server that wants a client certificate says so only
        // after the handshake, by an alert the client must name.
        const int port = tlspeer::FreePort();
        // -Verify with a capital V makes a client certificate mandatory, where -verify would just
        // ask for one. -naccept 1 ends s_server after one connection, so the Wait below can
        // return.
        auto srv = Process::Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                   TestPKI().rsaCert, "-key", TestPKI().rsaKey, "-naccept", "1", "-tls1_3", "-Verify",
                                   "1"});
        ASSERT_TRUE(srv && srv->WaitFor("ACCEPT", kWait));
        std::string out;
        const int rc = RunClient({"--connect", "127.0.0.1:" + std::to_string(port), "--trust", TestPKI().rsaCert,
                                  "--servername", "localhost", "--wait", "10"},
                                 "", out);
        // The status is 4 and not 3 because a TLS 1.3 client completes its handshake before the
        // server has judged the missing certificate.
        EXPECT_EQ(rc, 4) << out;
        EXPECT_NE(out.find("tlsclient: the server ended the session with alert 116 certificate_required"),
                  std::string::npos)
            << out;
        srv->Wait(kWait);
    }
    std::string out;
    EXPECT_EQ(RunClient({"--connect", "127.0.0.1:1"}, "", out), 64);
    EXPECT_NE(out.find("no trust anchor"), std::string::npos) << out;
    // --anonymous gets past the trust anchor check tested just above, so the suite code is what
    // stops the client.
    EXPECT_EQ(RunClient({"--connect", "127.0.0.1:1", "--anonymous", "--suites", "C02D"}, "", out), 64);
    EXPECT_NE(out.find("unknown or unsupported cipher suite code C02D"), std::string::npos) << out;
}

TEST_F(ToolsTest, HelpIsAnAnswerNotAUsageError) {
    for (const std::string& tool : {client, server}) {
        for (const char* flag : {"--help", "-h"}) {
            std::string out;
            // The shell gets the tool as $0 and the flag as $1, so paths with spaces stay whole.
            // It discards stderr, so the help must come on stdout.
            ASSERT_TRUE(tlspeer::Run({"/bin/sh", "-c", "\"$0\" \"$1\" 2>/dev/null", tool, flag}, &out, kWait))
                << tool << " " << flag;
            const std::string name = fs::path(tool).filename().string();
            // rfind from position 0 can match only at the start, so nothing may precede the usage
            // line.
            EXPECT_EQ(out.rfind("usage: " + name + " ", 0), 0u) << out;
            EXPECT_NE(out.find("Exit status:"), std::string::npos) << out;
        }
    }
}

TEST_F(ToolsTest, ResumptionSurvivesRestartsOfBothTools) {
    // Both directories outlive the processes and carry what the first run saves over to the
    // second.
    const std::string state = (dir.path / "server").string(), cache = (dir.path / "client").string();
    fs::create_directories(state);
    fs::create_directories(cache);
    std::vector<std::string> verdicts;
    // The same port both times: a client session belongs to one port.
    const std::string fixed = std::to_string(tlspeer::FreePort());
    for (int run = 0; run < 2; ++run) {
        int port = 0;
        auto srv = StartServer({"--state-dir", state, "--port", fixed}, port);
        std::string out;
        // The session cache is TLS 1.2's (TLS 1.3 tickets die with the server's key).
        const int rc = RunClient({"--connect", "127.0.0.1:" + std::to_string(port), "--trust", TestPKI().rsaCert,
                                  "--cache", cache, "--verbose", "--tls1.2"},
                                 "ping\n", out);
        EXPECT_EQ(rc, 0) << out;
        verdicts.push_back(out.find("tlsclient: resumed") != std::string::npos ? "resumed" : "new");
        ::kill(srv->Pid(), SIGTERM);
        // Besides checking the status, this wait makes sure the old server is gone before the next
        // one binds the same port and reads the same state directory.
        EXPECT_EQ(srv->Wait(kWait), 0);
    }
    // "new" shows that the first run had nothing to resume, "resumed" that fresh processes on both
    // sides picked up the saved session.
    EXPECT_EQ(verdicts, (std::vector<std::string>{"new", "resumed"}));
    EXPECT_TRUE(fs::exists(fs::path(state) / "sessions.bin"));
    EXPECT_TRUE(fs::exists(fs::path(cache) / "sessions.bin"));
}

TEST_F(ToolsTest, ASessionSavedWithoutTrustNeverPassesForTheTrustedServer) {
    // The server holds otherCert. An anonymous run caches a session; a run
    // that trusts rsaCert must fail on the certificate, not resume.
    const std::string cache = (dir.path / "client").string();
    fs::create_directories(cache);
    int port = 0;
    std::vector<std::string> cmd = {server, "--port", "0", "--cert", TestPKI().otherCert, "--key", TestPKI().otherKey};
    auto srv = Process::Spawn(cmd);
    const std::string mark = "tlsserver: listening on 127.0.0.1:";
    ASSERT_TRUE(srv && srv->WaitFor(mark, kWait));
    srv->WaitFor("\n", 1000);
    const std::string banner = srv->Output();
    port = std::atoi(banner.c_str() + banner.find(mark) + mark.size());
    const std::string at = "127.0.0.1:" + std::to_string(port);
    std::string out;
    // On TLS 1.2, whose sessions the cache keeps.
    EXPECT_EQ(RunClient({"--connect", at, "--anonymous", "--cache", cache, "--verbose", "--tls1.2"}, "ping\n", out), 0)
        << out;
    // Same address and cache as the anonymous run, so its saved session is at hand. A resumed TLS
    // 1.2 handshake carries no certificate, so a certificate check can fail here only if the
    // session is left unused.
    EXPECT_EQ(RunClient({"--connect", at, "--trust", TestPKI().rsaCert, "--servername", "localhost", "--cache", cache,
                         "--verbose", "--tls1.2"},
                        "ping\n", out),
              3)
        << out;
    EXPECT_EQ(out.find("tlsclient: resumed"), std::string::npos) << out;
    // Connecting by address to a CA-issued certificate for another name fails
    // on the identity, not silently passes.
    ::kill(srv->Pid(), SIGTERM);
    srv->Wait(kWait);
    const std::string chain = (dir.path / "other-chain.pem").string();
    {
        // The inner block closes and so flushes the file before the server opens it. The server's
        // own certificate goes first and the intermediate after it, the order in which TLS sends a
        // chain.
        std::ofstream f(chain);
        f << std::ifstream(TestPKI().otherNameCert).rdbuf() << std::ifstream(TestPKI().interCert).rdbuf();
    }
    cmd = {server, "--port", "0", "--cert", chain, "--key", TestPKI().otherNameKey};
    srv = Process::Spawn(cmd);
    ASSERT_TRUE(srv && srv->WaitFor(mark, kWait));
    srv->WaitFor("\n", 1000);
    const std::string banner2 = srv->Output();
    port = std::atoi(banner2.c_str() + banner2.find(mark) + mark.size());
    EXPECT_EQ(RunClient({"--connect", "127.0.0.1:" + std::to_string(port), "--trust", TestPKI().caCert}, "x\n", out), 3)
        << out;
    EXPECT_NE(out.find("is not for 127.0.0.1"), std::string::npos) << out;
    ::kill(srv->Pid(), SIGTERM);
    srv->Wait(kWait);
}

}  // namespace
