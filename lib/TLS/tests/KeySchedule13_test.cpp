// The TLS 1.3 key schedule: HKDF-Expand-Label against OpenSSL's TLS13-KDF on
// random inputs, and the secrets of a handshake without a PSK, whose first
// stages are fixed values.
#include "TLS13KeySchedule.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TLSTestUtil.h"

using namespace TLS13KeySchedule;
using HMACtype::HMACType;
using tlstest::Hex;
using tlstest::ToHex;

namespace {

std::vector<std::uint8_t> OpenSSLExpandLabel(const char* digest, const std::vector<std::uint8_t>& secret,
                                             const std::string& label, const std::vector<std::uint8_t>& context,
                                             std::size_t n) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    static char prefix[] = "tls13 ";
    // OpenSSL refuses a null pointer even for an empty string.
    static std::uint8_t none = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, 6),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char*>(label.data()), label.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA,
                                          context.empty() ? &none : const_cast<std::uint8_t*>(context.data()),
                                          context.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<std::uint8_t> out(n);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (ok != 1) out.clear();
    return out;
}

TEST(KeySchedule13, ExpandLabelMatchesOpenSSL) {
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    const char* labels[] = {"key", "iv", "finished", "traffic upd", "c hs traffic", "res binder", "resumption"};
    for (int i = 0; i < 200; ++i) {
        const bool wide = i % 2 == 1;
        const HMACType mac = wide ? HMACType::hmacsha384 : HMACType::hmacsha256;
        std::vector<std::uint8_t> secret(wide ? 48 : 32), context(rng() % 65);
        for (auto& b : secret) b = static_cast<std::uint8_t>(rng());
        for (auto& b : context) b = static_cast<std::uint8_t>(rng());
        const std::string label = labels[rng() % std::size(labels)];
        const std::size_t n = 1 + rng() % 80;
        const auto ours = ExpandLabel(mac, secret, label, context, n);
        const auto ref = OpenSSLExpandLabel(wide ? "SHA384" : "SHA256", secret, label, context, n);
        ASSERT_FALSE(ref.empty());
        ASSERT_EQ(ToHex(ref), ToHex(std::vector<std::uint8_t>(ours.begin(), ours.end())))
            << "seed " << seed << " case " << i << " label " << label;
    }
}

// Without a PSK the early secret and the salt of the handshake secret depend
// on nothing (RFC 8448 §3 shows both for SHA-256).
TEST(KeySchedule13, FixedStagesWithoutPSK) {
    const auto early = EarlySecret(HMACType::hmacsha256, {});
    EXPECT_EQ(ToHex(std::vector<std::uint8_t>(early.begin(), early.end())),
              "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
    const auto derived = DeriveSecret(HMACType::hmacsha256, early, "derived", EmptyHash(HMACType::hmacsha256));
    EXPECT_EQ(ToHex(std::vector<std::uint8_t>(derived.begin(), derived.end())),
              "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
    EXPECT_EQ(EarlySecret(HMACType::hmacsha384, {}).size(), 48u);
}

TEST(KeySchedule13, RefusesOverlongLabels) {
    std::vector<std::uint8_t> secret(32, 1), out(16);
    EXPECT_FALSE(ExpandLabel(HMACType::hmacsha256, secret, std::string(250, 'a'), {}, out));
    std::vector<std::uint8_t> context(256);
    EXPECT_FALSE(ExpandLabel(HMACType::hmacsha256, secret, "key", context, out));
}

}  // namespace
