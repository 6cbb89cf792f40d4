// The AEADs and X25519 against OpenSSL's libcrypto: random keys, nonces, lengths (0 to a few
// KiB) and buffer offsets, on both code paths. Every sealed message must also open, and fail to
// once any bit of its cipher text, AAD or tag is flipped. The seed is random per run (or
// KELVOR_CRYPT_SEED) and is part of every failure message.
#include <openssl/evp.h>

#include "AESGCM.h"
#include "ChaCha20Poly1305.h"
#include "CryptTestSupport.h"
#include "CryptUtil.h"
#include "X25519.h"

using namespace cryptest;

namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OpenSSL's seal: cipher text and a 16-byte tag.
bool OpenSSLSeal(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& msg,
                 Bytes& ct, Bytes& tag) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    ct.assign(msg.size(), 0);
    tag.assign(16, 0);
    int n = 0;
    bool ok = EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr) == 1;
    ok = ok && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    ok = ok && (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) == 1);
    ok = ok && (msg.empty() || EVP_EncryptUpdate(ctx.get(), ct.data(), &n, msg.data(), int(msg.size())) == 1);
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), ct.data() + (msg.empty() ? 0 : n), &n) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
    return ok;
}

// A buffer whose data starts at a random offset from an aligned allocation, so that the
// kernels meet unaligned loads and stores.
struct Unaligned {
    Bytes store;
    std::span<std::uint8_t> view;
    Unaligned(std::mt19937_64& rng, const Bytes& content) {
        const std::size_t off = rng() % 64;
        store.assign(off, 0);
        store.insert(store.end(), content.begin(), content.end());
        store.resize(store.size() + 64 - off);
        view = std::span(store).subspan(off, content.size());
    }
};

std::size_t RandomLength(std::mt19937_64& rng) {
    switch (rng() % 4) {
        case 0: return rng() % 64;
        case 1: return rng() % 600;
        default: return rng() % 5000;
    }
}

// One AEAD under test: its seal and open with a 16-byte tag.
struct Aead {
    std::function<bool(const Bytes& key, const Bytes& nonce, const Bytes& aad, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out, std::span<std::uint8_t> tag)>
        seal;
    std::function<bool(const Bytes& key, const Bytes& nonce, const Bytes& aad, std::span<const std::uint8_t> in,
                       std::span<const std::uint8_t> tag, std::span<std::uint8_t> out)>
        open;
};

void CompareWithOpenSSL(const Aead& ours, const EVP_CIPHER* cipher, std::size_t keyLen,
                        const std::function<std::size_t(std::mt19937_64&)>& nonceLen, int iterations) {
    ASSERT_NE(cipher, nullptr);
    std::mt19937_64 rng(Seed());
    for (int i = 0; i < iterations; ++i) {
        const Bytes key = RandomBytes(rng, keyLen), nonce = RandomBytes(rng, nonceLen(rng));
        const Bytes aad = RandomBytes(rng, rng() % 3 == 0 ? 0 : rng() % 300);
        const Bytes msg = RandomBytes(rng, RandomLength(rng));
        Bytes want, wantTag;
        ASSERT_TRUE(OpenSSLSeal(cipher, key, nonce, aad, msg, want, wantTag)) << Trace(i);

        Unaligned in(rng, msg);
        const bool inPlace = rng() % 4 == 0;
        Unaligned outBuf(rng, Bytes(msg.size()));
        std::span<std::uint8_t> out = inPlace ? in.view : outBuf.view;
        Bytes tag(16);
        ASSERT_TRUE(ours.seal(key, nonce, aad, in.view, out, tag)) << Trace(i);
        ASSERT_EQ(ToHex(out), ToHex(want)) << Trace(i) << ", length " << msg.size();
        ASSERT_EQ(ToHex(tag), ToHex(wantTag)) << Trace(i);

        Unaligned sealed(rng, want);
        Bytes back(msg.size());
        ASSERT_TRUE(ours.open(key, nonce, aad, sealed.view, tag, back)) << Trace(i);
        ASSERT_EQ(back, msg) << Trace(i);

        // One flipped bit anywhere is caught.
        Bytes ct = want, badAad = aad, badTag = tag;
        const int where = int(rng() % 3);
        if (where == 0 && !ct.empty())
            ct[rng() % ct.size()] ^= std::uint8_t(1u << (rng() % 8));
        else if (where == 1 && !badAad.empty())
            badAad[rng() % badAad.size()] ^= std::uint8_t(1u << (rng() % 8));
        else
            badTag[rng() % 16] ^= std::uint8_t(1u << (rng() % 8));
        Bytes untouched(msg.size(), 0xEE);
        EXPECT_FALSE(ours.open(key, nonce, badAad, ct, badTag, untouched)) << Trace(i);
        EXPECT_EQ(untouched, Bytes(msg.size(), 0xEE)) << Trace(i);
    }
}

class AeadDifferential : public KernelPaths {};
CRYPT_KERNEL_PATHS(AeadDifferential);

const Aead kGcm{
    [](const Bytes& key, const Bytes& nonce, const Bytes& aad, std::span<const std::uint8_t> in,
       std::span<std::uint8_t> out, std::span<std::uint8_t> tag) {
        return AESGCM::Seal(AESGCM::GCMopen(key), nonce, aad, in, out, tag);
    },
    [](const Bytes& key, const Bytes& nonce, const Bytes& aad, std::span<const std::uint8_t> in,
       std::span<const std::uint8_t> tag, std::span<std::uint8_t> out) {
        return AESGCM::Open(AESGCM::GCMopen(key), nonce, aad, in, tag, out);
    }};

