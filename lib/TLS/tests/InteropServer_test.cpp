// OpenSSL's s_client against our server role: every suite OpenSSL still
// has, each curve, the DHE group, resumption (also across a restart through
// the cache file), and the failures a real client can cause. Suites that
// OpenSSL no longer has run our client against our server.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CryptCpu.h"
#include "TLSPeers.h"
#include "Domains.h"
#include "TLSsessID.h"

namespace {

using TLSCipherSuites::CipherSuite;
using tlspeer::Process;
using tlspeer::TestPKI;

// Twenty seconds, in milliseconds. The same bound serves as the server's own timeout through
// options.timeoutMs and as the limit of each wait on a client process, so a peer that hangs ends
// in a failed expectation instead of blocking the run.
constexpr int kWait = 20000;

// Shared base of these tests. A test builds an OurServer from options, runs one or more clients
// against it, and then compares two views of the same handshake: the text the client printed and
// the outcomes the server recorded. The session cache, the log and the certificate configuration
// belong to env, so they outlive a single OurServer within a test.
class ServerInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so on a machine without openssl env stays null.
        // GoogleTest then leaves out the test body but still runs TearDown, which has to cope with
        // that null pointer.
        if (!tlspeer::OpenSSLAvailable()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(TestPKI().ok) << "test PKI could not be made with the openssl CLI";
        env = std::make_unique<tlspeer::TLSEnv>();
        // RSA is the starting certificate. Tests that need another one call ServeSingleCertificate
        // again before they create their server.
        env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
        options.timeoutMs = kWait;
    }
    void TearDown() override { env.reset(); }

    // Starts s_client against the loopback port, with the extra arguments placed after -connect.
    // The caller owns the process and drives it through Echo, or through Write, WaitFor and Wait
    // when the handshake is expected to fail.
    std::unique_ptr<Process> Client(int port, std::vector<std::string> extra) {
        std::vector<std::string> cmd = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        return Process::Spawn(cmd);
    }

    // Sends a line through s_client and waits for its echo; then closes.
    static bool Echo(Process& c, const std::string& token) {
        if (!c.WaitFor("---", kWait)) return false;  // handshake output has begun
        c.Write(token + "\n");
        // The leading newline makes the match start at the beginning of an output line, where the
        // server's reply is printed, so the same word in the middle of a line of handshake details
        // does not count as an echo.
        const bool ok = c.WaitFor("\n" + token, kWait);
        // End of input makes s_client close the connection and exit. Waiting for that exit matters
        // to callers that use -sess_out: the session file is complete before the next client reads
        // it.
        c.CloseStdin();
        c.Wait(kWait);
        return ok;
    }

    std::unique_ptr<tlspeer::TLSEnv> env;
    TLSHandshake::Options options;
};

TEST_F(ServerInterop, EverySuiteOpenSSLProvidesWithResumption) {
    const std::string sess = env->Dir() + "/suite.sess";
    for (const tlspeer::SuiteCase& c : tlspeer::kOpenSSLSuites) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so narrowing the server to one suite does not leak into the next round.
        // With a single suite allowed, a handshake that succeeds can have used nothing else.
        TLSHandshake::Options o = options;
        o.suites = {c.suite};
        // The second argument is the number of connections this server takes: one for the full
        // handshake and one for the resumption. Results() is later expected to hold the same
        // number, in the order of the connections.
        tlspeer::OurServer server(o, 2);
        // OpenSSL refuses suites without authentication at security level 1 and above, so for
        // those the cipher string gets ":@SECLEVEL=0" appended. Suites with a certificate keep the
        // installed default level.
        const std::string cipher = c.unauthenticated ? std::string(c.name) + ":@SECLEVEL=0" : c.name;
        auto client = Client(server.Port(), {"-tls1_2", "-cipher", cipher, "-servername", "localhost", "-sess_out", sess});
        ASSERT_TRUE(client);
        // The suite's name is part of the token, so the line the server recorded in
        // results[0].lines can be tied to this round and not merely to some successful echo.
        const std::string token = std::string("token-") + c.name;
        EXPECT_TRUE(Echo(*client, token)) << client->Output();
        EXPECT_NE(client->Output().find("Cipher is " + std::string(c.name)), std::string::npos);
        EXPECT_NE(client->Output().find("Extended master secret: yes"), std::string::npos) << client->Output();
        // Offers the session that the first client saved. The cipher string has to be the same
        // again, because a session can be resumed only with the suite it was made with.
        auto again = Client(server.Port(), {"-tls1_2", "-cipher", cipher, "-servername", "localhost", "-sess_in", sess});
        EXPECT_TRUE(Echo(*again, "again")) << again->Output();
        EXPECT_NE(again->Output().find("Reused, "), std::string::npos) << again->Output();
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
        EXPECT_EQ(results[0].outcome.suite, c.suite);
        EXPECT_EQ(results[0].lines, std::vector<std::string>{token});
        EXPECT_TRUE(results[1].ok) << results[1].outcome.failure;
        EXPECT_TRUE(results[1].outcome.resumed);
        EXPECT_EQ(results[1].outcome.suite, c.suite);
    }
}

