// The handshake message by message: a scripted peer writes exact records
// and reads what our side answers, so every rule of order, format and
// choice is seen on the wire.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>

#include "Domains.h"
#include "CryptCpu.h"
#include "TLSPeers.h"
#include "TLSsessID.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using TLSCipherSuites::CipherSuite;

// TLS writes integers high byte first, so 0xC018 goes out as C0 18. The casts keep the low 16 bits
// and drop the rest without notice, so lengths passed here must stay below 65536.
void Put2(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// Writes bits 16 to 23 itself and leaves the low 16 to Put2, whose casts drop what lies above:
// 0x030000 becomes 03 00 00.
void Put3(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 16));
    Put2(b, v);
}
// The two vectors must be different objects, since insert may not be given iterators into the
// vector it grows.
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The length comes from the data, so the wrapper is well formed by construction: Ext(0xFF01, {0})
// gives FF 01 00 01 00. A test that wants a wrong outer length has to write the raw bytes itself.
Bytes Ext(std::uint16_t type, const Bytes& data) {
    Bytes e;
    Put2(e, type);
    Put2(e, data.size());
    Append(e, data);
    return e;
}

// One host_name entry in a list. The list length counts the type byte and the two-byte name length
// besides the name, hence the 3: "one.test" has 8 bytes, so the list length is 11 and the
// extension data 13 bytes. An empty name still gives a well-formed list, of length 3.
Bytes ServerName(std::string_view name) {
    Bytes d;
    Put2(d, name.size() + 3);
    d.push_back(0);
    Put2(d, name.size());
    d.insert(d.end(), name.begin(), name.end());
    return Ext(0, d);
}

// Returns the whole supported_groups extension, not just its data, so the result can serve as a
// complete extensions block or be appended to one. Groups({23}) is 00 0A 00 04 00 02 00 17.
Bytes Groups(std::initializer_list<std::uint16_t> codes) {
    Bytes d;
    Put2(d, 2 * codes.size());
    for (auto c : codes) Put2(d, c);
    return Ext(10, d);
}

// Puts the four-byte header (type, 24-bit length) before the body, which is why offsets into
// received messages start at 4. The record header is left to Send, so a test can join several
// messages in one record or split one message over two.
Bytes Handshake(std::uint8_t type, const Bytes& body) {
    // The braces build a vector holding the one byte; parentheses would build a vector of that
    // many zero bytes.
    Bytes m{type};
    Put3(m, body.size());
    Append(m, body);
    return m;
}

// The defaults describe a hello the scripted server accepts: anonymous ECDH on P-256 with null
// compression, which needs no certificate. A case therefore changes just the field it is about.
struct Hello {
    std::uint8_t major = 3, minor = 3;
    Bytes sessionID;
    std::vector<std::uint16_t> suites = {0xC018};
    Bytes compression = {0};
    // nullopt leaves out the block together with its two-byte length, while an empty vector would
    // still write a length of zero.
    std::optional<Bytes> extensions = Groups({23});
    Bytes trailer;  // raw bytes after everything, for malformed hellos
};

// Lengths are computed from the fields, so the message agrees with itself unless extensions or
// trailer hold deliberately bad bytes. The session ID length is one byte and is not checked
// against the protocol's limit of 32.
Bytes ClientHello(const Hello& h) {
    Bytes b{h.major, h.minor};
    // Grows the two version bytes to 34 and fills the new 32 with 0x42. The random is constant so
    // that the ECDSA test can rebuild the data the server signed.
    b.resize(2 + 32, 0x42);
    b.push_back(static_cast<std::uint8_t>(h.sessionID.size()));
    Append(b, h.sessionID);
    Put2(b, 2 * h.suites.size());
    for (auto s : h.suites) Put2(b, s);
    b.push_back(static_cast<std::uint8_t>(h.compression.size()));
    Append(b, h.compression);
    if (h.extensions) {
        Put2(b, h.extensions->size());
        Append(b, *h.extensions);
    }
    // The trailer goes in before the handshake header is made, so the message length covers it.
    // The server thus sees surplus bytes inside the hello, not the start of another message.
    Append(b, h.trailer);
    return Handshake(1, b);
}

// The peer's answer when our side is the client. Nothing ties the suite or the session ID to what
// the client offered; the refusal tests depend on that freedom.
Bytes ServerHello(std::uint16_t suite, const Bytes& sessionID = {}, std::optional<Bytes> ext = std::nullopt,
                  std::uint8_t minor = 3) {
    Bytes b{3, minor};
    // The server random is 32 bytes of 0x24. The signature test fills its signed data with the
    // same byte, so the two must change together.
    b.resize(2 + 32, 0x24);
    b.push_back(static_cast<std::uint8_t>(sessionID.size()));
    Append(b, sessionID);
    Put2(b, suite);
    b.push_back(0);
    if (ext) {
        Put2(b, ext->size());
        Append(b, *ext);
    }
    return Handshake(2, b);
}

// The scripted end of a socket pair, with our role running on the other end.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        env = std::make_unique<tlspeer::TLSEnv>();
        // A stream pair keeps bytes in order with no port or network involved. SOCK_CLOEXEC keeps
        // the descriptors out of programs the test may start; a copy held there would stop our
        // side from seeing the end of the stream.
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
        options.timeoutMs = 5000;
    }
    // A fresh connection for the next case; our side's previous run must have ended.
    void Reconnect() {
        ::close(ours);
        ::close(peer);
        // A failed assertion here returns from this function alone, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to end the test as well.
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
    }
    // The order matters. Closing the peer first gives a session still reading an end of stream, so
    // the wait can return; our own descriptor is closed after the worker has stopped using it, and
    // the environment goes last because the worker runs inside it.
    void TearDown() override {
        if (peer >= 0) ::close(peer);
        if (result.valid()) result.wait();
        if (ours >= 0) ::close(ours);
        env.reset();
    }

    // Runs our role on its own thread, because the test thread plays the peer with blocking reads
    // and writes. The previous result should have been taken first: assigning over a pending
    // std::async future waits for it. The cache tests save their sessions under the same default
    // address.
    void StartOurs(bool server, std::string_view servername = "", std::uint32_t addr = 0x0100007F) {
        // The worker may outlive the caller's view, so the name is copied into a string that the
        // lambda then captures by value.
        const std::string name(servername);
        // The lambda works on the fixture's own ours, options and outcome. Set options before this
        // call, and read outcome after result.get() or Finish(), which wait for the worker.
        result = std::async(std::launch::async, [this, server, name, addr] {
            TransLog::TransactionLogID id = TransLog::CreateLogID(server ? "server" : "client");
            TLS::TLSsession sess;
            // Whatever the handshake returns, the session is closed and its log ID discarded
            // before the lambda ends, so once the future is ready this run holds nothing open.
            const bool ok = TLS::OpenTLSsession(ours, server, addr, name, id, sess, options, &outcome);
            TLS::CloseTLSsession(sess);
            TransLog::DiscardLogID(id);
            return ok;
        });
    }

    // Sends one plaintext record marked version 3.3. The content is not looked at, so a test can
    // send a wrong type, an empty record or part of a message.
    void Send(std::uint8_t type, const Bytes& data) {
        Bytes rec{type, 3, 3};
        // The length is not held to the protocol's maximum: 18433 bytes go out as 48 01, which the
        // oversized record test needs.
        Put2(rec, data.size());
        Append(rec, data);
        ASSERT_TRUE(tlstest::WriteAll(peer, rec));
    }

    // The next record from our side; type 0 when nothing comes.
    std::pair<std::uint8_t, Bytes> Receive() {
        // The record header is type, two version bytes and a two-byte length. Fewer than five
        // bytes count as no record, and the version bytes are not checked.
        const Bytes h = tlstest::ReadExactly(peer, 5);
        if (h.size() < 5) return {0, {}};
        // The shift binds tighter than the or, so 01 02 reads as 258.
        const std::size_t len = static_cast<std::size_t>(h[3]) << 8 | h[4];
        return {h[0], tlstest::ReadExactly(peer, len)};
    }

    // Reads records until an alert; its description, or -1.
    int AlertFromOurs() {
        // Records before the alert, such as a ServerHello already sent, are passed over. The limit
        // of ten ends the loop even if our side keeps sending something else.
        for (int i = 0; i < 10; ++i) {
            const auto [type, data] = Receive();
            if (type == 0) return -1;
            // A plaintext alert is exactly two bytes, level and description, and 21 is its record
            // type. An encrypted alert is longer and would be skipped.
            if (type == 21 && data.size() == 2) {
                EXPECT_EQ(data[0], 2) << "alert not fatal";
                return data[1];
            }
        }
        return -1;
    }

    // Shutting down just the sending half gives our side an end of stream while it can still
    // write. Returns whether its handshake succeeded. Taking the result leaves the future invalid,
    // which the loops read as "start a new session".
    bool Finish() {
        ::shutdown(peer, SHUT_WR);
        return result.get();
    }

    std::unique_ptr<tlspeer::TLSEnv> env;
    // -1 marks a socket that was not opened, so TearDown can run after a failed SetUp.
    int ours = -1, peer = -1;
    TLSHandshake::Options options;
    // Written by the worker thread, so its fields can be relied on only after the result has been
    // taken.
    TLSHandshake::Outcome outcome;
    std::future<bool> result;
};

// ---------------------------------------------------------------- server role

// Every supported suite but RC4, named: the scripted hellos offer anonymous
// and NULL suites, which the server takes only when its caller names them.
std::vector<CipherSuite> NamedServerSuites() {
    // CipherSuite values are indexes running from 0 to SuiteCount - 1, not the codes on the wire,
    // so this loop reaches them all. The scripted messages use the 16-bit wire codes instead.
    std::vector<CipherSuite> out;
    for (std::size_t i = 0; i < TLSCipherSuites::SuiteCount; ++i) {
        const auto s = static_cast<CipherSuite>(i);
        if (TLSCipherSuites::SuiteEnabled(s) && !TLSCipherSuites::IsRC4(s)) out.push_back(s);
    }
    return out;
}

