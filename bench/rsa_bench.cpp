// RSA and big-number figures beside OpenSSL's libcrypto doing the same work: the private
// operation (CRT), the public operation, a 2048-bit modular exponentiation and key generation.
// Key generation makes our key and OpenSSL's in turn, fresh in every repetition, and reports
// the median time of each side (counters ours_ms and openssl_ms of one "<figure>/paired" run).
#define RSA ossl_RSA  // OpenSSL's key type; renamed so that it does not meet the RSA namespace
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#undef RSA

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BigNum.h"
#include "Primes.h"
#include "RSA.h"
#include "RSAGenerate.h"
#include "RSAKeys.h"

namespace {

using namespace BigNum;

struct TestKey {
    EVP_PKEY* pkey = nullptr;
    RSAKeys::RSAKeyType key;
    std::vector<std::uint8_t> input;  // a value below n, k bytes
};

BN Param(EVP_PKEY* pk, const char* name) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(pk, name, &b);
    std::vector<std::uint8_t> v(BN_num_bytes(b));
    BN_bn2bin(b, v.data());
    BN_clear_free(b);
    return BytesBEtoBN(v);
}

// One OpenSSL-made key per size, shared by both sides of each figure.
const TestKey& Key(int bits) {
    static std::unique_ptr<TestKey> keys[2];
    std::unique_ptr<TestKey>& slot = keys[bits == 2048 ? 0 : 1];
    if (!slot) {
        slot = std::make_unique<TestKey>();
        EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        EVP_PKEY_keygen_init(kc);
        EVP_PKEY_CTX_set_rsa_keygen_bits(kc, bits);
        EVP_PKEY_keygen(kc, &slot->pkey);
        EVP_PKEY_CTX_free(kc);
        EVP_PKEY* pk = slot->pkey;
        RSAKeys::RSAKeyType& k = slot->key;
        k.n = Param(pk, OSSL_PKEY_PARAM_RSA_N);
        k.publicExp = Param(pk, OSSL_PKEY_PARAM_RSA_E);
        k.privateExp = Param(pk, OSSL_PKEY_PARAM_RSA_D);
        k.p = Param(pk, OSSL_PKEY_PARAM_RSA_FACTOR1);
        k.q = Param(pk, OSSL_PKEY_PARAM_RSA_FACTOR2);
        k.dp = Param(pk, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        k.dq = Param(pk, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        k.qinv = Param(pk, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        slot->input.resize(std::size_t(bits / 8));
        for (std::size_t i = 0; i < slot->input.size(); ++i)
            slot->input[i] = std::uint8_t(i * 131 + 7);
        slot->input[0] = 0x3C;  // below n (top bit of n is set)
    }
    return *slot;
}

void PrivateOurs(benchmark::State& state, int bits) {
    const TestKey& k = Key(bits);
    const BN c = BytesBEtoBN(k.input);
    for (auto _ : state) {
        BN m = RSA::PrivKeyEncode(c, k.key);
        benchmark::DoNotOptimize(m.get());
    }
}

void RawOpenSSL(benchmark::State& state, int bits, bool priv) {
    const TestKey& k = Key(bits);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k.pkey, nullptr);
    if (priv)
        EVP_PKEY_decrypt_init(c);
    else
        EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
    std::vector<std::uint8_t> out(k.input.size());
    for (auto _ : state) {
        std::size_t len = out.size();
        int ok = priv ? EVP_PKEY_decrypt(c, out.data(), &len, k.input.data(), k.input.size())
                      : EVP_PKEY_encrypt(c, out.data(), &len, k.input.data(), k.input.size());
        if (ok != 1) state.SkipWithError("OpenSSL raw operation failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(c);
}

void PublicOurs(benchmark::State& state, int bits) {
    const TestKey& k = Key(bits);
    const BN m = BytesBEtoBN(k.input);
    for (auto _ : state) {
        BN c = RSA::PubKeyEncode(m, k.key);
        benchmark::DoNotOptimize(c.get());
    }
}

// base^exponent mod m with a 2048-bit odd modulus and a 2048-bit exponent.
struct ModExpOperands {
    std::vector<std::uint8_t> m, b, e;
};
const ModExpOperands& Operands() {
    static const ModExpOperands ops = [] {
        ModExpOperands o;
        o.m.resize(256);
        o.b.resize(256);
        o.e.resize(256);
        for (std::size_t i = 0; i < 256; ++i) {
            o.m[i] = std::uint8_t(i * 97 + 13);
            o.b[i] = std::uint8_t(i * 61 + 5);
            o.e[i] = std::uint8_t(i * 45 + 201);
        }
        o.m[0] |= 0x80;
        o.m[255] |= 1;
        o.b[0] &= 0x7F;
        return o;
    }();
    return ops;
}

void ModExpOurs(benchmark::State& state) {
    const ModExpOperands& o = Operands();
    const BN m = BytesBEtoBN(o.m), b = BytesBEtoBN(o.b), e = BytesBEtoBN(o.e);
    for (auto _ : state) {
        BN r = ModularPower(b, e, m);
        benchmark::DoNotOptimize(r.get());
    }
}

void ModExpOpenSSL(benchmark::State& state) {
    const ModExpOperands& o = Operands();
    BIGNUM* m = BN_bin2bn(o.m.data(), int(o.m.size()), nullptr);
    BIGNUM* b = BN_bin2bn(o.b.data(), int(o.b.size()), nullptr);
    BIGNUM* e = BN_bin2bn(o.e.data(), int(o.e.size()), nullptr);
    BIGNUM* r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    for (auto _ : state) {
        BN_mod_exp_mont(r, b, e, m, ctx, nullptr);
        benchmark::DoNotOptimize(r);
    }
    BN_CTX_free(ctx);
    BN_free(r);
    BN_free(e);
    BN_free(b);
    BN_free(m);
}

// ---- Key generation
//
// The time of one key varies severalfold with where the primes happen to lie, and the machine's
// load drifts: both sides therefore make their keys alternately within the same repetition
// (which side goes first alternates too), every repetition draws new keys, and each side's
// figure is the median of its keys. What each side does per candidate prime: ours runs trial
// division and 5 Miller-Rabin rounds; OpenSSL 3 (FIPS 186-4 method) runs 64 rounds on primes of
// 1024 and 2048 bits. Composites almost always fail the first round, so the rounds cost is
// that of the accepted primes: the "equal-rounds" figure adds 59 rounds on each of our two
// primes, which is the work of our generator run at 64 rounds.

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class Ours, class Theirs>
void PairedKeygen(benchmark::State& state, const char* what, int pairs, Ours ours, Theirs theirs) {
    std::vector<double> a, b;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            const bool oursFirst = (i % 2) == 0;
            for (int side = 0; side < 2; ++side) {
                const bool isOurs = (side == 0) == oursFirst;
                const auto t0 = std::chrono::steady_clock::now();
                if (isOurs)
                    ours();
                else
                    theirs();
                (isOurs ? a : b).push_back(Seconds(t0));
            }
        }
    }
    state.counters["ours_ms"] = Median(a) * 1e3;
    state.counters["openssl_ms"] = Median(b) * 1e3;
    state.counters["keys_per_side"] = static_cast<double>(a.size());
    state.SetLabel(what);
}

// A key of exactly the requested length, as Forgent needs it: a modulus one bit short is
// thrown away and the generation repeats.
RSAKeys::RSAKeyType OursExact(std::uint32_t bits) {
    for (;;) {
        RSAKeys::RSAKeyType k = RSAGenerate::RSA_Generate(bits, nullptr);
        if (Nbits(k.n) == bits) return k;
    }
}

void OpenSSLKey(int bits) {
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_CTX_set_rsa_keygen_bits(kc, bits);
    EVP_PKEY* pk = nullptr;
    EVP_PKEY_keygen(kc, &pk);
    EVP_PKEY_free(pk);
    EVP_PKEY_CTX_free(kc);
}

void Keygen(benchmark::State& state, int bits, int pairs) {
    PairedKeygen(
        state,
        "ours: exact length, trial division + 5 Miller-Rabin rounds per candidate; "
        "OpenSSL: FIPS 186-4 method, 64 rounds",
        pairs, [bits] { benchmark::DoNotOptimize(OursExact(std::uint32_t(bits)).n.get()); },
        [bits] { OpenSSLKey(bits); });
}

// One call of our generator (its modulus has the requested length or one bit less).
void KeygenOneCall(benchmark::State& state, int bits, int pairs) {
    PairedKeygen(
        state, "ours: one generator call (modulus may be one bit short), 5 rounds; OpenSSL: 64 rounds",
        pairs,
        [bits] {
            RSAKeys::RSAKeyType k = RSAGenerate::RSA_Generate(std::uint32_t(bits), nullptr);
            benchmark::DoNotOptimize(k.n.get());
        },
        [bits] { OpenSSLKey(bits); });
}

// Ours with 64 Miller-Rabin rounds on each prime, as OpenSSL does.
void KeygenEqualRounds(benchmark::State& state, int bits, int pairs) {
    PairedKeygen(
        state, "both 64 Miller-Rabin rounds per prime: ours + 59 rounds on each accepted prime", pairs,
        [bits] {
            RSAKeys::RSAKeyType k = OursExact(std::uint32_t(bits));
            if (!Primes::RabinMiller(k.p, 59) || !Primes::RabinMiller(k.q, 59)) std::abort();
        },
        [bits] { OpenSSLKey(bits); });
}

}  // namespace

BENCHMARK_CAPTURE(PrivateOurs, ours, 2048)->Name("rsa2048-private/ours");
BENCHMARK_CAPTURE(RawOpenSSL, openssl, 2048, true)->Name("rsa2048-private/openssl");
BENCHMARK_CAPTURE(PrivateOurs, ours, 4096)->Name("rsa4096-private/ours");
BENCHMARK_CAPTURE(RawOpenSSL, openssl, 4096, true)->Name("rsa4096-private/openssl");
BENCHMARK_CAPTURE(PublicOurs, ours, 2048)->Name("rsa2048-public/ours");
BENCHMARK_CAPTURE(RawOpenSSL, openssl, 2048, false)->Name("rsa2048-public/openssl");
BENCHMARK_CAPTURE(PublicOurs, ours, 4096)->Name("rsa4096-public/ours");
BENCHMARK_CAPTURE(RawOpenSSL, openssl, 4096, false)->Name("rsa4096-public/openssl");
BENCHMARK(ModExpOurs)->Name("modexp2048/ours");
BENCHMARK(ModExpOpenSSL)->Name("modexp2048/openssl");
// One timed iteration per repetition: the pairs inside it are the samples.
BENCHMARK_CAPTURE(Keygen, paired, 2048, 10)->Name("rsa2048-keygen/paired")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeygenEqualRounds, paired, 2048, 10)
    ->Name("rsa2048-keygen-equal-rounds/paired")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeygenOneCall, paired, 2048, 10)
    ->Name("rsa2048-keygen-one-call/paired")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Keygen, paired, 4096, 3)->Name("rsa4096-keygen/paired")->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