// RFC 7627 §5.3, server role, with s_client on both sides of the change (an OpenSSL
// configuration turns its extended master secret off): a session made with it is not resumed
// by a hello without it (the handshake ends); a session made without it is not resumed, by a
// hello with it or without it (a full handshake follows).
TEST_F(ServerInterop, ResumptionKeepsTheExtendedMasterSecretAsItWas) {
    // OpenSSL follows this file by name from section to section: openssl_conf leads to
    // openssl_init, its ssl_conf to ssl_sect, and system_default to the section holding Options.
    // The system default applies to the contexts the program creates, so s_client needs no switch
    // of its own for this.
    const std::string noEMS = env->Dir() + "/no-ems.cnf";
    std::ofstream(noEMS) << "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
                            "[ssl_sect]\nsystem_default = system_default_sect\n"
                            "[system_default_sect]\nOptions = -ExtendedMasterSecret\n";
    const std::string sess = env->Dir() + "/ems.sess";
    // Builds its own command instead of using Client(), because the variable has to stand before
    // the program name.
    auto client = [&](bool ems, const char* sessFlag, int port) {
        std::vector<std::string> cmd;
        // Running through env sets OPENSSL_CONF for this one child. The test process and the
        // clients started without the prefix keep the normal configuration.
        if (!ems) cmd = {"env", "OPENSSL_CONF=" + noEMS};
        for (const char* a : {"openssl", "s_client", "-tls1_2", "-servername", "localhost"}) cmd.push_back(a);
        cmd.insert(cmd.end(), {"-connect", "127.0.0.1:" + std::to_string(port), sessFlag, sess});
        return Process::Spawn(cmd);
    };
    // Three of the four combinations. The fourth, with the extension in both hellos, is the
    // ordinary resumption that EverySuiteOpenSSLProvidesWithResumption checks.
    const struct {
        const char* name;
        bool originalEMS, resumeEMS;
    } cases[] = {{"original with, resumption without", true, false},
                 {"original without, resumption with", false, true},
                 {"neither original nor resumption", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tlspeer::OurServer server(options, 2);
        auto first = client(c.originalEMS, "-sess_out", server.Port());
        ASSERT_TRUE(first);
        EXPECT_TRUE(Echo(*first, "first")) << first->Output();
        // Confirms that the configuration file had its effect. Without this check, a client that
        // ignored the option would make the later expectations test a different combination from
        // the one named.
        EXPECT_NE(first->Output().find(c.originalEMS ? "Extended master secret: yes" : "Extended master secret: no"),
                  std::string::npos)
            << first->Output();
        auto second = client(c.resumeEMS, "-sess_in", server.Port());
        ASSERT_TRUE(second);
        // originalEMS alone decides the expected end, since the one case that has it set resumes
        // without the extension. No echo can come back there, so the code waits for the client to
        // exit and then looks for alert 40, handshake_failure, on both sides.
        if (c.originalEMS) {
            second->Wait(kWait);
            const auto results = server.Results();
            ASSERT_EQ(results.size(), 2u);
            EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
            EXPECT_FALSE(results[1].ok);
            EXPECT_EQ(results[1].outcome.alertSent, std::optional<std::uint8_t>(40));
            EXPECT_NE(second->Output().find("handshake failure"), std::string::npos) << second->Output();
        } else {
            // A refused session is no error here: the same connection goes on with a full
            // handshake and carries data. The server reports ok without resumed, and s_client
            // prints "New, " where a resumption would print "Reused, ".
            EXPECT_TRUE(Echo(*second, "second")) << second->Output();
            const auto results = server.Results();
            ASSERT_EQ(results.size(), 2u);
            EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
            EXPECT_TRUE(results[1].ok) << results[1].outcome.failure;
            EXPECT_FALSE(results[1].outcome.resumed);
            EXPECT_NE(second->Output().find("New, "), std::string::npos) << second->Output();
            // The new session follows the second client's own hello and not the old session. In
            // the case "original without, resumption with", the first client prints no and this
            // one prints yes.
            EXPECT_NE(second->Output().find(c.resumeEMS ? "Extended master secret: yes" : "Extended master secret: no"),
                      std::string::npos)
                << second->Output();
        }
    }
}

// A session is resumed only under the certificate it was made with: once the server's
// certificate is replaced, the client's saved session leads to a full handshake.
TEST_F(ServerInterop, ACertificateChangeEndsResumption) {
    const std::string sess = env->Dir() + "/cert.sess";
    // The first case is the control. It also uses a second OurServer, so if it resumes, the full
    // handshake in the other case comes from the new certificate and not from the change of server
    // object.
    const struct {
        const char* name;
        bool changed;
    } cases[] = {{"same certificate", false}, {"certificate replaced", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
        {
            // The inner block ends this server before the certificate is switched. The session
            // itself stays in the cache held by env and in the client's file.
            tlspeer::OurServer server(options);
            auto first = Client(server.Port(), {"-tls1_2", "-servername", "localhost", "-sess_out", sess});
            ASSERT_TRUE(first);
            EXPECT_TRUE(Echo(*first, "first")) << first->Output();
        }
        if (c.changed) env->ServeSingleCertificate(TestPKI().otherCert, TestPKI().otherKey);
        tlspeer::OurServer server(options);
        auto again = Client(server.Port(), {"-tls1_2", "-servername", "localhost", "-sess_in", sess});
        ASSERT_TRUE(again);
        EXPECT_TRUE(Echo(*again, "again")) << again->Output();
        EXPECT_NE(again->Output().find(c.changed ? "New, " : "Reused, "), std::string::npos) << again->Output();
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        // Both cases in one comparison: with changed false the session must be resumed, with
        // changed true it must not, in step with the "Reused, " or "New, " that s_client printed.
        EXPECT_EQ(results[0].outcome.resumed, !c.changed);
    }
}

// The store keeps the chain's bytes between handshakes, but a certificate and key replaced on
// disk under a running server are served from the next handshake on, and a session made under
// the old certificate is not resumed; unchanged files keep resuming.
TEST_F(ServerInterop, ACertificateReplacedUnderARunningServerIsServedAndEndsResumption) {
    const std::string key = env->Dir() + "/server-key.pem";
    const std::string sess = env->Dir() + "/replaced.sess";
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Writes over the file (same inode) or puts a new file in its place.
    auto put = [](const std::string& path, const std::string& data, bool rename) {
        const std::string target = rename ? path + ".new" : path;
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // rename that may follow therefore moves a file whose content is complete.
        std::ofstream(target, std::ios::binary | std::ios::trunc) << data;
        if (rename) {
            // On POSIX, rename puts the new file in place in one step, and the path then leads to
            // a different inode. A failed ASSERT leaves just this lambda, which is why callers
            // wrap put in ASSERT_NO_FATAL_FAILURE to stop the test as well.
            ASSERT_EQ(std::rename(target.c_str(), path.c_str()), 0);
        }
    };
    auto der = [](const std::string& pem) {
        const auto d = tlspeer::CertDER(pem);
        return std::string(d.begin(), d.end());
    };
    // A line of a certificate's Base64 text, as s_client prints the server's certificate.
    auto marker = [&](const std::string& pem) {
        const std::string text = slurp(pem);
        // Skips two newlines, so from is the start of the third line. In a PEM file that opens
        // with its BEGIN line, that is the second line of Base64 text, and the substring runs to
        // the end of that line without the newline.
        const std::size_t from = text.find('\n', text.find('\n') + 1) + 1;
        return text.substr(from, text.find('\n', from) - from);
    };
    // The profile names a DER file, or a PEM file that the store converts.
    auto content = [&](const std::string& pem, bool asPEM) { return asPEM ? slurp(pem) : der(pem); };
    // Crosses the two file forms with the two ways of replacing a file. Rewriting in place keeps
    // the inode and a rename changes it, so a server that noticed just one of these would fail
    // half of the cases.
    const struct {
        const char* name;
        bool pem, rename;
    } cases[] = {{"DER rewritten in place", false, false},
                 {"DER replaced by a new file", false, true},
                 {"PEM rewritten in place", true, false},
                 {"PEM replaced by a new file", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cert = env->Dir() + (c.pem ? "/server.pem" : "/server.der");
        // The first writing is in place in each case, whatever c.rename says, since it only sets
        // the starting state. The key must be written again too, because the round before left the
        // other certificate's key under the same path.
        ASSERT_NO_FATAL_FAILURE(put(cert, content(TestPKI().rsaCert, c.pem), false));
        ASSERT_NO_FATAL_FAILURE(put(key, slurp(TestPKI().rsaKey), false));
        env->ServeSingleCertificate(cert, key);
        // One server takes all three connections: the first session, its resumption, and the
        // handshake after the files were replaced. The change therefore meets a server that has
        // already loaded the old certificate.
        tlspeer::OurServer server(options, 3);
        // Returns what the client printed. If the process could not be started, the expectation
        // fails and an empty string comes back, so the searches in the caller fail as well instead
        // of using a null pointer.
        auto run = [&](const char* sessFlag, const std::string& token) {
            auto client = Client(server.Port(), {"-tls1_2", "-servername", "localhost", sessFlag, sess});
            EXPECT_TRUE(client && Echo(*client, token)) << (client ? client->Output() : "");
            return client ? client->Output() : std::string();
        };
        const std::string first = run("-sess_out", "first");
        EXPECT_NE(first.find(marker(TestPKI().rsaCert)), std::string::npos) << first;
        // Shows that the saved session is good while the files are unchanged. The full handshake
        // that follows can then be put down to the replacement.
        EXPECT_NE(run("-sess_in", "same").find("Reused, "), std::string::npos) << "unchanged files resume";
        // Certificate and key are replaced one after the other, with no client connecting in
        // between, so no handshake of this test meets a new certificate beside an old key.
        ASSERT_NO_FATAL_FAILURE(put(cert, content(TestPKI().otherCert, c.pem), c.rename));
        ASSERT_NO_FATAL_FAILURE(put(key, slurp(TestPKI().otherKey), c.rename));
        // Offers the session from the first connection again, now made under a certificate that is
        // no longer served. The client must get a new session and also see the new certificate's
        // text.
        const std::string after = run("-sess_in", "after");
        EXPECT_NE(after.find("New, "), std::string::npos) << after;
        EXPECT_NE(after.find(marker(TestPKI().otherCert)), std::string::npos) << "the new certificate is served";
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 3u);
        EXPECT_TRUE(results[1].outcome.resumed);
        EXPECT_TRUE(results[2].ok) << results[2].outcome.failure;
        EXPECT_FALSE(results[2].outcome.resumed);
    }
}

TEST_F(ServerInterop, EachCurveAndTheDHEGroup) {
    const struct {
        const char* curve;
        TLSECgroups::ECgroup group;
    } curves[] = {{"P-256", TLSECgroups::ECgroup::secp256r1},
                  {"P-384", TLSECgroups::ECgroup::secp384r1},
                  {"P-521", TLSECgroups::ECgroup::secp521r1},
                  {"X25519", TLSECgroups::ECgroup::x25519},
                  // X25519 wins over the client's own first choice.
                  {"P-256:X25519", TLSECgroups::ECgroup::x25519},
                  {"P-384:P-256", TLSECgroups::ECgroup::secp384r1}};
    for (const auto& c : curves) {
        SCOPED_TRACE(c.curve);
        tlspeer::OurServer server(options);
        // The suite is fixed to an ECDHE one, so the key exchange needs a curve and -curves is the
        // only thing that varies. With a single curve listed the result is forced; the entries
        // with two show which one the server takes.
        auto client = Client(server.Port(), {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA", "-curves", c.curve});
        EXPECT_TRUE(Echo(*client, "curve")) << client->Output();
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].outcome.group, c.group);
    }
    // The DHE group is RFC 3526 group 14: s_client reports a 2048-bit key.
    tlspeer::OurServer server(options);
    // This suite needs no curve, so the group is checked from the client's side, by the temporary
    // key that s_client reports.
    auto client = Client(server.Port(), {"-tls1_2", "-cipher", "DHE-RSA-AES128-SHA256"});
    EXPECT_TRUE(Echo(*client, "dhe")) << client->Output();
    EXPECT_NE(client->Output().find("Server Temp Key: DH, 2048 bits"), std::string::npos) << client->Output();
}

// The AEAD list that today's servers configure, each ECDHE suite on each group.
TEST_F(ServerInterop, EachAEADSuiteOnEachGroup) {
    const std::string list =
        "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
        "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
    const struct {
        const char* name;
        CipherSuite suite;
    } suites[] = {{"ECDHE-RSA-AES128-GCM-SHA256", CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256},
                  {"ECDHE-RSA-AES256-GCM-SHA384", CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384},
                  {"ECDHE-RSA-CHACHA20-POLY1305", CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256}};
    const struct {
        const char* curve;
        TLSECgroups::ECgroup group;
    } groups[] = {{"X25519", TLSECgroups::ECgroup::x25519},
                  {"P-256", TLSECgroups::ECgroup::secp256r1},
                  {"P-384", TLSECgroups::ECgroup::secp384r1}};
    for (const auto& su : suites) {
        for (const auto& g : groups) {
            SCOPED_TRACE(std::string(su.name) + " " + g.curve);
            // The client offers the whole list each time while the server is held to one suite, so
            // the server's setting picks the suite and -curves picks the group. Three suites on
            // three groups make nine handshakes.
            TLSHandshake::Options o = options;
            o.suites = {su.suite};
            tlspeer::OurServer server(o);
            auto client = Client(server.Port(), {"-tls1_2", "-cipher", list, "-curves", g.curve});
            EXPECT_TRUE(Echo(*client, "aead")) << client->Output();
            const auto results = server.Results();
            ASSERT_EQ(results.size(), 1u);
            EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
            EXPECT_EQ(results[0].outcome.suite, su.suite);
            EXPECT_EQ(results[0].outcome.group, g.group);
        }
    }
}

TEST_F(ServerInterop, SignsWithTheClientsFirstSchemeRSAPSSOnlyWhenOffered) {
    // The expected scheme is the first one in the client's list. For
    // "rsa_pss_rsae_sha384:RSA+SHA256" that is 0x0805; for "RSA+SHA256:rsa_pss_rsae_sha256" it is
    // 0x0401, PKCS #1 with SHA-256, although PSS is on offer too.
    const struct {
        const char* sigalgs;
        std::uint16_t scheme;
        const char* peerType;  // as s_client reports it
    } cases[] = {
        {"rsa_pss_rsae_sha256", 0x0804, "RSA-PSS"},
        {"rsa_pss_rsae_sha384:RSA+SHA256", 0x0805, "RSA-PSS"},
        {"rsa_pss_rsae_sha512", 0x0806, "RSA-PSS"},
        {"RSA+SHA256:rsa_pss_rsae_sha256", 0x0401, "RSA"},
        {"RSA+SHA512", 0x0601, "RSA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sigalgs);
        tlspeer::OurServer server(options);
        // An ECDHE suite is needed here because the server then signs its key exchange parameters.
        // With plain RSA key exchange there would be no server signature to look at.
        auto client = Client(server.Port(), {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sigalgs", c.sigalgs});
        EXPECT_TRUE(Echo(*client, "signed")) << client->Output();
        // The newline at the end is part of the test: "RSA" is also the beginning of "RSA-PSS", so
        // without it the PKCS #1 cases would pass on a PSS signature.
        EXPECT_NE(client->Output().find(std::string("Peer signature type: ") + c.peerType + "\n"), std::string::npos)
            << client->Output();
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
        EXPECT_EQ(results[0].outcome.signatureScheme, c.scheme);
    }
}

// An ECDSA certificate on P-256 (PKCS #8 key) and on P-384 (SEC 1 key): every ECDHE_ECDSA suite
// with s_client, each resumed; s_client checks our ECDSA signature.
TEST_F(ServerInterop, ECDSACertificatesEverySuiteWithResumption) {
    const auto& k = TestPKI();
    const std::string sess = env->Dir() + "/ecdsa.sess";
    const struct {
        const char* curve;
        const std::string* cert;
        const std::string* key;
        const char* digest;  // the curve's hash, which s_client's default list offers
    } certs[] = {{"P-256", &k.ecCert, &k.ecKey, "SHA256"}, {"P-384", &k.ec384Cert, &k.ec384Key, "SHA384"}};
    const struct {
        const char* name;
        CipherSuite suite;
    } suites[] = {{"ECDHE-ECDSA-AES128-GCM-SHA256", CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256},
                  {"ECDHE-ECDSA-AES256-GCM-SHA384", CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384},
                  {"ECDHE-ECDSA-CHACHA20-POLY1305", CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256},
                  {"ECDHE-ECDSA-AES128-SHA256", CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256},
                  {"ECDHE-ECDSA-AES256-SHA384", CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384}};
    for (const auto& c : certs) {
        env->ServeSingleCertificate(*c.cert, *c.key);
        for (const auto& su : suites) {
            SCOPED_TRACE(std::string(c.curve) + " " + su.name);
            // The server keeps its default suites here, and it is the client's -cipher that
            // narrows the choice to one. The second argument leaves room for the resumption.
            tlspeer::OurServer server(options, 2);
            // The served certificate is also given as the client's trust anchor, and
            // -verify_return_error turns a failed verification into a failed handshake. An echo
            // therefore also means that the chain was accepted.
            auto client = Client(server.Port(), {"-tls1_2", "-cipher", su.name, "-servername", "localhost", "-sess_out",
                                                 sess, "-verify_return_error", "-CAfile", *c.cert});
            ASSERT_TRUE(client);
            EXPECT_TRUE(Echo(*client, "ecdsa-token")) << client->Output();
            const std::string out = client->Output();
            EXPECT_NE(out.find("Cipher is " + std::string(su.name)), std::string::npos) << out;
            EXPECT_NE(out.find("Peer signature type: ECDSA\n"), std::string::npos) << out;
            EXPECT_NE(out.find(std::string("Peer signing digest: ") + c.digest + "\n"), std::string::npos) << out;
            EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
            auto again = Client(server.Port(), {"-tls1_2", "-cipher", su.name, "-servername", "localhost", "-sess_in", sess});
            EXPECT_TRUE(Echo(*again, "again")) << again->Output();
            EXPECT_NE(again->Output().find("Reused, "), std::string::npos) << again->Output();
            const auto results = server.Results();
            ASSERT_EQ(results.size(), 2u);
            EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
            EXPECT_EQ(results[0].outcome.suite, su.suite);
            // In a TLS 1.2 signature scheme the low byte names the signature algorithm, and 3 is
            // ECDSA. Both 0x0403 and 0x0503 give 3 under this mask; the hash in the high byte is
            // covered by the signing digest that s_client reports.
            EXPECT_EQ(results[0].outcome.signatureScheme & 0xFF, 3);
            EXPECT_TRUE(results[1].ok && results[1].outcome.resumed) << results[1].outcome.failure;
        }
    }
}

// With an EC key the server signs with the hash of its curve when the client lists it, else
// with the client's first ECDSA pair; a client without ECDSA gets handshake_failure.
TEST_F(ServerInterop, ECDSAKeySignsWithAHashTheClientListed) {
    env->ServeSingleCertificate(TestPKI().ecCert, TestPKI().ecKeySEC1);
    // The first case lists SHA-512 first, but SHA-256 belongs to P-256 and is listed, so 0x0403 is
    // expected. In the second, SHA-256 is listed for RSA alone, so the first ECDSA pair, 0x0603,
    // is taken. The third leaves SHA-384 as the only choice.
    const struct {
        const char* sigalgs;
        std::uint16_t scheme;
        const char* digest;
        const char* summary;
    } cases[] = {{"ECDSA+SHA512:ECDSA+SHA384:ECDSA+SHA256", 0x0403, "SHA256", "ecdsa_secp256r1_sha256"},
                 {"ECDSA+SHA512:RSA+SHA256", 0x0603, "SHA512", "ecdsa_secp256r1_sha512"},
                 {"ECDSA+SHA384", 0x0503, "SHA384", "ecdsa_secp256r1_sha384"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sigalgs);
        tlspeer::OurServer server(options);
        auto client = Client(server.Port(), {"-tls1_2", "-sigalgs", c.sigalgs});
        EXPECT_TRUE(Echo(*client, "signed")) << client->Output();
        EXPECT_NE(client->Output().find(std::string("Peer signing digest: ") + c.digest + "\n"), std::string::npos)
            << client->Output();
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0].ok) << results[0].outcome.failure;
        EXPECT_EQ(results[0].outcome.signatureScheme, c.scheme);
        const std::string line = TLSHandshake::Summary(results[0].outcome);
        // Takes what follows the last comma and space of the summary, so the scheme's name has to
        // stay the last item of that line.
        EXPECT_EQ(line.substr(line.rfind(", ") + 2), c.summary) << line;
    }
    // s_client leaves the ECDSA suites out when it lists no ECDSA pair: both offers hold RSA
    // suites only.
    for (const auto& args : {std::vector<std::string>{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA"},
                             std::vector<std::string>{"-tls1_2", "-sigalgs", "RSA+SHA256:rsa_pss_rsae_sha256"}}) {
        SCOPED_TRACE(args.back());
        tlspeer::OurServer server(options);
        auto client = Client(server.Port(), args);
        // No session comes about, so there is nothing to echo. Closing the input keeps s_client
        // from waiting for more, and the wait lets its error text arrive before the output is
        // searched.
        client->CloseStdin();
        client->Wait(kWait);
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].ok);
        EXPECT_EQ(results[0].outcome.alertSent, std::optional<std::uint8_t>(40));
        EXPECT_NE(client->Output().find("handshake failure"), std::string::npos) << client->Output();
    }
    // Looked up once after the loop: the log belongs to env and has gathered the lines of both
    // servers.
    EXPECT_TRUE(env->Log().Contains("Client hello failure: no suite the client offers serves this server's EC certificate"));
}

// Python's default client context (ssl.create_default_context, checking the name against the
// certificate) held to TLS 1.2, against an RSA and an ECDSA certificate, resuming its session.
TEST_F(ServerInterop, PythonDefaultClientWithResumption) {
    if (!tlspeer::PythonAvailable()) GTEST_SKIP() << "python3 with its ssl module is not installed";
    const auto& k = TestPKI();
    const struct {
        const char* name;
        std::string cert, key;
        const char* kx;
    } cases[] = {{"RSA", k.rsaCert, k.rsaKey, "ECDHE-RSA-"}, {"ECDSA", k.ec384Cert, k.ec384Key, "ECDHE-ECDSA-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env->ServeSingleCertificate(c.cert, c.key);
        // Two connections are expected from a single Python process. The script itself keeps the
        // session between them, so no session file is involved.
        tlspeer::OurServer server(options, 2);
        // The served certificate is passed along for the client to trust, and the last argument is
        // the line to be echoed on both connections.
        auto py = Process::Spawn(
            {"python3", tlspeer::PythonPeerScript(), "client", std::to_string(server.Port()), c.cert, "python line"});
        ASSERT_TRUE(py);
        // The script's exit status comes first: anything but zero is a failure, and the output is
        // then printed with it.
        EXPECT_EQ(py->Wait(kWait), 0) << py->Output();
        const std::string out = py->Output();
        EXPECT_NE(out.find("CIPHER " + std::string(c.kx)), std::string::npos) << out;
        EXPECT_NE(out.find("TLSv1.2"), std::string::npos) << out;
        // The echo and the resumption state are matched as one piece of text, which ties each
        // state to a connection that really carried the line. One such pair must say False and one
        // True.
        EXPECT_NE(out.find("ECHO python line\nREUSED False\n"), std::string::npos) << out;
        EXPECT_NE(out.find("ECHO python line\nREUSED True\n"), std::string::npos) << out;
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
        // The prefix checked above names only the key exchange and the certificate type. This adds
        // that the server settled on an AEAD suite for a default client.
        EXPECT_TRUE(TLSCipherSuites::IsAEAD(results[0].outcome.suite));
        EXPECT_TRUE(results[1].ok && results[1].outcome.resumed) << results[1].outcome.failure;
        EXPECT_EQ(results[1].lines, std::vector<std::string>{"python line"});
    }
}

TEST_F(ServerInterop, ServerChoosesTheStrongestSuiteOfTheOffer) {
    // s_client's default list puts suites we lack first and RSA key
    // exchange among them; the server's own order decides.
    const struct {
        const char* name;
        std::vector<std::string> args;
        CipherSuite expected;
    } cases[] = {
        {"OpenSSL's default offer",
         {"-tls1_2"},
         CryptCpu::UseAesNi() ? CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
                              : CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256},
        {"RSA key exchange listed first",
         {"-tls1_2", "-cipher", "AES128-SHA:DHE-RSA-AES128-SHA:ECDHE-RSA-AES128-SHA"},
         CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA},
        {"no elliptic curve in common", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA", "-curves", "X448"},
         CipherSuite::TLS_DHE_RSA_WITH_AES_128_CBC_SHA},
        {"only an older suite", {"-tls1_2", "-cipher", "AES128-SHA"}, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tlspeer::OurServer server(options);
        // Here the server runs with the default options, so what decides is its own preference
        // among the suites the client names.
        auto client = Client(server.Port(), c.args);
        EXPECT_TRUE(Echo(*client, "order")) << client->Output();
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].ok) << results[0].outcome.failure;
        EXPECT_EQ(results[0].outcome.suite, c.expected);
    }
}

TEST_F(ServerInterop, OurClientAndServerAgreeOnForwardSecrecyAndRC4OnlyByName) {
    {
        tlspeer::OurServer server(options, 2);
        TLSHandshake::Options o;
        // Our client accepts the server by this exact certificate, given in DER form, and so needs
        // no certificate authority.
        o.trust.pinned.push_back(tlspeer::CertDER(TestPKI().rsaCert));
        o.timeoutMs = kWait;
        // By default both speak TLS 1.3, on the same order of suites as TLS 1.2.
        const auto r13 = tlspeer::RunOurClient(server.Port(), o, {"x"});
        ASSERT_TRUE(r13.ok) << r13.outcome.failure;
        EXPECT_EQ(r13.outcome.version, 0x0304);
        // 0x1302 is AES-256-GCM with SHA-384 and 0x1303 is ChaCha20-Poly1305 with SHA-256, the TLS
        // 1.3 counterparts of the two suites expected below.
        EXPECT_EQ(r13.outcome.suite13, CryptCpu::UseAesNi() ? 0x1302 : 0x1303);
        // Caps the second connection at TLS 1.2 with the other options unchanged. The same server
        // answers both, so the two versions are compared under one configuration.
        o.maxVersion = 0x0303;
        const auto r = tlspeer::RunOurClient(server.Port(), o, {"x"});
        ASSERT_TRUE(r.ok) << r.outcome.failure;
        EXPECT_EQ(r.outcome.suite, CryptCpu::UseAesNi() ? CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
                                                         : CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256);
        server.Results();
    }
    {
        // A client that names RC4 first still gets AES from a server that
        // was not told to allow RC4 (RFC 7465).
        tlspeer::OurServer server(options);
        TLSHandshake::Options o;
        o.trust.pinned.push_back(tlspeer::CertDER(TestPKI().rsaCert));
        o.timeoutMs = kWait;
        o.suites = {CipherSuite::TLS_RSA_WITH_RC4_128_MD5, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA};
        const auto r = tlspeer::RunOurClient(server.Port(), o, {"x"});
        ASSERT_TRUE(r.ok) << r.outcome.failure;
        EXPECT_EQ(r.outcome.suite, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA);
        server.Results();
    }
}

TEST_F(ServerInterop, RenegotiationIsRefusedWithoutAStall) {
    // s_client's "R" sends a ClientHello inside the session; we answer with
    // a no_renegotiation warning, which OpenSSL takes as the end.
    tlspeer::OurServer server(options);
    auto client = Client(server.Port(), {"-tls1_2", "-servername", "localhost"});
    ASSERT_TRUE(client->WaitFor("---", kWait));
    // An ordinary line goes through first. It proves that the session works, so what follows is
    // about the renegotiation and not about a connection that was broken from the start.
    client->Write("before\n");
    ASSERT_TRUE(client->WaitFor("\nbefore", kWait)) << client->Output();
    client->Write("R\n");
    EXPECT_TRUE(client->WaitFor("no renegotiation", kWait)) << client->Output();
    client->CloseStdin();
    // The exit code itself does not matter, since OpenSSL may report an error here. What counts is
    // that the client ended within the limit: -1 stands for a process that had to be killed.
    EXPECT_NE(client->Wait(kWait), -1) << "s_client had to be killed";
    const auto results = server.Results();
    ASSERT_EQ(results.size(), 1u);
    // The "R" line must not appear among the received lines, because s_client takes it as a
    // command and does not send it as data.
    EXPECT_EQ(results[0].lines, std::vector<std::string>{"before"});
    EXPECT_TRUE(env->Log().Contains("renegotiation refused: ClientHello answered with no_renegotiation"));
}

TEST_F(ServerInterop, ResumesBySessionIDAlsoAfterARestart) {
    const std::string sess = env->Dir() + "/s_client.sess";
    {
        tlspeer::OurServer server(options, 2);
        auto first = Client(server.Port(), {"-tls1_2", "-sess_out", sess});
        EXPECT_TRUE(Echo(*first, "first")) << first->Output();
        EXPECT_NE(first->Output().find("New, "), std::string::npos);
        auto second = Client(server.Port(), {"-tls1_2", "-sess_in", sess});
        EXPECT_TRUE(Echo(*second, "second")) << second->Output();
        EXPECT_NE(second->Output().find("Reused, "), std::string::npos) << second->Output();
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[1].outcome.resumed);
    }
    // Restarts the cache between the two servers. The third client brings the same session file as
    // the second, so its resumption rests on what the cache kept across the restart.
    env->RestartCache();
    tlspeer::OurServer server(options);
    auto third = Client(server.Port(), {"-tls1_2", "-sess_in", sess});
    EXPECT_TRUE(Echo(*third, "third")) << third->Output();
    EXPECT_NE(third->Output().find("Reused, "), std::string::npos) << third->Output();
    bool accepted = false;
    // The session ID stands between the two pieces of text and differs from run to run, so a line
    // counts when it holds both. The pieces must be in the same line, or a refused ID and an
    // accepted one could together pass.
    for (const std::string& l : env->Log().Lines())
        accepted = accepted || (l.find("Want sessID ") != std::string::npos &&
                                l.find(", length 32 - accepted") != std::string::npos);
    EXPECT_TRUE(accepted) << "a 32-byte session ID was resumed";
}

TEST_F(ServerInterop, ClientFailures) {
    {
        SCOPED_TRACE("client speaks TLS 1.1 only");
        tlspeer::OurServer server(options);
        // Current OpenSSL versions rule out TLS 1.1 at their default security level. Level 0 lets
        // the client send its hello at all, so the refusal comes from our server, as alert 70,
        // protocol_version.
        auto client = Client(server.Port(), {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
        client->CloseStdin();
        client->Wait(kWait);
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].ok);
        EXPECT_EQ(results[0].outcome.alertSent, std::optional<std::uint8_t>(70));
        EXPECT_NE(client->Output().find("protocol version"), std::string::npos) << client->Output();
    }
    {
        SCOPED_TRACE("tampered record from the client");
        tlspeer::OurServer server(options);
        // The client connects to the proxy's port and not to the server's, so its records pass
        // through the proxy, which alters one on the way to the server.
        tlspeer::Proxy proxy(server.Port(), tlspeer::Proxy::Mode::tamperClientToServer);
        // A CBC suite with an HMAC, so a changed record shows up as a failed MAC check, which is
        // what the log line names.
        auto client = Client(proxy.Port(), {"-tls1_2", "-cipher", "AES256-SHA"});
        ASSERT_TRUE(client->WaitFor("---", kWait));
        client->Write("tampered\n");
        // Waits for the alert before closing the input. If the client were told to leave first, it
        // could exit without having read the server's answer, and its output would lack the text.
        client->WaitFor("bad record mac", kWait);
        client->CloseStdin();
        client->Wait(kWait);
        EXPECT_NE(client->Output().find("bad record mac"), std::string::npos) << client->Output();
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        // The altered record must not reach the application: the server recorded no line, not even
        // a damaged one.
        EXPECT_TRUE(results[0].lines.empty());
        EXPECT_TRUE(env->Log().Contains("MAC mismatch in input"));
    }
    {
        SCOPED_TRACE("connection cut in the middle of the ClientHello");
        tlspeer::OurServer server(options);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // A record header for a handshake (22) of 200 bytes, then a ClientHello (1) of 196 bytes,
        // which is 200 less its own 4-byte header. Eleven bytes are sent in all, 5 of header and 6
        // of body, so 194 are outstanding when the socket closes. MSG_NOSIGNAL keeps a broken
        // connection from raising SIGPIPE in the test program.
        const std::uint8_t partial[] = {22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3};
        ::send(fd, partial, sizeof partial, MSG_NOSIGNAL);
        ::close(fd);
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].ok);
        EXPECT_TRUE(env->Log().Contains("Did not receive fragment body"));
    }
}

