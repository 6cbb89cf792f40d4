// Throughput of the hashes and ciphers on 16 KiB buffers, each figure beside
// OpenSSL's libcrypto doing the same work on the same buffer. Cipher contexts
// (key schedules) are set up once before the timed loop on both sides; each
// iteration then continues the chain over the next 16 KiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <random>
#include <vector>

#include "AES.h"
#include "DES.h"
#include "HashAlgs.h"
#include "RC4.h"

namespace {

// Measures hashes, CBC ciphers and RC4 over one shared buffer, for our code and for OpenSSL. A
// hash iteration is a complete digest, while a cipher iteration carries on from the state the
// previous one left, so no key setup is timed. The OpenSSL functions take the algorithm by name
// and fetch it before the loop; ours take an enum value, a key size or a direction. The size is a
// multiple of both block lengths, 1024 AES blocks or 2048 DES blocks, which the unpadded modes
// need.
constexpr std::size_t kSize = 16 * 1024;

// Also serves as the ciphertext in the decrypt rows: without padding, any whole number of blocks
// decrypts, so random bytes will do.
const std::vector<std::uint8_t>& Buffer() {
    static const std::vector<std::uint8_t> buf = [] {
        std::vector<std::uint8_t> b(kSize);
        std::mt19937 rng(12345);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }();
    return buf;
}

const std::uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// AES uses all 16 bytes and triple DES the first 8. RC4 has no IV, so OpenSSL ignores it there.
const std::uint8_t kIV[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                              0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// RC4 and the single-DES names live in OpenSSL's legacy provider.
bool LoadLegacy() {
    // Loading a provider by name turns off OpenSSL's implicit loading of the default one, so that
    // is loaded by name too; AES and DES-EDE3 come from it. The static makes this happen once per
    // process.
    static const bool ok = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                           OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    return ok;
}

// ---- Hashes

void HashOurs(benchmark::State& state, HashAlgs::HashAlgorithm alg) {
    const auto& in = Buffer();
    // Fits the longest digest registered below, the 64 bytes of SHA-512.
    std::uint8_t d[64];
    for (auto _ : state) {
        HashAlgs::HashData(alg, in, d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void HashOpenSSL(benchmark::State& state, const char* name) {
    const auto& in = Buffer();
    // Fetched once, so the search for the algorithm by name is not repeated in each iteration.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        // Starts a fresh digest in the same context, so no allocation is timed.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, d, &n);
        benchmark::DoNotOptimize(d);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

// ---- Block ciphers (CBC, no padding: the 16 KiB are whole blocks)

void AesOurs(benchmark::State& state, std::uint32_t bits, bool decrypt) {
    const auto& in = Buffer();
    std::vector<std::uint8_t> out(kSize + 32);
    // kKey is passed whole for both sizes; bits is what tells AES-128 from AES-256.
    auto ctx = AES::AES_CBCopen(decrypt, false, bits, kKey, kIV);
    for (auto _ : state) {
        // Back to 0 so that each pass writes over the last one. An offset left at 16384 would have
        // just the 32 spare bytes ahead of it.
        std::size_t pos = 0;
        if (!AES::AESprocess(ctx, in, out, pos)) state.SkipWithError("AESprocess failed");
        benchmark::DoNotOptimize(out.data());
    }
    std::size_t pos = 0;
    // Closes the chain after the loop, so it does not count towards the time.
    AES::AESfinal(ctx, out, pos);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void TripleDesOurs(benchmark::State& state, bool decrypt) {
    const auto& in = Buffer();
    std::vector<std::uint8_t> out(kSize + 32);
    // The 24 bytes are three different 8-byte DES keys, values 1 to 8, 9 to 16 and 17 to 24.
    auto ctx = DES::DES_CBCopen(decrypt, false, std::span<const std::uint8_t>(kKey, 24),
                                std::span<const std::uint8_t>(kIV, 8));
    for (auto _ : state) {
        std::size_t pos = 0;
        if (!DES::DESEncrypt(ctx, in, out, pos)) state.SkipWithError("DESEncrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    std::size_t pos = 0;
    DES::DESfinal(ctx, out, pos);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void CipherOpenSSL(benchmark::State& state, const char* name, bool decrypt, int keyLength) {
    // Only RC4 is stopped here, as it is the one name registered below that needs the legacy
    // provider. For the others the fetch decides.
    if (!LoadLegacy() && std::string_view(name) == "RC4") {
        state.SkipWithError("OpenSSL legacy provider not available");
        return;
    }
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c == nullptr) {
        state.SkipWithError("cipher not offered by OpenSSL");
        return;
    }
    const auto& in = Buffer();
    std::vector<std::uint8_t> out(kSize + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Chooses cipher and direction without a key, because a key length has to be set before the
    // key is loaded. A keyLength of 0 keeps the cipher's own length.
    EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, decrypt ? 0 : 1, nullptr);
    if (keyLength > 0) EVP_CIPHER_CTX_set_key_length(ctx, keyLength);
    // The -1 leaves the direction as chosen above.
    EVP_CipherInit_ex2(ctx, nullptr, kKey, kIV, -1, nullptr);
    // With padding on, decryption holds back the last block: the first update would give 16368
    // bytes instead of 16384.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n1 = 0;
        if (EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1)
            state.SkipWithError("EVP_CipherUpdate failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void Rc4Ours(benchmark::State& state) {
    const auto& in = Buffer();
    std::vector<std::uint8_t> out(kSize);
    // The state moves on with each Encrypt, so successive iterations use successive parts of the
    // keystream.
    auto st = RC4::RC4Init(0, std::span<const std::uint8_t>(kKey, 16));
    for (auto _ : state) {
        RC4::Encrypt(st, in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

using HashAlgs::HashAlgorithm;

BENCHMARK_CAPTURE(HashOurs, ours, HashAlgorithm::sha1)->Name("sha1-16KiB/ours");
BENCHMARK_CAPTURE(HashOpenSSL, openssl, "SHA1")->Name("sha1-16KiB/openssl");
BENCHMARK_CAPTURE(HashOurs, ours, HashAlgorithm::sha2_256)->Name("sha256-16KiB/ours");
BENCHMARK_CAPTURE(HashOpenSSL, openssl, "SHA256")->Name("sha256-16KiB/openssl");
BENCHMARK_CAPTURE(HashOurs, ours, HashAlgorithm::sha2_512)->Name("sha512-16KiB/ours");
BENCHMARK_CAPTURE(HashOpenSSL, openssl, "SHA512")->Name("sha512-16KiB/openssl");
BENCHMARK_CAPTURE(HashOurs, ours, HashAlgorithm::md5)->Name("md5-16KiB/ours");
BENCHMARK_CAPTURE(HashOpenSSL, openssl, "MD5")->Name("md5-16KiB/openssl");

BENCHMARK_CAPTURE(AesOurs, ours, 128, false)->Name("aes128-cbc-encrypt-16KiB/ours");
BENCHMARK_CAPTURE(CipherOpenSSL, openssl, "AES-128-CBC", false, 0)->Name("aes128-cbc-encrypt-16KiB/openssl");
BENCHMARK_CAPTURE(AesOurs, ours, 128, true)->Name("aes128-cbc-decrypt-16KiB/ours");
BENCHMARK_CAPTURE(CipherOpenSSL, openssl, "AES-128-CBC", true, 0)->Name("aes128-cbc-decrypt-16KiB/openssl");
BENCHMARK_CAPTURE(AesOurs, ours, 256, false)->Name("aes256-cbc-encrypt-16KiB/ours");
BENCHMARK_CAPTURE(CipherOpenSSL, openssl, "AES-256-CBC", false, 0)->Name("aes256-cbc-encrypt-16KiB/openssl");
BENCHMARK_CAPTURE(AesOurs, ours, 256, true)->Name("aes256-cbc-decrypt-16KiB/ours");
BENCHMARK_CAPTURE(CipherOpenSSL, openssl, "AES-256-CBC", true, 0)->Name("aes256-cbc-decrypt-16KiB/openssl");

BENCHMARK_CAPTURE(TripleDesOurs, ours, false)->Name("3des-cbc-encrypt-16KiB/ours");
BENCHMARK_CAPTURE(CipherOpenSSL, openssl, "DES-EDE3-CBC", false, 0)->Name("3des-cbc-encrypt-16KiB/openssl");
BENCHMARK_CAPTURE(TripleDesOurs, ours, true)->Name("3des-cbc-decrypt-16KiB/ours");
BENCHMARK_CAPTURE(CipherOpenSSL, openssl, "DES-EDE3-CBC", true, 0)->Name("3des-cbc-decrypt-16KiB/openssl");

BENCHMARK(Rc4Ours)->Name("rc4-16KiB/ours");
// The 16 matches the 16-byte key span in Rc4Ours.
BENCHMARK_CAPTURE(CipherOpenSSL, openssl, "RC4", false, 16)->Name("rc4-16KiB/openssl");

}  // namespace

BENCHMARK_MAIN();
