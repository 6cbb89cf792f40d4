// Our client role against OpenSSL's s_server: every suite OpenSSL still
// has, each curve, the DHE group, authentication, resumption, and the
// failures a real server can cause.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CryptCpu.h"
#include "TLSPeers.h"
#include "TLSsessID.h"

namespace {

using TLSCipherSuites::CipherSuite;
using tlspeer::Process;
using tlspeer::TestPKI;

constexpr int kWait = 20000;

class ClientInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tlspeer::OpenSSLAvailable()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(TestPKI().ok) << "test PKI could not be made with the openssl CLI";
        env = std::make_unique<tlspeer::TLSEnv>();
    }
    void TearDown() override { env.reset(); }

    // s_server on a free port; extra arguments are appended.
    std::unique_ptr<Process> StartServer(std::vector<std::string> extra, const std::string& cert = TestPKI().rsaCert,
                                         const std::string& key = TestPKI().rsaKey, int accepts = 1) {
        port = tlspeer::FreePort();
        std::vector<std::string> cmd = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                        "-cert", cert, "-key", key, "-rev", "-naccept", std::to_string(accepts)};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        auto p = Process::Spawn(cmd);
        if (p && !p->WaitFor("ACCEPT", kWait)) ADD_FAILURE() << "s_server did not start:\n" << p->Output();
        return p;
    }

    TLSHandshake::Options Pinned() {
        TLSHandshake::Options o;
        o.trust.pinned.push_back(tlspeer::CertDER(TestPKI().rsaCert));
        o.timeoutMs = kWait;
        return o;
    }

    std::unique_ptr<tlspeer::TLSEnv> env;
    int port = 0;
};

TEST_F(ClientInterop, EverySuiteOpenSSLProvidesWithResumption) {
    for (const tlspeer::SuiteCase& c : tlspeer::kOpenSSLSuites) {
        SCOPED_TRACE(c.name);
        const std::string cipher = c.unauthenticated ? std::string(c.name) + ":@SECLEVEL=0" : c.name;
        auto server = StartServer({"-tls1_2", "-cipher", cipher}, TestPKI().rsaCert, TestPKI().rsaKey, 2);
        TLSHandshake::Options o = Pinned();
        o.suites = {c.suite};
        o.unauthenticated = c.unauthenticated;
        const auto r = tlspeer::RunOurClient(port, o, {"hello kelvor", "second line"});
        ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
        EXPECT_FALSE(r.outcome.resumed);
        EXPECT_EQ(r.outcome.suite, c.suite);
        EXPECT_EQ(r.replies, (std::vector<std::string>{"rovlek olleh", "enil dnoces"}));
        const auto again = tlspeer::RunOurClient(port, o, {"again"});
        ASSERT_TRUE(again.ok) << again.outcome.failure << "\n" << server->Output();
        EXPECT_TRUE(again.outcome.resumed);
        EXPECT_EQ(again.outcome.suite, c.suite);
        EXPECT_EQ(again.replies, std::vector<std::string>{"niaga"});
        EXPECT_EQ(server->Wait(kWait), 0) << server->Output();
    }
}

