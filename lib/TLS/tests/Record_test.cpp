// The record layer over socket pairs: partial reads and writes, header and
// length checks, protection checked against records built and opened with
// OpenSSL's libcrypto, tampering, sequence numbers, RC4 and failures.
#include "TLSRecord.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "TLSAlerts.h"
#include "TLSCipherSuites.h"
#include "TLSPRF.h"
#include "TLSTestUtil.h"

using namespace TLSRecord;
using TLSCipherSuites::CipherSuite;
using tlstest::Hex;
using tlstest::ToHex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Upper bound for a wait in the layers under test, so a record that does not arrive fails the test
// instead of hanging it. The silent-peer test replaces it with 50.
constexpr int kTimeout = 5000;

// ---------------------------------------------------------------- independent protection

struct SuiteCase {
    CipherSuite suite;
    const EVP_CIPHER* (*cipher)();  // null for RC4 and NULL ciphers
    const EVP_MD* (*md)();
    // All sizes are in bytes. macLen is what a record carries, macKeyLen what is cut from the key
    // block; block is 1 where the suite has no block cipher, and no padding arithmetic is done on
    // it then.
    std::size_t keyLen, macLen, macKeyLen, block;
    const char* name;
};

// Some tests pick rows by index: [0] for AES-128 with SHA-1, [2], [3] and [4] for others, and
// their expected sizes depend on the row. Append new rows at the end. The name becomes part of a
// gtest name, so it must be unique and hold only letters, digits and underscores.
const SuiteCase kSuites[] = {
    {CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, EVP_aes_128_cbc, EVP_sha1, 16, 20, 20, 16, "AES128_SHA"},
    {CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA, EVP_aes_256_cbc, EVP_sha1, 32, 20, 20, 16, "AES256_SHA"},
    {CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA256, EVP_aes_128_cbc, EVP_sha256, 16, 32, 32, 16, "AES128_SHA256"},
    {CipherSuite::TLS_DHE_RSA_WITH_AES_256_CBC_SHA256, EVP_aes_256_cbc, EVP_sha256, 32, 32, 32, 16,
     "AES256_SHA256"},
    {CipherSuite::TLS_RSA_WITH_3DES_EDE_CBC_SHA, EVP_des_ede3_cbc, EVP_sha1, 24, 20, 20, 8, "3DES_SHA"},
    {CipherSuite::TLS_ECDHE_RSA_WITH_NULL_SHA, nullptr, EVP_sha1, 0, 20, 20, 1, "NULL_SHA"},
};

// Keys of one connection, cut from the key block by hand (RFC 5246 §6.3).
struct Keys {
    Bytes clientMac, serverMac, clientKey, serverKey;
};

// The order of the cuts is the order in the key block: both MAC keys, then both cipher keys,
// client before server. With AES-128 and SHA-1 that gives offsets 0, 20, 40 and 56, 72 bytes in
// all. kb must hold at least that much, as no bounds are checked.
Keys CutKeys(const SuiteCase& c, const Bytes& kb) {
    Keys k;
    std::size_t p = 0;
    // Captures p by reference, so each call starts where the previous one ended; swapping two
    // calls below would silently swap keys.
    auto take = [&](std::size_t n) {
        Bytes v(kb.begin() + static_cast<std::ptrdiff_t>(p), kb.begin() + static_cast<std::ptrdiff_t>(p + n));
        p += n;
        return v;
    };
    k.clientMac = take(c.macKeyLen);
    k.serverMac = take(c.macKeyLen);
    k.clientKey = take(c.keyLen);
    k.serverKey = take(c.keyLen);
    return k;
}

// HMAC over a 13-byte prefix and the plaintext. The prefix holds the sequence number, the type,
// version 3.3 and the length of the plaintext, not of the record on the wire. Five bytes of type
// 23 at sequence number 1 give 00 00 00 00 00 00 00 01 17 03 03 00 05.
Bytes Mac(const SuiteCase& c, const Bytes& key, std::uint64_t seq, std::uint8_t type, const Bytes& plain) {
    Bytes in(13);
    // Big-endian: i = 0 shifts by 56 and stores the top byte, i = 7 shifts by 0 and stores the
    // lowest.
    for (int i = 0; i < 8; ++i) in[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    in[8] = type;
    in[9] = 3;
    in[10] = 3;
    in[11] = static_cast<std::uint8_t>(plain.size() >> 8);
    in[12] = static_cast<std::uint8_t>(plain.size());
    in.insert(in.end(), plain.begin(), plain.end());
    // Sized for the largest digest libcrypto knows, then cut to what HMAC reports: 20 bytes for
    // SHA-1, 32 for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    HMAC(c.md(), key.data(), static_cast<int>(key.size()), in.data(), in.size(), out.data(), &len);
    out.resize(len);
    return out;
}

// One-shot CBC in either direction with a fresh context, so no chaining state passes from one
// record to the next. The length of data must be a multiple of the block size, because padding is
// the caller's work.
Bytes CbcCrypt(const SuiteCase& c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, c.cipher(), nullptr, key.data(), iv.data(), enc ? 1 : 0);
    // libcrypto's own padding is PKCS#7, which differs from the TLS form. Left on, it would add a
    // further block when encrypting and try to strip the wrong bytes when decrypting.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // EVP_CipherUpdate may need up to a block more room than its input; the vector is trimmed to
    // the bytes really written afterwards.
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// A whole record built with libcrypto. padValue < 0 writes correct minimal
// padding; otherwise padCount bytes of padValue; macFlip flips a MAC bit.
Bytes BuildRecord(const SuiteCase& c, const Bytes& macKey, const Bytes& key, std::uint64_t seq, std::uint8_t type,
                  const Bytes& plain, int padValue = -1, std::size_t padCount = 0, bool macFlip = false) {
    Bytes body = plain;
    Bytes mac = Mac(c, macKey, seq, type, plain);
    // Done after the MAC is computed and before encryption, so the record decrypts with correct
    // padding and just the MAC comparison can fail.
    if (macFlip) mac[3] ^= 0x10;
    body.insert(body.end(), mac.begin(), mac.end());
    Bytes wire;
    if (c.cipher == nullptr) {
        // Without a cipher the body is content and MAC in the clear, with no IV and no padding.
        wire = body;
    } else {
        if (padValue < 0) {
            // p is the value of each padding byte and p + 1 bytes are written, the last being the
            // length byte. 20 content bytes and a 20-byte MAC give 41 % 16 = 9, so p = 7 and the
            // body grows to 48. If the sum is already aligned, p is a whole block, not 0.
            const std::size_t p = c.block - (body.size() + 1) % c.block;
            body.insert(body.end(), p + 1, static_cast<std::uint8_t>(p));
        } else {
            // padCount includes the length byte, so well-formed padding of value v needs v + 1
            // bytes. The caller must also choose it so that the body ends on a block boundary.
            body.insert(body.end(), padCount, static_cast<std::uint8_t>(padValue));
        }
        Bytes iv(c.block);
        // A fixed pattern is enough: the IV travels in front of the ciphertext and the receiver
        // has to take it from there.
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0xA0 + i);
        wire = iv;
        const Bytes ct = CbcCrypt(c, true, key, iv, body);
        wire.insert(wire.end(), ct.begin(), ct.end());
    }
    // The length in the header counts everything after the five header bytes, IV included, high
    // byte first.
    Bytes rec = {type, 3, 3, static_cast<std::uint8_t>(wire.size() >> 8), static_cast<std::uint8_t>(wire.size())};
    rec.insert(rec.end(), wire.begin(), wire.end());
    return rec;
}

