// Tidewell against a real POP3 server with STLS (dovecot from Debian), run on
// 127.0.0.1 port 110 inside a private network namespace.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TidewellTestUtil.h"

namespace {

using namespace tidewelltest;

// A dovecot of its own in dir: no system paths, one static user, TLS
// required, POP3 with STLS on 127.0.0.1 port 110 only.
// extra: more settings, one per line.
std::string DovecotConf(const std::string& dir, const std::string& cert, const std::string& key,
                        const std::string& extra) {
    return "base_dir = " + dir + "/run\n"
           "state_dir = " + dir + "/state\n"
           "protocols = pop3\n"
           "listen = 127.0.0.1\n"
           "log_path = /dev/stderr\n"
           "ssl = required\n"
           "ssl_cert = <" + cert + "\n"
           "ssl_key = <" + key + "\n"
           "ssl_dh = <" + dir + "/dh.pem\n"
           "ssl_min_protocol = TLSv1.2\n" + extra +
           "disable_plaintext_auth = yes\n"
           "auth_mechanisms = plain\n"
           "passdb {\n  driver = passwd-file\n  args = " + dir + "/passwd\n}\n"
           "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + dir + "/mail/%u\n}\n"
           "mail_location = maildir:" + dir + "/mail/%u\n"
           "service pop3-login {\n"
           "  inet_listener pop3 {\n    address = 127.0.0.1\n    port = 110\n  }\n"
           "  inet_listener pop3s {\n    port = 0\n  }\n"
           "}\n"
           "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n}\n";
}

class DovecotTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("dovecot"))
            GTEST_SKIP() << "dovecot is not installed (Debian packages dovecot-core and dovecot-pop3d)";
    }

    // Starts dovecot with the given certificate; TRUE once it listens.
    bool StartDovecot(const std::string& cert, const std::string& key, const std::string& extra = {}) {
        const std::string d = dovecotDir_.path();
        const RunResult dh = tidewelltest::Run({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                                  "group:ffdhe2048", "-out", d + "/dh.pem"},
                                 d, 60);
        if (!dh.Exited0()) {
            ADD_FAILURE() << "openssl genpkey failed: " << dh.err;
            return false;
        }
        WriteFile(d + "/passwd", "tester:{PLAIN}not-used::::::\n");
        WriteFile(d + "/dovecot.conf", DovecotConf(d, cert, key, extra));
        dovecot_ = std::make_unique<Background>(std::vector<std::string>{"dovecot", "-F", "-c", d + "/dovecot.conf"},
                                                d, d + "/dovecot.log", 120);
        if (!WaitForListener(110, 20000)) {
            ADD_FAILURE() << "dovecot did not start:\n" << ReadFile(d + "/dovecot.log");
            return false;
        }
        return true;
    }

    std::string DovecotLog() { return ReadFile(dovecotDir_ / "dovecot.log"); }

    TempDir serverDir_;
    TempDir dovecotDir_;
    std::unique_ptr<Background> dovecot_;
};

TEST_F(DovecotTest, FullExchangeThroughSTLS) {
    TIDEWELL_PRIVATE_NETWORK();
    std::string error;
    ASSERT_TRUE(MakeServerDirectory(serverDir_.path(), error)) << error;
    ASSERT_TRUE(StartDovecot(serverDir_ / "cert.pem", serverDir_ / "keys/priv.key"));

    const TidewellRun run = RunTidewell(serverDir_.path());
    dovecot_->Stop();
    ASSERT_TRUE(run.result.Exited0()) << Show(run);
    const auto& L = run.lines;
    EXPECT_NE(FindPrefix(L, "exceptq support is "), npos) << Show(run);
    const std::size_t connecting = FindPrefix(L, "Connecting on port 110, socket ");
    const std::size_t greeting = FindPrefix(L, "+OK", connecting);
    ASSERT_NE(greeting, npos) << Show(run);
    EXPECT_NE(L[greeting].find("ready"), std::string::npos) << Show(run);
    // The STLS reply, then the handshake with the pinned certificate.
    const std::size_t stls = FindPrefix(L, "+OK Begin TLS", greeting + 1);
    ASSERT_EQ(stls, greeting + 1) << Show(run);
    const std::size_t pinned = Find(L, "server certificate matches the pinned certificate", stls);
    const std::size_t done = Find(L, "Successful end of handshaking", stls);
    ASSERT_NE(pinned, npos) << Show(run);
    ASSERT_NE(done, npos) << Show(run);
    EXPECT_LT(pinned, done);
    // Both sides speak TLS 1.3.
    EXPECT_NE(FindPrefix(L, "TLS 1.3, ", stls), npos) << Show(run);
    // CAPA inside TLS: the status line and the capabilities, without the
    // closing ".", then the QUIT reply.
    const std::size_t capa = FindPrefix(L, "+OK", done);
    ASSERT_NE(capa, npos) << Show(run);
    const std::size_t quit = FindPrefix(L, "+OK Logging out", capa + 1);
    ASSERT_NE(quit, npos) << Show(run);
    EXPECT_NE(Find(L, "USER", capa), npos) << Show(run);
    EXPECT_NE(Find(L, "UIDL", capa), npos) << Show(run);
    EXPECT_EQ(Find(L, "."), npos) << Show(run);
    EXPECT_EQ(Find(L, "Closed net stream"), quit + 1) << Show(run);
    EXPECT_EQ(Find(L, "End of test"), quit + 2) << Show(run);
    EXPECT_EQ(FindContaining(L, "TLS handshaking failed"), npos) << Show(run);
    EXPECT_NE(DovecotLog().find("TLS"), std::string::npos);
    // The socket went back to Tidewell when TLS started and was closed once.
    EXPECT_EQ(run.result.err, "");
}