TEST_F(ServerInterop, MissingOrUnusableKeyFailsTheHandshakeNotTheProgram) {
    // Two causes with one outcome. Either the file cannot be opened, or it holds a good key of the
    // wrong kind for the RSA certificate. The line column is the log text that tells them apart.
    const struct {
        const char* name;
        std::string key;
        const char* line;
    } cases[] = {
        {"missing key file", env->Dir() + "/absent.key", "FATAL ERROR: Cannot open "},
        {"ECDSA key", TestPKI().ecKey, "does not belong to the RSA key of the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env->ServeSingleCertificate(TestPKI().rsaCert, c.key);
        // The server is created in spite of the bad key, and the problem comes to light when a
        // client connects. The client then gets alert 80, internal_error, and the test program
        // carries on to the next case.
        tlspeer::OurServer server(options);
        auto client = Client(server.Port(), {"-tls1_2"});
        client->CloseStdin();
        client->Wait(kWait);
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].ok);
        EXPECT_EQ(results[0].outcome.alertSent, std::optional<std::uint8_t>(80));
        EXPECT_TRUE(env->Log().Contains("No private key for domain (default): handshake abandoned"));
        bool found = false;
        // The line with the particular cause is searched for on its own, besides the general one
        // about the abandoned handshake, so each case has to fail for its own reason.
        for (const auto& l : env->Log().Lines()) found = found || l.find(c.line) != std::string::npos;
        EXPECT_TRUE(found) << c.line;
        EXPECT_NE(client->Output().find("internal error"), std::string::npos) << client->Output();
    }
}