// Opens a record with libcrypto; checks the MAC for seq. Empty on failure.
bool OpenRecord(const SuiteCase& c, const Bytes& macKey, const Bytes& key, std::uint64_t seq, const Bytes& rec,
                Bytes& plain) {
    if (rec.size() < 5) return false;
    const Bytes wire(rec.begin() + 5, rec.end());
    Bytes body;
    if (c.cipher == nullptr) {
        body = wire;
    } else {
        // The first block of the body is the IV. At least one block of ciphertext must follow it,
        // since the last decrypted byte is read next.
        const Bytes iv(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(c.block));
        body = CbcCrypt(c, false, key, iv, Bytes(wire.begin() + static_cast<std::ptrdiff_t>(c.block), wire.end()));
        // The last byte says how many padding bytes stand before it. The loop runs from 0 to p
        // inclusive because the length byte itself has the same value, and p + 1 bytes are then
        // cut off.
        const std::size_t p = body.back();
        for (std::size_t i = 0; i <= p; ++i)
            if (body[body.size() - 1 - i] != p) return false;
        body.resize(body.size() - p - 1);
    }
    if (body.size() < c.macLen) return false;
    // plain is filled before the MAC is compared, so callers may use it only when the function
    // returns true.
    plain.assign(body.begin(), body.end() - static_cast<std::ptrdiff_t>(c.macLen));
    const Bytes mac(body.end() - static_cast<std::ptrdiff_t>(c.macLen), body.end());
    // The type comes from the record's own header and the length from the recovered plaintext, so
    // a changed type byte or a wrong split between content and MAC makes the comparison fail.
    return mac == Mac(c, macKey, seq, rec[0], plain);
}

// Reads one whole record (header and body) from a raw socket.
Bytes ReadRecord(int fd) {
    Bytes h = tlstest::ReadExactly(fd, 5);
    // A short header is handed back as it is; the length bytes may be missing, so they must not be
    // read.
    if (h.size() < 5) return h;
    // The shift binds tighter than the or: bytes 00 50 give 80. If the body ends early, the result
    // is shorter than the header claims, and the callers' size or content checks notice.
    const Bytes b = tlstest::ReadExactly(fd, static_cast<std::size_t>(h[3] << 8 | h[4]));
    h.insert(h.end(), b.begin(), b.end());
    return h;
}

// Repeatable for a given seed, but each call moves the generator on, so adding or reordering calls
// in a test changes the data of the later ones.
Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
    Bytes v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// ---------------------------------------------------------------- fixture

// A client record layer on one end of a socket pair; the test plays the
// server on the other end, either with raw bytes or with a second layer.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs on an invalid
        // descriptor.
        ASSERT_GE(sp.a, 0);
        // The second argument is the role, false for the client and true for the server. The layer
        // sets the span to the buffer in which a caller may place plaintext.
        client = TLSRecordInit(sp.a, false, clientBuf, nullptr);
        server = TLSRecordInit(sp.b, true, serverBuf, nullptr);
        SetTimeout(client, kTimeout);
        SetTimeout(server, kTimeout);
    }

    // Keys from a random master secret through the PRF, installed in both
    // directions of both layers; returns the key block.
    Bytes Protect(const SuiteCase& c, unsigned seed = 99) {
        std::mt19937 rng(seed);
        // Different seeds give different master secrets and so different key blocks. Both layers
        // and the hand-cut keys use the same block, so what the tests check is how it is divided
        // and applied.
        const Bytes master = RandomBytes(rng, 48), cr = RandomBytes(rng, 32), sr = RandomBytes(rng, 32);
        Bytes kb(TLSCipherSuites::KeyBlockSize(c.suite));
        // The hash of the PRF is fixed, even for the suite whose name ends in SHA384: both ends
        // get the same bytes, so the choice does not affect whether they agree.
        TLSPRF::GenerateKeyBlock(TLSPRF::PRFAlgorithm::tls_prf_sha256, std::span<const std::uint8_t, 48>(master.data(), 48),
                                 std::span<const std::uint8_t, 32>(sr.data(), 32),
                                 std::span<const std::uint8_t, 32>(cr.data(), 32), kb);
        // The third argument selects the direction, false for output and true for input. These are
        // EXPECT and not ASSERT because gtest's ASSERT macros return without a value and cannot
        // stand in a function that returns one.
        EXPECT_TRUE(TLSCipherSuites::Commit(client, c.suite, false, false, kb));
        EXPECT_TRUE(TLSCipherSuites::Commit(client, c.suite, true, false, kb));
        EXPECT_TRUE(TLSCipherSuites::Commit(server, c.suite, true, false, kb));
        EXPECT_TRUE(TLSCipherSuites::Commit(server, c.suite, false, false, kb));
        return kb;
    }

    bool Get(const RLState& rl, TextType& t) {
        bool lost = false;
        // On success t refers to data inside the layer's own buffer, so a test that needs it
        // beyond further calls has to copy it.
        const bool ok = GetFragment(rl, nullptr, t, lost);
        lastLost = lost;
        return ok;
    }

    // Declared before the layers, so it is destroyed after them and the descriptors outlive the
    // RLState objects that use them.
    tlstest::SocketPair sp;
    std::span<std::uint8_t> clientBuf, serverBuf;
    RLState client, server;
    bool lastLost = false;
};

// ---------------------------------------------------------------- plain records

TEST_F(RecordTest, PlainRecordTravelsWithItsHeader) {
    // Seven bytes in the form of a handshake message: type 1, a three-byte length of 3, then the
    // content.
    const Bytes msg = {1, 0, 0, 3, 'a', 'b', 'c'};
    ASSERT_TRUE(PutFragment(client, nullptr, HandshakeType, msg));
    const Bytes raw = ReadRecord(sp.b);
    // Type 22 is 16 in hex, then version 03 03, length 00 07 and the unchanged message: without
    // keys nothing is added to the content.
    EXPECT_EQ(ToHex(raw), "16030300070100000361626" "3");
    // The client's own record is sent back to it. That works because both directions are still
    // unprotected, and it lets one test check both counters, which also count plain records.
    ASSERT_TRUE(tlstest::WriteAll(sp.b, raw));
    TextType t;
    ASSERT_TRUE(Get(client, t));
    EXPECT_EQ(t.contenttype, HandshakeType);
    EXPECT_EQ(t.majversion, 3);
    EXPECT_EQ(t.minversion, 3);
    EXPECT_EQ(ToHex(t.Data()), ToHex(msg));
    EXPECT_EQ(SequenceNumber(client, Direction::out), 1u);
    EXPECT_EQ(SequenceNumber(client, Direction::in), 1u);
}

TEST_F(RecordTest, PartialReadsOneByteAtATimeAreReassembled) {
    const SuiteCase& c = kSuites[2];
    const Bytes kb = Protect(c);
    std::mt19937 rng(5);
    const Bytes plain = RandomBytes(rng, 700);
    ASSERT_TRUE(PutFragment(server, nullptr, ApplicationDataType, plain));
    // Taken from the raw socket, past the client layer, so the client's input sequence number does
    // not move and the bytes can be delivered again elsewhere.
    const Bytes raw = ReadRecord(sp.a);
    ASSERT_GT(raw.size(), 700u);
    // Put it back on the wire a byte at a time while the client reads.
    tlstest::SocketPair slow;
    RLState reader;
    std::span<std::uint8_t> buf;
    reader = TLSRecordInit(slow.a, false, buf, nullptr);
    SetTimeout(reader, kTimeout);
    // The reader needs just the input direction, with the same key block. Its sequence number
    // starts at 0, which matches the server's first record.
    ASSERT_TRUE(TLSCipherSuites::Commit(reader, c.suite, true, false, kb));
    std::thread feeder([&] {
        for (std::uint8_t b : raw) {
            // MSG_NOSIGNAL turns a closed reader into an error return. Without it a failing read
            // could end the whole test program by SIGPIPE.
            if (::send(slow.b, &b, 1, MSG_NOSIGNAL) != 1) return;
            ::usleep(50);
        }
    });
    TextType t;
    const bool ok = Get(reader, t);
    // Joined before any ASSERT: returning from the test with a joinable std::thread would call
    // std::terminate.
    feeder.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(t.contenttype, ApplicationDataType);
    EXPECT_EQ(ToHex(t.Data()), ToHex(plain));
}

