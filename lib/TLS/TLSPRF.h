// The TLS 1.2 pseudo-random function (RFC 5246 §5) and the derivations built
// on it: master secret, key block and Finished verify_data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace TLSPRF {

enum class PRFAlgorithm : std::uint8_t { tls_prf_sha256, tls_prf_384 };

// PRF(secret, label, seed) = P_hash(secret, label || seed), cut to
// result.size() bytes; HMAC-SHA-256 or HMAC-SHA-384.
void PRF(PRFAlgorithm prf_alg, std::span<const std::uint8_t> secret, std::string_view label,
         std::span<const std::uint8_t> seed, std::span<std::uint8_t> result);

inline constexpr std::size_t MasterSecretLength = 48;
inline constexpr std::size_t RandomLength = 32;
inline constexpr std::size_t VerifyDataLength = 12;

// master = PRF(pre-master, "master secret", client_random || server_random).
void ComputeMasterSecret(PRFAlgorithm prf_alg, std::span<const std::uint8_t> premaster,
                         std::span<const std::uint8_t, RandomLength> client_random,
                         std::span<const std::uint8_t, RandomLength> server_random,
                         std::span<std::uint8_t, MasterSecretLength> master);

// RFC 7627 §4: master = PRF(pre-master, "extended master secret",
// session_hash), the hash of the handshake messages up to and including
// the ClientKeyExchange.
void ComputeExtendedMasterSecret(PRFAlgorithm prf_alg, std::span<const std::uint8_t> premaster,
                                 std::span<const std::uint8_t> session_hash,
                                 std::span<std::uint8_t, MasterSecretLength> master);

// key_block = PRF(master, "key expansion", server_random || client_random),
// key_block.size() bytes.
void GenerateKeyBlock(PRFAlgorithm prf_alg, std::span<const std::uint8_t, MasterSecretLength> master,
                      std::span<const std::uint8_t, RandomLength> server_random,
                      std::span<const std::uint8_t, RandomLength> client_random, std::span<std::uint8_t> key_block);

// verify_data = PRF(master, "client finished"/"server finished",
// Hash(handshake messages)), 12 bytes.
void CalculateFinishedData(PRFAlgorithm prf_alg, std::span<const std::uint8_t, MasterSecretLength> master,
                           bool server, std::span<const std::uint8_t> handshake_hash,
                           std::span<std::uint8_t, VerifyDataLength> verify_data);

}  // namespace TLSPRF