TEST_F(ClientInterop, DefaultOfferNeverIncludesUnauthenticatedSuites) {
    // A server that only has anonymous and NULL suites finds nothing in common.
    auto server = StartServer({"-tls1_2", "-cipher", "aNULL:eNULL:@SECLEVEL=0"});
    const auto r = tlspeer::RunOurClient(port, Pinned(), {"x"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.outcome.alertReceived, std::optional<std::uint8_t>(40));
    EXPECT_TRUE(env->Log().Contains("received Fatal alert 40 = handshake failure"));
    // The user learns why, and what this side offered.
    // Forward-secret AEAD first: AES-GCM where the processor has AES instructions, else ChaCha20;
    // the ECDSA suite before its RSA twin.
    const std::string first = CryptCpu::UseAesNi() ? "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"
                                                   : "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256";
    EXPECT_NE(r.outcome.failure.find("no cipher suite or key type in common; offered: " + first), std::string::npos)
        << r.outcome.failure;
    EXPECT_NE(r.outcome.failure.find("TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"), std::string::npos) << r.outcome.failure;
    EXPECT_NE(r.outcome.failure.find("TLS_RSA_WITH_AES_128_CBC_SHA"), std::string::npos) << r.outcome.failure;
    EXPECT_EQ(r.outcome.failure.find("anon"), std::string::npos) << r.outcome.failure;
}

TEST_F(ClientInterop, EachCurve) {
    const struct {
        const char* openssl;
        TLSECgroups::ECgroup group;
    } curves[] = {{"P-256", TLSECgroups::ECgroup::secp256r1},
                  {"P-384", TLSECgroups::ECgroup::secp384r1},
                  {"P-521", TLSECgroups::ECgroup::secp521r1},
                  {"X25519", TLSECgroups::ECgroup::x25519}};
    for (const auto& c : curves) {
        SCOPED_TRACE(c.openssl);
        auto server = StartServer({"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA", "-curves", c.openssl});
        const auto r = tlspeer::RunOurClient(port, Pinned(), {"curve"});
        ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
        EXPECT_EQ(r.outcome.group, c.group);
        EXPECT_EQ(r.replies, std::vector<std::string>{"evruc"});
    }
}

TEST_F(ClientInterop, OpenSSLDefaultsAgreeOnOurFirstAEADSuiteAndX25519WithResumption) {
    // s_server follows the client's order by default: what we offer first is what runs.
    auto server = StartServer({"-tls1_2"}, TestPKI().rsaCert, TestPKI().rsaKey, 2);
    const CipherSuite first = CryptCpu::UseAesNi() ? CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
                                                   : CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256;
    const auto r = tlspeer::RunOurClient(port, Pinned(), {"defaults"});
    ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
    EXPECT_EQ(r.outcome.suite, first);
    EXPECT_EQ(r.outcome.group, TLSECgroups::ECgroup::x25519);
    EXPECT_EQ(r.replies, std::vector<std::string>{"stluafed"});
    EXPECT_EQ(TLSHandshake::Summary(r.outcome),
              std::string("TLS 1.2, ") +
                  (CryptCpu::UseAesNi() ? "ECDHE-RSA-AES256-GCM-SHA384" : "ECDHE-RSA-CHACHA20-POLY1305-SHA256") +
                  ", X25519, rsa_pss_rsae_sha256");
    const auto again = tlspeer::RunOurClient(port, Pinned(), {"again"});
    ASSERT_TRUE(again.ok) << again.outcome.failure << "\n" << server->Output();
    EXPECT_TRUE(again.outcome.resumed);
    EXPECT_EQ(again.outcome.suite, first);
    EXPECT_EQ(TLSHandshake::Summary(again.outcome).substr(TLSHandshake::Summary(again.outcome).size() - 9), ", resumed");
    EXPECT_EQ(server->Wait(kWait), 0) << server->Output();
}

// The AEAD list that today's servers configure, each ECDHE suite on each group.
TEST_F(ClientInterop, EachAEADSuiteOnEachGroup) {
    const std::string list =
        "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
        "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
    const CipherSuite suites[] = {CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                                  CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                                  CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256};
    const struct {
        const char* curve;
        TLSECgroups::ECgroup group;
    } groups[] = {{"X25519", TLSECgroups::ECgroup::x25519},
                  {"P-256", TLSECgroups::ECgroup::secp256r1},
                  {"P-384", TLSECgroups::ECgroup::secp384r1}};
    for (const CipherSuite su : suites) {
        for (const auto& g : groups) {
            SCOPED_TRACE(std::string(TLSCipherSuites::NameOfSuite(su)) + " " + g.curve);
            auto server = StartServer({"-tls1_2", "-cipher", list, "-curves", g.curve});
            TLSHandshake::Options o = Pinned();
            o.suites = {su};
            const auto r = tlspeer::RunOurClient(port, o, {"aead"});
            ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
            EXPECT_EQ(r.outcome.suite, su);
            EXPECT_EQ(r.outcome.group, g.group);
            EXPECT_EQ(r.replies, std::vector<std::string>{"daea"});
        }
    }
}

TEST_F(ClientInterop, VerifiesEachSignatureSchemeTheServerMayChoose) {
    const struct {
        const char* sigalgs;
        std::uint16_t scheme;
    } cases[] = {{"rsa_pss_rsae_sha256", 0x0804}, {"rsa_pss_rsae_sha384", 0x0805}, {"rsa_pss_rsae_sha512", 0x0806},
                 {"RSA+SHA256", 0x0401},          {"RSA+SHA512", 0x0601},          {"RSA+SHA1", 0x0201}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sigalgs);
        auto server = StartServer({"-tls1_2", "-sigalgs", c.sigalgs, "-cipher", "ECDHE-RSA-AES256-GCM-SHA384:@SECLEVEL=0"});
        const auto r = tlspeer::RunOurClient(port, Pinned(), {"sig"});
        ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
        EXPECT_EQ(r.outcome.signatureScheme, c.scheme);
        EXPECT_EQ(r.replies, std::vector<std::string>{"gis"});
    }
}