TEST_F(RecordTest, LongDataIsSplitIntoMaxSizeRecordsAndPartialWritesAreContinued) {
    Protect(kSuites[0]);
    // Small socket buffers force send() to take the records in pieces.
    const int small = 4096;
    ::setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(sp.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::mt19937 rng(6);
    // 40000 bytes make two full records of 16384 and one of 40000 - 32768 = 7232.
    const Bytes data = RandomBytes(rng, 40000);
    std::vector<std::size_t> lengths;
    Bytes received;
    // The reader has to run at the same time, since the small socket buffers cannot hold all the
    // data and the sender waits until some of it is taken. The vectors are read by the main thread
    // only after the join.
    std::thread reader([&] {
        for (int i = 0; i < 3; ++i) {
            TextType t;
            bool lost = false;
            // Leaving early after a failure keeps the thread from waiting again; the comparison of
            // lengths then reports the missing records.
            if (!GetFragment(server, nullptr, t, lost)) return;
            lengths.push_back(t.length);
            received.insert(received.end(), t.Data().begin(), t.Data().end());
        }
    });
    const bool sent = PutFragment(client, nullptr, ApplicationDataType, data);
    reader.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(lengths, (std::vector<std::size_t>{16384, 16384, 7232}));
    EXPECT_TRUE(received == data);
    EXPECT_EQ(SequenceNumber(client, Direction::out), 3u);
}

TEST_F(RecordTest, PlaintextBufferCanBeSentInPlace) {
    const char text[] = "CAPA\r\n";
    // Six bytes, without the terminating zero of the literal. clientBuf is the span that
    // TLSRecordInit filled in, so fragment points into the layer's own buffer.
    std::memcpy(clientBuf.data(), text, 6);
    TextType t;
    t.contenttype = ApplicationDataType;
    t.fragment = clientBuf.data();
    t.length = 6;
    ASSERT_TRUE(PutFragment(client, nullptr, t));
    // Sending consumes the TextType: its length is zero afterwards, and it has to be filled again
    // before it can be reused.
    EXPECT_EQ(t.length, 0);
    TextType r;
    ASSERT_TRUE(Get(server, r));
    EXPECT_EQ(std::string(r.Data().begin(), r.Data().end()), "CAPA\r\n");
}

// ---------------------------------------------------------------- header checks

struct HeaderCase {
    const char* name;
    // Just the five header bytes are sent, with no body behind them. The refusal therefore has to
    // come from the header alone; a layer that waited for the body first would run into its
    // timeout.
    Bytes header;
    bool protectedConn;
    const char* logText;
    // The TLS alert number: 10 is unexpected_message and 22 is record_overflow.
    std::uint8_t alert;
};

class RecordHeaderTest : public RecordTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(RecordHeaderTest, RefusedWithAlertAndLogLine) {
    const HeaderCase& h = GetParam();
    tlstest::LogCapture log;
    auto id = TransLog::CreateLogID("tls");
    if (h.protectedConn) Protect(kSuites[0]);
    ASSERT_TRUE(tlstest::WriteAll(sp.b, h.header));
    TextType t;
    // Starts as true so that the check below proves the call writes it: a refused header is a
    // protocol error, not a lost connection.
    bool lost = true;
    EXPECT_FALSE(GetFragment(client, id, t, lost));
    EXPECT_FALSE(lost);
    EXPECT_TRUE(log.Contains(h.logText)) << h.name;
    ASSERT_TRUE(SentAlert(client).has_value());
    EXPECT_EQ(*SentAlert(client), h.alert);
    // The peer gets the fatal alert, protected as the connection is.
    TextType a;
    ASSERT_TRUE(Get(server, a));
    EXPECT_EQ(a.contenttype, AlertType);
    // An alert is two bytes, level and number; level 2 is fatal.
    EXPECT_EQ(ToHex(a.Data()), ToHex(Bytes{2, h.alert}));
    EXPECT_TRUE(Failed(client));
    // Once a fatal alert has gone out, the layer refuses to send anything more.
    EXPECT_FALSE(PutFragment(client, nullptr, ApplicationDataType, Bytes{1}));
    TransLog::DiscardLogID(id);
}

// The values sit just outside the limits: types 19 and 24 around the known 20 to 23, 0x4001 one
// above 16384 for plain records, and 0x4801 one above 16384 + 2048 for protected ones. A length of
// 65535 has its own log text.
INSTANTIATE_TEST_SUITE_P(
    Headers, RecordHeaderTest,
    ::testing::Values(
        HeaderCase{"type24", {24, 3, 3, 0, 1}, false, "invalid values in header", 10},
        HeaderCase{"type19", {19, 3, 3, 0, 1}, false, "invalid values in header", 10},
        HeaderCase{"plain16385", {23, 3, 3, 0x40, 0x01}, false, "Fragment length error", 22},
        HeaderCase{"protected18433", {23, 3, 3, 0x48, 0x01}, true, "Fragment length error", 22},
        HeaderCase{"claims65535", {22, 3, 3, 0xFF, 0xFF}, true, "Header claims length is 65535", 22}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(RecordTest, ProtectedRecordOf18432BytesPassesTheLengthCheck) {
    tlstest::LogCapture log;
    auto id = TransLog::CreateLogID("tls");
    Protect(kSuites[0]);
    Bytes rec = {23, 3, 3, 0x48, 0x00};
    // 18432 is the largest length allowed for a protected record and a multiple of the AES block,
    // so the body gets as far as the MAC check. The fill value has no meaning.
    rec.resize(5 + 18432, 0x5A);
    // Written from a second thread because a record this large may not fit into the socket buffer,
    // and a write from the test's own thread could then block before the client starts to read.
    std::thread writer([&] { tlstest::WriteAll(sp.b, rec); });
    TextType t;
    bool lost = false;
    EXPECT_FALSE(GetFragment(client, id, t, lost));  // garbage body: fails its MAC
    writer.join();
    EXPECT_FALSE(log.Contains("Fragment length error"));
    EXPECT_TRUE(log.Contains("MAC mismatch in input"));
    // value_or(0) makes a missing alert show up as a plain mismatch instead of an exception.
    EXPECT_EQ(SentAlert(client).value_or(0), 20);
    TransLog::DiscardLogID(id);
}

TEST_F(RecordTest, PlainRecordOf16384BytesIsAccepted) {
    // 0x4000 is 16384, the largest plain record; one byte more is the plain16385 case above.
    Bytes rec = {23, 3, 3, 0x40, 0x00};
    rec.resize(5 + 16384, 7);
    std::thread writer([&] { tlstest::WriteAll(sp.b, rec); });
    TextType t;
    EXPECT_TRUE(Get(client, t));
    writer.join();
    EXPECT_EQ(t.length, 16384);
}

// ---------------------------------------------------------------- socket ends

TEST_F(RecordTest, PeerClosingBeforeAHeaderIsNotALostConnection) {
    tlstest::LogCapture log;
    auto id = TransLog::CreateLogID("tls");
    ::shutdown(sp.b, SHUT_WR);
    TextType t;
    // Set to true first, so the test shows that an end between two records clears the flag rather
    // than leaving it alone.
    bool lost = true;
    EXPECT_FALSE(GetFragment(client, id, t, lost));
    EXPECT_FALSE(lost);
    EXPECT_TRUE(log.Contains("No TLS record: the connection was closed"));
    TransLog::DiscardLogID(id);
}

TEST_F(RecordTest, PeerClosingInsideAHeaderOrBodyLosesTheConnection) {
    tlstest::LogCapture log;
    auto id = TransLog::CreateLogID("tls");
    {
        tlstest::SocketPair p;
        std::span<std::uint8_t> b;
        // Each part uses its own socket pair and layer, since the end of the stream leaves the
        // first pair useless for the second case.
        RLState rl = TLSRecordInit(p.a, false, b, id);
        const Bytes part = {22, 3, 3};
        tlstest::WriteAll(p.b, part);
        ::shutdown(p.b, SHUT_WR);
        TextType t;
        bool lost = false;
        EXPECT_FALSE(GetFragment(rl, id, t, lost));
        EXPECT_TRUE(lost);
        EXPECT_TRUE(log.Contains("Only 3 of 5 TLS record header bytes: the connection was closed"));
    }
    {
        tlstest::SocketPair p;
        std::span<std::uint8_t> b;
        RLState rl = TLSRecordInit(p.a, false, b, id);
        // The header promises 10 bytes and three follow, so the end falls inside the body.
        const Bytes part = {22, 3, 3, 0, 10, 1, 2, 3};
        tlstest::WriteAll(p.b, part);
        ::shutdown(p.b, SHUT_WR);
        TextType t;
        bool lost = false;
        EXPECT_FALSE(GetFragment(rl, id, t, lost));
        EXPECT_TRUE(lost);
        EXPECT_TRUE(log.Contains("Did not receive fragment body"));
        EXPECT_TRUE(log.Contains("type=22, length=10, 3 bytes received"));
    }
    TransLog::DiscardLogID(id);
}

TEST_F(RecordTest, SilentPeerEndsTheWaitAfterTheCallersTimeout) {
    SetTimeout(client, 50);
    TextType t;
    bool lost = false;
    EXPECT_FALSE(GetFragment(client, nullptr, t, lost));
    // A timeout counts as a lost connection even though no byte arrived, unlike an orderly close
    // before a header.
    EXPECT_TRUE(lost);
}

TEST_F(RecordTest, SendingToAClosedPeerFailsWithoutSignal) {
    ::close(sp.b);
    // The number no longer belongs to this test; setting it to -1 keeps later code from using or
    // closing a descriptor that may have been given out again.
    sp.b = -1;
    const Bytes data(1000, 1);
    EXPECT_FALSE(PutFragment(client, nullptr, ApplicationDataType, data));
    // Still alive: no SIGPIPE. The sequence number moved on regardless.
    EXPECT_EQ(SequenceNumber(client, Direction::out), 1u);
}

// ---------------------------------------------------------------- protection

class RecordSuiteTest : public RecordTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(RecordSuiteTest, OurRecordsOpenWithLibcryptoAndCarryTheSequenceNumber) {
    const SuiteCase& c = GetParam();
    const Keys k = CutKeys(c, Protect(c));
    std::mt19937 rng(11);
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
        // Lengths of 1, 101 and 201 bytes, so the padding differs between the records.
        const Bytes plain = RandomBytes(rng, 1 + seq * 100);
        ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, plain));
        const Bytes rec = ReadRecord(sp.b);
        Bytes opened;
        // The client wrote the record, so the client's keys open it; the server's would be used
        // for the other direction.
        ASSERT_TRUE(OpenRecord(c, k.clientMac, k.clientKey, seq, rec, opened)) << c.name << " seq " << seq;
        EXPECT_TRUE(opened == plain);
        // A wrong sequence number does not verify.
        EXPECT_FALSE(OpenRecord(c, k.clientMac, k.clientKey, seq + 1, rec, opened));
    }
    // Sequence numbers are 64 bits wide in the MAC.
    const std::uint64_t big = (std::uint64_t{1} << 32) + 5;
    SetSequenceNumber(client, Direction::out, big);
    ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, Bytes{9, 9}));
    Bytes opened;
    const Bytes rec = ReadRecord(sp.b);
    EXPECT_TRUE(OpenRecord(c, k.clientMac, k.clientKey, big, rec, opened));
    EXPECT_FALSE(OpenRecord(c, k.clientMac, k.clientKey, 5, rec, opened)) << "the high word counts";
}

