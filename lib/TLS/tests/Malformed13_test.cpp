// Malformed TLS 1.3 messages, one table per role. A scripted peer built
// from the library's own record layer and key schedule runs a correct
// handshake and spoils one message on the way; the role under test must
// end with the alert RFC 8446 asks for. The scripted server's messages go
// out under real handshake keys, so the encrypted flight is reached.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>

#include "HelloShare.h"
#include "TLS13Handshake.h"
#include "TLS13KeySchedule.h"
#include "TLSCertificates.h"
#include "TLSPeers.h"
#include "TLSWire.h"

namespace {

using tlspeer::TestPKI;
using Bytes = std::vector<std::uint8_t>;
using HMACtype::HMACType;
namespace d = TLSHandshake::detail;

// Milliseconds, used as the limit for the client, the script and the server under test, so that a
// side left waiting for a message gives up and does not hang the run.
constexpr int kWait = 10000;

// Puts the handshake header in front of a body: one type byte and a 24-bit big-endian length. A
// 32-byte Finished starts 20, 0, 0, 32. The length is taken from the body as it stands, so a body
// that was spoilt beforehand still gets a matching header.
Bytes Frame(std::uint8_t type, const Bytes& body) {
    Bytes m = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Appends big-endian, so 0x0304 becomes 3, 4. Bits above the lowest 16 are dropped, and callers
// must stay below 65536.
void Put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// One extension: type, length of the data, data. Ext(43, {3, 4}) gives 0, 43, 0, 2, 3, 4. Lists
// inside the data need their own length, which the caller writes.
Bytes Ext(std::uint16_t type, const Bytes& data) {
    Bytes e;
    Put16(e, type);
    Put16(e, data.size());
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

// Plain concatenation; no length is added around the result.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What a case does to the scripted server's flight.
struct ServerFault {
    const char* name;
    // Message type (2 ServerHello, 8, 11, 15, 20) and its body, changed in place.
    std::function<void(std::uint8_t, Bytes&)> mutate;
    // The alert the client has to send, or 0 in the cases that must succeed. Table rows fill this
    // struct by position and leave out trailing flags, so a new flag belongs at the end, with a
    // default.
    std::uint8_t alert;
    // Sends a record that is all padding after the EncryptedExtensions.
    bool paddingOnlyRecord = false;
    // Answers the first hello with a HelloRetryRequest that carries only a cookie.
    bool retryWithCookie = false;
    // Sends the EncryptedExtensions unprotected, in the ServerHello's record.
    bool extensionsWithHello = false;
};

class Malformed13 : public ::testing::Test {
protected:
    // The script later asks TLSCertificates for a chain and key, and the server tests need a
    // certificate too, so the environment has to stand before a test body runs.
    void SetUp() override {
        ASSERT_TRUE(TestPKI().ok);
        env = std::make_unique<tlspeer::TLSEnv>();
        env->ServeSingleCertificate(TestPKI().rsaCert, TestPKI().rsaKey);
    }
    void TearDown() override { env.reset(); }

    // Runs our client against the scripted server: whether its handshake
    // succeeded, and its outcome.
    bool RunClient(const ServerFault& f, TLSHandshake::Outcome& out) {
        // A socket pair needs no port or listener. The client holds fds[0], the script fds[1].
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The two sides wait for each other's messages, so the client gets its own thread while
        // the script stays on the test's. The lambda refers to locals of RunClient, which is sound
        // because client.get() is reached before they go away.
        auto client = std::async(std::launch::async, [&] {
            TransLog::TransactionLogID log = TransLog::CreateLogID("client");
            TLS::TLSsession sess;
            TLSHandshake::Options o;
            // Pins the certificate the script presents, so that trust in it is not what ends a
            // handshake.
            o.trust.pinned.push_back(tlspeer::CertDER(TestPKI().rsaCert));
            o.timeoutMs = kWait;
            // With 1.3 as the minimum, a spoilt version cannot turn into a handshake of an older
            // one.
            o.minVersion = 0x0304;
            const bool ok = TLS::OpenTLSsession(fds[0], false, 0, "localhost", log, sess, o, &out);
            TLS::CloseTLSsession(sess);
            TransLog::DiscardLogID(log);
            ::shutdown(fds[0], SHUT_RDWR);
            return ok;
        });
        // A failed ASSERT or a broken connection returns from Serve alone, so the client's result
        // is still collected below. The script's last read ends at the latest when the client
        // thread shuts its socket down.
        Serve(fds[1], f);
        // Has to come before the descriptors are closed, since the client thread uses them until
        // it ends.
        const bool ok = client.get();
        ::close(fds[0]);
        ::close(fds[1]);
        return ok;
    }

    // Plays the server up to its Finished: optional retry, ServerHello, switch to handshake keys,
    // then the encrypted flight. A failed write just returns, as a client that has already refused
    // an earlier message may be gone.
    void Serve(int fd, const ServerFault& f) {
        TransLog::TransactionLogID log = TransLog::CreateLogID("script");
        std::span<std::uint8_t> pt;
        TLSRecord::RLState rl = TLSRecord::TLSRecordInit(fd, true, pt, log);
        TLSRecord::SetTimeout(rl, kWait);
        TLSRecord::TextType rec;
        bool lost = false;
        if (!TLSRecord::GetFragment(rl, log, rec, lost)) return;
        Bytes ch(rec.Data().begin(), rec.Data().end());
        Bytes sid, share;
        // The session ID must be echoed in the ServerHello, and the share is the client's half of
        // the key exchange. The record's data is used as one whole ClientHello.
        ASSERT_TRUE(hellotest::SessionIdAndX25519Share(ch, sid, share));
        // SHA-256 belongs to the suite the script selects, 0x1301. Messages must be added in the
        // order in which they cross the wire.
        HashAlgs::HashCtx transcript = HashAlgs::HashInit(HashAlgs::HashAlgorithm::sha2_256);
        if (f.retryWithCookie) {
            // RFC 8446 §4.4.1: the first hello stands in the transcript as its hash.
            std::uint8_t h[32];
            HashAlgs::HashData(HashAlgs::HashAlgorithm::sha2_256, ch, h);
            const std::uint8_t head[4] = {254, 0, 0, 32};
            HashAlgs::HashUpdate(transcript, head);
            HashAlgs::HashUpdate(transcript, h);
            // A HelloRetryRequest is a ServerHello, type 2, recognised by its fixed random value.
            // It is framed and sent here without passing through mutate, so a case's fault touches
            // only the real ServerHello.
            Bytes hrr = {3, 3};
            hrr.insert(hrr.end(), d::kHelloRetryRandom.begin(), d::kHelloRetryRandom.end());
            hrr.push_back(static_cast<std::uint8_t>(sid.size()));
            hrr.insert(hrr.end(), sid.begin(), sid.end());
            hrr.insert(hrr.end(), {0x13, 0x01, 0});
            // Extension 43 selects version 0x0304; 44 is the cookie, whose 4 bytes have their own
            // two-byte length.
            const Bytes hexts = Join({Ext(43, {3, 4}), Ext(44, {0, 4, 'a', 'b', 'c', 'd'})});
            Put16(hrr, hexts.size());
            hrr.insert(hrr.end(), hexts.begin(), hexts.end());
            const Bytes m = Frame(2, hrr);
            HashAlgs::HashUpdate(transcript, m);
            if (!TLSRecord::PutFragment(rl, log, TLSRecord::HandshakeType, m)) return;
            // A client may send a ChangeCipherSpec for compatibility before its second hello. It
            // is skipped and kept out of the transcript, which covers handshake messages alone.
            do {
                if (!TLSRecord::GetFragment(rl, log, rec, lost)) return;
            } while (rec.contenttype == TLSRecord::ChangeCipherSpecType);
            // From here on ch is the second hello. The update further down adds it to the
            // transcript, where a run without a retry adds the first.
            ch.assign(rec.Data().begin(), rec.Data().end());
            share.clear();
            ASSERT_TRUE(hellotest::SessionIdAndX25519Share(ch, sid, share));
            const Bytes cookie = Ext(44, {0, 4, 'a', 'b', 'c', 'd'});
            // Looks for the complete extension, type and lengths included, so the four letters
            // turning up elsewhere in the hello do not count.
            cookieEchoed = std::search(ch.begin(), ch.end(), cookie.begin(), cookie.end()) != ch.end();
        }
        TLSSecret::SecretBytes priv, shared;
        Bytes pub;
        ASSERT_TRUE(TLSECgroups::PubPrivPair(TLSECgroups::ECgroup::x25519, priv, pub));
        // Computed from the untouched key pair before the ServerHello is built; a fault in the key
        // share changes what the client sees, not the script's own keys.
        ASSERT_TRUE(TLSECgroups::SharedSecret(TLSECgroups::ECgroup::x25519, priv, share, shared));

        HashAlgs::HashUpdate(transcript, ch);
        // Spoils the body, frames it, then hashes and sends the same bytes. As the transcript
        // holds what really went out, both sides agree on it, and the client's refusal comes from
        // the fault and not from a later hash mismatch.
        auto send = [&](std::uint8_t type, Bytes body) {
            f.mutate(type, body);
            const Bytes m = Frame(type, body);
            HashAlgs::HashUpdate(transcript, m);
            return TLSRecord::PutFragment(rl, log, TLSRecord::HandshakeType, m);
        };
        Bytes sh = {3, 3};
        // A fixed random of 1 to 32. It must not equal kHelloRetryRandom, or the client would read
        // the message as a retry.
        for (int i = 0; i < 32; ++i) sh.push_back(static_cast<std::uint8_t>(i + 1));
        sh.push_back(static_cast<std::uint8_t>(sid.size()));
        sh.insert(sh.end(), sid.begin(), sid.end());
        sh.insert(sh.end(), {0x13, 0x01, 0});
        // The version comes first and the key share second; the offsets in the fault table depend
        // on that order. The block is 6 + 40 = 46 bytes long.
        Bytes exts = Ext(43, {3, 4});
        Bytes ks = {0, 29};
        Put16(ks, pub.size());
        ks.insert(ks.end(), pub.begin(), pub.end());
        const Bytes ksExt = Ext(51, ks);
        exts.insert(exts.end(), ksExt.begin(), ksExt.end());
        Put16(sh, exts.size());
        sh.insert(sh.end(), exts.begin(), exts.end());
        const Bytes extensions = {0, 0};
        if (f.extensionsWithHello) {
            // Into the transcript one at a time: the handshake keys follow the ServerHello alone.
            HashAlgs::HashUpdate(transcript, Frame(2, sh));
            // Both messages share one plaintext record and bypass mutate. The EncryptedExtensions
            // enter the transcript only after the keys have been derived.
            if (!TLSRecord::PutFragment(rl, log, TLSRecord::HandshakeType, Join({Frame(2, sh), Frame(8, extensions)})))
                return;
        } else if (!send(2, sh)) {
            return;
        }

        const HMACType mac = HMACType::hmacsha256;
        const auto hs = TLS13KeySchedule::NextStage(mac, TLS13KeySchedule::EarlySecret(mac, {}), shared);
        // Taken with the ServerHello as the last message, which is where both handshake traffic
        // secrets are bound. The transcript goes on growing and is read again for the signature
        // and the Finished.
        const Bytes h1 = TLS13KeySchedule::CurrentHash(transcript, HashAlgs::HashAlgorithm::sha2_256);
        const auto chs = TLS13KeySchedule::DeriveSecret(mac, hs, "c hs traffic", h1);
        const auto shs = TLS13KeySchedule::DeriveSecret(mac, hs, "s hs traffic", h1);
        // True sets the writing side, which uses the server's secret; false sets the reading side
        // with the client's. Everything sent after this is encrypted.
        ASSERT_TRUE(TLSRecord::SetCipher13(rl, true, TLSCrypt::BulkCipherAlgorithm::aes128_gcm, mac, shs));
        ASSERT_TRUE(TLSRecord::SetCipher13(rl, false, TLSCrypt::BulkCipherAlgorithm::aes128_gcm, mac, chs));
        if (f.extensionsWithHello)
            HashAlgs::HashUpdate(transcript, Frame(8, extensions));
        else if (!send(8, extensions))
            return;
        if (f.paddingOnlyRecord) {
            // One zero as data and type 0 behind it make a plaintext of zeros, in which the client
            // finds no content type. The record is not a handshake message and stays out of the
            // transcript.
            const std::uint8_t zeros[1] = {0};
            // The record layer puts the type behind the data: type 0 is all padding.
            TLSRecord::PutFragment(rl, log, 0, zeros);
        }
        Bytes chain, body13;
        TLSCertificates::ChainHash ch2{};
        ASSERT_TRUE(TLSCertificates::AssembleCertificateChain(nullptr, chain, ch2, log));
        // The assembled chain begins with a 4-byte handshake header. It is cut off before the body
        // is converted to its 1.3 form, because send frames the result again.
        ASSERT_TRUE(d::CertificateBody13(std::span<const std::uint8_t>(chain).subspan(4), body13));
        if (!send(11, body13)) return;
        const auto key = TLSCertificates::GetPrivateKey(nullptr, log);
        ASSERT_TRUE(key);
        // The signature covers the transcript up to and including the Certificate, so this must
        // follow send(11) and precede send(15).
        const Bytes content = d::CertificateVerifyContent(
            true, TLS13KeySchedule::CurrentHash(transcript, HashAlgs::HashAlgorithm::sha2_256));
        // 0x0804 is rsa_pss_rsae_sha256; the same two bytes open the CertificateVerify, and the
        // signature has to be made with the scheme they announce.
        const Bytes sig = d::SignScheme(0x0804, content, *key);
        Bytes cv = {0x08, 0x04};
        Put16(cv, sig.size());
        cv.insert(cv.end(), sig.begin(), sig.end());
        if (!send(15, cv)) return;
        // By now the transcript includes the CertificateVerify as sent, which is what the client
        // hashes before it checks the Finished.
        const Bytes fin = TLS13KeySchedule::FinishedData(
            mac, shs, TLS13KeySchedule::CurrentHash(transcript, HashAlgs::HashAlgorithm::sha2_256));
        if (!send(20, fin)) return;
        // Whatever comes back (an alert) ends the script.
        TLSRecord::TextType reply;
        TLSRecord::GetFragment(rl, log, reply, lost);
        TransLog::DiscardLogID(log);
    }

    std::unique_ptr<tlspeer::TLSEnv> env;
    // Set by the script during a retry and read once RunClient has returned; it stays false in a
    // run without one.
    bool cookieEchoed = false;
};

// A change that keeps every message well formed leaves the handshake
// working: the script itself is sound, so each failure below is its fault's.
TEST_F(Malformed13, ScriptWithoutFaultCompletes) {
    TLSHandshake::Outcome out;
    EXPECT_TRUE(RunClient({"none", [](std::uint8_t, Bytes&) {}, 0}, out)) << out.failure;
}

// A HelloRetryRequest with a cookie and no key_share: the second hello
// echoes the cookie and the handshake completes on the retry's transcript.
TEST_F(Malformed13, ClientEchoesTheCookie) {
    ServerFault f{"cookie", [](std::uint8_t, Bytes&) {}, 0};
    f.retryWithCookie = true;
    TLSHandshake::Outcome out;
    EXPECT_TRUE(RunClient(f, out)) << out.failure;
    EXPECT_TRUE(cookieEchoed);
}

TEST_F(Malformed13, ClientRefusesEachFault) {
    constexpr std::uint8_t kIllegal = 47, kDecode = 50, kDecrypt = 51, kUnexpected = 10, kMissing = 109,
                           kUnsupportedExt = 110;
    // Limits a change to one message type and lets the others pass unaltered. Both arguments are
    // captured by copy, as the returned function outlives this call.
    auto on = [](std::uint8_t which, std::function<void(Bytes&)> change) {
        return [which, change](std::uint8_t type, Bytes& body) {
            if (type == which) change(body);
        };
    };
    // ServerHello: 2 version, 32 random, 1+32 session ID, 2 suite, 1 compression, then extensions.
    constexpr std::size_t kSuiteAt = 2 + 32 + 1 + 32, kExtsAt = kSuiteAt + 3;
    // Offsets count from the extensions length at 70. The version's value is at 76 and 77, so a 5
    // at 77 makes 0x0305. The key share extension starts at 78, its group is at 82 and 83, and 23
    // there turns x25519 into secp256r1.
    const ServerFault cases[] = {
        {"ServerHello selects a version other than 1.3", on(2, [](Bytes& b) { b[kExtsAt + 2 + 4 + 1] = 5; }), kIllegal},
        {"ServerHello suite not offered", on(2, [](Bytes& b) { b[kSuiteAt + 1] = 0x04; }), kIllegal},
        {"ServerHello does not echo the session ID", on(2, [](Bytes& b) { b[2 + 32 + 1] ^= 1; }), kIllegal},
        {"ServerHello with compression", on(2, [](Bytes& b) { b[kSuiteAt + 2] = 1; }), kIllegal},
        {"ServerHello key share of another group", on(2, [](Bytes& b) { b[kExtsAt + 2 + 6 + 5] = 23; }), kIllegal},
        {"ServerHello without key_share",
         on(2, [](Bytes& b) {
             // Keeps the first 78 bytes, which end with the version extension, and lowers the
             // block length from 46 to 6. The message stays well formed and lacks just the key
             // share.
             b.resize(kExtsAt + 2 + 6);
             b[kExtsAt + 1] = 6;
         }),
         kMissing},
        {"ServerHello key share cut short",
         on(2, [](Bytes& b) {
             // Drops the last key byte and corrects the two outer lengths, 46 to 45 and 36 to 35.
             // The key's own length still says 32 with 31 bytes left, so that field alone is
             // wrong.
             b.pop_back();
             b[kExtsAt + 1] -= 1;
             b[kExtsAt + 2 + 6 + 3] -= 1;
         }),
         kDecode},
        {"ServerHello key share not on the curve", on(2, [](Bytes& b) { std::fill(b.end() - 32, b.end(), 0); }),
         kIllegal},
        {"EncryptedExtensions with a byte too many", on(8, [](Bytes& b) { b.push_back(0); }), kDecode},
        {"EncryptedExtensions carries key_share", on(8, [](Bytes& b) { b = {0, 4, 0, 51, 0, 0}; }), kUnsupportedExt},
        {"Certificate with a request context", on(11, [](Bytes& b) { b[0] = 1; b.insert(b.begin() + 1, 7); }), kDecode},
        {"Certificate list length off by one", on(11, [](Bytes& b) { b[3] += 1; }), kDecode},
        {"CertificateVerify with PKCS #1 v1.5", on(15, [](Bytes& b) { b[0] = 4; b[1] = 1; }), kIllegal},
        {"CertificateVerify signature altered", on(15, [](Bytes& b) { b.back() ^= 1; }), kDecrypt},
        {"CertificateVerify signature length too long", on(15, [](Bytes& b) { b[3] += 1; }), kDecode},
        {"Finished altered", on(20, [](Bytes& b) { b[0] ^= 1; }), kDecrypt},
        {"Finished cut short", on(20, [](Bytes& b) { b.pop_back(); }), kDecode},
        {"record of padding only", [](std::uint8_t, Bytes&) {}, kUnexpected, true},
        {"EncryptedExtensions unprotected behind the ServerHello", [](std::uint8_t, Bytes&) {}, kUnexpected, false,
         false, true},
    };
    for (const ServerFault& c : cases) {
        SCOPED_TRACE(c.name);
        TLSHandshake::Outcome out;
        EXPECT_FALSE(RunClient(c, out));
        // A missing alert counts as 0, which no row expects, so a client that fails silently fails
        // the test too.
        EXPECT_EQ(out.alertSent.value_or(0), c.alert) << out.failure;
    }
}

// The server role against ClientHellos spoilt one way each: they need no
// keys, so they are written out whole.
struct HelloFault {
    const char* name;
    Bytes extensions;  // the whole extensions block content
    std::uint8_t alert;
    // Appended after the framed hello, outside its length but inside the record's.
    Bytes behind = {};  // what follows the hello in its record
};

// The client's form of the extension, with a list length in front that the ServerHello's lacks.
// For 32 bytes the list length is 36. All lengths follow from the argument, so a 31-byte share is
// consistently encoded and wrong only in its size.
Bytes KeyShare(std::uint16_t group, std::size_t length) {
    Bytes ks;
    Put16(ks, 2 + 2 + length);
    Put16(ks, group);
    Put16(ks, length);
    for (std::size_t i = 0; i < length; ++i) ks.push_back(static_cast<std::uint8_t>(9 + i));
    return Ext(51, ks);
}

TEST_F(Malformed13, ServerRefusesEachFault) {
    constexpr std::uint8_t kIllegal = 47, kDecode = 50, kMissing = 109, kHandshake = 40, kUnexpected = 10;
    const Bytes versions = Ext(43, {2, 3, 4});
    const Bytes groups = Ext(10, {0, 2, 0, 29});
    const Bytes sigs = Ext(13, {0, 2, 8, 4});
    const Bytes modes = Ext(45, {1, 1});
    // One identity and one binder. The identity entry takes 2 + 1 + 4 = 7 bytes: length, the byte
    // 0xAA, ticket age. The binder takes 1 + 32 = 33. Since the encoding is sound, the rows using
    // it are wrong only in its position or in the absent modes.
    const Bytes psk = Ext(41, Join({{0, 7, 0, 1, 0xAA, 0, 0, 0, 0}, {0, 33, 32}, Bytes(32, 0)}));
    // Lengths inside the rows are deliberate: the cut list announces 36 bytes and holds 5, while
    // the doubled share's 72 is exactly two entries of 4 + 32.
    const HelloFault cases[] = {
        {"no key_share", Join({versions, groups, sigs}), kMissing},
        {"no signature_algorithms", Join({versions, groups, KeyShare(29, 32)}), kMissing},
        {"signature_algorithms without RSA-PSS", Join({versions, groups, Ext(13, {0, 2, 4, 1}), KeyShare(29, 32)}),
         kHandshake},
        {"key share list cut", Join({versions, groups, sigs, Ext(51, {0, 36, 0, 29, 0, 32, 1})}), kDecode},
        {"two shares of one group", Join({versions, groups, sigs, Ext(51, Join({{0, 72}, Bytes{0, 29, 0, 32}, Bytes(32, 9),
                                                                                 Bytes{0, 29, 0, 32}, Bytes(32, 9)}))}),
         kDecode},
        {"X25519 share of 31 bytes", Join({versions, groups, sigs, KeyShare(29, 31)}), kIllegal},
        {"a cookie never sent", Join({versions, groups, sigs, KeyShare(29, 32), Ext(44, {0, 1, 5})}), kIllegal},
        {"pre_shared_key not last", Join({versions, groups, sigs, modes, psk, KeyShare(29, 32)}), kIllegal},
        {"pre_shared_key without modes", Join({versions, groups, sigs, KeyShare(29, 32), psk}), kMissing},
        {"no group in common", Join({versions, Ext(10, {0, 2, 0, 30}), sigs, KeyShare(30, 56)}), kHandshake},
        // Unprotected, so never the client's Finished, whatever it holds.
        {"a Finished behind the hello in its record", Join({versions, groups, sigs, KeyShare(29, 32)}), kUnexpected,
         Frame(20, Bytes(32, 0))},
    };
    for (const HelloFault& c : cases) {
        SCOPED_TRACE(c.name);
        TLSHandshake::Options o;
        o.timeoutMs = kWait;
        // A new server for each case, expecting a single connection, so nothing carries over from
        // one fault to the next.
        tlspeer::OurServer server(o, 1);
        Bytes body = {3, 3};
        // The random is 32 bytes of 7. Then come an empty session ID, a suite list holding just
        // 0x1301, and the null compression method.
        body.insert(body.end(), 32, 7);
        body.push_back(0);
        body.insert(body.end(), {0, 2, 0x13, 0x01, 1, 0});
        Put16(body, c.extensions.size());
        body.insert(body.end(), c.extensions.begin(), c.extensions.end());
        // The hello's header counts its own body alone, so the server sees a complete message and
        // then the start of another.
        const Bytes hello = Join({Frame(1, body), c.behind});
        Bytes rec = {22, 3, 1};
        Put16(rec, hello.size());
        rec.insert(rec.end(), hello.begin(), hello.end());
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // MSG_NOSIGNAL turns a connection the server has already closed into a failed check here,
        // where SIGPIPE would end the whole test program.
        ASSERT_EQ(::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rec.size()));
        // Collected while the socket is still open, so that the recorded failure stems from the
        // hello and not from a lost connection.
        const auto results = server.Results();
        ::close(fd);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].ok);
        EXPECT_EQ(results[0].outcome.alertSent.value_or(0), c.alert) << results[0].outcome.failure;
    }
}

}  // namespace
