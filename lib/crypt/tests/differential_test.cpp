// Differential tests against OpenSSL's libcrypto: random lengths and
// contents, streamed in random chunk sizes, on both code paths. The seed is
// random per run (or KELVOR_CRYPT_SEED) and is part of every failure message.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "AES.h"
#include "CryptTestSupport.h"
#include "DES.h"
#include "HMACG.h"
#include "HashAlgs.h"
#include "RC4.h"

using namespace cryptest;
using HashAlgs::HashAlgorithm;

namespace {

// EVP_CIPHER_fetch hands the caller a reference that must be released; this deleter lets a
// unique_ptr do so on each path out of a test, including a failed ASSERT.
struct EvpCipherDeleter {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using EvpCipher = std::unique_ptr<EVP_CIPHER, EvpCipherDeleter>;

// Returns an owning pointer, or null when the cipher cannot be had; the AES test treats null as a
// failure, while the DES and RC4 tests skip.
EvpCipher Fetch(const char* name) {
    // "DES-E" matches DES-ECB as well as the DES-EDE and DES-EDE3 names, so together with "DES-C"
    // it makes the six DES names used below depend on the legacy provider.
    if (std::string_view(name).starts_with("DES-C") || std::string_view(name).starts_with("DES-E") ||
        std::string_view(name) == "RC4") {
        if (!LegacyProviderAvailable()) return nullptr;
    }
    return EvpCipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
}

// OpenSSL doing the same work in one call.
Bytes OpenSSLCipher(const EVP_CIPHER* c, bool decrypt, bool pad, const Bytes& key, const Bytes& iv, const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds at most one block, 16 bytes for AES, so 32 spare bytes leave room for the final
    // block.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    // Initialised in two steps: cipher and direction first, the key later, because a key length
    // must be set before the key is loaded. The chain of ok stops at the first failing call.
    bool ok = EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, decrypt ? 0 : 1, nullptr) == 1;
    // RC4 is the stream cipher here. Its key length varies, and without this call OpenSSL would
    // read its default 16 bytes whatever the size of key.
    if (ok && EVP_CIPHER_get_mode(c) == EVP_CIPH_STREAM_CIPHER)
        ok = EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1;
    // The -1 keeps the direction chosen in the first call. ECB callers pass an empty iv, which
    // becomes a null pointer.
    ok = ok && EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1, nullptr) == 1;
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1;
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1;
    // Final writes behind what Update produced, so the result is n1 + n2 bytes. With padding off
    // it fails unless the input was whole blocks, which is why callers trim their lengths.
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok) << "OpenSSL failed";
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

// Feeds in to process in random pieces and then calls final once. Both callables append to out at
// pos and advance it, so the caller's context must carry any partial block from one piece to the
// next.
template <typename Process, typename Final>
Bytes Streamed(std::mt19937_64& rng, const Bytes& in, Process&& process, Final&& final) {
    Bytes out(in.size() + 32);
    // off counts input consumed and pos output written; they drift apart while a block cipher
    // holds back an incomplete block.
    std::size_t pos = 0, off = 0;
    for (std::size_t c : RandomChunks(rng, in.size())) {
        EXPECT_TRUE(process(std::span<const std::uint8_t>(in).subspan(off, c), std::span<std::uint8_t>(out), pos));
        off += c;
    }
    EXPECT_TRUE(final(std::span<std::uint8_t>(out), pos));
    out.resize(pos);
    return out;
}

// Hashes, HMAC and AES run under this parameterised fixture; DES and RC4 are plain tests in
// DifferentialLegacy, without the path parameter.
class Differential : public BothPaths {};
CRYPT_BOTH_PATHS(Differential);

TEST_P(Differential, Hashes) {
    const std::pair<HashAlgorithm, const EVP_MD*> algs[] = {
        {HashAlgorithm::md5, EVP_md5()},           {HashAlgorithm::sha1, EVP_sha1()},
        {HashAlgorithm::sha2_224, EVP_sha224()},   {HashAlgorithm::sha2_256, EVP_sha256()},
        {HashAlgorithm::sha2_384, EVP_sha384()},   {HashAlgorithm::sha2_512, EVP_sha512()},
    };
    std::mt19937_64 rng(Seed());
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(Trace(i));
        const Bytes m = RandomBytes(rng, rng() % 5000);
        // The algorithms share one message, but each draws its own chunk sizes, so buffering is
        // tried at different split points.
        for (const auto& [alg, md] : algs) {
            auto ctx = HashAlgs::HashInit(alg);
            std::size_t off = 0;
            for (std::size_t c : RandomChunks(rng, m.size())) {
                HashAlgs::HashUpdate(ctx, std::span<const std::uint8_t>(m).subspan(off, c));
                off += c;
            }
            // 64 bytes hold the longest digest in the table, SHA-512's. The comparison covers n
            // and tn bytes, so a wrong returned length fails too.
            std::uint8_t ours[64], theirs[EVP_MAX_MD_SIZE];
            std::size_t n = HashAlgs::HashFinal(ctx, ours);
            unsigned int tn = 0;
            EVP_Digest(m.data(), m.size(), theirs, &tn, md, nullptr);
            ASSERT_EQ(ToHex(std::span<const std::uint8_t>(ours, n)), ToHex(std::span<const std::uint8_t>(theirs, tn)))
                << "alg " << int(alg) << " length " << m.size();
        }
    }
}