TEST_P(RecordSuiteTest, LibcryptoRecordsAreAcceptedByUs) {
    const SuiteCase& c = GetParam();
    const Keys k = CutKeys(c, Protect(c));
    std::mt19937 rng(12);
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
        // Lengths 0, 333 and 666: a protected record with no content must be accepted too.
        const Bytes plain = RandomBytes(rng, seq * 333);
        ASSERT_TRUE(tlstest::WriteAll(sp.b, BuildRecord(c, k.serverMac, k.serverKey, seq, ApplicationDataType, plain)));
        TextType t;
        ASSERT_TRUE(Get(client, t)) << c.name << " seq " << seq;
        EXPECT_EQ(ToHex(t.Data()), ToHex(plain));
    }
    EXPECT_EQ(SequenceNumber(client, Direction::in), 3u);
    // Every valid padding length is accepted, not only the minimal one: the MAC
    // is then found at every offset of the window it is looked for in.
    if (c.cipher != nullptr) {
        // Goes on from the three records above. It must rise by exactly one per record written, or
        // all later MACs fail.
        std::uint64_t seq = 3;
        for (const std::size_t size : {std::size_t(10), std::size_t(700)}) {
            const Bytes plain = RandomBytes(rng, size);
            // The smallest valid padding value, which may be 0 thanks to the outer modulo. For 10
            // bytes with SHA-1 and AES: 31 % 16 = 15, so 1; for 700 bytes: 721 % 16 = 1, so 15.
            const std::size_t minimal = (c.block - (plain.size() + c.macLen + 1) % c.block) % c.block;
            // Steps of one block keep the body aligned, and 255 is the largest value the length
            // byte can hold.
            for (std::size_t pad = minimal; pad <= 255; pad += c.block) {
                ASSERT_TRUE(tlstest::WriteAll(sp.b, BuildRecord(c, k.serverMac, k.serverKey, seq++, ApplicationDataType,
                                                                plain, static_cast<int>(pad), pad + 1)));
                TextType t;
                ASSERT_TRUE(Get(client, t)) << c.name << " size " << size << " padding " << pad;
                EXPECT_EQ(ToHex(t.Data()), ToHex(plain));
            }
        }
    }
}

