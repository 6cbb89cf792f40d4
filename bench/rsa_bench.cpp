// RSA and big-number figures beside OpenSSL's libcrypto doing the same work: the private
// operation (CRT), the public operation, a 2048-bit modular exponentiation and key generation.
// Key generation reports the median of 20 keys (manual timing of each key).
#define RSA ossl_RSA  // OpenSSL's key type; renamed so that it does not meet the RSA namespace
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#undef RSA

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BigNum.h"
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

// Key generation: the median of kKeys keys, generated once per figure before the timed loop
// (Google Benchmark calls a function several times while it settles the iteration count).
// Each timed iteration then lasts exactly that median, so the figure reads as the median under
// its plain "<figure>/ours" name; a fixed iteration count or manual timing would append a
// suffix to the name and break the pairing of ours with OpenSSL's.
constexpr int kKeys = 20;

template <class F>
void MedianOfKeys(benchmark::State& state, const std::string& figure, F makeKey) {
    static std::map<std::string, double> medians;
    auto found = medians.find(figure);
    if (found == medians.end()) {
        std::vector<double> times;
        for (int i = 0; i < kKeys; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            makeKey();
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(times.begin(), times.end());
        found = medians.emplace(figure, (times[kKeys / 2 - 1] + times[kKeys / 2]) / 2).first;
    }
    const auto median = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(found->second));
    for (auto _ : state) {
        const auto until = std::chrono::steady_clock::now() + median;
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    state.counters["keys"] = kKeys;
}

// A key of exactly the requested length, as Forgent needs it: a modulus one bit short is
// thrown away and the generation repeats.
void KeygenOurs(benchmark::State& state, std::uint32_t bits) {
    MedianOfKeys(state, "ours-exact-" + std::to_string(bits), [bits] {
        for (;;) {
            RSAKeys::RSAKeyType k = RSAGenerate::RSA_Generate(bits, nullptr);
            if (Nbits(k.n) == bits) break;
        }
    });
}

// One call of the generator (its modulus has the requested length or one bit less).
void KeygenOursOneCall(benchmark::State& state, std::uint32_t bits) {
    MedianOfKeys(state, "ours-one-call-" + std::to_string(bits), [bits] {
        RSAKeys::RSAKeyType k = RSAGenerate::RSA_Generate(bits, nullptr);
        benchmark::DoNotOptimize(k.n.get());
    });
}

void KeygenOpenSSL(benchmark::State& state, int bits) {
    MedianOfKeys(state, "openssl-" + std::to_string(bits), [bits] {
        EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        EVP_PKEY_keygen_init(kc);
        EVP_PKEY_CTX_set_rsa_keygen_bits(kc, bits);
        EVP_PKEY* pk = nullptr;
        EVP_PKEY_keygen(kc, &pk);
        EVP_PKEY_free(pk);
        EVP_PKEY_CTX_free(kc);
    });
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
BENCHMARK_CAPTURE(KeygenOurs, ours, 2048)->Name("rsa2048-keygen/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeygenOpenSSL, openssl, 2048)->Name("rsa2048-keygen/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeygenOursOneCall, ours, 2048)->Name("rsa2048-keygen-one-call/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeygenOpenSSL, openssl, 2048)->Name("rsa2048-keygen-one-call/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeygenOurs, ours, 4096)->Name("rsa4096-keygen/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KeygenOpenSSL, openssl, 4096)->Name("rsa4096-keygen/openssl")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