// s_server with an ECDSA certificate on P-256 and on P-384: every ECDHE_ECDSA suite, each
// resumed; the ServerKeyExchange is checked with the certificate's EC key.
TEST_F(ClientInterop, ECDSACertificatesEverySuiteWithResumption) {
    const auto& k = TestPKI();
    const struct {
        const char* curve;
        const std::string* cert;
        const std::string* key;
        ECCurves::CurveId id;
        const char* scheme;  // how the summary names the signature
    } certs[] = {{"P-256", &k.ecCert, &k.ecKey, ECCurves::CurveId::P256, "ecdsa_secp256r1_sha256"},
                 {"P-384", &k.ec384Cert, &k.ec384Key, ECCurves::CurveId::P384, "ecdsa_secp384r1_"}};
    const struct {
        const char* name;
        CipherSuite suite;
    } suites[] = {{"ECDHE-ECDSA-AES128-GCM-SHA256", CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256},
                  {"ECDHE-ECDSA-AES256-GCM-SHA384", CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384},
                  {"ECDHE-ECDSA-CHACHA20-POLY1305", CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256},
                  {"ECDHE-ECDSA-AES128-SHA256", CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256},
                  {"ECDHE-ECDSA-AES256-SHA384", CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384}};
    for (const auto& c : certs) {
        for (const auto& su : suites) {
            SCOPED_TRACE(std::string(c.curve) + " " + su.name);
            auto server = StartServer({"-tls1_2", "-cipher", su.name}, *c.cert, *c.key, 2);
            TLSHandshake::Options o;
            o.trust.pinned.push_back(tlspeer::CertDER(*c.cert));
            o.timeoutMs = kWait;
            const auto r = tlspeer::RunOurClient(port, o, {"ecdsa"});
            ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
            EXPECT_EQ(r.outcome.suite, su.suite);
            EXPECT_EQ(r.outcome.signatureCurve, std::optional<ECCurves::CurveId>(c.id));
            EXPECT_EQ(r.outcome.signatureScheme & 0xFF, 3);
            EXPECT_NE(TLSHandshake::Summary(r.outcome).find(std::string(", X25519, ") + c.scheme), std::string::npos)
                << TLSHandshake::Summary(r.outcome);
            EXPECT_EQ(r.replies, std::vector<std::string>{"asdce"});
            const auto again = tlspeer::RunOurClient(port, o, {"again"});
            ASSERT_TRUE(again.ok) << again.outcome.failure << "\n" << server->Output();
            EXPECT_TRUE(again.outcome.resumed);
            EXPECT_EQ(again.outcome.suite, su.suite);
            EXPECT_EQ(again.replies, std::vector<std::string>{"niaga"});
            EXPECT_EQ(server->Wait(kWait), 0) << server->Output();
        }
    }
}