// A server set up as many administrators set theirs up today: forward-secret
// AEAD suites only, nothing from the older table.
TEST_F(DovecotTest, AnAeadOnlyServerIsReached) {
    TIDEWELL_PRIVATE_NETWORK();
    std::string error;
    ASSERT_TRUE(MakeServerDirectory(serverDir_.path(), error)) << error;
    // The list rules TLS 1.2 only, and dovecot has no upper protocol bound of
    // its own: its TLS library's configuration sets one.
    const std::string conf = dovecotDir_ / "openssl.cnf";
    WriteFile(conf, "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                    "[sys]\nMaxProtocol = TLSv1.2\n");
    ASSERT_TRUE(StartDovecot(serverDir_ / "cert.pem", serverDir_ / "keys/priv.key",
                             "import_environment = OPENSSL_CONF=" + conf + "\n"
                             "ssl_cipher_list = ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
                             "ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384\n"));

    const TidewellRun run = RunTidewell(serverDir_.path());
    dovecot_->Stop();
    ASSERT_TRUE(run.result.Exited0()) << Show(run);
    const auto& L = run.lines;
    const std::size_t summary = FindPrefix(L, "TLS 1.2, ECDHE-RSA-");
    ASSERT_NE(summary, npos) << Show(run);
    const bool aead = L[summary].find("-GCM-") != std::string::npos || L[summary].find("CHACHA20") != std::string::npos;
    EXPECT_TRUE(aead) << L[summary];
    EXPECT_NE(L[summary].find(", X25519, "), std::string::npos) << L[summary];
    EXPECT_NE(FindPrefix(L, "+OK Logging out", summary), npos) << Show(run);
}

// The server answers with a certificate other than the one the profile
// names: Tidewell refuses it and sends nothing inside TLS.
TEST_F(DovecotTest, AnotherCertificateIsRefused) {
    TIDEWELL_PRIVATE_NETWORK();
    std::string error;
    ASSERT_TRUE(MakeServerDirectory(serverDir_.path(), error)) << error;
    ASSERT_TRUE(MakeOtherCertificate(dovecotDir_.path(), error)) << error;
    ASSERT_TRUE(StartDovecot(dovecotDir_ / "other.pem", dovecotDir_ / "other.key"));

    const TidewellRun run = RunTidewell(serverDir_.path());
    dovecot_->Stop();
    ASSERT_EQ(run.result.ExitCode(), 5) << Show(run);
    const auto& L = run.lines;
    const std::size_t refused = FindContaining(L, "does not match the pinned certificate");
    ASSERT_NE(refused, npos) << Show(run);
    EXPECT_NE(Find(L, "TLS handshaking failed", refused), npos) << Show(run);
    EXPECT_EQ(Find(L, "Successful end of handshaking"), npos) << Show(run);
    EXPECT_EQ(FindPrefix(L, "+OK Logging out"), npos) << Show(run);
    EXPECT_TRUE(InOrder(L, {"TLS handshaking failed", "Closed net stream", "End of test"})) << Show(run);
    EXPECT_EQ(run.result.err, "Tidewell: the TLS handshake failed or the certificate is not the configured one; the exchange is logged in TIDEWELL.LOG\n");  // the failure named, nothing more
}

}  // namespace