TEST_P(RecordSuiteTest, BadMacAndBadPaddingGiveTheSameAlert) {
    const SuiteCase& c = GetParam();
    enum class Fault { mac, padByte, padTooLong, padAndMac };
    const std::pair<Fault, const char*> faults[] = {
        {Fault::mac, "mac"},
        {Fault::padByte, "one padding byte differs"},
        {Fault::padTooLong, "padding longer than the record"},
        {Fault::padAndMac, "padding and mac"},
    };
    for (const auto& [fault, name] : faults) {
        // Without a cipher there is no padding to damage, so just the MAC case applies.
        if (fault != Fault::mac && c.cipher == nullptr) continue;
        // Each fault ends its connection, so every round needs a new pair of layers that starts at
        // sequence number 0.
        tlstest::SocketPair p;
        std::span<std::uint8_t> b1, b2;
        RLState me = TLSRecordInit(p.a, false, b1, nullptr);
        RLState peer = TLSRecordInit(p.b, true, b2, nullptr);
        SetTimeout(me, kTimeout);
        SetTimeout(peer, kTimeout);
        // Swapped into the fixture's members because Protect works on client and server. The swap
        // at the end of the round puts the fixture's own layers back, and the used ones are
        // destroyed together with their sockets.
        std::swap(me, client);
        std::swap(peer, server);
        const Keys k = CutKeys(c, Protect(c));

        const Bytes plain(20, 'x');
        Bytes body = plain;
        Bytes mac = Mac(c, k.serverMac, 0, ApplicationDataType, plain);
        if (fault == Fault::mac || fault == Fault::padAndMac) mac[3] ^= 0x10;
        body.insert(body.end(), mac.begin(), mac.end());
        Bytes rec;
        if (c.cipher == nullptr) {
            rec = body;
        } else {
            // The extra block makes the padding longer than one block, so the byte before the
            // length byte is padding in each case. For AES with SHA-1: 16 - 41 % 16 + 16 = 23, 24
            // bytes in all and a body of 64.
            const std::size_t pad = c.block - (body.size() + 1) % c.block + c.block;
            if (fault == Fault::padTooLong) {
                body.insert(body.end(), pad + 1, 0xFF);  // claims 255 + 1 bytes
            } else {
                body.insert(body.end(), pad + 1, static_cast<std::uint8_t>(pad));
            }
            // The byte just before the length byte. The length still reads correctly, so the fault
            // is found only if the padding bytes themselves are compared.
            if (fault == Fault::padByte || fault == Fault::padAndMac) body[body.size() - 2] ^= 1;
            const Bytes iv(c.block, 0x33);
            const Bytes ct = CbcCrypt(c, true, k.serverKey, iv, body);
            rec = iv;
            rec.insert(rec.end(), ct.begin(), ct.end());
        }
        // Taken before the header is inserted, because the length must not count the header.
        const std::size_t n = rec.size();
        rec.insert(rec.begin(), {23, 3, 3, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        ASSERT_TRUE(tlstest::WriteAll(p.b, rec));

        TextType t;
        bool lost = false;
        EXPECT_FALSE(GetFragment(client, nullptr, t, lost)) << c.name << " " << name;
        EXPECT_FALSE(lost);
        EXPECT_EQ(t.length, 0) << "no unauthenticated data is handed out";
        EXPECT_EQ(SentAlert(client).value_or(0), 20) << c.name << " " << name;
        TextType a;
        ASSERT_TRUE(Get(server, a)) << name;
        // Level 2 and alert 20, which is 14 in hex. The peer reads the same two bytes for each
        // fault and cannot tell from them which check failed.
        EXPECT_EQ(ToHex(a.Data()), "0214") << name;
        std::swap(me, client);
        std::swap(peer, server);
    }
}

TEST_P(RecordSuiteTest, TruncatedOrMisalignedBodiesAreBadRecordMac) {
    const SuiteCase& c = GetParam();
    const Keys k = CutKeys(c, Protect(c));
    Bytes rec = BuildRecord(c, k.serverMac, k.serverKey, 0, ApplicationDataType, Bytes(5, 1));
    // Cut the body to less than a MAC (and, for CBC, to a partial block).
    const std::size_t keep = c.cipher ? c.block + c.block - 1 : c.macLen - 1;
    rec.resize(5 + keep);
    // The header must name the shortened length; otherwise the layer would wait for the missing
    // bytes and the test would see a timeout.
    rec[3] = static_cast<std::uint8_t>(keep >> 8);
    rec[4] = static_cast<std::uint8_t>(keep);
    ASSERT_TRUE(tlstest::WriteAll(sp.b, rec));
    TextType t;
    EXPECT_FALSE(Get(client, t));
    EXPECT_EQ(SentAlert(client).value_or(0), 20);
}

INSTANTIATE_TEST_SUITE_P(Suites, RecordSuiteTest, ::testing::ValuesIn(kSuites),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---------------------------------------------------------------- AEAD records

struct AeadCase {
    CipherSuite suite;
    const EVP_CIPHER* (*cipher)();
    // fixedIV bytes come from the key block and explicitNonce bytes travel in each record.
    // Together they make a 12-byte nonce in each row: 4 + 8 or 12 + 0.
    std::size_t keyLen, fixedIV, explicitNonce;
    const char* name;
};

const AeadCase kAeadSuites[] = {
    {CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, EVP_aes_128_gcm, 16, 4, 8, "AES128_GCM"},
    {CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, EVP_aes_256_gcm, 32, 4, 8, "AES256_GCM"},
    {CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, EVP_chacha20_poly1305, 32, 12, 0, "CHACHA20_POLY1305"},
};

struct AeadKeys {
    Bytes clientKey, serverKey, clientIV, serverIV;
};

// No MAC keys here: the block holds both cipher keys and then both IVs, client first. AES-128-GCM
// uses 16 + 16 + 4 + 4 = 40 bytes.
AeadKeys CutAeadKeys(const AeadCase& c, const Bytes& kb) {
    AeadKeys k;
    std::size_t p = 0;
    auto take = [&](std::size_t n) {
        Bytes v(kb.begin() + static_cast<std::ptrdiff_t>(p), kb.begin() + static_cast<std::ptrdiff_t>(p + n));
        p += n;
        return v;
    };
    k.clientKey = take(c.keyLen);
    k.serverKey = take(c.keyLen);
    k.clientIV = take(c.fixedIV);
    k.serverIV = take(c.fixedIV);
    return k;
}

// RFC 5288 §3 and RFC 7905 §2, built here independently of the layer.
Bytes AeadNonce(const AeadCase& c, const Bytes& iv, std::uint64_t seq, const Bytes& explicitPart) {
    Bytes n = iv;
    // With an explicit part the nonce is simply the IV followed by the bytes from the record, and
    // seq plays no role in it; there the sequence number counts through the additional data.
    if (c.explicitNonce != 0) {
        n.insert(n.end(), explicitPart.begin(), explicitPart.end());
    } else {
        // The 64-bit number goes into the last eight of the twelve bytes, high byte first.
        // Sequence number 0 leaves the IV as it is, and 1 changes just n[11].
        for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    }
    return n;
}

// len is the length of the plaintext. For 5 bytes under AES-GCM it is 5, although the record's
// header says 8 + 5 + 16 = 29.
Bytes AeadAad(std::uint64_t seq, std::uint8_t type, std::size_t len) {
    Bytes a(13);
    for (int i = 0; i < 8; ++i) a[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    a[8] = type;
    a[9] = 3;
    a[10] = 3;
    a[11] = static_cast<std::uint8_t>(len >> 8);
    a[12] = static_cast<std::uint8_t>(len);
    return a;
}

// Seals (enc) or opens a record body with libcrypto; false when the tag does not verify.
bool AeadCrypt(const AeadCase& c, bool enc, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& in,
               Bytes& out, Bytes& tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Set up in two steps: the cipher first, then the nonce length, then key and nonce. The length
    // has to be known before the nonce is read.
    EVP_CipherInit_ex(ctx, c.cipher(), nullptr, nullptr, nullptr, enc ? 1 : 0);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), enc ? 1 : 0);
    int n = 0, m = 0;
    // A null output pointer marks the input as additional data: it is authenticated but not
    // encrypted. The count in n is overwritten by the next call.
    EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    // The 16 spare bytes also keep out.data() from being null for an empty input, which would be
    // taken for additional data.
    out.assign(in.size() + 16, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    // When opening, the expected tag must be in place before EVP_CipherFinal_ex, because that call
    // does the comparison.
    if (!enc) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    // On a false result out still holds the decrypted bytes, so callers have to look at the return
    // value first.
    const bool ok = EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    out.resize(static_cast<std::size_t>(n + m));
    if (enc) {
        // The tag exists only once the final call has run, so it is fetched after it.
        tag.assign(16, 0);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

Bytes BuildAeadRecord(const AeadCase& c, const Bytes& key, const Bytes& iv, std::uint64_t seq, std::uint8_t type,
                      const Bytes& plain) {
    Bytes explicitPart(c.explicitNonce);
    // Gives 5A 5B 58 59 and so on, which is not the sequence number. A reader that derived the
    // nonce from its own counter instead of the record would fail.
    for (std::size_t i = 0; i < explicitPart.size(); ++i) explicitPart[i] = static_cast<std::uint8_t>(0x5A ^ i);
    Bytes ct, tag;
    AeadCrypt(c, true, key, AeadNonce(c, iv, seq, explicitPart), AeadAad(seq, type, plain.size()), plain, ct, tag);
    Bytes body = explicitPart;
    body.insert(body.end(), ct.begin(), ct.end());
    body.insert(body.end(), tag.begin(), tag.end());
    Bytes rec = {type, 3, 3, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
}

bool OpenAeadRecord(const AeadCase& c, const Bytes& key, const Bytes& iv, std::uint64_t seq, const Bytes& rec,
                    Bytes& plain) {
    // The shortest possible record has no ciphertext: 5 + 8 + 16 = 29 bytes for GCM, 21 for
    // ChaCha20-Poly1305. The check also keeps the iterators below in range.
    if (rec.size() < 5 + c.explicitNonce + 16) return false;
    const Bytes explicitPart(rec.begin() + 5, rec.begin() + 5 + static_cast<std::ptrdiff_t>(c.explicitNonce));
    const Bytes ct(rec.begin() + 5 + static_cast<std::ptrdiff_t>(c.explicitNonce), rec.end() - 16);
    Bytes tag(rec.end() - 16, rec.end());
    return AeadCrypt(c, false, key, AeadNonce(c, iv, seq, explicitPart), AeadAad(seq, rec[0], ct.size()), ct, plain,
                     tag);
}

class RecordAeadTest : public RecordTest, public ::testing::WithParamInterface<AeadCase> {
protected:
    AeadKeys Install(const AeadCase& c) {
        // Protect reads nothing but the suite from this structure, so the remaining members can be
        // empty.
        const SuiteCase asCbc{c.suite, nullptr, nullptr, 0, 0, 0, 1, c.name};
        return CutAeadKeys(c, Protect(asCbc));
    }
};

TEST_P(RecordAeadTest, OurRecordsOpenWithLibcryptoAndTheirsWithUs) {
    const AeadCase& c = GetParam();
    const AeadKeys k = Install(c);
    std::mt19937 rng(21);
    std::set<Bytes> explicitParts;
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
        const Bytes plain = RandomBytes(rng, seq * 700);
        ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, plain));
        const Bytes rec = ReadRecord(sp.b);
        ASSERT_EQ(rec.size(), 5 + c.explicitNonce + plain.size() + 16) << c.name;
        // For ChaCha20-Poly1305 this range is empty, so the set keeps a single element and the
        // count is compared just for suites with an explicit part.
        explicitParts.insert(Bytes(rec.begin() + 5, rec.begin() + 5 + static_cast<std::ptrdiff_t>(c.explicitNonce)));
        Bytes opened;
        ASSERT_TRUE(OpenAeadRecord(c, k.clientKey, k.clientIV, seq, rec, opened)) << c.name << " seq " << seq;
        EXPECT_TRUE(opened == plain);
        EXPECT_FALSE(OpenAeadRecord(c, k.clientKey, k.clientIV, seq + 1, rec, opened)) << "the sequence number counts";

        // Sent as a handshake record, in contrast to the application data above, to show that the
        // type is authenticated and passed on as received.
        ASSERT_TRUE(tlstest::WriteAll(sp.b, BuildAeadRecord(c, k.serverKey, k.serverIV, seq, HandshakeType, plain)));
        TextType t;
        ASSERT_TRUE(Get(client, t)) << c.name << " seq " << seq;
        EXPECT_EQ(t.contenttype, HandshakeType);
        EXPECT_EQ(ToHex(t.Data()), ToHex(plain));
    }
    if (c.explicitNonce != 0) {
        EXPECT_EQ(explicitParts.size(), 3u) << "an explicit nonce never repeats";
    }
    // 64-bit sequence numbers reach the nonce and the additional data whole.
    const std::uint64_t big = (std::uint64_t{1} << 40) + 7;
    SetSequenceNumber(client, Direction::out, big);
    ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, Bytes{1, 2, 3}));
    Bytes opened;
    const Bytes rec = ReadRecord(sp.b);
    EXPECT_TRUE(OpenAeadRecord(c, k.clientKey, k.clientIV, big, rec, opened));
    EXPECT_FALSE(OpenAeadRecord(c, k.clientKey, k.clientIV, 7, rec, opened));
}

TEST_P(RecordAeadTest, OneFlippedBitAnywhereIsBadRecordMac) {
    const AeadCase& c = GetParam();
    const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
    const std::size_t bodyLen = c.explicitNonce + plain.size() + 16;
    // The content type and version (covered by the additional data), then every body byte.
    std::vector<std::size_t> positions = {0, 2};
    // Bytes 3 and 4 are left out, because a changed length alters how many bytes the layer reads
    // and so tests something else.
    for (std::size_t i = 0; i < bodyLen; ++i) positions.push_back(5 + i);
    for (const std::size_t pos : positions) {
        for (const std::uint8_t bit : {std::uint8_t(0x01), std::uint8_t(0x80)}) {
            // Flipping the low bit turns type 23 into 22, a valid type that reaches the tag check;
            // the high bit gives 151, which is refused at the header.
            if (pos == 0 && bit == 0x80) continue;  // not a content type at all: another alert
            if (pos == 2 && bit == 0x80) continue;
            tlstest::SocketPair p;
            std::span<std::uint8_t> b1;
            // A failed record ends the connection, so each flipped bit gets a new layer, and the
            // record is sealed again with sequence number 0 to match.
            RLState me = TLSRecordInit(p.a, false, b1, nullptr);
            SetTimeout(me, kTimeout);
            std::swap(me, client);
            const AeadKeys k = Install(c);
            Bytes rec = BuildAeadRecord(c, k.serverKey, k.serverIV, 0, ApplicationDataType, plain);
            rec[pos] ^= bit;
            ASSERT_TRUE(tlstest::WriteAll(p.b, rec));
            TextType t;
            bool lost = false;
            EXPECT_FALSE(GetFragment(client, nullptr, t, lost)) << c.name << " byte " << pos;
            EXPECT_EQ(t.length, 0);
            EXPECT_EQ(SentAlert(client).value_or(0), 20) << c.name << " byte " << pos << " bit " << int(bit);
            // Puts the fixture's client back; the short-record check after the loop writes to sp.b
            // and needs the layer on sp.a.
            std::swap(me, client);
        }
    }
    // Too short to hold the nonce and the tag.
    const AeadKeys k = Install(c);
    Bytes rec = BuildAeadRecord(c, k.serverKey, k.serverIV, 0, ApplicationDataType, {});
    rec.resize(rec.size() - 1);
    // One byte is enough for the length, as the body is 23 or 15 bytes long.
    rec[4] = static_cast<std::uint8_t>(rec.size() - 5);
    ASSERT_TRUE(tlstest::WriteAll(sp.b, rec));
    TextType t;
    EXPECT_FALSE(Get(client, t));
    EXPECT_EQ(SentAlert(client).value_or(0), 20);
}

INSTANTIATE_TEST_SUITE_P(Suites, RecordAeadTest, ::testing::ValuesIn(kAeadSuites),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(RecordTest, CbcLayoutFor27BytesWithAesSha1) {
    Protect(kSuites[0]);
    ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, Bytes(27, 'q')));
    const Bytes rec = ReadRecord(sp.b);
    // n = 27 + 20 + 1 = 48, p = 16: 64 bytes of ciphertext behind a 16-byte IV.
    EXPECT_EQ(rec.size(), 5u + 80u);
    EXPECT_EQ(rec[3] << 8 | rec[4], 80);
}