// TLS 1.2 lets an ECDSA key sign with any hash the client lists: each is checked, and the
// summary names the key's curve with the hash used.
TEST_F(ClientInterop, VerifiesEachECDSAHashTheServerMayChoose) {
    const struct {
        const char* sigalgs;
        std::uint16_t scheme;
        const char* summary;
    } cases[] = {{"ECDSA+SHA256", 0x0403, "ECDHE-ECDSA-AES128-GCM-SHA256, X25519, ecdsa_secp256r1_sha256"},
                 {"ECDSA+SHA384", 0x0503, "ECDHE-ECDSA-AES128-GCM-SHA256, X25519, ecdsa_secp256r1_sha384"},
                 {"ECDSA+SHA512", 0x0603, "ECDHE-ECDSA-AES128-GCM-SHA256, X25519, ecdsa_secp256r1_sha512"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sigalgs);
        auto server = StartServer({"-tls1_2", "-sigalgs", c.sigalgs, "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                                  TestPKI().ecCert, TestPKI().ecKey);
        TLSHandshake::Options o;
        o.trust.pinned.push_back(tlspeer::CertDER(TestPKI().ecCert));
        o.timeoutMs = kWait;
        const auto r = tlspeer::RunOurClient(port, o, {"sig"});
        ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
        EXPECT_EQ(r.outcome.signatureScheme, c.scheme);
        EXPECT_EQ(TLSHandshake::Summary(r.outcome), std::string("TLS 1.2, ") + c.summary);
    }
}

TEST_F(ClientInterop, AuthenticatesAnECDSAChainToItsRoot) {
    const auto& k = TestPKI();
    const struct {
        const char* name;
        std::string cert, key, root;
        const char* line;
    } cases[] = {
        {"P-256 leaf, P-384 root", k.ecLeafCert, k.ecLeafKey, k.ecCACert, "Kelvor Test EC Root"},
        {"P-256 leaf, RSA root", k.ecUnderRSACert, k.ecUnderRSAKey, k.caCert, "Kelvor Test Root"},
        {"RSA leaf, P-384 root", k.rsaUnderECCert, k.rsaUnderECKey, k.ecCACert, "Kelvor Test EC Root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = StartServer({"-tls1_2"}, c.cert, c.key);
        TLSHandshake::Options o;
        o.timeoutMs = kWait;
        o.trust.authorities.push_back(tlspeer::CertDER(c.root));
        const auto r = tlspeer::RunOurClient(port, o, {"chain"});
        ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << server->Output();
        EXPECT_TRUE(env->Log().Contains(std::string("server certificate chain verified up to \"") + c.line + "\""));
    }
}

// Python's default server context (ssl.PROTOCOL_TLS_SERVER) held to TLS 1.2, with an RSA and
// an ECDSA certificate: our client's default offer, then a resumption.
TEST_F(ClientInterop, PythonDefaultServerWithResumption) {
    if (!tlspeer::PythonAvailable()) GTEST_SKIP() << "python3 with its ssl module is not installed";
    const auto& k = TestPKI();
    const struct {
        const char* name;
        std::string cert, key;
        const char* kx;
    } cases[] = {{"RSA", k.rsaCert, k.rsaKey, "ECDHE-RSA-"}, {"ECDSA", k.ecCert, k.ecKey, "ECDHE-ECDSA-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto py = Process::Spawn({"python3", tlspeer::PythonPeerScript(), "server", c.cert, c.key, "2"});
        ASSERT_TRUE(py && py->WaitFor("\n", kWait)) << (py ? py->Output() : "");
        const std::string out = py->Output();
        ASSERT_EQ(out.rfind("PORT ", 0), 0u) << out;
        const int pyPort = std::stoi(out.substr(5));
        TLSHandshake::Options o;
        o.trust.pinned.push_back(tlspeer::CertDER(c.cert));
        o.timeoutMs = kWait;
        const auto r = tlspeer::RunOurClient(pyPort, o, {"python"});
        ASSERT_TRUE(r.ok) << r.outcome.failure << "\n" << py->Output();
        EXPECT_EQ(r.replies, std::vector<std::string>{"python"});
        EXPECT_TRUE(TLSCipherSuites::IsAEAD(r.outcome.suite));
        EXPECT_NE(TLSHandshake::Summary(r.outcome).find(c.kx), std::string::npos) << TLSHandshake::Summary(r.outcome);
        const auto again = tlspeer::RunOurClient(pyPort, o, {"again"});
        ASSERT_TRUE(again.ok) << again.outcome.failure << "\n" << py->Output();
        EXPECT_TRUE(again.outcome.resumed);
        EXPECT_EQ(again.replies, std::vector<std::string>{"again"});
        EXPECT_EQ(py->Wait(kWait), 0) << py->Output();
        EXPECT_NE(py->Output().find("CONNECTION " + std::string(c.kx)), std::string::npos) << py->Output();
    }
}

TEST_F(ClientInterop, AuthenticatesThroughAnIntermediateToTheRoot) {
    auto server = StartServer({"-tls1_2", "-cert_chain", TestPKI().interCert}, TestPKI().leafCert, TestPKI().leafKey);
    TLSHandshake::Options o;
    o.timeoutMs = kWait;
    o.trust.authorities.push_back(tlspeer::CertDER(TestPKI().caCert));
    const auto r = tlspeer::RunOurClient(port, o, {"chain"});
    ASSERT_TRUE(r.ok) << r.outcome.failure;
    EXPECT_TRUE(env->Log().Contains("server certificate chain verified up to \"Kelvor Test Root\""));
}

struct AuthFailure {
    const char* name;
    std::string trust;  // the certificate the client trusts
    bool asAuthority;
    const char* servername;
    std::int64_t now;  // 0 = now
    std::uint8_t alert;
    const char* reason;
};

TEST_F(ClientInterop, AuthenticationFailuresEndWithTheRightAlert) {
    const auto& k = TestPKI();
    const std::int64_t year2100 = 4102444800, year2000 = 946684800;
    const AuthFailure cases[] = {
        {"pin mismatch", k.otherCert, false, "localhost", 0, 42, "does not match the pinned certificate"},
        {"unknown authority", k.otherCert, true, "localhost", 0, 48, "no trusted authority issued"},
        {"wrong host name", k.caCert, true, "mail.example.org", 0, 42, "is not for mail.example.org"},
        {"expired", k.caCert, true, "localhost", year2100, 45, "outside its validity dates"},
        {"not yet valid", k.caCert, true, "localhost", year2000, 45, "outside its validity dates"},
        {"no anchor", "", false, "localhost", 0, 48, "no trust anchor given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = StartServer({"-tls1_2", "-cert_chain", k.interCert}, k.leafCert, k.leafKey);
        TLSHandshake::Options o;
        o.timeoutMs = kWait;
        o.verifyTime = c.now;
        if (!c.trust.empty()) (c.asAuthority ? o.trust.authorities : o.trust.pinned).push_back(tlspeer::CertDER(c.trust));
        const auto r = tlspeer::RunOurClient(port, o, {"x"}, c.servername);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.outcome.alertSent, std::optional<std::uint8_t>(c.alert));
        EXPECT_NE(r.outcome.failure.find(c.reason), std::string::npos) << r.outcome.failure;
        EXPECT_TRUE(env->Log().Contains("Failed to get server certificate"));
        server->Wait(kWait);
        const std::string out = server->Output();
        EXPECT_NE(out.find("alert"), std::string::npos) << out;  // s_server saw our alert
    }
}

TEST_F(ClientInterop, PeerFailures) {
    const auto& k = TestPKI();
    {
        SCOPED_TRACE("server speaks TLS 1.1 only");
        // A hello that offers TLS 1.3 lists its versions (RFC 8446 §4.2.1),
        // none of which the server has: the server ends it.
        auto server = StartServer({"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, TestPKI().rsaCert, TestPKI().rsaKey, 2);
        const auto offering13 = tlspeer::RunOurClient(port, Pinned(), {"x"});
        EXPECT_FALSE(offering13.ok);
        EXPECT_EQ(offering13.outcome.alertReceived, std::optional<std::uint8_t>(70));
        // A TLS 1.2 hello gets a TLS 1.1 answer, which this client refuses.
        TLSHandshake::Options o = Pinned();
        o.maxVersion = 0x0303;
        const auto r = tlspeer::RunOurClient(port, o, {"x"});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.outcome.alertSent, std::optional<std::uint8_t>(70));
        EXPECT_NE(r.outcome.failure.find("Server chose protocol version 3.2"), std::string::npos) << r.outcome.failure;
    }
    {
        // RFC 5246 §7.4.6: an optional request gets an empty Certificate.
        SCOPED_TRACE("server asks for a client certificate");
        auto server = StartServer({"-tls1_2", "-verify", "1"});
        const auto r = tlspeer::RunOurClient(port, Pinned(), {"x"});
        EXPECT_TRUE(r.ok) << r.outcome.failure;
        EXPECT_EQ(r.replies, std::vector<std::string>{"x"});
        EXPECT_TRUE(env->Log().Contains("Server asks for a client certificate; this client sends none"));
    }
    {
        SCOPED_TRACE("server insists on a client certificate");
        auto server = StartServer({"-tls1_2", "-Verify", "1"});
        const auto r = tlspeer::RunOurClient(port, Pinned(), {"x"});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.outcome.alertReceived, std::optional<std::uint8_t>(40));
    }
    {
        SCOPED_TRACE("server has an ECDSA certificate, the client offers RSA suites only");
        auto server = StartServer({"-tls1_2"}, k.ecCert, k.ecKey);
        TLSHandshake::Options o = Pinned();
        o.suites = {CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA};
        const auto r = tlspeer::RunOurClient(port, o, {"x"});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.outcome.alertReceived, std::optional<std::uint8_t>(40));
    }
    {
        SCOPED_TRACE("tampered record from the server");
        auto server = StartServer({"-tls1_2", "-cipher", "AES128-SHA256"});
        tlspeer::Proxy proxy(port, tlspeer::Proxy::Mode::tamperServerToClient);
        const auto r = tlspeer::RunOurClient(proxy.Port(), Pinned(), {"tamper"});
        EXPECT_TRUE(r.ok) << r.outcome.failure;
        EXPECT_TRUE(r.replies.empty());
        EXPECT_TRUE(env->Log().Contains("MAC mismatch in input"));
        server->Wait(kWait);
        // After the altered record our side sent one more record: its alert.
        const auto up = proxy.Types(0);
        ASSERT_FALSE(up.empty());
        EXPECT_EQ(up.back(), 21);
    }
    {
        SCOPED_TRACE("connection cut in the middle of the server's first record");
        auto server = StartServer({"-tls1_2"});
        tlspeer::Proxy proxy(port, tlspeer::Proxy::Mode::truncateServer);
        const auto r = tlspeer::RunOurClient(proxy.Port(), Pinned(), {"x"});
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(env->Log().Contains("Did not receive fragment body"));
        EXPECT_EQ(r.outcome.failure, "connection lost during the handshake");
    }
}

TEST_F(ClientInterop, HelloRequestIsDeclinedWithoutAStall) {
    // Not in -rev mode: s_server then takes commands from its input.
    port = tlspeer::FreePort();
    auto server = Process::Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                  TestPKI().rsaCert, "-key", TestPKI().rsaKey, "-tls1_2", "-naccept", "1"});
    ASSERT_TRUE(server && server->WaitFor("ACCEPT", kWait));
    const int fd = [this] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? s : (::close(s), -1);
    }();
    ASSERT_GE(fd, 0);
    TransLog::TransactionLogID logID = TransLog::CreateLogID("client");
    TLS::TLSsession sess;
    ASSERT_TRUE(TLS::OpenTLSsession(fd, false, 0x0100007F, "localhost", logID, sess, Pinned()));
    char buf[256];
    std::uint32_t actual = 0;
    ASSERT_TRUE(TLS::TLSsend(sess, std::string_view("one\n")));
    ASSERT_TRUE(server->WaitFor("\none", kWait)) << server->Output();
    // s_server's "R" sends a HelloRequest; our side declines and reads on
    // until OpenSSL, refused, ends the session.
    server->Write("R\n");
    EXPECT_FALSE(TLS::TLSrecvLine(sess, buf, actual));
    EXPECT_TRUE(server->WaitFor("no renegotiation", kWait)) << server->Output();
    EXPECT_TRUE(env->Log().Contains("renegotiation refused: HelloRequest answered with no_renegotiation"));
    TLS::CloseTLSsession(sess);
    ::close(fd);
    TransLog::DiscardLogID(logID);
}

