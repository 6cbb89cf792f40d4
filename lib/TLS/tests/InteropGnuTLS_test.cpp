// GnuTLS as the peer: gnutls-cli against our server and gnutls-serv against
// our client on every suite both have, each with resumption; gnutls-serv's
// default (optional) client-certificate request; a rehandshake refused.
#include <gtest/gtest.h>

#include "TLSPeers.h"

namespace {

using TLSCipherSuites::CipherSuite;
using tlspeer::Process;
using tlspeer::TestPKI;

// The same 20000 serves as our side's handshake timeout (timeoutMs) and as the limit when waiting
// for a GnuTLS program's output or exit. Only the wait for "done" is shorter.
constexpr int kWait = 20000;

// Runs both programs, since the tests need each role. The text they print is dropped and only
// success counts; if gnutls-cli fails, gnutls-serv is not tried.
bool GnuTLSAvailable() {
    std::string out;
    return tlspeer::Run({"gnutls-cli", "--version"}, &out, 10000) && tlspeer::Run({"gnutls-serv", "--version"}, &out, 10000);
}

// Gives each test its own TLSEnv. A test in which we are the server must call
// ServeSingleCertificate on it before it constructs OurServer; tests of our client alone need no
// certificate there and pin the peer's instead.
class GnuTLSInterop : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the bodies use env and
    // TestPKI() unchecked. The openssl check comes before TestPKI(), which needs that program. On
    // a skip env stays null, and the reset in TearDown is then a no-op.
    void SetUp() override {
        if (!GnuTLSAvailable()) GTEST_SKIP() << "gnutls-cli/gnutls-serv are not installed (package gnutls-bin)";
        if (!tlspeer::OpenSSLAvailable()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(TestPKI().ok) << "test PKI could not be made with the openssl CLI";
        env = std::make_unique<tlspeer::TLSEnv>();
    }
    void TearDown() override { env.reset(); }

    // Starts from NONE, so nothing but the named suite can be negotiated. The leading "+" of suite
    // and groups is added here, and further items bring their own: "RSA:+AES-128-CBC:+SHA1"
    // becomes
    // "NONE:+VERS-TLS1.2:+RSA:+AES-128-CBC:+SHA1:+COMP-NULL:+SIGN-ALL:+GROUP-ALL:+CTYPE-X509".
    static std::string Priority(const char* suite, const char* groups = "GROUP-ALL") {
        return std::string("NONE:+VERS-TLS1.2:+") + suite + ":+COMP-NULL:+SIGN-ALL:+" + groups + ":+CTYPE-X509";
    }

    // gnutls-serv in echo mode on a free port; extra arguments appended.
    std::unique_ptr<Process> StartServer(const char* suite, std::vector<std::string> extra, int& port) {
        // Handed back through the reference, because the caller needs the number to connect.
        port = tlspeer::FreePort();
        std::vector<std::string> cmd = {"gnutls-serv", "--port", std::to_string(port), "--x509certfile",
                                        TestPKI().rsaCert, "--x509keyfile", TestPKI().rsaKey, "--echo",
                                        "--priority", Priority(suite)};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        auto p = Process::Spawn(cmd);
        // ADD_FAILURE marks the test failed but does not stop it, so the process is still returned
        // and the caller goes on to its handshake.
        if (p && !p->WaitFor("listening", kWait)) ADD_FAILURE() << "gnutls-serv did not start:\n" << p->Output();
        // The result is ignored on purpose: a server that never prints "done" costs a short delay,
        // not a failure.
        if (p) p->WaitFor("done", 2000);
        return p;
    }

    // Holds the served certificate and the captured log for one test. The extended master secret
    // test replaces it between roles to start with an empty log.
    std::unique_ptr<tlspeer::TLSEnv> env;
};

// Every suite of ours that GnuTLS also has (it has no ECDH_anon suites),
// in its priority-string form.
struct SuiteCase {
    // Key exchange, cipher and MAC joined by ":+", without a leading "+", as Priority expects it.
    const char* gnutls;
    CipherSuite suite;
    // Copied to Options::unauthenticated when we are the client; the server test ignores it and
    // relies on naming the suite. It is set for the anonymous DH suite and also for the NULL
    // cipher one, although that suite does use a certificate.
    bool unauthenticated;
};

// Each row must name the same suite twice, once for each side, or the handshake finds nothing in
// common. AEAD suites take "+AEAD" where the others name a MAC: the SHA256 or SHA384 at the end of
// their TLS names is the PRF hash, not a record MAC.
const SuiteCase kSuites[] = {
    {"RSA:+ARCFOUR-128:+MD5", CipherSuite::TLS_RSA_WITH_RC4_128_MD5, false},
    {"RSA:+ARCFOUR-128:+SHA1", CipherSuite::TLS_RSA_WITH_RC4_128_SHA, false},
    {"RSA:+3DES-CBC:+SHA1", CipherSuite::TLS_RSA_WITH_3DES_EDE_CBC_SHA, false},
    {"RSA:+AES-128-CBC:+SHA1", CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, false},
    {"RSA:+AES-256-CBC:+SHA1", CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA, false},
    {"RSA:+AES-128-CBC:+SHA256", CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA256, false},
    {"RSA:+AES-256-CBC:+SHA256", CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA256, false},
    {"ANON-DH:+AES-256-CBC:+SHA256", CipherSuite::TLS_DH_anon_WITH_AES_256_CBC_SHA256, true},
    {"DHE-RSA:+3DES-CBC:+SHA1", CipherSuite::TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA, false},
    {"DHE-RSA:+AES-128-CBC:+SHA1", CipherSuite::TLS_DHE_RSA_WITH_AES_128_CBC_SHA, false},
    {"DHE-RSA:+AES-256-CBC:+SHA1", CipherSuite::TLS_DHE_RSA_WITH_AES_256_CBC_SHA, false},
    {"DHE-RSA:+AES-128-CBC:+SHA256", CipherSuite::TLS_DHE_RSA_WITH_AES_128_CBC_SHA256, false},
    {"DHE-RSA:+AES-256-CBC:+SHA256", CipherSuite::TLS_DHE_RSA_WITH_AES_256_CBC_SHA256, false},
    {"ECDHE-RSA:+NULL:+SHA1", CipherSuite::TLS_ECDHE_RSA_WITH_NULL_SHA, true},
    {"ECDHE-RSA:+3DES-CBC:+SHA1", CipherSuite::TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA, false},
    {"ECDHE-RSA:+AES-128-CBC:+SHA1", CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, false},
    {"ECDHE-RSA:+AES-256-CBC:+SHA1", CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA, false},
    {"ECDHE-RSA:+AES-128-CBC:+SHA256", CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256, false},
    {"ECDHE-RSA:+AES-256-CBC:+SHA384", CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384, false},
    {"ECDHE-RSA:+AES-128-GCM:+AEAD", CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, false},
    {"ECDHE-RSA:+AES-256-GCM:+AEAD", CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, false},
    {"ECDHE-RSA:+CHACHA20-POLY1305:+AEAD", CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, false},
    {"DHE-RSA:+AES-128-GCM:+AEAD", CipherSuite::TLS_DHE_RSA_WITH_AES_128_GCM_SHA256, false},
    {"DHE-RSA:+AES-256-GCM:+AEAD", CipherSuite::TLS_DHE_RSA_WITH_AES_256_GCM_SHA384, false},
    {"DHE-RSA:+CHACHA20-POLY1305:+AEAD", CipherSuite::TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256, false},
    {"RSA:+AES-128-GCM:+AEAD", CipherSuite::TLS_RSA_WITH_AES_128_GCM_SHA256, false},
    {"RSA:+AES-256-GCM:+AEAD", CipherSuite::TLS_RSA_WITH_AES_256_GCM_SHA384, false},
};

// With --resume, gnutls-cli connects, disconnects and connects again with the saved session, so
// each row yields two results in order: the full handshake, then the resumed one.
TEST_F(GnuTLSInterop, EveryCommonSuiteWithResumptionOurServer) {
    env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
    for (const SuiteCase& c : kSuites) {
        SCOPED_TRACE(c.gnutls);
        TLSHandshake::Options o;
        o.suites = {c.suite};  // RC4 and the unauthenticated suites only when named
        o.timeoutMs = kWait;
        // Two connections, to match the pair that --resume makes.
        tlspeer::OurServer server(o, 2);
        // Elliptic groups only: a client naming RFC 7919 groups gets no DHE on
        // group 14 (below).
        auto cli = Process::Spawn({"gnutls-cli", "-p", std::to_string(server.Port()), "127.0.0.1", "--x509cafile",
                                   TestPKI().rsaCert, "--sni-hostname", "localhost", "--verify-hostname", "localhost",
                                   "--resume", "--priority", Priority(c.gnutls, "GROUP-EC-ALL")});
        // A failed ASSERT leaves the whole test, so the rows after it are not tried; the EXPECTs
        // below let the loop go on.
        ASSERT_TRUE(cli);
        // Written before the handshake is known to be done; the text waits in the pipe until
        // gnutls-cli reads its input. Closing stdin then gives it an end of file, so that it exits
        // by itself and Wait can return 0.
        cli->Write("gnutls line\n");
        cli->CloseStdin();
        EXPECT_EQ(cli->Wait(kWait), 0) << cli->Output();
        const std::string out = cli->Output();
        EXPECT_NE(out.find("This is a resumed session"), std::string::npos) << out;
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
        EXPECT_FALSE(results[0].outcome.resumed);
        EXPECT_TRUE(results[1].ok) << results[1].outcome.failure;
        EXPECT_TRUE(results[1].outcome.resumed);
        // Checked on the resumed connection only: a TLS 1.2 session keeps its cipher suite when
        // resumed, so this speaks for the first handshake as well.
        EXPECT_EQ(results[1].outcome.suite, c.suite);
        // The line is expected on the second connection, because gnutls-cli turns to its input
        // only after reconnecting.
        EXPECT_EQ(results[1].lines, std::vector<std::string>{"gnutls line"});
    }
}

// GnuTLS's own defaults, held to TLS 1.2: an AEAD suite and X25519.
TEST_F(GnuTLSInterop, DefaultsOfGnuTLSClientWithResumptionOurServer) {
    env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
    // The suites are left unset, so this exercises our default selection against GnuTLS's, unlike
    // the test above, which forces one suite per row.
    TLSHandshake::Options o;
    o.timeoutMs = kWait;
    tlspeer::OurServer server(o, 2);
    auto cli = Process::Spawn({"gnutls-cli", "-p", std::to_string(server.Port()), "127.0.0.1", "--x509cafile",
                               TestPKI().rsaCert, "--sni-hostname", "localhost", "--verify-hostname", "localhost",
                               "--resume", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"});
    ASSERT_TRUE(cli);
    cli->Write("defaults\n");
    cli->CloseStdin();
    EXPECT_EQ(cli->Wait(kWait), 0) << cli->Output();
    EXPECT_NE(cli->Output().find("This is a resumed session"), std::string::npos) << cli->Output();
    const auto results = server.Results();
    ASSERT_EQ(results.size(), 2u);
    // An ASSERT, since the outcome fields read next mean little after a failed handshake.
    ASSERT_TRUE(results[0].ok) << results[0].outcome.failure;
    EXPECT_TRUE(TLSCipherSuites::IsAEAD(results[0].outcome.suite)) << TLSHandshake::Summary(results[0].outcome);
    // IsAEAD alone would also accept a static RSA suite with GCM. That key exchange has neither a
    // group nor a signature, so this check and the next one establish that an ephemeral, signed
    // exchange took place.
    EXPECT_EQ(results[0].outcome.group, TLSECgroups::ECgroup::x25519);
    EXPECT_NE(results[0].outcome.signatureScheme, 0) << TLSHandshake::Summary(results[0].outcome);
    EXPECT_TRUE(results[1].ok && results[1].outcome.resumed) << results[1].outcome.failure;
}

TEST_F(GnuTLSInterop, DefaultsOfGnuTLSServerWithResumptionOurClient) {
    const int port = tlspeer::FreePort();
    auto srv = Process::Spawn({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", TestPKI().rsaCert,
                               "--x509keyfile", TestPKI().rsaKey, "--echo", "--priority",
                               "NORMAL:-VERS-ALL:+VERS-TLS1.2"});
    // If the spawn fails, srv is null, so the message tests it again before asking for output.
    ASSERT_TRUE(srv && srv->WaitFor("listening", kWait)) << (srv ? srv->Output() : "");
    srv->WaitFor("done", 2000);
    TLSHandshake::Options o;
    // The test certificate is pinned by its DER form, which lets our client accept it without a
    // public CA.
    o.trust.pinned.push_back(tlspeer::CertDER(TestPKI().rsaCert));
    o.timeoutMs = kWait;
    const auto r = tlspeer::RunOurClient(port, o, {"defaults"});
    ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << srv->Output();
    EXPECT_TRUE(TLSCipherSuites::IsAEAD(r.outcome.suite)) << TLSHandshake::Summary(r.outcome);
    EXPECT_EQ(r.outcome.group, TLSECgroups::ECgroup::x25519);
    EXPECT_EQ(r.replies, std::vector<std::string>{"defaults"});
    // Uses the same port, options and server process as the first run, so the session saved there
    // can be offered again.
    const auto again = tlspeer::RunOurClient(port, o, {"again"});
    ASSERT_TRUE(again.ok) << again.outcome.failure;
    EXPECT_TRUE(again.outcome.resumed);
    EXPECT_EQ(again.outcome.suite, r.outcome.suite);
}

// An ECDSA certificate, GnuTLS's defaults held to TLS 1.2, in both roles, each resumed.
TEST_F(GnuTLSInterop, ECDSACertificateWithResumptionBothRoles) {
    const auto& k = TestPKI();
    // The certificate and key members point into the TestPKI() object bound to k, so nothing is
    // copied and that object must outlive the loop.
    const struct {
        const char* curve;
        const std::string* cert;
        const std::string* key;
        const char* signature;  // as gnutls-cli describes it: the curve's hash
    } certs[] = {{"P-256", &k.ecCert, &k.ecKeySEC1, "-(ECDSA-SHA256)-"}, {"P-384", &k.ec384Cert, &k.ec384Key, "-(ECDSA-SHA384)-"}};
    for (const auto& c : certs) {
        {
            SCOPED_TRACE(std::string("our server, ") + c.curve);
            // Replaces the certificate of the previous round, and has to come before OurServer is
            // built for this one.
            env->ServeSingleCertificate(*c.cert, *c.key);
            TLSHandshake::Options o;
            o.timeoutMs = kWait;
            tlspeer::OurServer server(o, 2);
            auto cli = Process::Spawn({"gnutls-cli", "-p", std::to_string(server.Port()), "127.0.0.1", "--x509cafile",
                                       *c.cert, "--sni-hostname", "localhost", "--verify-hostname", "localhost",
                                       "--resume", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"});
            ASSERT_TRUE(cli);
            cli->Write("ecdsa line\n");
            cli->CloseStdin();
            EXPECT_EQ(cli->Wait(kWait), 0) << cli->Output();
            EXPECT_NE(cli->Output().find(c.signature), std::string::npos) << cli->Output();
            EXPECT_NE(cli->Output().find("This is a resumed session"), std::string::npos) << cli->Output();
            const auto results = server.Results();
            ASSERT_EQ(results.size(), 2u);
            ASSERT_TRUE(results[0].ok) << results[0].outcome.failure;
            EXPECT_EQ(TLSCipherSuites::ChosenKX(results[0].outcome.suite),
                      TLSKeyExchange::KeyExchangeAlgorithm::ECDHE_ECDSA);
            // In TLS 1.2 the low byte of the scheme is the signature algorithm, and 3 is ECDSA:
            // 0x0403 (with SHA-256) and 0x0503 (with SHA-384) both give 3, while RSA's 0x0401
            // would give 1. The hash is checked through gnutls-cli's description above.
            EXPECT_EQ(results[0].outcome.signatureScheme & 0xFF, 3);
            EXPECT_TRUE(results[1].ok && results[1].outcome.resumed) << results[1].outcome.failure;
            EXPECT_EQ(results[1].lines, std::vector<std::string>{"ecdsa line"});
        }
        {
            SCOPED_TRACE(std::string("our client, ") + c.curve);
            const int port = tlspeer::FreePort();
            auto srv = Process::Spawn({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", *c.cert,
                                       "--x509keyfile", *c.key, "--echo", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"});
            ASSERT_TRUE(srv && srv->WaitFor("listening", kWait)) << (srv ? srv->Output() : "");
            srv->WaitFor("done", 2000);
            TLSHandshake::Options o;
            o.trust.pinned.push_back(tlspeer::CertDER(*c.cert));
            o.timeoutMs = kWait;
            const auto r = tlspeer::RunOurClient(port, o, {"ecdsa line"});
            ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << srv->Output();
            EXPECT_EQ(TLSCipherSuites::ChosenKX(r.outcome.suite), TLSKeyExchange::KeyExchangeAlgorithm::ECDHE_ECDSA);
            // Checks only that a curve was recorded for the server's signature, not which one.
            EXPECT_TRUE(r.outcome.signatureCurve.has_value());
            EXPECT_EQ(r.replies, std::vector<std::string>{"ecdsa line"});
            const auto again = tlspeer::RunOurClient(port, o, {"again"});
            ASSERT_TRUE(again.ok) << again.outcome.failure;
            EXPECT_TRUE(again.outcome.resumed);
            EXPECT_EQ(again.outcome.suite, r.outcome.suite);
        }
    }
}

// RFC 7919 §4: gnutls-cli naming only finite-field groups gets no DHE suite on group 14 from
// our server: a suite without it when it offers one, else insufficient_security.
TEST_F(GnuTLSInterop, FiniteFieldGroupsOnlyGetNoDHEOnGroup14) {
    env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
    // The first case offers DHE alone, which leaves our server no suite to pick, and alert 71 is
    // insufficient_security. The second adds plain RSA key exchange, so the handshake succeeds
    // with that and the description shows it.
    const struct {
        const char* suites;
        const char* expect;
    } cases[] = {{"DHE-RSA:+AES-128-CBC:+SHA1", "Received alert [71]"},
                 {"DHE-RSA:+RSA:+AES-128-CBC:+SHA1", "(RSA)-(AES-128-CBC)-(SHA1)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suites);
        TLSHandshake::Options o;
        o.timeoutMs = kWait;
        tlspeer::OurServer server(o, 1);
        auto cli = Process::Spawn({"gnutls-cli", "-p", std::to_string(server.Port()), "127.0.0.1", "--x509cafile",
                                   TestPKI().rsaCert, "--sni-hostname", "localhost", "--verify-hostname", "localhost",
                                   "--priority", Priority(c.suites, "GROUP-FFDHE2048:+GROUP-FFDHE3072")});
        ASSERT_TRUE(cli);
        cli->Write("ffdhe line\n");
        cli->CloseStdin();
        // The exit status is not checked, because in the first case the handshake is meant to
        // fail. The client's output decides both cases.
        cli->Wait(kWait);
        EXPECT_NE(cli->Output().find(c.expect), std::string::npos) << cli->Output();
        // Collected but not judged: a failed connection is the right result in the first case.
        server.Results();
    }
}

TEST_F(GnuTLSInterop, EveryCommonSuiteWithResumptionOurClient) {
    // gnutls-serv asks for a client certificate by default, optionally: our
    // client answers with an empty Certificate (RFC 5246 §7.4.6).
    for (const SuiteCase& c : kSuites) {
        SCOPED_TRACE(c.gnutls);
        int port = 0;
        // A new gnutls-serv for each row, since its priority string fixes the one suite it speaks.
        // No extra arguments, so its optional certificate request stays on.
        auto srv = StartServer(c.gnutls, {}, port);
        TLSHandshake::Options o;
        o.suites = {c.suite};
        // Naming the suite is not the whole opt-in for our client: the two rows without
        // authentication or encryption set this flag as well.
        o.unauthenticated = c.unauthenticated;
        o.trust.pinned.push_back(tlspeer::CertDER(TestPKI().rsaCert));
        o.timeoutMs = kWait;
        const auto first = tlspeer::RunOurClient(port, o, {"first line"});
        ASSERT_TRUE(first.ok) << first.outcome.failure << "\n" << srv->Output();
        // Guards against a session left over from an earlier row being resumed, which would skip
        // the full key exchange this row is there to test.
        EXPECT_FALSE(first.outcome.resumed);
        EXPECT_EQ(first.outcome.suite, c.suite);
        EXPECT_EQ(first.replies, std::vector<std::string>{"first line"});
        const auto second = tlspeer::RunOurClient(port, o, {"second line"});
        ASSERT_TRUE(second.ok) << second.outcome.failure << "\n" << srv->Output();
        EXPECT_TRUE(second.outcome.resumed);
        EXPECT_EQ(second.replies, std::vector<std::string>{"second line"});
    }
    // The log spans all rows, so this shows that at least one server asked. It could not be
    // demanded of each row, as TLS forbids an anonymous server to request a client certificate.
    EXPECT_TRUE(env->Log().Contains("Server asks for a client certificate; this client sends none"));
}

TEST_F(GnuTLSInterop, ExtendedMasterSecretWhenBothSidesOfferIt) {
    // RFC 7627 in both roles: in force when GnuTLS offers it too (a wrong
    // derivation would fail the Finished check), and a peer without it still
    // gets the classic master secret.
    const struct {
        const char* name;
        const char* priority;
        // Compared for equality with what each side reports, so the false case also proves that
        // the extension is absent rather than merely not looked for.
        bool ems;
    } cases[] = {{"GnuTLS offers it", "NORMAL:-VERS-ALL:+VERS-TLS1.2", true},
                 {"GnuTLS does not", "NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_SESSION_HASH", false}};
    const std::string inUse = "extended master secret in use (RFC 7627)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("our server");
            // The explicit reset matters: assigning the result of make_unique directly would
            // construct the new environment while the old one still existed.
            env.reset();  // one log capture at a time: a fresh log per role
            env = std::make_unique<tlspeer::TLSEnv>();
            // The certificate went with the old environment, so it has to be set again.
            env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
            TLSHandshake::Options o;
            o.timeoutMs = kWait;
            tlspeer::OurServer server(o, 1);
            auto cli = Process::Spawn({"gnutls-cli", "-p", std::to_string(server.Port()), "127.0.0.1", "--x509cafile",
                                       TestPKI().rsaCert, "--verify-hostname", "localhost", "--priority", c.priority});
            ASSERT_TRUE(cli);
            cli->Write("ems line\n");
            cli->CloseStdin();
            EXPECT_EQ(cli->Wait(kWait), 0) << cli->Output();
            EXPECT_EQ(cli->Output().find("Options: extended master secret") != std::string::npos, c.ems)
                << cli->Output();
            const auto results = server.Results();
            ASSERT_EQ(results.size(), 1u);
            EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
            EXPECT_EQ(results[0].lines, std::vector<std::string>{"ems line"});
            EXPECT_EQ(env->Log().Contains(inUse), c.ems);
        }
        {
            SCOPED_TRACE("our client");
            // Without a fresh log, the message left by the server block would satisfy the client's
            // check in the true case and break it in the false one.
            env.reset();  // one log capture at a time: a fresh log per role
            env = std::make_unique<tlspeer::TLSEnv>();
            const int port = tlspeer::FreePort();
            auto srv = Process::Spawn({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", TestPKI().rsaCert,
                                  "--x509keyfile", TestPKI().rsaKey, "--echo", "--priority", c.priority});
            ASSERT_TRUE(srv && srv->WaitFor("listening", kWait)) << (srv ? srv->Output() : "");
            srv->WaitFor("done", 2000);
            TLSHandshake::Options o;
            o.trust.pinned.push_back(tlspeer::CertDER(TestPKI().rsaCert));
            o.timeoutMs = kWait;
            const auto r = tlspeer::RunOurClient(port, o, {"ems line"});
            ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << srv->Output();
            EXPECT_EQ(r.replies, std::vector<std::string>{"ems line"});
            EXPECT_EQ(env->Log().Contains(inUse), c.ems);
        }
    }
}

// StartServer's priority allows TLS 1.2 only, and there the server judges the client's certificate
// before sending its own Finished. The refusal therefore reaches our client during the handshake;
// in TLS 1.3 the client could finish first and learn of it later.
TEST_F(GnuTLSInterop, AServerThatRequiresAClientCertificateEndsTheHandshake) {
    int port = 0;
    auto srv = StartServer("ECDHE-RSA:+AES-128-CBC:+SHA1", {"--require-client-cert"}, port);
    TLSHandshake::Options o;
    o.trust.pinned.push_back(tlspeer::CertDER(TestPKI().rsaCert));
    o.timeoutMs = kWait;
    const auto r = tlspeer::RunOurClient(port, o, {"x"});
    EXPECT_FALSE(r.ok);
    // A failed run alone could also be a timeout; a received alert shows that the server itself
    // refused.
    EXPECT_TRUE(r.outcome.alertReceived.has_value()) << r.outcome.failure;
}

TEST_F(GnuTLSInterop, RehandshakeIsRefusedWithoutAStall) {
    // gnutls-cli retries after each no_renegotiation warning and finally
    // gives up; what matters is that every attempt is answered at once.
    env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
    TLSHandshake::Options o;
    o.timeoutMs = kWait;
    // One connection is enough, because a rehandshake runs inside the existing connection.
    tlspeer::OurServer server(o, 1);
    auto cli = Process::Spawn({"gnutls-cli", "-p", std::to_string(server.Port()), "127.0.0.1", "--x509cafile",
                               TestPKI().rsaCert, "--verify-hostname", "localhost", "--rehandshake", "--priority",
                               "NORMAL:-VERS-ALL:+VERS-TLS1.2"});
    ASSERT_TRUE(cli);
    cli->CloseStdin();
    // Any exit status but -1 will do, since gnutls-cli may report an error when it gives up. What
    // is excluded is a client left waiting for an answer until the limit ran out.
    EXPECT_NE(cli->Wait(kWait), -1) << "gnutls-cli had to be killed:\n" << cli->Output();
    const std::string out = cli->Output();
    // Alert 100 is no_renegotiation. The client's output shows that it arrived, and the log line
    // checked below shows that our server sent it in reply to a ClientHello.
    EXPECT_NE(out.find("Received alert [100]"), std::string::npos) << out;
    server.Results();
    EXPECT_TRUE(env->Log().Contains("renegotiation refused: ClientHello answered with no_renegotiation"));
}

}  // namespace
