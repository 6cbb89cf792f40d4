// Shared helpers of the crypt tests: hex conversion, the fixture that runs a
// test on both code paths (processor instructions and portable), vector
// files, and OpenSSL's legacy provider for the old ciphers.
#pragma once
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "CryptCpu.h"

namespace cryptest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Hex(std::string_view s) {
    Bytes out;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int hi = -1;
    for (char c : s) {
        int v = val(c);
        if (v < 0) continue;  // spaces between groups
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string ToHex(std::span<const std::uint8_t> b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Repeat(std::uint8_t v, std::size_t n) { return Bytes(n, v); }

inline Bytes RandomBytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Splits n into random chunk lengths (some empty) for streaming tests.
inline std::vector<std::size_t> RandomChunks(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::size_t> out;
    while (n > 0) {
        std::size_t c;
        switch (rng() % 4) {
            case 0: c = rng() % 4; break;
            case 1: c = rng() % 20; break;
            case 2: c = rng() % 200; break;
            default: c = rng() % 3000; break;
        }
        if (c > n) c = n;
        out.push_back(c);
        n -= c;
    }
    return out;
}

// Every test of a fixture derived from this runs twice: with the processor's
// instructions (where the machine has them) and with the portable code.
class BothPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { CryptCpu::ForcePortable(GetParam()); }
    void TearDown() override { CryptCpu::ForcePortable(false); }
};

inline std::string PathName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "portable" : "native";
}

#define CRYPT_BOTH_PATHS(Fixture) \
    INSTANTIATE_TEST_SUITE_P(Paths, Fixture, ::testing::Values(false, true), ::cryptest::PathName)

// The AEAD kernels have a third path: the AVX2 and 128-bit forms that processors without
// the 512-bit vectors run, forced on machines that have them (skipped elsewhere, where the
// native path already is that one).
enum class KernelPath { Native, No512, Portable };

class KernelPaths : public ::testing::TestWithParam<KernelPath> {
protected:
    void SetUp() override {
        if (GetParam() == KernelPath::No512 && !CpuFeatures::Has(CpuFeatures::Feature::Avx512))
            GTEST_SKIP() << "no 512-bit vectors on this machine";
        CryptCpu::ForcePortable(GetParam() == KernelPath::Portable);
        CpuFeatures::ForceNo512(GetParam() == KernelPath::No512);
    }
    void TearDown() override {
        CryptCpu::ForcePortable(false);
        CpuFeatures::ForceNo512(false);
    }
};

inline std::string KernelPathName(const ::testing::TestParamInfo<KernelPath>& info) {
    switch (info.param) {
        case KernelPath::Native: return "native";
        case KernelPath::No512: return "no512";
        default: return "portable";
    }
}

#define CRYPT_KERNEL_PATHS(Fixture)                                                                              \
    INSTANTIATE_TEST_SUITE_P(Paths, Fixture,                                                                     \
                             ::testing::Values(::cryptest::KernelPath::Native, ::cryptest::KernelPath::No512,    \
                                               ::cryptest::KernelPath::Portable),                                \
                             ::cryptest::KernelPathName)

inline std::string SourceDir() {
    const char* s = std::getenv("KELVOR_SOURCE_DIR");
    return s ? s : ".";
}

inline nlohmann::json LoadWycheproof(const std::string& name) {
    std::ifstream f(SourceDir() + "/tests/vectors/wycheproof/" + name);
    if (!f) return nlohmann::json();
    return nlohmann::json::parse(f, nullptr, false);
}

// DES and RC4 live in OpenSSL's legacy provider; the default provider is
// loaded beside it so that everything else still works. Both are unloaded
// at exit so that the leak checker sees a clean end.
inline bool LegacyProviderAvailable() {
    static OSSL_PROVIDER* legacy = nullptr;
    static OSSL_PROVIDER* deflt = nullptr;
    static const bool ok = [] {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        if (legacy == nullptr) return false;
        deflt = OSSL_PROVIDER_load(nullptr, "default");
        std::atexit([] {
            if (deflt != nullptr) OSSL_PROVIDER_unload(deflt);
            OSSL_PROVIDER_unload(legacy);
        });
        return deflt != nullptr;
    }();
    return ok;
}

// The random tests' seed: fresh per run unless KELVOR_CRYPT_SEED replays one;
// every failure names it.
inline std::uint64_t Seed() {
    static const std::uint64_t seed = []() -> std::uint64_t {
        if (const char* s = std::getenv("KELVOR_CRYPT_SEED")) return std::strtoull(s, nullptr, 0);
        std::random_device rd;
        return (std::uint64_t(rd()) << 32) | rd();
    }();
    return seed;
}

inline std::string Trace(int i) {
    return "seed " + std::to_string(Seed()) + " (set KELVOR_CRYPT_SEED to replay), iteration " + std::to_string(i);
}

}  // namespace cryptest
