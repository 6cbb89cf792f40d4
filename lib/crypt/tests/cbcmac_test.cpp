// CBC encryption stitched with the HMAC hash, SHA-256 and SHA-1
// (HMACG::HMAC_EncryptCBC, AES::CBCEncryptWithSha256/Sha1) against OpenSSL's
// HMAC and AES-CBC, as a
// MAC-then-encrypt record is built: MAC over header || text, then text || MAC
// || padding enciphered.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "AES.h"
#include "CryptTestSupport.h"
#include "HMACG.h"
#include "SHA1.h"
#include "SHA2.h"

using namespace cryptest;

namespace {

struct MacKind {
    HMACtype::HMACType type;
    const EVP_MD* (*md)();
    std::size_t length;
    const char* name;
};

const MacKind kSha256{HMACtype::HMACType::hmacsha256, EVP_sha256, 32, "sha256"};
const MacKind kSha1{HMACtype::HMACType::hmacsha1, EVP_sha1, 20, "sha1"};

Bytes OsslHmac(const MacKind& m, const Bytes& key, const Bytes& head, const Bytes& text) {
    Bytes msg = head;
    msg.insert(msg.end(), text.begin(), text.end());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // OpenSSL refuses a null key pointer even for an empty key.
    static const unsigned char none = 0;
    HMAC(m.md(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
         out.data(), &len);
    out.resize(len);
    return out;
}

Bytes OsslCbc(const Bytes& key, const Bytes& iv, const Bytes& in) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(in.size() + 16);
    int n = 0;
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

AES::AEScontext Enc(const Bytes& key, const Bytes& iv) {
    return AES::AES_CBCopen(false, false, static_cast<std::uint32_t>(8 * key.size()), key, iv);
}

// A record as the record layer builds it: the stitched pass over the text,
// then text tail || MAC || padding through the same context. inPlace puts
// the text in the output buffer first.
struct Record {
    std::optional<std::size_t> enciphered;
    Bytes mac, body;
};

Record Build(const MacKind& m, const Bytes& key, const Bytes& iv, const Bytes& macKey, const Bytes& head,
             const Bytes& text, bool inPlace) {
    Record r;
    const std::size_t M = m.length;
    const std::size_t padLen = 16 - (text.size() + M) % 16;  // padding bytes incl. the length byte
    r.body.assign(text.size() + M + padLen, 0xEE);
    AES::AEScontext aes = Enc(key, iv);
    r.mac.assign(M, 0);
    std::span<const std::uint8_t> src = text;
    if (inPlace) {
        std::copy(text.begin(), text.end(), r.body.begin());
        src = std::span<const std::uint8_t>(r.body).first(text.size());
    }
    r.enciphered = HMACG::HMAC_EncryptCBC(m.type, macKey, head, src, aes, r.body, r.mac);
    if (!r.enciphered) return r;
    const std::size_t e = *r.enciphered;
    std::copy(text.begin() + static_cast<std::ptrdiff_t>(e), text.end(), r.body.begin() + static_cast<std::ptrdiff_t>(e));
    std::copy(r.mac.begin(), r.mac.end(), r.body.begin() + static_cast<std::ptrdiff_t>(text.size()));
    std::fill(r.body.begin() + static_cast<std::ptrdiff_t>(text.size() + M), r.body.end(),
              static_cast<std::uint8_t>(padLen - 1));
    std::size_t pos = e;
    const std::span<std::uint8_t> rest = std::span<std::uint8_t>(r.body).subspan(e);
    EXPECT_TRUE(AES::AESprocess(aes, rest, r.body, pos));
    EXPECT_TRUE(AES::AESfinal(aes, r.body, pos));
    EXPECT_EQ(pos, r.body.size());
    return r;
}

// What the record must be: OpenSSL's HMAC, then OpenSSL's CBC over text ||
// MAC || padding.
Bytes Expected(const MacKind& m, const Bytes& key, const Bytes& iv, const Bytes& macKey, const Bytes& head,
               const Bytes& text) {
    Bytes plain = text;
    const Bytes mac = OsslHmac(m, macKey, head, text);
    plain.insert(plain.end(), mac.begin(), mac.end());
    const std::size_t padLen = 16 - plain.size() % 16;
    plain.insert(plain.end(), padLen, static_cast<std::uint8_t>(padLen - 1));
    return OsslCbc(key, iv, plain);
}

class CbcMacTest : public ::testing::TestWithParam<MacKind> {
protected:
    void SetUp() override {
        if (!AES::CanEncryptWithHash(Enc(Bytes(16, 1), Bytes(16, 2))))
            GTEST_SKIP() << "processor lacks AES-NI or the SHA extensions";
    }
    std::mt19937_64 rng{16};
};

INSTANTIATE_TEST_SUITE_P(Macs, CbcMacTest, ::testing::Values(kSha256, kSha1),
                         [](const ::testing::TestParamInfo<MacKind>& i) { return std::string(i.param.name); });

// Every text length 0..600 and whole 16 KiB records (and one byte either
// side), both key sizes, text apart from the output and in place; the
// record header is 13 bytes as in TLS, so hash blocks straddle cipher blocks.
TEST_P(CbcMacTest, RecordsEqualOpenSSL) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    for (std::size_t n : {16383u, 16384u, 16385u}) lengths.push_back(n);
    for (std::size_t keyLen : {16u, 32u}) {
        const Bytes key = RandomBytes(rng, keyLen), macKey = RandomBytes(rng, 32);
        for (std::size_t n : lengths) {
            const Bytes iv = RandomBytes(rng, 16), head = RandomBytes(rng, 13), text = RandomBytes(rng, n);
            const Bytes want = Expected(GetParam(), key, iv, macKey, head, text);
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(testing::Message() << "key " << keyLen << " length " << n << " in place " << inPlace);
                const Record r = Build(GetParam(), key, iv, macKey, head, text, inPlace);
                ASSERT_TRUE(r.enciphered.has_value());
                EXPECT_EQ(*r.enciphered, n / 16 * 16);
                EXPECT_EQ(ToHex(r.mac), ToHex(OsslHmac(GetParam(), macKey, head, text)));
                ASSERT_EQ(ToHex(r.body), ToHex(want));
            }
        }
    }
}