// RC4 and triple DES are gone from OpenSSL: our client talks to our server.
TEST_F(ServerInterop, SuitesOpenSSLNoLongerHasRunOurClientAgainstOurServer) {
    const CipherSuite suites[] = {
        CipherSuite::TLS_RSA_WITH_RC4_128_MD5,          CipherSuite::TLS_RSA_WITH_RC4_128_SHA,
        CipherSuite::TLS_RSA_WITH_3DES_EDE_CBC_SHA,     CipherSuite::TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA,
        CipherSuite::TLS_ECDH_anon_WITH_3DES_EDE_CBC_SHA, CipherSuite::TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA,
    };
    for (CipherSuite s : suites) {
        SCOPED_TRACE(TLSCipherSuites::NameOfSuite(s));
        // Both sides name the suite: RC4 is never taken by default.
        TLSHandshake::Options named = options;
        // Copies the options and allows exactly this suite on the server, then does the same for
        // the client. If only one side named it, the two would have no suite in common.
        named.suites = {s};
        tlspeer::OurServer server(named);
        TLSHandshake::Options o = options;
        o.suites = {s};
        // True for the anonymous suite in the list, where the server shows no certificate. The
        // client has to agree to that explicitly; for the others the pinned certificate is what
        // identifies the server.
        o.unauthenticated = TLSHandshake::UnauthenticatedSuite(s);
        o.trust.pinned.push_back(tlspeer::CertDER(TestPKI().rsaCert));
        // Several records per direction: RC4 must keep its key stream going.
        const auto r = tlspeer::RunOurClient(server.Port(), o, {"one", "two", "three"});
        ASSERT_TRUE(r.ok) << r.outcome.failure;
        EXPECT_EQ(r.outcome.suite, s);
        EXPECT_EQ(r.replies, (std::vector<std::string>{"one", "two", "three"}));
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].lines, (std::vector<std::string>{"one", "two", "three"}));
    }
}