TEST_P(Differential, Hmac) {
    using HMACtype::HMACType;
    const std::pair<HMACType, const EVP_MD*> types[] = {
        {HMACType::hmacmd5, EVP_md5()},       {HMACType::hmacsha1, EVP_sha1()},
        {HMACType::hmacsha256, EVP_sha256()}, {HMACType::hmacsha384, EVP_sha384()},
        {HMACType::hmacsha512, EVP_sha512()},
    };
    // Each test adds its own number to the seed, so one seed reproduces the whole run while the
    // tests draw different sequences.
    std::mt19937_64 rng(Seed() + 1);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(Trace(i));
        // Keys of up to 299 bytes fall on both sides of the hash block sizes, 64 bytes for MD5,
        // SHA-1 and SHA-256 and 128 for SHA-384 and SHA-512; a key longer than the block is hashed
        // first.
        const Bytes key = RandomBytes(rng, rng() % 300), m = RandomBytes(rng, rng() % 3000);
        for (const auto& [type, md] : types) {
            auto ctx = HMACG::HMAC_Init(type, key);
            std::size_t off = 0;
            for (std::size_t c : RandomChunks(rng, m.size())) {
                HMACG::HMAC_Update(ctx, std::span<const std::uint8_t>(m).subspan(off, c));
                off += c;
            }
            std::uint8_t ours[64], theirs[EVP_MAX_MD_SIZE];
            std::size_t n = HMACG::HMAC_Final(ctx, ours);
            unsigned int tn = 0;
            HMAC(md, key.data(), static_cast<int>(key.size()), m.data(), m.size(), theirs, &tn);
            ASSERT_EQ(ToHex(std::span<const std::uint8_t>(ours, n)), ToHex(std::span<const std::uint8_t>(theirs, tn)))
                << "type " << int(type) << " key " << key.size() << " length " << m.size();
        }
    }
}

