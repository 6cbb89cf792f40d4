// The TLS 1.3 key schedule over the HKDF module.
#include "TLS13KeySchedule.h"

#include <vector>

#include "CryptCpu.h"
#include "HKDF.h"
#include "HMACG.h"
#include "Wipe.h"

namespace TLS13KeySchedule {

using HMACtype::HMACType;

// Maps a suite code to its cipher, MAC and hash, and derives the TLS 1.3 secrets with HKDF.
// Everything derived by label goes through ExpandLabel, which builds the info bytes for
// HKDF::Expand. The stage secrets form a chain: EarlySecret starts it, and NextStage mixes the
// previous stage's secret with new input to give the next. The functions share no state, so the
// caller keeps each secret and runs the stages in order. A derivation that fails returns an empty
// SecretBytes.
Suite13 SuiteOf(std::uint16_t code) noexcept {
    using TLSCrypt::BulkCipherAlgorithm;
    switch (code) {
        case TLS_AES_128_GCM_SHA256:
            return {code, BulkCipherAlgorithm::aes128_gcm, HMACType::hmacsha256, HashAlgs::HashAlgorithm::sha2_256,
                    "TLS_AES_128_GCM_SHA256"};
        case TLS_AES_256_GCM_SHA384:
            return {code, BulkCipherAlgorithm::aes256_gcm, HMACType::hmacsha384, HashAlgs::HashAlgorithm::sha2_384,
                    "TLS_AES_256_GCM_SHA384"};
        case TLS_CHACHA20_POLY1305_SHA256:
            return {code, BulkCipherAlgorithm::chacha20_poly1305, HMACType::hmacsha256,
                    HashAlgs::HashAlgorithm::sha2_256, "TLS_CHACHA20_POLY1305_SHA256"};
        default:
            return {};
    }
}

std::array<std::uint16_t, 3> DefaultSuites() {
    if (CryptCpu::UseAesNi()) return {TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256};
    return {TLS_CHACHA20_POLY1305_SHA256, TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256};
}

std::size_t HashLength(HMACType mac) noexcept { return HKDF::HashLength(mac); }

bool ExpandLabel(HMACType mac, std::span<const std::uint8_t> secret, std::string_view label,
                 std::span<const std::uint8_t> context, std::span<std::uint8_t> out) {
    // struct { uint16 length; opaque label<7..255> = "tls13 " + Label; opaque context<0..255>; }
    constexpr std::string_view prefix = "tls13 ";
    // The prefix takes 6 of the 255 bytes, so a label may have at most 249. The sizes are checked
    // first because the casts below would silently drop their high bits.
    if (prefix.size() + label.size() > 255 || context.size() > 255 || out.size() > 0xFFFF) return false;
    std::vector<std::uint8_t> info;
    info.reserve(4 + prefix.size() + label.size() + context.size());
    // Big-endian: an output of 48 bytes gives 0x00 0x30. As the length is part of the info, asking
    // for another length gives unrelated bytes, not a shorter or longer cut of the same ones.
    info.push_back(static_cast<std::uint8_t>(out.size() >> 8));
    info.push_back(static_cast<std::uint8_t>(out.size()));
    info.push_back(static_cast<std::uint8_t>(prefix.size() + label.size()));
    info.insert(info.end(), prefix.begin(), prefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(static_cast<std::uint8_t>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return HKDF::Expand(mac, secret, info, out);
}

SecretBytes ExpandLabel(HMACType mac, std::span<const std::uint8_t> secret, std::string_view label,
                        std::span<const std::uint8_t> context, std::size_t length) {
    SecretBytes out(length);
    if (!ExpandLabel(mac, secret, label, context, out)) out.clear();
    return out;
}

SecretBytes DeriveSecret(HMACType mac, std::span<const std::uint8_t> secret, std::string_view label,
                         std::span<const std::uint8_t> transcriptHash) {
    return ExpandLabel(mac, secret, label, transcriptHash, HashLength(mac));
}

Bytes EmptyHash(HMACType mac) {
    // Any MAC other than hmacsha384 is paired with SHA-256.
    const auto alg = mac == HMACType::hmacsha384 ? HashAlgs::HashAlgorithm::sha2_384 : HashAlgs::HashAlgorithm::sha2_256;
    Bytes h(HashLength(mac));
    HashAlgs::HashData(alg, std::span<const std::uint8_t>(), h);
    return h;
}

// With no previous stage the salt is zeros. An empty psk becomes zeros too, which is the case of a
// full handshake.
SecretBytes EarlySecret(HMACType mac, std::span<const std::uint8_t> psk) { return NextStage(mac, {}, psk); }

SecretBytes NextStage(HMACType mac, std::span<const std::uint8_t> previous, std::span<const std::uint8_t> ikm) {
    const std::size_t n = HashLength(mac);
    SecretBytes zeros(n, 0);
    SecretBytes salt;
    // The salt stays empty in the first stage, and the Extract call below then takes the zeros
    // instead.
    if (!previous.empty()) salt = DeriveSecret(mac, previous, "derived", EmptyHash(mac));
    SecretBytes out(n);
    // RFC 8446 §7.1: a missing salt or input is a string of Hash.length zeros.
    if (!HKDF::Extract(mac, salt.empty() ? std::span<const std::uint8_t>(zeros) : std::span<const std::uint8_t>(salt),
                       ikm.empty() ? std::span<const std::uint8_t>(zeros) : ikm, out))
        out.clear();
    platform::SecureWipe(std::span<std::uint8_t>(salt));
    return out;
}

TrafficKeys KeysFromSecret(HMACType mac, TLSCrypt::BulkCipherAlgorithm cipher, std::span<const std::uint8_t> secret) {
    TrafficKeys k;
    k.key = ExpandLabel(mac, secret, "key", {}, TLSCrypt::KeyLength(cipher));
    k.iv = ExpandLabel(mac, secret, "iv", {}, 12);
    return k;
}

Bytes FinishedData(HMACType mac, std::span<const std::uint8_t> baseSecret, std::span<const std::uint8_t> transcriptHash) {
    const std::size_t n = HashLength(mac);
    // The MAC key is derived from the base secret under its own label, so the base secret itself
    // never keys the HMAC.
    SecretBytes key = ExpandLabel(mac, baseSecret, "finished", {}, n);
    Bytes out(n);
    HMACG::ComputeHMac(mac, key, transcriptHash, out);
    platform::SecureWipe(std::span<std::uint8_t>(key));
    return out;
}

SecretBytes NextTrafficSecret(HMACType mac, std::span<const std::uint8_t> secret) {
    // The step runs one way: the old secret cannot be worked out from the new one.
    return ExpandLabel(mac, secret, "traffic upd", {}, HashLength(mac));
}

SecretBytes ResumptionPSK(HMACType mac, std::span<const std::uint8_t> resumptionMaster,
                          std::span<const std::uint8_t> nonce) {
    // The nonce is the context here, so tickets with different nonces get different PSKs from one
    // master secret.
    return ExpandLabel(mac, resumptionMaster, "resumption", nonce, HashLength(mac));
}

Bytes CurrentHash(const HashAlgs::HashCtx& h, HashAlgs::HashAlgorithm alg) {
    // The buffer must match the digest of alg, which has to be the hash that h was started with.
    Bytes out(alg == HashAlgs::HashAlgorithm::sha2_384 ? 48 : 32);
    HashAlgs::HashCtx copy = HashAlgs::HashClone(h);
    HashAlgs::HashFinal(copy, out);
    return out;
}

}  // namespace TLS13KeySchedule
