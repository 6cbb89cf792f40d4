// The NIST prime curves P-256, P-384 and P-521 (SEC 2 secp256r1/384r1/521r1):
// point arithmetic for key agreement and signatures, and arithmetic modulo
// the group order. Every operation on a secret scalar runs in constant time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "BigNum.h"

namespace ECCurves {

using Bytes = std::vector<std::uint8_t>;
using SecretBytes = BigNum::SecureBytes;

enum class CurveId : std::uint8_t { P256, P384, P521 };

// Domain parameters as big-endian hexadecimal text (SEC 2 section 2.4).
struct Descriptor {
    CurveId id;
    std::string_view name;   // "P-256", ...
    std::size_t fieldBytes;  // length of a coordinate and of a scalar
    std::size_t orderBits;   // bit length of n
    std::string_view p, a, b, n, gx, gy;
};

const Descriptor& Describe(CurveId c);
inline std::size_t FieldBytes(CurveId c) { return Describe(c).fieldBytes; }
// Uncompressed point: 04 || x || y.
inline std::size_t PointBytes(CurveId c) { return 1 + 2 * FieldBytes(c); }

// A peer point is accepted only in uncompressed form, with both coordinates
// below p and on the curve (the identity has no such encoding; the cofactor
// is 1, so the point lies in the prime-order group).
bool PointValid(CurveId c, std::span<const std::uint8_t> point);

// New private scalar d, uniform in 1..n-1 (FieldBytes big-endian bytes from
// the OS generator), and its public point d*G.
bool KeyPair(CurveId c, SecretBytes& privateKey, Bytes& publicPoint);

// d*G for 0 < d < n given in at most FieldBytes big-endian bytes.
bool PublicFromPrivate(CurveId c, std::span<const std::uint8_t> privateKey, Bytes& publicPoint);

// k*P for a valid point P and a scalar of at most FieldBytes bytes (reduced
// modulo n). FALSE when P is invalid, k is empty or too long, or the result
// is the identity.
bool ScalarMultiply(CurveId c, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point,
                    Bytes& result);

// ECDH: the x-coordinate of d*P, FieldBytes long with leading zeros kept.
// Requires 0 < d < n.
bool SharedSecret(CurveId c, std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> peerPoint,
                  SecretBytes& secret);

// u1*G + u2*Q for public u1, u2 (at most FieldBytes bytes each) and a valid
// Q; FALSE when Q is invalid or the sum is the identity. Not constant time:
// for signature verification only.
bool PublicCombination(CurveId c, std::span<const std::uint8_t> u1, std::span<const std::uint8_t> u2,
                       std::span<const std::uint8_t> Q, Bytes& result);

// ECDSA's verification equation: TRUE when R = u1*G + u2*Q is not the identity and
// x(R) mod n equals r (at most FieldBytes bytes, 0 < r < n). Same inputs and rules as
// PublicCombination; on P-256 it compares r Z^2 with X and saves the inversion.
bool CombinationMatchesX(CurveId c, std::span<const std::uint8_t> u1, std::span<const std::uint8_t> u2,
                         std::span<const std::uint8_t> Q, std::span<const std::uint8_t> r);

// ---------------------------------------------------------------- modulo n
// Scalars are FieldBytes-long big-endian strings. Inputs may be shorter;
// of a longer input only the last FieldBytes bytes count. Results are fully
// reduced. Constant time.

// The order n itself.
Bytes Order(CurveId c);
// a mod n.
SecretBytes OrderReduce(CurveId c, std::span<const std::uint8_t> a);
SecretBytes OrderAdd(CurveId c, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
SecretBytes OrderMul(CurveId c, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// a^-1 mod n (as a^(n-2)); zero for a = 0 mod n.
SecretBytes OrderInvert(CurveId c, std::span<const std::uint8_t> a);
// The same, faster, for a secret a: a is multiplied by a fresh random b
// first, the variable-time inversion sees only the uniform value ab, and
// b is multiplied back in. Zero for a = 0 mod n.
SecretBytes OrderInvertBlinded(CurveId c, std::span<const std::uint8_t> a);
// The same for a public a, in variable time.
SecretBytes OrderInvertPublic(CurveId c, std::span<const std::uint8_t> a);
// TRUE for 0 < a < n (a of any length; time depends only on the length).
bool InOrderRange(CurveId c, std::span<const std::uint8_t> a);

}  // namespace ECCurves