TEST_F(RecordTest, ProtectedRecordHidingMoreThan16384BytesIsRecordOverflow) {
    const SuiteCase& c = kSuites[0];
    const Keys k = CutKeys(c, Protect(c));
    // The body is 16385 + 20 + 11 = 16416 bytes, with the IV 16432. That is within the limit for
    // protected records, so the excess shows only after decryption.
    const Bytes rec = BuildRecord(c, k.serverMac, k.serverKey, 0, ApplicationDataType, Bytes(16385, 'o'));
    ASSERT_LE(rec.size() - 5, 18432u);
    std::thread writer([&] { tlstest::WriteAll(sp.b, rec); });
    TextType t;
    EXPECT_FALSE(Get(client, t));
    writer.join();
    EXPECT_EQ(SentAlert(client).value_or(0), 22);
    EXPECT_EQ(t.length, 0);
}

TEST_F(RecordTest, ExplicitIvsAreFreshForEveryRecord) {
    Protect(kSuites[0]);
    ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, Bytes(16, 'q')));
    ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, Bytes(16, 'q')));
    const Bytes r1 = ReadRecord(sp.b), r2 = ReadRecord(sp.b);
    // Bytes 5 to 20 are the IV. Plaintext and keys are the same in both records, so a repeated IV
    // would be the layer's doing.
    EXPECT_NE(ToHex(Bytes(r1.begin() + 5, r1.begin() + 21)), ToHex(Bytes(r2.begin() + 5, r2.begin() + 21)));
}

TEST_F(RecordTest, EveryRecordOfADirectionChecksItsOwnSequenceNumber) {
    const SuiteCase& c = kSuites[0];
    const Keys k = CutKeys(c, Protect(c));
    // A record replayed with an old sequence number fails.
    const Bytes r0 = BuildRecord(c, k.serverMac, k.serverKey, 0, ApplicationDataType, Bytes{1, 2, 3});
    ASSERT_TRUE(tlstest::WriteAll(sp.b, r0));
    TextType t;
    ASSERT_TRUE(Get(client, t));
    ASSERT_TRUE(tlstest::WriteAll(sp.b, r0));
    // The client now expects sequence number 1, while the MAC in r0 was made for 0.
    EXPECT_FALSE(Get(client, t));
    EXPECT_EQ(SentAlert(client).value_or(0), 20);
}