// Headers that leave the hash at other points of its block (none, a whole
// block, more than one), and MAC keys longer than a block (hashed first),
// empty, and one short of a block.
TEST_P(CbcMacTest, HeaderAndKeyShapes) {
    const Bytes key = RandomBytes(rng, 16);
    for (std::size_t headLen : {0u, 1u, 13u, 63u, 64u, 65u, 200u})
        for (std::size_t macKeyLen : {0u, 20u, 63u, 64u, 65u, 131u})
            for (std::size_t n : {0u, 5u, 50u, 51u, 64u, 115u, 1000u, 4097u}) {
                SCOPED_TRACE(testing::Message() << "head " << headLen << " mac key " << macKeyLen << " length " << n);
                const Bytes iv = RandomBytes(rng, 16), head = RandomBytes(rng, headLen);
                const Bytes macKey = RandomBytes(rng, macKeyLen), text = RandomBytes(rng, n);
                const Record r = Build(GetParam(), key, iv, macKey, head, text, true);
                ASSERT_TRUE(r.enciphered.has_value());
                EXPECT_EQ(ToHex(r.body), ToHex(Expected(GetParam(), key, iv, macKey, head, text)));
            }
}

// Truncated MAC types write only their length, as HMAC_Final does.
TEST_P(CbcMacTest, TruncatedMacType) {
    const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), macKey = RandomBytes(rng, 32);
    const Bytes head = RandomBytes(rng, 13), text = RandomBytes(rng, 100);
    AES::AEScontext aes = Enc(key, iv);
    Bytes out(96), mac(32, 0xAA);
    const auto truncated =
        GetParam().length == 32 ? HMACtype::HMACType::hmacsha256_96 : HMACtype::HMACType::hmacsha1_96;
    ASSERT_TRUE(HMACG::HMAC_EncryptCBC(truncated, macKey, head, text, aes, out, mac));
    const Bytes full = OsslHmac(GetParam(), macKey, head, text);
    EXPECT_EQ(ToHex(std::span(mac).first(12)), ToHex(std::span(full).first(12)));
    EXPECT_EQ(ToHex(std::span(mac).subspan(12)), ToHex(Bytes(20, 0xAA)));
}