TEST_P(Differential, Aes) {
    std::mt19937_64 rng(Seed() + 2);
    const char* names[2][3] = {{"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
                               {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"}};
    for (int i = 0; i < 120; ++i) {
        SCOPED_TRACE(Trace(i));
        const int size = static_cast<int>(rng() % 3), cbc = static_cast<int>(rng() % 2);
        const bool pad = rng() % 2, decrypt = rng() % 2;
        // size 0, 1 or 2 gives 128, 192 or 256 bits and also picks the column of names, so size 1
        // means AES-192 with a 24-byte key.
        const std::uint32_t bits = 128 + 64 * static_cast<std::uint32_t>(size);
        EvpCipher c = Fetch(names[cbc][size]);
        ASSERT_NE(c, nullptr);
        const Bytes key = RandomBytes(rng, bits / 8), iv = cbc ? RandomBytes(rng, 16) : Bytes();
        std::size_t len = rng() % 2000;
        // Without padding, and for cipher text, only whole blocks are valid: 1999 becomes 1984.
        if (!pad || decrypt) len -= len % 16;
        if (decrypt && pad) len += 16;  // never empty: decryption needs the pad block
        Bytes in = RandomBytes(rng, len);
        // Random bytes would seldom decrypt to valid padding, so OpenSSL first enciphers a random
        // text: 100 bytes become 112 of cipher text. Unpadded decryption accepts any whole blocks
        // and keeps the random input.
        if (decrypt && pad) in = OpenSSLCipher(c.get(), false, true, key, iv, RandomBytes(rng, rng() % 2000));
        auto ctx = cbc ? AES::AES_CBCopen(decrypt, pad, bits, key, iv) : AES::AESopen(decrypt, pad, bits, key);
        // The lambdas hold ctx by reference, so the chain and any pending bytes live on through
        // all pieces and into AESfinal.
        const Bytes ours = Streamed(
            rng, in, [&](auto chunk, auto o, std::size_t& p) { return AES::AESprocess(ctx, chunk, o, p); },
            [&](auto o, std::size_t& p) { return AES::AESfinal(ctx, o, p); });
        ASSERT_EQ(ToHex(ours), ToHex(OpenSSLCipher(c.get(), decrypt, pad, key, iv, in)))
            << names[cbc][size] << (decrypt ? " decrypt" : " encrypt") << (pad ? " padded" : "") << " length "
            << in.size();
    }
}

TEST(DifferentialLegacy, DesAndTripleDes) {
    struct Kind {
        const char* name;
        std::size_t keyLength;
        bool cbc;
    };
    // DESopen and DES_CBCopen get no variant argument; the key length selects single, two-key or
    // three-key DES, so keyLength must agree with the OpenSSL name.
    const Kind kinds[] = {{"DES-ECB", 8, false},       {"DES-CBC", 8, true},       {"DES-EDE-ECB", 16, false},
                          {"DES-EDE-CBC", 16, true},   {"DES-EDE3-ECB", 24, false}, {"DES-EDE3-CBC", 24, true}};
    std::mt19937_64 rng(Seed() + 3);
    int ran = 0;
    for (int i = 0; i < 120; ++i) {
        SCOPED_TRACE(Trace(i));
        // The 6 must stay equal to the number of entries in kinds.
        const Kind& k = kinds[rng() % 6];
        EvpCipher c = Fetch(k.name);
        if (!c) continue;
        const bool pad = rng() % 2, decrypt = rng() % 2;
        const Bytes key = RandomBytes(rng, k.keyLength), iv = k.cbc ? RandomBytes(rng, 8) : Bytes();
        std::size_t len = rng() % 1000;
        if (!pad || decrypt) len -= len % 8;
        Bytes in = RandomBytes(rng, len);
        // As for AES, padded decryption needs cipher text that really ends in a pad block.
        if (decrypt && pad) in = OpenSSLCipher(c.get(), false, true, key, iv, RandomBytes(rng, rng() % 1000));
        auto ctx = k.cbc ? DES::DES_CBCopen(decrypt, pad, key, iv) : DES::DESopen(decrypt, pad, key);
        const Bytes ours = Streamed(
            rng, in, [&](auto chunk, auto o, std::size_t& p) { return DES::DESEncrypt(ctx, chunk, o, p); },
            [&](auto o, std::size_t& p) { return DES::DESfinal(ctx, o, p); });
        ASSERT_EQ(ToHex(ours), ToHex(OpenSSLCipher(c.get(), decrypt, pad, key, iv, in)))
            << k.name << (decrypt ? " decrypt" : " encrypt") << (pad ? " padded" : "") << " length " << in.size();
        ++ran;
    }
    // Rounds without a cipher were passed over, so a run that compared nothing is reported as
    // skipped, not passed.
    if (ran == 0) GTEST_SKIP() << "OpenSSL offers no DES cipher here (legacy provider missing)";
}

TEST(DifferentialLegacy, Rc4) {
    EvpCipher c = Fetch("RC4");
    if (!c) GTEST_SKIP() << "OpenSSL's legacy provider (RC4) is not available";
    std::mt19937_64 rng(Seed() + 4);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(Trace(i));
        // 1 to 32 bytes, never an empty key.
        const Bytes key = RandomBytes(rng, 1 + rng() % 32);
        const std::uint32_t offset = static_cast<std::uint32_t>(rng() % 1200);
        const Bytes in = RandomBytes(rng, rng() % 3000);
        // OpenSSL has no discard: encrypt offset zero bytes first and drop them.
        Bytes withSkip(offset, 0);
        // With offset 768 and 100 bytes of input, OpenSSL enciphers 868 bytes and the first 768
        // are dropped, so the remainder starts at key stream byte 768, where RC4Init(768, key)
        // must start.
        withSkip.insert(withSkip.end(), in.begin(), in.end());
        Bytes theirs = OpenSSLCipher(c.get(), false, false, key, {}, withSkip);
        theirs.erase(theirs.begin(), theirs.begin() + offset);

        auto st = RC4::RC4Init(offset, key);
        Bytes ours(in.size());
        std::size_t off = 0;
        for (std::size_t n : RandomChunks(rng, in.size())) {
            // A stream cipher gives one byte out for each byte in, so off serves both spans and
            // there is no final step.
            ASSERT_TRUE(RC4::Encrypt(st, std::span<const std::uint8_t>(in).subspan(off, n),
                                     std::span<std::uint8_t>(ours).subspan(off, n)));
            off += n;
        }
        ASSERT_EQ(ToHex(ours), ToHex(theirs)) << "key " << key.size() << " offset " << offset << " length " << in.size();
    }
}

}  // namespace
