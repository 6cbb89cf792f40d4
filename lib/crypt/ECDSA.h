// ECDSA (FIPS 186-4 section 6, SEC 1 section 4.1) on P-256 with SHA-256 and
// P-384 with SHA-384 (P-521 with SHA-512 as well), signatures in DER
// (SEQUENCE of the INTEGERs r and s). Nonces are derived as RFC 6979
// section 3.2 prescribes, optionally hedged with fresh randomness
// (section 3.6), so a nonce neither repeats for two messages nor depends on
// the quality of the OS generator alone.
#pragma once
#include <cstdint>
#include <span>

#include "ECCurves.h"
#include "HashAlgs.h"

namespace ECDSA {

using ECCurves::Bytes;
using ECCurves::CurveId;
using ECCurves::SecretBytes;

// The hash that goes with the curve: SHA-256, SHA-384, SHA-512.
HashAlgs::HashAlgorithm CurveHash(CurveId c);

// Signs a digest with the private scalar d (0 < d < n, at most FieldBytes
// big-endian bytes). The nonce generator is HMAC with `hash`; extraEntropy
// is mixed into its seed (empty: the plain deterministic nonce of RFC 6979).
// The digest is truncated to the bit length of n, as the standard does.
// Constant time in d and the nonce. FALSE for an invalid key, an empty
// digest or a hash without HMAC.
bool SignDigest(CurveId c, HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> privateKey,
                std::span<const std::uint8_t> digest, std::span<const std::uint8_t> extraEntropy, Bytes& signature);

// Hashes the message with CurveHash(c) and signs it, hedged with 32 fresh
// bytes from the OS.
bool Sign(CurveId c, std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> message,
          Bytes& signature);

// TRUE when signature is the strict DER encoding of (r, s), both in
// 1..n-1, and valid for the digest under the public point (uncompressed
// encoding). Anything else, including BER forms and trailing bytes, fails.
bool VerifyDigest(CurveId c, std::span<const std::uint8_t> publicPoint, std::span<const std::uint8_t> digest,
                  std::span<const std::uint8_t> signature);

bool Verify(CurveId c, std::span<const std::uint8_t> publicPoint, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

// DER SEQUENCE { INTEGER r, INTEGER s } from unsigned big-endian values.
Bytes EncodeSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

// The inverse for strict DER only: minimal lengths and integers, no
// negative values, nothing after the SEQUENCE. r and s come back as
// FieldBytes-long big-endian values; FALSE when either is longer.
bool DecodeSignature(CurveId c, std::span<const std::uint8_t> der, Bytes& r, Bytes& s);

}  // namespace ECDSA
