// Elliptic-curve Diffie-Hellman over X25519 (RFC 7748) and the NIST prime
// curves P-256, P-384 and P-521 (named groups x25519, secp256r1/384r1/521r1),
// with constant-time arithmetic.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "TLSSecret.h"
#include "TransLog.h"

namespace TLSECgroups {

using TLSSecret::Bytes;
using TLSSecret::SecretBytes;

enum class ECgroup : std::uint8_t { nogroup, secp256r1, secp384r1, secp521r1, x25519, x448, test1 };

// TLS NamedCurve code of a group (0 for nogroup).
std::uint16_t GroupCode(ECgroup g);

// The group with that NamedCurve code; nogroup for a code outside the table.
ECgroup CodeToGroup(std::uint16_t code);

// TRUE for the four groups this library computes on.
bool SupportedGroup(ECgroup g);

std::string_view GroupName(ECgroup g);
void AppendGroupName(ECgroup g, std::string& message);

// Field size in bytes (32, 48, 66) and encoded point size (65, 97, 133);
// 32 and 32 for X25519, whose points are bare u-coordinates; 0 for an
// unsupported group.
std::size_t FieldBytes(ECgroup g);
std::size_t PointBytes(ECgroup g);

// Uncompressed encoding 04 || x || y with field-length coordinates. A peer
// point is accepted only when it has exactly this form, both coordinates
// are below p and it satisfies the curve equation (the identity has no
// such encoding, and the cofactor is 1, so it lies in the prime-order group).
// For X25519 any 32 bytes; a small-order value fails in SharedSecret.
bool PointValid(ECgroup g, std::span<const std::uint8_t> point);

// New key pair: private scalar d, 1 <= d < n, as FieldBytes big-endian bytes
// from the OS generator; public point d*G encoded as above.
bool PubPrivPair(ECgroup g, SecretBytes& privateKey, Bytes& publicPoint);

// Public point for a given scalar (big-endian, at most FieldBytes bytes,
// 0 < d < n). FALSE for an unsupported group or an out-of-range scalar.
bool PublicFromPrivate(ECgroup g, std::span<const std::uint8_t> privateKey, Bytes& publicPoint);

// d * P for a validated peer point P, as an encoded point. Constant time in
// d. FALSE when P is not valid, d is empty or too long, or the result is the
// identity.
bool ScalarMultiply(ECgroup g, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point,
                    Bytes& result);

// ECDH shared secret: the x-coordinate of d * P, FieldBytes bytes long with
// its leading zeros kept (RFC 4492 section 5.10); for X25519 the 32-byte
// result, FALSE when it is all zero. FALSE on any invalid input.
bool SharedSecret(ECgroup g, std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> peerPoint,
                  SecretBytes& secret);

// ---------------------------------------------------------------- TLS halves

// Server, first step: a new key pair for C; DHparams receives the
// ServerECDHParams bytes (03, 2-byte curve code, 1-byte length, point).
bool ECDHSrv(TransLog::LogRef logID, ECgroup C, Bytes& DHparams, SecretBytes& server_private);

// Server, second step: the shared secret from the client's encoded point
// (the ClientKeyExchange value without its length byte). Empty on failure.
SecretBytes ECDHSrvPart2(ECgroup C, std::span<const std::uint8_t> server_private,
                         std::span<const std::uint8_t> ECdhYc);

// Client: reads ServerECDHParams from buffer at offset (advanced past them),
// returns the curve in C, the raw parameter bytes (for the signature check)
// in ECDHparams, the shared secret in premaster and this side's encoded
// point (without length byte) in dhYc. FALSE for a malformed block, a curve
// other than the three supported ones, or an invalid server point.
bool ECDHClnt(TransLog::LogRef logID, std::span<const std::uint8_t> buffer, std::size_t& offset, ECgroup& C,
              Bytes& ECDHparams, SecretBytes& premaster, Bytes& dhYc);

}  // namespace TLSECgroups