// Adds two named domains, each with its own certificate and key, on top of the base environment.
// The server then has to choose by the name in the client's hello.
class DomainSelection : public ServerInterop {
protected:
    void SetUp() override {
        ServerInterop::SetUp();
        // A skip in the base SetUp returns from that function only and control comes back here.
        // Without this check the code below would use env while it is still null.
        if (IsSkipped()) return;
        domains = std::make_unique<tlspeer::MultiDomainSetup>(
            *env, std::vector<tlspeer::MultiDomainSetup::Entry>{{"one.test", TestPKI().oneCert, TestPKI().oneKey},
                                                       {"two.test", TestPKI().twoCert, TestPKI().twoKey}});
    }
    void TearDown() override {
        // The domains were built on *env, so they have to go first. On a skipped test both
        // pointers are null and the resets do nothing.
        domains.reset();
        ServerInterop::TearDown();
    }
    std::unique_ptr<tlspeer::MultiDomainSetup> domains;
};

TEST_F(DomainSelection, ServerNameChoosesTheDomainsCertificate) {
    // Asks for the second configured domain first, so a server that simply took the first entry
    // would fail in the first round.
    for (const char* name : {"two.test", "one.test"}) {
        SCOPED_TRACE(name);
        tlspeer::OurServer server(options);
        auto client = Client(server.Port(), {"-tls1_2", "-servername", name});
        EXPECT_TRUE(Echo(*client, "sni")) << client->Output();
        EXPECT_NE(client->Output().find(std::string("subject=CN = ") + name), std::string::npos) << client->Output();
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        // The certificate's subject shows what the client saw; this checks that the server also
        // recorded the matching domain in its outcome, which later code can rely on by index.
        EXPECT_EQ(Domains::NameOfDomain(results[0].outcome.domain), name);
    }
}

TEST_F(DomainSelection, UnknownOrMissingServerNameGetsUnrecognizedName) {
    // One client asks for a name that is not configured. The other uses -noservername, which keeps
    // the extension out of the hello. Both are refused in the same way, with alert 112, so no
    // domain serves as a fallback here.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-tls1_2", "-servername", "three.test"}, std::vector<std::string>{"-tls1_2", "-noservername"}}) {
        tlspeer::OurServer server(options);
        auto client = Client(server.Port(), args);
        client->CloseStdin();
        client->Wait(kWait);
        const auto results = server.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].ok);
        EXPECT_EQ(results[0].outcome.alertSent, std::optional<std::uint8_t>(112));
        EXPECT_TRUE(env->Log().Contains("Client hello failure: no valid domain name"));
    }
}

}  // namespace
