// Signature figures beside OpenSSL doing the same work: ECDSA sign and
// verify of a 64-byte message (hashing included) on P-256 and P-384, and
// ECDH P-256 through the crypt library directly.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include <benchmark/benchmark.h>

#include "ECCurves.h"
#include "ECDSA.h"

namespace {

using ECCurves::CurveId;

// Compares ECDSA signing and verifying, and P-256 key agreement, between our library and OpenSSL.
// The signature rows get their key from Ossl, which generates it with OpenSSL and exports it in
// the form our functions take, and they sign this one message, whose bytes after the first eight
// are zero. The verify rows check a signature OpenSSL made before the loop, so ours also has to
// accept a foreign encoding. The ECDH rows make their own key pairs, each side with its own
// library.
const std::array<std::uint8_t, 64> kMessage = {1, 2, 3, 4, 5, 6, 7, 8};

// One key pair in two forms: key for OpenSSL, priv and pub as bytes for our functions. It owns
// key, so copying is disabled; a copy would free it twice.
struct Ossl {
    EVP_PKEY* key;
    ECCurves::SecretBytes priv;
    ECCurves::Bytes pub;
    const EVP_MD* md;
    explicit Ossl(CurveId c) {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c == CurveId::P256 ? "P-256" : "P-384");
        // The digest follows the curve. ECDSA::Verify is told only the curve, so a signature made
        // here with another digest would be refused.
        md = c == CurveId::P256 ? EVP_sha256() : EVP_sha384();
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        // Fixed width, with leading zeros kept: a P-256 scalar whose top byte is zero still fills
        // 32 bytes, where plain BN_bn2bin would write 31.
        priv.assign(ECCurves::FieldBytes(c), 0);
        BN_bn2binpad(d, priv.data(), static_cast<int>(priv.size()));
        BN_clear_free(d);
        // Our library computes the public point from OpenSSL's scalar, so VerifyOurs depends on
        // this result too.
        ECCurves::PublicFromPrivate(c, priv, pub);
    }
    ~Ossl() { EVP_PKEY_free(key); }
    Ossl(const Ossl&) = delete;
    Ossl& operator=(const Ossl&) = delete;

    std::vector<std::uint8_t> Sign() const {
        // Room for the DER form, which varies in length: at most 72 bytes for P-256 and 104 for
        // P-384. n goes in as the capacity and comes back as the length used.
        std::vector<std::uint8_t> sig(160);
        std::size_t n = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
        EVP_DigestSign(ctx, sig.data(), &n, kMessage.data(), kMessage.size());
        EVP_MD_CTX_free(ctx);
        sig.resize(n);
        return sig;
    }
    bool Verify(const std::vector<std::uint8_t>& sig) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key);
        // Compared with 1 because errors can come back as negative values, which would count as
        // true.
        const bool ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), kMessage.data(), kMessage.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }
};

void SignOurs(benchmark::State& state, CurveId c) {
    const Ossl k(c);
    ECCurves::Bytes sig;
    for (auto _ : state) {
        ECDSA::Sign(c, k.priv, kMessage, sig);
        benchmark::DoNotOptimize(sig.data());
    }
}

void SignOpenSSL(benchmark::State& state, CurveId c) {
    const Ossl k(c);
    // The time includes the context and the result vector that Sign creates on each call.
    for (auto _ : state) benchmark::DoNotOptimize(k.Sign());
}

void VerifyOurs(benchmark::State& state, CurveId c) {
    const Ossl k(c);
    const auto sig = k.Sign();
    for (auto _ : state)
        if (!ECDSA::Verify(c, k.pub, kMessage, sig)) state.SkipWithError("signature refused");
}

void VerifyOpenSSL(benchmark::State& state, CurveId c) {
    const Ossl k(c);
    const auto sig = k.Sign();
    for (auto _ : state)
        if (!k.Verify(sig)) state.SkipWithError("signature refused");
}

void EcdhOurs(benchmark::State& state) {
    ECCurves::SecretBytes d1, d2, secret;
    ECCurves::Bytes q1, q2;
    ECCurves::KeyPair(CurveId::P256, d1, q1);
    ECCurves::KeyPair(CurveId::P256, d2, q2);
    for (auto _ : state) {
        // Only d1 and q2 take part; d2 and q1 are the unused halves of the two pairs.
        ECCurves::SharedSecret(CurveId::P256, d1, q2, secret);
        benchmark::DoNotOptimize(secret.data());
    }
}

void EcdhOpenSSL(benchmark::State& state) {
    EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    std::array<unsigned char, 32> secret{};
    for (auto _ : state) {
        // A new context per derivation puts setting the peer inside the time, as SharedSecret also
        // gets both keys afresh on each call.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        std::size_t n = secret.size();
        EVP_PKEY_derive(ctx, secret.data(), &n);
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(secret.data());
    }
    EVP_PKEY_free(mine);
    EVP_PKEY_free(peer);
}

BENCHMARK_CAPTURE(SignOurs, p256, CurveId::P256)->Name("ecdsa_p256_sign/ours");
BENCHMARK_CAPTURE(SignOpenSSL, p256, CurveId::P256)->Name("ecdsa_p256_sign/openssl");
BENCHMARK_CAPTURE(VerifyOurs, p256, CurveId::P256)->Name("ecdsa_p256_verify/ours");
BENCHMARK_CAPTURE(VerifyOpenSSL, p256, CurveId::P256)->Name("ecdsa_p256_verify/openssl");
BENCHMARK_CAPTURE(SignOurs, p384, CurveId::P384)->Name("ecdsa_p384_sign/ours");
BENCHMARK_CAPTURE(SignOpenSSL, p384, CurveId::P384)->Name("ecdsa_p384_sign/openssl");
BENCHMARK_CAPTURE(VerifyOurs, p384, CurveId::P384)->Name("ecdsa_p384_verify/ours");
BENCHMARK_CAPTURE(VerifyOpenSSL, p384, CurveId::P384)->Name("ecdsa_p384_verify/openssl");
BENCHMARK(EcdhOurs)->Name("ecdh_p256_crypt/ours");
BENCHMARK(EcdhOpenSSL)->Name("ecdh_p256_crypt/openssl");

}  // namespace

BENCHMARK_MAIN();
