// The AEADs sealing a 16 KiB record (13 bytes of AAD, as TLS has) and X25519's shared secret,
// each beside OpenSSL's libcrypto doing the same work. Keys are set up once before the timed
// loop on both sides; every iteration seals one whole message, tag included.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "AESGCM.h"
#include "ChaCha20Poly1305.h"
#include "CpuFeatures.h"
#include "X25519.h"

namespace {

// Times sealing and key agreement, with a row for our code and a row for OpenSSL under one name
// prefix so that they can be read side by side. The AEAD functions share one input, key, nonce and
// AAD, and they report bytes processed so that the rows come out as throughput; the X25519 pair
// reports time per operation. Preparation that can be kept between messages stays ahead of each
// loop, and DoNotOptimize keeps the results alive so that the work is not removed. The
// registrations near the end pick cipher, key length and kernel limit.
constexpr std::size_t kSize = 16 * 1024;

// The buffer is filled on the first call and shared from then on. The fixed seed makes mt19937
// give the same bytes in every run, so figures from different runs are comparable.
const std::vector<std::uint8_t>& Buffer() {
    static const std::vector<std::uint8_t> buf = [] {
        std::vector<std::uint8_t> b(kSize);
        std::mt19937 rng(12345);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }();
    return buf;
}

// Long enough for the largest key here. AES-128 takes the first 16 bytes on both sides, so a
// keyLen above 32 would read past the end.
const std::uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// The same nonce serves every iteration under one key. That is acceptable only because the output
// is thrown away; real traffic needs a fresh nonce for each message.
const std::uint8_t kNonce[12] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
// The last two bytes, 0x40 and 0, are 16384 in big-endian order, equal to kSize. Change them
// together.
const std::uint8_t kAad[13] = {0, 0, 0, 0, 0, 0, 0, 1, 23, 3, 3, 0x40, 0};

// The "-avx2" rows run our kernels with the 512-bit forms withheld (the processors without
// them); scripts/bench.sh runs those rows apart with OpenSSL's use of them switched off too.
struct No512 {
    // The switch belongs to CpuFeatures, not to this object. The destructor sets it to false
    // rather than to its earlier value, so two of these must not overlap: the inner one would lift
    // the outer one's limit.
    explicit No512(bool on) : on_(on) { CpuFeatures::ForceNo512(on_); }
    ~No512() { CpuFeatures::ForceNo512(false); }
    No512(const No512&) = delete;
    No512& operator=(const No512&) = delete;
    bool on_;
};

void GcmOurs(benchmark::State& state, std::size_t keyLen, bool no512) {
    // Declared first, so it is destroyed last and the limit covers the key setup as well as the
    // loop.
    const No512 limit(no512);
    const auto& in = Buffer();
    std::vector<std::uint8_t> out(kSize);
    std::uint8_t tag[16];
    auto ctx = AESGCM::GCMopen(std::span(kKey, keyLen));
    for (auto _ : state) {
        if (!AESGCM::Seal(ctx, kNonce, kAad, in, out, tag)) state.SkipWithError("Seal failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

// Unlike GcmOurs, there is no context to open: Seal gets the raw key on each call, so whatever it
// derives from the key is part of the time.
void ChaChaPolyOurs(benchmark::State& state, bool no512) {
    const No512 limit(no512);
    const auto& in = Buffer();
    std::vector<std::uint8_t> out(kSize);
    std::uint8_t tag[16];
    for (auto _ : state) {
        if (!ChaCha20Poly1305::Seal(kKey, kNonce, kAad, in, out, tag)) state.SkipWithError("Seal failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void AeadOpenSSL(benchmark::State& state, const char* name) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c == nullptr) {
        state.SkipWithError("cipher not offered by OpenSSL");
        return;
    }
    const auto& in = Buffer();
    std::vector<std::uint8_t> out(kSize);
    std::uint8_t tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets cipher and key but no nonce, which leaves the key schedule outside the timed loop.
    EVP_EncryptInit_ex2(ctx, c, kKey, nullptr, nullptr);
    for (auto _ : state) {
        int n = 0;
        // Null cipher and key keep those set above; only the nonce is loaded, which starts a new
        // message.
        bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, kNonce, nullptr) == 1;
        // A null output pointer marks the input as AAD. It has to come before the message data.
        ok = ok && EVP_EncryptUpdate(ctx, nullptr, &n, kAad, sizeof kAad) == 1;
        ok = ok && EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
        // n is 16384 here, so Final is pointed just past the ciphertext. These modes have no
        // padding and it adds no bytes, but the tag can be fetched only after it.
        ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + n, &n) == 1;
        ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
        if (!ok) state.SkipWithError("OpenSSL seal failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

// ---- X25519: one shared secret from a private key and a peer's public value.

const std::uint8_t kPriv[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
const std::uint8_t kPeer[32] = {0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61,
                                0xc2, 0xec, 0xe4, 0x35, 0x37, 0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78,
                                0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};

void X25519Ours(benchmark::State& state) {
    std::uint8_t shared[32];
    for (auto _ : state) {
        if (!X25519::Shared(kPriv, kPeer, shared)) state.SkipWithError("Shared failed");
        benchmark::DoNotOptimize(shared);
    }
}

void X25519OpenSSL(benchmark::State& state) {
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kPriv, 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, kPeer, 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
    // Both steps are done once, so the loop times the derivation alone.
    if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1)
        state.SkipWithError("OpenSSL X25519 setup failed");
    std::uint8_t shared[32];
    for (auto _ : state) {
        // EVP_PKEY_derive reads len as the room available and overwrites it with the length
        // written, so it is set again each time.
        std::size_t len = sizeof shared;
        if (EVP_PKEY_derive(ctx, shared, &len) != 1) state.SkipWithError("OpenSSL derive failed");
        benchmark::DoNotOptimize(shared);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(priv);
}

// Name() replaces the name built from function and case label. Without it the AeadOpenSSL rows
// would share one name, as they are all labelled openssl.
BENCHMARK_CAPTURE(GcmOurs, ours, 16, false)->Name("aes128-gcm-seal-16KiB/ours");
BENCHMARK_CAPTURE(AeadOpenSSL, openssl, "AES-128-GCM")->Name("aes128-gcm-seal-16KiB/openssl");
BENCHMARK_CAPTURE(GcmOurs, ours, 32, false)->Name("aes256-gcm-seal-16KiB/ours");
BENCHMARK_CAPTURE(AeadOpenSSL, openssl, "AES-256-GCM")->Name("aes256-gcm-seal-16KiB/openssl");
BENCHMARK_CAPTURE(ChaChaPolyOurs, ours, false)->Name("chacha20-poly1305-seal-16KiB/ours");
BENCHMARK_CAPTURE(AeadOpenSSL, openssl, "ChaCha20-Poly1305")->Name("chacha20-poly1305-seal-16KiB/openssl");
// From here the flag is true for our rows. AeadOpenSSL has no such flag, so its rows repeat the
// calls made above, and any difference has to come from how the process is started.
BENCHMARK_CAPTURE(GcmOurs, ours, 16, true)->Name("aes128-gcm-seal-16KiB-avx2/ours");
BENCHMARK_CAPTURE(AeadOpenSSL, openssl, "AES-128-GCM")->Name("aes128-gcm-seal-16KiB-avx2/openssl");
BENCHMARK_CAPTURE(GcmOurs, ours, 32, true)->Name("aes256-gcm-seal-16KiB-avx2/ours");
BENCHMARK_CAPTURE(AeadOpenSSL, openssl, "AES-256-GCM")->Name("aes256-gcm-seal-16KiB-avx2/openssl");
BENCHMARK_CAPTURE(ChaChaPolyOurs, ours, true)->Name("chacha20-poly1305-seal-16KiB-avx2/ours");
BENCHMARK_CAPTURE(AeadOpenSSL, openssl, "ChaCha20-Poly1305")->Name("chacha20-poly1305-seal-16KiB-avx2/openssl");
BENCHMARK(X25519Ours)->Name("x25519-shared/ours");
BENCHMARK(X25519OpenSSL)->Name("x25519-shared/openssl");

}  // namespace

BENCHMARK_MAIN();
