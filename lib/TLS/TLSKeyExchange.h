// Key-exchange methods of the cipher suites and their classification.
#pragma once
#include <cstdint>
#include <string_view>

namespace TLSKeyExchange {

enum class KeyExchangeAlgorithm : std::uint8_t { nullkeyx, RSA, DH_anon, DH_RSA, DHE_RSA, ECDH_anon, ECDHE_RSA,
                                          ECDHE_ECDSA };

// TRUE for ECDH_anon, ECDHE_RSA and ECDHE_ECDSA.
bool IsEllipticKX(KeyExchangeAlgorithm kx) noexcept;

// TRUE for DH_anon and ECDH_anon: no certificate is sent.
bool IsAnonymousKX(KeyExchangeAlgorithm kx) noexcept;

std::string_view KXName(KeyExchangeAlgorithm kx) noexcept;

}  // namespace TLSKeyExchange

namespace TLSKeyExchange {
// TRUE for the ephemeral exchanges whose parameters the server signs.
bool IsSignedKX(KeyExchangeAlgorithm kx) noexcept;
}  // namespace TLSKeyExchange