// A minimal RC4 for an independent view of the key stream.
struct TestRC4 {
    std::uint8_t S[256];
    // i and j live as long as the object, so successive Crypt calls continue one key stream across
    // records, as the connection does.
    std::uint8_t i = 0, j = 0;
    explicit TestRC4(const Bytes& key) {
        for (int n = 0; n < 256; ++n) S[n] = static_cast<std::uint8_t>(n);
        // The key setup uses its own index so that i and j are still 0 when the first byte is
        // processed. The key must not be empty, because its size is the divisor below.
        std::uint8_t jj = 0;
        for (int n = 0; n < 256; ++n) {
            jj = static_cast<std::uint8_t>(jj + S[n] + key[static_cast<std::size_t>(n) % key.size()]);
            std::swap(S[n], S[jj]);
        }
    }
    // Works in place and serves both directions, since applying the same key stream twice restores
    // the data. The indexes wrap at 256 through the 8-bit casts.
    void Crypt(Bytes& d) {
        for (auto& b : d) {
            i = static_cast<std::uint8_t>(i + 1);
            j = static_cast<std::uint8_t>(j + S[i]);
            std::swap(S[i], S[j]);
            b ^= S[static_cast<std::uint8_t>(S[i] + S[j])];
        }
    }
};

TEST_F(RecordTest, Rc4KeepsOneKeyStreamForTheConnection) {
    // Kept out of kSuites, where a null cipher means no encryption and BuildRecord would send the
    // body in the clear.
    const SuiteCase rc4{CipherSuite::TLS_RSA_WITH_RC4_128_SHA, nullptr, EVP_sha1, 16, 20, 20, 1, "RC4_SHA"};
    const Keys k = CutKeys(rc4, Protect(rc4));
    const Bytes plain(10, 'A');
    ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, plain));
    ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, plain));
    const Bytes r1 = ReadRecord(sp.b), r2 = ReadRecord(sp.b);
    ASSERT_EQ(r1.size(), 5u + 30u);
    // Both records start with the same plaintext byte, so equal ciphertext here would mean the
    // same key stream byte was used again.
    EXPECT_NE(r1[5], r2[5]) << "the second record must not restart the key stream";
    TestRC4 stream(k.clientKey);
    for (std::uint64_t seq = 0; seq < 2; ++seq) {
        Bytes body(seq == 0 ? r1.begin() + 5 : r2.begin() + 5, seq == 0 ? r1.end() : r2.end());
        // The stream also covers the MAC: 30 bytes per record, so the second record starts at key
        // stream byte 30 and not at 10.
        stream.Crypt(body);
        EXPECT_EQ(ToHex(Bytes(body.begin(), body.begin() + 10)), ToHex(plain));
        EXPECT_EQ(ToHex(Bytes(body.begin() + 10, body.end())), ToHex(Mac(rc4, k.clientMac, seq, 23, plain)));
    }
    // And our own reader continues the stream too.
    TestRC4 out(k.serverKey);
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
        Bytes body = plain;
        const Bytes mac = Mac(rc4, k.serverMac, seq, 23, plain);
        body.insert(body.end(), mac.begin(), mac.end());
        out.Crypt(body);
        Bytes rec = {23, 3, 3, 0, static_cast<std::uint8_t>(body.size())};
        rec.insert(rec.end(), body.begin(), body.end());
        ASSERT_TRUE(tlstest::WriteAll(sp.b, rec));
        TextType t;
        ASSERT_TRUE(Get(client, t)) << seq;
        EXPECT_EQ(ToHex(t.Data()), ToHex(plain));
    }
}

TEST_F(RecordTest, TwoLayersTalkAfterEachKeyChangeAndSequenceNumbersRestart) {
    Protect(kSuites[4]);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, Bytes(i + 1, 'z')));
    // All three records must be read before the keys change, because the new keys could not open
    // them.
    for (int i = 0; i < 3; ++i) {
        TextType t;
        ASSERT_TRUE(Get(server, t));
        EXPECT_EQ(t.length, i + 1);
    }
    EXPECT_EQ(SequenceNumber(server, Direction::in), 3u);
    // Another seed as well as another suite, so none of the old keys stay in use.
    Protect(kSuites[3], 7);  // a new key block: sequence numbers start again
    EXPECT_EQ(SequenceNumber(server, Direction::in), 0u);
    EXPECT_EQ(SequenceNumber(client, Direction::out), 0u);
    EXPECT_TRUE(CipherChanged(server));
    // Four bytes in the shape of a handshake header: type 20 and length 12. Reading this first
    // record under the new keys is what clears CipherChanged.
    ASSERT_TRUE(PutFragment(client, nullptr, HandshakeType, Bytes{20, 0, 0, 12}));
    TextType t;
    ASSERT_TRUE(Get(server, t));
    EXPECT_FALSE(CipherChanged(server));
    EXPECT_EQ(ToHex(t.Data()), "1400000c");
}

// ---------------------------------------------------------------- alerts, misc

TEST_F(RecordTest, ReceivedFatalAlertIsDeliveredAndClosesTheConnection) {
    TextType alert;
    TLSAlerts::CreateAlert(40, true, alert);
    ASSERT_TRUE(PutFragment(server, nullptr, alert));
    EXPECT_TRUE(Failed(server)) << "nothing may follow a fatal alert we sent";
    TextType t;
    // The fatal alert itself is delivered as a successful read. From then on the client refuses to
    // read or send.
    ASSERT_TRUE(Get(client, t));
    EXPECT_EQ(t.contenttype, AlertType);
    EXPECT_EQ(ToHex(t.Data()), "0228");
    EXPECT_TRUE(Failed(client));
    EXPECT_FALSE(Get(client, t));
    EXPECT_FALSE(PutFragment(client, nullptr, ApplicationDataType, Bytes{1}));
}

TEST_F(RecordTest, WarningAlertLeavesTheConnectionOpen) {
    TextType alert;
    TLSAlerts::CreateAlert(0, false, alert);
    ASSERT_TRUE(PutFragment(server, nullptr, alert));
    TextType t;
    ASSERT_TRUE(Get(client, t));
    EXPECT_EQ(ToHex(t.Data()), "0100");
    EXPECT_FALSE(Failed(client));
}

TEST_F(RecordTest, VersionOtherThan33IsNotSent) {
    tlstest::LogCapture log;
    auto id = TransLog::CreateLogID("tls");
    TextType t;
    t.contenttype = HandshakeType;
    // Version 3.1 instead of the 3.3 the layer sends.
    t.minversion = 1;
    t.SetData(Bytes{1, 2});
    EXPECT_FALSE(PutFragment(client, id, t));
    EXPECT_TRUE(log.Contains("version error in PutFragment"));
    // The fragment is emptied even though it was refused, so a caller must not count on sending
    // the same TextType again.
    EXPECT_EQ(t.length, 0);
    TransLog::DiscardLogID(id);
}