TEST_F(ClientInterop, ResumesBySessionIDAlsoAfterARestart) {
    auto server = StartServer({"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA"}, TestPKI().rsaCert, TestPKI().rsaKey, 3);
    const auto first = tlspeer::RunOurClient(port, Pinned(), {"one"});
    ASSERT_TRUE(first.ok) << first.outcome.failure;
    EXPECT_FALSE(first.outcome.resumed);
    const auto second = tlspeer::RunOurClient(port, Pinned(), {"two"});
    ASSERT_TRUE(second.ok) << second.outcome.failure;
    EXPECT_TRUE(second.outcome.resumed);
    EXPECT_EQ(second.replies, std::vector<std::string>{"owt"});
    env->RestartCache();  // the cache goes through sessions.bin
    const auto third = tlspeer::RunOurClient(port, Pinned(), {"three"});
    ASSERT_TRUE(third.ok) << third.outcome.failure;
    EXPECT_TRUE(third.outcome.resumed);
    EXPECT_EQ(third.outcome.suite, CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA);
    EXPECT_EQ(server->Wait(kWait), 0);
}

TEST_F(ClientInterop, UnknownClientAddressNeitherOffersNorSavesASession) {
    auto server = StartServer({"-tls1_2"}, TestPKI().rsaCert, TestPKI().rsaKey, 2);
    for (int i = 0; i < 2; ++i) {
        const auto r = tlspeer::RunOurClient(port, Pinned(), {"x"}, "localhost", 0);
        ASSERT_TRUE(r.ok) << r.outcome.failure;
        EXPECT_FALSE(r.outcome.resumed);
    }
    EXPECT_EQ(TLSsessID::Count(), 0u);
}

}  // namespace