// Where the stitched pass cannot run, nothing is done: neither the output,
// nor the MAC, nor the cipher context's chain changes, so the caller's
// ordinary path starts from a clean state.
TEST_P(CbcMacTest, RefusedCasesTouchNothing) {
    const Bytes iv = RandomBytes(rng, 16), macKey = RandomBytes(rng, 32), head = RandomBytes(rng, 13);
    const Bytes text = RandomBytes(rng, 256);
    enum Shape { sha384Mac, aes192, decryptCtx, pendingByte, shortOut, overlapShifted, forcedPortable };
    for (Shape shape : {sha384Mac, aes192, decryptCtx, pendingByte, shortOut, overlapShifted, forcedPortable}) {
        SCOPED_TRACE(static_cast<int>(shape));
        const Bytes key = RandomBytes(rng, shape == aes192 ? 24 : 16);
        if (shape == forcedPortable) CryptCpu::ForcePortable(true);
        AES::AEScontext aes = AES::AES_CBCopen(shape == decryptCtx, false, static_cast<std::uint32_t>(8 * key.size()), key, iv);
        CryptCpu::ForcePortable(false);
        ASSERT_TRUE(aes);
        Bytes scratch(16);
        std::size_t pos = 0;
        if (shape == pendingByte) {
            ASSERT_TRUE(AES::AESprocess(aes, std::span(text).first(1), scratch, pos));
        }

        Bytes buf(text.size() + 64, 0x77);
        std::copy(text.begin(), text.end(), buf.begin());
        std::span<const std::uint8_t> src(buf.data(), text.size());
        std::span<std::uint8_t> out(buf.data() + text.size(), 64);
        if (shape == shortOut) out = std::span<std::uint8_t>(buf).subspan(text.size(), 64);
        else if (shape == overlapShifted) out = std::span<std::uint8_t>(buf).subspan(16, text.size());
        else out = std::span<std::uint8_t>(buf.data(), buf.size()).first(text.size());
        const Bytes before = buf;
        Bytes mac(32, 0x55);
        const auto mt = shape == sha384Mac ? HMACtype::HMACType::hmacsha384 : GetParam().type;
        EXPECT_FALSE(HMACG::HMAC_EncryptCBC(mt, macKey, head, src, aes, out, mac).has_value());
        EXPECT_EQ(buf, before);
        EXPECT_EQ(mac, Bytes(32, 0x55));
        // The chain is untouched: one more block gives what a fresh context gives.
        if (shape != decryptCtx && shape != pendingByte) {
            Bytes a(16), b(16);
            std::size_t p1 = 0, p2 = 0;
            ASSERT_TRUE(AES::AESprocess(aes, std::span(text).first(16), a, p1));
            AES::AEScontext fresh = AES::AES_CBCopen(false, false, static_cast<std::uint32_t>(8 * key.size()), key, iv);
            ASSERT_TRUE(AES::AESprocess(fresh, std::span(text).first(16), b, p2));
            EXPECT_EQ(a, b);
        }
    }
}

// The kernel on its own, with more hash blocks than groups of four cipher
// blocks and fewer, in place with the hash reading the very bytes being
// enciphered: the state must be that of the hash alone over the plaintext and
// the cipher text that of OpenSSL.
TEST_P(CbcMacTest, KernelUnevenCounts) {
    struct Case {
        std::size_t cipherBlocks, hashBlocks;
    } cases[] = {{0, 0}, {0, 3}, {3, 0}, {4, 1}, {7, 1}, {8, 3}, {16, 4}, {17, 4}, {40, 2}};
    for (std::size_t keyLen : {16u, 32u})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << keyLen << " " << c.cipherBlocks << " " << c.hashBlocks);
            const Bytes key = RandomBytes(rng, keyLen), iv = RandomBytes(rng, 16);
            const Bytes data = RandomBytes(rng, std::max(16 * c.cipherBlocks, 64 * c.hashBlocks));
            Bytes buf = data;
            AES::AEScontext aes = Enc(key, iv);
            const std::span<std::uint8_t> io = std::span<std::uint8_t>(buf).first(16 * c.cipherBlocks);
            const std::span<const std::uint8_t> hashed = std::span<const std::uint8_t>(buf).first(64 * c.hashBlocks);
            if (GetParam().length == 32) {
                SHA2::SHA2_CTX_RECORD ref, run;
                SHA2::Start(ref, 8);
                SHA2::Start(run, 8);
                SHA2::Absorb(ref, data.data(), 64 * c.hashBlocks);
                ASSERT_TRUE(AES::CBCEncryptWithSha256(aes, io, io, run.state, hashed));
                EXPECT_TRUE(std::equal(std::begin(run.state), std::end(run.state), std::begin(ref.state)));
            } else {
                SHA1::SHA1_CTX_RECORD ref, run;
                SHA1::Start(ref);
                SHA1::Start(run);
                SHA1::Absorb(ref, data.data(), 64 * c.hashBlocks);
                ASSERT_TRUE(AES::CBCEncryptWithSha1(aes, io, io, run.H, hashed));
                EXPECT_TRUE(std::equal(std::begin(run.H), std::end(run.H), std::begin(ref.H)));
            }
            const Bytes want = OsslCbc(key, iv, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(16 * c.cipherBlocks)));
            EXPECT_EQ(ToHex(io), ToHex(want));
        }
}

}  // namespace