// SetUp already starts a server, so the first case of a table normally uses that one. Later cases
// start their own when result is no longer valid.
class ServerScripted : public Scripted {
protected:
    void SetUp() override {
        Scripted::SetUp();
        TLSHandshake::SetBlankDomainLegal();
        // Must be set before StartOurs, since the worker may read the options at once.
        options.suites = NamedServerSuites();
        StartOurs(true);
    }
    // A certificate for the suites that need one, on a fresh connection: the
    // test PKI may take longer to make than the first server waits.
    void ServeCertificateAfresh() {
        ASSERT_TRUE(tlspeer::TestPKI().ok);
        // Served before the restart, so that the server started next runs with this certificate.
        env->ServeSingleCertificate(tlspeer::TestPKI().rsaCert, tlspeer::TestPKI().rsaKey);
        // Ends the server from SetUp and takes its result. That leaves result invalid, so the
        // first pass of the caller's loop starts a new server.
        Finish();
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
};

// Each refusal is checked in three places: the alert number the peer reads, the failed handshake
// on our side, and the log line that tells apart causes sharing an alert. The numbers are 40
// handshake_failure, 47 illegal_parameter, 50 decode_error and 70 protocol_version.
TEST_F(ServerScripted, RefusalsEndWithTheirAlert) {
    struct Case {
        const char* name;
        Hello hello;
        int alert;
        const char* line;
    };
    Hello v32;
    // Version 3.2 is TLS 1.1; the server has to refuse it before suites or extensions come into
    // play.
    v32.minor = 2;
    Hello none;
    // The expected result needs both codes to stay outside the server's suites. If either were
    // added to the supported ones, this case would have to name others.
    none.suites = {0x003B, 0xC02D};
    Hello x448;
    x448.suites = {0xC018};
    // Group 30 is x448, which the server can name in its log but does not use. With an ECDH suite
    // as the whole offer there is nothing to fall back on.
    x448.extensions = Groups({30});
    Hello noNull;
    // Method 1 without method 0: null compression has to be in the client's list, and the server
    // takes no other.
    noNull.compression = {1};
    Hello rc4;  // RFC 7465: never chosen unless the server's caller names it
    rc4.suites = {0x0004, 0x0005};
    // Malformed hellos (RFC 5246 §7.4.1.2): all decode_error.
    Hello loneByte;
    // Removing the extensions drops their length field too, so the single trailing byte stands
    // where a two-byte length would start.
    loneByte.extensions.reset();
    loneByte.trailer = {0};
    Hello lengthDisagrees;
    lengthDisagrees.extensions.reset();
    // Announces 9 bytes of extensions where two follow.
    lengthDisagrees.trailer = {0x00, 0x09, 0x00, 0x0A};
    Hello afterExtensions;
    // The extensions block is intact and counts its own 8 bytes; the message is one byte longer
    // than that.
    afterExtensions.trailer = {0x00};
    Hello overrun;
    // Extension 10 claims 0x0010, 16 bytes, but just four remain. The block length around it is
    // right, so the fault is found at the extension itself.
    overrun.extensions = Bytes{0x00, 0x0A, 0x00, 0x10, 0x00, 0x02, 0x00, 0x17};
    Hello partialHeader;
    partialHeader.extensions = Groups({23});
    // Two bytes where an extension header needs four. They lie inside the block and are counted in
    // its length, unlike the case of bytes after the extensions.
    Append(*partialHeader.extensions, Bytes{0x00, 0x01});
    Hello twice;
    twice.extensions = Groups({23});
    // Both extensions are valid alone and differ in content; the repeated type is what gets
    // refused.
    Append(*twice.extensions, Groups({24}));
    Hello renegotiated;
    renegotiated.extensions = Groups({23});
    // The data is a length byte of 1 and one byte, so it parses. It is refused because a first
    // handshake has no earlier verify data to carry, hence alert 40 and not 50.
    Append(*renegotiated.extensions, Ext(0xFF01, {1, 0}));
    const Case cases[] = {
        {"TLS 1.1 client", v32, 70, "Client offers only protocol version 3.2; this server speaks TLS 1.2 (3.3) only"},
        {"no common suite", none, 40, "ERROR: no ciphersuite was agreed"},
        {"only x448 and only ECDH", x448, 40, "Client hello failure: no valid elliptic curve"},
        {"no null compression", noNull, 47, "Client hello failure: null compression not offered"},
        {"only RC4", rc4, 40, "ERROR: no ciphersuite was agreed"},
        {"one byte after the compression methods", loneByte, 50, "Client hello failure: bytes after the compression methods"},
        {"extensions length disagrees", lengthDisagrees, 50, "Client hello failure: extensions length disagrees with the message"},
        {"bytes after the extensions", afterExtensions, 50, "Client hello failure: extensions length disagrees with the message"},
        {"extension overruns", overrun, 50, "Client hello failure: extension 10 runs past the message"},
        {"partial extension header", partialHeader, 50, "Client hello failure: bytes after the extensions"},
        {"extension twice", twice, 50, "Client hello failure: extension 10 appears twice"},
        {"renegotiation_info not empty", renegotiated, 40, "Client hello failure: renegotiation_info is not empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case finds the server from SetUp still running; get() below makes result
        // invalid, so the following cases start a new one.
        if (!result.valid()) StartOurs(true);
        Send(22, ClientHello(c.hello));
        EXPECT_EQ(AlertFromOurs(), c.alert);
        // Taking the result waits for the session to end, so the log is complete when the next
        // line searches it.
        EXPECT_FALSE(result.get());
        EXPECT_TRUE(env->Log().Contains(c.line));
        // A fresh connection for the next case.
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

// Each extension the server reads is read strictly: a malformed one ends the handshake with
// decode_error (illegal_parameter where RFC 8422 §5.1.2 says so), never a guess.
TEST_F(ServerScripted, MalformedExtensionsAreRefused) {
    // Keeps a valid supported_groups in front, so the appended extension is the sole reason for a
    // refusal.
    auto with = [](const Bytes& ext) {
        Hello h;
        h.extensions = Groups({23});
        Append(*h.extensions, ext);
        return h;
    };
    // Takes the raw data of the extension, list length included, so that the inner lengths can be
    // wrong while the outer one is right.
    auto sni = [](std::initializer_list<std::uint8_t> data) { return Ext(0, Bytes(data)); };
    // Because the argument is a view with its own length, a NUL can travel inside the name: "a\0b"
    // given with length 3 reaches the wire whole.
    auto name = [](std::string_view n) {  // one host_name entry, lengths right
        Bytes d;
        Put2(d, n.size() + 3);
        d.push_back(0);
        Put2(d, n.size());
        d.insert(d.end(), n.begin(), n.end());
        return Ext(0, d);
    };
    Bytes twoNames;
    // An entry is a type byte, a two-byte length and one letter, 4 bytes in all, so the list of
    // two is 8 bytes. Its lengths are right; the second host name is what is refused.
    Put2(twoNames, 2 * 4);
    for (char c : {'a', 'b'}) {
        twoNames.push_back(0);
        Put2(twoNames, 1);
        twoNames.push_back(static_cast<std::uint8_t>(c));
    }
    const Bytes nameTrailing = {0x00, 0x04, 0x00, 0x00, 0x01, 'a', 0x00};  // list of 4, one byte after it
    // These three hellos replace the default groups instead of using with(), since a second
    // extension 10 would be refused as a duplicate before its content mattered.
    Hello groupsOnlyOdd;
    // The list length of 3 matches the data, but group codes take two bytes each, so one byte is
    // left over.
    groupsOnlyOdd.extensions = Ext(10, {0x00, 0x03, 0x00, 0x17, 0x00});
    Hello groupsEmpty;
    groupsEmpty.extensions = Ext(10, {0x00, 0x00});
    Hello groupsShort;
    // The list claims 4 bytes and holds 2.
    groupsShort.extensions = Ext(10, {0x00, 0x04, 0x00, 0x17});
    const struct {
        const char* name;
        Hello hello;
        int alert;
        const char* line;
    } cases[] = {
        {"server_name list longer than the data", with(sni({0x00, 0x09, 0x00, 0x00, 0x01, 'a'})), 50,
         "Client hello failure: malformed server_name"},
        {"server_name with bytes after the list", with(Ext(0, nameTrailing)), 50, "Client hello failure: malformed server_name"},
        {"two host names", with(Ext(0, twoNames)), 50, "Client hello failure: server_name holds two host names"},
        {"host name with NUL", with(name(std::string_view("a\0b", 3))), 50,
         "Client hello failure: server_name holds a control character"},
        {"host name with BEL", with(name("a\ab")), 50, "Client hello failure: server_name holds a control character"},
        {"host name with ESC", with(name("\x1b[2J")), 50, "Client hello failure: server_name holds a control character"},
        {"empty server_name list", with(sni({0x00, 0x00})), 50, "Client hello failure: malformed server_name"},
        {"empty server_name extension", with(sni({})), 50, "Client hello failure: malformed server_name"},
        {"host name entry cut short", with(sni({0x00, 0x04, 0x00, 0x00, 0x05, 'a'})), 50,
         "Client hello failure: malformed server_name"},
        {"ec_point_formats without uncompressed", with(Ext(11, {0x01, 0x01})), 47,
         "Client hello failure: ec_point_formats without the uncompressed form"},
        {"ec_point_formats empty list", with(Ext(11, {0x00})), 50, "Client hello failure: malformed ec_point_formats"},
        {"ec_point_formats empty extension", with(Ext(11, {})), 50, "Client hello failure: malformed ec_point_formats"},
        {"ec_point_formats length past the data", with(Ext(11, {0x03, 0x00})), 50,
         "Client hello failure: malformed ec_point_formats"},
        {"supported_groups odd length", groupsOnlyOdd, 50, "Client hello failure: malformed supported_groups"},
        {"supported_groups empty list", groupsEmpty, 50, "Client hello failure: malformed supported_groups"},
        {"supported_groups list past the data", groupsShort, 50, "Client hello failure: malformed supported_groups"},
        {"signature_algorithms list past the data", with(Ext(13, {0x00, 0x04, 4, 1})), 50,
         "Client hello failure: malformed signature_algorithms"},
        {"signature_algorithms odd list", with(Ext(13, {0x00, 0x03, 4, 1, 6})), 50,
         "Client hello failure: malformed signature_algorithms"},
        {"signature_algorithms bytes after the list", with(Ext(13, {0x00, 0x02, 4, 1, 6})), 50,
         "Client hello failure: malformed signature_algorithms"},
        {"signature_algorithms empty list", with(Ext(13, {0x00, 0x00})), 50,
         "Client hello failure: malformed signature_algorithms"},
        {"signature_algorithms length 0xFFFF", with(Ext(13, {0xFF, 0xFF, 4, 1})), 50,
         "Client hello failure: malformed signature_algorithms"},
        {"renegotiation_info length past the data", with(Ext(0xFF01, {0x05})), 50,
         "Client hello failure: malformed renegotiation_info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!result.valid()) StartOurs(true);
        Send(22, ClientHello(c.hello));
        EXPECT_EQ(AlertFromOurs(), c.alert);
        EXPECT_FALSE(result.get());
        EXPECT_TRUE(env->Log().Contains(c.line));
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

// The client puts 0x006D first and the server still answers 0xC019. All three suites are
// anonymous, so the message after the ServerHello must be the key exchange.
TEST_F(ServerScripted, ServerOrderDecidesAndAnonymousSuitesSendNoCertificate) {
    Hello h;
    h.suites = {0x006D, 0xC018, 0xC019};
    h.extensions = Groups({29, 24, 23});
    Send(22, ClientHello(h));
    auto [type, sh] = Receive();
    ASSERT_EQ(type, 22);
    // Offset of the session ID length: 4 bytes of handshake header, 2 of version and 32 of random
    // make 38.
    const std::size_t at = 4 + 2 + 32;
    // 38, then the length byte, a 32-byte ID, two bytes of suite and one of compression: 74 bytes.
    // The client sent nothing but groups, so there is no extensions block, not even an empty one.
    ASSERT_EQ(sh.size(), at + 1 + 32 + 3) << "nothing after the compression method";
    EXPECT_EQ(sh[0], 2);
    EXPECT_EQ(sh[at], 32);  // a 32-byte random server session ID
    // The strongest of the offer by the server's order, not the client's first.
    EXPECT_EQ(sh[at + 33], 0xC0);
    EXPECT_EQ(sh[at + 34], 0x19);
    EXPECT_EQ(sh[at + 35], 0);
    auto [t2, ske] = Receive();
    EXPECT_EQ(t2, 22);
    EXPECT_EQ(ske[0], 12) << "a ServerKeyExchange, no Certificate, follows";
    // The script stops before its ClientKeyExchange, so the handshake cannot have succeeded.
    EXPECT_FALSE(Finish());
}

// The tail is compared byte for byte, which fixes the order of the answers as well as their
// presence.
TEST_F(ServerScripted, ServerAnswersOnlyTheExtensionsTheClientSent) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> suites;
        Bytes extensions;
        Bytes tail;  // the ServerHello's extensions block
    };
    // The answers to these add up to 15 bytes, the 0x000F in the expected tail: 6 for the point
    // formats, 4 for the extended master secret and 5 for renegotiation_info. The groups get no
    // answer.
    Bytes all = Groups({23});
    Append(all, Ext(11, {1, 0}));
    Append(all, Ext(0x17, {}));
    Append(all, Ext(0xFF01, {0}));
    // Offered with 0x006D, a finite-field DH suite, for which point formats mean nothing. The
    // expected tail is empty, so the block's length field is left out too.
    Bytes pointsOnly = Groups({23});
    Append(pointsOnly, Ext(11, {1, 0}));
    const Case cases[] = {
        {"point formats, extended master secret, renegotiation_info", {0xC018}, all,
         {0x00, 0x0F, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x01, 0x00}},
        {"renegotiation signalled by the SCSV", {0xC018, 0x00FF}, Groups({23}), {0x00, 0x05, 0xFF, 0x01, 0x00, 0x01, 0x00}},
        {"point formats are not answered for a suite without ECC", {0x006D}, pointsOnly, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!result.valid()) StartOurs(true);
        Hello h;
        h.suites = c.suites;
        h.extensions = c.extensions;
        Send(22, ClientHello(h));
        auto [type, sh] = Receive();
        ASSERT_EQ(type, 22);
        // The ServerHello up to its compression method is 74 bytes; what follows is the extensions
        // block. The size check keeps the iterator arithmetic below in range.
        const std::size_t end = 4 + 2 + 32 + 1 + 32 + 3;
        ASSERT_GE(sh.size(), end);
        EXPECT_EQ(Bytes(sh.begin() + end, sh.end()), c.tail);
        Finish();
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

// RFC 5246 §7.4.1.4.1: the key exchange is signed only with a pair the client listed (SHA-1
// when it lists none); a client listing nothing this server signs with gets plain RSA key
// exchange if it offers it, else handshake_failure.
TEST_F(ServerScripted, KeyExchangeIsSignedOnlyWithAPairTheClientOffered) {
    // The suites here are signed or decrypted with an RSA key, so the server from SetUp, started
    // without this certificate, has to be replaced first.
    ServeCertificateAfresh();
    struct Case {
        const char* name;
        std::optional<Bytes> sigs;  // the signature_algorithms list, nullopt: no extension
        std::vector<std::uint16_t> suites;
        std::uint16_t chosen;  // 0: refused with handshake_failure
        // 0 means that no ServerKeyExchange is expected, which is so for plain RSA and for the
        // refused cases.
        std::uint16_t signedWith;
    };
    // 0xC013 is ECDHE with RSA signatures, 0x002F plain RSA and 0x0033 DHE with RSA signatures.
    // The first list leaves a way out without a signature; the other two do not.
    const std::vector<std::uint16_t> both = {0xC013, 0x002F}, ecdheOnly = {0xC013}, dheOnly = {0x0033};
    // The list bytes go in pairs, and the expected code joins them with the first byte high: {6,
    // 1, 4, 1} offers 0x0601 before 0x0401, and the server takes the first. {5, 1} is a pair it
    // does not sign with, so the handshake falls back to 0x002F or, with DHE alone, is refused.
    const Case cases[] = {
        {"no extension: SHA-1", std::nullopt, both, 0xC013, 0x0201},
        {"SHA-256", Bytes{4, 1}, both, 0xC013, 0x0401},
        {"the client's order", Bytes{6, 1, 4, 1}, both, 0xC013, 0x0601},
        {"RSA-PSS with an unknown scheme", Bytes{8, 9, 8, 4}, both, 0xC013, 0x0804},
        {"RSA-PSS SHA-384 before PKCS #1", Bytes{8, 5, 4, 1}, both, 0xC013, 0x0805},
        {"RSA-PSS SHA-512", Bytes{8, 6}, ecdheOnly, 0xC013, 0x0806},
        {"RSA-PSS with RSA-PSS keys only (not ours)", Bytes{8, 9, 8, 10, 8, 11}, both, 0x002F, 0},
        {"SHA-384 only", Bytes{5, 1}, both, 0x002F, 0},
        {"SHA-224 only", Bytes{3, 1}, both, 0x002F, 0},
        {"MD5 only", Bytes{1, 1}, both, 0x002F, 0},
        {"unknown values", Bytes{0xFE, 0xFE, 7, 7, 2, 9}, both, 0x002F, 0},
        {"ECDSA only, no RSA offered", Bytes{4, 3, 5, 3}, ecdheOnly, 0, 0},
        {"SHA-384 only, DHE only", Bytes{5, 1}, dheOnly, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!result.valid()) StartOurs(true);
        Hello h;
        h.suites = c.suites;
        h.extensions = Groups({23});
        // Without a value the extension is left out altogether, which differs from an empty list:
        // the server treats absence as SHA-1 but an empty list as malformed.
        if (c.sigs) {
            Bytes list;
            Put2(list, c.sigs->size());
            Append(list, *c.sigs);
            Append(*h.extensions, Ext(13, list));
        }
        Send(22, ClientHello(h));
        if (c.chosen == 0) {
            EXPECT_EQ(AlertFromOurs(), 40);
            EXPECT_FALSE(result.get());
            EXPECT_TRUE(env->Log().Contains("Client hello failure: no signature algorithm in common for the key exchange"));
        } else {
            auto [type, sh] = Receive();
            ASSERT_EQ(type, 22);
            // Offset of the chosen suite: 38 bytes up to the session ID length, then 1 and 32, so
            // 71.
            const std::size_t at = 4 + 2 + 32 + 1 + 32;
            ASSERT_GE(sh.size(), at + 2);
            EXPECT_EQ(sh[at] << 8 | sh[at + 1], c.chosen);
            auto [t2, cert] = Receive();
            ASSERT_EQ(t2, 22);
            EXPECT_EQ(cert[0], 11);
            if (c.signedWith != 0) {
                auto [t3, ske] = Receive();
                ASSERT_EQ(t3, 22);
                ASSERT_EQ(ske[0], 12);
                // curve type, curve, point length and point, then hash and signature codes
                const std::size_t sig = 4 + 3 + 1 + ske[4 + 3];
                // For a P-256 point of 65 bytes the scheme starts at 4 + 3 + 1 + 65 = 73. The
                // check keeps both scheme bytes within the message.
                ASSERT_GT(ske.size(), sig + 2);
                EXPECT_EQ(ske[sig] << 8 | ske[sig + 1], c.signedWith);
            } else {
                // With plain RSA key exchange the client encrypts to the certificate's key, so
                // ServerHelloDone follows the Certificate directly.
                auto [t3, done] = Receive();
                ASSERT_EQ(t3, 22);
                EXPECT_EQ(done[0], 14) << "no ServerKeyExchange for plain RSA";
            }
            Finish();
        }
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

// A server with an EC certificate serves the ECDSA suites only and signs with ECDSA: with the
// hash of its curve wherever the client lists it, else with the client's first ECDSA pair;
// never with a pair the client did not list. The signature verifies (OpenSSL checks it) over
// both randoms and the parameters, as RFC 8422 §5.4 has it.
TEST_F(ServerScripted, ECCertificateServesECDSASuitesSignedWithAPairTheClientOffered) {
    const auto& k = tlspeer::TestPKI();
    ASSERT_TRUE(k.ok);
    struct Case {
        const char* name;
        const std::string* cert;
        const std::string* key;
        std::optional<Bytes> sigs;
        std::vector<std::uint16_t> suites;
        std::uint16_t chosen;  // 0: refused with handshake_failure
        std::uint16_t signedWith;
        const char* refusal;
        // Cases that do not set this offer P-256 alone. Successful cases with a P-384 key must add
        // group 24, because the certificate's curve has to be among the client's groups.
        Bytes groups = Groups({23});
    };
    // The RSA twin 0xC02F comes before 0xC02B, so choosing 0xC02B shows that the certificate's key
    // type decides and not the client's order.
    const std::vector<std::uint16_t> both = {0xC02F, 0xC02B, 0x002F}, rsaOnly = {0xC02F, 0x002F};
    const char* noSignature = "Client hello failure: no signature algorithm in common for the key exchange";
    // In the first case the client lists 0x0603 before 0x0403 and the P-256 key still signs with
    // 0x0403, its curve's own hash. In the third, 0x0603 is the one ECDSA pair offered and is
    // used. Without signature_algorithms the server refuses, as it does when SHA-1 is the sole
    // ECDSA hash offered.
    const Case cases[] = {
        {"P-256: the curve's hash before the client's first", &k.ecCert, &k.ecKeySEC1, Bytes{6, 3, 4, 3, 4, 1}, both,
         0xC02B, 0x0403, ""},
        {"P-384: the curve's hash", &k.ec384Cert, &k.ec384Key, Bytes{4, 3, 5, 3}, both, 0xC02B, 0x0503, "",
         Groups({23, 24})},
        {"P-256: the client's only ECDSA pair", &k.ecCert, &k.ecKey, Bytes{8, 4, 6, 3}, both, 0xC02B, 0x0603, ""},
        {"P-384: SHA-256 when that is all", &k.ec384Cert, &k.ec384Key, Bytes{4, 3}, both, 0xC02B, 0x0403, "",
         Groups({23, 24})},
        {"RSA pairs only", &k.ecCert, &k.ecKey, Bytes{8, 4, 4, 1}, both, 0, 0, noSignature},
        {"ECDSA with SHA-1 only", &k.ecCert, &k.ecKey, Bytes{2, 3}, both, 0, 0, noSignature},
        {"no signature_algorithms", &k.ecCert, &k.ecKey, std::nullopt, both, 0, 0, noSignature},
        {"RSA suites only", &k.ecCert, &k.ecKey, Bytes{4, 3}, rsaOnly, 0, 0,
         "Client hello failure: no suite the client offers serves this server's EC certificate"},
        {"an RSA certificate takes the RSA twin", &k.rsaCert, &k.rsaKey, Bytes{4, 3, 4, 1}, both, 0xC02F, 0x0401, ""},
        // RFC 8422 §2: the certificate's curve must be one the client lists.
        {"P-384 key, the client lists X25519 and P-256", &k.ec384Cert, &k.ec384Key, Bytes{5, 3}, {0xC02B}, 0, 0,
         "Client hello failure: the client does not list the curve of this server's EC key", Groups({29, 23})},
        {"P-384 key, the client lists X25519 and P-384", &k.ec384Cert, &k.ec384Key, Bytes{5, 3}, {0xC02B}, 0xC02B,
         0x0503, "", Groups({29, 24})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate changes with the case, so no running server can be kept: the loop ends
        // the one left over, from SetUp at first, and reconnects before it starts the next.
        if (result.valid()) Finish();
        ASSERT_NO_FATAL_FAILURE(Reconnect());
        env->ServeSingleCertificate(*c.cert, *c.key);
        StartOurs(true);
        Hello h;
        h.suites = c.suites;
        h.extensions = c.groups;
        if (c.sigs) {
            Bytes list;
            Put2(list, c.sigs->size());
            Append(list, *c.sigs);
            Append(*h.extensions, Ext(13, list));
        }
        Send(22, ClientHello(h));
        if (c.chosen == 0) {
            EXPECT_EQ(AlertFromOurs(), 40);
            EXPECT_FALSE(result.get());
            EXPECT_TRUE(env->Log().Contains(c.refusal));
            // The result has been taken, so the next pass goes straight to Reconnect; after the
            // last pass TearDown closes the sockets.
            continue;
        }
        auto [type, sh] = Receive();
        ASSERT_EQ(type, 22);
        const std::size_t at = 4 + 2 + 32 + 1 + 32;
        ASSERT_GE(sh.size(), at + 2);
        EXPECT_EQ(sh[at] << 8 | sh[at + 1], c.chosen);
        auto [t2, cert] = Receive();
        ASSERT_EQ(t2, 22);
        auto [t3, ske] = Receive();
        ASSERT_EQ(t3, 22);
        ASSERT_EQ(ske[0], 12);
        const std::size_t sig = 4 + 3 + 1 + ske[4 + 3];
        // Four bytes must follow the parameters before the signature can be read: two of scheme
        // and two of signature length.
        ASSERT_GT(ske.size(), sig + 4);
        EXPECT_EQ(ske[sig] << 8 | ske[sig + 1], c.signedWith);
        const Bytes& offered = *h.extensions;  // the group chosen: X25519 whenever listed, else the first
        // In the groups extension, type, length and list length take two bytes each, so the first
        // group code is at 6. For Groups({29, 23}) that is 29. A new case that lists X25519 later
        // would need another comparison here.
        EXPECT_EQ(ske[5] << 8 | ske[6], offered[6] << 8 | offered[7]);
        const std::size_t sigLen = static_cast<std::size_t>(ske[sig + 2] << 8 | ske[sig + 3]);
        // The message must end with the signature, so a surplus byte fails as surely as a missing
        // one.
        ASSERT_EQ(ske.size(), sig + 4 + sigLen);
        Bytes signedData(32, 0x42);  // the scripted client's random
        // The server random lies after 4 header bytes and 2 version bytes, so it is bytes 6 to 37
        // of the ServerHello.
        signedData.insert(signedData.end(), sh.begin() + 6, sh.begin() + 38);
        // The signed parameters run from the curve type to the end of the point. The handshake
        // header before them and the scheme after them are not signed.
        signedData.insert(signedData.end(), ske.begin() + 4, ske.begin() + static_cast<std::ptrdiff_t>(sig));
        const Bytes der = tlspeer::CertDER(*c.cert);
        // d2i_X509 moves the pointer it is given, so it gets a separate one and the vector stays
        // untouched.
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(x, nullptr);
        // The high byte of the scheme is the hash: 4 is SHA-256, 5 SHA-384, and the rest counts as
        // SHA-512. That fits the schemes in this table; an RSA-PSS code such as 0x0804 would pick
        // the wrong hash and needs its own branch.
        const EVP_MD* md = c.signedWith >> 8 == 4 ? EVP_sha256() : c.signedWith >> 8 == 5 ? EVP_sha384() : EVP_sha512();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // X509_get0_pubkey lends the key without giving up ownership, so the certificate is freed
        // after the verification.
        ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, X509_get0_pubkey(x)), 1);
        EXPECT_EQ(EVP_DigestVerify(ctx, ske.data() + sig + 4, sigLen, signedData.data(), signedData.size()), 1);
        EVP_MD_CTX_free(ctx);
        X509_free(x);
        Finish();
    }
}

// Warning alerts and empty records move a handshake on by nothing: a few in a row are
// tolerated, a stream of them ends it with unexpected_message.
TEST_F(ServerScripted, AFloodOfWarningsOrEmptyRecordsEndsTheHandshake) {
    // {1, 90} is level warning with description user_canceled. Both vectors are named objects
    // because the cases hold pointers to them.
    const Bytes warning = {1, 90}, empty;
    struct Case {
        const char* name;
        std::uint8_t type;
        const Bytes* data;
        int count;
        bool refused;
        const char* line;
    };
    const Case cases[] = {
        {"four warnings are tolerated", 21, &warning, 4, false, ""},
        {"five warnings", 21, &warning, 5, true, "more than 4 warning alerts in a row during the handshake"},
        {"four empty records are tolerated", 21, &empty, 4, false, ""},
        {"five empty alert records", 21, &empty, 5, true, "more than 4 empty records in a row during the handshake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!result.valid()) StartOurs(true);
        for (int i = 0; i < c.count; ++i) Send(c.type, *c.data);
        if (c.refused) {
            EXPECT_EQ(AlertFromOurs(), 10);
            EXPECT_FALSE(result.get());
            EXPECT_TRUE(env->Log().Contains(c.line));
        } else {
            // The handshake is shown to be alive by a hello that still gets its ServerHello.
            Send(22, ClientHello(Hello{}));
            auto [type, sh] = Receive();
            EXPECT_EQ(type, 22);
            // An empty record would make sh[0] invalid, and the expectation above does not stop
            // the test, so emptiness reads as type 0.
            EXPECT_EQ(sh.empty() ? 0 : sh[0], 2) << "the handshake goes on";
            Finish();
        }
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

// RFC 7919 §4: a client naming finite-field groups (256..511) gets no DHE suite on group 14;
// a suite without finite-field DH if it offers one, else insufficient_security.
TEST_F(ServerScripted, ClientWithFiniteFieldGroupsGetsNoDHEOnGroup14) {
    ServeCertificateAfresh();
    struct Case {
        const char* name;
        Bytes groups;
        std::vector<std::uint16_t> suites;
        std::uint16_t chosen;  // 0: refused with insufficient_security
    };
    // In the first case 0x0033 would need group 14, which the client did not name, so plain RSA is
    // taken. In the third neither suite works: the client lists no curve for 0xC013 and no usable
    // group for 0x0033. In the last no finite-field group is named, so 0x0033 is still allowed.
    const Case cases[] = {
        {"ffdhe2048 only, plain RSA offered", Groups({256}), {0x0033, 0x002F}, 0x002F},
        {"ffdhe groups only, DHE only", Groups({256, 257}), {0x0033, 0x0067}, 0},
        {"ffdhe only, ECDHE and DHE offered", Groups({256}), {0xC013, 0x0033}, 0},
        {"ffdhe only, anonymous DH", Groups({258}), {0x006D}, 0},
        {"a curve beside ffdhe", Groups({256, 23}), {0x0033, 0xC013}, 0xC013},
        {"no ffdhe group named", Groups({23}), {0x0033}, 0x0033},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!result.valid()) StartOurs(true);
        Hello h;
        h.suites = c.suites;
        h.extensions = c.groups;
        Send(22, ClientHello(h));
        if (c.chosen == 0) {
            // 71 is insufficient_security, which tells the client that a suite was in common but
            // its groups were not; a missing suite gives 40.
            EXPECT_EQ(AlertFromOurs(), 71);
            EXPECT_FALSE(result.get());
            EXPECT_TRUE(env->Log().Contains("Client hello failure: none of the client's finite-field groups is ours"));
        } else {
            auto [type, sh] = Receive();
            ASSERT_EQ(type, 22);
            const std::size_t at = 4 + 2 + 32 + 1 + 32;
            ASSERT_GE(sh.size(), at + 2);
            EXPECT_EQ(sh[at] << 8 | sh[at + 1], c.chosen);
            Finish();
        }
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

TEST_F(ServerScripted, WithoutACommonCurveASuiteWithoutECCIsChosen) {
    Hello h;
    // The ECDH suites come first, but group 30 serves neither, so 0x006D has to be chosen. When
    // ECDH is all the client offers, the same group ends in alert 40.
    h.suites = {0xC019, 0xC018, 0x006D};
    h.extensions = Groups({30});
    Send(22, ClientHello(h));
    auto [type, sh] = Receive();
    ASSERT_EQ(type, 22);
    const std::size_t at = 4 + 2 + 32 + 1 + 32;
    ASSERT_GE(sh.size(), at + 2);
    EXPECT_EQ(sh[at], 0x00);
    EXPECT_EQ(sh[at + 1], 0x6D);
    Finish();
}

TEST_F(ServerScripted, ClientKeyExchangeWithoutAPublicValueIsADecodeError) {
    struct Case {
        std::uint16_t suite;
        // The two bodies differ because a finite-field value has a two-byte length and a curve
        // point a one-byte length. Both are complete messages whose value is empty.
        Bytes cke;
    } cases[] = {{0x006D, {0x00, 0x00}}, {0xC018, {0x00}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suite);
        if (!result.valid()) StartOurs(true);
        Hello h;
        h.suites = {c.suite};
        Send(22, ClientHello(h));
        // Counts on one record per message. The three must be read before the alert is looked for,
        // because the client's message is due only after ServerHelloDone.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Receive().first, 22);  // ServerHello, ServerKeyExchange, ServerHelloDone
        Send(22, Handshake(16, c.cke));
        EXPECT_EQ(AlertFromOurs(), 50);
        EXPECT_FALSE(result.get());
        EXPECT_TRUE(env->Log().Contains("ClientKeyExchange without a public value"));
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

TEST_F(ServerScripted, EllipticGroupIsTheClientsFirstSupportedOne) {
    Hello h;
    h.suites = {0xC018};
    // Group 30 is passed over as unsupported, and 25 is taken although 23 would also serve: among
    // these the client's order decides.
    h.extensions = Groups({30, 25, 23});
    Send(22, ClientHello(h));
    Receive();
    auto [t2, ske] = Receive();
    ASSERT_EQ(t2, 22);
    ASSERT_GE(ske.size(), 8u);
    EXPECT_EQ(ske[4], 3);  // named_curve
    EXPECT_EQ((ske[5] << 8) | ske[6], 25);
    // An uncompressed point is one form byte and two coordinates; P-521 coordinates take 66 bytes
    // each, so 1 + 66 + 66 = 133.
    EXPECT_EQ(ske[7], 133);  // a P-521 point
    EXPECT_TRUE(env->Log().Contains("proposed EC groups x448 secp521r1 secp256r1"));
    EXPECT_TRUE(env->Log().Contains("EC group secp521r1 accepted"));
    Finish();
}

TEST_F(ServerScripted, HelloMaySpanRecordsAndUnknownExtensionsAreSkipped) {
    Hello h;
    // The unknown type stands first with five bytes of data, so the server must step over exactly
    // that length to find the extensions behind it.
    Bytes ext = Ext(0x1234, {1, 2, 3, 4, 5});
    Append(ext, Ext(0x0017, {}));
    Append(ext, Groups({23}));
    h.extensions = ext;
    // Printable characters, so that the log line can be matched as text. No such session is
    // cached, and the server goes on with a full handshake.
    h.sessionID = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', 'x'};
    const Bytes m = ClientHello(h);
    // The cut falls 14 bytes into the random, after the message header. The server has to hold the
    // first part until the second record completes the message.
    Send(22, Bytes(m.begin(), m.begin() + 20));
    Send(22, Bytes(m.begin() + 20, m.end()));
    auto [type, sh] = Receive();
    ASSERT_EQ(type, 22);
    EXPECT_EQ(sh[0], 2);
    EXPECT_TRUE(env->Log().Contains("Want sessID 00000000000x, length 12 - rejected"));
    Finish();
}

TEST_F(ServerScripted, OversizedClientHelloEndsWithAnAlert) {
    struct Case {
        const char* name;
        Bytes record;  // one record's data
        int alert;
    };
    // Just 1000 of the announced bytes are sent. The alert must therefore come from the announced
    // length; a server waiting for the rest would not answer with 50.
    Bytes announced{1, 0x03, 0x00, 0x00};  // a ClientHello of 196 608 bytes
    announced.resize(4 + 1000, 0x41);
    // 16384 + 2048 is 18432, so this is one byte over. The expected alert is 22, record_overflow,
    // raised by the record layer and not by the message parser.
    Bytes huge(18433, 0x41);  // beyond the largest record (2^14 + 2048)
    // Makes the record start like a ClientHello, so an unknown message type cannot be the cause of
    // the refusal.
    huge[0] = 1;
    // A message that cannot be parsed is a decode_error (RFC 5246 §7.2.2).
    const Case cases[] = {{"message longer than any hello", announced, 50}, {"record longer than allowed", huge, 22}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!result.valid()) StartOurs(true);
        Send(22, c.record);
        EXPECT_EQ(AlertFromOurs(), c.alert);
        EXPECT_FALSE(result.get());
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

TEST_F(ServerScripted, MessagesOutOfOrderGetUnexpectedMessage) {
    // The body is a DH value of one byte with a correct length, so the message's place is all that
    // is wrong with it.
    Send(22, Handshake(16, {0, 1, 4}));  // a ClientKeyExchange before any hello
    EXPECT_EQ(AlertFromOurs(), 10);
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(env->Log().Contains("handshake message type 16 out of order"));
}

TEST_F(ServerScripted, ChangeCipherSpecBeforeTheHelloIsRefused) {
    Send(20, {1});
    EXPECT_EQ(AlertFromOurs(), 10);
    EXPECT_FALSE(result.get());
}

TEST_F(ServerScripted, UnknownHandshakeTypeIsRefused) {
    Send(22, Handshake(99, {}));
    EXPECT_EQ(AlertFromOurs(), 10);
    EXPECT_TRUE(env->Log().Contains("Unhandled handshake type 99"));
    result.get();
}

TEST_F(ServerScripted, ApplicationDataDuringTheHandshakeIsRefused) {
    Send(23, {'h', 'i'});
    EXPECT_EQ(AlertFromOurs(), 10);
    result.get();
}

// With domains: the server name chooses one, and decides the ServerHello tail.
class DomainScripted : public Scripted {
protected:
    void SetUp() override {
        Scripted::SetUp();
        // Set up before StartOurs, so the server finds the domain from its first message on.
        domains = std::make_unique<tlspeer::MultiDomainSetup>(
            *env, std::vector<tlspeer::MultiDomainSetup::Entry>{{"one.test", "one.pem", "one.key"}});
        options.suites = NamedServerSuites();
        StartOurs(true);
    }
    // The base class waits for the server thread first; the domains must last until then because a
    // running handshake may still look them up.
    void TearDown() override {
        Scripted::TearDown();
        domains.reset();
    }
    std::unique_ptr<tlspeer::MultiDomainSetup> domains;
};

TEST_F(DomainScripted, ServerHelloAcknowledgesAKnownServerName) {
    Hello h;
    // The name belongs to the configured domain, which is the condition for an acknowledgement.
    Bytes ext = ServerName("one.test");
    Append(ext, Groups({23}));
    h.extensions = ext;
    Send(22, ClientHello(h));
    auto [type, sh] = Receive();
    ASSERT_EQ(type, 22);
    // Only the server_name acknowledgement: the client signalled nothing else.
    const Bytes tail{0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    // Type 0 with no data takes 4 bytes, and the block length before it makes 6. Comparing the end
    // of the message also shows that no other extension follows.
    EXPECT_EQ(Bytes(sh.end() - 6, sh.end()), tail);
    Finish();
    // Finish has waited for the worker, so outcome.domain is final here.
    EXPECT_EQ(Domains::NameOfDomain(outcome.domain), "one.test");
}

TEST_F(DomainScripted, EmptyServerNameIsADecodeError) {
    Hello h;
    // The list itself is well formed, with length 3 and a name length of 0, so the refusal comes
    // from the check on the name and not from the length checks.
    h.extensions = ServerName("");
    Send(22, ClientHello(h));
    EXPECT_EQ(AlertFromOurs(), 50);
    EXPECT_TRUE(env->Log().Contains("Error: empty server_name"));
    result.get();
}

// ---------------------------------------------------------------- client role

class ClientScripted : public Scripted {
protected:
    // Our ClientHello as the peer receives it (body without the header).
    Bytes ReadClientHello() {
        auto [type, m] = Receive();
        EXPECT_EQ(type, 22);
        EXPECT_GE(m.size(), 4u);
        // An empty result stands for any other message or none; callers have to test for it before
        // they index into the hello.
        if (m.size() < 4 || m[0] != 1) return {};
        return Bytes(m.begin() + 4, m.end());
    }
    // The extensions block of a ClientHello body.
    static Bytes Extensions(const Bytes& b) {
        // Walks over the three variable fields in turn. With a 32-byte session ID, p goes from 34
        // to 67, the start of the suites length, and then past the suites and the compression
        // methods. There are no bounds checks, so the body must be a complete ClientHello with
        // extensions.
        std::size_t p = 2 + 32;
        p += 1 + b[p];
        p += 2 + (b[p] << 8 | b[p + 1]);
        p += 1 + b[p];
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(p + 2), b.end());
    }
    static std::vector<std::uint16_t> Suites(const Bytes& b) {
        std::size_t p = 2 + 32;
        p += 1 + b[p];
        // This length counts bytes, not suites, which is why the loop advances by 2: a length of 2
        // gives one code.
        const std::size_t n = b[p] << 8 | b[p + 1];
        std::vector<std::uint16_t> out;
        for (std::size_t i = 0; i < n; i += 2) out.push_back(static_cast<std::uint16_t>(b[p + 2 + i] << 8 | b[p + 3 + i]));
        return out;
    }
};

TEST_F(ClientScripted, ClientHelloCarriesServerNameGroupsAndSignatures) {
    StartOurs(false, "localhost");
    const Bytes hello = ReadClientHello();
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(hello[0], 3);
    EXPECT_EQ(hello[1], 3);
    // The nested lengths for the 9 letters are 9 for the name, 12 for the list (type and length
    // added) and 14 for the extension data.
    const Bytes sni{0x00, 0x00, 0x00, 0x0E, 0x00, 0x0C, 0x00, 0x00, 0x09, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
    const Bytes groups{0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x18, 0x00, 0x19};
    const Bytes points{0x00, 0x0B, 0x00, 0x02, 0x01, 0x00};
    // ECDSA with SHA-256/384/512, RSA-PSS (rsa_pss_rsae_sha256/384/512), then PKCS #1 v1.5
    // with SHA-1/256/512.
    const Bytes sigs{0x00, 0x0D, 0x00, 0x14, 0x00, 0x12, 0x04, 0x03, 0x05, 0x03, 0x06, 0x03, 0x08, 0x04,
                     0x08, 0x05, 0x08, 0x06, 0x02, 0x01, 0x04, 0x01, 0x06, 0x01};
    const Bytes ems{0x00, 0x17, 0x00, 0x00};
    const Bytes reneg{0xFF, 0x01, 0x00, 0x01, 0x00};
    // TLS 1.3 (RFC 8446 §4.2): supported_versions 1.3 then 1.2, psk_dhe_ke,
    // and one X25519 key share of 32 bytes.
    const Bytes versions{0x00, 0x2B, 0x00, 0x05, 0x04, 0x03, 0x04, 0x03, 0x03};
    const Bytes pskModes{0x00, 0x2D, 0x00, 0x02, 0x01, 0x01};
    // The key is new in each hello, so just the head of the share is fixed: 32 bytes of key plus
    // group and length make 0x24, and the list length in front makes 0x26.
    const Bytes shareHead{0x00, 0x33, 0x00, 0x26, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20};
    Bytes all = sni;
    // The order of this list is the order on the wire. Adding, dropping or moving an extension in
    // the client has to be matched here.
    for (const Bytes* e : {&groups, &points, &sigs, &ems, &reneg, &versions, &pskModes, &shareHead}) Append(all, *e);
    const Bytes ext = Extensions(hello);
    ASSERT_EQ(ext.size(), all.size() + 32);
    EXPECT_EQ(Bytes(ext.begin(), ext.end() - 32), all);
    // Middlebox compatibility (RFC 8446 §D.4): a 32-byte legacy_session_id.
    EXPECT_EQ(hello[34], 32);
    // The default offer: the three TLS 1.3 suites, then forward-secret AEAD
    // (ECDHE before DHE, each ECDSA suite before its RSA twin; AES-GCM first
    // with AES instructions, ChaCha20-Poly1305 first without), then
    // forward-secret CBC, then the older suites; no RC4 (RFC 7465), no
    // anonymous or NULL-cipher suites.
    const std::vector<std::uint16_t> aead =
        CryptCpu::UseAesNi()
            ? std::vector<std::uint16_t>{0xC02C, 0xC030, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0x009F, 0x009E, 0xCCAA}
            : std::vector<std::uint16_t>{0xCCA9, 0xCCA8, 0xC02C, 0xC030, 0xC02B, 0xC02F, 0xCCAA, 0x009F, 0x009E};
    // The order depends on the machine running the test: AES-GCM leads where AES instructions are
    // in use and ChaCha20 elsewhere, for the TLS 1.3 suites too.
    std::vector<std::uint16_t> expected = CryptCpu::UseAesNi() ? std::vector<std::uint16_t>{0x1302, 0x1301, 0x1303}
                                                               : std::vector<std::uint16_t>{0x1303, 0x1302, 0x1301};
    expected.insert(expected.end(), aead.begin(), aead.end());
    for (std::uint16_t c : {0xC024, 0xC028, 0xC023, 0xC027, 0xC014, 0xC013, 0x006B, 0x0067, 0x0039, 0x0033, 0x009D,
                            0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0xC012, 0x0016, 0x000A})
        expected.push_back(c);
    EXPECT_EQ(Suites(hello), expected);
    EXPECT_FALSE(Finish());
}

TEST_F(ClientScripted, UnauthenticatedSuitesNeedAnUnauthenticatedSession) {
    // The options name three suites, yet the hello carries one. The anonymous and the NULL suite
    // are dropped although the caller named them, because the session was not marked
    // unauthenticated. No TLS 1.3 suite is added to a named list.
    options.suites = {CipherSuite::TLS_ECDH_anon_WITH_AES_128_CBC_SHA, CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,
                      CipherSuite::TLS_ECDHE_RSA_WITH_NULL_SHA};
    StartOurs(false);
    EXPECT_EQ(Suites(ReadClientHello()), std::vector<std::uint16_t>{0xC013});
    EXPECT_FALSE(Finish());
}

TEST_F(ClientScripted, WithoutServerNameThereIsNoServerNameExtension) {
    options.unauthenticated = true;
    StartOurs(false, "");
    const Bytes hello = ReadClientHello();
    ASSERT_FALSE(hello.empty());
    const Bytes ext = Extensions(hello);
    // With a name, server_name would stand first; without one the block begins with
    // supported_groups, type 10.
    EXPECT_EQ(ext[0] << 8 | ext[1], 10);
    // An unauthenticated session may use every suite but RC4 (34), after the three of TLS 1.3.
    EXPECT_EQ(Suites(hello).size(), 37u);
    EXPECT_FALSE(Finish());
}

// The ServerKeyExchange signature is checked with the certificate's key, by the scheme the
// server names, in strict form; a certificate whose key does not fit the suite is refused
// before. Signatures are made by OpenSSL over both randoms and the parameters.
TEST_F(ClientScripted, ServerKeyExchangeSignaturesAreCheckedWithTheCertificatesKey) {
    const auto& k = tlspeer::TestPKI();
    ASSERT_TRUE(k.ok);
    // Damage done to a finished signature. Cases with a wrong key, scheme or certificate use none,
    // because their signature is sound in itself.
    enum class Fault { none, trailing, longForm, extraZero, bitFlip };
    struct Case {
        const char* name;
        std::string cert, signer;
        // The scheme is what the message claims, while md below is what really signs. They differ
        // in the case named for another hash, 0x0503 over a SHA-256 signature.
        std::uint16_t suite, scheme;
        const EVP_MD* (*md)();
        Fault fault;
        int alert;  // 0: the signature is taken
        const char* line;
    };
    const char* invalid = "Received server key, signature not valid";
    const Case cases[] = {
        {"ECDSA, as made", k.ecCert, k.ecKey, 0xC02B, 0x0403, EVP_sha256, Fault::none, 0, ""},
        {"ECDSA SHA-512 with a P-256 key", k.ecCert, k.ecKey, 0xC02B, 0x0603, EVP_sha512, Fault::none, 0, ""},
        {"ECDSA by another key", k.ecCert, k.ecLeafKey, 0xC02B, 0x0403, EVP_sha256, Fault::none, 51, invalid},
        {"ECDSA with a byte after the DER", k.ecCert, k.ecKey, 0xC02B, 0x0403, EVP_sha256, Fault::trailing, 51, invalid},
        {"ECDSA in a long-form length", k.ecCert, k.ecKey, 0xC02B, 0x0403, EVP_sha256, Fault::longForm, 51, invalid},
        {"ECDSA r with a needless zero", k.ecCert, k.ecKey, 0xC02B, 0x0403, EVP_sha256, Fault::extraZero, 51, invalid},
        {"ECDSA one bit changed", k.ecCert, k.ecKey, 0xC02B, 0x0403, EVP_sha256, Fault::bitFlip, 51, invalid},
        {"ECDSA named for another hash", k.ecCert, k.ecKey, 0xC02B, 0x0503, EVP_sha256, Fault::none, 51, invalid},
        {"ECDSA named as RSA", k.ecCert, k.ecKey, 0xC02B, 0x0401, EVP_sha256, Fault::none, 51, invalid},
        {"RSA by another key", k.rsaCert, k.otherKey, 0xC02F, 0x0401, EVP_sha256, Fault::none, 51, invalid},
        {"RSA certificate for an ECDSA suite", k.rsaCert, k.rsaKey, 0xC02B, 0x0401, EVP_sha256, Fault::none, 43,
         "server certificate holds an RSA key, which does not serve the chosen cipher suite"},
        {"EC certificate for an RSA suite", k.ecCert, k.ecKey, 0xC02F, 0x0403, EVP_sha256, Fault::none, 43,
         "server certificate holds an EC key, which does not serve the chosen cipher suite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (result.valid()) Finish();
        ASSERT_NO_FATAL_FAILURE(Reconnect());
        // The case's own certificate is pinned, so that trust in it does not decide the outcome
        // and the checks on key and signature do. Must be set before StartOurs.
        options.trust.pinned = {tlspeer::CertDER(c.cert)};
        StartOurs(false, "localhost");
        const Bytes hello = ReadClientHello();
        ASSERT_GE(hello.size(), 34u);
        // The body has no handshake header, so the client random is bytes 2 to 33, right after the
        // version.
        Bytes signedData(hello.begin() + 2, hello.begin() + 34);
        // Grows 32 bytes to 64 and fills the new half with the constant random that ServerHello()
        // writes.
        signedData.resize(64, 0x24);  // ServerHello's random
        // Named curve (3), group 29 and a point length of 32. The same bytes are signed and sent,
        // so they are built once.
        Bytes params{3, 0x00, 0x1D, 32};  // X25519
        params.resize(4 + 32, 0x09);
        Append(signedData, params);
        Bytes sig;
        {
            FILE* f = std::fopen(c.signer.c_str(), "r");
            ASSERT_NE(f, nullptr);
            EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
            ASSERT_NE(key, nullptr);
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            std::size_t len = 0;
            ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, c.md(), nullptr, key), 1);
            ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &len, signedData.data(), signedData.size()), 1);
            // The first call gives the largest size the signature can have. An ECDSA signature in
            // DER is often shorter, so the second call sets the true length and the vector is cut
            // to it.
            sig.resize(len);
            ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &len, signedData.data(), signedData.size()), 1);
            sig.resize(len);
            EVP_MD_CTX_free(ctx);
            EVP_PKEY_free(key);
        }
        switch (c.fault) {
            case Fault::trailing: sig.push_back(0); break;
            // Turns 30 L into 30 81 L. The length is the same but not in its shortest form, which
            // DER forbids, so a lenient parser would wrongly accept it.
            case Fault::longForm: sig.insert(sig.begin() + 1, 0x81); break;
            case Fault::extraZero:
                // 30 L 02 lr r...: one more zero in front of r, lengths grown to match.
                sig.insert(sig.begin() + 4, 0);
                ++sig[1];
                ++sig[3];
                break;
            // The byte before the last lies inside s, so the DER structure stays intact and the
            // signature fails by its value alone.
            case Fault::bitFlip: sig[sig.size() - 2] ^= 0x20; break;
            case Fault::none: break;
        }
        Bytes ske = params;
        Put2(ske, c.scheme);
        Put2(ske, sig.size());
        Append(ske, sig);
        const Bytes der = tlspeer::CertDER(c.cert);
        Bytes certs;
        // The list length counts the three-byte length of its one certificate: for 500 bytes of
        // DER the two lengths are 503 and 500.
        Put3(certs, der.size() + 3);
        Put3(certs, der.size());
        Append(certs, der);
        // The whole server flight travels in one record, so the client must also take several
        // messages out of a single record. The randoms in it are the ones signed above.
        Bytes flight = ServerHello(c.suite, {}, Ext(0xFF01, {0}));
        Append(flight, Handshake(11, certs));
        Append(flight, Handshake(12, ske));
        Append(flight, Handshake(14, {}));
        Send(22, flight);
        if (c.alert == 0) {
            // When the signature is taken, the client's next record is its ClientKeyExchange; a
            // refusal would show here as an alert record.
            auto [type, cke] = Receive();
            ASSERT_EQ(type, 22);
            EXPECT_EQ(cke[0], 16) << "the client goes on with its key exchange";
            EXPECT_TRUE(env->Log().Contains("Received server key, signature valid"));
            Finish();
            continue;
        }
        // The certificate cases expect 43, unsupported_certificate, before the signature is looked
        // at; the signature cases expect 51, decrypt_error.
        EXPECT_EQ(AlertFromOurs(), c.alert);
        EXPECT_FALSE(result.get());
        EXPECT_TRUE(env->Log().Contains(c.line));
    }
}

TEST_F(ClientScripted, ServerHelloRefusals) {
    struct Case {
        const char* name;
        Bytes serverHello;
        int alert;
        const char* line;
    };
    const Case cases[] = {
        {"older version", ServerHello(0xC013, {}, std::nullopt, 1), 70,
         "Server chose protocol version 3.1; this client speaks TLS 1.2 (3.3) only"},
        {"suite not offered", ServerHello(0x0004), 47, "Server chose cipher suite 0004, which was not offered"},
        {"anonymous suite not offered", ServerHello(0xC018), 47, "Server chose cipher suite C018, which was not offered"},
        {"extension runs past the end", ServerHello(0xC013, {}, Bytes{0x12, 0x34, 0x00, 0x09, 0x00}), 50,
         "ServerHello extension runs past the message"},
        {"renegotiation_info not empty", ServerHello(0xC013, {}, Ext(0xFF01, {1, 7})), 40,
         "renegotiation_info of the server is not empty"},
        // Each extension of the table, as a ServerHello may carry it.
        {"renegotiation_info cut short", ServerHello(0xC013, {}, Ext(0xFF01, {})), 50,
         "renegotiation_info of the server malformed"},
        {"extension twice", ServerHello(0xC013, {}, [] {
             // The two copies have another extension between them, so a check of neighbours alone
             // would not find the repetition.
             Bytes e = Ext(0x17, {});
             Append(e, Ext(0xFF01, {0}));
             Append(e, Ext(0x17, {}));
             return e;
         }()),
         50, "ServerHello carries extension 23 twice"},
        {"extended_master_secret not empty", ServerHello(0xC013, {}, Ext(0x17, {0})), 50,
         "extended_master_secret is not empty"},
        {"ec_point_formats without the uncompressed form", ServerHello(0xC013, {}, Ext(11, {1, 1})), 47,
         "server does not take uncompressed points"},
        {"ec_point_formats list longer than its extension", ServerHello(0xC013, {}, Ext(11, {2, 0})), 50,
         "ec_point_formats malformed"},
        // Offered in the ClientHello, but never an answer in a ServerHello
        // (RFC 8422 §5.1.1, RFC 5246 §7.4.1.4.1).
        {"supported_groups answered", ServerHello(0xC013, {}, Groups({23})), 110,
         "Server sent extension 10, which no ServerHello carries"},
        {"signature_algorithms answered", ServerHello(0xC013, {}, Ext(13, {0, 2, 4, 1})), 110,
         "Server sent extension 13, which no ServerHello carries"},
        {"bytes after the extensions", ServerHello(0xC013, {}, [] {
             Bytes e = Ext(0xFF01, {0});
             // Ext has already fixed its own length, so the added byte belongs to no extension
             // although the block length counts it.
             e.push_back(0);
             return e;
         }()),
         50, "ServerHello extensions malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A single suite is offered, so answers naming 0x0004 or 0xC018 were surely not offered,
        // while 0xC013 gets past the suite check to the extensions.
        options.suites = {CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA};
        StartOurs(false);
        ReadClientHello();
        Send(22, c.serverHello);
        EXPECT_EQ(AlertFromOurs(), c.alert);
        EXPECT_FALSE(result.get());
        EXPECT_TRUE(env->Log().Contains(c.line));
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

TEST_F(ClientScripted, RenegotiationInfoAloneIsQuietAndUnsolicitedExtensionsAreRefused) {
    {
        SCOPED_TRACE("renegotiation_info alone");
        StartOurs(false);
        ReadClientHello();
        Send(22, ServerHello(0xC013, {}, Ext(0xFF01, {0})));
        // Certificate is due next; a ServerHelloDone is out of order.
        Send(22, Handshake(14, {}));
        EXPECT_EQ(AlertFromOurs(), 10);
        EXPECT_FALSE(result.get());
        // This must stay ahead of the loop below: its cases do log this text, and the same log
        // serves the whole test.
        EXPECT_FALSE(env->Log().Contains("unexpected extension"));
    }
    // RFC 5246 §7.4.1.4: an extension the client never offered
    // (truncated_hmac would cut our MACs) ends the handshake.
    for (std::uint16_t type : {0x0004, 0x1234, 0x0000}) {
        SCOPED_TRACE(type);
        // Reconnects at the start of a pass because the block above leaves its used sockets
        // behind.
        ASSERT_NO_FATAL_FAILURE(Reconnect());
        StartOurs(false);  // no server name: server_name is unsolicited too
        ReadClientHello();
        Send(22, ServerHello(0xC013, {}, Ext(type, {})));
        EXPECT_EQ(AlertFromOurs(), 110);
        EXPECT_FALSE(result.get());
        // The log gives the type in decimal, so 0x1234 is looked for as 4660.
        EXPECT_TRUE(env->Log().Contains("unexpected extension " + std::to_string(type)));
    }
}

TEST_F(ClientScripted, CertificateRequestOutOfPlaceIsRefused) {
    // Without this the client would drop the anonymous suite from its offer, and the ServerHello
    // would be refused before the CertificateRequest arrived.
    options.unauthenticated = true;
    options.suites = {CipherSuite::TLS_ECDH_anon_WITH_AES_128_CBC_SHA};
    StartOurs(false);
    ReadClientHello();
    Send(22, ServerHello(0xC018));
    // Well formed: one certificate type, one signature pair and an empty list of names. Its place
    // after an anonymous ServerHello is the reason for the refusal.
    Send(22, Handshake(13, {1, 1, 0, 2, 4, 1, 0, 0}));  // an anonymous server must not ask
    EXPECT_EQ(AlertFromOurs(), 10);
    EXPECT_FALSE(result.get());
}

TEST_F(ClientScripted, EmptySessionIDNeverResumesButTheOfferedOneDoes) {
    const Bytes cached = {'s', 'e', 's', 's', 'i', 'o', 'n'};
    std::array<std::uint8_t, 48> master{};
    master.fill(7);
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "server echoes the ID" : "server sends an empty ID");
        // Saved anew in each pass, because a failed resumption removes the session. The address,
        // the empty server name and the options must match those StartOurs uses, or the client
        // would not find the session and would not offer its ID.
        TLSsessID::SaveSessionParams(0x0100007F, TLSHandshake::ClientCacheContext(0x0100007F, 0, "", options), cached,
                                     CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, master, false);
        StartOurs(false);
        const Bytes hello = ReadClientHello();
        ASSERT_GT(hello.size(), 35u);
        EXPECT_EQ(hello[34], cached.size());  // the cached ID is offered
        Send(22, ServerHello(0xC013, echo ? cached : Bytes{}));
        // A resumed session goes straight to ChangeCipherSpec.
        Send(20, {1});
        // With the ID echoed, ChangeCipherSpec is in order and the handshake fails later, when the
        // stream ends before Finished. With an empty ID the client expects a full handshake, so
        // the same record is out of order and gets alert 10.
        if (echo) {
            ::shutdown(peer, SHUT_WR);
            EXPECT_FALSE(result.get());
            // outcome.resumed tells that resumption was agreed, not that the handshake completed.
            EXPECT_TRUE(outcome.resumed);
            EXPECT_EQ(TLSsessID::Count(), 0u) << "a failed resumption drops the session";
        } else {
            EXPECT_EQ(AlertFromOurs(), 10);
            EXPECT_FALSE(result.get());
            EXPECT_FALSE(outcome.resumed);
        }
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

// RFC 7627 §5.3, client role: a server that resumes a session must agree with the original
// handshake on the extended master secret, either way round; otherwise handshake_failure.
TEST_F(ClientScripted, ResumptionMustKeepTheExtendedMasterSecretAsItWas) {
    const Bytes cached = {'e', 'm', 's', 'i', 'd'};
    std::array<std::uint8_t, 48> master{};
    master.fill(9);
    const struct {
        const char* name;
        // originalEMS is stored with the cached session and serverEMS is what the ServerHello now
        // signals. The cases are the two ways in which they disagree.
        bool originalEMS, serverEMS;
    } cases[] = {{"original with, resumption without", true, false}, {"original without, resumption with", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLSsessID::SaveSessionParams(0x0100007F, TLSHandshake::ClientCacheContext(0x0100007F, 0, "", options), cached,
                                     CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, master, c.originalEMS);
        StartOurs(false);
        const Bytes hello = ReadClientHello();
        ASSERT_GT(hello.size(), 35u);
        // Without the cached ID in the hello this would be no resumption, and the alert would
        // prove nothing about the rule under test.
        ASSERT_EQ(hello[34], cached.size());
        Bytes ext = Ext(0xFF01, {0});
        // renegotiation_info is sent in both cases, so the extended master secret is the one
        // difference between the two answers.
        if (c.serverEMS) Append(ext, Ext(0x17, {}));
        Send(22, ServerHello(0xC013, cached, ext));
        EXPECT_EQ(AlertFromOurs(), 40);
        EXPECT_FALSE(result.get());
        EXPECT_TRUE(env->Log().Contains("Server resumes a session with a different extended master secret"));
        ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
}

// ---------------------------------------------------------------- key mismatch

// A server key that does not belong to the certificate is never used: the server refuses it
// before it signs or decrypts anything (a client would otherwise catch it by the signature or
// the Finished; ClientScripted checks the signature side).
TEST(KeyMismatch, AServerKeyThatIsNotTheCertificatesIsNeverUsed) {
    if (!tlspeer::OpenSSLAvailable()) GTEST_SKIP() << "the openssl program is not installed";
    ASSERT_TRUE(tlspeer::TestPKI().ok);
    const auto& k = tlspeer::TestPKI();
    const struct {
        const char* name;
        std::string cert, key;
        CipherSuite suite;
        const char* line;
    } cases[] = {
        {"another RSA key, signed exchange", k.rsaCert, k.otherKey, CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,
         "does not belong to the RSA key of the certificate"},
        {"another RSA key, RSA key exchange", k.rsaCert, k.otherKey, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA,
         "does not belong to the RSA key of the certificate"},
        {"another EC key", k.ecCert, k.ecLeafKey, CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
         "does not belong to the EC key of the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tlspeer::TLSEnv env;
        env.ServeSingleCertificate(c.cert, c.key);
        TLSHandshake::Options o;
        o.timeoutMs = 10000;
        // The server is built from the options before the suite and the pinned certificate are
        // filled in for the client; the suite then steers the handshake to the kind of key use the
        // case is about.
        tlspeer::OurServer server(o);
        o.suites = {c.suite};
        o.trust.pinned.push_back(tlspeer::CertDER(c.cert));
        const auto r = tlspeer::RunOurClient(server.Port(), o, {"x"});
        EXPECT_FALSE(r.ok);
        // 80 is internal_error: the mismatch is the server's own trouble and no mistake of the
        // client. The client receives it as an alert, not as a bad signature or Finished.
        EXPECT_EQ(r.outcome.alertReceived, std::optional<std::uint8_t>(80));
        const auto results = server.Results();
        // One client ran, so one result is expected; the assertion also guards the index below.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].ok);
        EXPECT_EQ(results[0].outcome.alertSent, std::optional<std::uint8_t>(80));
        bool said = false;
        // The expected text is a fragment, so it is searched for inside the lines; once found,
        // said stays true.
        for (const auto& l : env.Log().Lines()) said = said || l.find(c.line) != std::string::npos;
        EXPECT_TRUE(said) << c.line;
        EXPECT_TRUE(env.Log().Contains("No private key for domain (default): handshake abandoned"));
    }
}

}  // namespace

namespace {

// Summary works from a filled-in Outcome alone, so this needs no connection, certificate or
// environment.
TEST(HandshakeSummary, OneReadableLinePerKindOfExchange) {
    using TLSECgroups::ECgroup;
    struct Case {
        CipherSuite suite;
        ECgroup group;
        // Zero means not applicable: with no group, no DH size and no scheme the line ends after
        // the suite, as in the plain RSA case.
        std::uint16_t dheBits, scheme;
        bool resumed;
        const char* line;
        // Without a curve the name follows from the scheme alone: 0x0503 reads
        // ecdsa_secp384r1_sha384. With P-256 given, the same code reads ecdsa_secp256r1_sha384.
        std::optional<ECCurves::CurveId> curve = std::nullopt;  // of the EC key that signed
    };
    // A resumed session shows neither group nor signature even though both are set in its case,
    // since no key exchange took place. The unknown scheme 0x0999 is printed as its number, so the
    // line still says what was negotiated.
    const Case cases[] = {
        {CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, ECgroup::x25519, 0, 0x0804, false,
         "TLS 1.2, ECDHE-RSA-AES128-GCM-SHA256, X25519, rsa_pss_rsae_sha256"},
        {CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, ECgroup::secp384r1, 0, 0x0503, false,
         "TLS 1.2, ECDHE-ECDSA-CHACHA20-POLY1305-SHA256, P-384, ecdsa_secp384r1_sha384"},
        {CipherSuite::TLS_DHE_RSA_WITH_AES_256_GCM_SHA384, ECgroup::nogroup, 2048, 0x0601, false,
         "TLS 1.2, DHE-RSA-AES256-GCM-SHA384, DH 2048, rsa_pkcs1_sha512"},
        {CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, ECgroup::nogroup, 0, 0, false, "TLS 1.2, RSA-AES128-CBC-SHA"},
        {CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384, ECgroup::x25519, 0, 0x0401, true,
         "TLS 1.2, ECDHE-RSA-AES256-CBC-SHA384, resumed"},
        {CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, ECgroup::secp256r1, 0, 0x0999, false,
         "TLS 1.2, ECDHE-RSA-AES128-CBC-SHA, P-256, 0x0999"},
        // TLS 1.2 pairs any hash with an ECDSA key: the name says the key's curve and the hash.
        {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, ECgroup::x25519, 0, 0x0403, false,
         "TLS 1.2, ECDHE-ECDSA-AES128-GCM-SHA256, X25519, ecdsa_secp256r1_sha256", ECCurves::CurveId::P256},
        {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, ECgroup::x25519, 0, 0x0503, false,
         "TLS 1.2, ECDHE-ECDSA-AES128-GCM-SHA256, X25519, ecdsa_secp256r1_sha384", ECCurves::CurveId::P256},
        {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, ECgroup::secp256r1, 0, 0x0403, false,
         "TLS 1.2, ECDHE-ECDSA-AES256-GCM-SHA384, P-256, ecdsa_secp384r1_sha256", ECCurves::CurveId::P384},
        {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384, ECgroup::x25519, 0, 0x0603, false,
         "TLS 1.2, ECDHE-ECDSA-AES256-CBC-SHA384, X25519, ecdsa_secp521r1_sha512"},
    };
    for (const Case& c : cases) {
        // A new Outcome for each case, so nothing carries over. No version is set here, so the
        // default one has to read as TLS 1.2.
        TLSHandshake::Outcome o;
        o.suite = c.suite;
        o.group = c.group;
        o.dheBits = c.dheBits;
        o.signatureScheme = c.scheme;
        o.signatureCurve = c.curve;
        o.resumed = c.resumed;
        EXPECT_EQ(TLSHandshake::Summary(o), c.line);
    }
}

}  // namespace
