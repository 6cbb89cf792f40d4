// Finite-field Diffie-Hellman for the DH and DHE suites: the server uses the
// 2048-bit MODP group of RFC 3526 (group 14, generator 2); a client takes
// the group the server names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "TLSSecret.h"
#include "TransLog.h"

namespace TLSDiffieHellman {

using TLSSecret::Bytes;
using TLSSecret::SecretBytes;

// The group-14 prime, big-endian, 256 bytes.
std::span<const std::uint8_t> Group14Prime() noexcept;

// Bits of the private exponent this library draws (twice the group's
// security level, NIST SP 800-56A).
inline constexpr std::size_t PrivateBits = 256;

// Smallest and largest prime a client accepts from a server; groups under
// 2048 bits are within reach of precomputation (RFC 7919 §1).
inline constexpr std::size_t MinPrimeBits = 2048;
inline constexpr std::size_t MaxPrimeBits = 8192;

// TRUE when 2 <= y <= p - 2 (RFC 7919 §5.1 / NIST SP 800-56A peer check).
bool PublicValueValid(std::span<const std::uint8_t> p, std::span<const std::uint8_t> y);

// Server, first step: a new private value x and ServerDHParams in DHparams:
// dh_p, dh_g (each a 2-byte length and the bytes without leading zeros) and
// dh_Ys = 2^x mod p (2-byte length, written with the byte length of p).
bool DHSrv(TransLog::LogRef logID, Bytes& DHparams, SecretBytes& server_private);

// Server, second step: Z = Yc^x mod p without leading zero bytes (RFC 5246
// §8.1.2), from the client's value (without its length field). Empty when Yc
// lies outside 2..p-2 or Z is degenerate.
SecretBytes DHSrvPart2(std::span<const std::uint8_t> server_private, std::span<const std::uint8_t> dhYc);

// Client: reads dh_p, dh_g, dh_Ys from buffer at offset, advancing offset
// and reducing length by what was read; DHparams receives those raw bytes
// (for the signature check). dh_Yc = g^x mod p and premaster = Ys^x mod p,
// both without leading zeros. FALSE for a malformed block, a prime outside
// MinPrimeBits..MaxPrimeBits or even, or g or Ys outside 2..p-2.
bool DHClnt(TransLog::LogRef logID, std::span<const std::uint8_t> buffer, std::size_t& offset,
            std::size_t& length, Bytes& DHparams, SecretBytes& premaster, Bytes& dh_Yc);

}  // namespace TLSDiffieHellman
