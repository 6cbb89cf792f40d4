// The TLS 1.3 key schedule (RFC 8446 §7.1): HKDF-Expand-Label, Derive-Secret,
// the early, handshake and master secrets, traffic keys, Finished keys, key
// updates and resumption secrets, over SHA-256 or SHA-384.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "HMACtype.h"
#include "HashAlgs.h"
#include "TLSCrypt.h"
#include "TLSSecret.h"

namespace TLS13KeySchedule {

using TLSSecret::Bytes;
using TLSSecret::SecretBytes;

// The three TLS 1.3 suites (RFC 8446 §B.4).
inline constexpr std::uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr std::uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr std::uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;

// What a suite code stands for; cipher nocipher for a code that is none of the three.
struct Suite13 {
    std::uint16_t code = 0;
    TLSCrypt::BulkCipherAlgorithm cipher = TLSCrypt::BulkCipherAlgorithm::nocipher;
    HMACtype::HMACType mac = HMACtype::HMACType::hmacsha256;
    HashAlgs::HashAlgorithm hash = HashAlgs::HashAlgorithm::sha2_256;
    std::string_view name;
};
Suite13 SuiteOf(std::uint16_t code) noexcept;
// This side's order of preference, as for TLS 1.2: AES-256-GCM first where
// the processor has AES instructions, ChaCha20-Poly1305 first where not.
std::array<std::uint16_t, 3> DefaultSuites();

std::size_t HashLength(HMACtype::HMACType mac) noexcept;

// HKDF-Expand-Label(secret, label, context, out.size()); label without the
// "tls13 " prefix. FALSE for a label or context too long for its length byte.
bool ExpandLabel(HMACtype::HMACType mac, std::span<const std::uint8_t> secret, std::string_view label,
                 std::span<const std::uint8_t> context, std::span<std::uint8_t> out);
SecretBytes ExpandLabel(HMACtype::HMACType mac, std::span<const std::uint8_t> secret, std::string_view label,
                        std::span<const std::uint8_t> context, std::size_t length);

// Derive-Secret(secret, label, messages), given the transcript hash of the messages.
SecretBytes DeriveSecret(HMACtype::HMACType mac, std::span<const std::uint8_t> secret, std::string_view label,
                         std::span<const std::uint8_t> transcriptHash);

// The hash of no messages, for Derive-Secret(., "derived", "").
Bytes EmptyHash(HMACtype::HMACType mac);

// HKDF-Extract(salt = Derive-Secret(previous, "derived", "") or zeros when
// previous is empty, ikm = secret or zeros when empty).
SecretBytes EarlySecret(HMACtype::HMACType mac, std::span<const std::uint8_t> psk);
SecretBytes NextStage(HMACtype::HMACType mac, std::span<const std::uint8_t> previous,
                      std::span<const std::uint8_t> ikm);

// A direction's record key and IV from its traffic secret.
struct TrafficKeys {
    SecretBytes key;
    SecretBytes iv;
};
TrafficKeys KeysFromSecret(HMACtype::HMACType mac, TLSCrypt::BulkCipherAlgorithm cipher,
                           std::span<const std::uint8_t> secret);

// verify_data = HMAC(HKDF-Expand-Label(base, "finished", "", Hash.length), transcriptHash).
Bytes FinishedData(HMACtype::HMACType mac, std::span<const std::uint8_t> baseSecret,
                   std::span<const std::uint8_t> transcriptHash);

// application_traffic_secret_N+1 (RFC 8446 §7.2).
SecretBytes NextTrafficSecret(HMACtype::HMACType mac, std::span<const std::uint8_t> secret);

// The PSK of a ticket: HKDF-Expand-Label(resumption_master_secret, "resumption", nonce, Hash.length).
SecretBytes ResumptionPSK(HMACtype::HMACType mac, std::span<const std::uint8_t> resumptionMaster,
                          std::span<const std::uint8_t> nonce);

// Running transcript hash: a copy is finished, the running one goes on.
Bytes CurrentHash(const HashAlgs::HashCtx& h, HashAlgs::HashAlgorithm alg);

}  // namespace TLS13KeySchedule