TEST_P(AeadDifferential, AesGcm) {
    // Mostly TLS's 12-byte nonces; the rest of any length, hashed into the first counter.
    const auto nonceLen = [](std::mt19937_64& rng) -> std::size_t { return rng() % 2 ? 12 : 1 + rng() % 40; };
    CompareWithOpenSSL(kGcm, EVP_aes_128_gcm(), 16, nonceLen, 150);
    CompareWithOpenSSL(kGcm, EVP_aes_192_gcm(), 24, nonceLen, 50);
    CompareWithOpenSSL(kGcm, EVP_aes_256_gcm(), 32, nonceLen, 150);
}

const Aead kChaChaPoly{
    [](const Bytes& key, const Bytes& nonce, const Bytes& aad, std::span<const std::uint8_t> in,
       std::span<std::uint8_t> out, std::span<std::uint8_t> tag) {
        return ChaCha20Poly1305::Seal(key, nonce, aad, in, out, tag.first<16>());
    },
    [](const Bytes& key, const Bytes& nonce, const Bytes& aad, std::span<const std::uint8_t> in,
       std::span<const std::uint8_t> tag, std::span<std::uint8_t> out) {
        return ChaCha20Poly1305::Open(key, nonce, aad, in, tag.first<16>(), out);
    }};

TEST_P(AeadDifferential, ChaCha20Poly1305) {
    CompareWithOpenSSL(kChaChaPoly, EVP_chacha20_poly1305(), 32, [](std::mt19937_64&) -> std::size_t { return 12; },
                       300);
}

// The bare cipher from any starting counter (OpenSSL takes it as the first four IV bytes),
// so that every kernel meets counters that are not multiples of its width.
TEST_P(AeadDifferential, ChaCha20FromAnyCounter) {
    std::mt19937_64 rng(Seed() + 1);
    for (int i = 0; i < 200; ++i) {
        const Bytes key = RandomBytes(rng, 32), nonce = RandomBytes(rng, 12);
        const Bytes msg = RandomBytes(rng, RandomLength(rng));
        const auto counter = std::uint32_t(rng() % 1000);
        std::uint8_t iv[16];
        CryptUtil::StoreLE32(iv, counter);
        std::memcpy(iv + 4, nonce.data(), 12);
        std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
        Bytes want(msg.size() + 1);
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), want.data(), &n, msg.data(), int(msg.size())), 1);
        want.resize(msg.size());
        Unaligned in(rng, msg);
        Bytes out(msg.size());
        ASSERT_TRUE(ChaCha20::Xor(key, nonce, counter, in.view, out)) << Trace(i);
        ASSERT_EQ(ToHex(out), ToHex(want)) << Trace(i) << ", counter " << counter << ", length " << msg.size();
    }
}

// Poly1305 alone (libcrypto's EVP_MAC), at lengths on both sides of the eight-block kernel, with
// keys whose r is all ones where clamping allows and messages of all-ones blocks, so that the
// accumulator limbs run near their bounds, beside random ones.
TEST_P(AeadDifferential, Poly1305) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    ASSERT_NE(mac, nullptr);
    std::mt19937_64 rng(Seed() + 2);
    for (int i = 0; i < 300; ++i) {
        const bool extreme = i % 4 == 0;
        const Bytes key = extreme ? Bytes(32, 0xFF) : RandomBytes(rng, 32);
        const std::size_t len = RandomLength(rng);
        const Bytes msg = extreme ? Bytes(len, 0xFF) : RandomBytes(rng, len);
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        Bytes want(16);
        std::size_t outLen = 0;
        ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
        ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
        ASSERT_EQ(EVP_MAC_final(ctx, want.data(), &outLen, want.size()), 1);
        EVP_MAC_CTX_free(ctx);
        Unaligned in(rng, msg);
        Bytes got(16);
        ASSERT_TRUE(Poly1305::Mac(key, in.view, std::span<std::uint8_t, 16>(got)));
        ASSERT_EQ(ToHex(got), ToHex(want)) << Trace(i) << ", length " << len;
    }
    EVP_MAC_free(mac);
}

// X25519 against libcrypto's derive on random private keys and random peer values (any 32
// bytes: most are not on the curve but its twist, and some have the top bit set, which both
// ignore). Public keys are checked against libcrypto's too.
TEST_P(AeadDifferential, X25519) {
    std::mt19937_64 rng(Seed() + 3);
    for (int i = 0; i < 200; ++i) {
        const Bytes priv = RandomBytes(rng, 32), peer = RandomBytes(rng, 32);
        EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
        EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
        ASSERT_TRUE(k != nullptr && p != nullptr);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
        Bytes want(32), wantPub(32);
        std::size_t len = 32;
        const bool derived = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, p) == 1 &&
                             EVP_PKEY_derive(ctx, want.data(), &len) == 1;
        len = 32;
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, wantPub.data(), &len), 1);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(p);
        EVP_PKEY_free(k);
        std::array<std::uint8_t, 32> a{}, b{}, shared{}, pub{};
        std::copy(priv.begin(), priv.end(), a.begin());
        std::copy(peer.begin(), peer.end(), b.begin());
        const bool ok = X25519::Shared(a, b, shared);
        EXPECT_EQ(ok, derived) << Trace(i) << ": libcrypto refuses exactly the all-zero results too";
        if (derived) {
            EXPECT_EQ(ToHex(shared), ToHex(want)) << Trace(i);
        }
        X25519::PublicKey(a, pub);
        EXPECT_EQ(ToHex(pub), ToHex(wantPub)) << Trace(i);
    }
}

}  // namespace