TEST_F(RecordTest, LogLinesForKeyChangesTracingAndEmptyRecords) {
    tlstest::LogCapture log;
    auto id = TransLog::CreateLogID("tls");
    std::span<std::uint8_t> b;
    // A second layer on a descriptor the fixture's client also holds; the two do not disturb each
    // other because that client is not used in this test.
    RLState rl = TLSRecordInit(sp.a, false, b, id);
    const Bytes mk(20, 1), key(16, 2);
    ASSERT_TRUE(SetCipher(rl, false, false, TLSCrypt::BulkCipherAlgorithm::aes128_cbc, HMACtype::HMACType::hmacsha1,
                          mk, key, {}));
    ASSERT_TRUE(SetCipher(rl, true, false, TLSCrypt::BulkCipherAlgorithm::rc4_128, HMACtype::HMACType::hmacmd5,
                          Bytes(16, 3), key, {}));
    // Refused because the key has 16 bytes and AES-256 takes 32.
    EXPECT_FALSE(SetCipher(rl, true, false, TLSCrypt::BulkCipherAlgorithm::aes256_cbc, HMACtype::HMACType::hmacsha1,
                           mk, key, {}));
    RecordTrace(rl, true);
    RecordTrace(rl, false);
    EXPECT_TRUE(log.Contains("Switched to output cipher aes128_cbc/hmacsha1"));
    EXPECT_TRUE(log.Contains("Switched to input cipher rc4_128/hmacmd5"));
    EXPECT_TRUE(log.Contains("Record tracing is on"));
    EXPECT_TRUE(log.Contains("Record tracing is off"));

    const Bytes empty = {23, 3, 3, 0, 0};
    std::span<std::uint8_t> b2;
    // A further layer without keys, because rl now expects protected input and could not read the
    // plain record below.
    RLState plain = TLSRecordInit(sp.a, false, b2, id);
    ASSERT_TRUE(tlstest::WriteAll(sp.b, empty));
    TextType t;
    bool lost = false;
    // An empty record is a success with length 0, so callers must not take zero bytes for the end
    // of the connection.
    EXPECT_TRUE(GetFragment(plain, id, t, lost));
    EXPECT_EQ(t.length, 0);
    EXPECT_TRUE(log.Contains("Empty fragment received"));
    TransLog::DiscardLogID(id);
}

TEST_F(RecordTest, TracingLogsRecordContent) {
    tlstest::LogCapture log;
    auto id = TransLog::CreateLogID("tls");
    std::span<std::uint8_t> b;
    RLState rl = TLSRecordInit(sp.a, false, b, id);
    RecordTrace(rl, true);
    ASSERT_TRUE(PutFragment(rl, id, HandshakeType, Bytes{0xAB, 0xCD}));
    EXPECT_TRUE(log.Contains("sending AB CD"));
    TransLog::DiscardLogID(id);
}

TEST_F(RecordTest, DiscardFragmentFreesOnlyOwnedData) {
    TextType own;
    // SetData keeps the bytes in the TextType's own storage, whereas a fragment from GetFragment
    // points into the layer.
    own.SetData(Bytes{1, 2, 3});
    DiscardFragment(client, own);
    EXPECT_EQ(own.fragment, nullptr);
    EXPECT_EQ(own.length, 0);
    EXPECT_TRUE(own.owned.empty());

    ASSERT_TRUE(PutFragment(server, nullptr, HandshakeType, Bytes{4, 5}));
    TextType got;
    ASSERT_TRUE(Get(client, got));
    // Saved before the call, which clears got.fragment; it is needed to look at the buffer
    // afterwards.
    std::uint8_t* inside = got.fragment;
    DiscardFragment(client, got);
    EXPECT_EQ(got.fragment, nullptr);
    EXPECT_EQ(inside[0], 4) << "the layer's own buffer is left alone";
}

TEST_F(RecordTest, SequenceNumberAtItsLimitStopsTheDirection) {
    // The last value is refused instead of being used, so the counter cannot wrap to 0 and repeat
    // numbers under the same keys.
    SetSequenceNumber(client, Direction::out, UINT64_MAX);
    EXPECT_FALSE(PutFragment(client, nullptr, ApplicationDataType, Bytes{1}));
    EXPECT_TRUE(Failed(client));
}

TEST_F(RecordTest, CloseLeavesTheHandleEmpty) {
    TLSRecordClose(client);
    EXPECT_FALSE(client);
    TextType t;
    bool lost = false;
    // An empty handle is a valid argument: both calls report failure, so callers need not check it
    // first.
    EXPECT_FALSE(GetFragment(client, nullptr, t, lost));
    EXPECT_FALSE(PutFragment(client, nullptr, ApplicationDataType, Bytes{1}));
}

// ---------------------------------------------------------------- TLS 1.3

// RFC 8448 §3: the application data and close_notify records of the example
// handshake leave the layer byte for byte in both directions, and the RFC's
// bytes read back as what was sent.
TEST_F(RecordTest, Rfc8448ProtectedRecords) {
    const Bytes clientSecret = Hex("9e483d6c12804618f260ff1598b413014cb64d46584db2f69ae3bebf4d5a6f4d");
    const Bytes serverSecret = Hex("a11a8c58b1a4e3ef52dd0f7929dd4c7e59f7b8b516b75c7b33317a029206bbb5");
    const auto gcm = TLSCrypt::BulkCipherAlgorithm::aes128_gcm;
    const auto sha256 = HMACtype::HMACType::hmacsha256;
    // Here true selects output, the opposite of SetCipher and Commit, where true is input. Each
    // secret serves one direction: the writer's output and the other side's input.
    ASSERT_TRUE(SetCipher13(client, true, gcm, sha256, clientSecret));
    ASSERT_TRUE(SetCipher13(server, false, gcm, sha256, clientSecret));
    ASSERT_TRUE(SetCipher13(server, true, gcm, sha256, serverSecret));
    ASSERT_TRUE(SetCipher13(client, false, gcm, sha256, serverSecret));

    // 50 bytes of content become 67 in the record, 43 in hex: one byte for the inner type and 16
    // for the tag. The two-byte alert becomes 19, 13 in hex.
    Bytes data(50);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const Bytes closeNotify = {1, 0};
    const std::string clientData =
        "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a9a20441e2b62974e1f5a"
        "6292a2977014bd1e3deae63aeebb21694915e4";
    const std::string clientAlert = "1703030013c9872760655666b74d7ff1153efd6db6d0b0e3";
    const std::string serverData =
        "17030300432e937e11ef4ac740e538ad36005fc4a46932fc3225d05f82aa1b36e30efaf97d90e6dffc602dcb501a59a8fcc49c4bf2"
        "e5f0a21c0047c2abf332540dd032e167c2955d";
    const std::string serverAlert = "1703030013b58fd67166ebf599d24720cfbe7efa7a8864a9";

    // The order is part of the test: no sequence number is on the wire, but it goes into the
    // nonce, so the data must be record 0 and the alert record 1.
    ASSERT_TRUE(PutFragment(client, nullptr, ApplicationDataType, data));
    EXPECT_EQ(ToHex(ReadRecord(sp.b)), clientData);
    ASSERT_TRUE(PutFragment(client, nullptr, AlertType, closeNotify));
    EXPECT_EQ(ToHex(ReadRecord(sp.b)), clientAlert);
    // The server's first record there is its NewSessionTicket; any record
    // takes sequence number 0 here.
    ASSERT_TRUE(PutFragment(server, nullptr, HandshakeType, Bytes{4, 0, 0, 0}));
    const Bytes first = ReadRecord(sp.a);
    ASSERT_TRUE(PutFragment(server, nullptr, ApplicationDataType, data));
    EXPECT_EQ(ToHex(ReadRecord(sp.a)), serverData);
    ASSERT_TRUE(PutFragment(server, nullptr, AlertType, closeNotify));
    EXPECT_EQ(ToHex(ReadRecord(sp.a)), serverAlert);

    struct Incoming {
        const RLState& reader;
        // The end the record is written to, which is the opposite one from the reader's.
        int from;
        Bytes record;
        std::uint8_t type;
        Bytes plain;
    };
    // Within each reader the records stand in sequence order, starting at 0; any other order would
    // fail to open. The earlier ReadRecord calls have emptied both sockets, so nothing else is
    // waiting.
    const Incoming incoming[] = {
        {server, sp.a, Hex(clientData), ApplicationDataType, data},
        {server, sp.a, Hex(clientAlert), AlertType, closeNotify},
        {client, sp.b, first, HandshakeType, Bytes{4, 0, 0, 0}},
        {client, sp.b, Hex(serverData), ApplicationDataType, data},
        {client, sp.b, Hex(serverAlert), AlertType, closeNotify},
    };
    for (const Incoming& in : incoming) {
        ASSERT_TRUE(tlstest::WriteAll(in.from, in.record));
        TextType t;
        ASSERT_TRUE(Get(in.reader, t)) << ToHex(in.record);
        // The outer header says 23 for each of these records, so the type compared here is the one
        // recovered from the protected content.
        EXPECT_EQ(t.contenttype, in.type);
        EXPECT_EQ(ToHex(t.Data()), ToHex(in.plain));
    }
}

}  // namespace
